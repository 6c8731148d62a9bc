"""/var is full (a tiny tmpfs filled up): the hotplug task cannot save what it
learnt and the dial cannot write pppd's options file. The daemon says so
(no "ready"; "dialwaiting" at once, no pppd started on a broken file), does
not die, and works again as soon as there is room."""

import os
import subprocess

import pytest
from conftest import NOTIFY_SOCK, NotifyListener, _children
from dongle import dongle  # noqa: F401  (fixture)
from faultfix import wait_until
from pppdrig import LINKUP, rig  # noqa: F401  (fixture)


@pytest.fixture
def tinyvar(celld):
    """The sandbox's /var on a 2 MB tmpfs of its own (unmounted at the end,
    also on failure)."""
    var = celld.root / "var"
    celld.notify.close()
    r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=2m,mode=0755", "celldvar", str(var)],
                       capture_output=True, text=True)
    if r.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs: {r.stderr.strip()}")
    try:
        (var / "3gppp").mkdir()
        celld.notify = NotifyListener(celld.path(NOTIFY_SOCK))
        yield var
    finally:
        celld.notify.close()
        subprocess.run(["umount", "-l", str(var)], check=False)


def fill(var):
    """Fills the file system up; returns the filler's path."""
    path = var / "filler"
    fd = os.open(path, os.O_WRONLY | os.O_CREAT, 0o600)
    try:
        for size in (65536, 4096, 1):
            try:
                while True:
                    os.write(fd, b"\0" * size)
            except OSError:
                pass
    finally:
        os.close(fd)
    return path


def task_ran(celld, timeout=60):
    """Waits until the daemon has started a task and every task has ended."""
    daemon = celld.daemon_pid()
    return wait_until(lambda: _children(daemon), 10) and \
        wait_until(lambda: not _children(daemon), timeout)


def test_full_var_fails_plainly_and_recovers(tinyvar, rig):
    rig.start(record=False)
    c = rig.celld
    daemon = c.daemon_pid()
    c.run("setdelay", "--hotplug=3")
    # The hotplug task finds the modem but cannot hand over its record.
    filler = fill(tinyvar)
    c.run("hotplug")
    assert task_ran(c), _children(daemon)
    assert c.notify.texts == [], c.notify.texts
    assert c.daemon_pid() == daemon and c.out("daemon_is_start") == "OK"
    # Room again: the next plug is announced.
    filler.unlink()
    c.run("hotplug")
    assert c.notify.wait_for("ready", 40), c.notify.texts
    # A dial cannot write pppd's options file: a failure at once, no pppd.
    filler = fill(tinyvar)
    c.notify.clear()
    c.run("dial", "-s")
    assert c.notify.wait_for("dialwaiting", 10), c.notify.texts
    assert rig.pppd_pids() == [] and rig.log() == []
    # Room again: the retry dials.
    filler.unlink()
    assert c.notify.wait_for(LINKUP, 60), (c.notify.texts, rig.log())
    assert c.daemon_pid() == daemon
