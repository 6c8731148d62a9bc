"""A usb-modeswitch-data record as usb_modeswitch -c takes it, and its target ids.

    python3 record.py RECORD CONF TARGET

RECORD is a file of the pack: VVVV:PPPP, or VVVV:PPPP:<variant>. Writes CONF
(DefaultVendor/DefaultProduct from the record's name, then the record) and
TARGET: "vvvv pppp method" (the first target ids, or the storage ids for a
record that names none; the switch method).
"""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fakes"))
import gadget  # noqa: E402

PACK = "/usr/share/usb_modeswitch/configPack.tar.gz"
rec_id, conf, target = sys.argv[1:4]
v, p = rec_id.split(":")[:2]
rec = gadget.read_record(PACK, rec_id)
with open(conf, "w") as f:
    f.write(f"DefaultVendor=0x{v}\nDefaultProduct=0x{p}\n")
    for k, val in rec.items():
        f.write(f'{k}="{val}"\n' if k.endswith("List") or k.startswith("MessageContent") else f"{k}={val}\n")
tv, tp = gadget.target_ids(rec, (int(v, 16), int(p, 16)))
with open(target, "w") as f:
    f.write(f"{tv:04x} {tp:04x} {gadget.method(rec)}\n")
