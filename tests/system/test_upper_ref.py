"""The kit's reference upper module (dist/upper/celld-upper) in place of the
simulated one, under dash and busybox's ash.

- The story on the simulated router (the daemon with a ready modem, the fake
  pppd, a private network namespace): the wired WAN is a veth pair in the
  router's namespace, eth1 and its far end "cable". The module reports it from
  the kernel's view; pulling the cable makes celld dial 3G, and the module
  moves the default route and the resolv file to ppp3g0 when celld asks
  ("ntwchange="); plugging the cable back hands both back.
- The module's reactions to celld's texts, with the real `celld receve` and a
  recording celld for the rest, in a private network namespace: the PIN once
  per plug, no confirmation of a change it cannot make.
- Its settings: uci and the key=value file read alike, bad values refused by
  key, secrets masked.
"""

import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest
from dongle import dongle  # noqa: F401  (fixture)
from conftest import SRC, TEST_PASSWORD, TEST_PIN, TEST_USER, check_text
from pppdrig import LINKUP
from wanfix import sandbox_pids, wait_until

pppdrig = pytest.importorskip("pppdrig", reason="the fake pppd of the dial manager's tests")
rig = pppdrig.rig

UPPER = SRC / "dist" / "upper" / "celld-upper"
SHELLS = {"dash": ["dash"], "busybox": ["busybox", "sh"]}
NOTIFY = "/var/3gppp/unix_socket_3g_msg_notify"

WIRED_IP, GATEWAY, WIRED_DNS = "10.77.0.2", "10.77.0.1", "10.77.0.53"
WIRED_RESOLV = f"nameserver {WIRED_DNS}\n"


def busybox_tools(celld):
    """The router's tools: busybox's route and awk (ifconfig comes with the rig)."""
    for tool in ("route", "awk"):
        celld.add_tool(tool, f'#!/bin/sh\nexec busybox {tool} "$@"\n')


def settings(path, **more):
    lines = {"apn": "internet", "user": TEST_USER, "password": TEST_PASSWORD, "wired": "wan",
             "wired_device": "eth1", "g3": "wan3g", "resolv_file": "/etc/resolv.conf", "poll": "1",
             **more}
    path.write_text("".join(f"{k}={v}\n" for k, v in lines.items()))
    path.chmod(0o600)
    return path


class Module:
    """celld-upper run under a shell, its log inside the sandbox root (where
    the secret sweep looks)."""

    def __init__(self, celld, shell, conf, prefix=(), env=None):
        self.log_path = celld.root / "upper.log"
        self.log_file = open(self.log_path, "w")
        self.proc = subprocess.Popen([*prefix, *SHELLS[shell], str(UPPER), "-c", str(conf)],
                                     env=env or celld.env, stdout=self.log_file,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                     start_new_session=True)

    def log(self):
        return self.log_path.read_text()

    def count(self, line):
        return self.log().splitlines().count(f"celld-upper: {line}")

    def stop(self):
        """SIGTERM, as an init system stops it; its listener and clock end too."""
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        finally:
            if self.proc.poll() is None:
                os.killpg(self.proc.pid, signal.SIGKILL)
            self.log_file.close()


def wired_wan(rig):
    for argv in (("ip", "link", "add", "eth1", "type", "veth", "peer", "name", "cable"),
                 ("ip", "addr", "add", f"{WIRED_IP}/24", "dev", "eth1"),
                 ("ip", "link", "set", "eth1", "up"), ("ip", "link", "set", "cable", "up")):
        r = rig.ns(*argv)
        assert r.returncode == 0, (argv, r.stderr)
    assert rig.wait(lambda: "LOWER_UP" in rig.ns("ip", "-o", "link", "show", "eth1").stdout, 5)
    r = rig.ns("ip", "route", "add", "default", "via", GATEWAY, "dev", "eth1")
    assert r.returncode == 0, r.stderr


def default_route(rig):
    return " ".join(rig.ns("ip", "route", "show", "default").stdout.split())


