"""pin, puk, cpin and lock through the command line on the simulated dongle.

Each code sent is followed by the SIM's 5-second settle, so the cases that
send a code are few; the printed texts of every row are unit-tested."""

import time

import pytest
from dongle import dongle  # noqa: F401  (fixture)
from conftest import TEST_PIN, TEST_PUK


def result(out):
    """What a command printed, without the framework's debug lines."""
    return "".join(l for l in out.splitlines(keepends=True) if not l.startswith("["))


@pytest.fixture
def debug(celld):
    """Every diagnostic on: framework lines on stdout, module lines in the
    sandbox's dev/console."""
    for flag in ("/var/cdmg_debug", "/var/3g_debug", "/dev/console"):
        p = celld.path(flag)
        p.parent.mkdir(parents=True, exist_ok=True)
        p.touch()
    return celld.path("/dev/console")


def test_pin_unlocks_the_sim_and_tells_the_daemon(celld, dongle, debug):
    d = dongle.plug(ports=["at", "at"], sim="SIM PIN", pin=TEST_PIN)
    diald = celld.start_diald()
    out = celld.out("pin", f"--code={TEST_PIN}", timeout=30)
    assert result(out) == "OK"
    assert d.modem.state["sim"] == "READY"
    assert f'AT+CPIN="{TEST_PIN}"' in d.port(0).commands + d.port(1).commands
    # pin sends "pinready" and returns; give the daemon time to log its receipt
    deadline = time.monotonic() + 10
    while "[ pinready  ]" not in celld.output(diald) and time.monotonic() < deadline:
        time.sleep(0.1)
    log = celld.kill(diald)
    assert "[ pinready  ]" in log  # the daemon received the command
    # The code never reaches a diagnostic.
    for text in (out, log, debug.read_text(errors="replace")):
        assert TEST_PIN not in text
    # Unlocked now: nothing more is sent.
    assert celld.out("pin", f"--code={TEST_PIN}").endswith("PIN READY:needn't enter pin code!")


def test_wrong_codes_and_refusals(celld, dongle):
    d = dongle.plug(ports=["at"], sim="SIM PIN", pin=TEST_PIN, puk=TEST_PUK, pin_retries=3)
    cases = [  # (words, printed) - no code is sent in these
        (["puk", "--pin=4321", f"--puk={TEST_PUK}"], "NEED PIN CODE!:do not allow enter puk!\n"),
        (["pin"], "NO CODE!"),
        (["lock"], "NEED PIN CODE!"),
        (["lock", "--time", "--type=puk"], "10"),
        (["lock", "--time", "--type=xyz"], "-1"),
    ]
    for words, printed in cases:
        assert celld.out(*words) == printed, words
    assert celld.out("pin", "--code=0000", timeout=30) == "PIN CODE ERROR: you have 2 chage(s) to retry!"
    assert celld.out("lock", "--time") == "2"
    assert not any("CPIN=\"4321\"" in c or TEST_PUK in c for c in d.port(0).commands)


def test_pin_change_and_lock_on_an_unlocked_sim(celld, dongle):
    d = dongle.plug(ports=["at"], sim="READY", pin=TEST_PIN, lock=True)
    assert celld.out("lock") == "lock enable"
    assert celld.out("lock", "--enable=1", f"--pin={TEST_PIN}") == "OK"  # already on: nothing sent
    assert celld.out("cpin", f"--pin={TEST_PIN}", "--newpin=5678", timeout=30) == "OK"
    assert d.modem.state["pin"] == "5678"
    assert not any(c.startswith("AT+CLCK=\"SC\",1") for c in d.port(0).commands)


def test_without_a_dongle(celld):
    celld.path("/sys/class/tty").mkdir(parents=True)
    assert celld.out("lock") == "NO USB CARD"
    assert celld.out("pin", f"--code={TEST_PIN}") == ""
    assert celld.out("info") == ""
