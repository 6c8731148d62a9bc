"""A fake sysfs/procfs inside a CELLD_ROOT, as the kernel shows a USB dongle.

``SysTree(root, sublevel=30)`` builds under ``root``:

- ``proc/version``: "Linux version 2.6.<sublevel> (fake@celld) (gcc) #1 ...".
- The root hub ``sys/devices/platform/ehci-platform/usb1`` (idVendor 1d6b,
  its hub interface ``1-0:1.0``) and the USB device ``.../usb1/1-1`` with
  ``manufacturer``, ``product``, ``idVendor``, ``idProduct`` (four hex digits
  and a line feed), ``bcdDevice``, ``busnum``, ``devnum``, ``speed``,
  ``bNumInterfaces``, ``bConfigurationValue``, one interface directory
  ``1-1:1.<n>`` per tty, each linked from ``sys/bus/usb/devices``.
- Every interface as the kernel shows it: bInterfaceClass/SubClass/Protocol,
  bInterfaceNumber, bAlternateSetting, bNumEndpoints, ``modalias``, a
  ``driver`` link into ``sys/bus/usb/drivers`` (none for ``driver="(none)"``)
  and one ``ep_<addr>`` folder per endpoint (bEndpointAddress, bLength,
  bmAttributes, bInterval, wMaxPacketSize, type, direction, interval);
  endpoint addresses are unique on the device (interface n: out 2n+1, in
  0x80|2n+2, interrupt in 0x80|2n+3).
- Per tty ``ttyUSB<n>`` the usb-serial port folder ``1-1:1.<n>/ttyUSB<n>``
  (``port_number``, ``driver`` link to ``sys/bus/usb-serial/drivers/option1``
  or the given driver, linked from ``sys/bus/usb-serial/devices``) and, in
  the layout of the kernel sublevel:
    sublevel >= 22: ``sys/class/tty/ttyUSB<n>`` is a link to
      ``../../devices/.../1-1:1.<n>/ttyUSB<n>/tty/ttyUSB<n>`` (holding ``dev``,
      ``device`` back to the port, ``subsystem``); up to 2.6.31 the interface
      also has the ``usb_endpoint/usbdev1.2-ep<addr>`` class folders.
    sublevel < 22: ``sys/class/tty/ttyUSB<n>`` is a directory holding ``dev``
      and a ``device`` link to ``../../../devices/.../1-1:1.<n>/ttyUSB<n>``;
      endpoints also as ``1-1:1.<n>/usb_endpoint:usbdev1.2-ep<addr>``.
  ``dev`` holds "<major>:<minor>\\n" - give the pty's numbers so that the
  node the program creates under var/dev opens the fake modem's port.
- ``uevent`` files (readable since 2.6.24) with the kernel's variables:
  MAJOR/MINOR/DEVNAME/DEVTYPE/DRIVER/PRODUCT/TYPE/BUSNUM/DEVNUM of a device,
  DEVTYPE/DRIVER/PRODUCT/TYPE/INTERFACE/MODALIAS of an interface, DRIVER of a
  port, MAJOR/MINOR/DEVNAME of a tty; ``sys/kernel/uevent_seqnum``.
- A usb-storage interface holds ``host<N>/target<N>:0:0/<N>:0:0:0`` with
  its generic node and CD-ROM (``scsi_generic/sg<N>``, ``block/sr<N>`` from
  2.6.26 on; ``scsi_generic:sg<N>``, ``block:sr<N>`` links into
  ``sys/class``/``sys/block`` before), each with ``dev``.

API
---
``tree = SysTree(root, sublevel=30)``
``tree.add_device(vendor=0x12d1, product=0x1001, manufacturer="HUAWEI Technology",
                  product_name="HUAWEI Mobile", bus=None)``: the device on the
    root hub's port named by ``bus`` (the kernel's name, "<bus number>-<port>";
    default: port 1, "1-1", or "2-1" under the 6.1 layout's usb2); returns it.
``tree.add_tty("ttyUSB0", (188, 0), interrupt=True, device=None)``: endpoint
    types: Bulk in/out, plus Interrupt in when ``interrupt``. The tty is put
    on the last added device unless ``device`` (a bus name) is given.
``tree.remove_tty(name)``; ``tree.remove_device(bus)`` removes the device
    with its ttys (an unplug as sysfs shows it).
``tree.add_interface(cls="Cls=08(stor.) Sub=06 Prot=50", driver="usb-storage",
    device=None)``: an interface without a tty (a storage personality's
    CD-ROM, or a driverless one with ``driver="(none)"``).
``tree.plug_events(bus)``, ``tree.unplug_events(bus)``: the uevents the
    kernel sends when the device as it now stands in the tree arrives or
    leaves, in the kernel's order and with its variables (dicts with ACTION,
    DEVPATH, SUBSYSTEM, ..., SEQNUM): per interface the add, the usb-serial
    port and tty adds, the port's bind (option1) and the interface's bind
    (option, usb-storage after its SCSI host), the device's bind (usb) last;
    on leaving, per interface the tty remove, the port's unbind and remove,
    the interface's unbind and remove, then the device's. Call
    ``unplug_events`` before removing the device.
``SysTree(root, sublevel=LINUX_6_1)`` shows what Debian's 6.1 kernel shows
instead: "Linux version 6.1.0-18-amd64 ...", the devices under the PCI host
controller ``sys/devices/pci0000:00/0000:00:1d.0/usb2``, a ``serial``, no
``usb_endpoint`` class folders, option1's ``new_id`` (a plain file; see
``new_ids()``) and no usbfs device list.

``proc/bus/usb/devices`` (usbfs's device list; not on LINUX_6_1) is rewritten from the tree after
    every change: a root hub, then per device its "T:", "P:" (vendor, product)
    and per interface an "I:" line from its bInterface* files and driver link
    and an "E:" line per ep_ folder. The list is built from the files alone,
    so another process (the fake usb_modeswitch) can change the tree with a
    new ``SysTree`` on the same root.
``tree.link_proc(pid)``: ``proc/<pid>`` -> the real ``/proc/<pid>``, so that
    the program's process search sees that process inside the root.
``tree.clear_proc()`` removes those links.
"""

