"""dist/init/celld.sysv around the real `celld diald` in a sandbox root: start,
status, restart and stop, a stale pid file, the pppd celld started, and the
switch records kept in /etc/celld."""

import os
import pathlib
import signal
import subprocess
import time

import pytest
from conftest import proc_cmdline

SRC = pathlib.Path(os.environ.get("CELLD_SRC", pathlib.Path(__file__).resolve().parents[2]))
INIT = SRC / "dist" / "init" / "celld.sysv"


def alive(pid):
    """True while pid is a live process (a zombie counts as gone)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            stat = f.read()
    except OSError:
        return False
    return stat[stat.rfind(")") + 2] != "Z"


def group(pgid):
    """Live processes of a process group."""
    pids = []
    for e in os.listdir("/proc"):
        if not e.isdigit():
            continue
        try:
            with open(f"/proc/{e}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] != "Z":
            pids.append(int(e))
    return pids


def wait_until(cond, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.05)
    return cond()


class Init:
    def __init__(self, celld, shell):
        self.celld = celld
        self.shell = shell
        self.env = dict(celld.env, CELLD=celld.bin)
        self.pidfile = celld.path("/var/run/celld.pid")

    def __call__(self, action):
        return subprocess.run([*self.shell, str(INIT), action], env=self.env, capture_output=True,
                              text=True, timeout=60)

    def pid(self):
        return int(self.pidfile.read_text())


@pytest.fixture(params=[["dash"], ["busybox", "sh"]], ids=["dash", "busybox"])
def init(celld, request):
    i = Init(celld, request.param)
    yield i
    # whatever a failing test left running
    try:
        os.killpg(i.pid(), signal.SIGKILL)
    except (OSError, ValueError):
        pass


def test_start_status_restart_stop(init, celld):
    r = init("status")
    assert (r.returncode, r.stdout) == (3, "celld is not running\n")

    # switch records kept in /etc/celld reach /var/3gppp, where celld reads them
    records = ";DefaultVendor= 0x1234\n;DefaultProduct= 0x5678\n;Do_eject=1\n"
    celld.path("/etc/celld").mkdir(parents=True)
    celld.path("/etc/celld/device_reference_special.txt").write_text(records)

    r = init("start")
    pid = init.pid()
    assert (r.returncode, r.stdout) == (0, f"celld started (pid {pid})\n")
    assert celld.path("/var/3gppp/device_reference_special.txt").read_text() == records
    assert proc_cmdline(pid).split("\0")[1:3] == ["diald", ""]
    assert celld.out("daemon_is_start") == "OK"
    # the monitor leads the group of its daemon and start-up helpers
    assert wait_until(lambda: len(group(pid)) >= 2)

    r = init("start")
    assert (r.returncode, r.stdout, init.pid()) == (0, f"celld is already running (pid {pid})\n", pid)

    r = init("status")
    assert r.returncode == 0
    assert r.stdout.startswith(f"celld is running (pid {pid})\n")

    # pppd that the daemon started runs in a session of its own
    celld.add_tool("pppd245", "#!/bin/sh\nwhile :; do sleep 1; done\n")
    cfg = str(celld.path("/var/3gppp/pppd.cfg"))
    pppd = subprocess.Popen(["pppd245", "file", cfg], env=celld.env, start_new_session=True)
    other = subprocess.Popen(["pppd245", "file", "/etc/ppp/peers/dsl"], env=celld.env,
                             start_new_session=True)
    try:
        r = init("restart")
        new = init.pid()
        assert r.returncode == 0 and new != pid
        assert r.stdout == f"celld stopped\ncelld started (pid {new})\n"
        assert wait_until(lambda: not group(pid))
        assert pppd.wait(10) is not None
        assert other.poll() is None, "a pppd celld did not start was ended"
        assert celld.out("daemon_is_start") == "OK"

        r = init("stop")
        assert (r.returncode, r.stdout) == (0, "celld stopped\n")
        assert wait_until(lambda: not group(new))
        assert not init.pidfile.exists()
        assert celld.out("daemon_is_start").endswith("stop")
        assert init("status").returncode == 3
        r = init("stop")
        assert (r.returncode, r.stdout) == (0, "celld is not running\n")
    finally:
        for p in (pppd, other):
            p.kill()
            p.wait()


def test_stale_pid_file_names_another_process(init, celld):
    # a pid file left by a crash, whose pid now belongs to someone else
    bystander = subprocess.Popen(["sleep", "60"], start_new_session=True)
    try:
        init.pidfile.parent.mkdir(parents=True, exist_ok=True)
        init.pidfile.write_text(f"{bystander.pid}\n")
        r = init("status")
        assert r.returncode == 1 and "not running" in r.stdout
        r = init("stop")
        assert r.stdout == "celld is not running\n"
        assert alive(bystander.pid)

        init.pidfile.write_text(f"{bystander.pid}\n")
        r = init("start")
        assert r.returncode == 0 and init.pid() != bystander.pid
        assert celld.out("daemon_is_start") == "OK"
        assert init("stop").returncode == 0
        assert alive(bystander.pid)
    finally:
        bystander.kill()
        bystander.wait()


def test_start_reports_a_monitor_that_dies(init, celld):
    bad = celld.add_tool("broken-celld", "#!/bin/sh\nexit 1\n")
    init.env["CELLD"] = str(bad)
    r = init("start")
    assert (r.returncode, r.stdout) == (1, "celld did not start\n")
    assert not init.pidfile.exists()
