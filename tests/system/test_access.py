"""Another local user cannot drive the daemon nor read its answers, with a 3G
link up: not with the command line, not with raw datagrams; first as the
daemon leaves its folder (owner only), then with the folder and socket opened
up as a misconfigured router would, where the daemon's own check of each
sender's credentials still refuses them."""

import os
import shutil
import subprocess
import time

from conftest import TEST_PIN
from dongle import dongle  # noqa: F401  (fixture)
from pppdrig import LINKUP, rig  # noqa: F401  (fixture)

NOBODY = 65534
DAEMON = "/var/3gppp/unix_socket_3g_msg_daemon"

# Sends one datagram; prints "sent" or the error number.
RAW = """
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
try:
    s.sendto(sys.argv[2].encode(), sys.argv[1])
    print("sent")
except OSError as e:
    print(e.errno)
"""

# Binds a reply socket of the get form, says "ready", prints what arrives in 3 s.
LISTEN = """
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(3)
print("ready", flush=True)
try:
    print(repr(s.recv(4096)))
except socket.timeout:
    print("nothing")
"""


def as_nobody(argv, env, **kw):
    return subprocess.run(argv, env=env, user=NOBODY, group=NOBODY, extra_groups=[],
                          capture_output=True, text=True, timeout=20, **kw)


def test_another_user_can_neither_drive_nor_read_the_daemon(rig):
    rig.start()
    started = time.monotonic()
    c = rig.celld
    c.run("dial", "-s", "--apn=internet")
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
    c.notify.clear()
    # The other user can reach the sandbox and run a copy of celld.
    os.chmod(c.root, 0o755)
    os.chmod(c.path("/var"), 0o755)
    bindir = c.root / "bin"
    bindir.mkdir()
    celld = str(bindir / "celld")
    shutil.copy(c.tools / "celld", celld)
    os.chmod(bindir, 0o755)
    os.chmod(celld, 0o755)
    daemon = str(c.path(DAEMON))

    def drive(before=lambda: None):
        """Everything the other user tries; the raw datagram's result."""
        before()
        as_nobody([celld, "undial", "-s"], c.env)
        before()
        out = as_nobody([celld, "pin", f"--code={TEST_PIN}"], c.env)
        assert TEST_PIN not in out.stdout + out.stderr
        before()
        assert "CONNECTTED" not in as_nobody([celld, "status"], c.env).stdout
        before()
        return as_nobody(["python3", "-c", RAW, daemon, " undial  "], c.env).stdout.strip()

    def nothing_happened():
        time.sleep(2)
        assert c.notify.texts == []
        assert len(rig.pppd_pids()) == 1
        assert c.out("status") == "CONNECTTED"

    # As the daemon made them: the folder is the owner's alone.
    assert c.path("/var/3gppp").stat().st_mode & 0o777 == 0o700
    assert c.path(DAEMON).stat().st_mode & 0o777 == 0o600
    assert drive() == str(13)  # EACCES
    nothing_happened()

    # Opened up as a misconfigured router would. Every celld that root starts
    # tightens the folder again, so it is opened before each step (and after
    # the monitor's start-up helpers, the last of which runs at 10 s).
    time.sleep(max(0.0, started + 12 - time.monotonic()))

    def loosen():
        os.chmod(c.path("/var"), 0o1777)
        os.chmod(c.path("/var/3gppp"), 0o777)
        os.chmod(daemon, 0o666)

    assert drive(loosen) == "sent"
    # The daemon refused each datagram: nothing happened.
    nothing_happened()
    # A get that names the other user's socket as its reply path (sent by a
    # root process that was fooled) gets no answer there.
    loosen()
    reply = str(c.path("/var/3gppp/cdmg_get_path_99999_1"))
    listener = subprocess.Popen(["python3", "-c", LISTEN, reply], env=c.env, user=NOBODY,
                                group=NOBODY, extra_groups=[], stdout=subprocess.PIPE, text=True)
    assert listener.stdout.readline().strip() == "ready"
    c.send(f"__cdmg_get_daemon_info --rpath={reply} --rlen=100 --action=status ")
    assert listener.communicate(timeout=10)[0].strip() == "nothing"
    nothing_happened()
    log = c.output(c._diald)
    assert log.count("refused a message from uid 65534") >= 3
    assert f"Untrusted reply path:{reply}" in log

    # The daemon still serves root.
    c.run("undial", "-s")
    assert c.notify.wait_for("undialok", 20), (c.notify.texts, rig.log())


def test_an_unsafe_folder_is_moved_aside(celld):
    """A /var/3gppp that another user owns, or a link, could hold anything that
    user put there: it is moved aside as it is, under a name of its own, and
    the daemon starts in a folder of its own."""
    folder = celld.path("/var/3gppp")
    other = celld.root / "other"
    other.mkdir(mode=0o777)

    def owned():
        os.chown(folder, NOBODY, NOBODY)
        os.chmod(folder, 0o777)

    def link():
        shutil.rmtree(folder)
        folder.symlink_to(other)

    for name, make in (("owned by uid 65534", owned), ("not a folder", link)):
        make()
        before = os.lstat(folder)
        d = celld.popen("daemon", "--token=T")
        # The daemon's own start moves it (no other celld runs before its line).
        said = lambda: [x for x in celld.output(d).splitlines() if f"unsafe folder {folder}: {name}" in x]  # noqa: E731
        deadline = time.monotonic() + 10
        while not said() and time.monotonic() < deadline:
            time.sleep(0.05)
        assert said(), celld.output(d)
        assert celld.wait_daemon(), celld.output(d)
        celld.kill(d)
        line = said()[0]
        aside = line.split("moved aside to ")[1].strip()
        assert aside.startswith(f"{folder}.unsafe-")
        kept = os.lstat(aside)
        assert (kept.st_uid, kept.st_mode) == (before.st_uid, before.st_mode)
        now = os.lstat(folder)
        assert (now.st_uid, now.st_mode & 0o7777) == (0, 0o700) and os.path.isdir(folder)
