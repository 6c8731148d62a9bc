"""Fixtures shared by the link-check and WAN system tests: a daemon whose
modem record says "ready", and the processes that belong to one sandbox."""

import os
import struct
import time

import pytest

from conftest import BYTE_ORDER

READY = {"pininfo": "PIN READY", "reginfo": "NETWORK REGISTERED, HOME NETWORK!"}
# Offsets of the private block of ".__mdm" (the saved modem record).
_PRIV = {"ctrl_tty": (2304, 128), "reginfo": (3172, 80), "pininfo": (3252, 80)}
_PRIV_SIZE = 3452


def load_record(celld, status=1, **texts):
    """Writes the saved modem record as a task would and has the daemon load
    it (through the refresh task's end command); waits until it has."""
    priv = bytearray(_PRIV_SIZE)
    for name, text in {**READY, **texts}.items():
        off, size = _PRIV[name]
        priv[off:off + len(text)] = text.encode()
    d = celld.path("/var/3gppp")
    (d / ".mn").write_bytes(bytes(180))
    (d / ".mdm").write_bytes(struct.pack(BYTE_ORDER + "iiiii", 0, 0x1001, 0x12D1, status, 0))
    (d / ".__mdm").write_bytes(bytes(priv))
    celld.send(" getmodemstructend  ")
    end = time.monotonic() + 5
    while (d / ".__mdm").exists() and time.monotonic() < end:
        time.sleep(0.05)
    assert not (d / ".__mdm").exists(), "the daemon did not load the record"


def sandbox_pids(celld):
    """Pids of the live processes started with this sandbox's CELLD_ROOT."""
    want = f"CELLD_ROOT={celld.root}".encode()
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        if want in env and stat[stat.rfind(")") + 2] != "Z":
            pids.append(int(entry))
    return pids


def wait_until(cond, timeout=10.0, step=0.1):
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v or time.monotonic() > end:
            return v
        time.sleep(step)


def start_router(celld, conns, cfg):
    """`celld diald` with the short plug delays and the simulated upper module
    (its connections, its 3G configuration); returns the module once the
    daemon's WAN table holds the 3G connection."""
    from upper import UpperModule
    celld.start_diald()
    celld.run("setdelay", "--hotplug=3", "--switch=3")
    up = UpperModule(celld, conns=conns, cfg=cfg)
    up.cmd("wancfginfo", "--enable=0")
    up._react("getconns")
    assert wait_until(lambda: "wan  name         : umts\n" in celld.out("wandump"))
    return up


def daemon_log(celld):
    return celld.output(celld._diald)


@pytest.fixture
def ready_daemon(celld):
    """`celld diald` with daemon message logging on and a ready modem."""
    (celld.path("/var") / "cdmg_debug").write_text("")
    celld.add_tool("ifconfig", "#!/bin/sh\nexit 1\n")
    celld.start_diald()
    load_record(celld)
    return celld
