"""The kernel's side of the story, for the timeline and the logs.

    python3 watch.py T0 OUTDIR

Prints the kernel's lines about USB storage, SCSI, option, ttyUSB and PPP as
"T+<s> kernel: <line>" (seconds since T0, a /proc/uptime value) and writes
every uevent the kernel sends (netlink, as mdev -d and udev get them) to
OUTDIR/uevents.log: "T+<s> ACTION@DEVPATH" then its variables in the kernel's
order.
"""
import os
import re
import selectors
import socket
import sys

t0 = float(sys.argv[1])
out = sys.argv[2]
SHOW = re.compile(r"usb-storage|scsi|sr0|sr 0|option|ttyUSB|GSM modem|USB disconnect|"
                  r"New USB device found|PPP|ppp|usb 1-1: new")


def now():
    return float(open("/proc/uptime").read().split()[0]) - t0


kmsg = os.open("/dev/kmsg", os.O_RDONLY | os.O_NONBLOCK)
os.lseek(kmsg, 0, os.SEEK_END)
nl = socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 15)  # NETLINK_KOBJECT_UEVENT
nl.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
nl.bind((0, 1))
log = open(f"{out}/uevents.log", "w")
sel = selectors.DefaultSelector()
sel.register(kmsg, selectors.EVENT_READ, "k")
sel.register(nl, selectors.EVENT_READ, "u")
while True:
    for key, _ in sel.select():
        if key.data == "k":
            try:
                rec = os.read(kmsg, 8192).decode("utf-8", "replace")
            except BlockingIOError:
                continue
            except OSError:  # EPIPE: overwritten records
                continue
            head, _, text = rec.partition(";")
            text = text.split("\n", 1)[0]
            if SHOW.search(text):
                usec = int(head.split(",")[2])
                print(f"T+{usec / 1e6 - t0:6.2f} kernel: {text}", flush=True)
        else:
            msg = nl.recv(65536)
            parts = msg.split(b"\0")
            if b"@" not in parts[0]:
                continue  # libudev's own messages
            log.write(f"T+{now():6.2f} {parts[0].decode()}\n")
            for p in parts[1:]:
                if p:
                    log.write(f"  {p.decode('utf-8', 'replace')}\n")
            log.flush()
