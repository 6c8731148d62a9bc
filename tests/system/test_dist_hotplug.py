"""The hotplug glue of dist/hotplug driven the way each device manager drives it.

A plug and an unplug, as the kernel announces them, are handed to
- busybox mdev (the real one, in a private mount namespace whose /etc holds
  dist/hotplug/mdev.conf, whose /sys and /dev are a fake sysfs and a tmpfs, and
  whose /bin/sh is busybox's ash, as on a router),
- udev (the real rules engine: `udevadm test` over the same fake sysfs with
  dist/hotplug/60-celld.rules as the only rules; the programs it lists are
  then run with the device's properties, as udevd runs them),
- OpenWrt's hotplug-call (/etc/hotplug.d/<subsystem>/* sourced one by one,
  busybox's ash as /bin/sh),
and each must make the same `celld` calls, recorded by a logging fake celld
first on PATH. A table of single events covers the odd cases (an ACM modem,
the old layout's class path, the board's own serial port, a root hub); a
dongle's whole life comes from the fake sysfs (tests/fakes/fakesys) with
every uevent of the kernel in its order (usb-serial ports, bind and unbind,
SCSI devices).
"""

import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest
from fakesys import LINUX_6_1, SysTree

SRC = pathlib.Path(os.environ.get("CELLD_SRC", pathlib.Path(__file__).resolve().parents[2]))
HOTPLUG = SRC / "dist" / "hotplug"
HUB = "/devices/platform/ehci-platform/usb1"

FAKE_CELLD = """#!/bin/sh
# logs its arguments, one record per call, arguments separated by 0x1f
for a in "$@"; do printf '%s\\037' "$a"; done >>"$CELLD_LOG"
echo >>"$CELLD_LOG"
"""

# Devices of the fake sysfs: DEVPATH -> (subsystem, uevent properties).
DEVICES = {
    HUB: ("usb", {"DEVTYPE": "usb_device", "PRODUCT": "1d6b/2/206", "TYPE": "9/0/0"}),
    # a dongle in its storage personality
    f"{HUB}/1-1": ("usb", {"DEVTYPE": "usb_device", "PRODUCT": "12d1/1446/0", "TYPE": "0/0/0"}),
    f"{HUB}/1-1/1-1:1.0": ("usb", {"DEVTYPE": "usb_interface", "PRODUCT": "12d1/1446/0",
                                   "TYPE": "0/0/0", "INTERFACE": "8/6/80"}),
    # the same dongle switched: a modem with serial ports
    f"{HUB}/1-2": ("usb", {"DEVTYPE": "usb_device", "PRODUCT": "12d1/1001/0", "TYPE": "0/0/0"}),
    f"{HUB}/1-2/1-2:1.0": ("usb", {"DEVTYPE": "usb_interface", "PRODUCT": "12d1/1001/0",
                                   "TYPE": "0/0/0", "INTERFACE": "255/255/255"}),
    f"{HUB}/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0": ("tty", {"MAJOR": "188", "MINOR": "0",
                                                      "DEVNAME": "ttyUSB0"}),
    # a dongle in an MBIM configuration (switched by choosing another), and a
    # CDC Ethernet interface, which is left alone
    f"{HUB}/1-4/1-4:1.0": ("usb", {"DEVTYPE": "usb_interface", "PRODUCT": "230d/7/0",
                                   "TYPE": "0/0/0", "INTERFACE": "2/14/0"}),
    f"{HUB}/1-5/1-5:1.0": ("usb", {"DEVTYPE": "usb_interface", "PRODUCT": "12d1/14db/102",
                                   "TYPE": "0/0/0", "INTERFACE": "2/6/0"}),
    # a CDC ACM modem
    f"{HUB}/1-3/1-3:1.0/tty/ttyACM0": ("tty", {"MAJOR": "166", "MINOR": "0", "DEVNAME": "ttyACM0"}),
    # a modem port on a kernel with the old sysfs layout (class devices apart)
    "/class/tty/ttyUSB1": ("tty", {"MAJOR": "188", "MINOR": "1", "DEVNAME": "ttyUSB1"}),
    # the board's own serial port
    "/devices/platform/serial8250/tty/ttyS0": ("tty", {"MAJOR": "4", "MINOR": "64", "DEVNAME": "ttyS0"}),
}

