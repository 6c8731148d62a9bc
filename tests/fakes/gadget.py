"""A simulated dongle on a real USB stack: a USB gadget on dummy_hcd.

Runs inside a VM whose kernel has dummy_hcd, libcomposite, usb_f_mass_storage
and usb_f_fs loaded and configfs mounted. The host side of the same kernel
sees a dongle it cannot tell from hardware.

    python3 gadget.py --record 19d2:0053 [--target VVVV:PPPP] [--pack configPack.tar.gz]
                      [--udc dummy_udc.0]

1. Storage personality: the record's storage ids, one mass_storage function
   with a removable CD-ROM LUN backed by a small image (usb-storage, sr0 and
   an sg node on the host side).
2. When the host ejects the medium (START STOP UNIT with LoEj empties the
   LUN's ``file`` attribute; polled), the dongle leaves the bus and comes back
   with the record's target ids as the modem personality.
3. Modem personality, served on FunctionFS: three vendor-class (ff/ff/ff)
   interfaces with bulk in and out; the last one (the data port) also has an
   interrupt in endpoint, as on real dongles. Each interface is one port of
   fakemodem.FakeModem(["at", "silent", "at"]): bytes from the host's bulk out
   go to the port's pty, the modem's answers go back on bulk in (both ends
   raw). When the data port goes online (CONNECT) its line is handed to a
   peer pppd (the network: 10.64.64.64, gives 10.64.1.2 and DNS servers
   10.11.12.13/14) and a SERIAL_STATE notification on the interrupt endpoint
   raises DCD; the host dropping DTR ends the peer and the carrier.

Environment: PEER_NETNS runs the peer pppd in that network namespace;
PEER_PPPD_LOG is its log file.

Signals: SIGUSR1 unplugs (unbinds the UDC), SIGTERM unplugs and exits.
Prints one event line per step on stdout ("gadget: ...").
"""

import argparse
import os
import signal
import struct
import subprocess
import sys
import tarfile
import threading
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from fakemodem import FakeModem  # noqa: E402

CONFIGFS = "/sys/kernel/config/usb_gadget"

# FunctionFS (linux/usb/functionfs.h)
DESC_MAGIC_V2 = 3
STRINGS_MAGIC = 2
HAS_FS_DESC, HAS_HS_DESC = 1, 2
ALL_CTRL_RECIP, CONFIG0_SETUP = 64, 128
EV_BIND, EV_UNBIND, EV_ENABLE, EV_DISABLE, EV_SETUP = 0, 1, 2, 3, 4
EV_NAMES = {0: "BIND", 1: "UNBIND", 2: "ENABLE", 3: "DISABLE", 4: "SETUP", 5: "SUSPEND", 6: "RESUME"}


def say(text):
    print(f"gadget: {text}", flush=True)


def write(path, value):
    with open(path, "w") as f:
        f.write(value)


def read_record(pack, ids):
    """The usb-modeswitch-data record named VVVV:PPPP or VVVV:PPPP:<variant>
    (a file of the pack; VVVV:PPPP alone with no plain record: its first
    variant)."""
    with tarfile.open(pack) as tar:
        names = sorted(n for n in tar.getnames() if n == ids or n.startswith(ids + ":"))
        if not names:
            raise SystemExit(f"no record {ids} in {pack}")
        text = tar.extractfile(ids if ids in names else names[0]).read().decode("latin-1")
    rec = {}
    for line in text.splitlines():
        line = line.split("#", 1)[0].strip()
        if "=" in line:
            k, v = line.split("=", 1)
            rec[k.strip()] = v.strip().strip('"')
    return rec


def target_ids(rec, storage=None):
    """The first target ids of the record; a record that names none (only a
    TargetClass, or nothing) comes back with its storage ids, as such
    dongles do."""
    tp = rec.get("TargetProduct") or (rec.get("TargetProductList") or "").split(",")[0]
    if "TargetVendor" not in rec or not tp.strip():
        if storage is None:
            raise SystemExit("the record names no target ids")
        return storage
    return int(rec["TargetVendor"], 16), int(tp, 16)


