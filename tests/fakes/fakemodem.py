"""A simulated UMTS dongle answering AT commands on pseudo-terminals.

The modem serves one or more ports, each a pty pair. The program under test
opens the slave side (directly, or through a device node made with the slave's
major:minor, see ``fakesys``); the fake answers on the master side from a
background thread. The slave is held open by the fake and set to raw mode (no
CR/LF translation), like a USB serial port that has been used before.

State (shared by the ports of one modem; change it any time with ``set``)
-----------------------------------------------------------------------
``sim``          "READY", "SIM PIN", "SIM PUK", "absent" (CME 10), "busy"
                 (CME 14), "blocked" (CME 13, after the PUK attempts ran out).
``pin``, ``puk`` the codes the SIM accepts ("1234", "12345678").
``pin_retries``, ``puk_retries``  remaining attempts (3, 10); a wrong PIN
                 (``+CPIN``, ``+CLCK``, ``+CPWD``) costs one, 0 PIN attempts
                 make the SIM ask for the PUK, 0 PUK attempts block it.
``busy_for``     seconds after plugging during which the SIM answers "busy"
                 before taking the state given in ``sim``.
``lock``         SIM lock (PIN check at power-up) enabled, False.
``cmee``         error reports: 0 plain "ERROR", 1 "+CME ERROR: <n>",
                 2 "+CME ERROR: <text>" (default 1; ``AT+CMEE=n`` sets it).
``creg``         registration <stat>: an int, or a list of (seconds, stat)
                 pairs giving the state from that many seconds after plugging,
                 e.g. [(0, 2), (3, 1)] searches for 3 s, then is registered.
``csq``          (rssi, ber), default (17, 99).
``model``, ``imei``, ``imsi``, ``operator`` ("46001"), ``charge`` ("000012").
``connect``      the answer to ATD: "CONNECT 7200000" (then data mode),
                 or e.g. "NO CARRIER", "BUSY", "ERROR", "" (no answer).

Ports: ``FakeModem(["at", "silent", "at"])`` - each entry a kind or a dict
-----------------------------------------------------------------------
kinds: "at" (answers AT), "silent" (reads and records, never answers), "echo" (echoes
the command, never answers). Dict form: ``{"kind": "at", "echo": False,
"slow": 0.5, "split": 3, "no_final": True}``:
``echo``         echo commands (default True; ATE0/ATE1 change it);
``slow``         seconds to wait before answering;
``split``        write answers in pieces of that many bytes, 30 ms apart;
``no_final``     leave out the final result code (OK/ERROR/CME ERROR).
Faults can also be set later: ``modem.port(i).set(slow=1.0)``.

Behaviour
---------
A command ends at CR; a LF is ignored. Answers are "\\r\\n<line>\\r\\n" per
information line and "\\r\\nOK\\r\\n" at the end, as V.250 modems send them.
Supported: AT, ATE0/1 (also inside AT&F...E0...), ATZ, ATI, ATH, ATD/ATDT,
AT+CMEE=, AT+CPIN?, AT+CPIN="pin", AT+CPIN="puk","newpin", AT^CPIN?
("^CPIN: <code>,[<times>],<puk>,<pin>,<puk2>,<pin2>"), AT+CLCK="SC",2 /
AT+CLCK="SC",<0|1>,"pin", AT+CPWD="SC","old","new", AT+CREG=/AT+CREG?,
AT+CSQ, AT+CGMM, AT+CGSN, AT+CIMI, AT+COPS=/AT+COPS?, AT+CAOC[=0],
AT+CGDCONT=, AT+CFUN=; anything else answers ERROR. Commands are matched
without regard to case. After "CONNECT" the port is in data mode: nothing is
answered and the bytes are kept in ``port.data`` until ``modem.hangup(i)``
(answers "NO CARRIER"), ``ATH`` after the "+++" escape, or ``ATH`` on another
port of the same modem (the data port then answers "NO CARRIER").

Inspecting and faults
---------------------
``modem.port(i).slave``     the slave path (/dev/pts/N); ``.rdev`` its
                            (major, minor); ``.commands`` every command line
                            received, in order; ``.data`` data-mode bytes.
``modem.hangup(i)``         ends data mode with "NO CARRIER".
``modem.vanish(i)``         the port disappears: both pty sides are closed.
``modem.close()``           stops the thread and closes every port.
``with FakeModem([...]) as m:`` closes on exit.
"""

