"""Failover figures on the simulated router: how long from the upper module's
report that the DSL link is down to the 3G link carrying traffic, and back.

The router is the one of the system tests: celld diald with a ready modem on
the simulated dongle, the fake pppd in a private network namespace, and the
simulated upper module, which reports the DSL link and confirms network
changes at once. One round:

  cut   DSL reported down -> "linkup" (3G up) -> "ntwchange=<3G>"
  back  DSL reported up   -> "ntwchange=<DSL>" -> "undialok" (pppd gone)

The waits the system has by design are taken out of the "cut" figure: ipup's
2 s before it reports the link (pppd's ip-up), and nothing else (the policy
dials without delay here: no dial delay is configured).

    bench/wan/run [rounds]
"""

import os
import pathlib
import shutil
import statistics
import sys
import tempfile
import time

SRC = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(SRC / "tests" / "system"), str(SRC / "tests" / "fakes")]
os.environ.setdefault("CELLD_BIN", str(SRC / "build" / "celld"))
os.environ.setdefault("CELLD_SRC", str(SRC))

import conftest  # noqa: E402
from dongle import Plugger, install_mknod  # noqa: E402
from pppdrig import Rig  # noqa: E402
from upper import UpperModule  # noqa: E402

LINKUP = "linkup dnsserver=10.11.12.13,10.11.12.14"
IPUP_WAIT = 2.0


def wait_text(up, text, n, timeout=60):
    if not up.wait_count(text, n, timeout):
        raise SystemExit(f"no {text!r} (#{n}) within {timeout} s: {up.texts[-10:]}")
    return up.times(text)[n - 1]


def main(rounds):
    root = pathlib.Path(tempfile.mkdtemp(prefix="cdb.", dir="/tmp"))
    tools = root / "tools"
    tools.mkdir()
    (root / "var" / "3gppp").mkdir(parents=True)
    celld = conftest.Celld(root, tools)
    install_mknod(tools)
    plugger = Plugger(root)
    rig = Rig(celld, plugger)
    try:
        rig.start()
        conns = [{"wanname": "dsl", "ifname": "nas0", "link": 1, "gateway": 1},
                 {"wanname": "umts", "ifname": "ppp3g0", "wanalias": "3G"}]
        up = UpperModule(celld, conns=conns, cfg={"enable": 1})
        up.cmd("wancfginfo", "--enable=0")
        up._react("getconns")
        time.sleep(2)
        cut, cut_net, back, back_done = [], [], [], []
        for i in range(1, rounds + 1):
            t0 = time.monotonic()
            up.set_link("dsl", 0)
            t_up = wait_text(up, LINKUP, i)
            t_ntwk = wait_text(up, "ntwchange=umts", i)
            cut.append(t_up - t0 - IPUP_WAIT)
            cut_net.append(t_ntwk - t0 - IPUP_WAIT)
            time.sleep(1)
            t0 = time.monotonic()
            up.set_link("dsl", 1)
            t_ntwk = wait_text(up, "ntwchange=dsl", i)
            t_down = wait_text(up, "undialok", i)
            back.append(t_ntwk - t0)
            back_done.append(t_down - t0)
            end = time.monotonic() + 10
            while rig.pppd_pids() and time.monotonic() < end:
                time.sleep(0.05)
            time.sleep(1)

        def row(name, xs):
            print(f"| {name} | {statistics.median(xs):.2f} | {min(xs):.2f} | {max(xs):.2f} |")
        print(f"rounds: {rounds}")
        print("| step | median s | min s | max s |")
        print("|---|---:|---:|---:|")
        row("DSL down -> 3G \"linkup\"", cut)
        row("DSL down -> \"ntwchange=umts\"", cut_net)
        row("DSL up -> \"ntwchange=dsl\"", back)
        row("DSL up -> \"undialok\" (3G down)", back_done)
    finally:
        rig.close()
        plugger.unplug_all()
        celld.close()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 5)
