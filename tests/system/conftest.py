"""Shared fixtures for the system tests: the real celld binary in a sandbox root.

Every test gets its own ``CELLD_ROOT`` (a short directory under /tmp: Unix socket
paths must stay below 108 bytes, and the longest socket path of the program is
36 characters, so the root is kept well under 70), a fake-tools directory put
first on ``PATH``, and helpers to run celld, to start and stop ``celld daemon`` or
``celld diald``, and to listen on the upper module's notify socket.

Fixtures
--------
``celld`` -> :class:`Celld`
    ``celld.root``           the sandbox root (``pathlib.Path``); ``celld.path("/var/3gppp")``
                              maps a program path into it.
    ``celld.tools``          the fake-tools directory, first on PATH;
                              ``celld.add_tool(name, script_text)`` writes an executable there.
    ``celld.env``            the environment every celld run gets (CELLD_ROOT, PATH).
    ``celld.run(*words, timeout=10)`` runs ``celld <words>``, returns a
                              ``subprocess.CompletedProcess`` (text, stdout and stderr).
    ``celld.out(*words)``    stdout of ``celld.run(...)``.
    ``celld.start_daemon(token="T")``  starts ``celld daemon --token=...`` (a bare
                              daemon with only the framework's commands) and waits
                              until it answers.
    ``celld.start_diald()``  starts ``celld diald`` (monitor + daemon + bootstrap
                              helpers) and waits until the daemon answers.
    ``celld.daemon_pid()``   pid of the process serving the daemon socket
                              (the diald monitor's newest child, or the bare daemon).
    ``celld.wait_daemon(timeout=5)``  waits until ``daemon_is_start`` answers "OK".
    ``celld.popen(*words)``  starts celld in the background (own process group, output to
                              a log file); ``celld.output(p)`` reads what it printed so far.
    ``celld.kill(proc)``     kills a started process with its group; returns its output.
    ``celld.send(text)``     sends one raw datagram to the daemon socket.
    ``celld.notify``         a :class:`NotifyListener` bound at
                              $CELLD_ROOT/var/3gppp/unix_socket_3g_msg_notify
                              (bound when the fixture starts, so nothing is missed).
Everything started is killed (by process group) when the test ends.

``NotifyListener``
    ``texts``                every text received so far, in order (a list of str).
    ``wait_for(text, timeout=5)``  waits until ``text`` was received; returns True/False.
    ``wait_count(text, n, timeout)`` waits until ``text`` arrived n times.
    ``clear()``              forgets what was received.

Secrets
-------
``TEST_PIN``, ``TEST_PUK``, ``TEST_USER``, ``TEST_PASSWORD`` are the codes and
PPP credentials the tests give. Every command output of ``celld.run``, every
notify text and every file left in a sandbox root (but the 0600
``/var/3gppp/pppd.cfg``) is searched for them when the test ends
(``check_text``, ``sweep_root``, also for roots a test makes itself); if one is
found anywhere, the session fails and names the test and the place.

The program under test
----------------------
``CELLD_BIN`` (environment) chooses it: build/celld by default, build-mips/celld
in the emulated run. ``BYTE_ORDER`` is its machine's byte order for ``struct``
(record files are written as its tasks would); ``proc_cmdline(pid)`` reads a
process's command line without the emulator's leading words; ``patience(s)``
widens a wait for celld to answer by ``CELLD_TIME_SCALE`` (1 on the host).

The fakes of ``tests/fakes`` (fake modem, fake sysfs) are importable: the
directory is put on ``sys.path``.
"""

import os
import pathlib
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time

import pytest

HERE = pathlib.Path(__file__).resolve().parent
SRC = pathlib.Path(os.environ.get("CELLD_SRC", HERE.parent.parent))
sys.path.insert(0, str(SRC / "tests" / "fakes"))

# The one variable that chooses the program under test: the host build's by
# default, build-mips/celld in the emulated run (scripts/test-mips-system).
CELLD_BIN = os.environ.get("CELLD_BIN", str(SRC / "build" / "celld"))
# How much longer the stories wait for a program to answer when celld runs
# under an emulator (scripts/test-mips-system sets it): what they assert stays
# the same, only the patience grows. 1 on the host.
TIME_SCALE = float(os.environ.get("CELLD_TIME_SCALE", "1"))


