"""WAN backup stories on the simulated router: the daemon with a ready modem,
the fake pppd in a private network namespace, and the simulated upper module
reporting the DSL links and confirming network changes."""

import os
import re
import signal
import time

import pytest
from dongle import dongle  # noqa: F401  (fixture)
from upper import UpperModule
from wanfix import sandbox_pids, wait_until
from conftest import TEST_PASSWORD, TEST_USER
from pppdrig import LINKUP

pppdrig = pytest.importorskip("pppdrig", reason="the fake pppd of the dial manager's tests")
rig = pppdrig.rig

DSL = {"wanname": "dsl", "ifname": "nas0", "link": 1, "gateway": 1}
DSL2 = {"wanname": "dsl2", "ifname": "nas1", "link": 1}
G3 = {"wanname": "umts", "ifname": "ppp3g0", "wanalias": "3G"}


def start_upper(rig, conns, cfg, confirm=True):
    c = rig.celld
    cfg = {"username": TEST_USER, "passwd": TEST_PASSWORD, **cfg}
    up = UpperModule(c, conns=conns, cfg=cfg, confirm=confirm)
    # The daemon asked for the connections before the module listened.
    up.cmd("wancfginfo", "--enable=0")
    up._react("getconns")
    names = [x["wanname"] for x in conns]
    assert wait_until(lambda: all(f"wan  name         : {n}\n" in c.out("wandump") for n in names))
    # The policy's reaction to the series has settled.
    time.sleep(1)
    return up


def starts(rig):
    return sum(line.startswith("start ") for line in rig.log())


def wan_timers(c):
    return re.findall(r"token:(wan_mngr_\w+|dial_mngr_\w+|dail_mngr_\w+)", c.out("timerdump"))


def test_failover_to_3g_and_back(rig):
    rig.start()
    c = rig.celld
    up = start_upper(rig, [DSL, G3], {"enable": 1, "defaultwan": "dsl", "apn": "internet"}, confirm=False)
    assert starts(rig) == 0, "DSL up: no dial"
    up.clear()
    up.set_link("dsl", 0)
    seen = set()
    assert wait_until(lambda: seen.add(c.out("status")) or up.wait_for(LINKUP, 0.1), 40), \
        (up.texts, rig.log())
    assert "dialing..." in seen, seen
    # The traffic goes to 3G; the change is resent every 3 s until confirmed.
    assert up.wait_count("ntwchange=umts", 2, 10), up.texts
    t = up.times("ntwchange=umts")
    assert t[1] - t[0] >= 2
    up.confirm = True
    assert wait_until(lambda: "   real connet       : umts\n" in c.out("wandump"), 10)
    n = up.texts.count("ntwchange=umts")
    time.sleep(4)
    assert up.texts.count("ntwchange=umts") == n
    assert c.out("status") == "CONNECTTED, Auto Dialed"
    # The dial carried the configured APN to the modem.
    assert any("internet" in cmd for i in range(3) for cmd in rig.dongle.port(i).commands)
    # DSL back: 3G undialled and the traffic handed back.
    up.set_link("dsl", 1)
    assert up.wait_for("ntwchange=dsl", 10), up.texts
    assert up.wait_for("undialok", 20), up.texts
    assert wait_until(lambda: not rig.pppd_pids(), 10)
    assert "   real connet       : dsl\n" in c.out("wandump")
    assert c.out("status") != "CONNECTTED, Auto Dialed"
    assert starts(rig) == 1


def test_second_dsl_keeps_3g_down_unless_3g_is_the_default(rig):
    rig.start()
    c = rig.celld
    up = start_upper(rig, [DSL, DSL2, G3], {"enable": 1})
    up.set_link("dsl", 0)
    time.sleep(3)
    assert starts(rig) == 0 and not any(t.startswith("ntwchange") for t in up.texts)
    up.cmd("wancfginfo", "--defaultwan=umts")
    assert up.wait_for(LINKUP, 40), (up.texts, rig.log())
    assert up.wait_for("ntwchange=umts", 10), up.texts
    assert c.out("getwanntwk", "--act=gateway") == "umts"


def test_manual_dialling(rig):
    rig.start()
    c = rig.celld
    up = start_upper(rig, [DSL, G3], {"enable": 1, "manualdial": 1})
    up.set_link("dsl", 0)
    time.sleep(3)
    assert starts(rig) == 0, "only manual dials"
    c.run("wandial", "--act=dial")
    time.sleep(6.5)
    assert starts(rig) == 0 and c.out("status") != "dialing...", "an automatic request is refused"
    t0 = time.monotonic()
    c.run("wandial", "--act=dial", "--manual=1")
    assert wait_until(lambda: c.out("status").startswith("dialing..."), 3)
    assert wait_until(lambda: starts(rig) == 1, 20)
    assert time.monotonic() - t0 >= 4  # a 5 s timer of whole wall-clock seconds
    assert up.wait_for(LINKUP, 40), (up.texts, rig.log())
    assert wait_until(lambda: c.out("status") == "CONNECTTED, Manual Dialed", 5)
    c.run("wandial", "--act=undial")
    assert wait_until(lambda: c.out("status").startswith("undialing..."), 3)
    assert up.wait_for("undialok", 25), up.texts
    assert wait_until(lambda: not rig.pppd_pids(), 10)


