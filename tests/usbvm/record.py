"""A usb-modeswitch-data record as usb_modeswitch -c takes it, and its target ids.

    python3 record.py VVVV:PPPP CONF TARGET

Writes CONF (DefaultVendor/DefaultProduct from the record's name, then the
record) and TARGET ("vvvv pppp", the first target ids).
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
        f.write(f'{k}="{val}"\n' if k.endswith("List") or k == "MessageContent" else f"{k}={val}\n")
tv, tp = gadget.target_ids(rec)
with open(target, "w") as f:
    f.write(f"{tv:04x} {tp:04x}\n")