# The messages usb_modeswitch sends itself, byte for byte (its own CBWs).
EJECT_CBWS = ("5553424387654321000000000000061e000000000000000000000000000000",
              "5553424397654321000000000000061b000000020000000000000000000000",
              "5553424387654321000000000001061e000000000000000000000000000000",
              "5553424397654321000000000001061b000000020000000000000000000000")
HUAWEI_NEW = {bytes.fromhex(h) for h in ("55534243123456780000000000000011062000000101000100000000000000",
                                         "55534243123456780000000000000011063000000000010000000000000000")}
OPTION_REZERO = bytes.fromhex("55534243123456780000000000000601000000000000000000000000000000")

# Switches by a control request on ep0: (bmRequestType, bRequest, wValue or
# None for any). The host side's request reaches the gadget through
# FunctionFS with FUNCTIONFS_ALL_CTRL_RECIP (device recipient too).
CONTROL_SWITCH = {
    "SierraMode": (0x40, 0x0b, 1),        # SWIMS SetSwocMode: modem
    "SonyMode": (0xc0, 0x11, 2),
    "QisdaMode": (0x40, 0x04, 0),
    "KobilMode": (0xc0, 0x88, 0),
    "GCTMode": (0xa1, 0xa0, 0),
    "BlackberryMode": (0xc0, 0xb1, 0),
    "PantechMode": (0x40, 0x70, None),
    "QuantaMode": (0xc0, 0xff, 0),
}
# What cannot be emulated on a gadget, with the reason.
NOT_EMULATED = {
    "HuaweiMode": "a standard SET_FEATURE (DEVICE_REMOTE_WAKEUP) to the device: the UDC answers it, the gadget never sees it",
    "MobileActionMode": "not yet: a HID SET_REPORT exchange with answers on an interrupt endpoint the storage "
                        "personality does not have",
    "CiscoMode": "not yet: usb_modeswitch's own message sequence for it is not taken into the simulated dongle",
    "SequansMode": "not yet: usb_modeswitch's own message sequence for it is not taken into the simulated dongle",
    "PantechMode=1": "the dongle switches itself once the storage driver is detached: nothing on the bus tells the gadget",
    "MessageEndpoint": "the gadget framework numbers a function's endpoints from the UDC's free ones in order "
                       "(dummy_hcd's first bulk out is 2): the storage function's cannot be 1, where the message goes",
    "Configuration=0": "no configuration asked for: what such a card does when usb_modeswitch sets it is not known here",
}


def method(rec):
    """The record's switch method, as the sweep counts them."""
    for k in ("HuaweiNewMode", "HuaweiMode", "OptionMode", "SierraMode", "SonyMode", "QisdaMode",
              "KobilMode", "GCTMode", "BlackberryMode", "PantechMode", "QuantaMode", "CiscoMode",
              "MobileActionMode", "SequansMode"):
        if rec.get(k, "0") not in ("0", ""):
            return k
    if rec.get("StandardEject") == "1":
        return "StandardEject"
    if rec.get("MessageContent"):
        return "MessageContent"
    if "Configuration" in rec:
        return "Configuration"
    return "none"


def strings(name):
    """Manufacturer, product and the INQUIRY vendor/product of the storage
    personality: a variant's own (":uMa=", ":uPr=", ":sVe=", ":sMo=") so that
    variants are told apart on the bus, neutral ones otherwise."""
    s = {"uMa": "Mobile Broadband", "uPr": "USB Storage", "sVe": "USBModem", "sMo": "Mass Storage", "sRe": "2.31"}
    for part in name.split(":")[2:]:
        k, _, v = part.partition("=")
        if k in s:
            s[k] = v
    return s


