"""The daemon's copy of the modem: status and record texts answered from it,
refresh tasks that query the simulated dongle and hand their record back
through the saved-record files, the dongle filter policy, the summary record."""

import os
import struct
import subprocess
import time

import pytest
from dongle import dongle  # noqa: F401  (fixture)
from conftest import BYTE_ORDER, SRC
from fakemodem import FakeModem, tty_node

# The private block of ".__mdm": (offset, size) of the fields the tests set.
PRIV = {"tty_cache0": (0, 128), "ctrl_tty": (2304, 128), "product_name": (2696, 128),
        "reginfo": (3172, 80), "pininfo": (3252, 80)}
PRIV_SIZE = 3452


def save_record(celld, status=1, vendor=0x12D1, product=0x1001, **texts):
    """Writes the three record files as a task of the daemon would."""
    priv = bytearray(PRIV_SIZE)
    for name, text in texts.items():
        off, size = PRIV[name]
        raw = text.encode()
        assert len(raw) < size
        priv[off:off + len(raw)] = raw
    hdr = struct.pack(BYTE_ORDER + "iiiii", 0, product, vendor, status, 0)
    d = celld.path("/var/3gppp")
    (d / ".mn").write_bytes(bytes(180))
    (d / ".mdm").write_bytes(hdr)
    (d / ".__mdm").write_bytes(bytes(priv))


def wait_out(celld, words, want, timeout=8.0):
    """Runs celld <words> until its output contains want; the last output."""
    end = time.monotonic() + timeout
    while True:
        out = celld.out(*words)
        if want in out or time.monotonic() > end:
            return out
        time.sleep(0.2)


@pytest.fixture
def daemon(celld):
    """`celld diald` in a private network namespace (only lo, up); the 3G
    interface is made there with ``daemon.ns_ip(...)``."""
    holder = subprocess.Popen(["unshare", "--net", "sh", "-c", "ip link set lo up; exec sleep 100000"],
                              start_new_session=True, stdin=subprocess.DEVNULL)
    ns = f"/proc/{holder.pid}/ns/net"
    end = time.monotonic() + 5
    while os.readlink(ns) == os.readlink("/proc/self/ns/net") and time.monotonic() < end:
        time.sleep(0.02)
    real = celld.bin
    celld.bin = str(celld.add_tool("celld-ns", f'#!/bin/sh\nexec nsenter --net={ns} {real} "$@"\n'))
    celld.start_diald()
    celld.bin = real
    celld.ns_ip = lambda *args: subprocess.run(["nsenter", f"--net={ns}", "ip", *args], check=True)
    try:
        yield celld
    finally:
        holder.kill()
        holder.wait()


@pytest.fixture
def modem_at_node(celld):
    """A fake modem whose first port is the node /var/dev/ttyUSB0."""
    made = []

    def make(**state):
        m = FakeModem(["at"], **state)
        made.append(m)
        tty_node(celld.root, "/var/dev/ttyUSB0", m.port(0).slave)
        return m

    yield make
    for m in made:
        m.close()


def load(celld, end_command, **record):
    save_record(celld, **record)
    celld.send(f" {end_command}  ")
    # The files are removed once the daemon has loaded them.
    end = time.monotonic() + 5
    while celld.path("/var/3gppp/.__mdm").exists() and time.monotonic() < end:
        time.sleep(0.05)
    assert not celld.path("/var/3gppp/.__mdm").exists()


def test_status_texts_from_the_daemons_copy(daemon):
    celld = daemon
    assert celld.out("status") == "NO USB CARD"
    # Roaming with the PIN ready: final, so no refresh task is started.
    load(celld, "getstatusend", pininfo="PIN READY", reginfo="NETWORK  REGISTERED ROAMING",
         ctrl_tty="/var/dev/ttyUSB0")
    assert celld.out("status") == "DISCONNECT;NETWORK  REGISTERED ROAMING"
    assert not celld.path("/var/3gppp/.__mdm").exists()
    # The 3G interface up (a tun device stands for pppd's).
    celld.ns_ip("tuntap", "add", "dev", "ppp3g0", "mode", "tun")
    celld.ns_ip("link", "set", "ppp3g0", "up")
    assert celld.out("status") == "CONNECTTED"
    celld.ns_ip("link", "set", "ppp3g0", "down")
    assert celld.out("status") == "DISCONNECT;NETWORK  REGISTERED ROAMING"
    celld.ns_ip("link", "del", "ppp3g0")
    # A record without a modem: the daemon's copy is reset by loading it.
    load(celld, "getmodemstructend", status=0)
    assert celld.out("status") == "NO USB CARD"


def test_status_task_refreshes_the_copy_through_the_files(daemon, modem_at_node):
    celld = daemon
    m = modem_at_node(sim="SIM PIN")
    load(celld, "getmodemstructend", ctrl_tty="/var/dev/ttyUSB0", tty_cache0="/var/dev/ttyUSB0")
    # Unknown SIM state: answered at once from the copy, a task asks the SIM.
    assert celld.out("status") == "DISCONNECT"
    assert wait_out(celld, ["status"], "NEED PIN CODE!") == "NEED PIN CODE!"
    assert "AT+CPIN?" in m.port(0).commands
    assert "AT+CREG?" not in m.port(0).commands  # the PIN is not ready
    m.set(sim="READY", creg=2)
    assert wait_out(celld, ["status"], "SEARCHING") == "SEARCHING NETWORK!"
    m.set(creg=5)
    assert wait_out(celld, ["status"], "ROAMING") == "DISCONNECT;NETWORK  REGISTERED ROAMING"


