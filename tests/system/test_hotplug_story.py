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
from conftest import TEST_PIN
from reliability import _children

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
    assert events(celld) == ["ready"], celld.notify.texts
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


EVENTS = ("ready", "pinready", "needpincode", "hotunplug")


def events(celld):
    """The texts of the plug's life the upper module received, in order
    (the WAN side's own texts, such as "getconns", left out)."""
    return [t for t in celld.notify.texts if t in EVENTS or t.startswith("ipconect")]


def console(celld):
    return celld.path("/dev/console").read_text(errors="replace")


def test_a_modem_that_answers_late_is_found(celld, dongle, router):
    # A busy router delivers the modem's answers 200 ms after each command.
    start(celld)
    wait_for_start_up_helpers(celld)
    slow = {"kind": "at", "slow": 0.2}
    dongle.plug(ports=[slow, "silent", slow])
    celld.run("hotplug")
    assert celld.notify.wait_for("ready", timeout=60), console(celld)[-3000:]


def wait_for_start_up_helpers(celld):
    """diald's start-up helpers have sent their requests ("hotplug" 10 s
    after the start) and the task they started has ended."""
    assert wait_until(lambda: len([s for _, s in _children(celld._diald.pid) if s != "Z"]) == 1 and
                      "hotplug" not in celld.out("timerdump"), 60, 0.5)


def test_locked_sim_needs_the_pin_then_pinready(celld, dongle, router):
    dongle.plug(ports=["at", "at"], sim="SIM PIN", pin=TEST_PIN)
    start(celld)
    celld.run("hotplug")
    assert celld.notify.wait_for("needpincode", timeout=60), celld.notify.texts
    assert celld.out("pin", f"--code={TEST_PIN}", timeout=30).endswith("OK")
    # the PIN restart examines the modem again after 10 s
    assert celld.notify.wait_for("pinready", timeout=60), celld.notify.texts
    assert events(celld) == ["needpincode", "pinready"]
    assert TEST_PIN not in console(celld)


def test_pin_entered_while_a_hotplug_runs_ends_in_pinready(celld, dongle, router):
    # A second hotplug (the router's boot steps send one) is still waiting
    # when the PIN is entered: the PIN restart takes its place.
    dongle.plug(ports=["at", "at"], sim="SIM PIN", pin="4711")
    start(celld)
    celld.run("hotplug")
    assert celld.notify.wait_for("needpincode", timeout=60), celld.notify.texts
    celld.run("setdelay", "--hotplug=40")
    celld.run("hotplug")
    assert celld.out("pin", "--code=4711", timeout=30).endswith("OK")
    assert celld.notify.wait_for("pinready", timeout=60), celld.notify.texts
    ev = events(celld)
    assert ev[-1] == "pinready" and "ready" not in ev, ev


def test_unplug_stops_everything_once(celld, dongle, router):
    d = dongle.plug(ports=["at", "at"])
    start(celld)
    celld.run("hotplug")
    celld.send(" hotplugend  --pid=1")  # a stale end: the running task counts
    assert celld.notify.wait_for("ready", timeout=60), celld.notify.texts
    assert "stale hotplugend ignored" in console(celld)
    # The dongle is still there: a stray hotunplug is ignored.
    celld.run("hotunplug")
    assert wait_until(lambda: "Exist tty, nothing to do" in console(celld), 10)
    assert "hotunplug" not in celld.notify.texts
    d.unplug()
    celld.run("hotunplug")
    celld.run("hotunplug")
    assert celld.notify.wait_for("hotunplug", timeout=10)
    time.sleep(1)
    assert events(celld) == ["ready", "hotunplug"]
    # The unplug leaves no hotplug timer behind (one of the daemon's own boot
    # hotplugs may still be running on a slow machine: it ends without a modem).
    assert wait_until(lambda: "hotplug" not in celld.out("timerdump"), 30), celld.out("timerdump")


def test_setdelay_clamps_and_shows(celld):
    celld.start_daemon()
    assert celld.out("setdelay", "--show") == "delay_do_hotplug:20 delay_do_switch:20"
    cases = [  # (options, shown afterwards)
        (["--hotplug=1", "--switch=99"], "delay_do_hotplug:3 delay_do_switch:20"),
        (["--hotplug=7"], "delay_do_hotplug:7 delay_do_switch:20"),
        (["--switch=x"], "delay_do_hotplug:7 delay_do_switch:20"),
        (["--switch=15", "--hotplug=20"], "delay_do_hotplug:20 delay_do_switch:15"),
    ]
    for opts, shown in cases:
        celld.run("setdelay", *opts)
        assert celld.out("setdelay", "--show") == shown, opts


def test_link_check_results_reach_the_upper_module(celld, router):
    celld.path("/sys/class/tty").mkdir(parents=True, exist_ok=True)
    start(celld)
    celld.run("ipconect", "-0")  # no modem: nothing to say
    celld.run("ipconect", "-1")
    assert celld.notify.wait_for("ipconect=1", timeout=5)
    time.sleep(0.5)
    assert events(celld) == ["ipconect=1"]


def test_a_dongle_plugged_while_a_switch_task_runs_is_switched_after_it(celld, storage, router):
    start(celld)
    # A switch task that looks for dongles before this one is there (as the
    # daemon's start-up switch does); the plug's request comes while it runs.
    celld.run("usbswitch", "-s")
    assert wait_until(lambda: "no usb storage device" in console(celld), 30)
    d = storage.plug(storage_ids=STORAGE, target_ids=TARGET)
    celld.run("usbswitch", "-s", f"--devpath={d.devpath}")
    assert wait_until(lambda: d.switched, 45), console(celld)[-3000:]
    assert len(storage.calls()) == 1


