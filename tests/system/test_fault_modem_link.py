"""The modem vanishes (its ports close, its sysfs entries go) while pppd's
connect program chats on it, and later under a running link; the router's
hotplug script then runs "celld hotunplug". Mid-dial the upper module hears
"hotunplug" only; with the link up pppd sees its line hang up and ends the
link ("linkdown"), then "hotunplug" and the backup policy's "undialok"
follow. No pppd, task or timer is left, and the next plug dials."""

import time

from conftest import _children
from dongle import dongle  # noqa: F401  (fixture)
from faultfix import no_tasks, replug, wait_until
from pppdrig import LINKUP, rig  # noqa: F401  (fixture)


def test_modem_vanishes_mid_dial_and_with_the_link_up(rig):
    rig.start()
    c = rig.celld
    # pppd's connect program chats on the data port, slowly.
    rig.dongle.port(2).set(slow=1.5)
    c.run("dial", "-s")
    assert wait_until(lambda: rig.dongle.port(2).commands, 20)
    rig.dongle.unplug()
    c.run("hotunplug")
    assert c.notify.wait_for("hotunplug", 20), c.notify.texts
    assert rig.wait(lambda: not rig.pppd_pids(), 10), rig.log()
    assert no_tasks(c), _children(c.daemon_pid())
    time.sleep(2)
    assert c.notify.texts == ["hotunplug"], c.notify.texts
    # No timer left behind (diald's own boot steps, a switch at 5 s and a
    # hotplug at 10 s, may still have their task running on a slow machine:
    # without a modem they end after the hotplug delay, 20 s).
    assert wait_until(lambda: "token:" not in c.out("timerdump"), 60), c.out("timerdump")
    # The next plug dials; then the modem vanishes under the running link:
    # pppd sees its line hang up and ends it (ip-down: "linkdown").
    replug(rig)
    c.run("dial", "-s")
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
    mark = len(c.notify.texts)
    rig.dongle.unplug()
    assert c.notify.wait_for("linkdown", 10), (c.notify.texts, rig.log())
    c.run("hotunplug")
    assert c.notify.wait_for("hotunplug", 10), c.notify.texts
    assert rig.wait(lambda: not rig.pppd_pids(), 10), rig.log()
    assert "hangup" in rig.log() and "ppp3g0" not in rig.iface()
    assert no_tasks(c), _children(c.daemon_pid())
    time.sleep(1)
    assert c.notify.texts[mark:] == ["linkdown", "hotunplug", "undialok"]
    replug(rig)
