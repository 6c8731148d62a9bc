"""Plug and unplug a simulated dongle: fake modem ports + their sysfs entries.

In a system test::

    from dongle import dongle          # the pytest fixture (needs ``celld``)

    def test_ready(celld, dongle):
        d = dongle.plug(ports=["at", "silent", "at"], sim="SIM PIN", creg=[(0, 2), (2, 1)])
        celld.run("hotplug")
        ...
        d.unplug()

Outside pytest: ``plug(root, ...)`` returns the same ``install_mknod(tools_dir)``
    Puts a ``mknod`` in front of the real one (the fixture does it in
    ``celld.tools``). The kernel opens a pty slave only through its own devpts
    node, never through a node made elsewhere with the same numbers (EIO), so
    for the numbers of a pty slave it makes the node a symbolic link to
    /dev/pts/<n>; everything else goes to the real mknod.

``Dongle``.

``plug(root, ports=("at", "silent", "at"), sublevel=30, vendor=0x12d1,
product=0x1001, manufacturer="HUAWEI Technology", product_name="HUAWEI Mobile",
interrupt=None, first=0, bus=None, tree=None, driver="option", **modem_state)``
    Starts a ``fakemodem.FakeModem`` with the ports (kinds or dicts, see
    fakemodem) and the state (sim, pin, creg, ...), and builds the sysfs
    entries ``ttyUSB<first>``... in the ``fakesys.SysTree`` of root, each with
    its pty's major:minor (``driver``: the interfaces' driver, "pl2303" for
    a GPS). ``interrupt`` lists the port indexes whose interface has an
    interrupt endpoint (default: the last port, as on common dongles).
    ``bus``: the device's kernel name (default: port 1 of the root hub,
    "1-1", or "2-1" on the fakesys.LINUX_6_1 layout).

``install_mknod(tools_dir)``
    Puts a ``mknod`` in front of the real one (the fixture does it in
    ``celld.tools``). The kernel opens a pty slave only through its own devpts
    node, never through a node made elsewhere with the same numbers (EIO), so
    for the numbers of a pty slave it makes the node a symbolic link to
    /dev/pts/<n>; everything else goes to the real mknod.

``Dongle``
    ``.modem`` (FakeModem), ``.tree`` (SysTree), ``.ttys`` (["ttyUSB0", ...]),
    ``.node(i)`` the program's node path "/var/dev/ttyUSB<i>",
    ``.port(i)`` the modem port, ``.devpath`` the USB device as a hotplug event
    names it, ``.unplug()`` removes the sysfs entries and
    makes the ports vanish, ``.vanish(i)`` one port only.
"""

import os
import pathlib

import pytest

from fakemodem import FakeModem
from fakesys import SysTree


class Dongle:
    def __init__(self, modem, tree, ttys, bus):
        self.modem = modem
        self.tree = tree
        self.ttys = ttys
        self.bus = bus
        self.plugged = True

    def node(self, i):
        return f"/var/dev/{self.ttys[i]}"

    def port(self, i):
        return self.modem.port(i)

    @property
    def devpath(self):
        """The sysfs path of the USB device, as a hotplug event names it."""
        return f"/sys/{self.tree.platform}/{self.bus}"

    def vanish(self, i):
        self.tree.remove_tty(self.ttys[i])
        self.modem.vanish(i)

    def unplug(self):
        if not self.plugged:
            return
        self.plugged = False
        self.tree.remove_device(self.bus)
        self.modem.close()


def plug(root, ports=("at", "silent", "at"), sublevel=30, vendor=0x12D1, product=0x1001,
         manufacturer="HUAWEI Technology", product_name="HUAWEI Mobile", interrupt=None,
         first=0, bus=None, tree=None, driver="option", tty="ttyUSB", **modem_state):
    root = pathlib.Path(root)
    tree = tree or SysTree(root, sublevel=sublevel)
    modem = FakeModem(list(ports), **modem_state)
    if interrupt is None:
        interrupt = [len(ports) - 1]
    bus = tree.add_device(vendor=vendor, product=product, manufacturer=manufacturer,
                          product_name=product_name, bus=bus)
    ttys = []
    for i, p in enumerate(modem.ports):
        name = f"{tty}{first + i}"
        tree.add_tty(name, p.rdev, interrupt=i in interrupt, device=bus, driver=driver)
        ttys.append(name)
    (root / "var/dev").mkdir(parents=True, exist_ok=True)
    return Dongle(modem, tree, ttys, bus)


MKNOD = r"""#!/bin/sh
# mknod for the simulated dongle: pty slave numbers become a link into /dev/pts.
# Usage as the real one: mknod [-m MODE] NAME TYPE [MAJOR MINOR]
args="$*"
mode=
if [ "$1" = "-m" ]; then mode=$2; shift 2; fi
name=$1; type=$2; major=$3; minor=$4
if [ "$type" = c ] && [ -n "$major" ] && [ "$major" -ge 136 ] && [ "$major" -le 143 ]; then
    n=$(( (major - 136) * 256 + minor ))
    [ -e "/dev/pts/$n" ] || { echo "mknod: no pty $n" >&2; exit 1; }
    [ -e "$name" ] && { echo "mknod: $name: File exists" >&2; exit 1; }
    exec ln -s "/dev/pts/$n" "$name"
fi
for real in /usr/bin/mknod /bin/mknod; do
    [ -x "$real" ] && exec "$real" $args
done
exit 127
"""


def install_mknod(tools_dir):
    path = pathlib.Path(tools_dir) / "mknod"
    path.write_text(MKNOD)
    path.chmod(0o755)
    return path


class Plugger:
    def __init__(self, root):
        self.root = pathlib.Path(root)
        self.dongles = []

    def plug(self, **kw):
        d = plug(self.root, **kw)
        self.dongles.append(d)
        return d

    def unplug_all(self):
        for d in self.dongles:
            d.unplug()


@pytest.fixture
def dongle(celld):
    install_mknod(celld.tools)
    p = Plugger(celld.root)
    yield p
    p.unplug_all()
