"""The daemon SIGKILLed while it dials or examines a dongle: the monitor
tells the upper module "hotunplug" and starts a new daemon, which asks for the
connections ("getconns"); the old daemon's pppd and its tasks do not outlive
it, and the next plug is announced "ready" and dials again."""

import time

from dongle import dongle  # noqa: F401  (fixture)
from faultfix import describe, kill_daemon, orphans, plug_texts, restarted, wait_until
from pppdrig import LINKUP, rig  # noqa: F401  (fixture)


def test_daemon_killed_mid_dial_leaves_no_pppd_and_the_next_plug_dials(rig):
    rig.start()
    c = rig.celld
    # pppd connects, its link never comes up: the dial is under way (pppd,
    # and the daemon's task waiting for the interface).
    rig.knobs(never_up=True)
    c.run("dial", "-s")
    assert rig.wait(lambda: any(line.startswith("connect 0") for line in rig.log()), 20), rig.log()
    assert len(rig.pppd_pids()) == 1
    mark, old = kill_daemon(c)
    assert c.notify.wait_for("getconns", 15), c.notify.texts
    assert restarted(c, old)
    # The old pppd is stopped, and nothing of the old daemon is left.
    assert rig.wait(lambda: not rig.pppd_pids(), 10), rig.log()
    assert "term" in rig.log()
    assert wait_until(lambda: not orphans(c), 10), describe(orphans(c))
    assert "ppp3g0" not in rig.iface()
    # The next plug: the modem is set up again, and a dial reaches the link.
    rig.knobs()
    c.run("setdelay", "--hotplug=3")
    c.run("hotplug")
    assert c.notify.wait_for("ready", 40), c.notify.texts
    c.run("dial", "-s")
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
    assert len(rig.pppd_pids()) == 1
    time.sleep(1)
    texts = c.notify.texts[mark:]
    # (diald's own bootstrap hotplug may say "ready" a second time.)
    assert [t for t in texts if t != "ready"] == ["hotunplug", "getconns", LINKUP], texts
    assert texts.index("ready") < texts.index(LINKUP)


def test_daemon_killed_mid_hotplug(celld, dongle):
    # The network search takes a while: the hotplug task waits in it.
    dongle.plug(ports=["at", "at"], creg=[(0, 2), (12, 1)])
    celld.start_diald()
    celld.run("setdelay", "--hotplug=3")
    celld.run("hotplug")
    assert wait_until(lambda: "SEARCHING" in celld.out("status"), 30), celld.out("status")
    mark, old = kill_daemon(celld)
    assert celld.notify.wait_for("getconns", 15), celld.notify.texts
    assert restarted(celld, old)
    assert wait_until(lambda: not orphans(celld), 10), describe(orphans(celld))
    # The old task said nothing to the new daemon, which knows no modem.
    assert "SEARCHING" not in celld.out("status")
    celld.run("setdelay", "--hotplug=3")
    celld.run("hotplug")
    assert celld.notify.wait_for("ready", 60), celld.notify.texts
    assert plug_texts(celld.notify.texts[mark:]) == ["hotunplug", "getconns", "ready"]