# (action, DEVPATH) -> the celld call it must make, or None.
EVENTS = [
    ("add", f"{HUB}/1-1", None),
    ("add", f"{HUB}/1-1/1-1:1.0", ["usbswitch", "-s", f"--devpath=/sys{HUB}/1-1/1-1:1.0"]),
    ("remove", f"{HUB}/1-1/1-1:1.0", None),
    ("remove", f"{HUB}/1-1", None),
    ("add", f"{HUB}/1-2", None),
    ("add", f"{HUB}/1-2/1-2:1.0", None),
    ("add", f"{HUB}/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0",
     ["hotplug", f"--devpath=/sys{HUB}/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0"]),
    ("remove", f"{HUB}/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0", ["hotunplug"]),
    ("add", f"{HUB}/1-4/1-4:1.0", ["usbswitch", "-s", f"--devpath=/sys{HUB}/1-4/1-4:1.0"]),
    ("add", f"{HUB}/1-5/1-5:1.0", None),
    ("add", f"{HUB}/1-3/1-3:1.0/tty/ttyACM0", ["hotplug", f"--devpath=/sys{HUB}/1-3/1-3:1.0/tty/ttyACM0"]),
    ("remove", f"{HUB}/1-3/1-3:1.0/tty/ttyACM0", ["hotunplug"]),
    ("add", "/class/tty/ttyUSB1", ["hotplug"]),
    ("remove", "/class/tty/ttyUSB1", ["hotunplug"]),
    ("add", "/devices/platform/serial8250/tty/ttyS0", None),
    ("add", HUB, ["upload"]),
    ("remove", HUB, None),
]


class World:
    """A scratch directory with the fake sysfs, the glue and the fake celld."""

    def __init__(self, base, devices=True):
        self.base = base
        self.seqnum = 700
        self.log = base / "calls"
        lib = base / "lib"
        lib.mkdir()
        shutil.copy(HOTPLUG / "usb-event", lib / "usb-event")
        bindir = base / "bin"
        bindir.mkdir()
        (bindir / "celld").write_text(FAKE_CELLD)
        (bindir / "celld").chmod(0o755)
        self.path = f"{bindir}:/usr/sbin:/usr/bin:/sbin:/bin"
        # the glue, with the handler's install path pointing here
        (base / "etc").mkdir()
        (base / "rules").mkdir()
        for src, dst in (("mdev.conf", "etc/mdev.conf"), ("60-celld.rules", "rules/60-celld.rules")):
            text = (HOTPLUG / src).read_text()
            assert "/usr/lib/celld/usb-event" in text
            (base / dst).write_text(text.replace("/usr/lib/celld", str(lib)))
        for sub in ("usb", "tty"):
            d = base / "hotplug.d" / sub
            d.mkdir(parents=True)
            shutil.copy(HOTPLUG / "openwrt-usb", d / "30-celld")
        self.lib = lib
        if devices:
            self._sysfs(base / "sys")

    def _sysfs(self, sys):
        for sub in ("bus/usb", "class/tty"):
            (sys / sub).mkdir(parents=True)
        for devpath, (subsystem, props) in DEVICES.items():
            d = sys / devpath.lstrip("/")
            d.mkdir(parents=True, exist_ok=True)
            (d / "uevent").write_text("".join(f"{k}={v}\n" for k, v in props.items()))
            target = "/sys/bus/usb" if subsystem == "usb" else "/sys/class/tty"
            os.symlink(target, d / "subsystem")
            if "MAJOR" in props:
                (d / "dev").write_text(f"{props['MAJOR']}:{props['MINOR']}\n")

    def kernel_env(self, action, devpath):
        subsystem, props = DEVICES[devpath]
        self.seqnum += 1
        env = {"ACTION": action, "DEVPATH": devpath, "SUBSYSTEM": subsystem, "SEQNUM": str(self.seqnum)}
        env.update(props)
        return env

    def calls(self):
        if not self.log.exists():
            return []
        return [line.split("\x1f")[:-1] for line in self.log.read_text().splitlines()]

    def in_namespace(self, script, env, busybox_sh=False):
        """Runs a shell script in a private mount namespace where /sys is the
        fake sysfs and /dev, /run are empty tmpfs; with busybox_sh, /bin/sh is
        busybox's ash, as on a router."""
        prologue = (
            f"mount --bind '{self.base}/sys' /sys && "
            "mount -t tmpfs none /dev && mknod -m 666 /dev/null c 1 3 && "
            "mount -t tmpfs none /run || exit 99\n")
        if busybox_sh:
            prologue += 'mount --bind "$(command -v busybox)" /bin/sh || exit 99\n'
        full = {"PATH": self.path, "CELLD_LOG": str(self.log)}
        full.update(env)
        r = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", prologue + script],
                           env=full, capture_output=True, text=True, timeout=30)
        assert r.returncode != 99, r.stderr
        return r


