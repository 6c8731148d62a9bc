"""What the reliability checks share: the simulated router with a 3G link up
and a WAN table, the daemon's resource figures, and hostile datagrams made
from the command registry.

Used by tests/system/test_reliability.py (short runs) and
bench/reliability/ (the long ones).

``link_up(celld, rig)``
    With ``rig`` (pppdrig's, started), has a simulated upper module report a
    DSL connection (up) and the 3G one with 3G as the default WAN, waits for
    "linkup" and the confirmed network change; returns the module.
``Snapshot(celld, rig=None)``
    The state a hostile message must not change: ``status``, ``wandump``,
    the running pppd and the 3G interface. ``diff(other)`` names what differs.
``figures(celld)``
    The daemon's descriptors, RSS (total and private, kB), queued timers (and
    their tokens), children (and zombies among them), and the files under
    /var/3gppp.
``settled(celld, before, timeout=75)``
    The figures once the exact ones are back at their level of ``before``
    and no new timer is queued (or, after timeout, as they are).
``Hostile(celld, src, seed)``
    ``.families()`` -> {family: [datagram bytes, ...]} and ``.stream(n)``,
    n datagrams drawn from all families round-robin.
"""

import os
import random
import re
import time

from pppdrig import LINKUP  # noqa: F401  (used by the tests and the bench)
from wanfix import wait_until

DSL = {"wanname": "dsl", "ifname": "nas0", "link": 1, "gateway": 1}
G3 = {"wanname": "umts", "ifname": "ppp3g0", "wanalias": "3G"}


def link_up(celld, rig):
    from upper import UpperModule
    up = UpperModule(celld, conns=[DSL, G3], cfg={"enable": 1, "defaultwan": "umts"})
    # The daemon asked for the connections before the module listened.
    up.cmd("wancfginfo", "--enable=0")
    up._react("getconns")
    assert up.wait_for(LINKUP, 60), (up.texts, rig.log())
    assert up.wait_for("ntwchange=umts", 15), up.texts
    assert wait_until(lambda: "   real connet       : umts\n" in celld.out("wandump"), 15)
    # diald's start-up helpers ("hotplug" 10 s after the start) are done and
    # the hotplug task one of them started has ended.
    monitor = celld._diald.pid
    assert wait_until(lambda: len([s for _, s in _children(monitor) if s != "Z"]) == 1 and
                      "hotplug" not in celld.out("timerdump"), 60, 0.5)
    return up


class Snapshot:
    def __init__(self, celld, rig=None):
        self.status = celld.out("status")
        self.wandump = celld.out("wandump")
        self.pppd = sorted(rig.pppd_pids()) if rig else []
        self.iface = _iface_state(rig.iface()) if rig else ""

    def diff(self, other):
        return [k for k in ("status", "wandump", "pppd", "iface")
                if getattr(self, k) != getattr(other, k)]


def _iface_state(text):
    # The link's flags and addresses, without its counters.
    return " ".join(sorted(set(re.findall(r"<[^>]*>|inet \S+|peer \S+", text))))


# ---- figures


