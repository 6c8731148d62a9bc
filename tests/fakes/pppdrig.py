"""The simulated router's PPP side for system tests: a private network
namespace, the fake pppd (``fakepppd.py``) as ``pppd245``, busybox's
``ifconfig``, pppd's ip-up/ip-down scripts, and a ready modem in the daemon.

In a system test::

    from pppdrig import rig            # the pytest fixture (needs ``celld`` and ``dongle``)

    def test_dial(rig):
        rig.start()                    # diald in the namespace, a ready modem loaded
        rig.celld.run("dial", "-s")
        assert rig.celld.notify.wait_for(LINKUP, 30)

``rig.start(data_port=True, interrupt=None, record=True, **modem_state)``
    Plugs a dongle (ports at, silent, at; see ``dongle``), makes the nodes
    ``/var/dev/ttyUSB<n>`` point at its ports, starts ``celld diald`` inside
    the namespace and loads a ready modem record into the daemon (PIN ready,
    registered at home, control port ttyUSB0; data port ttyUSB2 when
    ``data_port``, else none, so that the chat runs before pppd). The
    daemon's "getconns" at start is taken off the listener.
``rig.knobs(**k)``     writes the fake pppd's knobs (see fakepppd.py).
``rig.log()``          the fake pppd's event lines.
``rig.pppd_pids()``    pids of the running fake pppds of this root (not their
                       children that have not exec'ed yet).
``rig.ns(*argv)``      runs a program inside the namespace (CompletedProcess).
``rig.iface()``        ``ip -o link/addr show ppp3g0`` inside the namespace ('' when none).
``rig.wait(cond, timeout)``  polls cond() until true; returns its last value.

Every ``celld`` run of the test (``celld.run``, ``celld.popen``) enters the
namespace through a wrapper, and ``celld`` on PATH is the real binary, so
pppd's connect line and the ip-up/ip-down scripts reach it. No interface of
the host is touched and nothing is sent outside the namespace.
"""

import json
import os
import pathlib
import shutil
import struct
import subprocess
import time

import pytest

from dongle import dongle  # noqa: F401  (fixture)
from conftest import BYTE_ORDER
from fakemodem import tty_node

HERE = pathlib.Path(__file__).resolve().parent
# What the upper module hears once the fake pppd's link is up (its DNS servers).
LINKUP = "linkup dnsserver=10.11.12.13,10.11.12.14"

# The private block of ".__mdm": (offset, size) of the fields set here.
PRIV = {"tty_cache0": (0, 128), "tty_cache1": (128, 128), "tty_cache2": (256, 128),
        "ctrl_tty": (2304, 128), "ip_tty": (2432, 128), "reginfo": (3172, 80),
        "pininfo": (3252, 80)}
PRIV_SIZE = 3452


def save_record(root, status=1, vendor=0x12D1, product=0x1001, **texts):
    """Writes the three record files as a task of the daemon would."""
    priv = bytearray(PRIV_SIZE)
    for name, text in texts.items():
        off, size = PRIV[name]
        raw = text.encode()
        assert len(raw) < size
        priv[off:off + len(raw)] = raw
    d = pathlib.Path(root) / "var/3gppp"
    (d / ".mn").write_bytes(bytes(180))
    (d / ".mdm").write_bytes(struct.pack(BYTE_ORDER + "iiiii", 0, product, vendor, status, 0))
    (d / ".__mdm").write_bytes(bytes(priv))


