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

Figures: descriptors of the daemon, its RSS (total and private, kB), queued
timers (`celld timerdump`), its children and zombies, and the files under
/var/3gppp: before (after the first cycle for the cycles), the most seen, and
after (once tasks and timers a message started have run their course, at
most 75 s).
Usage: longrun.py CELLD_BIN SRC_DIR [datagrams] [plug cycles] [dial cycles]
"""

import os
import pathlib
import shutil
import sys
import tempfile
import time

BIN, SRC = sys.argv[1], pathlib.Path(sys.argv[2])
N = int(sys.argv[3]) if len(sys.argv) > 3 else 100000
PLUGS = int(sys.argv[4]) if len(sys.argv) > 4 else 100
DIALS = int(sys.argv[5]) if len(sys.argv) > 5 else 100
os.environ["CELLD_BIN"] = BIN
os.environ["CELLD_SRC"] = str(SRC)
sys.path.insert(0, str(SRC / "tests" / "system"))
sys.path.insert(0, str(SRC / "tests" / "fakes"))

import conftest  # noqa: E402
import dongle  # noqa: E402
import pppdrig  # noqa: E402
import reliability as R  # noqa: E402

KEYS = ("fds", "rss", "rss_private", "timers", "children", "zombies", "files")
EXACT = ("fds", "timers", "children", "zombies", "files")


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

    def close(self):
        if self.rig:
            self.rig.close()
        self.plugger.unplug_all()
        self.c.close()
        shutil.rmtree(self.root, ignore_errors=True)


def settle(c, before, timeout=75):
    end = time.monotonic() + timeout
    while True:
        f = R.figures(c)
        if all(f[k] <= before[k] for k in EXACT) or time.monotonic() > end:
            return f
        time.sleep(0.5)


def table(title, before, most, after, extra):
    print(f"\n{title}")
    print(f"  {'figure':14s}{'before':>9}{'most':>9}{'after':>9}")
    names = {"fds": "descriptors", "rss": "RSS kB", "rss_private": "private kB",
             "timers": "timers", "children": "children", "zombies": "zombies",
             "files": "/var/3gppp"}
    for k in KEYS:
        print(f"  {names[k]:14s}{before[k]:>9}{most[k]:>9}{after[k]:>9}")
    for line in extra:
        print(f"  {line}")
    grown = [k for k in EXACT if after[k] > before[k]]
    if after["files"] > before["files"]:
        print(f"  new files: {sorted(set(after['file_names']) - set(before['file_names']))}")
    return grown


def rss_line(tenth, most, what):
    if not tenth:
        return ""
    return (f"RSS kB (total/private) at the top of the {what}s: after the first tenth "
            f"{tenth['rss']}/{tenth['rss_private']}, at most {most['rss']}/{most['rss_private']}")


def most_of(a, b):
    return {k: max(a[k], b[k]) for k in KEYS}


def hostile():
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
        h = R.Hostile(c, SRC, seed=2026)
        stream = h.stream(N)
        counts = {}
        worst = 0.0
        tenth = None
        t0 = time.monotonic()
        for i, (family, data) in enumerate(stream):
            counts[family] = counts.get(family, 0) + 1
            c.send(data)
            if i % 500 == 499:
                t = time.monotonic()
                if not c.wait_daemon(60):
                    raise SystemExit(f"no answer after datagram {i} ({family}: {data[:100]!r})")
                worst = max(worst, time.monotonic() - t)
                f = R.figures(c)
                most = most_of(most, f)
                if i + 1 == N // 10:
                    tenth = f
        wall = time.monotonic() - t0
        assert c.wait_daemon(60)
        after = settle(c, before)
        most = most_of(most, after)
        diff = R.Snapshot(c, s.rig).diff(snap)
        fams = ", ".join(f"{k} {v}" for k, v in sorted(counts.items()))
        grown = table(f"hostile datagrams: {N} in {wall:.0f} s", before, most, after, [
            f"families: {fams}",
            f"daemon answered every 500 datagrams; slowest answer {worst:.2f} s",
            f"RSS kB (total/private) after the first tenth {tenth['rss']}/{tenth['rss_private']}, "
            f"at the end {after['rss']}/{after['rss_private']}" if tenth else "",
            f"same daemon process: {c.daemon_pid() == daemon}",
            f"link and WAN table changed: {diff or 'no'}",
            f"texts to the upper module during the run: {sorted(set(up.texts[heard:]))}",
        ])
        return not diff and not grown and c.daemon_pid() == daemon
    finally:
        s.close()


def plug_cycles():
    s = Sandbox()
    try:
        c = s.c
        c.start_diald()
        c.run("setdelay", "--hotplug=3", "--switch=3")
        before = most = tenth = None
        t0 = time.monotonic()
        for i in range(PLUGS):
            d = s.plugger.plug(ports=["at", "silent", "at"])
            c.notify.clear()
            c.run("hotplug")
            if not c.notify.wait_for("ready", 60):
                raise SystemExit(f"plug {i}: no ready: {c.notify.texts}")
            f = R.figures(c)
            most = most_of(most, f) if most else f
            if i + 1 == max(2, PLUGS // 10):
                tenth = f
            d.unplug()
            s.plugger.dongles.remove(d)
            c.run("hotunplug")
            if not c.notify.wait_for("hotunplug", 20):
                raise SystemExit(f"unplug {i}: no hotunplug: {c.notify.texts}")
            if i == 0:
                before = settle(c, R.figures(c), 10)
        wall = time.monotonic() - t0
        after = settle(c, before)
        most = most_of(most, after)
        grown = table(f"plug/unplug: {PLUGS} cycles in {wall:.0f} s", before, most, after,
                      [rss_line(tenth, most, "cycle")])
        return not grown
    finally:
        s.close()


def dial_cycles():
    s = Sandbox()
    try:
        s.rig = pppdrig.Rig(s.c, s.plugger)
        s.rig.start()
        c = s.c
        before = most = tenth = None
        t0 = time.monotonic()
        for i in range(DIALS):
            c.notify.clear()
            c.run("dial", "-s")
            if not c.notify.wait_for(R.LINKUP, 40):
                raise SystemExit(f"dial {i}: no linkup: {c.notify.texts}")
            f = R.figures(c)
            most = most_of(most, f) if most else f
            if i + 1 == max(2, DIALS // 10):
                tenth = f
            c.run("undial", "-s")
            if not c.notify.wait_for("undialok", 30):
                raise SystemExit(f"undial {i}: no undialok: {c.notify.texts}")
            if not s.rig.wait(lambda: not s.rig.pppd_pids(), 10):
                raise SystemExit(f"undial {i}: pppd left")
            if i == 0:
                before = settle(c, R.figures(c), 10)
        wall = time.monotonic() - t0
        after = settle(c, before)
        most = most_of(most, after)
        grown = table(f"dial/undial: {DIALS} cycles in {wall:.0f} s", before, most, after,
                      [f"pppd left: {len(s.rig.pppd_pids())}", rss_line(tenth, most, "cycle")])
        return not grown
    finally:
        s.close()


ok = True
if N:
    ok &= hostile()
if PLUGS:
    ok &= plug_cycles()
if DIALS:
    ok &= dial_cycles()
print("\nall figures held" if ok else "\nSOME FIGURE GREW OR CHANGED (see above)")
sys.exit(0 if ok else 1)
