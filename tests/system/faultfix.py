"""Helpers of the fault stories: what a dead daemon may leave behind, and
killing the daemon under the monitor."""

import os
import signal

from conftest import _children
from pppdrig import ppid
from wanfix import sandbox_pids, wait_until


def orphans(celld):
    """The sandbox's processes that do not descend from the running monitor:
    what a dead daemon left behind (its tasks, the programs they ran, pppd)."""
    monitor = celld._diald.pid
    left = []
    for pid in sandbox_pids(celld):
        p, seen = pid, 0
        while p > 1 and p != monitor and seen < 64:
            p, seen = ppid(p), seen + 1
        if p != monitor:
            left.append(pid)
    return left


def describe(pids):
    out = []
    for pid in pids:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                out.append(f"{pid}: " + f.read().replace(b"\0", b" ").decode(errors="replace"))
        except OSError:
            pass
    return out


def kill_daemon(celld):
    """SIGKILLs the daemon; returns the index of the next notify text (the
    upper module's view from the kill on) and the dead daemon's pid."""
    old = celld.daemon_pid()
    assert old and old != celld._diald.pid
    mark = len(celld.notify.texts)
    os.kill(old, signal.SIGKILL)
    return mark, old


def restarted(celld, old, timeout=15):
    """Waits until a new daemon answers."""
    return wait_until(lambda: celld.daemon_pid() not in (None, old) and
                      celld.out("daemon_is_start") == "OK", timeout)


def no_tasks(celld):
    """Waits until the daemon has no child process left (no task)."""
    return wait_until(lambda: not _children(celld.daemon_pid()), 20)


def replug(rig):
    """A new dongle on new ports in the pppd rig, announced "ready" through
    a hotplug."""
    c = rig.celld
    rig.dongle = rig.plugger.plug(interrupt=[2])
    c.run("setdelay", "--hotplug=3")
    c.run("hotplug")
    assert c.notify.wait_for("ready", 40), c.notify.texts


__all__ = ["no_tasks", "replug", "orphans", "describe", "kill_daemon", "restarted", "wait_until", "plug_texts"]


def plug_texts(texts):
    """The texts with a repeated "ready" left out (diald's own bootstrap
    hotplug may announce the dongle a second time)."""
    out = []
    for t in texts:
        if t != "ready" or "ready" not in out:
            out.append(t)
    return out