def run_mdev(world, env):
    r = world.in_namespace(f"mount --bind '{world.base}/etc' /etc && exec busybox mdev", env,
                           busybox_sh=True)
    assert r.returncode == 0, r.stderr


def run_udev(world, env):
    action, devpath = env["ACTION"], env["DEVPATH"]
    # udevadm test evaluates the rules and lists the RUN programs with the
    # device's properties; udevd would run each with those properties.
    script = (f"mount --bind '{world.base}/rules' /etc/udev/rules.d && "
              "for d in /lib/udev/rules.d /usr/lib/udev/rules.d; do mount -t tmpfs none $d; done; "
              f"SYSTEMD_DEVICE_VERIFY_SYSFS=0 exec udevadm test --action={action} /sys{devpath}")
    r = world.in_namespace(script, {})
    props, runs = {}, []
    for line in r.stdout.splitlines():
        if line.startswith("run: '") and line.endswith("'"):
            runs.append(line[6:-1])
        elif "=" in line and line.split("=", 1)[0].isupper() and " " not in line.split("=", 1)[0]:
            k, v = line.split("=", 1)
            props[k] = v
    assert props.get("DEVPATH") == devpath, r.stdout + r.stderr
    for prog in runs:
        env = {"PATH": world.path, "CELLD_LOG": str(world.log)}
        env.update(props)
        subprocess.run([prog], env=env, check=True, timeout=30)


def run_openwrt(world, kernel_env):
    # what /sbin/hotplug-call does: source every script of the subsystem's folder
    env = {"CELLD_LIB": str(world.lib), "HOTPLUG_D": str(world.base / "hotplug.d")}
    env.update(kernel_env)
    script = 'for s in "$HOTPLUG_D/$SUBSYSTEM"/*; do [ -f "$s" ] || continue; ( . "$s" ) || exit; done'
    r = world.in_namespace(script, env, busybox_sh=True)
    assert r.returncode == 0, r.stderr


GLUES = {"mdev": run_mdev, "udev": run_udev, "openwrt": run_openwrt}


def scratch(devices):
    base = pathlib.Path(tempfile.mkdtemp(prefix="hp.", dir="/tmp"))
    try:
        yield World(base, devices)
    finally:
        shutil.rmtree(base, ignore_errors=True)


@pytest.fixture
def world():
    yield from scratch(True)


@pytest.fixture
def bare_world():
    yield from scratch(False)


@pytest.mark.parametrize("glue", GLUES)
def test_plug_and_unplug_make_the_right_celld_calls(world, glue):
    if glue == "udev" and not shutil.which("udevadm"):
        pytest.skip("udevadm not installed")
    for action, devpath, want in EVENTS:
        before = len(world.calls())
        GLUES[glue](world, world.kernel_env(action, devpath))
        got = world.calls()[before:]
        assert got == ([want] if want else []), f"{glue}: {action} {devpath}"


@pytest.mark.parametrize("sublevel", [LINUX_6_1, 21], ids=["6.1", "2.6.21"])
@pytest.mark.parametrize("glue", GLUES)
def test_a_whole_plug_switch_and_unplug_in_the_kernels_order(bare_world, glue, sublevel):
    """Every uevent the kernel sends for a dongle's life, in its order and
    with its variables (SEQNUM, DEVNAME, MAJOR/MINOR, DRIVER; the usb-serial
    ports; bind and unbind): the storage personality plugged and pulled by
    the switch, the modem personality with three ports plugged and pulled.
    Only the storage interface's add, the ttys' adds and removes make calls;
    no bind, unbind, port, SCSI or device event does."""
    if glue == "udev" and not shutil.which("udevadm"):
        pytest.skip("udevadm not installed")
    if glue == "udev" and sublevel < 24:
        pytest.skip("udev reads the uevent files old kernels do not show")
    world = bare_world
    tree = SysTree(world.base, sublevel=sublevel)
    hub = "/" + tree.platform

    def feed(events):
        before = len(world.calls())
        for ev in events:
            GLUES[glue](world, ev)
        return world.calls()[before:]

    bus = tree.add_device(vendor=0x19D2, product=0x0053)
    tree.add_interface(device=bus)
    plug = tree.plug_events(bus)
    assert [e["ACTION"] for e in plug].count("bind") == 2
    assert feed(plug) == [["usbswitch", "-s", f"--devpath=/sys{hub}/{bus}/{bus}:1.0"]]
    assert feed(tree.unplug_events(bus)) == []
    tree.remove_device(bus)

    tree.add_device(vendor=0x19D2, product=0x0031, bus=bus)
    for i in range(3):
        tree.add_tty(f"ttyUSB{i}", (188, i), interrupt=i == 2, device=bus)
    plug = tree.plug_events(bus)
    ttys = [e for e in plug if e["SUBSYSTEM"] == "tty"]
    assert [(e["DEVNAME"], e["MAJOR"], e["MINOR"]) for e in ttys] == [
        (f"ttyUSB{i}", "188", str(i)) for i in range(3)]
    seqnums = [int(e["SEQNUM"]) for e in plug]
    assert seqnums == sorted(set(seqnums))
    if sublevel >= 22:
        want = [["hotplug", f"--devpath=/sys{hub}/{bus}/{bus}:1.{i}/ttyUSB{i}/tty/ttyUSB{i}"] for i in range(3)]
    else:  # the class device names no dongle
        want = [["hotplug"]] * 3
    assert feed(plug) == want
    unplug = tree.unplug_events(bus)
    assert [e["ACTION"] for e in unplug].count("unbind") == 7
    assert feed(unplug) == [["hotunplug"]] * 3


