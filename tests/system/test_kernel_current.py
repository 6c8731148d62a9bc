"""The road of a dongle on a current kernel (the sysfs of Debian's 6.1): no
usbfs device list, no router USB-modem module, the stock option driver, and
other USB serial and storage devices on the same router.

The same stories run on 2.6.30 in test_hotplug_story.py."""

import subprocess

import conftest
import pytest
from dongle import Plugger, install_mknod
from fakesys import LINUX_6_1, PCI, SysTree, new_ids
from storage import StoragePlugger, install
from wanfix import wait_until

STORAGE = (0x12D1, 0x1446)
TARGET = (0x12D1, 0x1001)


@pytest.fixture
def kit(celld):
    install(celld.tools)
    install_mknod(celld.tools)
    ref = celld.path("/etc/usb_modeswitch.d/device_reference.txt")
    subprocess.run([str(conftest.SRC / "scripts/usb-modeswitch-reference"), "-o", str(ref)],
                   check=True)
    for flag in ("/var/3g_debug", "/dev/console"):
        p = celld.path(flag)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.touch()
    tree = SysTree(celld.root, sublevel=LINUX_6_1)
    stor, ser = StoragePlugger(celld.root), Plugger(celld.root)
    yield tree, stor, ser
    stor.unplug_all()
    ser.unplug_all()


def console(celld):
    return celld.path("/dev/console").read_text(errors="replace")


def start(celld):
    diald = celld.start_diald()
    celld.run("setdelay", "--hotplug=3", "--switch=3")
    return diald


def test_a_dongle_plugged_at_boot_is_switched_found_and_only_it_is_probed(celld, kit):
    tree, stor, ser = kit
    assert not celld.path("/proc/bus/usb/devices").exists()
    # A GPS on pl2303 that would answer AT, plugged before the dongle.
    gps = ser.plug(ports=["at"], vendor=0x067B, product=0x2303, bus="2-2", first=5,
                   driver="pl2303", sublevel=LINUX_6_1)
    d = stor.plug(storage_ids=STORAGE, target_ids=TARGET, sublevel=LINUX_6_1, bus="2-1")
    start(celld)
    # diald's own helpers: setids, then `usbswitch -s` with no devpath (the
    # list is built from sysfs), then hotplug.
    celld.run("usbswitch", "-s")
    assert wait_until(lambda: d.switched, 40), console(celld)
    celld.run("hotplug", f"--devpath={d.devpath.replace('/sys', '', 1)}")
    assert celld.notify.wait_for("ready", timeout=90), celld.notify.texts
    # The ids went to the option driver, not to a /proc file.
    assert "12d1 1001 ff" in new_ids(celld.root)
    assert not celld.path("/proc/usb_modem_id").exists()
    # The dongle's ports were probed, the GPS's never.
    assert d.modem.port(0).commands
    assert gps.modem.port(0).commands == []
    status = celld.out("status")
    assert "NETWORK REGISTERED" in status or "CONNECT" in status, status


def test_a_hotplug_without_devpath_skips_other_serial_devices_and_excluded_ids(celld, kit):
    tree, stor, ser = kit
    gps = ser.plug(ports=["at"], vendor=0x067B, product=0x2303, bus="2-2", first=4,
                   driver="pl2303", sublevel=LINUX_6_1)
    other = ser.plug(ports=["at"], vendor=0x19D2, product=0x0031, bus="2-3", first=2,
                     sublevel=LINUX_6_1)
    d = ser.plug(ports=["at", "at"], bus="2-1", sublevel=LINUX_6_1)
    celld.path("/etc/celld").mkdir(parents=True, exist_ok=True)
    celld.path("/etc/celld/exclude_ids").write_text("(19d2,*)\n")
    start(celld)
    celld.run("hotplug")
    assert celld.notify.wait_for("ready", timeout=90), celld.notify.texts
    assert gps.modem.port(0).commands == []
    assert other.modem.port(0).commands == []
    assert d.modem.port(0).commands and d.modem.port(1).commands


def test_a_cdc_acm_board_beside_the_dongle_is_never_sent_at(celld, kit):
    """A development board on cdc_acm (ttyACM0, answering AT) is left alone by
    its own tty event and by a plain hotplug; once the integrator lists it
    as a modem it is probed."""
    tree, stor, ser = kit
    board = ser.plug(ports=["at"], vendor=0x2341, product=0x0043, bus="2-4", driver="cdc_acm",
                     tty="ttyACM", manufacturer="Arduino (www.arduino.cc)", product_name="Uno",
                     sublevel=LINUX_6_1)
    event = f"--devpath=/{PCI}/2-4/2-4:1.0/tty/ttyACM0"
    start(celld)
    celld.run("hotplug", event)
    assert wait_until(lambda: "modem init fail" in console(celld) or board.modem.port(0).commands, 30), \
        console(celld)[-2000:]
    assert board.modem.port(0).commands == []
    d = ser.plug(ports=["at", "at"], bus="2-1", sublevel=LINUX_6_1)
    celld.run("hotplug")
    assert celld.notify.wait_for("ready", timeout=90), celld.notify.texts
    assert d.modem.port(0).commands
    assert board.modem.port(0).commands == []
    d.unplug()
    celld.run("hotunplug")
    celld.path("/etc/celld").mkdir(parents=True, exist_ok=True)
    celld.path("/etc/celld/acm_modem_ids").write_text("(2341,0043)\n")
    celld.run("hotplug", event)
    assert wait_until(lambda: board.modem.port(0).commands, 30), console(celld)[-2000:]


EJECT_RECORD = """# a dongle that switches when its CD-ROM is ejected
;DefaultVendor= 0x19d2
;DefaultProduct= 0x2000
;TargetVendor= 0x19d2
;TargetProduct= 0x0031
;SwitchMode=SWITCH_MODE_SG
;Do_eject=1
"""


def test_the_eject_goes_to_the_dongles_own_cdrom(celld, kit):
    tree, stor, ser = kit
    # A DVD drive plugged first holds sr0 and sg0.
    tree.add_device(vendor=0x0E8D, product=0x1806, product_name="DVD", bus="2-4")
    tree.add_interface(device="2-4")
    celld.path("/var/3gppp/device_reference_special.txt").write_text(EJECT_RECORD)
    d = stor.plug(storage_ids=(0x19D2, 0x2000), target_ids=(0x19D2, 0x0031), sublevel=LINUX_6_1,
                  bus="2-1")
    start(celld)
    celld.run("usbswitch", "-s", f"--devpath={d.devpath}")
    assert wait_until(lambda: "eject /var/dev/sr1" in console(celld), 30), console(celld)
    assert "eject /var/dev/sr0" not in console(celld)
