"""A fake sysfs/procfs inside a CELLD_ROOT, as the kernel shows a USB dongle.

``SysTree(root, sublevel=30)`` builds under ``root``:

- ``proc/version``: "Linux version 2.6.<sublevel> (fake@celld) (gcc) #1 ...".
- The USB device ``sys/devices/platform/ehci-platform/usb1/1-1`` with
  ``manufacturer``, ``product``, ``idVendor``, ``idProduct`` (four hex digits
  and a line feed), one interface directory ``1-1:1.<n>`` per tty.
- Per tty ``ttyUSB<n>``, in the layout of the kernel sublevel:
    sublevel >= 22: ``sys/class/tty/ttyUSB<n>`` is a link to
      ``../../devices/.../1-1:1.<n>/ttyUSB<n>/tty/ttyUSB<n>`` (holding ``dev``);
      endpoints in ``1-1:1.<n>/usb_endpoint/usbdev1.2-ep<addr>/type``.
    sublevel < 22: ``sys/class/tty/ttyUSB<n>`` is a directory holding ``dev``
      and a ``device`` link to ``../../../devices/.../1-1:1.<n>/ttyUSB<n>``;
      endpoints in ``1-1:1.<n>/usb_endpoint:usbdev1.2-ep<addr>/type``.
  In both, ``1-1:1.<n>/ep_<addr>/type`` exists as well. ``dev`` holds
  "<major>:<minor>\\n" - give the pty's numbers so that the node the program
  creates under var/dev opens the fake modem's port.

API
---
``tree = SysTree(root, sublevel=30)``
``tree.add_device(vendor=0x12d1, product=0x1001, manufacturer="HUAWEI Technology",
                  product_name="HUAWEI Mobile", bus="1-1")``
``tree.add_tty("ttyUSB0", (188, 0), interrupt=True, device=None)``: endpoint
    types: Bulk in/out, plus Interrupt in when ``interrupt``. The tty is put
    on the last added device unless ``device`` (a bus name) is given.
``tree.remove_tty(name)``; ``tree.remove_device(bus)`` removes the device
    with its ttys (an unplug as sysfs shows it).
``tree.add_interface(cls="Cls=08(stor.) Sub=06 Prot=50", driver="usb-storage",
    device=None)``: an interface without a tty (a storage personality's
    CD-ROM, or a driverless one with ``driver="(none)"``).
``proc/bus/usb/devices`` (usbfs's device list) is rewritten from the tree after
    every change: a root hub, then per device its "T:", "P:" (vendor, product)
    and one "I:" line per interface with its class and driver (ttys are
    "Cls=ff(vend.)" interfaces bound to "option"). The list is built from the
    files alone, so another process (the fake usb_modeswitch) can change the
    tree with a new ``SysTree`` on the same root.
``tree.link_proc(pid)``: ``proc/<pid>`` -> the real ``/proc/<pid>``, so that
    the program's process search sees that process inside the root.
``tree.clear_proc()`` removes those links.
"""

import os
import pathlib
import shutil

PLATFORM = "devices/platform/ehci-platform/usb1"
INTF_FILE = "fake_interface"  # class and driver of an interface, for the device list


