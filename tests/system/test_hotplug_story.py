"""From plug to ready on the simulated router: a dongle plugged in its storage
personality is switched by usb_modeswitch, found, set up and announced to the
upper module, with the router's hotplug commands only; unplugging stops
everything.

The switch configuration is the real one: usb-modeswitch-data's records
converted with scripts/usb-modeswitch-reference."""

import subprocess
import time

import pytest
from dongle import dongle  # noqa: F401  (fixture)
from storage import UsbModemIds, storage  # noqa: F401  (fixture)

STORAGE = (0x12D1, 0x1446)   # Huawei E1552/E1750 in storage mode
TARGET = (0x12D1, 0x1001)    # one of its record's TargetProductList


@pytest.fixture
def router(celld, dongle, storage):
    """The sandbox as the router shows it: the converted device reference,
    the USB-modem module's id list, and the console for diagnostics."""
    ref = celld.path("/etc/usb_modeswitch.d/device_reference.txt")
    subprocess.run([str(celld_src() / "scripts/usb-modeswitch-reference"), "-o", str(ref)],
                   check=True)
    for flag in ("/var/3g_debug", "/dev/console"):
        p = celld.path(flag)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.touch()
    ids = UsbModemIds(celld.root)
    yield ids
    ids.close()


def celld_src():
    import conftest
    return conftest.SRC


def wait_until(cond, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def start(celld, hotplug=3, switch=3):
    diald = celld.start_diald()
    celld.run("setdelay", f"--hotplug={hotplug}", f"--switch={switch}")
    assert celld.out("setdelay", "--show") == f"delay_do_hotplug:{hotplug} delay_do_switch:{switch}"
    return diald


def test_storage_dongle_is_switched_and_announced_ready_once(celld, storage, router):
    d = storage.plug(storage_ids=STORAGE, target_ids=TARGET)
    start(celld)
    # The router's hotplug script on the plug event; a second hotplug while
    # the tasks run changes nothing.
    celld.run("usbswitch", "-s", f"--devpath={d.devpath}")
    celld.run("hotplug")
    celld.run("hotplug")
    assert celld.notify.wait_for("ready", timeout=90), celld.notify.texts
    assert d.switched
    time.sleep(6)  # a late retry would have started by now
    assert celld.notify.texts.count("ready") == 1, celld.notify.texts
    calls = storage.calls()
    assert len(calls) == 1
    assert calls[0]["argv"] == ["-c", str(celld.path("/var/3gppp/.usb_switch"))] or \
        calls[0]["argv"] == ["-Q", "-c", str(celld.path("/var/3gppp/.usb_switch"))]
    assert calls[0]["config"].startswith("DefaultVendor=0x12d1\nDefaultProduct=0x1446\n")
    assert ";TargetProductList" not in calls[0]["config"]
    assert 'TargetProductList= "1001,' in calls[0]["config"]
    # setids at start gave the driver the ids of every record
    assert router.wait_writes(1)
    assert ("12d1", "1001") in router.pairs
    assert storage.insmod_calls()
    assert "NETWORK REGISTERED" in celld.out("status") or "CONNECT" in celld.out("status")