class Gadget:
    def __init__(self, udc, vid, pid, target, name="", honour_eject=False):
        self.udc = udc
        self.strings = strings(name)
        self.honour_eject = honour_eject
        self.by_config = False
        self.g = f"{CONFIGFS}/dongle"
        self.vid, self.pid = vid, pid
        self.target = target
        self.image = "/tmp/gadget-cd.iso"
        self.ffs = "/dev/ffs-dongle"
        self.ep0 = None
        self.modem = None
        self.stop = threading.Event()
        self.peer = None        # (pppd process, pty master) while the data port carries PPP
        self.data_port = len(self.PORTS) - 1
        self.ep_in = {}

    # ------------------------------------------------------------ configfs
    def _base(self, vid, pid, product, configs=(1,)):
        g = self.g
        os.makedirs(f"{g}/strings/0x409", exist_ok=True)
        write(f"{g}/idVendor", f"0x{vid:04x}")
        write(f"{g}/idProduct", f"0x{pid:04x}")
        write(f"{g}/bcdUSB", "0x0200")
        write(f"{g}/bcdDevice", "0x0000")
        write(f"{g}/strings/0x409/manufacturer", self.strings["uMa"])
        write(f"{g}/strings/0x409/product", product or self.strings["uPr"])
        write(f"{g}/strings/0x409/serialnumber", "P671A2TMD000000")
        for c in configs:
            os.makedirs(f"{g}/configs/c.{c}/strings/0x409", exist_ok=True)
            write(f"{g}/configs/c.{c}/strings/0x409/configuration", "dongle")
            write(f"{g}/configs/c.{c}/MaxPower", "500")

    def bind(self):
        write(f"{self.g}/UDC", self.udc)

    def unbind(self):
        try:
            if open(f"{self.g}/UDC").read().strip():
                write(f"{self.g}/UDC", "\n")
        except OSError:
            pass

    def reset(self):
        """Removes what an earlier run left of the gadget."""
        g = self.g
        if not os.path.isdir(g):
            return
        self.unbind()
        for c in os.listdir(f"{g}/configs"):
            cfg = f"{g}/configs/{c}"
            for name in os.listdir(cfg):
                if os.path.islink(f"{cfg}/{name}"):
                    os.unlink(f"{cfg}/{name}")
            if os.path.isdir(f"{cfg}/strings/0x409"):
                os.rmdir(f"{cfg}/strings/0x409")
            os.rmdir(cfg)
        for mnt in (self.ffs, "/dev/ffs-mbim", "/dev/ffs-storage"):
            if os.path.ismount(mnt):
                os.system(f"umount {mnt}")
        for name in os.listdir(f"{g}/functions"):
            os.rmdir(f"{g}/functions/{name}")
        os.rmdir(f"{g}/strings/0x409")
        os.rmdir(g)

    def storage(self):
        self.reset()
        with open(self.image, "wb") as f:
            f.truncate(2048 * 512)  # a CD-ROM LUN needs at least 300 frames
        self._base(self.vid, self.pid, None)
        fn = f"{self.g}/functions/mass_storage.0"
        os.makedirs(fn, exist_ok=True)
        st = self.strings
        write(f"{fn}/lun.0/inquiry_string", f"{st['sVe']:<8.8}{st['sMo']:<16.16}{st['sRe']:<4.4}")
        write(f"{fn}/lun.0/removable", "1")
        write(f"{fn}/lun.0/cdrom", "1")
        write(f"{fn}/lun.0/file", self.image)
        os.symlink(fn, f"{self.g}/configs/c.1/mass_storage.0")
        self.bind()
        say(f"plugged as storage {self.vid:04x}:{self.pid:04x} (CD-ROM LUN)")

    # ------------------------------------------------------------ storage on FunctionFS
    # The kernel's mass-storage function rejects a CBW whose command length is
    # over 16 (the 17-byte command of Huawei's switch message): records that
    # switch by a message get a bulk-only transport served from here.
    def storage_ffs(self, rec):
        self.reset()
        msgs = [rec[k] for k in ("MessageContent", "MessageContent2", "MessageContent3") if rec.get(k)]
        # A sequence switches on its last message, byte for byte (the CBW's
        # tag too: the kernel's own commands never match it).
        self.switch_msgs = {bytes.fromhex(msgs[-1])} if msgs else set()
        if rec.get("HuaweiNewMode") == "1":
            self.switch_msgs |= HUAWEI_NEW
        # Option's dongles switch on a REZERO UNIT, whoever sends it:
        # usb_modeswitch, or usb-storage's own Option probe (it sends one of
        # its own when the INQUIRY vendor is "Option", then fails the probe).
        self.rezero = rec.get("OptionMode") == "1"
        if self.rezero:
            self.switch_msgs.add(OPTION_REZERO)
        self.eject = rec.get("StandardEject") == "1" or self.honour_eject
        self.controls = [CONTROL_SWITCH[k] for k in CONTROL_SWITCH if rec.get(k, "0") not in ("0", "")]
        self.sierra = "SierraMode" in rec
        self.switched = threading.Event()
        self._base(self.vid, self.pid, None)
        intf = struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0)
        fs, hs = ([intf, struct.pack("<BBBBHB", 7, 5, 0x81, 2, mp, 0), struct.pack("<BBBBHB", 7, 5, 0x02, 2, mp, 0)]
                  for mp in (64, 512))
        ep0, mnt = self._ffs("storage", 1, fs, hs, ALL_CTRL_RECIP | CONFIG0_SETUP)
        self.storage_ep0 = ep0
        threading.Thread(target=self._storage_ep0, args=(ep0,), daemon=True).start()
        self.bind()
        threading.Thread(target=self._bot, args=(f"{mnt}/ep1", f"{mnt}/ep2"), daemon=True).start()
        say(f"plugged as storage {self.vid:04x}:{self.pid:04x} (CD-ROM, bulk-only transport on FunctionFS)")

    def _switch_soon(self, why):
        """The dongle leaves the bus a moment after the request that switched
        it (its answer goes out first)."""
        say(f"switch: {why}")
        threading.Timer(0.3, self.switched.set).start()

    def _storage_ep0(self, ep0):
        while not self.switched.is_set():
            try:
                ev = os.read(ep0, 12 * 4)
            except OSError:
                return
            for k in range(0, len(ev), 12):
                if ev[k + 8] != EV_SETUP:
                    continue
                rt, req, val, idx, length = struct.unpack("<BBHHH", ev[k:k + 8])
                answer = None
                if (rt, req) == (0xa1, 0xfe):
                    answer = bytes(length)  # GET MAX LUN: 0 (one LUN)
                elif (rt, req) == (0x21, 0xff):
                    answer = b""  # bulk-only reset
                elif self.sierra and (rt, req) == (0xc0, 0x0a):
                    # SWIMS GetSwocInfo, asked by usb-storage's own Sierra
                    # probe: revision 1, no Linux package on the CD-ROM (so
                    # the kernel itself asks for the modem).
                    answer = bytes([1] + [0] * 63)[:length]
                else:
                    for crt, creq, cval in self.controls:
                        if (rt, req) == (crt, creq) and (cval is None or cval == val):
                            answer = bytes(length) if rt & 0x80 else b""
                            self._switch_soon(f"control request {rt:02x} {req:02x} value {val:04x}")
                if answer is None:
                    say(f"control request {rt:02x} {req:02x} {val:04x} {idx:04x} {length}: stalled")
                    try:  # the wrong direction stalls
                        os.read(ep0, 0) if rt & 0x80 else os.write(ep0, b"")
                    except OSError:
                        pass
                    continue
                try:
                    if rt & 0x80:
                        os.write(ep0, answer)
                    else:
                        os.read(ep0, length)
                except OSError:
                    pass

    def _bot(self, ep_in, ep_out):
        fin = os.open(ep_in, os.O_WRONLY)
        fout = os.open(ep_out, os.O_RDONLY)
        sense = (0, 0, 0)
        blocks = 300
        st = self.strings
        inquiry = f"{st['sVe']:<8.8}{st['sMo']:<16.16}{st['sRe']:<4.4}".encode("latin-1")
        while not self.switched.is_set():
            try:
                cbw = os.read(fout, 512)
            except OSError:
                time.sleep(0.05)
                continue
            if cbw in self.switch_msgs:
                say(f"switch message received: {cbw.hex()}")
                if len(cbw) == 31 and cbw[:4] == b"USBC":
                    tag = struct.unpack("<I", cbw[4:8])[0]
                    threading.Thread(target=self._csw, args=(fin, tag), daemon=True).start()
                self._switch_soon("bulk message")
                return
            if len(cbw) != 31 or cbw[:4] != b"USBC":
                say(f"bulk message taken: {cbw.hex()}")
                continue
            tag, length, flags, _lun, cblen = struct.unpack("<IIBBB", cbw[4:15])
            cb = cbw[15:31]
            op, data, status = cb[0], b"", 0
            if op == 0x01 and self.rezero:
                threading.Thread(target=self._csw, args=(fin, tag), daemon=True).start()
                self._switch_soon("REZERO UNIT")
                return
            if op == 0x12:    # INQUIRY
                data = bytes([5, 0x80, 0, 1, 31, 0, 0, 0]) + inquiry
            elif op == 0x00 or op in (0x1e, 0x1b):  # TEST UNIT READY, PREVENT/ALLOW, START STOP
                if op == 0x1b and cb[4] & 0x02 and not cb[4] & 0x01 and self.eject:
                    threading.Thread(target=self._csw, args=(fin, tag), daemon=True).start()
                    say("ejected (START STOP UNIT)")
                    self._switch_soon("eject")
                    return
            elif op == 0x25:  # READ CAPACITY(10)
                data = struct.pack(">II", blocks - 1, 2048)
            elif op == 0x28:  # READ(10)
                data = bytes(2048 * struct.unpack(">H", cb[7:9])[0])
            elif op == 0x03:  # REQUEST SENSE
                data = bytes([0x70, 0, sense[0], 0, 0, 0, 0, 10, 0, 0, 0, 0, sense[1], sense[2], 0, 0, 0, 0])
                sense = (0, 0, 0)
            elif op in (0x1a, 0x5a):  # MODE SENSE(6)/(10): header only
                data = bytes([3, 0, 0x80, 0]) if op == 0x1a else bytes([0, 6, 0, 0, 0x80, 0, 0, 0])
            else:
                say(f"unsupported command {cb[:max(1, min(cblen, 16))].hex()}: CHECK CONDITION")
                status, sense = 1, (5, 0x20, 0)  # ILLEGAL REQUEST, INVALID COMMAND OPERATION CODE
            if flags & 0x80 and length:
                data = data[:length]
                try:
                    os.write(fin, data + bytes(length - len(data)) if status else data)
                except OSError:
                    pass
                residue = length - len(data) if not status else length
            elif length:
                os.read(fout, length)  # an OUT data phase: taken and dropped
                residue = 0
            else:
                residue = 0
            try:
                os.write(fin, struct.pack("<4sIIB", b"USBS", tag, residue, status))
            except OSError:
                pass

    def _csw(self, fin, tag):
        """A good status for the command that switched; the host may never
        read it (the dongle leaves the bus)."""
        try:
            os.write(fin, struct.pack("<4sIIB", b"USBS", tag, 0, 0))
        except OSError:
            pass

    def drop_storage_ffs(self):
        self.unbind()
        os.unlink(f"{self.g}/configs/c.1/ffs.storage")
        os.close(self.storage_ep0)
        os.system("umount /dev/ffs-storage")
        os.rmdir(f"{self.g}/functions/ffs.storage")

    def wait_eject(self, timeout):
        lun = f"{self.g}/functions/mass_storage.0/lun.0/file"
        end = time.monotonic() + timeout
        while time.monotonic() < end and not self.stop.is_set():
            if not open(lun).read().strip():
                return True
            time.sleep(0.1)
        return False

    def drop_storage(self):
        self.unbind()
        os.unlink(f"{self.g}/configs/c.1/mass_storage.0")
        os.rmdir(f"{self.g}/functions/mass_storage.0")

    # ------------------------------------------------------------ modem
    # Ports: (interrupt endpoint?) per interface; the last is the data port.
    PORTS = (False, False, True)

    def _descriptors(self, maxpacket):
        out = []
        ep = 1
        for i, intr in enumerate(self.PORTS):
            n = 3 if intr else 2
            out.append(struct.pack("<BBBBBBBBB", 9, 4, i, 0, n, 0xFF, 0xFF, 0xFF, 0))
            if intr:
                out.append(struct.pack("<BBBBHB", 7, 5, 0x80 | ep, 3, 10, 5 if maxpacket == 64 else 9))
                ep += 1
            out.append(struct.pack("<BBBBHB", 7, 5, 0x80 | ep, 2, maxpacket, 0))
            out.append(struct.pack("<BBBBHB", 7, 5, ep + 1, 2, maxpacket, 0))
            ep += 2
        return out

    def _ffs(self, name, config, fs, hs, flags=0):
        """A FunctionFS function NAME in configuration CONFIG, its interface
        and endpoint descriptors (full and high speed, lists of descriptors)
        written: its ep0 and mount point."""
        fn = f"{self.g}/functions/ffs.{name}"
        os.makedirs(fn, exist_ok=True)
        mnt = f"/dev/ffs-{name}"
        os.makedirs(mnt, exist_ok=True)
        if not os.path.ismount(mnt):
            os.system(f"mount -t functionfs {name} {mnt}")
        ep0 = os.open(f"{mnt}/ep0", os.O_RDWR)
        body = struct.pack("<II", len(fs), len(hs)) + b"".join(fs) + b"".join(hs)
        os.write(ep0, struct.pack("<III", DESC_MAGIC_V2, 12 + len(body), HAS_FS_DESC | HAS_HS_DESC | flags) + body)
        os.write(ep0, struct.pack("<IIII", STRINGS_MAGIC, 16, 0, 0))  # no strings
        os.symlink(fn, f"{self.g}/configs/c.{config}/ffs.{name}")
        return ep0, mnt

    def mbim_dummy(self, config):
        """A configuration whose one interface is MBIM's (02/0e): the one the
        host's kernel takes, no driver of this kernel binds it; the modem's
        ports are in another configuration, the one the record asks for."""
        intf = struct.pack("<BBBBBBBBB", 9, 4, 0, 0, 1, 0x02, 0x0e, 0x00, 0)
        ep0, _ = self._ffs("mbim", config, [intf, struct.pack("<BBBBHB", 7, 5, 0x81, 3, 64, 5)],
                           [intf, struct.pack("<BBBBHB", 7, 5, 0x81, 3, 64, 9)])

        def loop():
            while True:
                try:
                    ev = os.read(ep0, 12 * 4)
                except OSError:
                    return
                for k in range(0, len(ev), 12):
                    if ev[k + 8] == EV_SETUP:
                        try:  # stalled: the wrong direction
                            os.read(ep0, 0) if ev[k] & 0x80 else os.write(ep0, b"")
                        except OSError:
                            pass
        threading.Thread(target=loop, daemon=True).start()

    def modem_personality(self, config=1):
        """The modem's ports in configuration CONFIG; another one than 1: the
        dongle of a record that switches by a configuration alone, plugged
        so (its configuration 1, or 2 when the modem's is 1, is MBIM's)."""
        tv, tp = self.target
        dummy = None
        if config != 1 or self.by_config:
            dummy = 2 if config == 1 else 1
            self.reset()
        self._base(tv, tp, "ZTE WCDMA Technologies MSM", (config,) if dummy is None else (config, dummy))
        if dummy is not None:
            self.mbim_dummy(dummy)
        self.ep0, _ = self._ffs("dongle", config, self._descriptors(64), self._descriptors(512))
        # Endpoint files, in the order of the endpoints above.
        files, k = [], 1
        for intr in self.PORTS:
            port = {}
            if intr:
                port["intr"] = f"{self.ffs}/ep{k}"
                k += 1
            port["in"], port["out"] = f"{self.ffs}/ep{k}", f"{self.ffs}/ep{k + 1}"
            k += 2
            files.append(port)
        self.modem = FakeModem(["at", "silent", "at"], manufacturer="ZTE", model="MF110")
        threading.Thread(target=self._ep0_loop, daemon=True).start()
        self.bind()
        for i, port in enumerate(files):
            self._bridge(i, port)
        say(f"re-enumerated as modem {tv:04x}:{tp:04x} (3 ff/ff/ff ports, interrupt on port 2)")

    def _ep0_loop(self):
        while not self.stop.is_set():
            try:
                ev = os.read(self.ep0, 12 * 4)
            except OSError:
                return
            for k in range(0, len(ev), 12):
                setup, typ = ev[k:k + 8], ev[k + 8]
                if typ != EV_SETUP:
                    say(f"ffs {EV_NAMES.get(typ, typ)}")
                    continue
                rt, req, val, idx, length = struct.unpack("<BBHHH", setup)
                if rt & 0x80:
                    os.write(self.ep0, bytes(length))
                else:
                    os.read(self.ep0, length)
                if (rt, req) == (0x21, 0x22):
                    say(f"port {idx}: SET_CONTROL_LINE_STATE DTR={val & 1} RTS={val >> 1 & 1}")
                    if not val & 1 and idx == self.data_port and self.peer:
                        self._stop_peer(idx, "DTR dropped")

    def _bridge(self, i, port):
        p = self.modem.port(i)
        fd = os.open(p.slave, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)

        def host_to_modem():
            f = os.open(port["out"], os.O_RDONLY)
            while not self.stop.is_set():
                try:
                    data = os.read(f, 16384)
                except OSError:
                    time.sleep(0.05)
                    continue
                peer = self.peer if i == self.data_port else None
                try:
                    os.write(peer[1] if peer else fd, data)
                except OSError:
                    pass

        def modem_to_host():
            while not self.stop.is_set():
                try:
                    data = os.read(fd, 16384)
                except OSError:
                    return
                self._to_host(i, data)

        self.ep_in[i] = os.open(port["in"], os.O_WRONLY)
        for fn in (host_to_modem, modem_to_host):
            threading.Thread(target=fn, daemon=True).start()
        if "intr" in port:
            threading.Thread(target=self._carrier, args=(i, p, port["intr"]), daemon=True).start()

    def _to_host(self, i, data):
        try:
            os.write(self.ep_in[i], data)
        except OSError as e:
            say(f"port {i}: bulk in: {e}")

    # ------------------------------------------------------------ the network
    def _start_peer(self, i):
        """After CONNECT the data port's line goes to a peer pppd, the network
        side: it gives the addresses and DNS servers."""
        master, slave = os.openpty()
        tty.setraw(slave)
        name = os.ttyname(slave)
        netns = os.environ.get("PEER_NETNS")  # the network in a namespace of its own
        proc = subprocess.Popen(
            (["ip", "netns", "exec", netns] if netns else []) + ["pppd", name, "115200", "nodetach", "noauth", "local", "nodefaultroute", "noipdefault",
             "nocrtscts", "10.64.64.64:10.64.1.2", "ms-dns", "10.11.12.13", "ms-dns", "10.11.12.14",
             "ifname", "peer0", "lcp-echo-interval", "0",
             "logfile", os.environ.get("PEER_PPPD_LOG", "/dev/null"), "debug"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.peer = (proc, master, slave)  # slave held: a master read sees EIO while no one holds it
        say(f"port {i}: CONNECT, line handed to a peer pppd (pid {proc.pid})")

        def peer_to_host():
            while True:
                try:
                    data = os.read(master, 16384)
                except OSError:
                    return
                if not data:
                    return
                self._to_host(i, data)
        threading.Thread(target=peer_to_host, daemon=True).start()

    def _stop_peer(self, i, why):
        peer, self.peer = self.peer, None
        if not peer:
            return
        peer[0].terminate()
        try:
            peer[0].wait(5)
        except subprocess.TimeoutExpired:
            peer[0].kill()
        os.close(peer[1])
        os.close(peer[2])
        self.modem.hangup(i)
        say(f"port {i}: {why}: peer pppd ended, NO CARRIER")

    def _carrier(self, i, p, path):
        """SERIAL_STATE on the interrupt endpoint when the port's carrier changes."""
        f = os.open(path, os.O_WRONLY)
        online = None
        while not self.stop.is_set():
            if p.online and not online and i == self.data_port and self.peer is None:
                time.sleep(0.3)  # the CONNECT line reaches the host first
                self._start_peer(i)
            if p.online != online:
                online = p.online
                state = 0x03 if online else 0x02  # DCD|DSR, DSR
                try:
                    os.write(f, struct.pack("<BBHHHH", 0xA1, 0x20, 0, i, 2, state))
                    say(f"port {i}: SERIAL_STATE DCD={int(online)}")
                except OSError:
                    online = None
            time.sleep(0.05)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--record", default="19d2:0053", help="VVVV:PPPP or a variant's file name")
    ap.add_argument("--pack", default="/usr/share/usb_modeswitch/configPack.tar.gz")
    ap.add_argument("--udc", default="dummy_udc.0")
    ap.add_argument("--target", help="VVVV:PPPP: modem ids instead of the record's")
    ap.add_argument("--honour-eject", action="store_true",
                    help="a SCSI eject also switches it, whatever the record's method")
    ap.add_argument("--eject-timeout", type=float, default=120)
    a = ap.parse_args()
    rec = read_record(a.pack, a.record)
    vid, pid = (int(x, 16) for x in a.record.split(":")[:2])
    target = tuple(int(x, 16) for x in a.target.split(":")) if a.target else target_ids(rec, (vid, pid))
    g = Gadget(a.udc, vid, pid, target, a.record, a.honour_eject)

    def unplug(sig, _frame):
        g.unbind()
        say("unplugged")
        if sig == signal.SIGTERM:
            g.stop.set()
            os._exit(0)

    signal.signal(signal.SIGUSR1, unplug)
    signal.signal(signal.SIGTERM, unplug)
    how = method(rec)
    if how in NOT_EMULATED:
        say(f"{how} is not emulated: {NOT_EMULATED[how]}")
    if how == "PantechMode" and rec["PantechMode"] == "1":
        say(f"PantechMode=1 is not emulated: {NOT_EMULATED['PantechMode=1']}")
    if int(rec.get("MessageEndpoint", "0x02"), 16) & 0x7f != 2:
        say(f"MessageEndpoint={rec['MessageEndpoint']} is not emulated: {NOT_EMULATED['MessageEndpoint']}")
    if how == "Configuration":
        n = int(rec["Configuration"])
        if n < 1:
            say(f"Configuration={n} is not emulated: {NOT_EMULATED['Configuration=0']}")
            return 1
        g.by_config = True
        g.target = (vid, pid) if not a.target else g.target
        g.modem_personality(n)
        say(f"plugged with the modem in configuration {n}")
        while True:
            signal.pause()
    if how == "StandardEject":
        # The kernel's own mass-storage function: it honours the eject.
        g.storage()
        if not g.wait_eject(a.eject_timeout):
            say("never ejected")
            return 1
        say("ejected: leaving the bus")
        g.drop_storage()
    else:
        g.storage_ffs(rec)
        if not g.switched.wait(a.eject_timeout):
            say("never switched")
            return 1
        say("switched: leaving the bus")
        g.drop_storage_ffs()
    time.sleep(0.5)
    g.modem_personality()
    while True:
        signal.pause()


if __name__ == "__main__":
    sys.exit(main())
