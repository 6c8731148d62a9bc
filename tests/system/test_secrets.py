"""SIM codes and PPP credentials reach the modem and pppd, and nothing else:
with every diagnostic on, the SIM's lock is set and its PIN changed, the 3G
configuration and a dial carry the user name and password, the chat runs in
celld, every report command is asked, and a SIM that asks for its PUK is
opened; then no output, notify text or file of the run holds one (the 0600
pppd options file aside)."""

import os
import stat
import time

from conftest import LEAKS, SECRET_FILE, TEST_PASSWORD, TEST_PIN, TEST_PUK, TEST_USER, sweep_root
from dongle import dongle  # noqa: F401  (fixture)
from pppdrig import LINKUP, rig  # noqa: F401  (fixture)

FLAGS = ("/var/cdmg_debug", "/var/3g_debug", "/var/3g_debug_wan", "/var/obj_debug", "/dev/console")


def test_secrets_reach_the_modem_and_pppd_and_nothing_else(rig):
    # The chat runs in celld before pppd (no data port in the record).
    rig.start(data_port=False, pin=TEST_PIN, puk=TEST_PUK)
    c = rig.celld
    leaks = len(LEAKS)
    for flag in FLAGS:
        p = c.path(flag)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.touch()
    modem = rig.dongle.modem

    def sent():
        return [cmd for p in range(3) for cmd in rig.dongle.port(p).commands]

    c.run("lock", "--enable=1", f"--pin={TEST_PIN}", timeout=30)
    c.run("cpin", f"--pin={TEST_PIN}", f"--newpin={TEST_PIN}", timeout=30)
    assert any(TEST_PIN in cmd and cmd.startswith("AT+CLCK") for cmd in sent())
    assert f'AT+CPWD="SC","{TEST_PIN}","{TEST_PIN}"' in sent()

    c.run("wancfginfo", f"--username={TEST_USER}", f"--passwd={TEST_PASSWORD}")
    c.run("dial", "-s", "--apn=internet", f"--user={TEST_USER}", f"--password={TEST_PASSWORD}")
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
    cfg = c.path("/" + SECRET_FILE)
    assert stat.S_IMODE(os.stat(cfg).st_mode) == 0o600
    text = cfg.read_text()
    assert f"user {TEST_USER}" in text and f"password {TEST_PASSWORD}" in text
    for words in (["status"], ["show"], ["info"], ["default"], ["wandump"], ["getmodeminfo"],
                  ["getinfo"], ["timerdump"], ["localip"]):
        c.run(*words, timeout=20)
    c.run("undial", "-s")
    assert c.notify.wait_for("undialok", 20), (c.notify.texts, rig.log())

    # The SIM asks for its PUK; `puk` tells the daemon "pukready".
    modem.state.update(sim="SIM PUK", pin="0000")
    c.run("puk", f"--puk={TEST_PUK}", f"--pin={TEST_PIN}", timeout=30)
    assert modem.state["sim"] == "READY" and modem.state["pin"] == TEST_PIN
    assert f'AT+CPIN="{TEST_PUK}","{TEST_PIN}"' in sent()
    time.sleep(3)  # the daemon's answer to "pukready" (logged) has settled

    # What this run left: the same sweep as at the end of every test.
    for t in c.notify.texts:
        assert not any(s in t for s in (TEST_PIN, TEST_PUK, TEST_USER, TEST_PASSWORD)), t
    sweep_root(c.root)
    found = LEAKS[leaks:]
    del LEAKS[leaks:]
    assert found == [], "\n".join(map(str, found))


# As another user: reads every process's command line until killed, and
# prints each one of the program (its path the argument) that holds the word
# read from standard input.
WATCH = r"""
import os, sys
prog, word, seen = sys.argv[1].encode(), sys.stdin.readline().strip().encode(), set()
print("ready", flush=True)
while True:
    for pid in os.listdir("/proc"):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                line = f.read()
        except OSError:
            continue
        if prog in line and word in line and line not in seen:
            seen.add(line)
            print(line, flush=True)
"""


def test_codes_and_password_from_standard_input_are_in_no_command_line(celld, dongle):
    """pin talks to the modem for seconds and wancfginfo is forwarded to the
    daemon: given on standard input, their secrets still arrive, and a user who
    reads /proc/<pid>/cmdline all the while never sees them."""
    import shutil
    import subprocess
    d = dongle.plug(ports=["at", "at"], sim="SIM PIN", pin=TEST_PIN)
    celld.start_diald()
    # A copy of its own: the watchers look only at this test's processes.
    own = str(celld.root / "celld-stdin")
    shutil.copy(celld.bin, own)

    def run(*words, secret):
        return subprocess.run([own, *words], env=celld.env, input=secret + "\n", capture_output=True,
                              text=True, timeout=30).stdout
    watchers = []
    for secret in (TEST_PIN, TEST_PASSWORD):
        w = subprocess.Popen(["python3", "-c", WATCH, own], user=65534, group=65534, extra_groups=[],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        w.stdin.write(secret + "\n")
        w.stdin.close()
        assert w.stdout.readline().strip() == "ready"
        watchers.append(w)
    assert run("pin", "--code-fd=0", secret=TEST_PIN).endswith("OK")
    assert f'AT+CPIN="{TEST_PIN}"' in d.port(0).commands + d.port(1).commands
    assert "passwd            : \n" in celld.out("wandump")
    run("wancfginfo", "--passwd-fd=0", secret=TEST_PASSWORD)
    deadline = time.monotonic() + 5
    while "passwd            : ******\n" not in celld.out("wandump") and time.monotonic() < deadline:
        time.sleep(0.1)
    assert "passwd            : ******\n" in celld.out("wandump")
    for w in watchers:
        w.kill()
        assert w.stdout.read() == ""