import os
import re
import selectors
import threading
import time
import tty

CME_TEXT = {
    3: "operation not allowed", 4: "operation not supported", 10: "SIM not inserted",
    11: "SIM PIN required", 12: "SIM PUK required", 13: "SIM failure", 14: "SIM busy",
    16: "incorrect password", 100: "unknown",
}

DEFAULTS = dict(
    sim="READY", pin="1234", puk="12345678", pin_retries=3, puk_retries=10,
    busy_for=0.0, lock=False, cmee=1, creg=1, csq=(17, 99), model="E1750",
    imei="351234567890123", imsi="460011234567890", operator="46001",
    charge="000012", connect="CONNECT 7200000", manufacturer="huawei",
)


def tty_node(root, node, slave):
    """Makes the program's node (a path such as "/var/dev/ttyUSB0" under the
    sandbox root) stand for the pty slave, and gives sysfs the slave's numbers
    for that tty: the program opens a node only when it is
    the character device sysfs names."""
    import pathlib
    link = pathlib.Path(root) / node.lstrip("/")
    link.parent.mkdir(parents=True, exist_ok=True)
    if os.path.lexists(link):
        link.unlink()
    link.symlink_to(slave)
    dev = pathlib.Path(root) / "sys/class/tty" / link.name / "dev"
    if os.path.exists(slave):  # a port that vanished has none
        dev.parent.mkdir(parents=True, exist_ok=True)
        rdev = os.stat(slave).st_rdev
        dev.write_text(f"{os.major(rdev)}:{os.minor(rdev)}\n")


class Port:
    def __init__(self, modem, index, desc):
        if isinstance(desc, str):
            desc = {"kind": desc}
        self.modem = modem
        self.index = index
        self.kind = desc.get("kind", "at")
        self.echo = desc.get("echo", True)
        self.slow = desc.get("slow", 0.0)
        self.split = desc.get("split", 0)
        self.no_final = desc.get("no_final", False)
        self.master, self.slave_fd = os.openpty()
        tty.setraw(self.slave_fd)
        os.set_blocking(self.master, False)
        self.slave = os.ttyname(self.slave_fd)
        st = os.stat(self.slave)
        self.rdev = (os.major(st.st_rdev), os.minor(st.st_rdev))
        self.commands = []
        self.data = bytearray()
        self.online = False
        self.gone = False
        self._line = bytearray()
        self._plus = 0

    def set(self, **faults):
        with self.modem.lock:
            for k, v in faults.items():
                if k not in ("kind", "echo", "slow", "split", "no_final"):
                    raise KeyError(k)
                setattr(self, k, v)