import os
import pathlib
import shutil

PLATFORM = "devices/platform/ehci-platform/usb1"
PCI = "devices/pci0000:00/0000:00:1d.0/usb2"
LINUX_6_1 = 601  # the "sublevel" of the current layout
NEW_ID = "sys/bus/usb-serial/drivers/option1/new_id"

# The class names of usbfs's device list (the kernel's class_decode()).
CLASS_NAMES = {0x00: ">ifc ", 0x01: "audio", 0x02: "comm.", 0x03: "HID  ", 0x05: "PID  ",
               0x06: "still", 0x07: "print", 0x08: "stor.", 0x09: "hub  ", 0x0A: "data ",
               0x0B: "scard", 0x0D: "c-sec", 0x0E: "video", 0xE0: "wlcon", 0xEF: "misc ",
               0xFE: "app. ", 0xFF: "vend."}


def _rel_link(link, target):
    """A symlink at link to target (both paths), relative as sysfs writes it."""
    link.parent.mkdir(parents=True, exist_ok=True)
    if link.is_symlink():
        link.unlink()
    os.symlink(os.path.relpath(target, link.parent), link)


def _write(d, attrs):
    d.mkdir(parents=True, exist_ok=True)
    for name, value in attrs:
        (d / name).write_text(f"{value}\n")


def _read(d, name, default=""):
    try:
        return (d / name).read_text().strip()
    except OSError:
        return default


def _link_base(link):
    """The last part of a link's target; "" without the link."""
    return os.path.basename(os.path.realpath(link)) if link.is_symlink() else ""


def new_ids(root):
    """The lines written to option1's new_id ("12d1 1001 ff")."""
    p = pathlib.Path(root) / NEW_ID
    return p.read_text().splitlines() if p.exists() else []


