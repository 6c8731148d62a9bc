"""The kit with the real program: the sysvinit script starts `celld diald`, the
kernel's USB events of a plug and an unplug go through dist/hotplug/usb-event
(under busybox's ash, with the environment mdev gives it), and the upper
module hears "ready" and then "hotunplug". The dongle starts in its storage
personality and is switched by the (fake) usb_modeswitch with the real
device reference converted from usb-modeswitch-data. A dongle plugged before
celld starts is switched through the init script's coldplug replay."""

import os
import pathlib
import signal
import subprocess
import time

from conftest import _children
from dongle import dongle  # noqa: F401  (fixture)
from storage import UsbModemIds, storage  # noqa: F401  (fixture)

SRC = pathlib.Path(os.environ.get("CELLD_SRC", pathlib.Path(__file__).resolve().parents[2]))


def wait_until(cond, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(step)
    return cond()


def test_plug_to_ready_and_unplug_through_the_kit(celld, dongle, storage):  # noqa: F811
    subprocess.run([str(SRC / "scripts/usb-modeswitch-reference"),
                    "-o", str(celld.path("/etc/usb_modeswitch.d/device_reference.txt"))], check=True)
    console = celld.path("/dev/console")   # the router's console, a file here
    console.parent.mkdir(parents=True, exist_ok=True)
    console.touch()
    celld.path("/var/3g_debug").touch()
    ids = UsbModemIds(celld.root)
    env = dict(celld.env, CELLD=celld.bin)
    init = [str(SRC / "dist/init/celld.sysv")]
    pidfile = celld.path("/var/run/celld.pid")

    def events(uevents):
        # what mdev hands its rules' command: each event of the kernel that
        # names a USB device or interface or a USB tty, and MDEV
        for ev in uevents:
            name = ev["DEVPATH"].rsplit("/", 1)[1]
            if not ev.get("DEVTYPE", "").startswith("usb_") and not name.startswith("ttyUSB"):
                continue
            e = dict(env, MDEV=name, **ev)
            subprocess.run(["busybox", "sh", str(SRC / "dist/hotplug/usb-event")], env=e, check=True,
                           timeout=30)

    try:
        r = subprocess.run(["busybox", "sh", *init, "start"], env=env, capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
        monitor = int(pidfile.read_text())
        celld.run("setdelay", "--hotplug=3", "--switch=3")
        # the monitor's start-up helpers (switch and hotplug of a dongle
        # plugged before the start) and the daemon's tasks they started are
        # done before this dongle arrives
        def idle():
            kids = _children(monitor)
            return len(kids) == 1 and not _children(kids[0])
        quiet_since = []

        def settled():   # idle for 2 s on end: a task may start just after a helper ends
            if not idle():
                quiet_since.clear()
                return False
            quiet_since[:1] = quiet_since[:1] or [time.monotonic()]
            return time.monotonic() - quiet_since[0] >= 2
        assert wait_until(settled, 60)

        d = storage.plug(storage_ids=(0x12D1, 0x1446), target_ids=(0x12D1, 0x1001))
        events(d.tree.plug_events(d.bus))
        assert wait_until(lambda: d.switched, 60), console.read_text(errors="replace")[-3000:]
        # the modem personality appears with its two serial ports (the
        # storage personality's removal makes no call: see test_dist_hotplug)
        events(d.tree.plug_events(d.bus))
        assert celld.notify.wait_for("ready", timeout=90), celld.notify.texts

        gone = d.tree.unplug_events(d.bus)
        d.unplug()
        events(gone)
        assert celld.notify.wait_for("hotunplug", timeout=20), celld.notify.texts
        time.sleep(1)
        plug_texts = [t for t in celld.notify.texts if t in ("ready", "hotunplug")]
        assert plug_texts == ["ready", "hotunplug"]

        r = subprocess.run(["busybox", "sh", *init, "stop"], env=env, capture_output=True, text=True)
        assert r.stdout == "celld stopped\n"
    finally:
        ids.close()
        try:
            os.killpg(int(pidfile.read_text()), signal.SIGKILL)
        except (OSError, ValueError):
            pass


def test_dongle_plugged_before_celld_starts_is_switched_through_coldplug(celld, dongle, storage):  # noqa: F811
    """A dongle in its storage personality is there before the init script
    runs, and the kernel offers no USB device list (/proc/bus/usb/devices, as
    on current kernels): the init script's `usb-event coldplug` replays its
    storage interface from sysfs, and the daemon switches it."""
    subprocess.run([str(SRC / "scripts/usb-modeswitch-reference"),
                    "-o", str(celld.path("/etc/usb_modeswitch.d/device_reference.txt"))], check=True)
    ids = UsbModemIds(celld.root)
    d = storage.plug(storage_ids=(0x12D1, 0x1446), target_ids=(0x12D1, 0x1001))
    sysfs = celld.path("/sys")
    celld.path("/proc/bus/usb/devices").unlink()
    env = dict(celld.env, CELLD=celld.bin, USB_EVENT=str(SRC / "dist/hotplug/usb-event"), SYSFS=str(sysfs))
    init = [str(SRC / "dist/init/celld.sysv")]
    pidfile = celld.path("/var/run/celld.pid")
    try:
        r = subprocess.run(["busybox", "sh", *init, "start"], env=env, capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        # the switch runs after the daemon's switch delay (20 s)
        assert wait_until(lambda: d.switched, 60)
        r = subprocess.run(["busybox", "sh", *init, "stop"], env=env, capture_output=True, text=True)
        assert r.stdout == "celld stopped\n"
    finally:
        ids.close()
        try:
            os.killpg(int(pidfile.read_text()), signal.SIGKILL)
        except (OSError, ValueError):
            pass
