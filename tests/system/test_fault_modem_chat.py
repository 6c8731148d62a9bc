"""The modem vanishes (its ports close, its sysfs entries go) while the
chat before pppd runs on it in a task. The router's hotplug script then runs
"celld hotunplug": the upper module hears "hotunplug" last, the dial is not
retried on the vanished modem, no pppd was started, no task or timer is left,
and the next plug dials."""

import time

from conftest import _children
from dongle import dongle  # noqa: F401  (fixture)
from faultfix import no_tasks, replug, wait_until
from pppdrig import LINKUP, rig  # noqa: F401  (fixture)


def test_modem_vanishes_mid_chat(rig):
    # No data port known: the chat runs in a task before pppd, slowly.
    rig.start(data_port=False, interrupt=[])
    c = rig.celld
    rig.dongle.port(0).set(slow=0.8)
    c.run("dial", "-s")
    assert wait_until(lambda: "token:dial_chat_timeout" in c.out("timerdump"), 5)
    rig.dongle.unplug()
    c.run("hotunplug")
    assert c.notify.wait_for("hotunplug", 20), c.notify.texts
    assert no_tasks(c), _children(c.daemon_pid())
    time.sleep(2)
    texts = c.notify.texts
    # Nothing after "hotunplug": no retry of the dial on a modem that is gone.
    assert texts[-1] == "hotunplug" and texts.count("hotunplug") == 1, texts
    assert rig.log() == []
    # No timer left behind (diald's own boot steps, a switch at 5 s and a
    # hotplug at 10 s, may still have their task running on a slow machine:
    # without a modem they end after the hotplug delay, 20 s).
    assert wait_until(lambda: "token:" not in c.out("timerdump"), 60), c.out("timerdump")
    replug(rig)
    c.run("dial", "-s")
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
