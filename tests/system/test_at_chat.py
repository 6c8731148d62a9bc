"""The chat command and the dial chat script, against a modem on a pty."""

import os
import pathlib
import pty
import select
import shutil
import subprocess
import threading
import tty

import pytest

HERE = pathlib.Path(__file__).resolve().parent
GOLDEN = HERE.parent / "unit" / "at" / "chat.script.golden"


class PtyModem:
    """A modem on a pty: answers each command line from a table.

    replies maps a command (without line end) to the bytes to answer, or None
    for silence; commands not in the table get "\\r\\nOK\\r\\n". The slave side
    is linked at node inside the sandbox root."""

    def __init__(self, celld, replies, node="/var/dev/ttyUSB0"):
        self.master, self.slave = pty.openpty()
        tty.setraw(self.slave)
        self.replies = replies
        self.received = []
        self.node = node
        link = celld.path(node)
        os.makedirs(os.path.dirname(link), exist_ok=True)
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(os.ttyname(self.slave), link)
        self._stop = False
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        buf = b""
        while not self._stop:
            ready, _, _ = select.select([self.master], [], [], 0.05)
            if not ready:
                continue
            try:
                buf += os.read(self.master, 1024)
            except OSError:
                continue
            while b"\r" in buf or b"\n" in buf:
                cut = min(i for i in (buf.find(b"\r"), buf.find(b"\n")) if i >= 0)
                line, buf = buf[:cut].decode("latin-1"), buf[cut + 1:]
                if not line:
                    continue
                self.received.append(line)
                reply = self.replies.get(line, b"\r\nOK\r\n")
                if reply:
                    os.write(self.master, reply)

    def close(self):
        self._stop = True
        self._thread.join(1)
        os.close(self.master)
        os.close(self.slave)


@pytest.fixture
def modem(celld):
    made = []

    def make(replies=None, **kw):
        m = PtyModem(celld, replies or {}, **kw)
        made.append(m)
        return m

    yield make
    for m in made:
        m.close()


def test_chat_prints_the_answer(celld, modem):
    m = modem({"ATI": b"\r\nManufacturer: FAKE\r\nModel: E1750\r\n\r\nOK\r\n"})
    out = celld.out("chat", "--tty=" + m.node, "ATI")
    assert "Model: E1750" in out
    assert m.received == ["ATI"]


def test_chat_without_answer(celld, modem):
    m = modem({"ATI": None})
    assert celld.out("chat", "--tty=" + m.node, "ATI").endswith("NO RCVD MSG")


def test_chat_tty_errors(celld):
    assert celld.out("chat", "--tty=", "ATI").endswith("No tty")
    # No --tty and no modem in sysfs.
    assert celld.out("chat", "ATI").endswith("no usb modem device")


@pytest.mark.skipif(shutil.which("chat", path="/usr/sbin:/usr/bin") is None,
                    reason="the chat program (package ppp) is not installed")
def test_dial_chat_script_is_played_by_chat(celld, modem):
    # The script the engine writes for the worked example (its unit test
    # compares it byte for byte with this file), played by pppd's chat.
    m = modem({"ATDT*99#": b"\r\nCONNECT 3600000\r\n"})
    chat = shutil.which("chat", path="/usr/sbin:/usr/bin")
    with open(celld.path(m.node), "rb+", buffering=0) as port:
        r = subprocess.run([chat, "-s", "-v", "-f", str(GOLDEN)], stdin=port, stdout=port,
                           stderr=subprocess.PIPE, timeout=30)
    assert r.returncode == 0, r.stderr.decode()
    assert m.received == ["AT", "AT&FE0V1X1&D2&C1S0=0", 'AT+CGDCONT=1,"IP","3gnet",,0,0',
                          "ATDT*99#"]


def test_chat_script_aborts_on_error(celld, modem):
    if shutil.which("chat", path="/usr/sbin:/usr/bin") is None:
        pytest.skip("the chat program (package ppp) is not installed")
    m = modem({'AT+CGDCONT=1,"IP","3gnet",,0,0': b"\r\nERROR\r\n"})
    chat = shutil.which("chat", path="/usr/sbin:/usr/bin")
    with open(celld.path(m.node), "rb+", buffering=0) as port:
        r = subprocess.run([chat, "-f", str(GOLDEN)], stdin=port, stdout=port,
                           stderr=subprocess.PIPE, timeout=30)
    assert r.returncode == 6  # chat: the third ABORT string ("ERROR") matched
    assert "ATDT*99#" not in m.received
