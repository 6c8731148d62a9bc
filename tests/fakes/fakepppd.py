#!/usr/bin/python3
"""A fake pppd for the simulated router, installed on PATH as ``pppd245``.

It keeps pppd's contract as celld relies on it, and nothing more:

- Started as ``pppd245 file <options file> [-d]``. The options file is read
  as pppd reads it (words, double or single quotes, backslash escapes, "#"
  comments) and checked against pppd's options: an unknown option, a missing
  or bad argument exits with status 2 ("In file ...: unrecognized option"),
  as the real pppd does, with its complaint on standard error. When
  Debian's pppd is installed, the file is also
  given to ``pppd file <f> dryrun`` and refused when that says status 2.
- The serial device (the last word naming a path) is locked with
  ``/var/lock/LCK..<tty>`` (a second pppd on the same port exits with 8
  "Device is locked") and opened.
- The ``connect`` program runs through ``/bin/sh -c`` with the device on its
  standard input and output. A non-zero status ends pppd with status 8
  ("Connect script failed").
- The link comes up: a point-to-point interface named by ``ifname`` (a tun
  device) gets the local and peer addresses and is set UP; then
  ``/etc/ppp/ip-up <if> <tty> <speed> <local> <peer> ""`` runs with PPP's
  environment (IFNAME, IPLOCAL, IPREMOTE, DEVICE, SPEED, PPPD_PID, and DNS1,
  DNS2, USEPEERDNS when ``usepeerdns`` is set).
- Without ``nodetach``/``updetach`` it leaves its caller's session and
  process group (``setsid``), as pppd does when it detaches: it outlives the
  process that started it and a signal to that process's group.
- SIGTERM, SIGINT or SIGHUP: ``/etc/ppp/ip-down`` runs (when ip-up ran; after
  ip-up has finished), the interface is removed, the lock released, status 5.
- ``demand``: the interface is UP at once with placeholder addresses (local
  10.112.112.112, peer from "local:peer" or 10.112.112.113) and a default
  route; the first packet sent into it starts the connect program and the
  link; after ``idle`` seconds without packets the link goes down (ip-down)
  and the interface waits for traffic again.
- While the link is up, ICMP echo requests to the peer are answered (and the
  DNS queries of the ``dns_answers`` knob).

Every absolute path (options file, device, lock, scripts, log) is taken under
``CELLD_ROOT`` as the program under test takes its own. The process links its
``/proc`` entry into ``$CELLD_ROOT/proc`` so that celld's process search sees
it. It refuses to run in the host's network namespace: interfaces are only
ever made inside a namespace the test created (one that holds only lo and PPP
interfaces, or the one named by FAKEPPPD_NETNS).

Knobs: ``$CELLD_ROOT/var/fakepppd.json`` (read at start), all optional:
``connect_fails`` (the connect step fails whatever the program says),
``never_up`` (connect succeeds, the link never comes up; pppd waits),
``if_down`` (connect succeeds, the interface is made but never set UP: the
link's negotiation never ends; pppd waits),
``if_linger`` (seconds: the interface outlives pppd that long after its end,
as a network device the kernel cannot free at once does),
``drop_after`` (seconds: the peer hangs up, ip-down, status 16),
(outside ``demand``, the serial line failing - the modem vanished - ends
pppd the same way: "hangup", ip-down, status 16),
``slow_die`` (seconds to wait after SIGTERM before stopping),
``unknown`` (option words this build of pppd does not know: refused as
"unrecognized option"),
``local``, ``remote`` (addresses, default 10.64.1.2 / 10.64.64.64),
``dns1``, ``dns2`` (the peer's DNS servers, default 10.11.12.13 / 10.11.12.14),
``dns_answers`` (name -> IPv4 address: while the link is up, those servers
answer A queries for these names, with a TTL of 0: the provider's network
behind the link).

Log: one line per event in ``$CELLD_ROOT/var/fakepppd.log``:
``start <pid> <argv...>``, ``refused <reason>``, ``locked <pid>``,
``connect <status>``, ``down <if>``, ``up <if> <local> <peer>``, ``ip-up``, ``ip-down``,
``demand-wait``, ``packet``, ``idle``, ``drop``, ``hangup``, ``term``, ``exit <pid> <status>``.
"""

import fcntl
import json
import os
import select
import signal
import socket
import struct
import subprocess
import sys
import time

ROOT = os.environ.get("CELLD_ROOT", "")
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000

