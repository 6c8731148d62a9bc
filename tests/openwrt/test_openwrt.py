"""The kit on OpenWrt's own userland: ubusd, netifd, uci and base-files'
network.sh built from OpenWrt's sources (scripts/build-openwrt), Debian's
dnsmasq, the simulated dongle and the fake pppd.

The router is a network and a mount namespace of its own. Its /etc/config
(network with lan and a static wan on a veth, firewall, dhcp, celld) is
changed by the kit's openwrt-setup through the real uci before netifd starts;
netifd's hotplug command is OpenWrt's hotplug-call running the kit's
/etc/hotplug.d scripts, and the USB events of a plug go through the same
hotplug-call. The wired WAN's far end is the gateway, in a namespace of its
own, with the ISP's DNS server (a dnsmasq). celld-upper reads its settings
with the real uci and asks netifd for the wired WAN's device through
network.sh and ubus; dnsmasq on the router reads the resolv file it writes.

Run by scripts/test-openwrt (OPENWRT_ROOT names the build)."""

import json
import os
import pathlib
import signal
import subprocess
import time

import pytest
from conftest import SRC
from dongle import dongle  # noqa: F401  (fixture)
from pppdrig import LINKUP, Rig

OW = pathlib.Path(os.environ.get("OPENWRT_ROOT", SRC / "build" / "openwrt" / "root"))
HERE = pathlib.Path(__file__).resolve().parent
if not (OW / "sbin" / "netifd").exists():
    pytest.skip(f"no OpenWrt userland in {OW} (scripts/build-openwrt)", allow_module_level=True)

WAN_IP, GATEWAY, ISP_DNS = "10.77.0.2", "10.77.0.1", "10.77.0.53"
G3_DNS = ["10.11.12.13", "10.11.12.14"]
# What each side's DNS servers answer for the name the story asks.
NAME, WIRED_ANSWER, G3_ANSWER = "probe.example", "10.77.0.80", "10.11.12.80"
AUTO = "/tmp/resolv.conf.d/resolv.conf.auto"      # netifd's
CELLD_RESOLV = "/tmp/resolv.conf.d/resolv.conf.celld"   # celld-upper's, dnsmasq's

NETWORK = f"""
config interface 'loopback'
	option device 'lo'
	option proto 'static'
	option ipaddr '127.0.0.1'
	option netmask '255.0.0.0'

config interface 'lan'
	option device 'lan0'
	option proto 'static'
	option ipaddr '192.168.77.1'
	option netmask '255.255.255.0'

config interface 'wan'
	option device 'wan0'
	option proto 'static'
	option ipaddr '{WAN_IP}'
	option netmask '255.255.255.0'
	option gateway '{GATEWAY}'
	option dns '{ISP_DNS}'
	# down with the carrier, as a DHCP wan is (a static one stays up)
	option force_link '0'
"""
FIREWALL = """
config defaults
	option input 'REJECT'

config zone
	option name 'lan'
	list network 'lan'

config zone
	option name 'wan'
	list network 'wan'
	list network 'wan6'
	option masq '1'
"""
DHCP = f"""
config dnsmasq
	option domainneeded '1'
	option resolvfile '{AUTO}'

config dhcp 'lan'
	option interface 'lan'
"""


def wait_until(cond, timeout, step=0.1):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = cond()
        if v:
            return v
        time.sleep(step)
    return cond()


def mount_setup(root, scratch):
    """The router's file system: /etc and /usr as overlays (the host's files
    under, the router's own over them), /run a tmpfs (ubusd's socket); the
    router's configuration and hotplug.d in its sandbox root."""
    lines = []
    for top in ("etc", "usr"):
        for d in ("up", "work"):
            (scratch / f"{top}.{d}").mkdir(parents=True)
        lines.append(f"mount -t overlay overlay -o lowerdir=/{top},upperdir={scratch}/{top}.up,"
                     f"workdir={scratch}/{top}.work /{top}")
    lines += ["mount -t tmpfs tmpfs /run", "mkdir -p /run/ubus /usr/share/libubox /usr/lib/functions",
              f"ln -s {root}/etc/config /etc/config", f"ln -s {root}/etc/hotplug.d /etc/hotplug.d",
              f"ln -s {OW}/share/libubox/jshn.sh /usr/share/libubox/jshn.sh",
              f"ln -s {root}/lib/functions/network.sh /usr/lib/functions/network.sh",
              f"ln -sf {HERE}/hotplug-call /usr/sbin/hotplug-call"]
    return " && ".join(lines)


