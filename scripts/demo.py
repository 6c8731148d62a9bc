#!/usr/bin/python3
"""The whole road on the simulated router, told as a timeline (run by
scripts/demo). A dongle in its storage personality is plugged, switched and
announced "ready"; the upper module reports the DSL link down, 3G is dialled
by the fake pppd and takes the traffic; DSL comes back, 3G is undialled; the
dongle is unplugged.

The pieces are the system tests' own: the sandbox root (conftest.Celld), the
storage dongle and fake usb_modeswitch (storage.py), the fake pppd in a
private network namespace (pppdrig.py), the simulated upper module
(upper.py), and the kit's hotplug script dist/hotplug/usb-event run under
busybox with the environment mdev gives it.

Usage: demo.py LOGDIR      (everything the run wrote is copied there)
"""

import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

SRC = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SRC / "tests" / "system"))
sys.path.insert(0, str(SRC / "tests" / "fakes"))
os.environ.setdefault("CELLD_BIN", str(SRC / "build" / "celld"))

from conftest import Celld, _children  # noqa: E402
import dongle as dongles  # noqa: E402
import pppdrig  # noqa: E402
import storage as storages  # noqa: E402
from upper import UpperModule  # noqa: E402

HUB = "/devices/platform/ehci-platform/usb1"
STORAGE = (0x12D1, 0x1446)   # Huawei E1552/E1750 in storage mode
TARGET = (0x12D1, 0x1001)
PRODUCT = f"{STORAGE[0]:x}/{STORAGE[1]:x}/0"   # the kernel's PRODUCT of a usb event
LINKUP = "linkup dnsserver=10.11.12.13,10.11.12.14"
DSL = {"wanname": "dsl", "ifname": "nas0", "link": 1, "gateway": 1}
G3 = {"wanname": "umts", "ifname": "ppp3g0", "wanalias": "3G"}
CFG = {"enable": 1, "defaultwan": "dsl", "apn": "internet"}

T0 = time.monotonic()
_out = threading.Lock()


class StageFailed(Exception):
    pass


def say(who, what, at=None):
    t = (at if at is not None else time.monotonic()) - T0
    with _out:
        print(f"{t:6.1f}s  {who:<14} {what}", flush=True)


def stage(title):
    with _out:
        print(f"\n== {title}", flush=True)


def wait(cond, timeout, what, step=0.1):
    end = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > end:
            raise StageFailed(f"{what} (waited {timeout} s)")
        time.sleep(step)


class Watcher:
    """Prints what the upper module hears and what the fake pppd does, as it
    happens."""

    def __init__(self, up, rig):
        self.up, self.rig = up, rig
        self.seen_up = 0
        self.seen_pppd = 0
        self._stop = False
        self._t = threading.Thread(target=self._run, daemon=True)
        self._t.start()

    def _run(self):
        while not self._stop:
            self.poll()
            time.sleep(0.1)

    def poll(self):
        log = list(self.up.log)
        for at, text in log[self.seen_up:]:
            say("upper module", f'heard "{text}"', at)
        self.seen_up = len(log)
        lines = self.rig.log()
        for line in lines[self.seen_pppd:]:
            say("pppd", line)
        self.seen_pppd = len(lines)

    def close(self):
        self._stop = True
        self._t.join(1)
        self.poll()