def ppid(pid):
    """The parent of pid; 0 when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
        return int(stat[stat.rfind(")") + 2:].split()[1])
    except (OSError, ValueError, IndexError):
        return 0


class Rig:
    """``mount_setup``: a shell text run as root in a mount namespace of the
    router's own (its mounts are private to it) before anything starts there;
    every program of the router (celld's runs, ``ns``) then enters both."""

    def __init__(self, celld, plugger, mount_setup=None):
        self.celld = celld
        self.plugger = plugger
        self.root = celld.root
        ready = self.root / ".ns-ready"
        setup = "ip link set lo up"
        unshare = ["unshare", "--net"]
        if mount_setup:
            unshare += ["--mount", "--propagation", "private"]
            setup += f" && {{ {mount_setup}\n}}"
        self.holder = subprocess.Popen(
            [*unshare, "sh", "-c", f'{setup} && touch "$0"; exec sleep 100000', str(ready)],
            start_new_session=True, stdin=subprocess.DEVNULL)
        ns = f"/proc/{self.holder.pid}/ns/net"
        end = time.monotonic() + 10
        while not ready.exists() and self.holder.poll() is None and time.monotonic() < end:
            time.sleep(0.02)
        assert ready.exists(), "the router's namespaces were not set up"
        ready.unlink()
        self.ns_path = ns
        self.nsenter = ["nsenter", f"--net={ns}"]
        if mount_setup:
            self.nsenter.append(f"--mount=/proc/{self.holder.pid}/ns/mnt")
        # The fake pppd runs in this namespace whatever interfaces a test adds.
        celld.env["FAKEPPPD_NETNS"] = os.readlink(ns)
        real = celld.bin
        tools = celld.tools
        (tools / "celld").symlink_to(real)
        (tools / "pppd245").symlink_to(HERE / "fakepppd.py")
        celld.add_tool("ifconfig", '#!/bin/sh\nexec busybox ifconfig "$@"\n')
        celld.bin = str(celld.add_tool(
            "celld-ns", f'#!/bin/sh\nexec {" ".join(self.nsenter)} {real} "$@"\n'))
        ppp = self.root / "etc/ppp"
        ppp.mkdir(parents=True, exist_ok=True)
        for name, cmd in (("ip-up", "ipup"), ("ip-down", "ipdown")):
            p = ppp / name
            p.write_text(f"#!/bin/sh\nexec celld {cmd}\n")
            p.chmod(0o755)
        (self.root / "proc").mkdir(exist_ok=True)
        (self.root / "var/lock").mkdir(parents=True, exist_ok=True)
        self.dongle = None

    def start(self, data_port=True, interrupt=None, record=True, **modem_state):
        c = self.celld
        self.dongle = self.plugger.plug(interrupt=interrupt if interrupt is not None else [2],
                                        **modem_state)
        for i in range(3):
            if not (self.root / f"var/dev/ttyUSB{i}").exists():
                tty_node(self.root, f"/var/dev/ttyUSB{i}", self.dongle.port(i).slave)
        diald = c.start_diald()
        # The process search of the daemon sees the monitor in its root.
        os.symlink(f"/proc/{diald.pid}", self.root / f"proc/{diald.pid}")
        # The WAN side asks the upper module for its connections at start.
        c.notify.wait_for("getconns", 3)
        c.notify.clear()
        if record:
            self.load_record(data_port)
        return self

    def load_record(self, data_port=True, **texts):
        fields = dict(pininfo="PIN READY", reginfo="NETWORK REGISTERED, HOME NETWORK!",
                      ctrl_tty="/var/dev/ttyUSB0", tty_cache0="/var/dev/ttyUSB0",
                      tty_cache1="/var/dev/ttyUSB1", tty_cache2="/var/dev/ttyUSB2")
        if data_port:
            fields["ip_tty"] = "/var/dev/ttyUSB2"
        fields.update(texts)
        status = fields.pop("status", 1)
        save_record(self.root, status=status, **fields)
        self.celld.send(" getmodemstructend  ")
        assert self.wait(lambda: not (self.root / "var/3gppp/.__mdm").exists(), 5)

    def knobs(self, **k):
        (self.root / "var/fakepppd.json").write_text(json.dumps(k))

    def log(self):
        p = self.root / "var/fakepppd.log"
        return p.read_text().splitlines() if p.exists() else []

    def pppd_pids(self):
        want = f"pppd245\0file\0{self.root}/var/3gppp/pppd.cfg".encode()
        pids = []
        for e in os.listdir("/proc"):
            if not e.isdigit():
                continue
            try:
                with open(f"/proc/{e}/cmdline", "rb") as f:
                    if want in f.read():
                        pids.append(int(e))
            except OSError:
                pass
        # A child the fake forks shares its command line until it execs.
        return [p for p in pids if ppid(p) not in pids]

    def ns(self, *argv, timeout=10):
        return subprocess.run([*self.nsenter, *argv], capture_output=True,
                              text=True, timeout=timeout, env=self.celld.env)

    def iface(self):
        return (self.ns("ip", "-o", "link", "show", "dev", "ppp3g0").stdout +
                self.ns("ip", "-o", "addr", "show", "dev", "ppp3g0").stdout)

    @staticmethod
    def wait(cond, timeout=10.0, step=0.1):
        end = time.monotonic() + timeout
        while True:
            v = cond()
            if v or time.monotonic() > end:
                return v
            time.sleep(step)

    def close(self):
        for pid in self.pppd_pids():
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        try:
            os.killpg(self.holder.pid, 9)
        except OSError:
            pass
        self.holder.wait(5)


@pytest.fixture
def rig(celld, dongle):  # noqa: F811
    if not shutil.which("busybox") or not os.path.exists("/dev/net/tun"):
        pytest.skip("needs busybox and /dev/net/tun")
    r = Rig(celld, dongle)
    try:
        yield r
    finally:
        r.close()
