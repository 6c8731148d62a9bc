"""Time from `celld dial -s` to "linkup dnsserver=..." on the simulated router.

The daemon (`celld diald`) holds a ready modem whose data port is known, so
the chat runs inside pppd ("celld connect_ext_chat"); pppd is the fake of
tests/fakes/fakepppd.py in a private network namespace, which brings its
interface up as soon as the connect program ends and runs ip-up
("celld ipup"). The modem answers at once. ipup waits 2 s by design before it
reports; that wait is taken out of the figures. Each step is seen from
outside (the fake pppd's event log, the notify socket), polled every 5 ms.
Usage: dial_to_linkup.py CELLD_BIN SRC_DIR [rounds]
"""

import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

BIN, SRC = sys.argv[1], pathlib.Path(sys.argv[2])
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 5
os.environ["CELLD_BIN"] = BIN
os.environ["CELLD_SRC"] = str(SRC)
sys.path.insert(0, str(SRC / "tests" / "system"))
sys.path.insert(0, str(SRC / "tests" / "fakes"))

import conftest  # noqa: E402
import dongle  # noqa: E402
import pppdrig  # noqa: E402

IPUP_WAIT = 2.0
LINKUP = "linkup dnsserver=10.11.12.13,10.11.12.14"


def until(cond, timeout=60.0):
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            raise SystemExit("timed out")
        time.sleep(0.005)
    return time.monotonic()


def one_round():
    root = pathlib.Path(tempfile.mkdtemp(prefix="cdb.", dir="/tmp"))
    tools = root / "tools"
    tools.mkdir()
    (root / "var/3gppp").mkdir(parents=True)
    c = conftest.Celld(root, tools)
    dongle.install_mknod(tools)
    plugger = dongle.Plugger(root)
    rig = pppdrig.Rig(c, plugger)
    try:
        rig.start()
        t0 = time.monotonic()
        c.run("dial", "-s")
        t_start = until(lambda: any(line.startswith("start ") for line in rig.log()))
        t_up = until(lambda: any(line.startswith("up ") for line in rig.log()))
        t_link = until(lambda: LINKUP in c.notify.texts)
        return t_start - t0, t_up - t_start, t_link - t_up - IPUP_WAIT, t_link - t0 - IPUP_WAIT
    finally:
        rig.close()
        plugger.unplug_all()
        c.close()
        shutil.rmtree(root, ignore_errors=True)


rows = [one_round() for _ in range(ROUNDS)]
print(f"dial to linkup, {ROUNDS} rounds, seconds (min / median / max), ipup's 2 s wait excluded:")
names = ["dial -> pppd started", "pppd -> interface UP", "interface UP -> linkup", "dial -> linkup"]
for i, name in enumerate(names):
    v = [r[i] for r in rows]
    print(f"  {name:24s} {min(v):6.2f} {statistics.median(v):6.2f} {max(v):6.2f}")