@pytest.mark.parametrize("shell", SHELLS)
def test_failover_to_3g_and_back_moves_the_default_route_and_dns(rig, shell, tmp_path):
    c = rig.celld
    busybox_tools(c)
    rig.start()
    wired_wan(rig)
    # /etc/resolv.conf a link into /tmp, as Buildroot makes it: the link stays.
    resolv = c.path("/tmp/resolv.conf")
    resolv.parent.mkdir(parents=True, exist_ok=True)
    resolv.write_text(WIRED_RESOLV)
    c.path("/etc").mkdir(exist_ok=True)
    os.symlink("../tmp/resolv.conf", c.path("/etc/resolv.conf"))
    # /tmp is anyone's: another user has put a link where a temporary file of
    # a fixed name would go, at a file of root's.
    os.chmod(c.root, 0o755)
    os.chmod(resolv.parent, 0o1777)
    victim = c.path("/victim")
    victim.write_text("root's own\n")
    subprocess.run(["python3", "-c", "import os, sys; os.symlink(sys.argv[1], sys.argv[2])", str(victim),
                    str(resolv) + ".tmp"], user=65534, group=65534, extra_groups=[], check=True)
    c.notify.close()     # the module binds the notify socket itself
    up = Module(c, shell, settings(tmp_path / "upper.conf"), prefix=("nsenter", f"--net={rig.ns_path}"))
    try:
        # It enables 3G and reports both connections; the wired WAN is up and
        # carries the traffic, so nothing is dialled.
        dump = lambda: c.out("wandump")  # noqa: E731
        assert wait_until(lambda: "   real connet       : wan\n" in dump() and
                          "wan  name         : wan3g\n" in dump(), 10), (dump(), up.log())
        d = dump()
        for text in ("wan  name         : wan\n", "wan  name         : wan3g\n",
                     "interfacer status : WAN_S_CONNECTED\n", f"Dns servers       : {WIRED_DNS}\n",
                     f"Next Hop          : {GATEWAY}\n", "==enable, autodial,", "apn               : internet\n",
                     "passwd            : ******\n"):
            assert text in d, (text, d)
        time.sleep(2)
        assert not rig.pppd_pids(), rig.log()

        # The cable is pulled: the module sees the carrier go, celld dials,
        # the module moves route and DNS to the 3G link and confirms.
        rig.ns("ip", "link", "set", "cable", "down")
        assert wait_until(lambda: default_route(rig) == "default dev ppp3g0 scope link", 40), \
            (default_route(rig), up.log(), rig.log())
        assert wait_until(lambda: "   real connet       : wan3g\n" in dump(), 10), dump()
        assert resolv.read_text().splitlines()[1:] == ["nameserver 10.11.12.13", "nameserver 10.11.12.14"]
        log = up.log().splitlines()
        order = [log.index(f"celld-upper: {t}") for t in
                 ("wanlinkinfo: wan link=0", "celld: ntwchange=wan3g", f"celld: {LINKUP}")]
        assert order == sorted(order), log
        # Confirmed at once: celld does not send it again.
        time.sleep(4)
        assert up.count("celld: ntwchange=wan3g") == 1, up.log()

        # The cable is back: celld undials and hands the traffic back.
        rig.ns("ip", "link", "set", "cable", "up")
        assert wait_until(lambda: default_route(rig) == f"default via {GATEWAY} dev eth1", 30), \
            (default_route(rig), up.log())
        assert wait_until(lambda: resolv.read_text() == WIRED_RESOLV, 5), resolv.read_text()
        assert wait_until(lambda: "celld-upper: celld: undialok" in up.log(), 25), up.log()
        assert wait_until(lambda: not rig.pppd_pids(), 10)
        assert "   real connet       : wan\n" in dump()
        assert up.count("celld: ntwchange=wan") == 1, up.log()
        assert os.readlink(c.path("/etc/resolv.conf")) == "../tmp/resolv.conf"
        assert victim.read_text() == "root's own\n" and os.lstat(resolv).st_uid == 0
        assert sorted(p.name for p in resolv.parent.iterdir()) == ["resolv.conf", "resolv.conf.tmp"]
        # Every text celld sent, in order (docs/UPPER.md draws the same road).
        texts = [x[len("celld-upper: celld: "):] for x in up.log().splitlines()
                 if x.startswith("celld-upper: celld: ")]
        assert texts == ["getconns", "dialing...", "ntwchange=wan3g", LINKUP, "ntwchange=wan",
                         "undialing...", "linkdown", "undialok"], texts
    finally:
        up.stop()
    # Stopped, it leaves nothing running: no listener, no clock.
    assert wait_until(lambda: not [p for p in sandbox_pids(c) if b"receve" in
                                   pathlib.Path(f"/proc/{p}/cmdline").read_bytes()], 5)
    assert not (c.root / "var/run/celld-upper/events").exists()


