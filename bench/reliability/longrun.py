"""The long reliability runs on the simulated router (tests/system/reliability.py
has the parts they share with the short runs of the system tests).

1. Hostile datagrams: `celld diald` with a ready modem, the fake pppd in a
   private network namespace, the simulated upper module with a DSL
   connection and 3G as the default WAN, so that 3G is dialled and carries
   the traffic. Then N datagrams from every family of reliability.Hostile go
   to the daemon socket, as fast as the daemon takes them; every 500 the
   daemon must answer `daemon_is_start`, and its figures are sampled. At the
   end the status, the WAN report, the pppd and its interface must be as
   before.
2. Plug/unplug cycles: a dongle in modem mode is plugged, `celld hotplug`
   until "ready", unplugged, `celld hotunplug` until "hotunplug".
3. Dial/undial cycles: `celld dial -s` until "linkup", `celld undial -s` until
   "undialok" and no pppd left.
4. Soak (--soak MINUTES): DSL as the default WAN flaps every 20 to 60 s (a
   random time), the policy fails over to 3G ("linkup", "ntwchange=umts") and
   back ("ntwchange=dsl", "undialok") each time, and a get (`status`) goes to
   the daemon every second.

A stall is an end text that does not come in its time ("ready", "hotunplug",
"linkup", "undialok", a failover's "ntwchange"). It does not end the run: what
a person needs to find its cause is saved in a folder of the stall folder
(timerdump, the sandbox's processes with their states and command lines, the
notify texts, the fake modem's commands, the fake pppd's log, the records
under /var/3gppp, the last lines of the daemon's output), the stall is
counted, and the run goes on with a fresh cycle.

Figures: descriptors of the daemon, its RSS (total and private, kB), queued
timers (`celld timerdump`), its children and zombies, and the files under
/var/3gppp: before (after the first cycle for the cycles), the most seen, and
after (once tasks and timers a message started have run their course, at
most 75 s). A figure "grew" when it ended above where it started (private RSS:
by more than its allowance).

Last line: "summary plugs=N dials=N datagrams=N stalls=S grew=G".
"""

import argparse
import os
import pathlib
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
p.add_argument("--bin", required=True, help="the celld binary")
p.add_argument("--src", required=True, help="the source tree")
p.add_argument("--datagrams", type=int, default=0)
p.add_argument("--plugs", type=int, default=0)
p.add_argument("--dials", type=int, default=0)
p.add_argument("--soak", type=float, default=0, help="minutes of the DSL flap soak")
p.add_argument("--load", type=int, default=0, help="busy processes for the length of the run")
p.add_argument("--slow", type=float, default=1.0,
               help="scale of the waits for an end text (an emulated processor is slower)")
p.add_argument("--emulated", action="store_true",
               help="the binary runs under qemu-user: the RSS figures are the emulator's "
                    "(its translation cache grows with the code it meets), shown but not judged")
p.add_argument("--stalls", default="", help="folder for what a stall leaves (made when needed)")
p.add_argument("--seed", type=int, default=2026)
ARGS = p.parse_args()

BIN, SRC = ARGS.bin, pathlib.Path(ARGS.src)
os.environ["CELLD_BIN"] = BIN
os.environ["CELLD_SRC"] = str(SRC)
sys.path.insert(0, str(SRC / "tests" / "system"))
sys.path.insert(0, str(SRC / "tests" / "fakes"))

import conftest  # noqa: E402
import dongle  # noqa: E402
import pppdrig  # noqa: E402
import reliability as R  # noqa: E402
from upper import UpperModule  # noqa: E402

KEYS = ("fds", "rss", "rss_private", "timers", "children", "zombies", "files")
EXACT = R.EXACT
RSS_ALLOWANCE_KB = 256  # private RSS may end this much above its start
SLOW = ARGS.slow
STALL_DIR = pathlib.Path(ARGS.stalls or tempfile.mkdtemp(prefix="celld-stalls.", dir="/tmp"))
stalls = []  # (phase, cycle, what did not come)
grew = []    # (phase, figure)


class Sandbox:
    def __init__(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="cdr.", dir="/tmp"))
        tools = self.root / "tools"
        tools.mkdir()
        (self.root / "var/3gppp").mkdir(parents=True)
        self.c = conftest.Celld(self.root, tools)
        dongle.install_mknod(tools)
        self.plugger = dongle.Plugger(self.root)
        self.rig = None
        # The daemon's WAN lines, for the stall folder (the framework and
        # module channels would keep scratch files and change the figures).
        for flag in ("3g_debug_wan",):
            (self.root / "var" / flag).touch()

    def close(self):
        if self.rig:
            self.rig.close()
        self.plugger.unplug_all()
        self.c.close()
        shutil.rmtree(self.root, ignore_errors=True)


