"""The real device records: usb-modeswitch-data's files converted with
scripts/usb-modeswitch-reference and used by celld's lookup and setids.

Expected values are recomputed here from the package's own files, not from
the converted text."""

import collections
import pathlib
import re
import subprocess
import sys
import tarfile

import pytest
from storage import UsbModemIds, storage  # noqa: F401  (fixture)

import conftest

PACK = pathlib.Path("/usr/share/usb_modeswitch/configPack.tar.gz")
CONVERTER = conftest.SRC / "scripts" / "usb-modeswitch-reference"
REF = "/etc/usb_modeswitch.d/device_reference.txt"

pytestmark = pytest.mark.skipif(not PACK.exists(), reason="usb-modeswitch-data is not installed")


def package_files():
    """{file name: text} of the pack."""
    with tarfile.open(PACK) as tar:
        return {pathlib.PurePath(m.name).name: tar.extractfile(m).read().decode("latin-1")
                for m in tar.getmembers() if m.isfile()}


def settings(text):
    """(key, value) of each setting line of a package file."""
    out = []
    for line in text.splitlines():
        m = re.match(r"\s*([A-Za-z]\w*)\s*=\s*(.*?)\s*$", line)
        if m and not line.strip().startswith("#"):
            out.append(m.groups())
    return out


@pytest.fixture(scope="module")
def pack():
    return package_files()


@pytest.fixture
def ref(celld):
    path = celld.path(REF)
    subprocess.run([sys.executable, str(CONVERTER), "--pack", str(PACK), "-o", str(path)], check=True)
    return path


def test_converter_writes_one_record_per_device_file(ref, pack):
    text = ref.read_text()
    devices = [n for n in pack if re.match(r"^[0-9a-f]{4}:[0-9a-f]{4}", n) and settings(pack[n])]
    assert text.count(";DefaultVendor=") == len(devices) > 400
    # every record line is a comment, a blank line or a ";" setting
    for line in text.splitlines():
        assert line == "" or line.startswith("#") or line.startswith(";"), line
    # a pack that is not there is an error, not an empty file
    r = subprocess.run([sys.executable, str(CONVERTER), "--pack", "/nonexistent.tar.gz"],
                       capture_output=True, text=True)
    assert r.returncode == 1 and "nonexistent" in r.stderr


# Real dongles in storage mode and the package file their lookup must find;
# a variant by the plugged device's manufacturer string.
DONGLES = [
    ("12d1", "1446", "12d1:1446", None),   # Huawei E1552/E1800, HuaweiNewMode
    ("19d2", "2000", "19d2:2000", None),   # ZTE MF6xx, StandardEject + MessageContent
    ("1e0e", "f000", "1e0e:f000", None),   # Option iCON 210, NeedResponse
    ("0af0", "6971", "0af0:6971", None),   # Option, OptionMode
    ("05c6", "1000", "05c6:1000:uMa=Qualcomm", "Qualcomm, Incorporated"),  # Venus, StandardEject
    ("05c6", "1000", "05c6:1000:uMa=Option", "Option N.V."),
    ("0408", "f000", "0408:f000:uMa=Yota", "Yota Devices"),
    ("0408", "f000", "0408:f000", "Quanta"),
]


# A lookup reads the whole 500-record file line by line: generous for the
# sanitizer build (the run ends as soon as celld does).
LOOKUP_S = 60


def test_lookups_of_real_dongles_give_their_record(celld, storage, ref, pack):
    for vendor, product, name, maker in DONGLES:
        d = maker and storage.plug(storage_ids=(int(vendor, 16), int(product, 16)), manufacturer=maker)
        celld.run("__usbswitch", f"--vid={vendor}", f"--pid={product}", timeout=LOOKUP_S)
        if d:
            d.unplug()
        want = f"DefaultVendor=0x{vendor}\nDefaultProduct=0x{product}\n" + "".join(
            f"{k}= {v}\n" for k, v in settings(pack[name]))
        assert celld.path("/var/3gppp/.usb_switch").read_text() == want, name
        call = storage.calls()[-1]
        assert call["argv"] == ["-Q", "-c", str(celld.path("/var/3gppp/.usb_switch"))]
        assert call["config"] == want
    # a dongle without a record is left alone
    n = len(storage.calls())
    celld.run("__usbswitch", "--vid=abcd", "--pid=0001", timeout=LOOKUP_S)
    assert len(storage.calls()) == n


def expected_pairs(pack):
    """(vendor, product) pairs the serial driver must get: per record its
    target ids, else its default ids."""
    pairs = collections.Counter()
    for name, text in pack.items():
        m = re.match(r"^([0-9a-f]{4}):([0-9a-f]{4})", name)
        if not m or not settings(text):
            continue
        s = dict(settings(text))
        tv = s.get("TargetVendor", "").lower().replace("0x", "")
        tps = s.get("TargetProductList", s.get("TargetProduct", "")).strip('"')
        tps = [p.strip().lower().replace("0x", "") for p in tps.split(",") if p.strip()]
        if tv and tps:
            pairs.update((tv, p) for p in tps)
        else:
            pairs[(m.group(1), m.group(2))] += 1
    return pairs


def test_setids_hands_every_records_ids_to_the_driver(celld, storage, ref, pack):
    ids = UsbModemIds(celld.root)
    try:
        celld.run("setids", timeout=LOOKUP_S)
        assert ids.wait_writes(1)
        text = ids.writes[0]
        assert re.fullmatch(r"idVendor:[0-9a-fA-F]{4}(,[0-9a-fA-F]{4})* "
                            r"idProduct:[0-9a-fA-F]{4}(,[0-9a-fA-F]{4})*", text), text[:200]
        pairs, aligned = UsbModemIds.parse(text)
        assert aligned
        got = collections.Counter((v.lower(), p.lower()) for v, p in pairs)
        assert got == expected_pairs(pack)
        # the serial drivers were loaded first
        assert any(c and c[-1].endswith("user_usb_modem.ko") for c in storage.insmod_calls())
    finally:
        ids.close()
