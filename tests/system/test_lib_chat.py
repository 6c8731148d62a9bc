"""celld's chat interpreter (``celld chat --file``) against Debian's chat(8),
both playing the same scripts on the simulated dongle.

Each row says whether the two agree on success or failure. Where they do not,
the row names the difference; these are properties of our interpreter:
- an expect step ends on any final result code ("OK", "ERROR", "NO CARRIER",
  "NO ANSWER"), not only on the expected text;
- the expect word is a regular expression;
- a line is one expect-send pair: words after the second are ignored.
"""

import os
import shutil
import subprocess

import pytest

from fakemodem import FakeModem, tty_node

CHAT = shutil.which("chat") or "/usr/sbin/chat"

GENERATED = ("ABORT 'NO CARRIER'\nABORT 'ERROR'\nABORT 'NO DIALTONE'\nABORT 'BUSY'\n"
             "ABORT 'NO ANSWER'\nTIMEOUT 6\n ''  AT\n'OK'\t\tAT+CGDCONT=1,\"IP\",\"cmnet\",,0,0\n"
             "'OK'\t\tATDT*99#\nCONNECT\n")

# (name, script, modem ports, modem state, ours succeeds, real chat succeeds)
# Scripts that should succeed get time-outs of several seconds: a success ends
# as soon as the answer is in, and the suite may run on a loaded machine.
ROWS = [
    ("generated script, registered", GENERATED, ["at"], {}, True, True),
    ("generated script, rate with unit", GENERATED, ["at"], {"connect": "CONNECT 7200K"}, True, True),
    ("NO CARRIER is an abort string", GENERATED, ["at"], {"connect": "NO CARRIER"}, False, False),
    ("BUSY is an abort string", GENERATED, ["at"], {"connect": "BUSY"}, False, False),
    ("SIM not ready: no carrier", GENERATED, ["at"], {"sim": "SIM PIN"}, False, False),
    ("ERROR aborts", "ABORT ERROR\nTIMEOUT 2\n'' AT\nOK AT+BOGUS\nOK ''\n", ["at"], {}, False, False),
    ("silent port times out", "TIMEOUT 1\n'' AT\nOK ''\n", ["silent"], {}, False, False),
    ("echo-only port times out", "TIMEOUT 1\n'' AT\nOK ''\n", ["echo"], {}, False, False),
    ("quoted words", "TIMEOUT 5\n'' 'AT+CGDCONT=1,\"IP\",\"a b\"'\nOK ''\n", ["at"], {}, True, True),
    ("empty expect and send", "TIMEOUT 5\n'' ''\n'' AT\n'OK' ''\n", ["at"], {}, True, True),
    ("slow answers", "TIMEOUT 6\n'' AT\nOK AT+CSQ\nOK ''\n", [{"kind": "at", "slow": 0.5}], {},
     True, True),
    ("answers split across reads", "TIMEOUT 5\n'' AT+CSQ\nOK ''\n", [{"kind": "at", "split": 3}],
     {}, True, True),
    ("ECHO, SAY and unknown keywords are ignored",
     "ECHO OFF\nSAY 'dialling'\nTIMEOUT 5\n'' AT\nOK ''\n", ["at"], {}, True, True),
    ("DIFFERS: any final result ends an expect step", "TIMEOUT 1\n'' AT+BOGUS\nOK ''\n", ["at"], {},
     True, False),
    ("DIFFERS: a line holds one step, further words are ignored",
     "TIMEOUT 1\n'' AT extra\nOK ''\n", ["at"], {}, True, False),
    ("DIFFERS: the expect word is a regular expression", "TIMEOUT 1\n'' ATD*99#\nC.NNECT ''\n",
     ["at"], {}, True, False),
]


def ours(celld, script, slave):
    (celld.root / "var/dev").mkdir(parents=True, exist_ok=True)
    (celld.root / "var/3gppp").mkdir(parents=True, exist_ok=True)
    tty_node(celld.root, "/var/dev/ttyUSB0", slave)
    (celld.root / "var/3gppp/chat.script").write_text(script)
    r = celld.run("chat", "--file=/var/3gppp/chat.script", "--tty=/var/dev/ttyUSB0",
                  "--log=/var/3gppp/chat_log", timeout=30)
    if "not built yet" in r.stdout:
        pytest.skip("the chat command is not built yet")
    log = (celld.root / "var/3gppp/chat_log").read_text()
    assert log.endswith(("Chat Success!\n", "Failed\n")), log
    return log.endswith("Chat Success!\n"), r.stdout


def real(tmp_path, script, slave):
    path = tmp_path / "real.script"
    path.write_text(script)
    with open(slave, "r+b", buffering=0) as tty:
        r = subprocess.run([CHAT, "-t", "2", "-f", str(path)], stdin=tty, stdout=tty,
                           stderr=subprocess.PIPE, timeout=30)
    return r.returncode == 0


@pytest.mark.skipif(not os.path.exists(CHAT), reason="Debian's chat (package ppp) is not installed")
@pytest.mark.parametrize("name,script,ports,state,want_ours,want_real", ROWS, ids=[r[0] for r in ROWS])
def test_chat_against_debian_chat(celld, tmp_path, name, script, ports, state, want_ours, want_real):
    with FakeModem(ports, **state) as m:
        got_ours, out = ours(celld, script, m.port(0).slave)
    with FakeModem(ports, **state) as m:
        got_real = real(tmp_path, script, m.port(0).slave)
    assert got_real == want_real, f"{name}: chat(8)"
    assert got_ours == want_ours, f"{name}: celld chat: {out}"


@pytest.mark.parametrize("connect,rate", [("CONNECT 3600000", "3600000"), ("CONNECT 7200K", "7200000"),
                                          ("CONNECT 14.4M", "14"), ("CONNECT", None)])
def test_connect_rate_is_reported(celld, connect, rate):
    with FakeModem(["at"], connect=connect) as m:
        ok, out = ours(celld, "TIMEOUT 5\n'' ATD*99#\nCONNECT ''\n", m.port(0).slave)
    assert ok
    if rate:
        assert f"Connect rate:{rate}" in out
    else:
        assert "Chat fails" in out  # a CONNECT without a number gives rate 0
