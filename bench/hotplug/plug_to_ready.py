"""Time from plug to "ready" on the simulated router.

A dongle in its storage personality is plugged (tests/fakes/storage.py),
`celld diald` runs with both delays at their minimum (`setdelay --hotplug=3
--switch=3`), and the router's hotplug commands follow the plug event
(`usbswitch -s --devpath=...`, `hotplug`). The fake usb_modeswitch switches
the dongle at once, and the fake modem registers at once, so the figures are
celld's own waits and work. Usage: plug_to_ready.py CELLD_BIN SRC_DIR [rounds]
"""

import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BIN, SRC = sys.argv[1], pathlib.Path(sys.argv[2])
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 3
os.environ["CELLD_BIN"] = BIN
os.environ["CELLD_SRC"] = str(SRC)
sys.path.insert(0, str(SRC / "tests" / "system"))
sys.path.insert(0, str(SRC / "tests" / "fakes"))

import conftest  # noqa: E402
import dongle  # noqa: E402
import storage  # noqa: E402


def one_round():
    root = pathlib.Path(tempfile.mkdtemp(prefix="cdb.", dir="/tmp"))
    tools = root / "tools"
    tools.mkdir()
    (root / "var/3gppp").mkdir(parents=True)
    c = conftest.Celld(root, tools)
    d = None
    try:
        dongle.install_mknod(tools)
        storage.install(tools)
        subprocess.run([sys.executable, str(SRC / "scripts/usb-modeswitch-reference"), "-o",
                        str(c.path("/etc/usb_modeswitch.d/device_reference.txt"))], check=True)
        d = storage.plug(root, storage_ids=(0x12D1, 0x1446), target_ids=(0x12D1, 0x1001))
        c.start_diald()
        c.run("setdelay", "--hotplug=3", "--switch=3")
        t0 = time.time()
        c.run("usbswitch", "-s", f"--devpath={d.devpath}")
        c.run("hotplug")
        if not c.notify.wait_for("ready", timeout=120):
            raise SystemExit(f"no ready: {c.notify.texts}")
        t_ready = time.time()
        t_switch = storage.calls(root)[0]["t"]
        return t_switch - t0, t_ready - t_switch, t_ready - t0
    finally:
        if d:
            d.unplug()
        c.close()
        shutil.rmtree(root, ignore_errors=True)


rows = [one_round() for _ in range(ROUNDS)]
print(f"plug to ready, {ROUNDS} rounds, seconds (min / median / max):")
for i, name in enumerate(["plug -> usb_modeswitch", "usb_modeswitch -> ready", "plug -> ready"]):
    v = [r[i] for r in rows]
    print(f"  {name:26s} {min(v):6.1f} {statistics.median(v):6.1f} {max(v):6.1f}")