def patience(seconds):
    """A wait for celld to answer, widened on the emulated run."""
    return seconds * TIME_SCALE


def _byte_order(path):
    """struct's byte-order character for the machine the program is built for
    (its ELF header's data encoding): the record files it keeps hold their
    integers in that order, and the tests write them as its tasks would."""
    try:
        with open(path, "rb") as f:
            ident = f.read(6)
    except OSError:
        return "="
    return {1: "<", 2: ">"}.get(ident[5], "=") if ident[:4] == b"\x7fELF" else "="


BYTE_ORDER = _byte_order(CELLD_BIN)


def proc_cmdline(pid):
    """/proc/<pid>/cmdline as the program gave it. Under user emulation through
    binfmt_misc the kernel's copy starts with the emulator and the program's
    file (the entry keeps argv[0]): those two words are dropped."""
    with open(f"/proc/{pid}/cmdline") as f:
        text = f.read()
    try:
        emulated = os.path.basename(os.readlink(f"/proc/{pid}/exe")).startswith("qemu-")
    except OSError:
        emulated = False
    return text.split("\0", 2)[2] if emulated else text

# The secrets the tests give (SIM codes, PPP user name and password): marked
# so that the check at the end of the session finds them wherever they leaked.
TEST_PIN = "73914628"
TEST_PUK = "58203917"
TEST_USER = "qzUserMark"
TEST_PASSWORD = "qzPassMark"
SECRETS = {"PIN": TEST_PIN, "PUK": TEST_PUK, "user name": TEST_USER, "password": TEST_PASSWORD}
# The one file allowed to hold them: pppd's options, readable by root alone.
SECRET_FILE = "var/3gppp/pppd.cfg"

# Every place a secret was found in this session: (test, place, secret name).
LEAKS = []


def _current_test():
    return os.environ.get("PYTEST_CURRENT_TEST", "?").split(" ")[0]


def check_text(place, text):
    """Records every secret found in text (a command's output, a notify text)."""
    if isinstance(text, bytes):
        text = text.decode("latin-1")
    for name, value in SECRETS.items():
        if value in text:
            LEAKS.append((_current_test(), place, name))


def sweep_root(root):
    """Records every secret found in a file under a sandbox root: logs, the
    console file, debug and scratch files, chat scripts, everything but the
    0600 pppd options file. Links are not followed."""
    root = pathlib.Path(root)
    for dirpath, _dirs, files in os.walk(root):
        for f in files:
            p = pathlib.Path(dirpath) / f
            rel = str(p.relative_to(root))
            try:
                st = os.lstat(p)
                if not stat.S_ISREG(st.st_mode):
                    continue
                if rel == SECRET_FILE and st.st_mode & 0o077 == 0:
                    continue
                data = p.read_bytes()
            except OSError:
                continue
            check_text(f"{root}/{rel}", data)


def pytest_sessionfinish(session, exitstatus):
    if not LEAKS:
        return
    tr = session.config.pluginmanager.get_plugin("terminalreporter")
    lines = ["secrets found where they must not be:"]
    lines += [f"  {test}: the {name} in {place}" for test, place, name in LEAKS]
    if tr:
        tr.ensure_newline()
        tr.write_line("\n".join(lines), red=True)
    else:
        print("\n".join(lines))
    session.exitstatus = 1
DAEMON_SOCK = "/var/3gppp/unix_socket_3g_msg_daemon"
NOTIFY_SOCK = "/var/3gppp/unix_socket_3g_msg_notify"


class NotifyListener:
    """The upper module's side of the notify socket: records every text."""

    def __init__(self, path):
        self.path = str(path)
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(0.1)
        self.texts = []
        self._cond = threading.Condition()
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                data = self.sock.recv(8192)
            except socket.timeout:
                continue
            except OSError:
                break
            with self._cond:
                self.texts.append(data.decode("latin-1"))
                self._cond.notify_all()

    def wait_count(self, text, n=1, timeout=5.0):
        end = time.monotonic() + timeout
        with self._cond:
            while self.texts.count(text) < n:
                left = end - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
        return True

    def wait_for(self, text, timeout=5.0):
        return self.wait_count(text, 1, timeout)

    def clear(self):
        with self._cond:
            self.texts.clear()

    def close(self):
        self._stop = True
        self._thread.join(1)
        self.sock.close()


