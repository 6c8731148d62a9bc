"""The WAN table and network change through the daemon, with the simulated
upper module answering "getconns" and confirming network changes."""

import time

import pytest
from netns import NEXTHOP, internet  # noqa: F401  (fixture)
from upper import UpperModule
from wanfix import load_record, wait_until
from conftest import TEST_PASSWORD, TEST_USER

DSL = {"wanname": "dsl", "ifname": "dsl0", "link": 1, "dns": "10.77.0.1,10.77.0.9", "nexthop": NEXTHOP}
G3 = {"wanname": "umts", "ifname": "ppp3g0", "wanalias": "3G"}


# The policy's dials really run: pppd245 stays up and ifconfig shows its
# interface UP, so the dial manager reports nothing while the stories set the
# 3G link by hand.
PPPD_STAYS = "#!/bin/sh\nexec sleep 600\n"
IFCONFIG_UP = """#!/bin/sh
echo "$1    Link encap:Point-to-Point Protocol"
echo "          inet addr:10.64.1.2  P-t-P:10.64.64.64  Mask:255.255.255.255"
echo "          UP POINTOPOINT RUNNING NOARP MULTICAST  MTU:1500  Metric:1"
"""


@pytest.fixture
def daemon(internet, celld):
    celld.add_tool("pppd245", PPPD_STAYS)
    celld.add_tool("ifconfig", IFCONFIG_UP)
    celld.start_diald()
    load_record(celld)
    return celld


def start_upper(celld, **kw):
    up = UpperModule(celld, **kw)
    # The daemon asked before the module listened: ask again, as enabling 3G does.
    up.cmd("wancfginfo", "--enable=0")
    up._react("getconns")
    return up


def dump(celld):
    return celld.out("wandump")


def test_tables_from_getconns_in_wandump(daemon):
    celld = daemon
    out = dump(celld)
    assert out.startswith("1) WAN Connect :\n" + "-" * 34 + "\n" + "-" * 34 + "\n")
    assert "==disable, not autodial" in out
    up = start_upper(celld, conns=[DSL, G3], cfg={"enable": 1, "defaultwan": "dsl",
                                                          "username": TEST_USER, "passwd": TEST_PASSWORD})
    assert up.wait_count("getconns", 1)
    assert wait_until(lambda: "is  3g wan        : Yes" in dump(celld))
    out = dump(celld)
    assert " No.0:\n   wan  name         : umts\n" in out and " No.1:\n   wan  name         : dsl\n" in out
    assert "   interfacer status : WAN_S_CONNECTED\n" in out
    assert "   Next Hop          : 10.77.0.1\n" in out
    assert "3) 3g wan :\n" + "-" * 34 + "\numts\n" in out
    assert "   passwd            : ******\n" in out and TEST_PASSWORD not in out
    assert celld.out("getwanntwk", "--act=gateway") == ""
    # The update series ran the policy once at its end: DSL up, nothing to do.
    assert "   real connet       : \n" in out


def test_network_change_is_resent_until_confirmed(daemon):
    celld = daemon
    g3 = dict(G3, link=0)
    up = start_upper(celld, conns=[DSL, g3], cfg={"enable": 1, "defaultwan": "umts"}, confirm=False)
    assert wait_until(lambda: "wan  name         : umts" in dump(celld))
    up.cmd("wanlinkinfo", "--act=set", "--wanname=dsl", "--gateway=1")
    # The 3G link comes up (the dial manager's report, here by hand).
    up.set_link("umts", 1, dns="10.64.0.1,10.64.0.2")
    assert up.wait_count("ntwchange=umts", 10, timeout=45)
    times = up.times("ntwchange=umts")
    assert all(b - a >= 2 for a, b in zip(times, times[1:])), times
    time.sleep(4)
    assert up.texts.count("ntwchange=umts") == 10
    assert celld.out("getwanntwk", "--act=dns") == "10.64.0.1,10.64.0.2"
    out = dump(celld)
    assert "   real connet       : dsl\n" in out and "   old  connect      : dsl\n" in out
    # DSL lost: 3G carries the traffic; now confirmed at once.
    up.confirm = True
    up.set_link("dsl", 0)
    up.set_link("dsl", 1)
    assert wait_until(lambda: "   real connet       : umts\n" in dump(celld))
    assert "   ntwk_num          : 0\n" in dump(celld)
