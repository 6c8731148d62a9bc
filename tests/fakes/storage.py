"""A dongle plugged in its storage personality, and the fakes that switch it.

The dongle first shows its storage ids with one CD-ROM interface (in sysfs and
in "/proc/bus/usb/devices") and no serial ttys. The fake ``usb_modeswitch``
(tests/fakes/usb_modeswitch, put first on PATH) flips it to its modem
personality: the storage device leaves, the modem with the target ids and its
ttys (``fakemodem`` ports, already answering AT) appears, as a real dongle
re-enumerates after the switch message.

In a system test::

    from storage import storage   # fixture: needs ``celld`` (and ``dongle`` for mknod)

    def test_plug(celld, dongle, storage):
        d = storage.plug(storage_ids=(0x12d1, 0x1446), target_ids=(0x12d1, 0x1001))
        ...
        assert d.switched

``plug(root, storage_ids, target_ids, ports=("at", "at"), mode="flip",
sublevel=30, bus=None, **modem_state)`` -> ``StorageDongle``
    ``mode``: what the fake usb_modeswitch does -
      "flip"  switch when the config names the storage ids (the real one
              says "No devices in default mode found" otherwise);
      "hang"  never return (until killed);
      "fail"  exit 1 without switching;
      "noop"  exit 0 without switching.
    ``serial_too=True`` adds a serial interface next to the CD-ROM (a dongle
    that already shows its modem; it must not be switched).
    ``bus``: the device's kernel name (default: port 1 of the root hub).

``StorageDongle``
    ``.switched``         the fake has flipped it;
    ``.modem``            the FakeModem (its ports exist from the start);
    ``.set_mode(mode)``   change the knob;
    ``.fall_back()``      back to the storage personality after a switch;
    ``.unplug()``         remove whichever personality shows;
    ``.devpath``          the sysfs path of its first interface, as the
                          router's hotplug script passes it (--devpath).

``calls(root)``     every run of the fake usb_modeswitch: dicts with "argv"
                    and "config" (the text of the file after -c).
``insmod_calls(root)`` every run of the fake insmod: argument lists.

``UsbModemIds(root, pairs=())`` stands in for the router's USB-modem module
    (its file /lib/privat_module/user_usb_modem.ko and usbserial.ko of the
    2.6.30 module folder exist, for the fake insmod):
    "/proc/usb_modem_id" reads as a first line and "(vendor,product)" groups;
    a text written to it ("idVendor:a,b idProduct:c,d") replaces the list, as
    the module does (a watcher turns the written text back into the read
    format). ``.writes`` every text written; ``.pairs`` the current list;
    ``.wait_writes(n)``; ``.close()``.

``install(tools_dir)`` puts usb_modeswitch and insmod into the tools folder.
"""

import json
import os
import pathlib
import sys
import threading
import time

try:
    import pytest
except ImportError:  # imported by the fake usb_modeswitch, outside pytest
    pytest = None

from fakemodem import FakeModem
from fakesys import SysTree

HERE = pathlib.Path(__file__).resolve().parent
STATE = "fake/storage.json"
CALLS = "fake/usb_modeswitch.log"
INSMOD_LOG = "fake/insmod.log"


class StorageDongle:
    def __init__(self, root, modem, tree, bus):
        self.root = pathlib.Path(root)
        self.modem = modem
        self.tree = tree
        self.bus = bus
        self.plugged = True

    @property
    def devpath(self):
        return f"/sys/{self.tree.platform}/{self.bus}/{self.bus}:1.0"

    def _state(self):
        return json.loads((self.root / STATE).read_text())

    @property
    def switched(self):
        return self._state().get("switched", False)

    def set_mode(self, mode):
        st = self._state()
        st["mode"] = mode
        _write_state(self.root, st)

    def fall_back(self):
        """The modem personality leaves and the storage one comes back, as
        a dongle whose firmware falls back to storage after a switch."""
        st = self._state()
        self.tree.remove_device(self.bus)
        for name in list(self.tree.ttys):
            self.tree.remove_tty(name)
        self.tree.add_device(vendor=st["storage"][0], product=st["storage"][1], bus=self.bus,
                             manufacturer="HUAWEI Technology", product_name="HUAWEI Mass Storage")
        self.tree.add_interface(device=self.bus)
        st["switched"] = False
        _write_state(self.root, st)

    def unplug(self):
        if not self.plugged:
            return
        self.plugged = False
        self.tree.remove_device(self.bus)
        for name in list(self.tree.ttys):
            self.tree.remove_tty(name)
        st = self._state()
        st["unplugged"] = True
        _write_state(self.root, st)
        self.modem.close()


def _write_state(root, st):
    p = pathlib.Path(root) / STATE
    p.parent.mkdir(parents=True, exist_ok=True)
    tmp = p.with_name(p.name + ".tmp")
    tmp.write_text(json.dumps(st))
    os.replace(tmp, p)


