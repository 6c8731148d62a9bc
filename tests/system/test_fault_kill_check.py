"""The daemon SIGKILLed while its link check probes through a DSL link with a
host route to the probed address: the check task ends with the daemon and
takes its host route away; the upper module hears "hotunplug" and
"getconns", and refills the new daemon's configuration and table."""

import pytest
from dongle import dongle  # noqa: F401  (fixture)
from faultfix import describe, kill_daemon, orphans, restarted
from netns import NEXTHOP, TARGET, internet  # noqa: F401  (fixture)
from upper import UpperModule
from wanfix import start_router, wait_until

DSL = {"wanname": "dsl", "ifname": "dsl0", "link": 1, "nexthop": NEXTHOP, "gateway": 1}
G3 = {"wanname": "umts", "ifname": "ppp3g0", "wanalias": "3G"}
CHECK = {"enable": 1, "pingenble": 1, "pingaddr": TARGET, "pingperiod": 1, "pingtimeout": 2,
         "pingtolerance": 3}


@pytest.fixture
def router(internet, celld, dongle):
    return start_router(celld, [DSL, G3], CHECK)


def host_route(internet):
    return [line for line in internet.routes().splitlines() if line.startswith(TARGET)]


def test_daemon_killed_mid_probe_leaves_no_host_route(celld, dongle, router, internet):
    up = router
    dongle.plug(ports=["at", "at"])
    celld.run("hotplug")
    assert up.wait_for("ready", 60), up.texts
    assert wait_until(lambda: "   ping status       : Start\n" in celld.out("wandump"), 10)
    # The internet is cut: each probe waits for its replies, through its
    # host route.
    internet.cut()
    assert wait_until(lambda: host_route(internet), 20, step=0.05), internet.routes()
    mark, old = kill_daemon(celld)
    assert up.wait_for("getconns", 15), up.texts
    assert restarted(celld, old)
    assert wait_until(lambda: not orphans(celld), 10), describe(orphans(celld))
    assert wait_until(lambda: not host_route(internet), 5), internet.routes()
    assert up.texts[mark:][:2] == ["hotunplug", "getconns"], up.texts
    # The upper module gives the new daemon its configuration and
    # connections again; with no modem there is no check.
    up.cfg_sent = False
    up._react("getconns")
    assert wait_until(lambda: "wan  name         : dsl\n" in celld.out("wandump"), 10), up.texts
    assert "   ping status       : Start\n" not in celld.out("wandump")
    assert not host_route(internet)
