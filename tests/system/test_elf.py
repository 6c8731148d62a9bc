"""The program links only the C library (libstdc++ and libgcc are static)."""

import subprocess

from conftest import CELLD_BIN


def test_celld_needs_only_the_c_library():
    out = subprocess.run(["readelf", "-d", CELLD_BIN],
                         capture_output=True, text=True, check=True).stdout
    needed = sorted(l.split("[")[1].rstrip("]") for l in out.splitlines() if "(NEEDED)" in l)
    assert needed == ["libc.so.6"], needed
