"""The footprint of celld, side by side for x86-64 and mips, in one table.

Sizes come from the builds (build/, build-mips/): the stripped program, its
NEEDED entries, where the bytes go by source file (the link map celld.map,
sizes.py) and the largest symbols. Memory and times come from the host program running
in a sandbox root: `celld diald` (the monitor, the daemon it starts and the
bootstrap helpers, which end after about 10 s) is left to settle and its
processes' /proc/<pid>/smaps_rollup are read; then command-line gets and a
local command are timed and 8 sender processes flood the daemon
(bench_footprint). Usage:
  footprint.py SRC_DIR HOST_BUILD MIPS_BUILD [rounds] [messages per sender]
"""

import collections
import os
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile
import time

SRC, HOST, MIPS = (pathlib.Path(a) for a in sys.argv[1:4])
ROUNDS = int(sys.argv[4]) if len(sys.argv) > 4 else 200
EACH = int(sys.argv[5]) if len(sys.argv) > 5 else 2500
SETTLE_S = 15  # the bootstrap helpers end 10 s after diald's start

os.environ["CELLD_BIN"] = str(HOST / "celld")
os.environ["CELLD_SRC"] = str(SRC)
sys.path.insert(0, str(SRC / "tests" / "system"))
sys.path.insert(0, str(SRC / "tests" / "fakes"))
import conftest  # noqa: E402
sys.path.insert(0, str(pathlib.Path(__file__).parent))
from sizes import group_name, map_sizes, needed, size_parts, stand_ins, stripped_size, top_symbols  # noqa: E402

KB = 1024
BUDGET = {"size": 250 * KB, "private": 0.6 * KB * KB, "rss": 2 * KB * KB, "ratio": 1.2, "msgs": 20000}
TOOLS = {"x86-64": ("", HOST), "mips": ("mips-linux-gnu-", MIPS)}


def loadavg():
    return " ".join(pathlib.Path("/proc/loadavg").read_text().split()[:3])


def num(n):
    return f"{n:,}".replace(",", " ")


def kb(n):
    return f"{n / KB:,.1f} KB".replace(",", " ")


def verdict(value, budget, more_is_better=False):
    ok = value >= budget if more_is_better else value <= budget
    return "ok" if ok else "OVER"


# ---- memory

def smaps(pid):
    v = {}
    for line in pathlib.Path(f"/proc/{pid}/smaps_rollup").read_text().splitlines()[1:]:
        k, rest = line.split(":", 1)
        v[k] = int(rest.split()[0]) * KB
    v["Private"] = v.get("Private_Clean", 0) + v.get("Private_Dirty", 0)
    return v


def cpu_ns(pid):
    """CPU time the process has run, in nanoseconds (scheduler statistics)."""
    return int(pathlib.Path(f"/proc/{pid}/schedstat").read_text().split()[0])


def settle(c, diald):
    """Waits until the bootstrap helpers and the daemon's tasks have ended
    (at least SETTLE_S, at most 60 s); the daemon's pid and the processes
    still running besides the monitor and the daemon."""
    time.sleep(SETTLE_S)
    end = time.monotonic() + 60
    while True:
        daemon = c.daemon_pid()
        others = [p for p in conftest._children(diald.pid) if p != daemon] + conftest._children(daemon)
        if not others or time.monotonic() > end:
            time.sleep(1)
            return daemon, others
        time.sleep(0.5)


def sandbox():
    root = pathlib.Path(tempfile.mkdtemp(prefix="cdf.", dir="/tmp"))
    tools = root / "tools"
    tools.mkdir()
    (root / "var/3gppp").mkdir(parents=True)
    return conftest.Celld(root, tools)


def helper(c, *args):
    """Output of bench_footprint run with the sandbox's environment."""
    return subprocess.run([str(HOST / "bench_footprint"), *args], env=c.env, check=True, capture_output=True,
                          text=True, timeout=600).stdout