def plug(root, storage_ids=(0x12D1, 0x1446), target_ids=(0x12D1, 0x1001), ports=("at", "at"),
         mode="flip", sublevel=30, bus=None, serial_too=False, manufacturer="HUAWEI Technology",
         **modem_state):
    root = pathlib.Path(root)
    tree = SysTree(root, sublevel=sublevel)
    modem = FakeModem(list(ports), **modem_state)
    bus = tree.add_device(vendor=storage_ids[0], product=storage_ids[1],
                          manufacturer=manufacturer, product_name="HUAWEI Mass Storage", bus=bus)
    tree.add_interface(device=bus)
    if serial_too:
        tree.add_interface(cls="Cls=ff(vend.) Sub=ff Prot=ff", driver="option", device=bus)
    (root / "var/dev").mkdir(parents=True, exist_ok=True)
    _write_state(root, {
        "mode": mode, "switched": False, "bus": bus, "sublevel": sublevel,
        "storage": list(storage_ids), "target": list(target_ids),
        "ports": [{"rdev": list(p.rdev), "interrupt": i == len(ports) - 1}
                  for i, p in enumerate(modem.ports)],
    })
    return StorageDongle(root, modem, tree, bus)


def flip(root):
    """The modem personality replaces the storage one (run by the fake
    usb_modeswitch, in its own process)."""
    st = json.loads((pathlib.Path(root) / STATE).read_text())
    tree = SysTree(root, sublevel=st["sublevel"])
    bus = st["bus"]
    tree.remove_device(bus)
    tree.add_device(vendor=st["target"][0], product=st["target"][1], bus=bus)
    for i, p in enumerate(st["ports"]):
        tree.add_tty(f"ttyUSB{i}", tuple(p["rdev"]), interrupt=p["interrupt"], device=bus)
    st["switched"] = True
    _write_state(root, st)


def _read_lines(path):
    try:
        return [json.loads(l) for l in pathlib.Path(path).read_text().splitlines() if l.strip()]
    except FileNotFoundError:
        return []


def calls(root):
    return _read_lines(pathlib.Path(root) / CALLS)


def insmod_calls(root):
    return _read_lines(pathlib.Path(root) / INSMOD_LOG)


INSMOD = """#!/bin/sh
# insmod for the simulated router: logs its arguments, loads nothing.
mkdir -p "$CELLD_ROOT/fake"
/usr/bin/python3 -c 'import json,sys; print(json.dumps(sys.argv[1:]))' "$@" >> "$CELLD_ROOT/fake/insmod.log"
exit 0
"""


def install(tools_dir):
    tools = pathlib.Path(tools_dir)
    ums = tools / "usb_modeswitch"
    ums.write_text(f"#!/bin/sh\nexec {sys.executable} {HERE / 'usb_modeswitch'} \"$@\"\n")
    ums.chmod(0o755)
    ins = tools / "insmod"
    ins.write_text(INSMOD)
    ins.chmod(0o755)
    return ums


class UsbModemIds:
    FIRST_LINE = "usb modem ids:"

    MODULES = ("lib/privat_module/user_usb_modem.ko",
               "lib/modules/2.6.30/kernel/drivers/usb/serial/usbserial.ko")

    def __init__(self, root, pairs=()):
        # The router's module files (for the fake insmod to load).
        for m in self.MODULES:
            f = pathlib.Path(root) / m
            f.parent.mkdir(parents=True, exist_ok=True)
            f.touch()
        self.path = pathlib.Path(root) / "proc/usb_modem_id"
        self.path.parent.mkdir(parents=True, exist_ok=True)
        self.pairs = [tuple(p) for p in pairs]
        self.writes = []
        self._show()
        self._stop = False
        self._cond = threading.Condition()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _show(self):
        groups = "".join(f"({v},{p})" for v, p in self.pairs)
        self.path.write_text(f"{self.FIRST_LINE}\n{groups}\n")

    @staticmethod
    def parse(text):
        """The pairs of a written text "idVendor:a,b idProduct:c,d"."""
        v_part, _, p_part = text.partition("idProduct:")
        vendors = [v.strip() for v in v_part.replace("idVendor:", "", 1).split(",")]
        products = [p.strip() for p in p_part.split(",")]
        return list(zip(vendors, products)), len(vendors) == len(products)

    def _read_stable(self):
        """The file's text once two reads 20 ms apart agree (a write may be
        under way)."""
        last = None
        for _ in range(50):
            try:
                text = self.path.read_text()
            except OSError:
                text = ""
            if text == last:
                return text
            last = text
            time.sleep(0.02)
        return ""

    def _run(self):
        while not self._stop:
            text = self._read_stable()
            if text.startswith("idVendor:"):
                with self._cond:
                    self.writes.append(text)
                    self.pairs, _ = self.parse(text)
                    self._show()
                    self._cond.notify_all()
            time.sleep(0.02)

    def wait_writes(self, n=1, timeout=10.0):
        end = time.monotonic() + timeout
        with self._cond:
            while len(self.writes) < n:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
        return True

    def close(self):
        self._stop = True
        self._thread.join(1)


class StoragePlugger:
    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.dongles = []

    def plug(self, **kw):
        d = plug(self.root, **kw)
        self.dongles.append(d)
        return d

    def calls(self):
        return calls(self.root)

    def insmod_calls(self):
        return insmod_calls(self.root)

    def unplug_all(self):
        for d in self.dongles:
            d.unplug()


def _storage(celld):
    install(celld.tools)
    p = StoragePlugger(celld.root)
    yield p
    p.unplug_all()


storage = pytest.fixture(_storage, name="storage") if pytest else None