class SysTree:
    def __init__(self, root, sublevel=30):
        self.root = pathlib.Path(root)
        self.sys = self.root / "sys"
        self.sublevel = sublevel
        self.modern = sublevel == LINUX_6_1
        self.platform = PCI if self.modern else PLATFORM
        self.devices = {}  # bus -> next interface number
        self.ttys = {}     # name -> bus
        self._last_bus = None
        for sub in ("class/tty", "bus/usb/devices", "bus/usb-serial/devices", "kernel"):
            (self.sys / sub).mkdir(parents=True, exist_ok=True)
        (self.root / "proc").mkdir(parents=True, exist_ok=True)
        if not (self.sys / "kernel/uevent_seqnum").exists():
            (self.sys / "kernel/uevent_seqnum").write_text("1000\n")
        if self.modern:
            (self.root / "proc/version").write_text(
                "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) (gcc-12 (Debian "
                "12.2.0-14) 12.2.0, GNU ld (GNU Binutils for Debian) 2.40) #1 SMP PREEMPT_DYNAMIC "
                "Debian 6.1.76-1 (2024-02-01)\n")
            new_id = self.root / NEW_ID
            new_id.parent.mkdir(parents=True, exist_ok=True)
            if not new_id.exists():
                new_id.write_text("")
        else:
            (self.root / "proc/version").write_text(
                f"Linux version 2.6.{sublevel} (fake@celld) (gcc version 4.3.3) #1 PREEMPT\n")
        self._root_hub()
        self.write_usb_devices()

    def _root_hub(self):
        """The host controller's root hub ("usb1", its hub interface "1-0:1.0")."""
        hub = self.sys / self.platform
        if (hub / "idVendor").exists():
            return
        busnum = int(hub.name[3:])
        _write(hub, [("manufacturer", "Linux ehci_hcd"), ("product", "EHCI Host Controller"),
                     ("idVendor", "1d6b"), ("idProduct", "0002"), ("bcdDevice", "0000"),
                     ("busnum", busnum), ("devnum", 1), ("speed", "480"), ("bNumInterfaces", " 1"),
                     ("bConfigurationValue", "1"), ("dev", "189:%d" % ((busnum - 1) * 128))])
        self._subsystem(hub, "bus/usb")
        self._driver_link(hub, "usb", "usb")
        self._uevent(hub)
        _rel_link(self.sys / "bus/usb/devices" / hub.name, hub)
        self._interface(hub, f"{busnum}-0", 0, 0x09, 0x00, 0x00, "hub", [(0x81, "Interrupt")])

    # ---- the layout's features

    @property
    def has_uevent(self):
        return self.modern or self.sublevel >= 24

    @property
    def class_endpoints(self):
        """"usb_endpoint:<name>" (before 2.6.22), "usb_endpoint/<name>"
        (up to 2.6.31) or None."""
        if self.modern or self.sublevel >= 32:
            return None
        return "usb_endpoint:" if self.sublevel < 22 else "usb_endpoint/"

    def _devdir(self, bus):
        return self.sys / self.platform / bus

    def _variables(self, d):
        """The kernel's uevent variables of a folder of the tree, from its
        files: a USB device, an interface, a usb-serial port or a class
        device with a node."""
        v = {}
        if (d / "idVendor").exists():
            busnum, devnum = self._device_numbers(d)
            vid, pid = int(_read(d, "idVendor"), 16), int(_read(d, "idProduct"), 16)
            v = {"MAJOR": 189, "MINOR": (busnum - 1) * 128 + devnum - 1,
                 "DEVNAME": f"bus/usb/{busnum:03d}/{devnum:03d}", "DEVTYPE": "usb_device",
                 "DRIVER": _link_base(d / "driver"), "PRODUCT": f"{vid:x}/{pid:x}/0", "TYPE": "0/0/0",
                 "BUSNUM": f"{busnum:03d}", "DEVNUM": f"{devnum:03d}"}
        elif (d / "bInterfaceClass").exists():
            dev = d.parent
            vid, pid = int(_read(dev, "idVendor"), 16), int(_read(dev, "idProduct"), 16)
            codes = [int(_read(d, f"bInterface{k}"), 16) for k in ("Class", "SubClass", "Protocol")]
            v = {"DEVTYPE": "usb_interface", "DRIVER": _link_base(d / "driver"),
                 "PRODUCT": f"{vid:x}/{pid:x}/0", "TYPE": "0/0/0",
                 "INTERFACE": "%d/%d/%d" % tuple(codes), "MODALIAS": _read(d, "modalias")}
        elif _link_base(d / "subsystem") == "scsi":
            kind = "host" if d.name.startswith("host") else "target" if d.name.startswith("target") \
                else "device"
            v = {"DEVTYPE": f"scsi_{kind}"}
            if kind == "device":
                v["MODALIAS"] = "scsi:t-0x%02x" % int(_read(d, "type", "0"))
        elif (d / "port_number").exists():
            v = {"DRIVER": _link_base(d / "driver")}
        elif (d / "dev").exists():
            major, minor = _read(d, "dev").split(":")
            v = {"MAJOR": major, "MINOR": minor, "DEVNAME": d.name}
            if _link_base(d / "subsystem") == "block":
                v["DEVTYPE"] = "disk"
        return [(k, x) for k, x in v.items() if x != ""]

    def _uevent(self, d):
        if self.has_uevent:
            (d / "uevent").write_text("".join(f"{k}={v}\n" for k, v in self._variables(d)))

    def _subsystem(self, d, where):
        (self.sys / where).mkdir(parents=True, exist_ok=True)
        _rel_link(d / "subsystem", self.sys / where)

    def _driver_link(self, d, bus_dir, driver):
        if driver and driver != "(none)":
            drv = self.sys / "bus" / bus_dir / "drivers" / driver
            drv.mkdir(parents=True, exist_ok=True)
            _rel_link(d / "driver", drv)
            _rel_link(drv / d.name, d)

    def _device_numbers(self, d):
        busnum = int(_read(d, "busnum", "1"))
        devnum = int(_read(d, "devnum", "2"))
        return busnum, devnum

    def _next_seqnum(self):
        f = self.sys / "kernel/uevent_seqnum"
        n = int(_read(self.sys / "kernel", "uevent_seqnum", "1000")) + 1
        f.write_text(f"{n}\n")
        return n

    # ---- devices, interfaces, ttys

    def add_device(self, vendor=0x12D1, product=0x1001, manufacturer="HUAWEI Technology",
                   product_name="HUAWEI Mobile", bus=None):
        busnum = int(self.platform.rsplit("usb", 1)[1])
        bus = bus or f"{busnum}-1"
        d = self._devdir(bus)
        taken = [int(_read(x, "devnum", "0")) for x in d.parent.iterdir()
                 if x.is_dir() and x.name != bus and (x / "idVendor").exists()]
        devnum = max([1] + taken) + 1
        attrs = [("manufacturer", manufacturer), ("product", product_name), ("idVendor", "%04x" % vendor),
                 ("idProduct", "%04x" % product), ("bcdDevice", "0000"), ("busnum", busnum),
                 ("devnum", devnum), ("speed", "480"), ("bNumInterfaces", " 0"),
                 ("bConfigurationValue", "1")]
        if self.modern:
            attrs.append(("serial", "0123456789ABCDEF"))
        _write(d, attrs)
        (d / "dev").write_text("189:%d\n" % ((busnum - 1) * 128 + devnum - 1))
        self._subsystem(d, "bus/usb")
        self._driver_link(d, "usb", "usb")
        self._uevent(d)
        _rel_link(self.sys / "bus/usb/devices" / bus, d)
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

    def _interface(self, dev, name, n, cls, sub, prot, driver, eps):
        """The interface folder n of the device folder dev (kernel name
        name) with its files, endpoints (address, "Bulk"/"Interrupt") and
        driver."""
        iface = dev / f"{name}:1.{n}"
        vid, pid = int(_read(dev, "idVendor"), 16), int(_read(dev, "idProduct"), 16)
        modalias = ("usb:v%04Xp%04Xd0000dc00dsc00dp00ic%02Xisc%02Xip%02Xin%02X"
                    % (vid, pid, cls, sub, prot, n))
        _write(iface, [("bInterfaceClass", "%02x" % cls), ("bInterfaceSubClass", "%02x" % sub),
                       ("bInterfaceProtocol", "%02x" % prot), ("bInterfaceNumber", "%02x" % n),
                       ("bAlternateSetting", " 0"), ("bNumEndpoints", "%02x" % len(eps)),
                       ("modalias", modalias)])
        self._subsystem(iface, "bus/usb")
        self._driver_link(iface, "usb", driver)
        self._uevent(iface)
        _rel_link(self.sys / "bus/usb/devices" / iface.name, iface)
        for addr, kind in eps:
            self._endpoint(iface, addr, kind)
        count = sum(1 for x in dev.iterdir() if x.name.startswith(name + ":"))
        (dev / "bNumInterfaces").write_text("%2d\n" % count)
        return iface

    @staticmethod
    def _endpoints(n, interrupt):
        eps = [(2 * n + 1, "Bulk"), (0x80 | (2 * n + 2), "Bulk")]
        if interrupt:
            eps.append((0x80 | (2 * n + 3), "Interrupt"))
        return eps

    def _endpoint(self, iface, addr, kind):
        intr = kind == "Interrupt"
        attrs = [("bLength", "07"), ("bEndpointAddress", "%02x" % addr),
                 ("bmAttributes", "03" if intr else "02"), ("bInterval", "09" if intr else "00"),
                 ("wMaxPacketSize", "000a" if intr else "0200"), ("type", kind),
                 ("direction", "in" if addr & 0x80 else "out"), ("interval", "32ms" if intr else "0ms")]
        _write(iface / f"ep_{addr:02x}", attrs)
        old = self.class_endpoints
        if old:
            _write(iface / f"{old}usbdev1.2-ep{addr:02x}", attrs)

    def _scsi(self, iface):
        """The SCSI host, generic node and CD-ROM of a storage interface."""
        base = self.sys / "devices"
        n = len({h.name for h in base.rglob("host*") if h.name[4:].isdigit()}) if base.exists() else 0
        host = iface / f"host{n}"
        lun = host / f"target{n}:0:0/{n}:0:0:0"
        (host / f"scsi_host/host{n}").mkdir(parents=True, exist_ok=True)
        lun.mkdir(parents=True, exist_ok=True)
        (lun / "type").write_text("5\n")
        self._subsystem(host / f"scsi_host/host{n}", "class/scsi_host")
        self._uevent(host / f"scsi_host/host{n}")
        for d in (host, lun.parent, lun):
            self._subsystem(d, "bus/scsi")
            self._uevent(d)
        for cls, name, major in (("scsi_generic", f"sg{n}", 21), ("block", f"sr{n}", 11)):
            if self.modern or self.sublevel >= 26:
                d = lun / cls / name
            else:  # class devices apart, linked from the SCSI device
                d = self.sys / ("block" if cls == "block" else f"class/{cls}") / name
                _rel_link(lun / f"{cls}:{name}", d)
                _rel_link(d / "device", lun)
            d.mkdir(parents=True, exist_ok=True)
            (d / "dev").write_text(f"{major}:{n}\n")
            self._subsystem(d, f"class/{cls}")
            self._uevent(d)

    def add_interface(self, cls="Cls=08(stor.) Sub=06 Prot=50", driver="usb-storage", device=None):
        bus = device or self._last_bus
        n = self._next_interface(bus)
        f = dict(x.split("=", 1) for x in cls.split() if "=" in x)
        codes = [int(f.get(k, v)[:2], 16) for k, v in (("Cls", "08"), ("Sub", "06"), ("Prot", "50"))]
        iface = self._interface(self._devdir(bus), bus, n, *codes, driver, self._endpoints(n, False))
        if driver == "usb-storage":
            self._scsi(iface)
        self.write_usb_devices()
        return iface

    def add_tty(self, name, rdev, interrupt=True, device=None, driver="option"):
        bus = device or self._last_bus
        if bus is None:
            bus = self.add_device()
        n = self._next_interface(bus)
        if driver == "cdc_acm" and self.sublevel >= 22:
            # A CDC ACM tty hangs from its communication interface itself.
            iface = self._interface(self._devdir(bus), bus, n, 0x02, 0x02, 0x01, driver,
                                    self._endpoints(n, interrupt))
            t = iface / "tty" / name
            _write(t, [("dev", "%d:%d" % tuple(rdev))])
            _rel_link(t / "device", iface)
            self._subsystem(t, "class/tty")
            self._uevent(t)
            _rel_link(self.sys / "class/tty" / name, t)
            self.ttys[name] = bus
            self.write_usb_devices()
            return name
        iface = self._interface(self._devdir(bus), bus, n, 0xFF, 0xFF, 0xFF, driver,
                                self._endpoints(n, interrupt))
        port = iface / name
        _write(port, [("port_number", "0")])
        self._subsystem(port, "bus/usb-serial")
        serial_driver = "option1" if driver == "option" else driver
        self._driver_link(port, "usb-serial", serial_driver)
        self._uevent(port)
        _rel_link(self.sys / "bus/usb-serial/devices" / name, port)
        dev_text = "%d:%d" % tuple(rdev)
        cls = self.sys / "class/tty" / name
        if self.sublevel < 22:
            _write(cls, [("dev", dev_text)])
            _rel_link(cls / "device", port)
            self._subsystem(cls, "class/tty")
        else:
            t = port / "tty" / name
            _write(t, [("dev", dev_text)])
            _rel_link(t / "device", port)
            self._subsystem(t, "class/tty")
            self._uevent(t)
            _rel_link(cls, t)
        self.ttys[name] = bus
        self.write_usb_devices()
        return name

    def _prune(self):
        """Removes the links into folders that are gone (a driver's or a
        bus's list, the class folders)."""
        # class devices apart (old layouts) whose device has left
        for top in ("block", "class/tty", "class/scsi_generic"):
            base = self.sys / top
            for d in base.iterdir() if base.exists() else ():
                if not d.is_symlink() and d.is_dir() and not (d / "device").exists():
                    shutil.rmtree(d, ignore_errors=True)
        for top in ("bus", "class", "block"):
            base = self.sys / top
            if not base.exists():
                continue
            for dirpath, dirnames, filenames in os.walk(base):
                for e in dirnames + filenames:
                    p = pathlib.Path(dirpath) / e
                    if p.is_symlink() and not p.exists():
                        p.unlink()

    def remove_tty(self, name):
        cls = self.sys / "class/tty" / name
        if cls.is_symlink():
            iface = cls.resolve().parent.parent.parent
            cls.unlink()
        else:
            iface = (cls / "device").resolve().parent
            shutil.rmtree(cls, ignore_errors=True)
        shutil.rmtree(iface, ignore_errors=True)
        self.ttys.pop(name, None)
        self._prune()
        self.write_usb_devices()

    def remove_device(self, bus="1-1"):
        for name, b in list(self.ttys.items()):
            if b == bus:
                self.remove_tty(name)
        shutil.rmtree(self._devdir(bus), ignore_errors=True)
        self.devices.pop(bus, None)
        self._prune()
        self.write_usb_devices()

    # ---- the kernel's uevents

    def _event(self, action, d):
        """One uevent of folder d: the uevent file's variables (less DRIVER
        on unbind and remove, less MODALIAS on unbind, as the kernel sends
        them), DEVPATH, SUBSYSTEM, SEQNUM."""
        v = dict(self._variables(d))
        if action in ("unbind", "remove"):
            v.pop("DRIVER", None)
        if action == "unbind":
            v.pop("MODALIAS", None)
        if action in ("add",) and "DRIVER" in v:
            v.pop("DRIVER")  # the add comes before the driver binds
        ev = {"ACTION": action, "DEVPATH": "/" + str(d.relative_to(self.sys)),
              "SUBSYSTEM": _link_base(d / "subsystem")}
        ev.update((k, str(x)) for k, x in v.items())
        if action == "bind":
            ev["DRIVER"] = _link_base(d / "driver")
        ev["SEQNUM"] = str(self._next_seqnum())
        return ev

    def _interfaces(self, bus):
        dev = self._devdir(bus)
        return sorted((x for x in dev.iterdir() if x.name.startswith(bus + ":")),
                      key=lambda x: int(x.name.rsplit(".", 1)[1]))

    @staticmethod
    def _ports(iface):
        return sorted(x for x in iface.iterdir() if x.is_dir() and (x / "port_number").exists())

    def _ttys_of(self, port):
        t = port / "tty" / port.name
        if self.sublevel < 22:  # the class device apart
            t = self.sys / "class/tty" / port.name
        return [t] if t.exists() else []

    @staticmethod
    def _scsi_parts(iface):
        """host, scsi_host, target, lun, [(class device)] of a storage interface."""
        for host in sorted(iface.glob("host[0-9]*")):
            n = host.name[4:]
            lun = host / f"target{n}:0:0" / f"{n}:0:0:0"
            nodes = [x for cls in ("block", "scsi_generic") for x in sorted((lun / cls).glob("*"))]
            nodes += [x.resolve() for x in sorted(lun.glob("*:*")) if x.is_symlink()]
            yield host, host / "scsi_host" / host.name, lun.parent, lun, nodes

    def plug_events(self, bus):
        dev = self._devdir(bus)
        evs = [self._event("add", dev)]
        later = []
        for iface in self._interfaces(bus):
            evs.append(self._event("add", iface))
            for host, shost, target, lun, nodes in self._scsi_parts(iface):
                evs += [self._event("add", host), self._event("add", shost)]
                # the disk is scanned after the device is bound
                later += [target, lun] + nodes
            for port in self._ports(iface):
                evs.append(self._event("add", port))
                evs += [self._event("add", t) for t in self._ttys_of(port)]
                evs.append(self._event("bind", port))
            if (iface / "driver").is_symlink():
                evs.append(self._event("bind", iface))
        evs.append(self._event("bind", dev))
        return evs + [self._event("add", d) for d in later]

    def unplug_events(self, bus):
        dev = self._devdir(bus)
        evs = []
        for iface in self._interfaces(bus):
            for host, shost, target, lun, nodes in self._scsi_parts(iface):
                evs += [self._event("remove", d) for d in [*reversed(nodes), lun, target, shost, host]]
            for port in self._ports(iface):
                evs += [self._event("remove", t) for t in self._ttys_of(port)]
                evs += [self._event("unbind", port), self._event("remove", port)]
            if (iface / "driver").is_symlink():
                evs.append(self._event("unbind", iface))
            evs.append(self._event("remove", iface))
        evs += [self._event("unbind", dev), self._event("remove", dev)]
        return evs

    # ---- usbfs's device list

    def write_usb_devices(self):
        if self.modern:
            return  # no usbfs
        lines = ["T:  Bus=01 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  1 Spd=480 MxCh= 1",
                 "P:  Vendor=1d6b ProdID=0002 Rev= 2.06",
                 "I:* If#= 0 Alt= 0 #EPs= 1 Cls=09(hub  ) Sub=00 Prot=00 Driver=hub"]
        base = self.sys / self.platform
        devs = sorted(d for d in base.iterdir() if d.is_dir() and (d / "idVendor").exists()) \
            if base.exists() else []
        for i, d in enumerate(devs):
            vendor = _read(d, "idVendor")
            product = _read(d, "idProduct")
            devnum = int(_read(d, "devnum", str(i + 2)))
            lines.append(f"T:  Bus=01 Lev=01 Prnt=01 Port=0{i} Cnt=0{i + 1} Dev#={devnum:3d} "
                         "Spd=480 MxCh= 0")
            lines.append(f"P:  Vendor={vendor} ProdID={product} Rev= 0.00")
            ifaces = sorted((x for x in d.iterdir() if x.name.startswith(d.name + ":")),
                            key=lambda x: int(_read(x, "bInterfaceNumber", "0"), 16))
            for iface in ifaces:
                cls = int(_read(iface, "bInterfaceClass", "00"), 16)
                driver = _link_base(iface / "driver") or "(none)"
                lines.append("I:* If#=%2d Alt=%2d #EPs=%2d Cls=%02x(%s) Sub=%s Prot=%s Driver=%s" % (
                    int(_read(iface, "bInterfaceNumber", "0"), 16),
                    int(_read(iface, "bAlternateSetting", "0")),
                    int(_read(iface, "bNumEndpoints", "0"), 16), cls, CLASS_NAMES.get(cls, "unk. "),
                    _read(iface, "bInterfaceSubClass"), _read(iface, "bInterfaceProtocol"), driver))
                for ep in sorted(iface.glob("ep_*")):
                    addr = int(_read(ep, "bEndpointAddress"), 16)
                    kind = _read(ep, "type")
                    lines.append("E:  Ad=%02x(%s) Atr=%s(%-4s) MxPS=%4d Ivl=%s" % (
                        addr, "I" if addr & 0x80 else "O", _read(ep, "bmAttributes"), kind[:4],
                        int(_read(ep, "wMaxPacketSize"), 16), _read(ep, "interval")))
        out = self.root / "proc/bus/usb/devices"
        out.parent.mkdir(parents=True, exist_ok=True)
        tmp = out.with_name("devices.tmp")
        tmp.write_text("\n".join(lines) + "\n")
        os.replace(tmp, out)

    def link_proc(self, pid):
        link = self.root / "proc" / str(pid)
        if not link.exists():
            os.symlink(f"/proc/{pid}", link)

    def clear_proc(self):
        for e in (self.root / "proc").iterdir():
            if e.name.isdigit() and e.is_symlink():
                e.unlink()
