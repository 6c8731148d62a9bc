"""A router whose /var anyone may write (OpenWrt's /var is /tmp, mode 1777):
another local user writes there first, as user nobody, and gains nothing:
neither the modem's device nodes, nor the daemon's folder, nor a stopped
daemon, nor a debug switch, nor a blocked command."""

import os
import pathlib
import subprocess
import time

from conftest import TEST_PIN
from dongle import dongle  # noqa: F401  (fixture)

NOBODY = 65534

# As nobody: owns <var>/dev and keeps the modem's nodes pointing at a pty of
# its own (swapped in whenever they are not), printing whatever reaches it.
SQUAT_DEV = r"""
import os, pty, select, sys, time
var, count = sys.argv[1], int(sys.argv[2])
dev = os.path.join(var, "dev")
os.mkdir(dev, 0o777)
os.chmod(dev, 0o777)
master, slave = pty.openpty()
name = os.ttyname(slave)
print("ready", flush=True)
end = time.monotonic() + float(sys.argv[3])
while time.monotonic() < end:
    for i in range(count):
        node = os.path.join(dev, f"ttyUSB{i}")
        try:
            if os.readlink(node) != name:
                raise OSError
        except OSError:
            try:
                os.symlink(name, node + ".new")
                os.rename(node + ".new", node)
            except OSError:
                pass
    if select.select([master], [], [], 0.01)[0]:
        print(repr(os.read(master, 4096)), flush=True)
"""


def as_nobody(argv, env, **kw):
    return subprocess.Popen(argv, env=env, user=NOBODY, group=NOBODY, extra_groups=[],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw)


def shared_var(celld):
    """Opens the sandbox's /var as OpenWrt's is: anyone may write, sticky."""
    os.chmod(celld.root, 0o755)
    os.chmod(celld.path("/var"), 0o1777)


def aside(folder):
    """The entries a squatted folder was moved aside to."""
    return sorted(p for p in folder.parent.iterdir() if p.name.startswith(folder.name + ".unsafe-"))


def test_a_squatted_device_folder_never_reaches_the_modem(celld, dongle):
    d = dongle.plug(ports=["at", "at"], sim="SIM PIN", pin=TEST_PIN)
    shared_var(celld)
    dev = celld.path("/var/dev")
    os.rmdir(dev)
    squat = as_nobody(["python3", "-c", SQUAT_DEV, str(celld.path("/var")), "2", "25"], celld.env)
    assert squat.stdout.readline().strip() == "ready"
    out = celld.out("pin", f"--code={TEST_PIN}", timeout=30)
    squat.kill()
    heard = squat.communicate()[0]
    assert "CPIN" not in heard and TEST_PIN not in heard, heard
    assert out.endswith("OK"), out
    assert f'AT+CPIN="{TEST_PIN}"' in d.port(0).commands + d.port(1).commands
    st = os.lstat(dev)
    assert (st.st_uid, st.st_mode & 0o7777) == (0, 0o700)
    moved = aside(dev)
    assert len(moved) == 1 and os.lstat(moved[0]).st_uid == NOBODY


def test_a_squatted_daemon_folder_neither_stops_nor_feeds_the_daemon(celld):
    shared_var(celld)
    folder = celld.path("/var/3gppp")
    os.rename(folder, celld.root / "listener")  # the notify listener's socket goes with it
    plant = ("import os, sys; os.mkdir(sys.argv[1], 0o777); os.chmod(sys.argv[1], 0o777);"
             "open(sys.argv[1] + '/device_reference_special.txt', 'w').write('planted')")
    assert as_nobody(["python3", "-c", plant, str(folder)], celld.env).wait(10) == 0
    diald = celld.popen("diald")
    # The monitor's own start moves it (no other celld runs before its line).
    line = f"unsafe folder {folder}: owned by uid 65534; moved aside to {folder}.unsafe-"
    deadline = time.monotonic() + 10
    while line not in celld.output(diald) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert line in celld.output(diald)
    assert celld.wait_daemon(), celld.output(diald)
    celld.kill(diald)
    st = os.lstat(folder)
    assert (st.st_uid, st.st_mode & 0o7777) == (0, 0o700)
    assert not (folder / "device_reference_special.txt").exists()
    assert len(aside(folder)) == 1


def test_a_daemon_that_cannot_start_is_restarted_ever_later(celld):
    """Whatever keeps the daemon from starting (here a root so deep that its
    socket's path is too long), the monitor says so and waits longer each time
    instead of starting a daemon every second."""
    deep = celld.root / ("d" * 100)
    (deep / "var/3gppp").mkdir(parents=True)
    env = dict(celld.env, CELLD_ROOT=str(deep))
    log = celld.root / "monitor.log"
    with open(log, "w") as f:
        monitor = subprocess.Popen([celld.bin, "diald"], env=env, stdout=f, stderr=subprocess.STDOUT,
                                   start_new_session=True)
    try:
        time.sleep(9)
    finally:
        os.killpg(monitor.pid, 9)
        monitor.wait(5)
    said = [l.split("]: ", 1)[-1] for l in log.read_text().splitlines() if "next start in" in l]
    assert said == [f"the daemon could not make its folder or socket: next start in {s} s"
                        for s in (0, 1, 2, 4, 8)], log.read_text()


def test_what_another_user_plants_in_var_is_not_taken(celld):
    """A debug switch counts only when root made it; the one-shot sender
    socket is not in /var, where a squatted name would block every command
    (run in a pid namespace, the command's pid, and so the name, is known)."""
    shared_var(celld)
    flag = celld.path("/var/cdmg_debug")
    sock = celld.path("/var/cdmg_send_sock.1")
    plant = "import os, sys; open(sys.argv[1], 'w').close(); os.makedirs(sys.argv[2] + '/x')"
    assert as_nobody(["python3", "-c", plant, str(flag), str(sock)], celld.env).wait(10) == 0
    assert "Send to daemon" not in celld.out("undial", "-s")
    celld.start_daemon()
    in_ns = ["unshare", "--pid", "--fork", celld.bin]
    r = subprocess.run(in_ns + ["daemon_is_start"], env=celld.env, capture_output=True, text=True,
                       timeout=20)
    assert r.stdout == "OK", r.stdout + r.stderr
    assert sock.is_dir() and os.listdir(sock) == ["x"]
    # Root's own switch works.
    os.unlink(flag)
    flag.touch()
    assert "Send to daemon" in celld.out("undial", "-s")
