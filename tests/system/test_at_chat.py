"""The chat command and the dial chat script, against a modem on a pty."""

import os
import pathlib
import shutil
import subprocess

import pytest
from fakemodem import FakeModem, tty_node

HERE = pathlib.Path(__file__).resolve().parent
GOLDEN = HERE.parent / "unit" / "at" / "chat.script.golden"


@pytest.fixture
def modem(celld):
    """make(ports, node, **state): a fake modem whose first port is linked at
    node inside the sandbox root."""
    made = []

    def make(ports=("at",), node="/var/dev/ttyUSB0", **state):
        m = FakeModem(list(ports), **state)
        made.append(m)
        tty_node(celld.root, node, m.port(0).slave)
        m.node = node
        return m

    yield make
    for m in made:
        m.close()


CHAT = shutil.which("chat", path="/usr/sbin:/usr/bin")
needs_chat = pytest.mark.skipif(CHAT is None, reason="the chat program (package ppp) is not installed")


def play(celld, m, *opts):
    """Plays the dial script with pppd's chat on the modem's port."""
    with open(celld.path(m.node), "rb+", buffering=0) as port:
        return subprocess.run([CHAT, *opts, "-f", str(GOLDEN)], stdin=port, stdout=port,
                              stderr=subprocess.PIPE, timeout=30)


def test_chat_prints_the_answer(celld, modem):
    m = modem(model="E1750")
    out = celld.out("chat", "--tty=" + m.node, "ATI")
    assert "E1750" in out and "OK" in out
    assert m.port(0).commands == ["ATI"]


def test_chat_without_answer(celld, modem):
    m = modem(ports=["silent"])
    assert celld.out("chat", "--tty=" + m.node, "ATI").endswith("NO RCVD MSG")


def test_chat_tty_errors(celld):
    assert celld.out("chat", "--tty=", "ATI").endswith("No tty")
    # No --tty and no modem in sysfs.
    assert celld.out("chat", "ATI").endswith("no usb modem device")


@needs_chat
def test_dial_chat_script_is_played_by_chat(celld, modem):
    # The script the engine writes for the worked example (its unit test
    # compares it byte for byte with this file), played by pppd's chat.
    m = modem(connect="CONNECT 7200000")
    r = play(celld, m, "-s", "-v")
    assert r.returncode == 0, r.stderr.decode()
    assert m.port(0).commands == ["AT", "AT&FE0V1X1&D2&C1S0=0", 'AT+CGDCONT=1,"IP","3gnet",,0,0',
                                  "ATDT*99#"]


@needs_chat
def test_dial_chat_script_aborts_on_error(celld, modem):
    m = modem(connect="ERROR")
    assert play(celld, m).returncode == 6  # chat: the third ABORT string ("ERROR") matched


def test_chat_file_plays_the_script_and_prints_the_rate(celld, modem):
    shutil.copy(GOLDEN, celld.path("/var/3gppp/chat.script"))
    m = modem(connect="CONNECT 7200000")
    out = celld.out("chat", "--tty=" + m.node, "--file=/var/3gppp/chat.script",
                    "--log=/var/3gppp/chat_log")
    assert out == "Start chat...Connect rate:7200000\n"
    assert "Chat Success!" in celld.path("/var/3gppp/chat_log").read_text()
    m2 = modem(connect="NO CARRIER", node="/var/dev/ttyUSB1")
    out = celld.out("chat", "--tty=" + m2.node, "--file=/var/3gppp/chat.script")
    assert out == "Start chat...Chat fails: tty:/var/dev/ttyUSB1\n"
