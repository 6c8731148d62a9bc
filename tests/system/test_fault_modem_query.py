"""The modem vanishes (its ports close, its sysfs entries go) while the
hotplug task queries it in the network search. The router's hotplug script
then runs "celld hotunplug", as on any unplug: the upper module hears
"hotunplug" once (and the backup policy's "undialok": nothing is dialled),
the task is gone, and the next plug is announced "ready"."""

import time

from conftest import _children
from dongle import dongle  # noqa: F401  (fixture)
from faultfix import no_tasks, wait_until


def test_modem_vanishes_mid_query(celld, dongle):
    d = dongle.plug(ports=["at", "at"], creg=2)  # searches until it vanishes
    celld.start_diald()
    celld.run("setdelay", "--hotplug=3")
    celld.run("hotplug")
    assert wait_until(lambda: "SEARCHING" in celld.out("status"), 30), celld.out("status")
    mark = len(celld.notify.texts)
    d.unplug()
    # The router's script (and the daemon's own dead-modem watch): one "hotunplug".
    celld.run("hotunplug")
    assert celld.notify.wait_for("hotunplug", 10), celld.notify.texts
    assert no_tasks(celld), _children(celld.daemon_pid())
    time.sleep(1)
    # (the backup policy's undial on unplug: nothing was dialled)
    assert celld.notify.texts[mark:] == ["hotunplug", "undialok"]
    assert "SEARCHING" not in celld.out("status")
    dongle.plug(ports=["at", "at"])
    celld.run("hotplug")
    assert celld.notify.wait_for("ready", 40), celld.notify.texts
    assert celld.notify.texts[mark:] == ["hotunplug", "undialok", "ready"]
