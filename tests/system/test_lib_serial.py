"""The serial exchange as celld's manual terminal (``celld chat --tty=... CMD``)
uses it, against the simulated dongle: answers in pieces, error reports,
missing final results, silence and a vanished port."""

import time

import pytest

from fakemodem import FakeModem, tty_node

ROWS = [
    # (name, port, modem state, command, printed answer or None for "NO RCVD MSG")
    ("answer split across reads", {"kind": "at", "split": 3}, {}, "AT+CSQ",
     "AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n"),
    ("slow answer", {"kind": "at", "slow": 0.5, "echo": False}, {}, "AT+CGMM", "\r\nE1750\r\n\r\nOK\r\n"),
    ("error report ends it", {"kind": "at", "echo": False}, {"sim": "absent"}, "AT+CPIN?",
     "\r\n+CME ERROR: 10\r\n"),
    ("verbose error report", {"kind": "at", "echo": False}, {"sim": "busy", "cmee": 2}, "AT+CPIN?",
     "\r\n+CME ERROR: SIM busy\r\n"),
    ("no final result: partial answer at the time-out", {"kind": "at", "echo": False, "no_final": True},
     {}, "AT+CSQ", "\r\n+CSQ: 17,99\r\n"),
    ("echo only", "echo", {}, "AT", "AT\r"),
    ("silence", "silent", {}, "AT", None),
]


def run_chat(celld, slave, cmd):
    (celld.root / "var/dev").mkdir(parents=True, exist_ok=True)
    tty_node(celld.root, "/var/dev/ttyUSB0", slave)
    r = celld.run("chat", "--tty=/var/dev/ttyUSB0", cmd, timeout=20)
    if "not built yet" in r.stdout:
        pytest.skip("the chat command is not built yet")
    return r.stdout


@pytest.mark.parametrize("name,port,state,cmd,want", ROWS, ids=[r[0] for r in ROWS])
def test_exchange_on_the_fake_modem(celld, name, port, state, cmd, want):
    with FakeModem([port], **state) as m:
        out = run_chat(celld, m.port(0).slave, cmd)
        assert m.port(0).commands == [cmd]
    if want is None:
        assert "NO RCVD MSG" in out
    else:
        # celld.run reads text with universal newlines: CR and CR LF arrive as LF.
        want = (want + "\n").replace("\r\n", "\n").replace("\r", "\n")
        assert out.startswith(want), repr(out)


def test_vanished_port(celld):
    m = FakeModem(["at"])
    slave = m.port(0).slave
    m.close()
    t0 = time.monotonic()
    out = run_chat(celld, slave, "AT")
    assert "NO RCVD MSG" in out
    assert time.monotonic() - t0 < 10
