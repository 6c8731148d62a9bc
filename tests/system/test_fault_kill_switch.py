"""The daemon SIGKILLed while its switch task runs a usb_modeswitch that
hangs: the monitor tells the upper module "hotunplug" and starts a new daemon
("getconns"); the task and its usb_modeswitch end with the old daemon, and
the next plug event switches the dongle and announces it "ready"."""

import subprocess

from conftest import SRC
from dongle import dongle  # noqa: F401  (fixture)
from faultfix import describe, kill_daemon, orphans, plug_texts, restarted, wait_until
from storage import storage  # noqa: F401  (fixture)

STORAGE = (0x12D1, 0x1446)
TARGET = (0x12D1, 0x1001)


def modeswitch_running(celld):
    # (the fake runs under its own path; its config file names the sandbox)
    return subprocess.run(["pgrep", "-f", f"usb_modeswitch .*{celld.root}/"],
                          capture_output=True).returncode == 0


def test_daemon_killed_mid_switch(celld, dongle, storage):
    d = storage.plug(storage_ids=STORAGE, target_ids=TARGET, mode="hang")
    ref = celld.path("/etc/usb_modeswitch.d/device_reference.txt")
    subprocess.run([str(SRC / "scripts/usb-modeswitch-reference"), "-o", str(ref)], check=True)
    celld.start_diald()
    celld.run("setdelay", "--hotplug=3", "--switch=3")
    celld.run("usbswitch", "-s", f"--devpath={d.devpath}")
    assert wait_until(lambda: storage.calls(), 30)
    assert modeswitch_running(celld)
    mark, old = kill_daemon(celld)
    assert celld.notify.wait_for("getconns", 15), celld.notify.texts
    assert restarted(celld, old)
    assert wait_until(lambda: not modeswitch_running(celld), 5)
    assert wait_until(lambda: not orphans(celld), 10), describe(orphans(celld))
    assert not d.switched
    # The next plug event switches and examines it.
    d.set_mode("flip")
    celld.run("setdelay", "--hotplug=3", "--switch=3")
    celld.run("usbswitch", "-s", f"--devpath={d.devpath}")
    celld.run("hotplug")
    assert celld.notify.wait_for("ready", 90), celld.notify.texts
    assert d.switched
    assert plug_texts(celld.notify.texts[mark:]) == ["hotunplug", "getconns", "ready"]