class SysTree:
    def __init__(self, root, sublevel=30):
        self.root = pathlib.Path(root)
        self.sublevel = sublevel
        self.devices = {}  # bus -> next interface number
        self.ttys = {}     # name -> bus
        self._last_bus = None
        (self.root / "sys/class/tty").mkdir(parents=True, exist_ok=True)
        (self.root / "proc").mkdir(parents=True, exist_ok=True)
        (self.root / "proc/version").write_text(
            f"Linux version 2.6.{sublevel} (fake@celld) (gcc version 4.3.3) #1 PREEMPT\n")
        self.write_usb_devices()

    def _devdir(self, bus):
        return self.root / "sys" / PLATFORM / bus

    def add_device(self, vendor=0x12D1, product=0x1001, manufacturer="HUAWEI Technology",
                   product_name="HUAWEI Mobile", bus="1-1"):
        d = self._devdir(bus)
        d.mkdir(parents=True, exist_ok=True)
        (d / "manufacturer").write_text(manufacturer + "\n")
        (d / "product").write_text(product_name + "\n")
        (d / "idVendor").write_text("%04x\n" % vendor)
        (d / "idProduct").write_text("%04x\n" % product)
        self.devices[bus] = 0
        self._last_bus = bus
        self.write_usb_devices()
        return bus

    def _next_interface(self, bus):
        """The next free interface directory of the device (another process
        may have added some)."""
        n = self.devices.get(bus, 0)
        while (self._devdir(bus) / f"{bus}:1.{n}").exists():
            n += 1
        self.devices[bus] = n + 1
        return n

    def add_interface(self, cls="Cls=08(stor.) Sub=06 Prot=50", driver="usb-storage", device=None):
        bus = device or self._last_bus
        n = self._next_interface(bus)
        iface = self._devdir(bus) / f"{bus}:1.{n}"
        iface.mkdir(parents=True, exist_ok=True)
        (iface / INTF_FILE).write_text(f"{cls} Driver={driver}\n")
        self.write_usb_devices()
        return iface

    def write_usb_devices(self):
        lines = ["T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480 MxCh= 1",
                 "P:  Vendor=1d6b ProdID=0002 Rev= 2.06",
                 "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub"]
        base = self.root / "sys" / PLATFORM
        devs = sorted(d for d in base.iterdir() if d.is_dir() and (d / "idVendor").exists()) \
            if base.exists() else []
        for i, d in enumerate(devs):
            vendor = (d / "idVendor").read_text().strip()
            product = (d / "idProduct").read_text().strip()
            lines.append(f"T:  Bus=01 Lev=01 Prnt=01 Port=0{i} Cnt=0{i + 1} Dev#={i + 2:3d} "
                         "Spd=480 MxCh= 0")
            lines.append(f"P:  Vendor={vendor} ProdID={product} Rev= 0.00")
            ifaces = sorted((x for x in d.iterdir() if x.name.startswith(d.name + ":")),
                            key=lambda x: int(x.name.rsplit(".", 1)[1]))
            for k, iface in enumerate(ifaces):
                f = iface / INTF_FILE
                desc = f.read_text().strip() if f.exists() else "Cls=ff(vend.) Sub=ff Prot=ff Driver=option"
                lines.append(f"I:* If#={k:2d} Alt= 0 #EPs= 2 {desc}")
                lines.append("E:  Ad=81(I) Atr=02(Bulk) MxPS= 512 Ivl=0ms")
        out = self.root / "proc/bus/usb/devices"
        out.parent.mkdir(parents=True, exist_ok=True)
        tmp = out.with_name("devices.tmp")
        tmp.write_text("\n".join(lines) + "\n")
        os.replace(tmp, out)

    def add_tty(self, name, rdev, interrupt=True, device=None):
        bus = device or self._last_bus
        if bus is None:
            bus = self.add_device()
        n = self._next_interface(bus)
        iface_rel = f"{PLATFORM}/{bus}/{bus}:1.{n}"
        iface = self.root / "sys" / iface_rel
        iface.mkdir(parents=True, exist_ok=True)
        eps = [("01", "Bulk"), ("82", "Bulk")]
        if interrupt:
            eps.append(("83", "Interrupt"))
        old = self.sublevel < 22
        for addr, kind in eps:
            name_ep = f"usb_endpoint:usbdev1.2-ep{addr}" if old else f"usb_endpoint/usbdev1.2-ep{addr}"
            for d in (iface / name_ep, iface / f"ep_{addr}"):
                d.mkdir(parents=True, exist_ok=True)
                (d / "type").write_text(kind + "\n")
        dev_text = "%d:%d\n" % tuple(rdev)
        cls = self.root / "sys/class/tty" / name
        if old:
            (iface / name).mkdir(exist_ok=True)
            cls.mkdir(exist_ok=True)
            (cls / "dev").write_text(dev_text)
            os.symlink(f"../../../{iface_rel}/{name}", cls / "device")
        else:
            t = iface / name / "tty" / name
            t.mkdir(parents=True, exist_ok=True)
            (t / "dev").write_text(dev_text)
            os.symlink(f"../../{iface_rel}/{name}/tty/{name}", cls)
        self.ttys[name] = bus
        self.write_usb_devices()
        return name

    def remove_tty(self, name):
        cls = self.root / "sys/class/tty" / name
        if cls.is_symlink():
            target = cls.resolve()
            cls.unlink()
            iface = target.parent.parent.parent
        else:
            iface = (cls / "device").resolve().parent
            shutil.rmtree(cls, ignore_errors=True)
        shutil.rmtree(iface, ignore_errors=True)
        self.ttys.pop(name, None)
        self.write_usb_devices()

    def remove_device(self, bus="1-1"):
        for name, b in list(self.ttys.items()):
            if b == bus:
                self.remove_tty(name)
        shutil.rmtree(self._devdir(bus), ignore_errors=True)
        self.devices.pop(bus, None)
        self.write_usb_devices()

    def link_proc(self, pid):
        link = self.root / "proc" / str(pid)
        if not link.exists():
            os.symlink(f"/proc/{pid}", link)

    def clear_proc(self):
        for e in (self.root / "proc").iterdir():
            if e.name.isdigit() and e.is_symlink():
                e.unlink()
