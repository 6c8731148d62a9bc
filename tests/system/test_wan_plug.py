"""From plug to the link check: the upper module reports a DSL link that is
up, a dongle is plugged and announced "ready"; 3G is not dialled, and the
link check probes the internet namespace through dsl0 and reports its
outcome to the upper module."""

import time

import pytest
from conftest import TEST_PASSWORD, TEST_USER
from dongle import dongle  # noqa: F401  (fixture)
from netns import NEXTHOP, TARGET, internet  # noqa: F401  (fixture)
from upper import UpperModule
from wanfix import start_router, wait_until

DSL = {"wanname": "dsl", "ifname": "dsl0", "link": 1, "nexthop": NEXTHOP, "gateway": 1}
G3 = {"wanname": "umts", "ifname": "ppp3g0", "wanalias": "3G"}
CHECK = {"enable": 1, "pingenble": 1, "pingaddr": TARGET, "pingperiod": 1, "pingtimeout": 1,
         "pingtolerance": 2, "username": TEST_USER, "passwd": TEST_PASSWORD}


@pytest.fixture
def router(internet, celld, dongle):
    for flag in ("/var/3g_debug", "/dev/console"):
        p = celld.path(flag)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.touch()
    return start_router(celld, [DSL, G3], CHECK)


def dump(celld):
    return celld.out("wandump")


def test_plug_with_dsl_up_starts_the_check_and_its_reports_drive_the_policy(celld, dongle, router,
                                                                           internet):
    up = router
    dongle.plug(ports=["at", "at"])
    up.clear()
    celld.run("hotplug")
    assert up.wait_for("ready", 60), up.texts
    # DSL up, 3G not the default: no dial; the check of dsl0 runs, for failures.
    assert wait_until(lambda: "   ping status       : Start\n" in dump(celld), 10), dump(celld)
    d = dump(celld)
    assert "   ping interface    : dsl0\n" in d and "   ping aim          : For fail\n" in d
    time.sleep(3)
    assert "dialing..." not in up.texts
    assert "interfacer status : WAN_S_DIALING" not in dump(celld)
    assert not any(t.startswith("ipconect") for t in up.texts), "answered rounds are not reported"
    # The link cut: a failed round is reported, 3G is asked for, and the check
    # now waits for the link to recover.
    internet.cut()
    assert up.wait_for("ipconect=0", 20), up.texts
    assert wait_until(lambda: "   ping aim          : For success\n" in dump(celld), 10), dump(celld)
    assert "   ping result       : fail\n" in dump(celld)
    internet.mend()
    assert up.wait_for("ipconect=1", 20), up.texts
    assert wait_until(lambda: "   ping aim          : For fail\n" in dump(celld), 10), dump(celld)
    assert "   ping result       : success\n" in dump(celld)
    # diald's own bootstrap hotplug may announce the modem ready once more.
    seq = [t for i, t in enumerate(up.texts) if t in ("ipconect=0", "ipconect=1")
           or (t == "ready" and "ready" not in up.texts[:i])]
    assert seq[:3] == ["ready", "ipconect=0", "ipconect=1"], up.texts
    # The summary record shows the running check (diald's own bootstrap
    # hotplug may be searching the network again for a moment: no check then).
    def summary():
        info = dict(line.split("=") for line in celld.out("getinfo").splitlines() if "=" in line)
        return (info["info.ping_enable"], info["info.ping_start"], info["info.ping_for_success"])
    assert wait_until(lambda: summary() == ("1", "1", "0"), 30), summary()
