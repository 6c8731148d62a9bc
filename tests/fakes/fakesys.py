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
``SysTree(root, sublevel=LINUX_6_1)`` shows what Debian's 6.1 kernel shows
instead: "Linux version 6.1.0-18-amd64 ...", the devices under the PCI host
controller ``sys/devices/pci0000:00/0000:00:1d.0/usb2`` and linked from
``sys/bus/usb/devices`` (busnum, devnum, speed, bNumInterfaces, serial); every
interface with bInterfaceClass/SubClass/Protocol, bInterfaceNumber,
bNumEndpoints, a ``driver`` link into ``sys/bus/usb/drivers`` and "ep_<addr>"
folders only (bEndpointAddress, bmAttributes, type, direction,
wMaxPacketSize, interval); the tty's port folder ``<interface>/ttyUSB<n>``
with its ``driver`` link to ``sys/bus/usb-serial/drivers/option1`` (or the
given driver) and ``tty/ttyUSB<n>/device`` back to it; a usb-storage
interface with ``host<N>/target<N>:0:0/<N>:0:0:0/scsi_generic/sg<N>`` and
``block/sr<N>`` (each with ``dev``); option1's ``new_id`` (a plain file; see
``new_ids()``); and no usbfs device list.

``proc/bus/usb/devices`` (usbfs's device list; not on LINUX_6_1) is rewritten from the tree after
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
PCI = "devices/pci0000:00/0000:00:1d.0/usb2"
INTF_FILE = "fake_interface"  # class and driver of an interface, for the device list
LINUX_6_1 = 601  # the "sublevel" of the current layout
NEW_ID = "sys/bus/usb-serial/drivers/option1/new_id"


def _rel_link(link, target):
    """A symlink at link to target (both paths), relative as sysfs writes it."""
    link.parent.mkdir(parents=True, exist_ok=True)
    if link.is_symlink():
        link.unlink()
    os.symlink(os.path.relpath(target, link.parent), link)


def new_ids(root):
    """The lines written to option1's new_id ("12d1 1001 ff")."""
    p = pathlib.Path(root) / NEW_ID
    return p.read_text().splitlines() if p.exists() else []


class SysTree:
    def __init__(self, root, sublevel=30):
        self.root = pathlib.Path(root)
        self.sublevel = sublevel
        self.modern = sublevel == LINUX_6_1
        self.platform = PCI if self.modern else PLATFORM
        self.devices = {}  # bus -> next interface number
        self.ttys = {}     # name -> bus
        self._last_bus = None
        (self.root / "sys/class/tty").mkdir(parents=True, exist_ok=True)
        (self.root / "proc").mkdir(parents=True, exist_ok=True)
        if self.modern:
            (self.root / "proc/version").write_text(
                "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian "
                "12.2.0-14) 12.2.0, GNU ld (GNU Binutils for Debian) 2.40) #1 SMP PREEMPT_DYNAMIC "
                "Debian 6.1.76-1 (2024-02-01)\n")
            (self.root / "sys/bus/usb/devices").mkdir(parents=True, exist_ok=True)
            new_id = self.root / NEW_ID
            new_id.parent.mkdir(parents=True, exist_ok=True)
            if not new_id.exists():
                new_id.write_text("")
        else:
            (self.root / "proc/version").write_text(
                f"Linux version 2.6.{sublevel} (fake@celld) (gcc version 4.3.3) #1 PREEMPT\n")
        self.write_usb_devices()

    def _devdir(self, bus):
        return self.root / "sys" / self.platform / bus

    def _bus_link(self, d):
        _rel_link(self.root / "sys/bus/usb/devices" / d.name, d)

    def _driver_link(self, d, bus_dir, driver):
        if driver and driver != "(none)":
            drv = self.root / "sys/bus" / bus_dir / "drivers" / driver
            drv.mkdir(parents=True, exist_ok=True)
            _rel_link(d / "driver", drv)

    def _interface_attrs(self, iface, n, cls, sub, prot, driver, eps):
        for name, value in (("bInterfaceClass", cls), ("bInterfaceSubClass", sub),
                            ("bInterfaceProtocol", prot), ("bInterfaceNumber", "%02x" % n),
                            ("bAlternateSetting", " 0"), ("bNumEndpoints", "%02x" % eps)):
            (iface / name).write_text(value + "\n")
        self._driver_link(iface, "usb", driver)
        self._bus_link(iface)

    def _scsi(self, iface):
        """The SCSI host, generic node and CD-ROM of a storage interface."""
        base = self.root / "sys/devices"
        n = len({h.name for h in base.rglob("host*") if h.name[4:].isdigit()}) if base.exists() else 0
        lun = iface / f"host{n}/target{n}:0:0/{n}:0:0:0"
        (iface / f"host{n}/scsi_host/host{n}").mkdir(parents=True, exist_ok=True)
        for cls, name, major in (("scsi_generic", f"sg{n}", 21), ("block", f"sr{n}", 11)):
            d = lun / cls / name
            d.mkdir(parents=True, exist_ok=True)
            (d / "dev").write_text(f"{major}:{n}\n")
        (lun / "type").write_text("5\n")

    def add_device(self, vendor=0x12D1, product=0x1001, manufacturer="HUAWEI Technology",
                   product_name="HUAWEI Mobile", bus="1-1"):
        d = self._devdir(bus)
        d.mkdir(parents=True, exist_ok=True)
        (d / "manufacturer").write_text(manufacturer + "\n")
        (d / "product").write_text(product_name + "\n")
        (d / "idVendor").write_text("%04x\n" % vendor)
        (d / "idProduct").write_text("%04x\n" % product)
        if self.modern:
            for name, value in (("busnum", "2"), ("devnum", str(len(self.devices) + 2)),
                                ("speed", "480"), ("bNumInterfaces", " 1"),
                                ("serial", "0123456789ABCDEF")):
                (d / name).write_text(value + "\n")
            self._bus_link(d)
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
        if self.modern:
            f = dict(x.split("=", 1) for x in cls.split() if "=" in x)
            self._interface_attrs(iface, n, f.get("Cls", "08")[:2], f.get("Sub", "06"),
                                  f.get("Prot", "50"), driver, 2)
            for addr, kind, way in (("01", "Bulk", "out"), ("81", "Bulk", "in")):
                self._endpoint(iface, addr, kind, way)
            if driver == "usb-storage":
                self._scsi(iface)
        self.write_usb_devices()
        return iface

    @staticmethod
    def _endpoint(iface, addr, kind, way):
        d = iface / f"ep_{addr}"
        d.mkdir(parents=True, exist_ok=True)
        for name, value in (("bEndpointAddress", addr),
                            ("bmAttributes", "03" if kind == "Interrupt" else "02"),
                            ("type", kind), ("direction", way), ("wMaxPacketSize", "0200"),
                            ("interval", "0ms")):
            (d / name).write_text(value + "\n")

    def write_usb_devices(self):
        if self.modern:
            return  # no usbfs
        lines = ["T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480 MxCh= 1",
                 "P:  Vendor=1d6b ProdID=0002 Rev= 2.06",
                 "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub"]
        base = self.root / "sys" / self.platform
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

    def add_tty(self, name, rdev, interrupt=True, device=None, driver="option"):
        bus = device or self._last_bus
        if bus is None:
            bus = self.add_device()
        n = self._next_interface(bus)
        iface_rel = f"{self.platform}/{bus}/{bus}:1.{n}"
        iface = self.root / "sys" / iface_rel
        iface.mkdir(parents=True, exist_ok=True)
        eps = [("01", "Bulk"), ("82", "Bulk")]
        if interrupt:
            eps.append(("83", "Interrupt"))
        old = self.sublevel < 22
        if self.modern:
            (iface / INTF_FILE).write_text(f"Cls=ff(vend.) Sub=ff Prot=ff Driver={driver}\n")
            self._interface_attrs(iface, n, "ff", "ff", "ff", driver, len(eps))
            for addr, kind in eps:
                self._endpoint(iface, addr, kind, "out" if addr == "01" else "in")
            port = iface / name
            t = port / "tty" / name
            t.mkdir(parents=True, exist_ok=True)
            (t / "dev").write_text("%d:%d\n" % tuple(rdev))
            _rel_link(t / "device", port)
            self._driver_link(port, "usb-serial", "option1" if driver == "option" else driver)
            _rel_link(self.root / "sys/class/tty" / name, t)
            self.ttys[name] = bus
            return name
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
        links = self.root / "sys/bus/usb/devices"
        if links.exists():
            for e in links.iterdir():
                if e.name == bus or e.name.startswith(bus + ":"):
                    e.unlink()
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