def dns_query(name):
    """One A query (as a LAN client asks the router): the answer's addresses."""
    return ("import socket, struct, sys\n"
            "q = struct.pack('!HHHHHH', 0x1234, 0x0100, 1, 0, 0, 0)\n"
            f"q += b''.join(bytes([len(p)]) + p.encode() for p in {name!r}.split('.')) + b'\\0'\n"
            "q += struct.pack('!HH', 1, 1)\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(2)\n"
            "s.sendto(q, ('127.0.0.1', 53))\n"
            "try:\n    r = s.recv(512)\nexcept OSError:\n    sys.exit(0)\n"
            "an = struct.unpack('!H', r[6:8])[0]\n"
            "i = len(q)\n"
            "for _ in range(an):\n"
            "    i += 2 if r[i] >= 0xC0 else r.index(0, i) + 1 - i\n"
            "    t, _c, _ttl, n = struct.unpack('!HHIH', r[i:i + 10]); i += 10\n"
            "    if t == 1: print(socket.inet_ntoa(r[i:i + 4]))\n"
            "    i += n\n")


class Router:
    """The OpenWrt router around the rig: its daemons, the gateway, the kit."""

    def __init__(self, celld, plugger, tmp_path):
        self.c = celld
        self.R = celld.root
        self.procs = []
        self.logs = {}
        for d in ("etc/config", "etc/hotplug.d/iface", "etc/hotplug.d/usb", "etc/hotplug.d/tty",
                  "lib/functions", "tmp/resolv.conf.d", "var/run"):
            (self.R / d).mkdir(parents=True, exist_ok=True)
        self.rig = Rig(celld, plugger, mount_setup(self.R, tmp_path / "ns"))
        c = celld
        # The router's tools: OpenWrt's programs, busybox's route, awk and ifconfig.
        for tool in ("route", "awk"):
            c.add_tool(tool, f'#!/bin/sh\nexec busybox {tool} "$@"\n')
        c.env["PATH"] = f"{c.tools}:{OW}/bin:{OW}/sbin:{c.env['PATH']}"
        # uci keeps uncommitted changes in /tmp/.uci: the router's, not the host's
        c.add_tool("uci", f'#!/bin/sh\nexec {OW}/bin/uci -t "$CELLD_ROOT/tmp/.uci" "$@"\n')
        c.env["CELLD_LIB"] = str(SRC / "dist/hotplug")
        c.env["CELLD"] = str(c.tools / "celld")
        c.env["SYSFS"] = str(self.R / "sys")
        # the kit as the package installs it
        cfg = self.R / "etc/config"
        (cfg / "network").write_text(NETWORK)
        (cfg / "firewall").write_text(FIREWALL)
        (cfg / "dhcp").write_text(DHCP)
        (cfg / "celld").write_text((SRC / "dist/upper/celld.uci").read_text())
        (cfg / "celld").chmod(0o600)
        for sub in ("usb", "tty"):
            (self.R / f"etc/hotplug.d/{sub}/30-celld").write_text((SRC / "dist/hotplug/openwrt-usb").read_text())
        (self.R / "etc/hotplug.d/iface/30-celld").write_text((SRC / "dist/upper/openwrt-iface").read_text())
        (self.R / "lib/functions/network.sh").write_text((OW / "lib/functions/network.sh").read_text())
        # the gateway: the wired WAN's far end, the ISP's DNS server behind it
        self.gw = subprocess.Popen(["unshare", "--net", "sh", "-c", "ip link set lo up; exec sleep 100000"],
                                   start_new_session=True, stdin=subprocess.DEVNULL)
        assert wait_until(lambda: os.readlink(f"/proc/{self.gw.pid}/ns/net") != os.readlink("/proc/self/ns/net"), 5)
        for argv in (("ip", "link", "add", "wan0", "type", "veth", "peer", "name", "gw0"),
                     ("ip", "link", "set", "gw0", "netns", str(self.gw.pid)),
                     ("ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"),
                     ("ip", "link", "set", "lan1", "up")):
            self.must(self.rig.ns(*argv))
        for argv in (("ip", "addr", "add", f"{GATEWAY}/24", "dev", "gw0"),
                     ("ip", "addr", "add", f"{ISP_DNS}/24", "dev", "gw0"),
                     ("ip", "link", "set", "gw0", "up")):
            self.must(self.gw_ns(*argv))
        self.start("isp-dns", ["nsenter", f"--net=/proc/{self.gw.pid}/ns/net", "dnsmasq", "-k", "-C", "/dev/null",
                               "--no-resolv", "--no-hosts", f"--listen-address={ISP_DNS}", "--bind-interfaces",
                               f"--address=/{NAME}/{WIRED_ANSWER}", "-u", "root", "--pid-file=", "--log-facility=-"])

    @staticmethod
    def must(r):
        assert r.returncode == 0, (r.args, r.stdout, r.stderr)
        return r.stdout

    def gw_ns(self, *argv):
        return subprocess.run(["nsenter", f"--net=/proc/{self.gw.pid}/ns/net", *argv], capture_output=True,
                              text=True, timeout=10)

    def sh(self, *argv, timeout=20):
        """A program on the router (its namespaces, the kit's environment)."""
        return self.rig.ns(*argv, timeout=timeout)

    def start(self, name, argv, router=False):
        log = open(self.R.parent / f"{self.R.name}.{name}.log", "w")
        self.logs[name] = pathlib.Path(log.name)
        p = subprocess.Popen([*(self.rig.nsenter if router else ()), *argv], env=self.c.env, stdout=log,
                             stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        self.procs.append((name, p))
        return p

    def log(self, name):
        return self.logs[name].read_text(errors="replace")

    def uci(self, *words):
        return self.must(self.sh("uci", *words)).strip()

    def ubus_status(self, iface):
        r = self.sh("ubus", "call", f"network.interface.{iface}", "status")
        return json.loads(r.stdout) if r.returncode == 0 else {}

    def up(self, iface):
        return self.ubus_status(iface).get("up") is True

    def routes(self):
        return [" ".join(line.split()) for line in self.must(self.sh("ip", "route", "show")).splitlines()]

    def default_route(self):
        return [r for r in self.routes() if r.startswith("default")]

    def resolve(self):
        return self.must(self.sh("python3", "-c", dns_query(NAME))).split()

    def boot(self, wan_up=True, **celld_opts):
        """First boot: uci-defaults (the kit's openwrt-setup), then ubusd,
        netifd and dnsmasq as their init scripts start them."""
        if celld_opts.pop("keep_static_up", False):
            self.uci("delete", "network.wan.force_link")
            self.uci("commit", "network")
        # poll 30: only netifd's interface events make the module see the
        # wired WAN change within the story's waits
        for key, value in {"apn": "internet", "poll": "30", **celld_opts}.items():
            self.uci("set", f"celld.main.{key}={value}")
        self.uci("commit", "celld")
        self.must(self.sh("busybox", "sh", str(SRC / "dist/upper/openwrt-setup")))
        self.start("ubusd", ["ubusd"], router=True)
        assert wait_until(lambda: os.path.exists(f"/proc/{self.rig.holder.pid}/root/run/ubus/ubus.sock"), 5)
        self.start("netifd", ["netifd", "-S", "-r", f"{self.R}{AUTO}"], router=True)
        assert wait_until(lambda: self.up("wan") or (not wan_up and self.up("lan")), 15), self.log("netifd")
        # dnsmasq as OpenWrt's init script starts it: the resolv file uci names
        resolv = self.uci("get", "dhcp.@dnsmasq[0].resolvfile")
        self.start("dnsmasq", ["dnsmasq", "-k", "-C", "/dev/null", "--no-hosts", f"--resolv-file={self.R}{resolv}",
                               "--listen-address=127.0.0.1", "--bind-interfaces", "-u", "root", "--pid-file=",
                               "--log-facility=-", "--log-queries", "--strict-order"], router=True)

    def wan_dump(self):
        """celld's view of the wired WAN: its wandump fields."""
        d = self.c.out("wandump")
        blocks = d.split(" No.")
        mine = [b for b in blocks if "wan  name         : wan\n" in b]
        fields = {}
        for line in (mine[0] if mine else "").splitlines() + d.splitlines():
            if ":" in line:
                k, v = line.split(":", 1)
                fields.setdefault(k.strip(), v.strip())
        return fields

    def start_diald(self):
        c = self.c
        diald = c.start_diald()
        os.symlink(f"/proc/{diald.pid}", self.R / f"proc/{diald.pid}")
        c.run("setdelay", "--hotplug=3", "--switch=3")
        assert c.notify.wait_for("getconns", 3)
        c.notify.close()     # celld-upper binds the notify socket itself
        return diald

    def start_upper(self):
        self.upper = self.start("upper", ["busybox", "sh", str(SRC / "dist/upper/celld-upper")], router=True)

    def upper_log(self):
        return self.log("upper")

    def texts(self):
        return [x[len("celld-upper: celld: "):] for x in self.upper_log().splitlines()
                if x.startswith("celld-upper: celld: ")]

    def hotplug(self, events):
        """The kernel's events as procd's hotplug hands them on: hotplug-call
        with the subsystem, the event in the environment."""
        for ev in events:
            r = subprocess.run([*self.rig.nsenter, "env", *(f"{k}={v}" for k, v in ev.items()),
                                "/usr/sbin/hotplug-call", ev["SUBSYSTEM"]], env=self.c.env,
                               capture_output=True, text=True, timeout=30)
            assert r.returncode == 0, r.stderr

    def carrier(self, on):
        self.must(self.gw_ns("ip", "link", "set", "gw0", "up" if on else "down"))

    def close(self):
        for name, p in reversed(self.procs):
            if name == "upper" and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(10)
                except subprocess.TimeoutExpired:
                    pass
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except OSError:
                pass
            p.wait(5)
        self.rig.close()
        try:
            os.killpg(self.gw.pid, signal.SIGKILL)
        except OSError:
            pass
        self.gw.wait(5)
        for path in self.logs.values():
            if os.environ.get("OPENWRT_KEEP_LOGS"):
                print(f"==== {path}\n{path.read_text(errors='replace')}")
            path.unlink(missing_ok=True)


@pytest.fixture
def router(celld, dongle, tmp_path):  # noqa: F811
    r = Router(celld, dongle, tmp_path)
    try:
        yield r
    finally:
        r.close()


def plug(r):
    """The dongle (its modem personality) and its nodes."""
    d = r.rig.plugger.plug(interrupt=[2])
    for i in range(3):
        os.symlink(d.port(i).slave, r.R / f"var/dev/ttyUSB{i}")
    return d


def start_celld(r):
    r.rig.knobs(dns_answers={NAME: G3_ANSWER})
    r.start_diald()
    r.start_upper()
    assert wait_until(lambda: "getconns" in r.texts(), 10), r.upper_log()
    # netifd's servers are handed to dnsmasq
    assert wait_until(lambda: (r.R / CELLD_RESOLV[1:]).exists(), 10), r.upper_log()
    assert wait_until(lambda: r.resolve() == [WIRED_ANSWER], 10), r.log("dnsmasq")
    assert wait_until(lambda: "   real connet       : wan\n" in r.c.out("wandump"), 10), \
        (r.c.out("wandump"), r.upper_log())
    # its settings came through uci
    assert "apn               : internet\n" in r.c.out("wandump"), r.c.out("wandump")


WIRED_ROUTE = f"default via {GATEWAY} dev wan0 proto static"
# What celld tells the module from the carrier's cut to its return.
ROAD = ["dialing...", "ntwchange=wan3g", LINKUP, "ntwchange=wan", "undialing...", "linkdown", "undialok"]


def cut_and_back(r):
    """The wired WAN's carrier cut and back: 3G carries the traffic while it
    is away, and nothing of 3G is left once it is back."""
    undials = r.texts().count("undialok")
    # netifd takes wan down; its iface event tells the module, celld dials,
    # netifd brings wan3g up on ppp3g0
    r.carrier(False)
    assert wait_until(lambda: not r.up("wan"), 10), r.log("netifd")
    assert wait_until(lambda: r.up("wan3g"), 40), (r.upper_log(), r.rig.log(), r.log("netifd"))
    st = r.ubus_status("wan3g")
    assert st["l3_device"] == "ppp3g0" and st["proto"] == "none", st
    assert wait_until(lambda: r.default_route() == ["default dev ppp3g0 scope link"], 20), \
        (r.routes(), r.upper_log())
    assert wait_until(lambda: r.resolve() == [G3_ANSWER], 10), (r.log("dnsmasq"), r.upper_log())
    assert (r.R / CELLD_RESOLV[1:]).read_text().split("\n")[1:3] == [f"nameserver {s}" for s in G3_DNS]

    # the carrier is back: netifd puts wan and its route back, celld undials
    r.carrier(True)
    assert wait_until(lambda: r.up("wan"), 15), r.log("netifd")
    assert wait_until(lambda: r.texts().count("undialok") > undials, 40), r.upper_log()
    assert wait_until(lambda: not r.up("wan3g"), 10), r.log("netifd")
    assert r.default_route() == [WIRED_ROUTE], r.routes()
    assert not [x for x in r.routes() if "ppp3g0" in x], r.routes()
    assert wait_until(lambda: r.resolve() == [WIRED_ANSWER], 10), r.log("dnsmasq")
    assert (r.R / CELLD_RESOLV[1:]).read_text() == (r.R / AUTO[1:]).read_text()


def unplug(r, d):
    gone = d.tree.unplug_events(d.bus)
    d.unplug()
    r.hotplug(gone)
    assert wait_until(lambda: "hotunplug" in r.texts(), 20), r.upper_log()


def test_wired_wan_lost_3g_carries_the_traffic_and_hands_it_back(router):
    r = router
    r.boot()
    # openwrt-setup, through the real uci
    assert r.uci("get", "network.wan3g") == "interface"
    assert (r.uci("get", "network.wan3g.proto"), r.uci("get", "network.wan3g.device")) == ("none", "ppp3g0")
    assert r.uci("get", "firewall.@zone[1].network") == "wan wan6 wan3g"
    assert r.uci("get", "dhcp.@dnsmasq[0].resolvfile") == CELLD_RESOLV
    assert r.default_route() == [WIRED_ROUTE], r.routes()
    start_celld(r)
    # plug: the kernel's events through hotplug-call and the kit's usb script
    d = plug(r)
    r.hotplug(d.tree.plug_events(d.bus))
    assert wait_until(lambda: "ready" in r.texts(), 60), r.upper_log()
    cut_and_back(r)
    assert r.texts()[r.texts().index("ready"):] == ["ready", *ROAD], r.texts()
    unplug(r, d)


def test_boot_with_the_dongle_plugged_and_wan_flapping(router):
    """The dongle is there before the router boots: its kernel events found no
    celld, and the init script's coldplug replays them. Then the wired WAN's
    carrier goes and comes back three times."""
    r = router
    d = plug(r)
    r.boot()
    start_celld(r)
    # as celld.procd does once the daemon answers
    r.must(r.sh("busybox", "sh", str(SRC / "dist/hotplug/usb-event"), "coldplug"))
    assert wait_until(lambda: "ready" in r.texts(), 60), r.upper_log()
    for _ in range(3):
        cut_and_back(r)
    # diald's own look for a dongle at its start may announce it a second
    # time; the dial road is the same each time
    road = [t for t in r.texts()[r.texts().index("ready") + 1:] if t != "ready"]
    assert road == ROAD * 3, r.texts()
    unplug(r, d)


def test_boot_with_the_cable_out(router):
    """netifd names no layer 3 device for an interface that is down: the
    module gives celld the wired WAN's configured device all the same, also
    for its link check, and the WAN is taken once its cable is in."""
    r = router
    r.carrier(False)
    r.boot(wan_up=False, check_addr="198.51.100.7")
    assert not r.up("wan") and "l3_device" not in r.ubus_status("wan")
    r.start_diald()
    r.start_upper()
    assert wait_until(lambda: "getconns" in r.texts(), 10), r.upper_log()
    assert wait_until(lambda: r.wan_dump().get("interfacer name") == "wan0", 10), (r.c.out("wandump"), r.upper_log())
    f = r.wan_dump()
    assert (f["interfacer status"], f["pingintf"]) == ("WAN_S_DISCONNECTED", "wan0"), r.c.out("wandump")
    r.carrier(True)
    assert wait_until(lambda: r.up("wan"), 15), r.log("netifd")
    assert wait_until(lambda: r.wan_dump().get("interfacer status") == "WAN_S_CONNECTED", 10), r.c.out("wandump")
    assert r.default_route() == [WIRED_ROUTE], r.routes()
    assert wait_until(lambda: r.resolve() == [WIRED_ANSWER], 10), r.log("dnsmasq")


@pytest.mark.parametrize("zone, resolvfile", [("\tlist network 'wan'\n\tlist network 'wan6'\n", AUTO),
                                              ("\toption network 'wan wan6'\n", "/etc/my-resolv.conf")])
def test_openwrt_setup_on_uci(tmp_path, zone, resolvfile):
    """The kit's uci-defaults script on OpenWrt's uci, run twice (a
    reinstall), with the zone of today's configuration (a list) and of an
    older one (one option), and dnsmasq's own resolv file or an
    administrator's."""
    cfg = tmp_path / "config"
    cfg.mkdir()
    (cfg / "network").write_text(NETWORK)
    (cfg / "firewall").write_text(f"config zone\n\toption name 'lan'\n\tlist network 'lan'\n\n"
                                  f"config zone\n\toption name 'wan'\n{zone}\toption masq '1'\n")
    (cfg / "dhcp").write_text(DHCP.replace(AUTO, resolvfile))
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "uci").write_text(f'#!/bin/sh\nexec {OW}/bin/uci -c {cfg} -t {tmp_path}/.uci "$@"\n')
    (tools / "uci").chmod(0o755)
    env = dict(os.environ, PATH=f"{tools}:{os.environ['PATH']}")
    for _ in range(2):
        subprocess.run(["busybox", "sh", str(SRC / "dist/upper/openwrt-setup")], env=env, check=True, timeout=20)
    show = subprocess.run([tools / "uci", "show"], env=env, capture_output=True, text=True, check=True).stdout
    lines = show.splitlines()
    for line in ("network.wan3g=interface", "network.wan3g.proto='none'", "network.wan3g.device='ppp3g0'",
                 "firewall.@zone[0].network='lan'", "firewall.@zone[1].network='wan' 'wan6' 'wan3g'",
                 "firewall.@zone[1].masq='1'", "network.wan.device='wan0'",
                 f"dhcp.@dnsmasq[0].resolvfile='{CELLD_RESOLV if resolvfile == AUTO else resolvfile}'"):
        assert line in lines, show