@pytest.mark.parametrize("devpath", [
    f"{HUB}/1-1/1-1:1.0 --devpath=/tmp",          # a blank would split the daemon's words
    f"{HUB}/1-1/$(touch /tmp/hp-owned):1.0",
    f"{HUB}/../../../tmp/1-1:1.0",
    "1-1:1.0",                                    # not a device path
])
def test_odd_device_paths_are_not_passed_on(world, devpath):
    env = {"PATH": world.path, "CELLD_LOG": str(world.log), "ACTION": "add",
           "SUBSYSTEM": "usb", "DEVTYPE": "usb_interface", "INTERFACE": "8/6/80", "DEVPATH": devpath}
    subprocess.run([str(world.lib / "usb-event")], env=env, check=True, timeout=30)
    assert world.calls() == []
    assert not os.path.exists("/tmp/hp-owned")


@pytest.mark.parametrize("shell", [["dash"], ["busybox", "sh"]], ids=["dash", "busybox"])
def test_coldplug_replays_what_is_already_plugged(world, shell):
    """`usb-event coldplug`, run by the init scripts as celld starts, waits for
    the daemon and replays the add events of the devices already there: the
    storage interface of a dongle not yet switched, then the modem ports (the
    daemon ignores the second hotplug); the root hub, the switched modem's
    own interface and the board's serial port make no call."""
    sys = world.base / "sys"
    (sys / "bus/usb/devices").mkdir()
    devices = {"usb1": HUB, "1-1": f"{HUB}/1-1", "1-1:1.0": f"{HUB}/1-1/1-1:1.0",
               "1-2": f"{HUB}/1-2", "1-2:1.0": f"{HUB}/1-2/1-2:1.0"}
    for name, devpath in devices.items():
        os.symlink(os.path.relpath(sys / devpath.lstrip("/"), sys / "bus/usb/devices"),
                   sys / "bus/usb/devices" / name)
    for name, devpath in (("ttyUSB0", f"{HUB}/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0"),
                          ("ttyACM0", f"{HUB}/1-3/1-3:1.0/tty/ttyACM0"),
                          ("ttyS0", "/devices/platform/serial8250/tty/ttyS0")):
        os.symlink(os.path.relpath(sys / devpath.lstrip("/"), sys / "class/tty"), sys / "class/tty" / name)
    # the daemon answers only from the third question on
    asked = world.base / "asked"
    (world.base / "bin" / "celld").write_text(FAKE_CELLD + f"""
if [ "$1" = daemon_is_start ]; then
    echo x >>'{asked}'
    [ "$(wc -l <'{asked}')" -ge 3 ] && printf OK
fi
""")
    env = {"PATH": world.path, "CELLD_LOG": str(world.log), "SYSFS": str(sys)}
    r = subprocess.run([*shell, str(world.lib / "usb-event"), "coldplug"], env=env, capture_output=True,
                       text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert world.calls() == [["daemon_is_start"]] * 3 + [
        ["usbswitch", "-s", f"--devpath=/sys{HUB}/1-1/1-1:1.0"],
        ["hotplug", f"--devpath=/sys{HUB}/1-2/1-2:1.0/ttyUSB0/tty/ttyUSB0"],
        ["hotplug"],  # the old layout's class device names no dongle
        ["hotplug", f"--devpath=/sys{HUB}/1-3/1-3:1.0/tty/ttyACM0"]]
