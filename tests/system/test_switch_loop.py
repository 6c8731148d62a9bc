"""A dongle whose firmware falls back to its storage personality 8 s after
each switch (a known fault of some Huawei and ZTE firmwares): celld switches
it three times, then stops, tells the upper module "switchfail" and `status`
says so; an explicit `usbswitch --reset=1` switches it afresh.

The test plays the router's hotplug script: every time the storage
personality comes back it sends `usbswitch -s --devpath=...`."""

import threading
import time

import pytest
from dongle import install_mknod
from fakesys import LINUX_6_1
from storage import StoragePlugger, install
from wanfix import wait_until

RECORD = """# a Huawei that falls back to storage after its switch
;DefaultVendor= 0x12d1
;DefaultProduct= 0x1446
;TargetVendor= 0x12d1
;TargetProductList= "1001"
;HuaweiNewMode= 1
"""
FALL_BACK_S = 8


@pytest.fixture
def looping(celld):
    install(celld.tools)
    install_mknod(celld.tools)
    celld.path("/var/3gppp").mkdir(parents=True, exist_ok=True)
    celld.path("/var/3gppp/device_reference_special.txt").write_text(RECORD)
    stor = StoragePlugger(celld.root)
    d = stor.plug(storage_ids=(0x12D1, 0x1446), target_ids=(0x12D1, 0x1001), sublevel=LINUX_6_1,
                  bus="2-1")
    stop = threading.Event()

    def firmware():
        while not stop.is_set():
            if d.switched:
                if stop.wait(FALL_BACK_S):
                    return
                d.fall_back()
                celld.run("usbswitch", "-s", f"--devpath={d.devpath}")
            stop.wait(0.2)

    t = threading.Thread(target=firmware, daemon=True)
    yield d, stor, t
    stop.set()
    t.join(FALL_BACK_S + 5)
    stor.unplug_all()


def test_a_dongle_that_falls_back_after_every_switch_is_switched_three_times(celld, looping):
    d, stor, firmware = looping
    celld.start_diald()
    celld.run("setdelay", "--hotplug=3", "--switch=3")
    firmware.start()
    celld.run("usbswitch", "-s", f"--devpath={d.devpath}")
    assert celld.notify.wait_for("switchfail", timeout=150), (len(stor.calls()), celld.notify.texts)
    assert len(stor.calls()) == 3
    assert not d.switched
    status = celld.out("status")
    assert status.startswith("SWITCH STOPPED"), status
    # Further storage events switch nothing and tell nothing again.
    for _ in range(2):
        celld.run("usbswitch", "-s", f"--devpath={d.devpath}")
        time.sleep(4)
    assert len(stor.calls()) == 3
    assert celld.notify.texts.count("switchfail") == 1
    # Asked explicitly: switched afresh.
    celld.run("usbswitch", "-s", "--reset=1", f"--devpath={d.devpath}")
    assert wait_until(lambda: len(stor.calls()) == 4, 30), len(stor.calls())
    assert not celld.out("status").startswith("SWITCH STOPPED")