def test_a_static_wan_netifd_keeps_up_without_its_carrier(router):
    """A static wan as OpenWrt keeps it by default: netifd leaves it up, and
    its route in place, when the carrier goes; no interface event comes. The
    module sees the carrier at its poll; the route it took away while 3G
    carried the traffic is put back by the module, not by netifd."""
    r = router
    r.boot(keep_static_up=True, poll="1")
    start_celld(r)
    d = plug(r)
    r.hotplug(d.tree.plug_events(d.bus))
    assert wait_until(lambda: "ready" in r.texts(), 60), r.upper_log()
    r.carrier(False)
    assert wait_until(lambda: r.default_route() == ["default dev ppp3g0 scope link"], 40), \
        (r.routes(), r.upper_log())
    assert r.up("wan") and r.up("wan3g")
    assert wait_until(lambda: r.resolve() == [G3_ANSWER], 10), (r.log("dnsmasq"), r.upper_log())
    r.carrier(True)
    assert wait_until(lambda: "undialok" in r.texts(), 40), r.upper_log()
    assert wait_until(lambda: not r.up("wan3g"), 10), r.log("netifd")
    assert r.default_route() == [f"default via {GATEWAY} dev wan0"], r.routes()
    assert not [x for x in r.routes() if "ppp3g0" in x], r.routes()
    assert wait_until(lambda: r.resolve() == [WIRED_ANSWER], 10), r.log("dnsmasq")
    assert r.texts()[r.texts().index("ready"):] == ["ready", *ROAD], r.texts()
    unplug(r, d)
