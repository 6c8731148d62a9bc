"""switchcheck: finding a switch record for a dongle that has none, with the
daemon paused meanwhile and resumed on every way out."""

import signal
import time

import pytest
from fakesys import LINUX_6_1
from storage import storage  # noqa: F401  (fixture)

REF = "/etc/usb_modeswitch.d/device_reference.txt"
TEMPLATE = """# Huawei E220
;DefaultVendor= 0x12d1
;DefaultProduct= 0x1003
;TargetClass= 0xff
;MessageContent= "55534243123456780000000000000011060000000000000000000000000000"
"""
UNKNOWN = (0x1234, 0x5678)


def result(out):
    return "".join(l for l in out.splitlines(keepends=True) if not l.startswith("["))


def running(celld):
    return celld.out("daemon_is_start") == "OK"


def test_nothing_plugged(celld):
    celld.path("/proc/bus/usb").mkdir(parents=True)
    celld.path("/proc/bus/usb/devices").write_text(
        "T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480 MxCh= 1\n"
        "P:  Vendor=1d6b ProdID=0002 Rev= 2.06\n"
        "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub\n")
    celld.start_daemon()
    out = result(celld.out("switchcheck"))
    # switchcheck starts with an undial; its wait for the 3G interface to go
    # prints "OK" (there is none) whenever it ends, so it may follow the report.
    assert out.replace("OK", "", 1).endswith("No unsupported usb dongle")
    assert running(celld)


# 2.6.30 reads usbfs's device list; 6.1 has none, the list comes from sysfs.
@pytest.mark.parametrize("sublevel", [30, LINUX_6_1])
def test_a_dongle_that_switches_gets_a_printed_record(celld, storage, sublevel):
    celld.path(REF).parent.mkdir(parents=True)
    celld.path(REF).write_text(TEMPLATE)
    storage.plug(storage_ids=UNKNOWN, target_ids=(0x1234, 0x0001), sublevel=sublevel)
    assert celld.path("/proc/bus/usb/devices").exists() == (sublevel == 30)
    celld.start_daemon()
    out = result(celld.out("switchcheck", timeout=60))
    # (usb_modeswitch writes on the console; there is none in the sandbox)
    assert "Start to check(1 time(s))..." in out and "\nOK!!!\n\n#Success!!!" in out
    record = out[out.index("#new switch configure add at"):]
    lines = record.splitlines()
    assert lines[1:8] == [
        ";DefaultVendor=0x1234",
        ";DefaultProduct=0x5678",
        ";TargetClass= 0xff",
        ';MessageContent= "55534243123456780000000000000011060000000000000000000000000000"',
        ";TargetVendor= 0x1234",
        ";TargetProduct= 0x0001",
        "",
    ]
    call = storage.calls()[0]
    assert "DefaultVendor=0x1234\nDefaultProduct=0x5678\n" in call["config"]
    assert running(celld)
    # The printed file, saved as the router's special file, switches the
    # dongle from now on.
    celld.path("/var/3gppp/device_reference_special.txt").write_text(out[out.index("#new"):])
    celld.run("__usbswitch", "--vid=1234", "--pid=5678")
    assert storage.calls()[-1]["config"].startswith("DefaultVendor=0x1234\nDefaultProduct=0x5678\n")


def test_a_dongle_no_record_switches(celld, storage):
    celld.path(REF).parent.mkdir(parents=True)
    celld.path(REF).write_text(TEMPLATE)
    storage.plug(storage_ids=UNKNOWN, mode="noop")
    celld.start_daemon()
    out = result(celld.out("switchcheck", timeout=90))
    assert "Start to check(1 time(s)).......................Failed, try again!!!" in out
    assert out.endswith("Sorry!! can not get a valid configure for this usb dongle")
    assert running(celld)


def test_an_interrupted_check_resumes_the_daemon(celld, storage):
    celld.path(REF).parent.mkdir(parents=True)
    celld.path(REF).write_text(TEMPLATE)
    storage.plug(storage_ids=UNKNOWN, mode="noop")
    celld.start_daemon()
    p = celld.popen("switchcheck")
    end = time.monotonic() + 30
    while "Start to check" not in celld.output(p) and time.monotonic() < end:
        time.sleep(0.2)
    assert celld.out("daemon_is_start") != "OK"  # paused meanwhile
    p.send_signal(signal.SIGINT)
    p.wait(10)
    assert running(celld)