# pppd's options with the number and kind of arguments the real one takes.
OPTIONS = {
    "name": "str", "user": "str", "password": "str", "remotename": "str",
    "connect": "str", "disconnect": "str", "logfile": "str", "ifname": "str",
    "ipparam": "str", "idle": "int", "mtu": "int", "mru": "int", "holdoff": "int",
    "maxfail": "int", "lcp-echo-interval": "int", "lcp-echo-failure": "int",
    "ipcp-accept-remote": None, "ipcp-accept-local": None, "demand": None,
    "defaultroute": None, "noipdefault": None, "lock": None, "novj": None,
    "novjccomp": None, "usepeerdns": None, "noauth": None, "persist": None,
    "nodetach": None, "debug": None, "crtscts": None, "modem": None, "local": None,
    "nocrtscts": None, "noccp": None, "nobsdcomp": None, "nodeflate": None,
    "noipv6": None, "hide-password": None, "updetach": None,
}


def path(p):
    if ROOT and p.startswith("/") and not p.startswith(ROOT + "/"):
        return ROOT + p
    return p


LOG = path("/var/fakepppd.log")


def log(text):
    with open(LOG, "a") as f:
        f.write(text + "\n")


def words_of(text):
    """pppd's word reader: blanks separate, quotes group, backslash escapes,
    "#" at the start of a word comments out the rest of the line."""
    words, i, n = [], 0, len(text)
    while i < n:
        c = text[i]
        if c.isspace():
            i += 1
            continue
        if c == "#":
            while i < n and text[i] != "\n":
                i += 1
            continue
        w, quote = "", None
        while i < n:
            c = text[i]
            if quote:
                if c == quote:
                    quote = None
                    i += 1
                    continue
            elif c in "\"'":
                quote = c
                i += 1
                continue
            elif c.isspace():
                break
            if c == "\\" and i + 1 < n:
                d = text[i + 1]
                if d in "01234567":
                    j = i + 1
                    while j < n and j < i + 4 and text[j] in "01234567":
                        j += 1
                    w += chr(int(text[i + 1:j], 8))
                    i = j
                    continue
                w += {"n": "\n", "t": "\t", "r": "\r"}.get(d, d)
                i += 2
                continue
            w += c
            i += 1
        if quote:
            raise ValueError("unterminated quoted string")
        words.append(w)
    return words


def is_ip(text):
    parts = text.split(".")
    return len(parts) == 4 and all(p.isdigit() and int(p) < 256 for p in parts)


def parse(words, unknown=()):
    """The options as a dict, the device and the "local:peer" pair; raises
    ValueError with pppd's complaint. Options in unknown are not known to
    this build of pppd."""
    opts, device, pair, speed = {}, None, None, None
    i = 0
    while i < len(words):
        w = words[i]
        if w in OPTIONS and w not in unknown:
            kind = OPTIONS[w]
            if kind is None:
                opts[w] = True
                i += 1
                continue
            if i + 1 >= len(words):
                raise ValueError(f"too few parameters for option '{w}'")
            v = words[i + 1]
            if kind == "int":
                try:
                    v = int(v, 0)
                except ValueError:
                    raise ValueError(f"invalid numeric parameter '{v}' for {w} option")
            opts[w] = v
            i += 2
            continue
        if w.startswith("/"):
            device = w
        elif w.isdigit():
            speed = int(w)
        elif ":" in w and all(p == "" or is_ip(p) for p in w.split(":", 1)):
            pair = w.split(":", 1)
        else:
            raise ValueError(f"unrecognized option '{w}'")
        i += 1
    return opts, device, pair, speed


