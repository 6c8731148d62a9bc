"""The upper module in the USB VM: tests/fakes/upper.py on celld's notify
socket, for a celld whose root is CELLD_ROOT (from the environment).

    python3 upper_run.py CELLD T0 LOG

It reports two connections: "dsl" (interface dsl0, a reported link, up and
carrying the traffic) and the 3G one "umts" (ppp3g0), with 3G enabled and
DSL the default. Prints every notify text as a timeline line
"T+<s> upper: <text>" and appends it to LOG (one text a line) for the story
script to wait on. The story changes links through LOG.cmd: each new line
"NAME 0|1" is passed on with set_link (cut or back).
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


up = UpperModule(Celld(), conns=[{"wanname": "dsl", "ifname": "dsl0", "link": 1, "gateway": 1},
                                 {"wanname": "umts", "ifname": "ppp3g0", "wanalias": "3G"}],
                 cfg={"enable": 1, "defaultwan": "dsl", "apn": "internet"})
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
seen = 0
cmds = pathlib.Path(logname + ".cmd")
done = 0
with open(logname, "a") as log:
    while True:
        lines = cmds.read_text().splitlines() if cmds.exists() else []
        for line in lines[done:]:
            name, link = line.split()
            print(f"T+{now():6.2f} upper: {name} link {link}", flush=True)
            up.set_link(name, int(link))
        done = len(lines)
        texts = up.texts
        for t in texts[seen:]:
            print(f"T+{now():6.2f} upper: {t}", flush=True)
            log.write(t + "\n")
            log.flush()
        seen = len(texts)
        time.sleep(0.1)