def _tail(path, n=200):
    try:
        return "\n".join(path.read_text(errors="replace").splitlines()[-n:]) + "\n"
    except OSError:
        return ""


def _processes(root):
    """The sandbox's processes: pid, parent, state and command line."""
    want = f"CELLD_ROOT={root}".encode()
    lines = []
    for e in sorted(os.listdir("/proc"), key=lambda x: int(x) if x.isdigit() else 0):
        if not e.isdigit():
            continue
        try:
            with open(f"/proc/{e}/environ", "rb") as f:
                if want not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{e}/stat") as f:
                stat = f.read()
            with open(f"/proc/{e}/cmdline", "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        lines.append(f"{e:>7} ppid={fields[1]:>7} {fields[0]} {cmd}")
    return "\n".join(lines) + "\n"


def stall(s, phase, cycle, what):
    """Counts a stall and saves what a person needs to find its cause."""
    stalls.append((phase, cycle, what))
    d = STALL_DIR / f"{len(stalls):03d}-{phase}-{cycle}"
    d.mkdir(parents=True, exist_ok=True)
    c = s.c
    (d / "what.txt").write_text(f"{phase} cycle {cycle}: no {what!r} in time\n")
    try:
        (d / "timerdump.txt").write_text(c.out("timerdump", timeout=10))
        (d / "status.txt").write_text(c.out("status", timeout=10) + "\n" +
                                      c.out("wandump", timeout=10))
    except subprocess.TimeoutExpired:
        (d / "timerdump.txt").write_text("the daemon did not answer within 10 s\n")
    (d / "processes.txt").write_text(_processes(s.root))
    (d / "notify.txt").write_text("\n".join(c.notify.texts) + "\n")
    modem = []
    dongles = list(s.plugger.dongles)
    if s.rig and s.rig.dongle and s.rig.dongle not in dongles:
        dongles.append(s.rig.dongle)
    for dg in dongles:
        for i, port in enumerate(dg.modem.ports):
            modem.append(f"port {i} ({port.kind}): {port.commands}")
    (d / "modem.txt").write_text("\n".join(modem) + "\n")
    if (s.root / "var/fakepppd.log").exists():
        shutil.copy(s.root / "var/fakepppd.log", d / "fakepppd.log")
    shutil.copytree(s.root / "var/3gppp", d / "var-3gppp", ignore_dangling_symlinks=True,
                    ignore=shutil.ignore_patterns("unix_socket_*", "cdmg_get_path_*"))
    out = ""
    for log in sorted(s.root.glob("out.*.log")) + [s.root / "dev/console"]:
        out += f"==> {log.name}\n{_tail(log)}"
    (d / "daemon.txt").write_text(out)
    print(f"  STALL {phase} cycle {cycle}: no {what!r}; saved in {d}", flush=True)


def table(phase, title, before, most, after, extra):
    print(f"\n{title}")
    print(f"  {'figure':14s}{'before':>9}{'most':>9}{'after':>9}")
    names = {"fds": "descriptors", "rss": "RSS kB", "rss_private": "private kB",
             "timers": "timers", "children": "children", "zombies": "zombies",
             "files": "/var/3gppp"}
    for k in KEYS:
        print(f"  {names[k]:14s}{before[k]:>9}{most[k]:>9}{after[k]:>9}")
    for line in extra:
        if line:
            print(f"  {line}")
    grown = [k for k in EXACT if after[k] > before[k]]
    if after["rss_private"] > before["rss_private"] + RSS_ALLOWANCE_KB and not ARGS.emulated:
        grown.append("rss_private")
    if ARGS.emulated:
        print("  (RSS: qemu-mips's own, with the emulated program inside; not judged)")
    if after["files"] > before["files"]:
        print(f"  new files: {sorted(set(after['file_names']) - set(before['file_names']))}")
    grew.extend((phase, k) for k in grown)
    print(f"  grew: {', '.join(grown) or 'nothing'}", flush=True)


def rss_line(tenth, most, what):
    if not tenth:
        return ""
    return (f"RSS kB (total/private) at the top of the {what}s: after the first tenth "
            f"{tenth['rss']}/{tenth['rss_private']}, at most {most['rss']}/{most['rss_private']}")


def most_of(a, b):
    return {k: max(a[k], b[k]) for k in KEYS} if a else dict(b)


def hostile(n):
    s = Sandbox()
    try:
        s.rig = pppdrig.Rig(s.c, s.plugger)
        s.rig.start()
        c = s.c
        up = R.link_up(c, s.rig)
        time.sleep(1)
        snap = R.Snapshot(c, s.rig)
        heard = len(up.texts)
        daemon = c.daemon_pid()
        before = R.figures(c)
        most = dict(before)
        h = R.Hostile(c, SRC, seed=ARGS.seed)
        counts = {}
        worst = 0.0
        tenth = None
        t0 = time.monotonic()
        for i, (family, data) in enumerate(h.stream(n)):
            counts[family] = counts.get(family, 0) + 1
            c.send(data)
            if i % 500 == 499:
                t = time.monotonic()
                if not c.wait_daemon(60 * SLOW):
                    stall(s, "hostile", i, "daemon_is_start answer")
                    raise SystemExit(f"no answer after datagram {i} ({family}: {data[:100]!r})")
                worst = max(worst, time.monotonic() - t)
                most = most_of(most, R.figures(c))
                if i + 1 == n // 10:
                    tenth = most
        wall = time.monotonic() - t0
        assert c.wait_daemon(60 * SLOW)
        after = R.settled(c, before)
        most = most_of(most, after)
        diff = R.Snapshot(c, s.rig).diff(snap)
        fams = ", ".join(f"{k} {v}" for k, v in sorted(counts.items()))
        table("hostile", f"hostile datagrams: {n} in {wall:.0f} s", before, most, after, [
            f"families: {fams}",
            f"daemon answered every 500 datagrams; slowest answer {worst:.2f} s",
            f"RSS kB (total/private) after the first tenth {tenth['rss']}/{tenth['rss_private']}, "
            f"at the end {after['rss']}/{after['rss_private']}" if tenth else "",
            f"same daemon process: {c.daemon_pid() == daemon}",
            f"link and WAN table changed: {diff or 'no'}",
            f"texts to the upper module during the run: {sorted(set(up.texts[heard:]))}",
        ])
        if diff or c.daemon_pid() != daemon:
            grew.append(("hostile", "link, WAN table or daemon changed"))
    finally:
        s.close()


def plug_cycles(n):
    s = Sandbox()
    try:
        c = s.c
        c.start_diald()
        c.run("setdelay", "--hotplug=3", "--switch=3")
        before = most = tenth = None
        t0 = time.monotonic()
        for i in range(n):
            d = s.plugger.plug(ports=["at", "silent", "at"])
            c.notify.clear()
            c.run("hotplug")
            ready = c.notify.wait_for("ready", 60 * SLOW)
            if not ready:
                stall(s, "plug", i, "ready")
            else:
                f = R.figures(c)
                most = most_of(most, f)
                if i + 1 == max(2, n // 10):
                    tenth = f
            d.unplug()
            s.plugger.dongles.remove(d)
            c.run("hotunplug")
            # A dongle never announced is not announced gone either.
            if ready and not c.notify.wait_for("hotunplug", 20 * SLOW):
                stall(s, "unplug", i, "hotunplug")
            if before is None:
                before = R.settled(c, R.figures(c), 10)
        wall = time.monotonic() - t0
        after = R.settled(c, before)
        table("plug", f"plug/unplug: {n} cycles in {wall:.0f} s", before,
              most_of(most, after), after, [rss_line(tenth, most, "cycle")])
    finally:
        s.close()


def dial_cycles(n):
    s = Sandbox()
    try:
        s.rig = pppdrig.Rig(s.c, s.plugger)
        s.rig.start()
        c = s.c
        before = most = tenth = None
        t0 = time.monotonic()
        for i in range(n):
            c.notify.clear()
            c.run("dial", "-s")
            if not c.notify.wait_for(R.LINKUP, 40 * SLOW):
                stall(s, "dial", i, "linkup")
            else:
                f = R.figures(c)
                most = most_of(most, f)
                if i + 1 == max(2, n // 10):
                    tenth = f
            c.run("undial", "-s")
            if not c.notify.wait_for("undialok", 30 * SLOW):
                stall(s, "undial", i, "undialok")
            if not s.rig.wait(lambda: not s.rig.pppd_pids(), 10 * SLOW):
                stall(s, "undial", i, "the end of pppd")
            if before is None:
                before = R.settled(c, R.figures(c), 10)
        wall = time.monotonic() - t0
        after = R.settled(c, before)
        table("dial", f"dial/undial: {n} cycles in {wall:.0f} s", before, most_of(most, after),
              after, [f"pppd left: {len(s.rig.pppd_pids())}", rss_line(tenth, most, "cycle")])
        if s.rig.pppd_pids():
            grew.append(("dial", "pppd left"))
    finally:
        s.close()


def soak(minutes):
    rng = random.Random(ARGS.seed)
    s = Sandbox()
    try:
        s.rig = pppdrig.Rig(s.c, s.plugger)
        s.rig.start()
        c = s.c
        dsl = {"wanname": "dsl", "ifname": "nas0", "link": 1, "gateway": 1}
        g3 = {"wanname": "umts", "ifname": "ppp3g0", "wanalias": "3G"}
        up = UpperModule(c, conns=[dsl, g3], cfg={"enable": 1, "defaultwan": "dsl"})
        up.cmd("wancfginfo", "--enable=0")
        up._react("getconns")
        time.sleep(3)
        before = most = None
        gets = slow_gets = failovers = 0
        t0 = time.monotonic()
        end = t0 + minutes * 60
        i = 0

        def get():
            nonlocal gets, slow_gets
            t = time.monotonic()
            c.out("status", timeout=30)
            gets += 1
            slow_gets += time.monotonic() - t > 5

        def wait_getting(texts, action, timeout):
            """Runs action, then waits until every text has come once more than
            before it, with a get every second meanwhile; returns the first
            text that did not come."""
            want = {t: up.texts.count(t) + 1 for t in texts}
            action()
            until = time.monotonic() + timeout
            for t, n in want.items():
                while not up.wait_count(t, n, 1.0):
                    if time.monotonic() > until:
                        return t
                    get()
            return None

        def hold(seconds):
            until = time.monotonic() + seconds
            while time.monotonic() < until:
                get()
                time.sleep(max(0.0, min(1.0, until - time.monotonic())))

        while time.monotonic() < end:
            hold(rng.uniform(20, 60))
            missing = wait_getting([R.LINKUP, "ntwchange=umts"], lambda: up.set_link("dsl", 0),
                                   60 * SLOW)
            if missing:
                # A fresh cycle: DSL back, no 3G link.
                stall(s, "soak-failover", i, missing)
                up.set_link("dsl", 1)
                c.run("undial", "-s")
                s.rig.wait(lambda: not s.rig.pppd_pids(), 20 * SLOW)
                i += 1
                continue
            hold(rng.uniform(20, 60))
            missing = wait_getting(["ntwchange=dsl", "undialok"], lambda: up.set_link("dsl", 1),
                                   40 * SLOW)
            if missing:
                stall(s, "soak-back", i, missing)
            else:
                failovers += 1
            f = R.figures(c)
            if before is None:
                before = f
            most = most_of(most, f)
            i += 1
        wall = time.monotonic() - t0
        after = R.settled(c, before)
        table("soak", f"soak: {wall / 60:.0f} min, {i} DSL flaps", before, most_of(most, after),
              after, [f"failovers to 3G and back completed: {failovers} of {i}",
                      f"gets: {gets}, slower than 5 s: {slow_gets}",
                      f"pppd left: {len(s.rig.pppd_pids())}"])
        up.close()
    finally:
        s.close()


def busy(k):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"],
                             stdin=subprocess.DEVNULL) for _ in range(k)]


# Stopped with SIGTERM, the run still ends its busy processes and sandboxes.
signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
load = busy(ARGS.load)
try:
    print(f"celld: {BIN}; busy processes: {ARGS.load}; wait scale: {SLOW}", flush=True)
    if ARGS.datagrams:
        hostile(ARGS.datagrams)
    if ARGS.plugs:
        plug_cycles(ARGS.plugs)
    if ARGS.dials:
        dial_cycles(ARGS.dials)
    if ARGS.soak:
        soak(ARGS.soak)
finally:
    for b in load:
        b.kill()
        b.wait()
if stalls:
    print(f"\nstalls (saved in {STALL_DIR}):")
    for phase, cycle, what in stalls:
        print(f"  {phase} cycle {cycle}: no {what!r}")
elif not ARGS.stalls:
    shutil.rmtree(STALL_DIR, ignore_errors=True)
print(f"\nsummary plugs={ARGS.plugs} dials={ARGS.dials} datagrams={ARGS.datagrams} "
      f"stalls={len(stalls)} grew={len(grew)}")
sys.exit(0 if not stalls and not grew else 1)