class FakeModem:
    def __init__(self, ports=("at",), **state):
        unknown = set(state) - set(DEFAULTS)
        if unknown:
            raise KeyError(f"unknown modem state {sorted(unknown)}")
        self.state = dict(DEFAULTS, **state)
        self.lock = threading.RLock()
        self.plugged_at = time.monotonic()
        self.ports = [Port(self, i, p) for i, p in enumerate(ports)]
        self._sel = selectors.DefaultSelector()
        for p in self.ports:
            self._sel.register(p.master, selectors.EVENT_READ, p)
        self._outq = []  # (due time, port, bytes), kept sorted
        self._wake_r, self._wake_w = os.pipe()
        self._sel.register(self._wake_r, selectors.EVENT_READ, None)
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    # ---------------------------------------------------------------- API
    def port(self, i):
        return self.ports[i]

    def set(self, **state):
        with self.lock:
            unknown = set(state) - set(DEFAULTS)
            if unknown:
                raise KeyError(f"unknown modem state {sorted(unknown)}")
            self.state.update(state)

    def hangup(self, i):
        with self.lock:
            p = self.ports[i]
            if p.online:
                p.online = False
                self._queue(p, b"\r\nNO CARRIER\r\n", 0)

    def vanish(self, i):
        with self.lock:
            p = self.ports[i]
            if p.gone:
                return
            p.gone = True
            self._sel.unregister(p.master)
            os.close(p.master)
            os.close(p.slave_fd)

    def close(self):
        self._stop = True
        os.write(self._wake_w, b"x")
        self._thread.join(2)
        for i in range(len(self.ports)):
            self.vanish(i)
        os.close(self._wake_r)
        os.close(self._wake_w)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ------------------------------------------------------------ engine
    def _queue(self, port, data, delay):
        due = time.monotonic() + delay
        if port.split:
            for k in range(0, len(data), port.split):
                self._outq.append((due, port, data[k:k + port.split]))
                due += 0.03
        else:
            self._outq.append((due, port, data))
        self._outq.sort(key=lambda e: e[0])
        os.write(self._wake_w, b"x")

    def _run(self):
        while not self._stop:
            with self.lock:
                tmo = None
                if self._outq:
                    tmo = max(0.0, self._outq[0][0] - time.monotonic())
            events = self._sel.select(tmo)
            with self.lock:
                for key, _ in events:
                    if key.data is None:
                        os.read(self._wake_r, 512)
                        continue
                    port = key.data
                    try:
                        chunk = os.read(port.master, 4096)
                    except OSError:
                        continue
                    self._feed(port, chunk)
                now = time.monotonic()
                while self._outq and self._outq[0][0] <= now:
                    _, port, data = self._outq.pop(0)
                    if not port.gone:
                        try:
                            os.write(port.master, data)
                        except OSError:
                            pass

    def _feed(self, port, chunk):
        for b in chunk:
            c = bytes([b])
            if port.online:
                port.data += c
                port._plus = port._plus + 1 if c == b"+" else 0
                if port._plus == 3:  # escape to command mode, still connected
                    port.online = False
                    port._plus = 0
                    self._queue(port, b"\r\nOK\r\n", 1.0)
                continue
            if c == b"\n":
                continue
            if port.echo and port.kind != "silent":
                self._queue(port, c, 0)
            if c == b"\r":
                line = port._line.decode("latin-1")
                port._line = bytearray()
                if line.strip():
                    port.commands.append(line)
                    if port.kind == "at":
                        self._answer(port, line.strip())
            elif c in (b"\x08", b"\x7f"):
                port._line = port._line[:-1]
            else:
                port._line += c

    def _answer(self, port, line):
        info, final = self._command(port, line)
        out = b"".join(b"\r\n" + i.encode("latin-1") + b"\r\n" for i in info)
        if final and not port.no_final:
            out += b"\r\n" + final.encode("latin-1") + b"\r\n"
        if out:
            self._queue(port, out, port.slow)

    # ------------------------------------------------------------ commands
    def _sim_state(self):
        s = self.state
        if time.monotonic() - self.plugged_at < s["busy_for"]:
            return "busy"
        return s["sim"]

    def _error(self, code):
        cmee = self.state["cmee"]
        if cmee == 0:
            return "ERROR"
        if cmee == 2:
            return "+CME ERROR: " + CME_TEXT.get(code, "unknown")
        return f"+CME ERROR: {code}"

    def _sim_error(self):
        """The error for a SIM that is not ready, or None when it is."""
        return {"absent": 10, "SIM PIN": 11, "SIM PUK": 12, "blocked": 13,
                "busy": 14}.get(self._sim_state())

    def _creg(self):
        c = self.state["creg"]
        if isinstance(c, int):
            return c
        t = time.monotonic() - self.plugged_at
        stat = c[0][1]
        for since, value in c:
            if t >= since:
                stat = value
        return stat

    def _wrong_pin(self):
        s = self.state
        s["pin_retries"] = max(0, s["pin_retries"] - 1)
        if s["pin_retries"] == 0:
            s["sim"] = "SIM PUK"
        return [], self._error(16)

    def _command(self, port, line):
        s = self.state
        u = line.upper()
        if not u.startswith("AT"):
            return [], "ERROR"
        body = line[2:]
        ub = u[2:]
        if ub == "":
            return [], "OK"
        if ub.startswith("D"):
            return self._dial(port)
        if ub in ("H", "H0"):
            # One call per modem: a hang-up on any port ends it, and the port
            # that carried it sees the carrier drop.
            for p in self.ports:
                if p.online and p is not port:
                    self._queue(p, b"\r\nNO CARRIER\r\n", 0)
                p.online = False
            return [], "OK"
        if ub == "I":
            return [s["manufacturer"], s["model"]], "OK"
        if ub.startswith("+CMEE="):
            try:
                s["cmee"] = int(ub[6:])
            except ValueError:
                return [], "ERROR"
            return [], "OK"
        if ub == "+CPIN?":
            err = self._sim_error()
            if err in (10, 13, 14):
                return [], self._error(err)
            return ["+CPIN: " + ("READY" if err is None else self._sim_state())], "OK"
        if ub.startswith("+CPIN="):
            return self._cpin(_args(body[6:]))
        if ub == "^CPIN?":
            st = self._sim_state()
            if st in ("absent", "blocked", "busy"):
                return [], self._error(self._sim_error())
            times = {"READY": "", "SIM PIN": str(s["pin_retries"]),
                     "SIM PUK": str(s["puk_retries"])}[st]
            return [f"^CPIN: {st},{times},{s['puk_retries']},{s['pin_retries']},10,3"], "OK"
        if ub.startswith("+CLCK="):
            return self._clck(_args(body[6:]))
        if ub.startswith("+CPWD="):
            a = _args(body[6:])
            if self._sim_error() is not None:
                return [], self._error(self._sim_error())
            if len(a) != 3 or a[0].upper() != "SC":
                return [], self._error(3)
            if a[1] != s["pin"]:
                return self._wrong_pin()
            s["pin"], s["pin_retries"] = a[2], 3
            return [], "OK"
        if ub.startswith("+CREG="):
            return [], "OK"
        if ub == "+CREG?":
            return [f"+CREG: 0,{self._creg()}"], "OK"
        if ub == "+CSQ":
            return ["+CSQ: %d,%d" % tuple(s["csq"])], "OK"
        if ub == "+CGMM":
            return [s["model"]], "OK"
        if ub == "+CGSN":
            return [s["imei"]], "OK"
        if ub == "+CIMI":
            if self._sim_error() is not None:
                return [], self._error(self._sim_error())
            return [s["imsi"]], "OK"
        if ub.startswith("+COPS="):
            return [], "OK"
        if ub == "+COPS?":
            if self._creg() in (1, 5):
                return [f'+COPS: 0,2,"{s["operator"]}",2'], "OK"
            return ["+COPS: 0"], "OK"
        if ub in ("+CAOC", "+CAOC=0"):
            return [f'+CAOC: "{s["charge"]}"'], "OK"
        if ub.startswith(("+CGDCONT=", "+CFUN=", "Z", "&F", "E", "V", "X", "&D", "&C", "S0=")):
            m = re.search(r"E([01])", ub.split("+")[0])
            if m:
                port.echo = m.group(1) == "1"
            return [], "OK"
        return [], "ERROR"

    def _cpin(self, a):
        s = self.state
        st = self._sim_state()
        if st in ("absent", "blocked", "busy"):
            return [], self._error(self._sim_error())
        if st == "SIM PUK":
            if len(a) != 2:
                return [], self._error(3)
            if a[0] != s["puk"]:
                s["puk_retries"] = max(0, s["puk_retries"] - 1)
                if s["puk_retries"] == 0:
                    s["sim"] = "blocked"
                return [], self._error(16)
            s.update(pin=a[1], sim="READY", pin_retries=3, puk_retries=10)
            return [], "OK"
        if st == "SIM PIN":
            if len(a) != 1:
                return [], self._error(3)
            if a[0] != s["pin"]:
                return self._wrong_pin()
            s.update(sim="READY", pin_retries=3)
            return [], "OK"
        return [], self._error(3)  # READY: nothing to enter

    def _clck(self, a):
        s = self.state
        if len(a) < 2 or a[0].upper() != "SC":
            return [], self._error(3)
        if self._sim_error() is not None:
            return [], self._error(self._sim_error())
        if a[1] == "2":
            return ["+CLCK: %d" % (1 if s["lock"] else 0)], "OK"
        if a[1] not in ("0", "1") or len(a) < 3:
            return [], self._error(3)
        if a[2] != s["pin"]:
            return self._wrong_pin()
        s["lock"] = a[1] == "1"
        s["pin_retries"] = 3
        return [], "OK"

    def _dial(self, port):
        answer = self.state["connect"]
        if answer.startswith("CONNECT"):
            if self._sim_error() is not None or self._creg() not in (1, 5):
                return [], "NO CARRIER"
            port.online = True
            return [answer], None
        return [], answer or None


def _args(text):
    """Splits a V.250 argument list: a,"b c",d -> ['a', 'b c', 'd']."""
    out, cur, quoted = [], "", False
    for ch in text:
        if ch == '"':
            quoted = not quoted
        elif ch == "," and not quoted:
            out.append(cur)
            cur = ""
        else:
            cur += ch
    out.append(cur)
    return [x.strip() for x in out]
