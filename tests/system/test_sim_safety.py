"""The SIM is never burnt: pin, cpin and lock on dongles that answer as real
ones do (reports of their own inside answers, answers late, answers long),
and a SIM that counts its tries (the PUK after three wrong PINs)."""

import pytest
from dongle import dongle  # noqa: F401  (fixture)
from conftest import TEST_PIN


def out(celld, *words, timeout=30):
    """What a command printed, without the framework's debug lines (a "sent
    error" when no daemon listens for "pinready")."""
    return "".join(l for l in celld.out(*words, timeout=timeout).splitlines(keepends=True)
                   if not l.startswith("["))


def pins_sent(d):
    return [c for c in d.port(0).commands if c.upper().startswith(("AT+CPIN=", "AT+CLCK=\"SC\",1", "AT+CPWD"))]


def test_a_pin_change_answered_late_is_done(celld, dongle):
    # A PIN change takes the SIM 0.6 s: the modem's OK comes after it.
    d = dongle.plug(ports=[{"kind": "at", "slow": 0.6}], sim="READY", pin=TEST_PIN)
    assert out(celld, "cpin", f"--pin={TEST_PIN}", "--newpin=5678", timeout=60) == "OK"
    assert d.modem.state["pin"] == "5678" and d.modem.state["pin_retries"] == 3


@pytest.mark.parametrize("report", ["^MODE:5,4", "^BOOT:20952851,0,0,0,75", '+CREG: 1,"00C3","0010"',
                                    "^RSSI:17"])
def test_reports_inside_answers_do_not_change_what_is_read(celld, dongle, report):
    d = dongle.plug(ports=["at"], sim="SIM PIN", pin=TEST_PIN, reports=[report])
    assert out(celld, "pin", "--code=0000", timeout=30) == "PIN CODE ERROR: you have 2 chage(s) to retry!"
    assert out(celld, "lock", "--time") == "2"
    d.modem.set(sim="READY")
    assert out(celld, "lock") == "lock disable"
    assert out(celld, "lock", "--enable=1", f"--pin={TEST_PIN}", timeout=30) == "OK"
    assert d.modem.state["lock"] is True
    assert 'AT+CLCK="SC",1,"%s"' % TEST_PIN in d.port(0).commands


def test_a_long_answer_is_read_whole(celld, dongle):
    ati = ["Manufacturer: huawei", "Model: E1750", "Revision: 11.126.85.00.00",
           "IMEI: 351234567890123", "+GCAP: +CGSM,+DS,+ES"]
    d = dongle.plug(ports=["at"], sim="SIM PIN", pin=TEST_PIN,
                    reports=["^DSFLOWRPT:00000E,00000000,00000000,0000000000000000,0000000000000000",
                             "^DSFLOWRPT:00000F,00000000,00000000,0000000000000000,0000000000000000",
                             "^RSSI:17", "^MODE:5,4"], ati=ati)
    assert out(celld, "pin", f"--code={TEST_PIN}", timeout=30) == "OK"
    assert d.modem.state["sim"] == "READY"


def test_a_slow_port_is_waited_for_and_a_dead_one_is_not_a_sim_fault(celld, dongle):
    # Every answer 2.5 s late: the SIM still takes its PIN.
    d = dongle.plug(ports=[{"kind": "at", "slow": 2.5}], sim="SIM PIN", pin=TEST_PIN)
    assert out(celld, "pin", f"--code={TEST_PIN}", timeout=90) == "OK"
    d.unplug()
    # A port that echoes but never answers: no code, and the modem named.
    d = dongle.plug(ports=["echo"], sim="SIM PIN", pin=TEST_PIN)
    assert out(celld, "pin", f"--code={TEST_PIN}", timeout=90) == "MODEM NOT ANSWERING!:no code sent!"
    assert pins_sent(d) == []


def test_the_last_try_and_unknown_tries_are_never_used_unasked(celld, dongle):
    d = dongle.plug(ports=["at"], sim="SIM PIN", pin=TEST_PIN, pin_retries=3)
    # Two wrong PINs, as a user mistyping would.
    assert out(celld, "pin", "--code=0000", timeout=30) == "PIN CODE ERROR: you have 2 chage(s) to retry!"
    assert out(celld, "pin", "--code=0000", timeout=30) == "PIN CODE ERROR: you have 1 chage(s) to retry!"
    for words in (["pin", "--code=0000"], ["cpin", "--pin=0000", "--newpin=1111"]):
        assert "1 try left, no code sent" in out(celld, *words, timeout=30), words
    assert len(pins_sent(d)) == 2 and d.modem.state["sim"] == "SIM PIN"
    # The administrator may, explicitly: the right one unlocks.
    assert out(celld, "pin", f"--code={TEST_PIN}", "--lasttry=1", timeout=30) == "OK"
    d.unplug()
    # A modem without AT^CPIN (ZTE, Sierra): the tries are unknown, not 0.
    d = dongle.plug(ports=["at"], sim="SIM PIN", pin=TEST_PIN, hw_cpin=False)
    assert out(celld, "lock", "--time") == "unknown"
    assert out(celld, "pin", f"--code={TEST_PIN}", timeout=30).startswith("PIN TRIES UNKNOWN: no code sent")
    assert pins_sent(d) == []
    assert out(celld, "pin", f"--code={TEST_PIN}", "--lasttry=1", timeout=30) == "OK"


def test_an_unreadable_sim_state_sends_nothing(celld, dongle):
    # The SIM answers its state with an error no state names.
    d = dongle.plug(ports=["at"], sim="SIM PIN", pin=TEST_PIN, cmee=0)
    d.modem.set(sim="busy", busy_for=0)
    d.modem.set(cmee=0)
    printed = out(celld, "pin", f"--code={TEST_PIN}", timeout=60)
    assert printed == "SIM STATE UNKNOWN: no code sent!", printed
    assert pins_sent(d) == []
