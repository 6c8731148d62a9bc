"""docs/COMMANDS.md is the reference generated from the program's registry and
docs/commands.in; it must match what scripts/gen-commands writes now."""

import os
import pathlib
import subprocess
import sys

SRC = pathlib.Path(os.environ.get("CELLD_SRC", pathlib.Path(__file__).resolve().parents[2]))
CELLD_BIN = os.environ.get("CELLD_BIN", str(SRC / "build" / "celld"))


def test_command_reference_is_current():
    r = subprocess.run([sys.executable, str(SRC / "scripts" / "gen-commands"), "--check",
                        "--bin", CELLD_BIN], capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout[-4000:] + r.stderr


def test_command_reference_lists_every_command_once():
    text = (SRC / "docs" / "COMMANDS.md").read_text()
    sections = [line[3:] for line in text.splitlines() if line.startswith("## ")]
    assert len(sections) == 80 and len(set(sections)) == 80
    assert sections[0] == "switch_end" and sections[-1] == "timer"
