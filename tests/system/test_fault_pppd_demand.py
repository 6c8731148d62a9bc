"""A demand-mode pppd dies without ip-down (SIGKILL): its interface, UP
while it waits for traffic, goes with it; the daemon's watch of the
interface ends the dial and tells the upper module "demandfail" once, and the
next demand dial is ready again."""

import os
import signal
import time

from dongle import dongle  # noqa: F401  (fixture)
from faultfix import wait_until
from pppdrig import rig  # noqa: F401  (fixture)


def test_demand_pppd_killed_is_reported_once(rig):
    rig.start()
    c = rig.celld
    c.run("dial", "-s", "--demand=1")
    assert c.notify.wait_for("demandok", 20), (c.notify.texts, rig.log())
    assert "token:pppd_link_watch" in c.out("timerdump")
    os.kill(rig.pppd_pids()[0], signal.SIGKILL)
    assert c.notify.wait_for("demandfail", 15), c.notify.texts
    assert wait_until(lambda: "token:pppd_link_watch" not in c.out("timerdump"), 5)
    time.sleep(6)
    assert c.notify.texts == ["demandok", "demandfail"]
    c.run("dial", "-s", "--demand=1")
    assert c.notify.wait_count("demandok", 2, 20), (c.notify.texts, rig.log())
    assert len(rig.pppd_pids()) == 1
