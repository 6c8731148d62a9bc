"""The daemon SIGKILLed while its 3G link is up: the new daemon stops the old
pppd before it listens (a pppd deaf to SIGTERM is killed), so the upper
module hears "hotunplug" and "getconns" and nothing of the dead link."""

import time

from dongle import dongle  # noqa: F401  (fixture)
from faultfix import describe, kill_daemon, orphans, restarted, wait_until
from pppdrig import LINKUP, rig  # noqa: F401  (fixture)


def test_daemon_killed_with_the_link_up(rig):
    rig.start()
    c = rig.celld
    c.run("dial", "-s")
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
    first = rig.pppd_pids()
    assert len(first) == 1
    mark, old = kill_daemon(c)
    assert c.notify.wait_for("getconns", 15), c.notify.texts
    assert restarted(c, old)
    assert rig.wait(lambda: not rig.pppd_pids(), 10), rig.log()
    assert wait_until(lambda: "ppp3g0" not in rig.iface(), 5)
    assert wait_until(lambda: not orphans(c), 10), describe(orphans(c))
    time.sleep(1)
    # pppd's ip-down found no daemon: the upper module hears only the monitor
    # and the new daemon.
    assert c.notify.texts[mark:] == ["hotunplug", "getconns"]
    assert c.out("status") != "CONNECTTED"
    # A pppd that ignores SIGTERM is killed at the new daemon's start.
    rig.load_record()
    rig.knobs(slow_die=600)
    c.run("dial", "-s")
    assert c.notify.wait_count(LINKUP, 2, 40), (c.notify.texts, rig.log())
    mark, old = kill_daemon(c)
    assert restarted(c, old)
    assert rig.wait(lambda: not rig.pppd_pids(), 10), rig.log()
    assert wait_until(lambda: not orphans(c), 10), describe(orphans(c))
    assert c.notify.texts[mark:] == ["hotunplug", "getconns"]