def main():
    print(f"load before: {loadavg()}")
    rows = []  # (what, x86-64, mips, budget, verdict)
    sizes = {}
    for arch, (prefix, build) in TOOLS.items():
        sizes[arch] = {"stripped": stripped_size(prefix, build), "needed": needed(prefix, build),
                       "parts": size_parts(prefix, build), "map": map_sizes(prefix, build, SRC),
                       "stand_ins": stand_ins(prefix, build, SRC),
                       "symbols": top_symbols(prefix, build)}
    h, m = sizes["x86-64"], sizes["mips"]
    worst = max(h["stripped"], m["stripped"])
    rows.append(("stripped celld", f"{h['stripped']:,} B ({kb(h['stripped'])})".replace(",", " "),
                 f"{m['stripped']:,} B ({kb(m['stripped'])})".replace(",", " "), "≤ 250 KB each",
                 verdict(worst, BUDGET["size"])))
    only_libc = all(all(re.match(r"libc\.so", n) for n in s["needed"]) for s in (h, m))
    rows.append(("NEEDED", " ".join(h["needed"]), " ".join(m["needed"]), "libc only",
                 "ok" if only_libc else "OVER"))
    rows.append(("commands not built (stand-ins linked)", " ".join(h["stand_ins"]) or "none",
                 " ".join(m["stand_ins"]) or "none", "none", "ok" if not h["stand_ins"] + m["stand_ins"] else "OVER"))
    for i, part in enumerate(("text (code, read-only data)", "data", "bss")):
        rows.append((f"size: {part}", f"{h['parts'][i]:,}".replace(",", " "),
                     f"{m['parts'][i]:,}".replace(",", " "), "", ""))

    # Memory of the idle daemon, and the timing figures, on the host.
    c = sandbox()
    try:
        diald = c.start_diald()
        daemon, others = settle(c, diald)
        dm, mm = smaps(daemon), smaps(diald.pid)
        rows.append(("daemon idle: private (clean + dirty)", kb(dm["Private"]), "–", "≤ 0.6 MB",
                     verdict(dm["Private"], BUDGET["private"])))
        rows.append(("daemon idle: resident (Rss), of which shared", f"{kb(dm['Rss'])}, {kb(dm['Rss'] - dm['Private'])}",
                     "–", "≤ 2 MB", verdict(dm["Rss"], BUDGET["rss"])))
        rows.append(("daemon idle: proportional (Pss)", kb(dm["Pss"]), "–", "", ""))
        rows.append(("diald monitor idle: private / Rss", f"{kb(mm['Private'])} / {kb(mm['Rss'])}", "–", "", ""))
        rows.append(("diald, both processes: private / Pss", f"{kb(dm['Private'] + mm['Private'])} / "
                     f"{kb(dm['Pss'] + mm['Pss'])}", "–", "", ""))
        if others:
            rows.append(("tasks still running (not counted)", str(len(others)), "–", "", ""))
        m_data = m["parts"][1] + m["parts"][2]
        rows.append(("mips static part: data + bss", "", kb(m_data), "", ""))

        g = dict(l.split()[:2] for l in helper(c, "get", str(HOST / "celld"), str(ROUNDS), "status", "status",
                                               "--help").splitlines())
        g2 = dict(l.split()[:2] for l in helper(c, "get", str(HOST / "celld"), str(ROUNDS), "daemon_is_start",
                                                "daemon_is_start", "--help").splitlines())
        ratio = float(g["get_us"]) / float(g["local_us"])
        rows.append((f"`celld status` (get), median of {ROUNDS}", f"{float(g['get_us']) / 1000:.2f} ms", "–", "", ""))
        rows.append(("`celld status --help` (local), median", f"{float(g['local_us']) / 1000:.2f} ms", "–", "", ""))
        rows.append(("get ÷ local", f"{ratio:.2f}", "–", "≤ 1.2", verdict(ratio, BUDGET["ratio"])))
        ratio2 = float(g2["get_us"]) / float(g2["local_us"])
        rows.append(("`celld daemon_is_start` ÷ its `--help`",
                     f"{float(g2['get_us']) / 1000:.2f} / {float(g2['local_us']) / 1000:.2f} ms = {ratio2:.2f}",
                     "–", "", ""))
        if int(g["failed"]) or int(g2["failed"]):
            rows.append(("runs that failed", f"{g['failed']} + {g2['failed']}", "–", "", "OVER"))

        # The daemon's figure is the one of plain datagrams; with one-shot
        # sender sockets (how celld's command line and modules send) the
        # senders' own socket work shares the cores too.
        for kind, label in (("persistent", "one socket per sender"), ("oneshot", "one-shot sender sockets")):
            cpu0 = cpu_ns(daemon)
            w = helper(c, "flood", "8", str(EACH), kind).split()
            f = dict(zip(w[1::2], w[2::2]))
            cpu = (cpu_ns(daemon) - cpu0) / 1e9
            rate = float(f["msgs_per_s"])
            handled = 8 * EACH - int(f["dropped"])
            ok = f["answered"] == "1" and f["dropped"] == "0"
            main_figure = kind == "persistent"
            rows.append((f"msgs/s, 8 senders × {EACH}, {label}",
                         f"{num(round(rate))} (dropped {f['dropped']}, {f['took_s']} s)", "–",
                         "≥ 20 000" if main_figure else "",
                         (verdict(rate, BUDGET["msgs"], True) if main_figure else "") if ok else "OVER"))
            rows.append(("  daemon CPU per message; messages per CPU second",
                         f"{cpu / handled * 1e6:.1f} µs; {num(round(handled / cpu))}", "–", "", ""))
        dm2 = smaps(c.daemon_pid())
        rows.append(("daemon after the flood: private / Rss", f"{kb(dm2['Private'])} / {kb(dm2['Rss'])}", "–", "", ""))
    finally:
        c.close()
        shutil.rmtree(c.root, ignore_errors=True)

    w = [max(len(str(r[i])) for r in rows + [("figure", "x86-64", "mips", "budget", "")]) for i in range(5)]
    print()
    print(" | ".join(s.ljust(w[i]) for i, s in enumerate(("figure", "x86-64", "mips", "budget", ""))))
    print("-+-".join("-" * n for n in w))
    for r in rows:
        print(" | ".join(str(s).ljust(w[i]) for i, s in enumerate(r)))

    for arch in TOOLS:
        per, bss, sections = sizes[arch]["map"]
        groups = collections.Counter()
        for name, n in per.items():
            groups[group_name(name)] += n
        print(f"\n{arch}: bytes in the file by origin (link map; bss, {num(sum(bss.values()))} bytes, apart)")
        for name, n in groups.most_common():
            print(f"  {num(n):>9}  {name}")
        print(f"{arch}: by output section")
        print("  " + ", ".join(f"{name} {num(n)}" for name, n in sections.most_common() if n >= 256))
        print(f"{arch}: largest object files (file bytes; bss)")
        for name, n in per.most_common(15):
            print(f"  {num(n):>9}  {num(bss.get(name, 0)):>9}  {name}")
        print(f"{arch}: largest bss (zero-filled at start, resident only where touched)")
        for name, n in bss.most_common(6):
            print(f"  {num(n):>9}  {name}")
        syms = sizes[arch]["symbols"]
        print(f"{arch}: largest symbols in the file (t/T code, r/R read-only data, d/D data)")
        for n, t, name in [r for r in syms if r[1] not in "bB"][:12]:
            print(f"  {num(n):>9}  {t}  {name[:90]}")
        print(f"{arch}: largest symbols in bss")
        for n, t, name in [r for r in syms if r[1] in "bB"][:8]:
            print(f"  {num(n):>9}  {t}  {name[:90]}")
    print(f"\nload after: {loadavg()}")


main()