def main(logdir):
    logdir = pathlib.Path(logdir)
    root = pathlib.Path(tempfile.mkdtemp(prefix="cd.", dir="/tmp"))
    tools = root / "tools"
    tools.mkdir()
    (root / "var" / "3gppp").mkdir(parents=True)
    c = Celld(root, tools)
    rig = ids = watcher = None
    dongle = None
    failed = None
    try:
        stage("the router starts")
        dongles.install_mknod(tools)
        storages.install(tools)
        rig = pppdrig.Rig(c, dongles.Plugger(root))
        say("demo", f"sandbox root {root}, private network namespace of pid {rig.holder.pid}")
        subprocess.run([str(SRC / "scripts/usb-modeswitch-reference"),
                        "-o", str(c.path("/etc/usb_modeswitch.d/device_reference.txt"))],
                       check=True, timeout=60)
        for flag in ("/var/3g_debug", "/dev/console"):
            p = c.path(flag)
            p.parent.mkdir(parents=True, exist_ok=True)
            p.touch()
        ids = storages.UsbModemIds(root)
        diald = c.popen("diald")
        wait(lambda: c.out("daemon_is_start", timeout=5) == "OK", 10, "celld diald: the daemon answers")
        os.symlink(f"/proc/{diald.pid}", root / f"proc/{diald.pid}")
        say("daemon", f"celld diald runs (monitor pid {diald.pid})")
        c.notify.wait_for("getconns", 3)
        c.notify.clear()
        c.run("setdelay", "--hotplug=3", "--switch=3")
        say("demo", "celld setdelay --hotplug=3 --switch=3  -> " + c.out("setdelay", "--show"))
        up = UpperModule(c, conns=[DSL, G3], cfg=CFG)
        watcher = Watcher(up, rig)
        up.cmd("wancfginfo", "--enable=0")
        up._react("getconns")
        say("upper module", "gives the 3G settings and its links: dsl (up, carries the traffic), umts (3G)")
        wait(lambda: all(f"wan  name         : {n}\n" in c.out("wandump") for n in ("dsl", "umts")),
             10, "the daemon knows the upper module's links")

        quiet = []

        def settled():  # the monitor's start-up helpers and their tasks are done
            kids = _children(diald.pid)
            if len(kids) != 1 or _children(kids[0]):
                quiet.clear()
                return False
            quiet[:1] = quiet[:1] or [time.monotonic()]
            return time.monotonic() - quiet[0] >= 2
        wait(settled, 60, "the daemon's start-up tasks end")
        say("celld status", repr(c.out("status")) + "  (start-up helpers done)")

        env = dict(c.env, CELLD=c.bin)

        def event(action, devpath, **props):
            e = dict(env, ACTION=action, DEVPATH=devpath, MDEV=devpath.rsplit("/", 1)[1], **props)
            say("hotplug script", f"usb-event {action} {props.get('SUBSYSTEM')} {devpath}")
            subprocess.run(["busybox", "sh", str(SRC / "dist/hotplug/usb-event")], env=e,
                           check=True, timeout=30)

        stage("a dongle is plugged in its storage personality")
        dongle = storages.plug(root, storage_ids=STORAGE, target_ids=TARGET,
                               ports=("at", "silent", "at"))
        say("kernel", f"USB device {STORAGE[0]:04x}:{STORAGE[1]:04x} (HUAWEI Mass Storage), one CD-ROM interface")
        event("add", f"{HUB}/1-1", SUBSYSTEM="usb", DEVTYPE="usb_device", PRODUCT=PRODUCT)
        event("add", dongle.devpath[len("/sys"):], SUBSYSTEM="usb", DEVTYPE="usb_interface",
              PRODUCT=PRODUCT, INTERFACE="8/6/80")
        wait(lambda: dongle.switched, 60, "usb_modeswitch switches the dongle")
        say("usb_modeswitch", f"switched: the dongle shows again as {TARGET[0]:04x}:{TARGET[1]:04x}, a modem")
        for i in range(3):
            event("add", f"{HUB}/1-1/1-1:1.{i}/ttyUSB{i}/tty/ttyUSB{i}", SUBSYSTEM="tty",
                  MAJOR="188", MINOR=str(i))
        wait(lambda: "ready" in up.texts, 90, 'the upper module hears "ready"')
        watcher.poll()
        say("celld status", repr(c.out("status")))

        stage("the DSL link is cut")
        up.set_link("dsl", 0)
        say("upper module", "reports: dsl link down")
        seen = []

        def linkup():
            s = c.out("status")
            if not seen or seen[-1] != s:
                seen.append(s)
                say("celld status", repr(s))
            return LINKUP in up.texts
        wait(linkup, 60, f'3G is dialled and the upper module hears "{LINKUP}"')
        wait(lambda: "ntwchange=umts" in up.texts, 15, 'the upper module hears "ntwchange=umts"')
        watcher.poll()
        say("upper module", "confirms: umts carries the traffic (wanlinkinfo --act=set)")
        wait(lambda: "   real connet       : umts\n" in c.out("wandump"), 15,
             "the daemon hands the traffic to umts")
        wait(lambda: c.out("status") == "CONNECTTED, Auto Dialed", 15, "celld status says connected")
        watcher.poll()
        say("celld status", repr(c.out("status")))
        say("network", "ppp3g0 in the namespace: " +
            " ".join(rig.ns("ip", "-o", "-4", "addr", "show", "dev", "ppp3g0").stdout.split()[1:4]))

        stage("DSL comes back")
        up.set_link("dsl", 1)
        say("upper module", "reports: dsl link up")
        wait(lambda: "ntwchange=dsl" in up.texts, 15, 'the upper module hears "ntwchange=dsl"')
        wait(lambda: "undialok" in up.texts, 30, 'the upper module hears "undialok"')
        wait(lambda: not rig.pppd_pids(), 15, "pppd ends")
        watcher.poll()
        say("celld status", repr(c.out("status")))

        stage("the dongle is unplugged")
        dongle.unplug()
        say("kernel", "the dongle is gone")
        for i in range(3):
            event("remove", f"{HUB}/1-1/1-1:1.{i}/ttyUSB{i}/tty/ttyUSB{i}", SUBSYSTEM="tty",
                  MAJOR="188", MINOR=str(i))
        wait(lambda: "hotunplug" in up.texts, 20, 'the upper module hears "hotunplug"')
        time.sleep(1)
        watcher.poll()
        say("celld status", repr(c.out("status")))
    except StageFailed as e:
        failed = str(e)
    except Exception as e:  # noqa: BLE001  (told, then the clean-up runs)
        failed = f"{type(e).__name__}: {e}"
    finally:
        if watcher:
            watcher.close()
        # Keep the logs before anything is torn down.
        logdir.mkdir(parents=True, exist_ok=True)
        for p in list(root.glob("out.*.log")) + [root / "var/fakepppd.log", root / "dev/console"]:
            if p.exists():
                shutil.copy(p, logdir / p.name.lstrip("."))
        try:
            (logdir / "wandump.txt").write_text(c.out("wandump", timeout=5))
            (logdir / "timerdump.txt").write_text(c.out("timerdump", timeout=5))
        except Exception:  # noqa: BLE001  (the daemon may be gone)
            pass
        if dongle is not None:
            try:
                dongle.unplug()
            except Exception:  # noqa: BLE001
                pass
        c.close()
        if rig:
            rig.close()
        if ids:
            ids.close()
        # Whatever still runs with this root (tasks, helpers) ends here.
        want = f"CELLD_ROOT={root}".encode()
        for e in os.listdir("/proc"):
            if not e.isdigit() or int(e) == os.getpid():
                continue
            try:
                with open(f"/proc/{e}/environ", "rb") as f:
                    if want in f.read().split(b"\0"):
                        os.kill(int(e), signal.SIGKILL)
            except OSError:
                pass
        shutil.rmtree(root, ignore_errors=True)
    print()
    if failed:
        print(f"demo FAILED: did not happen: {failed}")
        print(f"logs: {logdir}")
        return 1
    print(f"done in {time.monotonic() - T0:.0f} s; the full logs are in {logdir}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else tempfile.mkdtemp(prefix="celld-demo-logs.")))
