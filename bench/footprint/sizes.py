"""Sizes of a celld build: the stripped program, its NEEDED entries, size's
text/data/bss, and where the bytes go by source file (the link map celld.map).

The program is optimised at link time: the link map then names the link's
own partitions (*.ltrans.o), not the objects. Each of their input sections
(one per function or variable) is given to its source file by its address:
the variable's declaration in the debug information (nm -l), else the
line table of the code there (addr2line). What neither names is counted
apart: the literals the link merged across files, and file-scope variables
(their debug entries carry no address after the link-time optimisation).
"""

import collections
import os
import re
import subprocess
import tempfile
import pathlib


def sh(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def stripped_size(prefix, build):
    with tempfile.TemporaryDirectory() as d:
        out = pathlib.Path(d) / "celld"
        sh(f"{prefix}strip", "-o", str(out), str(build / "celld"))
        return out.stat().st_size


def needed(prefix, build):
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", sh(f"{prefix}readelf", "-d", str(build / "celld")))


def size_parts(prefix, build):
    """text, data, bss of the program (the `size` tool, Berkeley format)."""
    line = sh(f"{prefix}size", str(build / "celld")).splitlines()[1].split()
    return int(line[0]), int(line[1]), int(line[2])


MERGED = "(no source file known: merged literals, file-scope data)"
LINK = "(linker tables: dynamic linking, start-up)"


def object_name(path):
    """A short name for an input file of the link map."""
    m = re.search(r"celld_objs\.dir/(.*)\.o$", path) or re.search(r"celld\.dir/(.*)\.o$", path)
    if m:
        return m.group(1)
    m = re.search(r"/lib(stdc\+\+|gcc|gcc_eh|c_nonshared|c)\.a\((.*)\)$", path)
    if m:
        return f"lib{m.group(1)}.a({m.group(2)})"
    return os.path.basename(path)


def group_name(name):
    if name.startswith("("):
        return name
    if name.startswith("lib") and ".a(" in name:
        return name[: name.index("(")] + " (static)"
    if "/" in name:
        return name.split("/")[0] + "/"
    return "C start-up files (crt*.o)"


# Output sections the linker makes for dynamic linking and start-up: they
# are counted as one origin, not as the first input file's.
LINK_TABLES = re.compile(r"\.(interp|note|hash|gnu\.hash|dynsym|dynstr|gnu\.version|rela?\.|relr|plt|got|dynamic|"
                         r"eh_frame_hdr|MIPS\.|reginfo|rld_map)")
NOBITS = re.compile(r"\.(bss|sbss|tbss|lbss)")
UNLOADED = re.compile(r"\.(debug|comment|gnu\.attributes|gnu\.build|mdebug|pdr|stab|symtab|strtab|shstrtab|"
                      r"MIPS\.abiflags$|gnu_debug)")


def map_text(build):
    text = (build / "celld.map").read_text(errors="replace")
    return text[text.index("Linker script and memory map"):]


def map_rows(build):
    """(output section, address, size, input file) of every loaded input
    section and fill of celld.map."""
    rows = []
    out = None
    pending = False
    for line in map_text(build).splitlines():
        parts = line.split()
        if line and not line[0].isspace():
            out = parts[0] if parts[0].startswith(".") and not UNLOADED.match(parts[0]) else None
            pending = False
            continue
        if out is None:
            continue
        row = None
        if line.startswith(" .") and len(parts) >= 3 and parts[1].startswith("0x") and parts[2].startswith("0x"):
            row = (int(parts[1], 16), int(parts[2], 16), " ".join(parts[3:]))
        elif line.startswith(" .") and len(parts) == 1:
            pending = True  # the address, size and file follow on the next line
            continue
        elif pending and len(parts) >= 2 and parts[0].startswith("0x") and parts[1].startswith("0x"):
            row = (int(parts[0], 16), int(parts[1], 16), " ".join(parts[2:]))
        elif line.startswith((" *fill*", " COMMON")) and len(parts) >= 3 and parts[2].startswith("0x"):
            src = " ".join(parts[3:]) if parts[0] == "COMMON" else "(alignment fill)"
            row = (int(parts[1], 16), int(parts[2], 16), src)
        pending = False
        if row and row[1]:
            rows.append((out, *row))
    return rows


def source_files(prefix, build, src, addresses):
    """The source file (relative to src) of each address, where the debug
    information tells it (a function's static variable: the function's)."""
    prog = str(build / "celld")
    root = str(src).rstrip("/") + "/"
    found = {}

    def rel(path):
        path = path.rsplit(":", 1)[0]
        return path[len(root):] if path.startswith(root) else None

    by_name, unnamed = {}, {}  # function: file; address: static variable of a function
    for line in sh(f"{prefix}nm", "-l", "-C", "--defined-only", prog).splitlines():
        head, _, at = line.partition("\t")
        parts = head.split(" ", 2)
        addr, name = int(parts[0], 16), re.sub(r"( \[clone [^]]*\])+$|\.lto_priv\.\d+$", "", parts[-1])
        file = rel(at) if at else None
        if file:
            found.setdefault(addr, file)
            by_name.setdefault(name, file)
        elif ")::" in name:
            unnamed[addr] = name[: name.rindex(")::") + 1]
    for addr, function in unnamed.items():
        if addr not in found and function in by_name:
            found[addr] = by_name[function]
    rest = sorted(a for a in addresses if a not in found)
    if rest:
        out = sh(f"{prefix}addr2line", "-e", prog, *(f"{a:x}" for a in rest)).splitlines()
        for a, where in zip(rest, out):
            name = rel(where.split(" ")[0])
            if name:
                found[a] = name
    return found


def map_sizes(prefix, build, src):
    """Bytes of the program's loaded sections, from celld.map: per source or
    object file in the file (code, data), per file in bss, and per output
    section."""
    rows = map_rows(build)
    lto = [a for _, a, _, f in rows if f.endswith(".ltrans.o")]
    where = source_files(prefix, build, src, lto) if lto else {}
    per, bss, sections = collections.Counter(), collections.Counter(), collections.Counter()
    for out, addr, size, path in rows:
        if LINK_TABLES.match(out):
            name = LINK
        elif path.endswith(".ltrans.o"):
            name = where.get(addr, MERGED)
        else:
            name = object_name(path)
        (bss if NOBITS.match(out) else per)[name] += size
        sections[out] += size
    return per, bss, sections


def stand_ins(prefix, build, src):
    """Commands whose "not built yet" stand-in was linked (none when every
    command is built): handlers' sections that come from notbuilt.cpp."""
    handlers = {}  # address: (command, input file)
    for m in re.finditer(r"\.text\.\S*__cdmg_cmd_(\w+?)iPPcS_ii\S*\s+0x(\S+)\s+0x\S+\s+(\S+)", map_text(build)):
        handlers[int(m.group(2), 16)] = (m.group(1), m.group(3))
    lto = [a for a, (_, f) in handlers.items() if f.endswith(".ltrans.o")]
    where = source_files(prefix, build, src, lto) if lto else {}
    return sorted({name for a, (name, f) in handlers.items()
                   if (where.get(a, "") if f.endswith(".ltrans.o") else object_name(f)) == "framework/notbuilt.cpp"})


def top_symbols(prefix, build):
    """(size, nm type, name) of every sized symbol, largest first."""
    rows = []
    for line in sh(f"{prefix}nm", "--size-sort", "-S", "-C", "-r", str(build / "celld")).splitlines():
        parts = line.split(None, 3)
        if len(parts) == 4:
            rows.append((int(parts[1], 16), parts[2], parts[3]))
    return rows
