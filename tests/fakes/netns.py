"""Real ICMP for the system tests, inside network namespaces the test makes.

``Internet(dsl="dsl0")`` moves the calling thread (and so every process it
starts from then on, celld included) into a fresh network namespace, the
router, and makes a second one that plays the internet:

    router ns                       internet ns
    dsl0 10.77.0.2/24  <-- veth -->  wan0 10.77.0.1/24 (the next hop)
                                     lo   198.51.100.7/32 (an address that answers ping)

The router has no default route and no other interface: nothing can leave
the two namespaces. ``ROUTER_IP``, ``NEXTHOP`` and ``TARGET`` name the
addresses; ``cut()`` / ``mend()`` take the internet side of the link down and
up; ``routes()`` lists the router's routes; ``close()`` returns to the
original namespace and removes the internet one.

The pytest fixture ``internet`` does all of it around one test. Python 3.11
has no os.unshare/os.setns: libc's are called through ctypes.
"""

import ctypes
import os
import subprocess
import time

import pytest

CLONE_NEWNET = 0x40000000
_libc = ctypes.CDLL(None, use_errno=True)

ROUTER_IP = "10.77.0.2"
NEXTHOP = "10.77.0.1"
TARGET = "198.51.100.7"


def _ip(*args, ns=None):
    cmd = ["ip"] + (["-n", ns] if ns else []) + list(args)
    subprocess.run(cmd, check=True, capture_output=True, text=True)


class Internet:
    def __init__(self, dsl="dsl0"):
        self.dsl = dsl
        self.name = f"inet{os.getpid()}"
        self._home = os.open("/proc/self/ns/net", os.O_RDONLY)
        if _libc.unshare(CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            os.close(self._home)
            raise OSError(err, "unshare(CLONE_NEWNET)")
        try:
            _ip("link", "set", "lo", "up")
            subprocess.run(["ip", "netns", "del", self.name], capture_output=True)
            _ip("netns", "add", self.name)
            _ip("link", "set", "lo", "up", ns=self.name)
            _ip("link", "add", dsl, "type", "veth", "peer", "name", "wan0", "netns", self.name)
            _ip("addr", "add", f"{ROUTER_IP}/24", "dev", dsl)
            _ip("link", "set", dsl, "up")
            _ip("addr", "add", f"{NEXTHOP}/24", "dev", "wan0", ns=self.name)
            _ip("link", "set", "wan0", "up", ns=self.name)
            _ip("addr", "add", f"{TARGET}/32", "dev", "lo", ns=self.name)
            # Answer ARP only for the addresses of wan0: the target is reached
            # through the next hop, never as a neighbour on the link.
            subprocess.run(["ip", "netns", "exec", self.name, "sysctl", "-qw",
                            "net.ipv4.conf.all.arp_ignore=1"], check=True)
        except Exception:
            self.close()
            raise

    def cut(self):
        _ip("link", "set", "wan0", "down", ns=self.name)

    def mend(self):
        """Brings the link back and returns once it carries packets again:
        both ends report their carrier (a veth comes up a moment after the
        command, and a probe sent before that is lost)."""
        _ip("link", "set", "wan0", "up", ns=self.name)
        end = time.monotonic() + 5
        while time.monotonic() < end:
            ends = [subprocess.run(["ip"] + ns + ["-o", "link", "show", "dev", dev], capture_output=True,
                                   text=True).stdout for ns, dev in (([], self.dsl), (["-n", self.name], "wan0"))]
            if all("LOWER_UP" in e for e in ends):
                return
            time.sleep(0.05)

    def echoer(self):
        """Hands the target's echo replies to tests/fakes/echoer.py (the
        kernel's own are turned off), which loses or delays single replies
        on command (see ``Echoer``)."""
        return Echoer(self.name)

    def routes(self):
        return subprocess.run(["ip", "route", "show"], capture_output=True, text=True).stdout

    def close(self):
        if self._home is not None:
            _libc.setns(self._home, CLONE_NEWNET)
            os.close(self._home)
            self._home = None
        subprocess.run(["ip", "netns", "del", self.name], capture_output=True)


class Echoer:
    """tests/fakes/echoer.py answering for TARGET in the internet namespace:
    ``drop(n)``, ``delay(seconds, n)``, ``mute()``, ``answer()``."""

    def __init__(self, ns):
        self.ns = ns
        _sysctl(ns, "net.ipv4.icmp_echo_ignore_all=1")
        self.proc = subprocess.Popen(
            ["ip", "netns", "exec", ns, "/usr/bin/python3", os.path.join(os.path.dirname(__file__), "echoer.py"),
             TARGET], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ok"

    def _say(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "ok"

    def drop(self, n=1):
        self._say(f"drop {n}")

    def delay(self, seconds, n=1):
        self._say(f"delay {seconds} {n}")

    def mute(self):
        self._say("mute")

    def answer(self):
        self._say("answer")

    def close(self):
        self.proc.kill()
        self.proc.wait()
        _sysctl(self.ns, "net.ipv4.icmp_echo_ignore_all=0")


def _sysctl(ns, setting):
    subprocess.run(["ip", "netns", "exec", ns, "sysctl", "-qw", setting], capture_output=True)


@pytest.fixture
def internet(celld):
    """The router's namespace with dsl0 into the internet namespace, and
    busybox's route first on celld's PATH."""
    celld.add_tool("route", "#!/bin/sh\nexec busybox route \"$@\"\n")
    net = Internet()
    try:
        yield net
    finally:
        net.close()
