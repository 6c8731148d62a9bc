"""Discovery from the command line against the fake sysfs: `chat` without a
port and the `info` dump."""

from dongle import dongle  # noqa: F401  (fixture)


def test_chat_finds_the_modem_through_sysfs(celld, dongle):
    d = dongle.plug(ports=["silent", "at"], interrupt=[1], sublevel=21, model="E1750")
    out = celld.out("chat", "ATI", timeout=30)
    assert "E1750" in out and "OK" in out
    assert "ATI" in d.port(1).commands
    assert celld.path("/var/dev/ttyUSB1").exists()


def test_info_dump(celld, dongle):
    dongle.plug(ports=["at", "at"], sim="READY", creg=5, csq=(10, 99), imei="351234567890123",
                imsi="460011234567890", operator="", charge="000042", lock=True)
    out = celld.out("info", timeout=30)
    lines = out.splitlines()
    head = lines[:lines.index("phonenuber=") + 1]
    assert head[0].startswith("ctrl_tty=/var/dev/ttyUSB")
    # The cache follows the directory order of sys/class/tty.
    assert sorted(l.split("=")[1] for l in head if l.startswith("tty_cache[")) == \
        ["/var/dev/ttyUSB0", "/var/dev/ttyUSB1"]
    for line in ["manufacturer=HUAWEI Technology", "product=HUAWEI Mobile",
                 "idProduct=0x1001", "idVendor=0x12d1", "imei=351234567890123",
                 "imsi=460011234567890", "provider_code=46001",  # from the IMSI
                 "csq.rssi=-93dBm", "csq.ber=unknown", "pininfo=PIN READY",
                 "reginfo=NETWORK  REGISTERED ROAMING", "lockinfo=lock enable",
                 "pin retry time:3", "puk retry time:10", "phonenuber="]:
        assert line in head, line
    assert head.index("charge=000042") + 1 == head.index("pin retry time:3")
    assert len(lines) > len(head)  # the dial parameters follow


def dump(celld):
    return dict(l.split("=", 1) for l in celld.out("info", timeout=30).splitlines() if "=" in l)


def test_a_roaming_sim_gets_its_home_carriers_apn(celld, dongle):
    # A China Unicom SIM in a German network: its own APN, not the visited one's.
    dongle.plug(ports=["at"], sim="READY", creg=5, imsi="460011234567890", operator="26202")
    got = dump(celld)
    assert got["provider_code"] == "46001", got
    assert "3gnet" in got.values(), got


def test_a_cdma_modem_outside_the_table_dials_the_cdma_number(celld, dongle):
    dongle.plug(ports=["at"], sim="READY", creg=1, imsi="310000123456789", operator="31000",
                gcap="+CIS707-A,+MS,+ES,+DS,+FCLASS")
    got = dump(celld)
    assert "#777" in got.values(), got
    assert "CDMA2000" in got.values(), got