def test_show_record_task_and_data_rate(daemon, modem_at_node):
    celld = daemon
    modem_at_node(imei="351234567890123", model="E1750", csq=(31, 0))
    load(celld, "getstatusend", ctrl_tty="/var/dev/ttyUSB0", product_name="HUAWEI Mobile")
    first = celld.out("show")
    assert first.startswith("Product Name:HUAWEI Mobile\nProduct Type:\nProduct IMEI:\n")
    out = wait_out(celld, ["show"], "Product IMEI:351234567890123")
    assert "Product Type:E1750\n" in out
    assert "Service Provider Code:46001(" in out
    assert "Singal Intensity:-51dBm(-113dBm - 0dBm)\nSingal Ber(RXQUAL):0(level:0-7)\n" in out
    assert "Vendor  Id:12d1\nProduct Id:1001\nDown Stream Rate(bps):unkown\n" in out
    # A port trial's result reaches the daemon's copy.
    celld.send(" tty_chat_result  --result=7200000")
    assert "Down Stream Rate(bps):7200000\n" in wait_out(celld, ["show"], "7200000")
    celld.send(" tty_chat_result  --result=-1")
    assert "Down Stream Rate(bps):unkown\n" in wait_out(celld, ["show"], "(bps):unkown")


FILTER_EMPTY = "Filter Info:\n action=MODEM_FILTER_ACTION_ALLOW\n ids:\n nettype:\n provider:\n"


def test_dongle_filter_policy_set_and_shown(daemon):
    celld = daemon
    assert celld.out("dongle_filter", "--show") == FILTER_EMPTY
    assert celld.out("modem_dongle_filter_info") == FILTER_EMPTY
    celld.run("dongle_filter", "--action=prohibit", "--ids=(12d1,*)(0x19d2,0x0031)",
              "--nettype=WCDMA", "--provider=46001,46003")
    want = ("Filter Info:\n action=MODEM_FILTER_ACTION_PROHIBIT\n ids:(12D1,*)(0X19D2,0X0031)\n"
            " nettype:WCDMA\n provider:46001,46003\n")
    assert celld.out("dongle_filter", "--show") == want
    # Unknown action: unchanged; unknown network type (LTE): emptied;
    # an empty provider or ids list empties it; absent options stay.
    celld.run("dongle_filter", "--action=deny", "--nettype=LTE", "--provider=")
    assert celld.out("dongle_filter", "--show") == want.replace("WCDMA", "").replace("46001,46003", "")
    celld.run("dongle_filter", "--action=allow", "--ids=")
    assert celld.out("dongle_filter", "--show") == FILTER_EMPTY
    # --show=0 is not a show: the policy is sent (and unchanged).
    assert celld.out("dongle_filter", "--show=0") == ""


def test_dongle_filter_show_without_daemon_prints_nothing(celld):
    assert celld.out("dongle_filter", "--show") == ""


def summary(celld):
    lines = celld.out("getinfo").splitlines()
    return {k.split(".", 1)[1]: int(v) for k, v in (line.split("=") for line in lines)}


def test_summary_and_discovery_under_the_filter(daemon, dongle):
    celld = daemon
    dongle.plug(ports=["at"], vendor=0x12D1, product=0x1001, sim="SIM PIN", creg=1)
    cases = [  # (action, ids, the daemon's search finds the modem)
        ("prohibit", "(12d1,*)", False),       # vendor wildcard, prohibited
        ("allow", "(19d2,*)", False),          # only another vendor allowed
        ("allow", "(0x12d1,0x1001)", False),   # "0x" groups never fit
        ("allow", "(12D1,*)", True),
    ]
    for action, ids, found in cases:
        celld.run("dongle_filter", f"--action={action}", f"--ids={ids}")
        s = summary(celld)
        assert s["have_modem"] == int(found), (action, ids)
        if not found:
            assert set(s.values()) == {0}
    # Found by the daemon's own search, which asks nothing of the SIM: no
    # state yet (counts as ready) and the stored counters (none read yet).
    # No link check configured: it reports both outcomes (-1).
    assert s == {"have_modem": 1, "pin_ready": 1, "pin_enter_retry_time": 0,
                 "puk_enter_retry_time": 0, "pin_change_retry_time": 0,
                 "lock_change_retry_time": 0, "reg_ready": 1, "ping_enable": 0,
                 "ping_start": 0, "ping_for_success": -1}
    assert celld.out("getmodeminfo") == "abc"  # the record's text part: the marker


def test_summary_without_daemon(celld):
    assert celld.out("getinfo") == "get modem inf error\n"
    assert celld.out("getmodeminfo") == "stop"


def test_connect_ext_chat_trial_reaches_the_daemon(daemon, modem_at_node):
    celld = daemon
    golden = SRC / "tests" / "unit" / "at" / "chat.script.golden"
    celld.path("/var/3gppp/chat.script").write_bytes(golden.read_bytes())
    m = modem_at_node(connect="CONNECT 3600000")
    # The trial's result is handed on only while a "celld diald" process is
    # seen in the (sandboxed) process list.
    assert celld.out("connect_ext_chat", "--tty=/var/dev/ttyUSB0", timeout=30) == " "
    assert "ATDT*99#" in m.port(0).commands
    assert "Down Stream Rate(bps):unkown\n" in celld.out("show")
    proc = celld.path("/proc")
    proc.mkdir(exist_ok=True)
    pid = celld.daemon_pid()  # forked from the monitor: the same command line
    os.symlink(f"/proc/{pid}", proc / str(pid))
    m.hangup(0)
    assert celld.out("connect_ext_chat", "--tty=/var/dev/ttyUSB0", timeout=30) == " "
    assert "Down Stream Rate(bps):3600000\n" in wait_out(celld, ["show"], "3600000")