def test_a_flapping_dsl_link_leaves_nothing_behind(rig):
    rig.start()
    c = rig.celld
    up = start_upper(rig, [DSL, G3], {"enable": 1})
    base = set(sandbox_pids(c))
    for i in range(50):
        up.set_link("dsl", 0)
        up.set_link("dsl", 1)
    # Settled: DSL up, so no 3G link, no pppd, no task, no dial or WAN timer.
    assert wait_until(lambda: not rig.pppd_pids() and not wan_timers(c)
                      and set(sandbox_pids(c)) <= base, 60), \
        (rig.pppd_pids(), wan_timers(c), set(sandbox_pids(c)) - base)
    time.sleep(3)
    assert not rig.pppd_pids() and not wan_timers(c)
    assert "ppp3g0" not in rig.iface()
    assert not any(w in c.out("status") for w in ("CONNECTTED", "dialing", "Connecting"))
    assert "interfacer status : WAN_S_DISCONNECTED" in c.out("wandump")


def test_unplug_while_3g_carries_the_traffic_hands_it_back(rig):
    rig.start()
    c = rig.celld
    up = start_upper(rig, [DSL, G3], {"enable": 1, "defaultwan": "umts"})
    # 3G is the default WAN: dialled although DSL is up, and it takes the traffic.
    assert up.wait_for(LINKUP, 40), (up.texts, rig.log())
    assert up.wait_for("ntwchange=umts", 10), up.texts
    assert wait_until(lambda: "   real connet       : umts\n" in c.out("wandump"), 10)
    assert "   old  connect      : dsl\n" in c.out("wandump")
    up.clear()
    rig.dongle.unplug()
    c.run("hotunplug")
    assert up.wait_for("hotunplug", 10), up.texts
    assert up.wait_for("ntwchange=dsl", 10), up.texts
    assert wait_until(lambda: not rig.pppd_pids(), 15)
    assert wait_until(lambda: "   real connet       : dsl\n" in c.out("wandump"), 10)
    assert "dialing..." not in up.texts


def test_3g_as_the_default_wan_is_dialled_at_plug(rig):
    # The daemon runs, the upper module has given its connections; then the
    # dongle is plugged and set up by the hotplug task.
    rig.start(record=False)
    c = rig.celld
    c.run("setdelay", "--hotplug=3", "--switch=3")
    up = start_upper(rig, [DSL, G3], {"enable": 1, "defaultwan": "umts"})
    assert starts(rig) == 0
    up.clear()
    c.run("hotplug")
    assert up.wait_for("ready", 60), up.texts
    assert up.wait_for(LINKUP, 60), (up.texts, rig.log())
    assert up.wait_for("ntwchange=umts", 10), up.texts
    # (diald's own bootstrap may run a second hotplug and say "ready" again.)
    first = [up.texts.index(t) for t in ("ready", "ntwchange=umts", LINKUP)]
    assert first == sorted(first), up.texts
    assert starts(rig) == 1


def test_traffic_returns_to_an_unconfirmed_dsl_link(rig):
    # The DSL link is up but was never confirmed as the one in use, and the
    # 3G record was added after it (the table's head).
    rig.start()
    c = rig.celld
    dsl = dict(DSL, gateway=0)
    up = start_upper(rig, [dsl, G3], {"enable": 1, "manualdial": 1})
    assert starts(rig) == 0
    up.clear()
    c.run("wandial", "--act=dial", "--manual=1")
    assert up.wait_for(LINKUP, 40), (up.texts, rig.log())
    assert up.wait_for("ntwchange=umts", 10), up.texts
    assert wait_until(lambda: "   old  connect      : dsl\n" in c.out("wandump"), 5), c.out("wandump")
    c.run("wandial", "--act=undial")
    assert up.wait_for("undialok", 30), up.texts
    assert up.wait_for("ntwchange=dsl", 10), up.texts
    assert wait_until(lambda: "   real connet       : dsl\n" in c.out("wandump"), 10)


def test_an_undial_asked_for_stays_done(rig):
    # 3G is the only link: dialled at once. The router undials it itself.
    rig.start()
    c = rig.celld
    up = start_upper(rig, [G3], {"enable": 1})
    assert up.wait_for(LINKUP, 40), (up.texts, rig.log())
    up.clear()
    c.run("undial", "-s")
    assert up.wait_for("undialok", 30), up.texts
    time.sleep(6)
    assert starts(rig) == 1 and not rig.pppd_pids(), rig.log()
    assert "dialing..." not in up.texts and LINKUP not in up.texts, up.texts
    # A dial asked for ends the hold; a link lost on its own is dialled again.
    c.run("dial", "-s")
    assert up.wait_for(LINKUP, 40), (up.texts, rig.log())
    os.kill(rig.pppd_pids()[0], signal.SIGTERM)
    assert up.wait_for("linkdown", 15), up.texts
    assert up.wait_count(LINKUP, 2, 40), (up.texts, rig.log())
    assert starts(rig) == 3