def test_a_hotplug_request_that_comes_while_the_task_runs_is_carried_out_after_it(
        celld, dongle, router):
    start(celld)
    wait_for_start_up_helpers(celld)
    # Two devices plugged together (a hub, or both there at boot): the task
    # for the first, whose port does not answer AT, runs when the dongle's
    # own request comes.
    dead = dongle.plug(ports=["silent"], bus="1-1")
    good = dongle.plug(ports=["at", "at"], bus="1-2", first=1)
    celld.run("hotplug", f"--devpath={dead.devpath}")
    celld.run("hotplug", f"--devpath={good.devpath}")
    assert celld.notify.wait_for("ready", 60), console(celld)[-3000:]
    assert events(celld) == ["ready"]
    assert "a hotplug request came meanwhile: again" in console(celld)


def test_a_hanging_usb_modeswitch_is_ended_at_its_limit(celld, storage, router):
    d = storage.plug(storage_ids=STORAGE, target_ids=TARGET, mode="hang")
    start(celld)
    celld.run("usbswitch", "-s", f"--devpath={d.devpath}")
    assert wait_until(lambda: storage.calls(), 30)
    t0 = time.monotonic()
    assert wait_until(lambda: "switching time out kill it" in console(celld), 15)
    assert 5 < time.monotonic() - t0 < 11
    # Nothing of it is left running, and the switch task reports its end.
    assert wait_until(lambda: subprocess.run(["pgrep", "-f", f"usb_modeswitch .*{celld.root}/"],
                                             capture_output=True).returncode != 0, 5)
    assert not d.switched


def test_a_dongle_that_shows_its_serial_driver_is_not_switched(celld, storage, router):
    storage.plug(storage_ids=STORAGE, target_ids=TARGET, serial_too=True)
    start(celld)
    celld.run("usbswitch", "-s")
    assert wait_until(lambda: "no usb storage device" in console(celld), 30)
    assert storage.calls() == []


EJECT_RECORD = """# a dongle that switches when its CD-ROM is ejected
;DefaultVendor= 0x19d2
;DefaultProduct= 0x2000
;TargetVendor= 0x19d2
;TargetProduct= 0x0031
;SwitchMode=SWITCH_MODE_SG
;Do_eject=1
"""


def test_an_eject_record_ejects_without_usb_modeswitch(celld, storage, router):
    celld.path("/var/3gppp/device_reference_special.txt").write_text(EJECT_RECORD)
    d = storage.plug(storage_ids=(0x19D2, 0x2000), target_ids=(0x19D2, 0x0031))
    start(celld)
    celld.run("usbswitch", "-s", f"--devpath={d.devpath}")
    assert wait_until(lambda: "by mode 1" in console(celld), 30)
    # the eject, then the default methods (no usb_modeswitch for this vendor)
    assert wait_until(lambda: console(celld).count("lib3g_eject") >= 2, 30)
    assert "switch /var/3gppp/.usb_switch by mode 1" in console(celld)
    assert storage.calls() == []
    assert celld.path("/var/3gppp/.usb_switch").read_text() == (
        "DefaultVendor=0x19d2\nDefaultProduct=0x2000\nTargetVendor= 0x19d2\n"
        "TargetProduct= 0x0031\nSwitchMode=SWITCH_MODE_SG\nDo_eject=1\n")


def test_a_hotplug_task_stuck_past_its_time_out_is_killed(celld, dongle, router):
    dongle.plug(ports=["at"], creg=2)  # searches for ever
    start(celld)
    celld.run("hotplug")
    assert wait_until(lambda: "START SEARCHING NETWORK..." in celld.out("status"), 30), \
        celld.out("status")
    assert wait_until(lambda: "timed out" in console(celld), 3 + 100 + 20, step=1)
    assert wait_until(lambda: "NETWORK NOT FIND!" in celld.out("status"), 5), celld.out("status")
    assert events(celld) == []


def test_the_default_delays_from_plug_to_ready(celld, storage, router):
    """diald's own helpers switch and examine a dongle plugged before the
    start, with the 20 s delays."""
    storage.plug(storage_ids=STORAGE, target_ids=TARGET)
    celld.start_diald()
    assert celld.notify.wait_for("ready", timeout=150), celld.notify.texts
    assert len(storage.calls()) == 1


def test_the_pin_goes_to_the_dongle_the_daemon_examined(celld, dongle, router):
    start(celld)
    wait_for_start_up_helpers(celld)
    # Two dongles; the daemon is asked about the second one (its plug event).
    other = dongle.plug(ports=["at", "at"], bus="1-1", first=2, sim="SIM PIN", pin="0000")
    ours = dongle.plug(ports=["at", "at"], bus="1-2", first=0, sim="SIM PIN", pin=TEST_PIN)
    celld.run("hotplug", f"--devpath={ours.devpath}")
    assert celld.notify.wait_for("needpincode", timeout=60), console(celld)[-3000:]
    assert celld.out("pin", f"--code={TEST_PIN}", timeout=60).endswith("OK")
    assert ours.modem.state["sim"] == "READY"
    assert other.modem.state["pin_retries"] == 3
    assert not [c for p in other.modem.ports for c in p.commands if c.upper().startswith("AT+CPIN=")]
