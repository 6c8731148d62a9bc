"""pppd dies without running ip-down (SIGKILL, a crash): its interface goes
with it, and the daemon's watch of the interface reports the link's end as
ip-down would ("linkdown", once), hangs the modem up, and the next dial
brings the link up again.

pppd ending in order (ip-down, "linkdown"), slow to die, never bringing the
link up and the peer's hang-up have their stories in test_dial.py and
test_fault_modem_link.py."""

import os
import signal
import time

from dongle import dongle  # noqa: F401  (fixture)
from faultfix import wait_until
from pppdrig import LINKUP, rig  # noqa: F401  (fixture)


def test_pppd_killed_is_reported_as_linkdown_once(rig):
    rig.start()
    c = rig.celld
    c.run("dial", "-s")
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
    assert "token:pppd_link_watch" in c.out("timerdump")
    os.kill(rig.pppd_pids()[0], signal.SIGKILL)
    assert c.notify.wait_for("linkdown", 15), c.notify.texts
    assert wait_until(lambda: c.out("status") != "CONNECTTED", 5)
    assert "ip-down" not in rig.log()
    # A late ip-down of that pppd adds nothing.
    c.run("ipdown")
    time.sleep(1)
    assert c.notify.texts == [LINKUP, "linkdown"]
    assert "token:pppd_link_watch" not in c.out("timerdump")
    c.run("dial", "-s")
    assert c.notify.wait_count(LINKUP, 2, 40), (c.notify.texts, rig.log())
    assert c.notify.texts == [LINKUP, "linkdown", LINKUP]
    # An orderly end is reported once too.
    os.kill(rig.pppd_pids()[0], signal.SIGTERM)
    assert c.notify.wait_count("linkdown", 2, 15), c.notify.texts
    time.sleep(6)
    assert c.notify.texts == [LINKUP, "linkdown", LINKUP, "linkdown"]


def test_a_dial_whose_link_never_came_up_is_dialled_again(rig):
    """pppd made its interface but never brought it UP (stuck in the link's
    negotiation) and takes seconds to die after SIGTERM. The retry counts the
    DOWN interface as no link: it stops the old pppd, without holding up the
    daemon meanwhile, and starts a new one."""
    rig.start()
    c = rig.celld
    rig.knobs(if_down=True, slow_die=5)
    c.run("dial", "-s")
    assert wait_until(lambda: "down ppp3g0" in rig.log(), 20), rig.log()
    assert c.notify.wait_for("dialwaiting", 60), (c.notify.texts, rig.log())
    first = rig.pppd_pids()
    assert len(first) == 1 and "ppp3g0" in rig.iface()
    rig.knobs()
    assert c.notify.wait_for("againdial", 10), c.notify.texts
    # The daemon answers while the old pppd is being stopped.
    assert c.out("status")
    assert first[0] in rig.pppd_pids(), "the daemon's loop waited for the old pppd to end"
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
    assert sum(line.startswith("start ") for line in rig.log()) == 2
    assert first[0] not in rig.pppd_pids() and len(rig.pppd_pids()) == 1
