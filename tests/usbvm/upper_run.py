"""The upper module in the USB VM: tests/fakes/upper.py on celld's notify
socket, for a celld whose root is CELLD_ROOT (from the environment).

    python3 upper_run.py CELLD T0 LOG

It reports two connections: "dsl" (the wired WAN on eth1, a veth, carrying
the traffic) and the 3G one "umts" (ppp3g0), with 3G enabled and DSL the
default. The DSL link is eth1's carrier, reported to celld whenever it
changes, as a router's configuration process does. Prints every notify text
as a timeline line "T+<s> upper: <text>" and appends it to LOG (one text a
line) for the story script to wait on.
"""
import os
import pathlib
import signal
import subprocess
import sys
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "fakes"))
from upper import UpperModule  # noqa: E402

celld_bin, t0, logname = sys.argv[1], float(sys.argv[2]), sys.argv[3]


class Celld:
    """What UpperModule needs of the test fixture: paths and commands."""
    def __init__(self):
        self.root = pathlib.Path(os.environ["CELLD_ROOT"])
        self.env = dict(os.environ)

        class _Quiet:
            def close(self):
                pass
        self.notify = _Quiet()

    def path(self, p):
        return self.root / p.lstrip("/")

    def run(self, *words, timeout=10):
        return subprocess.run([celld_bin, *words], env=self.env, capture_output=True, text=True,
                              timeout=timeout)


def now():
    return float(open("/proc/uptime").read().split()[0]) - t0


DSL_IF = "eth1"


def carrier():
    try:
        return int(pathlib.Path(f"/sys/class/net/{DSL_IF}/carrier").read_text())
    except (OSError, ValueError):
        return 0


up = UpperModule(Celld(), conns=[{"wanname": "dsl", "ifname": DSL_IF, "link": carrier(),
                                  "gateway": 1},
                                 {"wanname": "umts", "ifname": "ppp3g0", "wanalias": "3G"}],
                 cfg={"enable": 1, "defaultwan": "dsl", "apn": "internet"})
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
seen = 0
link = carrier()
with open(logname, "a") as log:
    while True:
        if carrier() != link:
            link = carrier()
            print(f"T+{now():6.2f} upper: dsl link {link} ({DSL_IF}'s carrier)", flush=True)
            up.set_link("dsl", link)
        texts = up.texts
        for t in texts[seen:]:
            print(f"T+{now():6.2f} upper: {t}", flush=True)
            log.write(t + "\n")
            log.flush()
        seen = len(texts)
        time.sleep(0.1)
