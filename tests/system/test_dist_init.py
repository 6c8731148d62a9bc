"""dist/init/celld.sysv around the real `celld diald` in a sandbox root: start,
status, restart and stop, a stale pid file, the pppd celld started, and the
switch records kept in /etc/celld; the monitor stopped by SIGTERM alone (as
procd and systemd stop it); the daemon's diagnostics and output in syslog."""

import os
import pathlib
import re
import signal
import socket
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


def test_sigterm_to_the_monitor_stops_everything_it_started(celld):
    """What procd, systemd or start-stop-daemon do: SIGTERM to `celld diald`
    alone. The daemon, its tasks, the start-up helpers and the pppd celld
    started (in a session of its own) end; the upper module hears
    "hotunplug"; a pppd of another link stays."""
    celld.add_tool("pppd245", "#!/bin/sh\ntrap 'exit 0' TERM\nwhile :; do sleep 1; done\n")
    os.symlink("/proc", celld.path("/proc"))   # celld finds pppd in the process list
    cfg = str(celld.path("/var/3gppp/pppd.cfg"))
    other = subprocess.Popen(["pppd245", "file", "/etc/ppp/peers/dsl"], env=celld.env,
                             start_new_session=True)
    pppd = other
    try:
        monitor = celld.start_diald()
        # started once the daemon runs (a new daemon stops an earlier one's)
        pppd = subprocess.Popen(["pppd245", "file", cfg], env=celld.env, start_new_session=True)
        daemon = celld.daemon_pid()
        assert wait_until(lambda: len(group(monitor.pid)) >= 4)   # helpers still sleeping
        celld.notify.clear()
        os.kill(monitor.pid, signal.SIGTERM)
        assert monitor.wait(5) == 0
        assert wait_until(lambda: not group(monitor.pid), 5), group(monitor.pid)
        assert not alive(daemon)
        # ended by celld's SIGTERM (through its trap, or before the shell set it)
        assert pppd.wait(5) in (0, -signal.SIGTERM)
        assert other.poll() is None, "a pppd celld did not start was ended"
        assert celld.notify.wait_for("hotunplug", timeout=2)
        assert celld.out("daemon_is_start").endswith("stop")
    finally:
        for p in (pppd, other):
            p.kill()
            p.wait()


def test_diagnostics_and_output_reach_syslog(celld):
    """The sysvinit script turns on the syslog channel and hands the monitor's
    output to logger: the daemon's lines arrive at the system logger's socket
    with celld's tag; without a logger listening they go through logger
    (a fake here, which records what it reads)."""
    log = celld.path("/dev/log")
    log.parent.mkdir(parents=True, exist_ok=True)
    syslogd = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    syslogd.bind(str(log))
    syslogd.settimeout(10)
    piped = celld.path("/logger.txt")
    celld.add_tool("logger", f"#!/bin/sh\necho \"$*\" >>'{piped}'\nexec cat >>'{piped}'\n")
    celld.path("/var/3g_debug").touch()
    init = Init(celld, ["busybox", "sh"])
    try:
        r = init("start")
        assert r.returncode == 0, r.stdout + r.stderr
        assert celld.path("/var/celld_syslog").exists()
        seen = []

        def heard(text):
            while True:
                try:
                    line = syslogd.recv(2048).decode(errors="replace")
                except socket.timeout:
                    return False
                seen.append(line)
                if text in line:
                    return True
        # a module diagnostic of the daemon (debug level, daemon facility)
        assert heard("Create diald monitor process"), seen
        assert re.match(r"<31>celld\[\d+\]: \[\d+ celld:\d+ run_daemon\(\)\]:", seen[-1]), seen[-1]
        # a framework line of the daemon (info level)
        celld.send(" nosuchcmd  ")
        assert heard("No cmd:nosuchcmd"), seen
        assert seen[-1].startswith("<30>celld[")
        # a command line keeps its framework lines on standard output
        assert "Daemon is started" in celld.out("daemon")
        # no logger listening: the daemon's lines go out through logger
        syslogd.close()
        log.unlink()
        celld.send(" othercmd  ")
        assert wait_until(lambda: piped.exists() and "No cmd:othercmd" in piped.read_text())
        assert piped.read_text().startswith("-t celld -p daemon.info\n")
        assert init("stop").returncode == 0
    finally:
        syslogd.close()
        try:
            os.killpg(init.pid(), signal.SIGKILL)
        except (OSError, ValueError):
            pass