RECORDER = """#!/bin/sh
# the real celld for the listener; every other command is only recorded
[ "$1" = receve ] && exec "$REAL_CELLD" receve
# a secret given on standard input is recorded after "<"
case "$*" in
    *-fd=0*) IFS= read -r secret; printf '%s <%s\\n' "$*" "$secret" >>"$CELLD_LOG" ;;
    *) printf '%s\\n' "$*" >>"$CELLD_LOG" ;;
esac
[ "$1" = pin ] && echo "PIN CODE ERROR: you have 2 chage(s) to retry!"
exit 0
"""


@pytest.mark.parametrize("shell", SHELLS)
def test_reactions_to_celld_texts(celld, shell, tmp_path):
    """The texts as the daemon sends them (datagrams on the notify socket),
    and the commands the module runs in answer."""
    rec_log = tmp_path / "commands"        # holds the PIN: kept out of the sandbox root
    rec = tmp_path / "celld"
    rec.write_text(RECORDER)
    rec.chmod(0o755)
    env = dict(celld.env, CELLD=str(rec), REAL_CELLD=celld.bin, CELLD_LOG=str(rec_log))
    celld.notify.close()
    # Its own network namespace (it may move routes; never the host's) with
    # a wired WAN that is up: a veth pair, eth1 with an address and its far end.
    wired = ("ip link add eth1 type veth peer name cable && ip addr add 10.77.0.2/24 dev eth1"
             " && ip link set eth1 up && ip link set cable up && sleep 1"
             ' && exec "$@"')
    up = Module(celld, shell, settings(tmp_path / "upper.conf", pin=TEST_PIN, poll="30"),
                prefix=("unshare", "--net", "sh", "-c", wired, "sh"), env=env)
    sock = str(celld.path(NOTIFY))

    def send(*texts):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            for t in texts:
                s.sendto(t.encode(), sock)
                time.sleep(0.2)
        finally:
            s.close()

    def commands():
        return rec_log.read_text().splitlines() if rec_log.exists() else []

    try:
        # At start, without being asked: the settings, then the connections
        # as one update series.
        assert wait_until(lambda: len(commands()) >= 4, 10), (commands(), up.log())
        first = commands()[:4]
        assert first[0].startswith("wancfginfo --enable=1 ") and " --passwd-fd=0 " in first[0]
        assert first[0].endswith(f" <{TEST_PASSWORD}")
        assert "--defaultwan=wan " in first[0] and "--pingenble=0" in first[0]
        # The link check's tolerance is given, never left to celld's default.
        assert "--pingtimeout=1 --pingtolerance=3 " in first[0]
        assert first[1].split() == ["wanlinkinfo", "--act=set", "--wanname=wan", "--link=1", "--update=1",
                                    "--gateway=1", "--ifname=eth1"]
        assert first[2:] == ["wanlinkinfo --act=set --wanname=wan3g --ifname=ppp3g0 --wanalias=3G --update=1",
                             "wanlinkinfo --act=set --wanname=wan3g --ifname=ppp3g0 --wanalias=3G"]
        n = len(commands())
        send("getconns")
        assert wait_until(lambda: len(commands()) == n + 4, 5), commands()

        # An interface event (OpenWrt's iface hotplug script) makes it look
        # at the wired WAN at once, long before its next poll.
        n = len(commands())
        r = subprocess.run(["nsenter", f"--net=/proc/{up.proc.pid}/ns/net", "ip", "link", "set", "cable", "down"],
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stderr
        subprocess.run([*SHELLS[shell], str(SRC / "dist/upper/openwrt-iface")], env=env, check=True, timeout=5)
        assert wait_until(lambda: len(commands()) > n, 3), up.log()
        assert commands()[n] == "wanlinkinfo --act=set --wanname=wan --link=0 --ifname=eth1"

        # The PIN once per plug: a wrong one is never tried a second time.
        pin = f"pin --code-fd=0 <{TEST_PIN}"
        send("needpincode", "needpincode")
        assert wait_until(lambda: "celld-upper: PIN not accepted" in up.log(), 5), up.log()
        time.sleep(0.5)
        assert commands().count(pin) == 1
        assert "not tried again" in up.log()
        send("hotunplug", "needpincode")
        assert wait_until(lambda: commands().count(pin) == 2, 5), commands()

        # A change it cannot make is not confirmed: no ppp3g0 here, an
        # unknown name; the wired WAN is confirmed.
        n = len(commands())
        send("ntwchange=wan3g", "ntwchange=dsl9", "ntwchange=wan")
        assert wait_until(lambda: "celld: ntwchange=wan" in up.log(), 5)
        time.sleep(0.5)
        confirms = [x for x in commands()[n:] if "--gateway=1" in x]
        assert confirms == ["wanlinkinfo --act=set --wanname=wan --gateway=1"], commands()
    finally:
        up.stop()
    for line in up.log().splitlines():
        check_text("the reference upper module's log", line)
    assert TEST_PIN not in up.log() and TEST_PASSWORD not in up.log()


UCI = """#!/bin/sh
# uci -q get celld.main.KEY, from the key=value file $UCI_DB
[ "$1" = -q ] && [ "$2" = get ] || exit 2
key=${3#celld.main.}
while IFS= read -r line; do
    case "$line" in "$key="*) printf '%s\\n' "${line#*=}"; exit 0 ;; esac
done <"$UCI_DB"
exit 1
"""


@pytest.mark.parametrize("shell", SHELLS)
def test_settings_from_uci_and_from_the_file(celld, shell, tmp_path):
    values = {"apn": "internet", "user": "my user", "password": TEST_PASSWORD, "pin": TEST_PIN,
              "dial_delay": "7", "default_wan": "3g", "check_addr": "198.51.100.7",
              "check_period": "10", "wired": "wan", "poll": "3"}
    bad = {"number": '*99"#', "g3": "mobile", "check_addr": "1.2.3.400", "dial_delay": "5s",
           "apn": "my apn", "user": "tab\there"}
    db = tmp_path / "db"
    settings(db, **values)
    celld.add_tool("uci", UCI)
    (celld.root / "etc/config").mkdir(parents=True)
    (celld.root / "etc/config/celld").write_text("config celld 'main'\n")
    env = dict(celld.env, UCI_DB=str(db))

    def show(*args):
        r = subprocess.run([*SHELLS[shell], str(UPPER), *args, "show"], env=env, capture_output=True,
                           text=True, timeout=10)
        assert r.returncode == 0, r.stderr
        return r

    from_uci, from_file = show(), show("-c", str(db))
    assert from_uci.stdout == from_file.stdout
    got = dict(line.split("=", 1) for line in from_uci.stdout.splitlines())
    assert got["password"] == "******" and got["pin"] == "******"
    assert {k: got[k] for k in ("user", "dial_delay", "default_wan", "check_addr", "apn")} == \
        {"user": "my user", "dial_delay": "7", "default_wan": "3g", "check_addr": "198.51.100.7",
         "apn": "internet"}
    # Bad values are dropped with a line that names the setting, not the value.
    settings(db, **{**values, **bad})
    r = show()
    got = dict(line.split("=", 1) for line in r.stdout.splitlines())
    assert (got["number"], got["g3"], got["check_addr"], got["dial_delay"], got["apn"], got["user"]) == \
        ("", "wan3g", "", "", "", "")
    for key in bad:
        assert f"setting '{key}' refused" in r.stderr, r.stderr
    assert '99"#' not in r.stderr and "1.2.3.400" not in r.stderr
    for text in (from_uci.stdout, from_uci.stderr, r.stdout, r.stderr):
        check_text("celld-upper show", text)


def test_the_recipes_install_the_upper_module(tmp_path):
    """Buildroot's and OpenWrt's recipes, run by the stubs of test_dist.py:
    the module, its settings readable by root alone (and an edited settings
    file kept by a second install), OpenWrt's event script and set-up."""
    from test_dist import BUILDROOT_STUB, OPENWRT_STUB
    (tmp_path / "br.mk").write_text(BUILDROOT_STUB)
    build, target = tmp_path / "build", tmp_path / "target"
    build.mkdir()
    (build / "celld").write_text("program")
    cmd = ["make", "-s", "-f", str(tmp_path / "br.mk"), f"SRC={SRC}", f"TARGET_DIR={target}",
           f"CELLD_BUILDDIR={build}", f"BUILD_DIR={tmp_path}", "BR2_PACKAGE_CELLD_UPPER=y", f"{SRC}/install"]
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    conf = target / "etc/celld/upper.conf"
    assert (target / "usr/sbin/celld-upper").stat().st_mode & 0o777 == 0o755
    assert conf.stat().st_mode & 0o777 == 0o600
    conf.write_text("apn=mine\n")
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and conf.read_text() == "apn=mine\n", r.stderr
    # Left out (a router with its own configuration process): not installed.
    bare = tmp_path / "bare"
    r = subprocess.run([w if not w.startswith("TARGET_DIR=") else f"TARGET_DIR={bare}" for w in cmd
                        if w != "BR2_PACKAGE_CELLD_UPPER=y"], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert (bare / "usr/sbin/celld").exists() and not (bare / "usr/sbin/celld-upper").exists()

    stub = tmp_path / "include"
    stub.mkdir()
    for name in ("kernel.mk", "package.mk", "cmake.mk"):
        (stub / name).write_text("")
    (tmp_path / "rules.mk").write_text("")
    (tmp_path / "ow.mk").write_text(OPENWRT_STUB)
    pkg, dest = tmp_path / "pkg", tmp_path / "root"
    (pkg / "openwrt-build").mkdir(parents=True)
    (pkg / "openwrt-build" / "celld").write_text("program")
    os.symlink(SRC / "dist", pkg / "dist")
    r = subprocess.run(["make", "-s", "-f", str(tmp_path / "ow.mk"), f"SRC={SRC}", f"TOPDIR={tmp_path}",
                        f"STUB={stub}", f"PKG_BUILD_DIR={pkg}", f"DEST={dest}", "install"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    assert (dest / "etc/config/celld").stat().st_mode & 0o777 == 0o600
    assert (dest / "etc/config/celld").read_text() == (SRC / "dist/upper/celld.uci").read_text()
    for path in ("usr/sbin/celld-upper", "etc/uci-defaults/90-celld"):
        assert (dest / path).stat().st_mode & 0o111, path
    assert (dest / "etc/hotplug.d/iface/30-celld").read_text() == \
        (SRC / "dist/upper/openwrt-iface").read_text()


FAKE_UCI = """#!/usr/bin/python3
# uci get/set/add_list/delete/commit over a JSON file ($UCI_JSON): config ->
# section -> option, as OpenWrt's uci does them: get prints a list's entries
# separated by blanks (an entry with blanks in quotes); add_list on an option
# makes it a list with its value as the first entry.
import json, os, sys
path = os.environ["UCI_JSON"]
db = json.load(open(path))
args = [a for a in sys.argv[1:] if a != "-q"]
cmd, rest = args[0], args[1:]
def split(key):
    parts = key.split(".")
    return parts[0], parts[1], (parts[2] if len(parts) > 2 else None)
if cmd == "get":
    cfg, sec, opt = split(rest[0])
    s = db.get(cfg, {}).get(sec)
    v = None if s is None else (s[".type"] if opt is None else s.get(opt))
    if v is None:
        sys.exit(1)
    print(" ".join(f"'{e}'" if " " in e else e for e in v) if isinstance(v, list) else v)
elif cmd in ("set", "add_list"):
    key, value = rest[0].split("=", 1)
    cfg, sec, opt = split(key)
    s = db.setdefault(cfg, {}).setdefault(sec, {".type": value})
    if opt is not None and cmd == "set":
        s[opt] = value
    elif opt is not None:
        old = s.get(opt, [])
        s[opt] = (old if isinstance(old, list) else [old]) + [value]
elif cmd == "delete":
    cfg, sec, opt = split(rest[0])
    s = db.get(cfg, {}).get(sec)
    if s is None or (opt is not None and opt not in s):
        sys.exit(1)
    if opt is None:
        del db[cfg][sec]
    else:
        del s[opt]
elif cmd == "commit":
    db.setdefault(".commits", []).append(rest[0] if rest else "")
json.dump(db, open(path, "w"))
"""

OPENWRT_CONFIG = {
    "network": {"wan": {".type": "interface", "proto": "dhcp", "device": "eth1"}},
    "firewall": {"@zone[0]": {".type": "zone", "name": "lan", "network": ["lan"]},
                 "@zone[1]": {".type": "zone", "name": "wan", "network": ["wan", "wan6"], "masq": "1"}},
    "dhcp": {"@dnsmasq[0]": {".type": "dnsmasq", "resolvfile": "/tmp/resolv.conf.d/resolv.conf.auto"}},
}


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize("admin_resolv, old_zone", [(None, False), ("/etc/my-resolv.conf", True)])
def test_openwrt_setup_gives_ppp3g0_an_interface_and_the_wan_zone(tmp_path, shell, admin_resolv, old_zone):
    """old_zone: an older configuration's zone names its networks in one
    option, 'wan wan6'."""
    import json
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "uci").write_text(FAKE_UCI)
    (tools / "uci").chmod(0o755)
    db = json.loads(json.dumps(OPENWRT_CONFIG))
    if admin_resolv:
        db["dhcp"]["@dnsmasq[0]"]["resolvfile"] = admin_resolv
    if old_zone:
        db["firewall"]["@zone[1]"]["network"] = "wan wan6"
    state = tmp_path / "uci.json"
    state.write_text(json.dumps(db))
    env = dict(os.environ, UCI_JSON=str(state), PATH=f"{tools}:{os.environ['PATH']}")
    for _ in range(2):    # run again (a reinstall): nothing is added twice
        subprocess.run([*SHELLS[shell], str(SRC / "dist/upper/openwrt-setup")], env=env, check=True,
                       timeout=20)
    db = json.loads(state.read_text())
    assert db["network"]["wan3g"] == {".type": "interface", "proto": "none", "device": "ppp3g0"}
    assert db["firewall"]["@zone[1]"]["network"] == ["wan", "wan6", "wan3g"]
    assert db["firewall"]["@zone[0]"]["network"] == ["lan"]
    assert db["dhcp"]["@dnsmasq[0]"]["resolvfile"] == (admin_resolv or "/tmp/resolv.conf.d/resolv.conf.celld")
    assert db["network"]["wan"] == OPENWRT_CONFIG["network"]["wan"]


@pytest.mark.parametrize("shell", SHELLS)
def test_the_init_script_starts_and_stops_the_module(celld, shell, tmp_path):
    """celld.sysv with the module installed: started after the daemon answers,
    logging to syslog, and stopped (listener and clock too) before celld."""
    celld.add_tool("logger", '#!/bin/sh\n# logger -t TAG -p PRIO -- TEXT\nshift 5\n'
                             'printf "%s\\n" "$*" >>"$CELLD_ROOT/syslog"\n')
    wrapper = celld.add_tool("celld-upper", f'#!/bin/sh\nexec {" ".join(SHELLS[shell])} {UPPER} '
                                            f'-c {settings(tmp_path / "upper.conf")} "$@"\n')
    env = dict(celld.env, CELLD=celld.bin, UPPER=str(wrapper))
    init = [*SHELLS[shell], str(SRC / "dist" / "init" / "celld.sysv")]
    celld.notify.close()
    pidfile = celld.path("/var/run/celld-upper/pid")
    try:
        # In a network namespace of its own: the module may move routes.
        r = subprocess.run(["unshare", "--net", *init, "start"], env=env, capture_output=True, text=True,
                           timeout=60)
        assert r.returncode == 0 and r.stdout.endswith("celld-upper started\n"), (r.stdout, r.stderr)
        assert wait_until(lambda: pidfile.exists(), 5)
        upid = int(pidfile.read_text())
        assert wait_until(lambda: "wan  name         : wan3g\n" in celld.out("wandump"), 10)
        assert wait_until(lambda: "celld: getconns" in celld.path("/syslog").read_text(), 5)
        r = subprocess.run([*init, "stop"], env=env, capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert wait_until(lambda: not os.path.exists(f"/proc/{upid}") or
                          open(f"/proc/{upid}/stat").read().split(") ")[1][0] == "Z", 10)
        assert wait_until(lambda: not sandbox_pids(celld), 10), sandbox_pids(celld)
        assert "stopped" in celld.path("/syslog").read_text()
    finally:
        for path in (celld.path("/var/run/celld.pid"), pidfile):
            try:
                os.killpg(int(path.read_text()), signal.SIGKILL)
            except (OSError, ValueError):
                pass
        for pid in sandbox_pids(celld):
            os.kill(pid, signal.SIGKILL)