def real_pppd_refuses(cfg, device):
    """Debian's pppd's verdict on the options file (None: accepted or no
    pppd). The device is named by its path in the sandbox, as pppd checks
    that it exists."""
    exe = next((e for e in ("/usr/sbin/pppd", "/sbin/pppd") if os.path.exists(e)), None)
    if not exe:
        return None
    with open(cfg) as f:
        text = f.read()
    check = cfg + ".dryrun"
    if device and path(device) != device:
        text = "\n".join(path(device) if line.strip() == device else line
                         for line in text.split("\n"))
    with open(check, "w") as f:
        f.write(text)
    try:
        r = subprocess.run([exe, "file", check, "dryrun"], capture_output=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return None
    finally:
        os.unlink(check)
    if r.returncode == 2:
        return r.stderr.decode(errors="replace").strip().replace("\n", " ")
    return None


class Pppd:
    def __init__(self, argv):
        self.argv = argv
        self.knobs = {}
        self.tun = None
        self.up = False
        self.ipup = None
        self.ifname = "ppp0"
        self.stop = False
        self.lock = None
        self.tty = None
        self.last_packet = time.monotonic()

    # ---- outside things
    def load_knobs(self):
        try:
            with open(path("/var/fakepppd.json")) as f:
                self.knobs = json.load(f)
        except (OSError, ValueError):
            self.knobs = {}

    def refuse(self, reason, status):
        """Ends as pppd does on a bad start: its complaint on standard error."""
        log(f"refused {reason}")
        try:
            sys.stderr.write(f"pppd: {reason}\n")
            sys.stderr.flush()
        except OSError:
            pass
        self.exit(status)

    def exit(self, status):
        if self.lock:
            try:
                os.unlink(self.lock)
            except OSError:
                pass
        try:
            os.unlink(path(f"/proc/{os.getpid()}"))
        except OSError:
            pass
        log(f"exit {os.getpid()} {status}")
        sys.exit(status)

    def ip(self, *args):
        subprocess.run(["ip", *args], check=False, capture_output=True)

    def make_if(self, local, peer, up=True):
        fd = os.open("/dev/net/tun", os.O_RDWR)
        ifr = struct.pack("16sH", self.ifname.encode(), IFF_TUN | IFF_NO_PI)
        fcntl.ioctl(fd, TUNSETIFF, ifr)
        self.tun = fd
        self.set_addr(local, peer)
        if up:
            self.ip("link", "set", self.ifname, "up")

    def set_addr(self, local, peer):
        self.ip("addr", "flush", "dev", self.ifname)
        self.ip("addr", "add", local, "peer", peer, "dev", self.ifname)

    def remove_if(self):
        if self.tun is None:
            return
        linger = float(self.knobs.get("if_linger", 0))
        if linger > 0:
            # A process that is no pppd holds the device for a while.
            subprocess.Popen(["sleep", str(linger)], pass_fds=[self.tun], start_new_session=True,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
            os.close(self.tun)
            self.tun = None
            return
        os.close(self.tun)
        self.tun = None
        self.ip("link", "del", self.ifname)

    def script(self, name, local, peer):
        exe = path(f"/etc/ppp/{name}")
        if not os.access(exe, os.X_OK):
            return None
        env = dict(os.environ, IFNAME=self.ifname, IPLOCAL=local, IPREMOTE=peer,
                   DEVICE=self.device, SPEED=str(self.speed), PPPD_PID=str(os.getpid()),
                   PPPLOGNAME="root")
        if self.opts.get("usepeerdns"):
            env.update(DNS1=self.knobs.get("dns1", "10.11.12.13"),
                       DNS2=self.knobs.get("dns2", "10.11.12.14"), USEPEERDNS="1")
        log(name)
        return subprocess.Popen([exe, self.ifname, self.device, str(self.speed), local, peer, ""],
                                env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)

    # ---- the link
    def connect(self):
        prog = self.opts.get("connect")
        if prog is None:
            return True
        p = subprocess.Popen(["/bin/sh", "-c", prog], stdin=self.tty, stdout=self.tty,
                             stderr=subprocess.DEVNULL, start_new_session=True)
        while True:
            try:
                rc = p.wait(0.1)
                break
            except subprocess.TimeoutExpired:
                if self.stop:
                    # As pppd does: a signal ends the connect program too.
                    os.killpg(p.pid, signal.SIGTERM)
        ok = rc == 0 and not self.knobs.get("connect_fails") and not self.stop
        log(f"connect {rc}{'' if ok else ' failed'}")
        return ok

    def link_up(self):
        local = self.knobs.get("local", "10.64.1.2")
        peer = self.knobs.get("remote", "10.64.64.64")
        if self.tun is None:
            self.make_if(local, peer)
        else:
            self.set_addr(local, peer)
        self.up = True
        self.last_packet = time.monotonic()
        self.up_since = time.monotonic()
        log(f"up {self.ifname} {local} {peer}")
        self.ipup = self.script("ip-up", local, peer)

    def link_down(self):
        if not self.up:
            return
        self.up = False
        if self.ipup is not None:
            self.ipup.wait()
        p = self.script("ip-down", self.knobs.get("local", "10.64.1.2"),
                        self.knobs.get("remote", "10.64.64.64"))
        if p is not None:
            p.wait()

    def answer_echo(self, pkt):
        if len(pkt) < 28 or pkt[0] >> 4 != 4 or pkt[9] != 1:
            return
        ihl = (pkt[0] & 15) * 4
        if pkt[ihl] != 8:
            return
        out = bytearray(pkt)
        out[12:16], out[16:20] = pkt[16:20], pkt[12:16]
        out[ihl] = 0
        out[ihl + 2:ihl + 4] = b"\0\0"
        s = 0
        body = bytes(out[ihl:]) + (b"\0" if (len(out) - ihl) % 2 else b"")
        for k in range(0, len(body), 2):
            s += (body[k] << 8) + body[k + 1]
        while s >> 16:
            s = (s & 0xFFFF) + (s >> 16)
        out[ihl + 2:ihl + 4] = struct.pack("!H", ~s & 0xFFFF)
        os.write(self.tun, bytes(out))

    def answer_dns(self, pkt):
        """The provider's DNS servers behind the link (dns1, dns2): an A query
        for a name of the ``dns_answers`` knob is answered with its address."""
        answers = self.knobs.get("dns_answers") or {}
        servers = {self.knobs.get("dns1", "10.11.12.13"), self.knobs.get("dns2", "10.11.12.14")}
        if len(pkt) < 40 or pkt[0] != 0x45 or pkt[9] != 17 or socket.inet_ntoa(pkt[16:20]) not in servers:
            return
        udp, dns = pkt[20:28], pkt[28:]
        if udp[2:4] != b"\0\x35" or len(dns) < 17:
            return
        labels, i = [], 12
        while i < len(dns) and dns[i]:
            labels.append(dns[i + 1:i + 1 + dns[i]].decode("latin-1"))
            i += 1 + dns[i]
        question = dns[12:i + 5]
        addr = answers.get(".".join(labels))
        if addr is None or question[-4:] != b"\0\x01\0\x01":
            return
        reply = (dns[:2] + b"\x81\x80" + struct.pack("!HHHH", 1, 1, 0, 0) + question +
                 b"\xc0\x0c" + struct.pack("!HHIH", 1, 1, 0, 4) + socket.inet_aton(addr))
        body = udp[2:4] + udp[0:2] + struct.pack("!HH", 8 + len(reply), 0) + reply
        head = bytearray(struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(body), 0, 0, 64, 17, 0,
                                     pkt[16:20], pkt[12:16]))
        s = sum(struct.unpack("!10H", head))
        while s >> 16:
            s = (s & 0xFFFF) + (s >> 16)
        head[10:12] = struct.pack("!H", ~s & 0xFFFF)
        os.write(self.tun, bytes(head) + body)

    def hung_up(self):
        """The serial line is gone (the modem vanished): reading it fails or
        ends. Other bytes from the modem are dropped."""
        try:
            return os.read(self.tty, 4096) == b""
        except BlockingIOError:
            return False
        except OSError:
            return True

    def modem_hangup(self):
        log("hangup")
        self.link_down()
        self.remove_if()
        self.exit(16)

    def serve(self, demand):
        """Runs until a signal, the peer's hang-up, or (demand) idle."""
        idle = self.opts.get("idle", 0)
        drop = self.knobs.get("drop_after")
        while not self.stop:
            watch = [self.tun] if demand else [self.tun, self.tty]
            r, _, _ = select.select(watch, [], [], 0.2)
            now = time.monotonic()
            if self.tty in r and not demand and self.hung_up():
                self.modem_hangup()
            if self.tun in r:
                try:
                    pkt = os.read(self.tun, 65536)
                except OSError:
                    continue
                if self.up:
                    self.last_packet = now
                    self.answer_echo(pkt)
                    self.answer_dns(pkt)
                elif demand:
                    log("packet")
                    if self.connect() and not self.knobs.get("never_up"):
                        self.link_up()
                continue
            if self.up and drop is not None and now - self.up_since >= drop:
                log("drop")
                self.link_down()
                self.remove_if()
                self.exit(16)
            if self.up and demand and idle > 0 and now - self.last_packet >= idle:
                log("idle")
                self.link_down()
                self.set_addr("10.112.112.112", self.placeholder_peer)
                log("demand-wait")

    def run(self):
        log(f"start {os.getpid()} {' '.join(self.argv)}")
        if len(self.argv) < 3 or self.argv[1] != "file":
            self.refuse("usage", 2)
        cfg = path(self.argv[2])
        extra = self.argv[3:]
        if any(w != "-d" for w in extra):
            self.refuse(f"unrecognized option '{extra[0]}'", 2)
        self.load_knobs()
        try:
            with open(cfg) as f:
                self.opts, device, pair, speed = parse(words_of(f.read()), self.knobs.get("unknown", ()))
        except (OSError, ValueError) as e:
            self.refuse(f"In file {cfg}: {e}", 2)
        complaint = real_pppd_refuses(cfg, device)
        if complaint:
            self.refuse(f"by pppd: {complaint}", 2)
        if not self.private_netns():
            log("refused: not in a private network namespace")
            self.exit(1)
        if not device:
            self.refuse("no device", 2)
        self.device = device
        self.speed = speed or 115200
        self.ifname = self.opts.get("ifname", "ppp0")
        self.placeholder_peer = pair[1] if pair and pair[1] else "10.112.112.113"
        try:
            os.symlink(f"/proc/{os.getpid()}", path(f"/proc/{os.getpid()}"))
        except OSError:
            pass
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            signal.signal(sig, self.on_signal)
        if not (self.opts.get("nodetach") or self.opts.get("updetach")):
            # pppd detaches from its caller's session (the real one also
            # forks; this one keeps its pid, so the log names it).
            try:
                os.setsid()
            except OSError:
                pass
            # Detached, pppd's standard input, output and error are the null
            # device: later complaints go to its log only.
            null = os.open("/dev/null", os.O_RDWR)
            for fd in (0, 1, 2):
                os.dup2(null, fd)
            os.close(null)
        if self.opts.get("lock"):
            self.take_lock()
        try:
            self.tty = os.open(path(device), os.O_RDWR | os.O_NOCTTY)
        except OSError as e:
            self.refuse(f"open {device}: {e}", 3)
        demand = bool(self.opts.get("demand"))
        if demand:
            self.make_if("10.112.112.112", self.placeholder_peer)
            if self.opts.get("defaultroute"):
                self.ip("route", "add", "default", "dev", self.ifname)
            log("demand-wait")
            self.serve(True)
        else:
            if not self.connect():
                if self.stop:
                    self.terminate()
                self.exit(8)
            if self.knobs.get("if_down"):
                self.make_if(self.knobs.get("local", "10.64.1.2"),
                             self.knobs.get("remote", "10.64.64.64"), up=False)
                log(f"down {self.ifname}")
            if self.knobs.get("never_up") or self.knobs.get("if_down"):
                while not self.stop:
                    r, _, _ = select.select([self.tty], [], [], 0.2)
                    if r and self.hung_up():
                        self.modem_hangup()
            else:
                self.link_up()
                self.serve(False)
        self.terminate()

    def private_netns(self):
        """A namespace made for the test: the one the test names in
        FAKEPPPD_NETNS (its "net:[inode]"), or one that holds only lo and PPP
        interfaces."""
        made = os.environ.get("FAKEPPPD_NETNS")
        if made and os.readlink("/proc/self/ns/net") == made:
            return True
        with open("/proc/self/net/dev") as f:
            names = [line.split(":")[0].strip() for line in f.readlines()[2:]]
        return all(n == "lo" or n.startswith("ppp") for n in names)

    def take_lock(self):
        lockdir = path("/var/lock")
        os.makedirs(lockdir, exist_ok=True)
        self.lock = f"{lockdir}/LCK..{os.path.basename(self.device)}"
        try:
            with open(self.lock) as f:
                other = int(f.read().strip() or 0)
            if other and other != os.getpid() and os.path.exists(f"/proc/{other}"):
                log(f"locked {other}")
                self.lock = None
                self.exit(8)
        except (OSError, ValueError):
            pass
        with open(self.lock, "w") as f:
            f.write("%10d\n" % os.getpid())

    def on_signal(self, signum, frame):
        self.stop = True

    def terminate(self):
        log("term")
        time.sleep(float(self.knobs.get("slow_die", 0)))
        self.link_down()
        self.remove_if()
        self.exit(5)


if __name__ == "__main__":
    try:
        Pppd(sys.argv).run()
    except Exception:  # noqa: BLE001 - a crash of the fake must show in its log
        import traceback
        log("crash " + traceback.format_exc().replace("\n", " | "))
        sys.exit(1)
