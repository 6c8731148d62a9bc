"""The simulated dongle itself: AT answers, SIM and registration state, faults,
and the sysfs entries through which celld reaches the ports."""

import os
import select
import stat
import subprocess
import time

import pytest

from dongle import dongle, install_mknod, plug  # noqa: F401  (fixture)
from fakemodem import FakeModem
from fakesys import LINUX_6_1, SysTree


class Term:
    """The program's side of a port, opened like the serial exchange opens it."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)

    def ask(self, cmd, wait=1.0, until=(b"OK\r\n", b"ERROR", b"NO CARRIER", b"CONNECT")):
        os.write(self.fd, cmd.encode() + b"\r\n")
        return self.read(wait, until)

    def read(self, wait=1.0, until=()):
        got = b""
        end = time.monotonic() + wait
        while time.monotonic() < end:
            r, _, _ = select.select([self.fd], [], [], max(0, end - time.monotonic()))
            if r:
                try:
                    got += os.read(self.fd, 1024)
                except OSError:
                    break
                if any(u in got for u in until):
                    break
        return got.decode("latin-1")

    def close(self):
        os.close(self.fd)


@pytest.fixture
def term():
    opened = []

    def open_(path):
        t = Term(path)
        opened.append(t)
        return t
    yield open_
    for t in opened:
        t.close()


def test_answers_like_a_umts_dongle(term):
    with FakeModem(["at"]) as m:
        t = term(m.port(0).slave)
        assert t.ask("AT+CSQ") == "AT+CSQ\r\r\n+CSQ: 17,99\r\n\r\nOK\r\n"
        assert t.ask("ATE0") == "ATE0\r\r\nOK\r\n"
        table = [
            ("AT+CREG?", "\r\n+CREG: 0,1\r\n\r\nOK\r\n"),
            ("AT+CGMM", "\r\nE1750\r\n\r\nOK\r\n"),
            ("AT+CGSN", "\r\n351234567890123\r\n\r\nOK\r\n"),
            ("AT+CIMI", "\r\n460011234567890\r\n\r\nOK\r\n"),
            ("AT+COPS?", '\r\n+COPS: 0,2,"46001",2\r\n\r\nOK\r\n'),
            ("AT+CAOC=0", '\r\n+CAOC: "000012"\r\n\r\nOK\r\n'),
            ("AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n"),
            ("AT^CPIN?", "\r\n^CPIN: READY,,10,3,10,3\r\n\r\nOK\r\n"),
            ('at+clck="SC",2', "\r\n+CLCK: 0\r\n\r\nOK\r\n"),
            ("AT&FE0V1X1&D2&C1S0=0", "\r\nOK\r\n"),
            ('AT+CGDCONT=1,"IP","cmnet",,0,0', "\r\nOK\r\n"),
            ("AT+BOGUS", "\r\nERROR\r\n"),
        ]
        for cmd, want in table:
            assert t.ask(cmd) == want, cmd
        assert m.port(0).commands[:3] == ["AT+CSQ", "ATE0", "AT+CREG?"]


def test_pin_puk_lock_and_retry_counters(term):
    with FakeModem(["at"], sim="SIM PIN") as m:
        t = term(m.port(0).slave)
        t.ask("ATE0")
        assert "+CPIN: SIM PIN" in t.ask("AT+CPIN?")
        assert t.ask("AT+CIMI") == "\r\n+CME ERROR: 11\r\n"
        assert t.ask('AT+CPIN="0000"') == "\r\n+CME ERROR: 16\r\n"
        assert "^CPIN: SIM PIN,2,10,2,10,3" in t.ask("AT^CPIN?")
        t.ask("AT+CMEE=2")
        assert t.ask('AT+CPIN="0000"') == "\r\n+CME ERROR: incorrect password\r\n"
        t.ask("AT+CMEE=1")
        t.ask('AT+CPIN="0000"')
        assert "^CPIN: SIM PUK,10,10,0,10,3" in t.ask("AT^CPIN?")
        assert t.ask('AT+CPIN="11111111","4321"') == "\r\n+CME ERROR: 16\r\n"
        assert "^CPIN: SIM PUK,9,9,0" in t.ask("AT^CPIN?")
        assert t.ask('AT+CPIN="12345678","4321"') == "\r\nOK\r\n"
        assert "^CPIN: READY,,10,3,10,3" in t.ask("AT^CPIN?")
        assert t.ask('AT+CLCK="SC",1,"1234"') == "\r\n+CME ERROR: 16\r\n"
        assert t.ask('AT+CLCK="SC",1,"4321"') == "\r\nOK\r\n"
        assert "+CLCK: 1" in t.ask('AT+CLCK="SC",2')
        assert t.ask('AT+CPWD="SC","4321","9999"') == "\r\nOK\r\n"
        assert m.state["pin"] == "9999"
        m.set(sim="absent")
        assert t.ask("AT+CPIN?") == "\r\n+CME ERROR: 10\r\n"
        t.ask("AT+CMEE=0")
        assert t.ask("AT+CPIN?") == "\r\nERROR\r\n"


def test_busy_sim_and_registration_over_time(term):
    with FakeModem(["at"], busy_for=0.5, creg=[(0, 2), (0.5, 1)]) as m:
        t = term(m.port(0).slave)
        t.ask("ATE0")
        assert t.ask("AT+CPIN?") == "\r\n+CME ERROR: 14\r\n"
        assert "+CREG: 0,2" in t.ask("AT+CREG?")
        assert "+COPS: 0\r\n" in t.ask("AT+COPS?")
        time.sleep(0.6)
        assert "+CPIN: READY" in t.ask("AT+CPIN?")
        assert "+CREG: 0,1" in t.ask("AT+CREG?")


def test_dial_enters_data_mode_until_hangup(term):
    with FakeModem(["at", "at"]) as m:
        t = term(m.port(0).slave)
        assert t.ask("ATDT*99#") == "ATDT*99#\r\r\nCONNECT 7200000\r\n"
        assert t.ask("AT", wait=0.3) == ""  # online: AT is data
        assert b"AT\r\n" in m.port(0).data
        other = term(m.port(1).slave)
        assert other.ask("ATE0").endswith("OK\r\n")  # the other port still answers
        m.hangup(0)
        assert t.read(1.0, (b"NO CARRIER",)) == "\r\nNO CARRIER\r\n"
        assert t.ask("ATH").endswith("OK\r\n")
        m.set(connect="NO CARRIER")
        assert t.ask("ATD*99#").endswith("\r\nNO CARRIER\r\n")
        m.set(connect="CONNECT 3600000", creg=0)
        assert t.ask("ATD*99#").endswith("\r\nNO CARRIER\r\n")  # not registered


def test_faults(term):
    ports = ["silent", "echo", {"kind": "at", "slow": 0.4}, {"kind": "at", "split": 4},
             {"kind": "at", "no_final": True, "echo": False}]
    with FakeModem(ports) as m:
        assert term(m.port(0).slave).ask("AT", wait=0.3) == ""
        assert term(m.port(1).slave).ask("AT", wait=0.3) == "AT\r"
        slow = term(m.port(2).slave)
        t0 = time.monotonic()
        assert slow.ask("AT").endswith("OK\r\n")
        assert time.monotonic() - t0 >= 0.35
        split = term(m.port(3).slave)
        split.ask("ATE0")
        os.write(split.fd, b"AT+CSQ\r")
        select.select([split.fd], [], [], 1.0)
        first = os.read(split.fd, 100)
        assert len(first) == 4
        assert first.decode() + split.read(1.0, (b"OK\r\n",)) == "\r\n+CSQ: 17,99\r\n\r\nOK\r\n"
        assert term(m.port(4).slave).ask("AT+CSQ", wait=0.3) == "\r\n+CSQ: 17,99\r\n"
        m.port(0).set(kind="at")
        assert term(m.port(0).slave).ask("AT").endswith("OK\r\n")
        slave = m.port(0).slave
        m.vanish(0)
        with pytest.raises(OSError):
            os.close(os.open(slave, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))


@pytest.mark.parametrize("sublevel", [21, 30])
def test_sysfs_layouts_and_nodes_open_the_ports(tmp_path, sublevel, term):
    mknod = install_mknod(tmp_path)
    d = plug(tmp_path, ports=["at", "silent", "at"], sublevel=sublevel)
    try:
        root = tmp_path
        assert (root / "proc/version").read_text().startswith(f"Linux version 2.6.{sublevel} ")
        for i, name in enumerate(d.ttys):
            cls = root / "sys/class/tty" / name
            link = cls if sublevel >= 22 else cls / "device"
            assert link.is_symlink()
            target = os.readlink(link)
            assert target.startswith("../") and "devices/platform" in target
            dev = (cls / "dev").read_text() if sublevel < 22 else (link.resolve() / "dev").read_text()
            assert dev == "%d:%d\n" % d.port(i).rdev
        devdir = root / "sys/devices/platform/ehci-platform/usb1/1-1"
        assert (devdir / "idVendor").read_text() == "12d1\n"
        assert (devdir / "manufacturer").read_text() == "HUAWEI Technology\n"
        # The node celld would create opens the fake's port.
        node = root / "var/dev/ttyUSB2"
        major, minor = d.port(2).rdev
        run = subprocess.run([str(mknod), "-m", "777", str(node), "c", str(major), str(minor)])
        assert run.returncode == 0
        assert stat.S_ISCHR(os.stat(node).st_mode)
        assert term(str(node)).ask("AT").endswith("OK\r\n")
        other = root / "var/dev/null0"  # other numbers: the real mknod
        assert subprocess.run([str(mknod), "-m", "777", str(other), "c", "1", "3"]).returncode == 0
        assert not other.is_symlink() and stat.S_ISCHR(os.stat(other).st_mode)
        d.unplug()
        assert not (root / "sys/class/tty/ttyUSB0").exists()
        assert not devdir.exists()
    finally:
        d.unplug()


@pytest.mark.parametrize("sublevel", [21, 30, LINUX_6_1])
def test_sysfs_files_are_the_kernels(tmp_path, sublevel):
    """What Debian's 6.1 kernel showed for a ZTE modem with three option
    ports (the third with an interrupt endpoint), shown by every layout; the
    old ones add their usb_endpoint class folders and the usbfs list built
    from the same files."""
    tree = SysTree(tmp_path, sublevel=sublevel)
    bus = tree.add_device(vendor=0x19D2, product=0x0031)
    for i in range(3):
        tree.add_tty(f"ttyUSB{i}", (188, i), interrupt=i == 2, device=bus)
    sys = tmp_path / "sys"
    dev = sys / tree.platform / bus
    assert (dev / "bNumInterfaces").read_text() == " 3\n"
    assert (dev / "dev").read_text() == ("189:129\n" if sublevel == LINUX_6_1 else "189:1\n")
    iface = dev / f"{bus}:1.2"
    kernel = {"bAlternateSetting", "bInterfaceClass", "bInterfaceNumber", "bInterfaceProtocol",
              "bInterfaceSubClass", "bNumEndpoints", "driver", "ep_05", "ep_86", "ep_87", "modalias",
              "subsystem", "ttyUSB2"}
    assert kernel <= {e.name for e in iface.iterdir()}
    assert [(iface / f).read_text() for f in ("bInterfaceNumber", "bInterfaceClass", "bNumEndpoints")] \
        == ["02\n", "ff\n", "03\n"]
    assert os.path.basename(os.readlink(iface / "driver")) == "option"
    ep = iface / "ep_87"
    assert [(ep / f).read_text().strip() for f in ("type", "direction", "wMaxPacketSize", "bmAttributes")] \
        == ["Interrupt", "in", "000a", "03"]
    old = {21: "usb_endpoint:usbdev1.2-ep87", 30: "usb_endpoint/usbdev1.2-ep87"}.get(sublevel)
    assert (old is not None) == (iface / (old or "-")).exists()
    port = sys / "bus/usb-serial/devices/ttyUSB2"
    assert port.resolve() == iface / "ttyUSB2"
    assert (port / "port_number").read_text() == "0\n"
    assert os.path.basename(os.readlink(port / "driver")) == "option1"
    assert (sys / "bus/usb-serial/drivers/option1/ttyUSB2").resolve() == port.resolve()
    cls = sys / "class/tty/ttyUSB2"
    assert {"dev", "device", "subsystem"} <= {e.name for e in cls.iterdir()}
    if sublevel >= 24:
        assert (cls / "uevent").read_text() == "MAJOR=188\nMINOR=2\nDEVNAME=ttyUSB2\n"
        assert "DRIVER=option\n" in (iface / "uevent").read_text()
        assert "INTERFACE=255/255/255\n" in (iface / "uevent").read_text()
    else:
        assert not (cls / "uevent").exists()
    if sublevel == LINUX_6_1:
        assert not (tmp_path / "proc/bus/usb/devices").exists()
    else:
        devices = (tmp_path / "proc/bus/usb/devices").read_text()
        assert "I:* If#= 2 Alt= 0 #EPs= 3 Cls=ff(vend.) Sub=ff Prot=ff Driver=option\n" \
               "E:  Ad=05(O) Atr=02(Bulk) MxPS= 512 Ivl=0ms\n" in devices
    tree.remove_device(bus)
    hub = tree.platform.rsplit("/", 1)[1]  # the root hub stays
    assert sorted(p.name for p in (sys / "bus/usb/devices").iterdir()) == [f"{hub[3:]}-0:1.0", hub]
    assert [p.name for p in (sys / "class/tty").iterdir()] == []
    assert [p.name for p in (sys / "bus/usb-serial/drivers/option1").iterdir()
            if p.name != "new_id"] == []


def test_proc_links(tmp_path):
    tree = SysTree(tmp_path)
    tree.link_proc(os.getpid())
    assert (tmp_path / "proc" / str(os.getpid()) / "cmdline").read_bytes()
    tree.clear_proc()
    assert not (tmp_path / "proc" / str(os.getpid())).exists()


def test_fixture_plugs_into_the_celld_root(celld, dongle):  # noqa: F811
    d = dongle.plug(ports=["at", "at"], sim="SIM PIN")
    assert (celld.root / "sys/class/tty/ttyUSB1").exists()
    assert d.node(1) == "/var/dev/ttyUSB1"
    assert d.modem.state["sim"] == "SIM PIN"
