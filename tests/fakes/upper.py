"""A simulated upper module: the router's WAN/configuration process.

It binds the notify socket "/var/3gppp/unix_socket_3g_msg_notify" of a
sandbox root and drives celld through its command line, as the real one does:

- on "getconns": the 3G configuration (``wancfginfo``) when it has not been
  given yet (enabling 3G makes celld ask again), otherwise the ``wanlinkinfo``
  series of every connection ("--update=1" each, then the last again without
  it, which ends the series);
- on "ntwchange=<name>": confirms with ``wanlinkinfo --act=set
  --wanname=<name> --gateway=1`` unless ``confirm`` is False;
- records every text with the time it arrived (``log``: (monotonic seconds,
  text) pairs).

``conns`` holds the connections it reports, in order: dicts with ``wanname``
and optionally ``ifname``, ``wanalias``, ``link``, ``dns``, ``nexthop``, and
``gateway`` (true: reported as the connection carrying the traffic). The
3G connection is the one whose alias contains "3G". ``set_link(name, link,
**more)`` changes one and tells celld. ``cfg`` holds the ``wancfginfo``
options (without dashes).

In a test: ``up = UpperModule(celld, conns=[...], cfg={...})`` replaces
``celld.notify`` (same ``texts``/``wait_for``/``wait_count``/``clear``).
"""

import os
import socket
import threading
import time

NOTIFY_SOCK = "/var/3gppp/unix_socket_3g_msg_notify"


class UpperModule:
    def __init__(self, celld, conns=(), cfg=None, confirm=True):
        self.celld = celld
        self.conns = [dict(c) for c in conns]
        self.cfg = dict(cfg or {"enable": 1})
        self.confirm = confirm
        self.cfg_sent = False
        self.log = []
        self._cond = threading.Condition()
        self._lock = threading.Lock()  # one celld command at a time, in order
        celld.notify.close()
        path = str(celld.path(NOTIFY_SOCK))
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(path)
        self.sock.settimeout(0.1)
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        celld.notify = self

    # ---- the listener side
    @property
    def texts(self):
        with self._cond:
            return [t for _, t in self.log]

    def _run(self):
        while not self._stop:
            try:
                data = self.sock.recv(8192)
            except socket.timeout:
                continue
            except OSError:
                break
            text = data.decode("latin-1")
            with self._cond:
                self.log.append((time.monotonic(), text))
                self._cond.notify_all()
            try:
                self._react(text)
            except Exception as e:  # a failed reaction must not stop the listener
                with self._cond:
                    self.log.append((time.monotonic(), f"!upper error: {e}"))

    def _react(self, text):
        if text == "getconns":
            if not self.cfg_sent:
                self.cfg_sent = True
                self.send_cfg()
            else:
                self.send_conns()
        elif text.startswith("ntwchange=") and self.confirm:
            self.cmd("wanlinkinfo", "--act=set", f"--wanname={text[len('ntwchange='):]}", "--gateway=1")

    def wait_count(self, text, n=1, timeout=5.0):
        end = time.monotonic() + timeout
        with self._cond:
            while self.texts.count(text) < n:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
        return True

    def wait_for(self, text, timeout=5.0):
        return self.wait_count(text, 1, timeout)

    def times(self, text):
        """Arrival times of text."""
        with self._cond:
            return [t for t, x in self.log if x == text]

    def clear(self):
        with self._cond:
            self.log.clear()

    def close(self):
        self._stop = True
        self._thread.join(1)
        self.sock.close()

    # ---- the commanding side
    def cmd(self, *words):
        with self._lock:
            self.celld.run(*words)

    def conn(self, name):
        return next(c for c in self.conns if c["wanname"] == name)

    @staticmethod
    def _opts(c):
        out = [f"--wanname={c['wanname']}"]
        for key in ("ifname", "wanalias", "dns", "nexthop"):
            if c.get(key):
                out.append(f"--{key}={c[key]}")
        out.append(f"--link={c.get('link', 0)}")
        if c.get("gateway"):
            out.append("--gateway=1")
        return out

    def send_cfg(self):
        self.cmd("wancfginfo", *[f"--{k}={v}" for k, v in self.cfg.items()])

    def send_conns(self):
        if not self.conns:
            return
        for c in self.conns:
            self.cmd("wanlinkinfo", "--act=set", *self._opts(c), "--update=1")
        self.cmd("wanlinkinfo", "--act=set", *self._opts(self.conns[-1]))

    def set_link(self, name, link, **more):
        c = self.conn(name)
        c["link"] = link
        c.update(more)
        self.cmd("wanlinkinfo", "--act=set", f"--wanname={name}", f"--link={link}",
                 *[f"--{k}={v}" for k, v in more.items()])