def _children(pid):
    """Pids whose parent is pid, oldest first (by start time)."""
    kids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid and fields[0] != "Z":
            kids.append((int(fields[19]), int(entry)))
    return [p for _, p in sorted(kids)]


class Celld:
    def __init__(self, root, tools):
        self.root = root
        self.tools = tools
        self.bin = CELLD_BIN
        self.env = dict(os.environ)
        self.env["CELLD_ROOT"] = str(root)
        self.env["PATH"] = f"{tools}:{os.environ.get('PATH', '/usr/bin:/bin')}"
        self._procs = []
        self._diald = None
        self._daemon = None
        self.notify = NotifyListener(self.path(NOTIFY_SOCK))

    def path(self, abs_path):
        return self.root / abs_path.lstrip("/")

    def add_tool(self, name, text):
        p = self.tools / name
        p.write_text(text)
        p.chmod(0o755)
        return p

    def run(self, *words, timeout=10, input=None):
        r = subprocess.run([self.bin, *words], env=self.env, capture_output=True, text=True,
                           errors="replace", timeout=patience(timeout), input=input)
        check_text(f"the output of celld {words[0] if words else ''}", r.stdout + r.stderr)
        return r

    def out(self, *words, timeout=10):
        return self.run(*words, timeout=timeout).stdout

    def popen(self, *words, **kw):
        """Starts celld <words> in its own process group. Its output goes to a
        log file (never a pipe that could fill up and block a daemon): read it
        with ``celld.output(p)``; ``p.communicate()`` returns it too."""
        log = self.root / f"out.{len(self._procs)}.log"
        with open(log, "w") as f:
            p = subprocess.Popen([self.bin, *words], env=self.env, stdout=f,
                                 stderr=subprocess.STDOUT, start_new_session=True, **kw)
        p.log = log
        orig = p.communicate

        def communicate(timeout=None):
            orig(timeout=timeout)
            return self.output(p), ""
        p.communicate = communicate
        self._procs.append(p)
        return p

    def output(self, proc):
        return proc.log.read_text(errors="replace")

    def wait_daemon(self, timeout=5.0):
        end = time.monotonic() + patience(timeout)
        while time.monotonic() < end:
            if self.out("daemon_is_start", timeout=5) == "OK":
                return True
            time.sleep(0.05)
        return False

    def start_daemon(self, token="T"):
        self._daemon = self.popen("daemon", f"--token={token}")
        assert self.wait_daemon(), "celld daemon did not answer"
        return self._daemon

    def start_diald(self):
        self._diald = self.popen("diald")
        assert self.wait_daemon(), "celld diald: no daemon answered"
        return self._diald

    def daemon_pid(self):
        if self._diald is not None:
            kids = _children(self._diald.pid)
            return kids[-1] if kids else None
        return self._daemon.pid if self._daemon is not None else None

    def kill(self, proc):
        """Kills proc's whole process group (daemon, monitor and their tasks)
        and returns everything it printed."""
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        proc.wait(5)
        return self.output(proc)

    def send(self, data):
        if isinstance(data, str):
            data = data.encode()
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        try:
            s.sendto(data, str(self.path(DAEMON_SOCK)))
        finally:
            s.close()

    def close(self):
        """Kills what was started and looks for secrets in what it left: the
        notify texts and every file of the sandbox root."""
        for p in self._procs:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            try:
                p.wait(2)
            except subprocess.TimeoutExpired:
                pass
        self.notify.close()
        for t in self.notify.texts:
            check_text("a notify text", t)
        sweep_root(self.root)


@pytest.fixture
def celld():
    root = pathlib.Path(tempfile.mkdtemp(prefix="cd.", dir="/tmp"))
    tools = root / "tools"
    tools.mkdir()
    (root / "var" / "3gppp").mkdir(parents=True)
    c = Celld(root, tools)
    try:
        yield c
    finally:
        c.close()
        shutil.rmtree(root, ignore_errors=True)