def _children(pid):
    kids = []
    for e in os.listdir("/proc"):
        if not e.isdigit():
            continue
        try:
            with open(f"/proc/{e}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            kids.append((int(e), fields[0]))
    return kids


def _rss(pid):
    total = private = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                k, _, v = line.partition(":")
                if k == "Rss":
                    total = int(v.split()[0])
                elif k in ("Private_Clean", "Private_Dirty"):
                    private += int(v.split()[0])
    except OSError:
        pass
    return total, private


def figures(celld, pid=None):
    pid = pid or celld.daemon_pid()
    kids = _children(pid)
    total, private = _rss(pid)
    d = celld.path("/var/3gppp")
    files = sorted(str(p.relative_to(d)) for p in d.rglob("*"))
    tokens = re.findall(r"token:([^,]*),", celld.out("timerdump"))
    return {
        "fds": len(os.listdir(f"/proc/{pid}/fd")),
        "rss": total,
        "rss_private": private,
        "timers": len(tokens),
        "timer_tokens": set(tokens),
        "children": len(kids),
        "zombies": sum(1 for _, s in kids if s == "Z"),
        "files": len(files),
        "file_names": files,
    }


EXACT = ("fds", "timers", "children", "zombies", "files")


def settled(celld, before, timeout=75):
    """Figures once the exact ones are back at (or below) their level before
    and no timer is queued that was not queued before: tasks and timers a
    message started run their course first (a timer may do its harm only
    when it fires, a minute later). After timeout, the figures as they are."""
    def back(f):
        return all(f[k] <= before[k] for k in EXACT) and f["timer_tokens"] <= before["timer_tokens"]
    after = wait_until(lambda: (lambda f: f if back(f) else None)(figures(celld)), timeout, 0.5)
    return after or figures(celld)


# ---- hostile datagrams

OPTION_RE = re.compile(r"--([A-Za-z_][A-Za-z0-9_]*)")
SOURCE_OPTION_RE = re.compile(r'cdmg_get_arg\(\w+, "([A-Za-z0-9_]+)"|\{"([a-z][a-z0-9_]*)", ')


def registry(celld):
    """[(name, flags, option keys of its help text)] from `celld help --all`."""
    out = celld.out("help", "--all")
    body = out.split("-" * 58)[1]
    cmds = []
    for line in body.splitlines():
        if not line.strip():
            continue
        if line.startswith("   "):
            cmds[-1][2].update(OPTION_RE.findall(line))
        else:
            words = line.split()
            cmds.append((words[0], set(words[1:]), set()))
    return cmds


def source_keys(src):
    """Option keys the sources read by name (cdmg_get_arg and key tables)."""
    keys = set()
    for path in src.glob("*/*.cpp"):
        if path.parts[-2] in ("tests", "bench", "kmod"):
            continue
        for m in SOURCE_OPTION_RE.finditer(path.read_text(errors="replace")):
            keys.add(m.group(1) or m.group(2))
    return keys


# Forms the router's own processes send to change the link or the WAN table
# on purpose are not hostile input (who may send them is a matter of access):
# - whatever options they carry: a plain undial, unplug, driver reload or
#   pause, pppd's link reports, the upper module's table and settings, the
#   hotplug scripts' and the PIN manager's "examine the dongle again", and
#   the demand watchdog's report (it carries no id to check);
LEGIT_ANY_FORM = {"undial", "hungup", "hotunplug", "upload", "stop", "linkup", "linkdown",
                  "ipup", "ipdown", "wanlinkinfo", "wancfginfo", "pinready", "pukready",
                  "hotplug", "usbswitch", "demandfail"}
# - unless a selecting option is malformed: the requests and task reports
#   below are legitimate without it (or with a valid value), so only their
#   forms with a bad value of it are sent.
SELECTOR = {"wandial": "act", "ipconn": "action", "undialok": "dialid", "dialfail": "dialid",
            "demandok": "dialid", "dial_mngr_dial_chat_end": "dialid"}
# - in their own valid form: the link check's report ("-1" or "-0").
LEGIT_KEYS = {"ipconect": {"0", "1"}}
# Faults found by these runs and mended; always sent.
MENDED = [b" diald  ", b" receve  ", b" wait  --action=undial --time=999999999",
          b" wait  --action=dial --time=30", b" testget1  --sleep=999999999",
          b" undialok  --dialid=", b" undialok  --dialid", b" dialfail  --dialid=abc",
          b" demandok  --dialid=-0", b" wandial  --act=", b" wandial  --act=undialX",
          b" ipconn  --action=sto", b" ipconn  --action=" + b"start" * 20,
          b" modem_search_nt_change  --reginfo=abc", b" ipconect  ", b" ipconect  --pid=1",
          b" timer  --time=99999999999", b" timer  --token=t --time=1e9",
          b" cpin  --pin=1234 --newpin=4321", b" cpin  --newpin=", b" lock  --enable=1 --pin=1"]


class Hostile:
    def __init__(self, celld, src, seed=1):
        self.rng = random.Random(seed)
        self.cmds = registry(celld)
        help_keys = set().union(*(k for _, _, k in self.cmds))
        self.keys = sorted(help_keys | source_keys(src) | {"dialid", "pid", "rpath", "rlen",
                                                            "action"})
        self.names = [n for n, _, _ in self.cmds]
        self.root = str(celld.root)

    def _values(self):
        r = self.rng
        return {
            "missing": None,
            "empty": "",
            "overlong": "9" * r.choice((11, 40, 200, 900)),
            "overlong_text": "A" * r.choice((33, 81, 129, 300, 1100)),
            "non_numeric": r.choice(("abc", "-", "1x", "0x10", "--", "=", "\"", "\"a b", "1e9",
                                     "-2147483649", "4294967296", "%s%n", "../../x")),
        }

    def option_forms(self, name):
        """The command with each known key in each bad form."""
        if name in LEGIT_ANY_FORM:
            return []
        sel = SELECTOR.get(name)
        out = []
        for key in sorted(set(self.keys) - LEGIT_KEYS.get(name, set())):
            for kind, v in self._values().items():
                opt = f"--{key}" if v is None else f"--{key}={v}"
                if sel and key != sel:
                    # Malformed selector plus the option under test.
                    opt = f"--{sel}={self.rng.choice(['', 'x', 'A' * 200])} {opt}"
                out.append(f" {name}  {opt}")
        return out

    def families(self):
        r = self.rng
        fam = {}
        fam["random_bytes"] = [bytes(r.getrandbits(8) for _ in range(r.randint(1, 300)))
                               for _ in range(200)]
        fam["sizes"] = [b"", b" ", b"\0" * 10, b"x" * 4095, b"x" * 4096, b"y" * 8000,
                        b" wandump  " + b"A" * 5000, b" " * 4096,
                        b" timer  --token=" + b"T" * 4000 + b" --time=1"]
        fam["unknown_words"] = [f" {w}  --a=1".encode() for w in
                                ("nosuch", "HOTPLUG", "dial_", "_dial", "wan", "x" * 200,
                                 "\x01\x02", "dial\x00undial", "start0", "stopx", "daemon_is")]
        fam["many_words"] = [(" " + " ".join(["wandump"] + ["--a=1"] * n)).encode()
                             for n in (62, 63, 64, 100, 500)]
        fam["many_words"] += [(" ".join(["x"] * n)).encode() for n in (63, 64, 2000)]
        fam["inner_forged"] = []
        for name, flags, _ in self.cmds:
            for opt in ("--dialid=999999", "--dialid=-1", "--dialid=", "--dialid",
                        "--dialid=abc", "--dialid=" + "7" * 40, "--pid=1", "--pid=0",
                        "--pid=-1", "--pid=abc", "--pid=", "--pid=" + "9" * 30,
                        f"--pid={os.getpid()}"):
                key = opt[2:].split("=")[0]
                if name in LEGIT_ANY_FORM or SELECTOR.get(name, key) != key:
                    continue
                fam["inner_forged"].append(f" {name}  {opt}".encode())
        fam["options"] = []
        for name in self.names:
            fam["options"] += [f.encode() for f in self.option_forms(name)]
        fam["mended"] = list(MENDED)
        fam["get_requests"] = []
        for name in self.names:
            for rp in ("/tmp/x", f"{self.root}/var/3gppp/cdmg_get_path_1_1",
                       f"{self.root}/var/3gppp/cdmg_get_path_x", "", "A" * 1100):
                fam["get_requests"].append(
                    f" __cdmg_get_daemon_info --rpath={rp} --rlen=99999 --action={name} ".encode())
        return fam

    def stream(self, n):
        """n datagrams. When n covers them all, every member of every family
        once (shuffled together), the rest drawn round-robin; otherwise a
        round-robin sample: each family in turn, each through its members in
        a shuffled order."""
        fams = self.families()
        for v in fams.values():
            self.rng.shuffle(v)
        names = sorted(fams)
        out = []
        if n >= sum(len(v) for v in fams.values()):
            out = [(k, d) for k in names for d in fams[k]]
            self.rng.shuffle(out)
        i = 0
        while len(out) < n:
            f = fams[names[i % len(names)]]
            out.append((names[i % len(names)], f[(i // len(names)) % len(f)]))
            i += 1
        return out
