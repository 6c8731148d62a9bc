"""An undial whose pppd ignores SIGTERM: after the 15 s wait for its
interface, pppd is killed, the interface goes and the upper module hears
"undialok"; no pppd is left and the next dial works."""

from dongle import dongle  # noqa: F401  (fixture)
from pppdrig import LINKUP, rig  # noqa: F401  (fixture)


def test_undial_of_a_pppd_deaf_to_sigterm_ends(rig):
    rig.start()
    c = rig.celld
    rig.knobs(slow_die=600)
    c.run("dial", "-s")
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
    pppd = rig.pppd_pids()
    c.notify.clear()
    c.run("undial", "-s")
    assert c.notify.wait_for("undialok", 30), (c.notify.texts, rig.log())
    assert rig.wait(lambda: not rig.pppd_pids(), 5)
    assert "term" in rig.log() and f"exit {pppd[0]} 5" not in rig.log()  # killed
    assert "ppp3g0" not in rig.iface()
    # Killed, pppd ran no ip-down: the undial is the only end reported.
    assert c.notify.texts == ["undialok"], c.notify.texts
    assert c.out("status") != "CONNECTTED"
    rig.knobs()
    c.run("dial", "-s")
    assert c.notify.wait_count(LINKUP, 1, 40), (c.notify.texts, rig.log())


def test_undial_ends_when_the_interface_outlives_pppd(rig):
    """pppd ends in order but late (ip-down slow under load), and its
    interface goes only a few seconds after pppd itself, just after the
    first wait of the undial gave up: the undial still ends with
    "undialok"."""
    rig.start()
    c = rig.celld
    rig.knobs(slow_die=12, if_linger=9)
    c.run("dial", "-s")
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
    pppd = rig.pppd_pids()
    c.notify.clear()
    c.run("undial", "-s")
    assert c.notify.wait_for("linkdown", 20), (c.notify.texts, rig.log())
    assert rig.wait(lambda: f"exit {pppd[0]} 5" in rig.log(), 5), rig.log()
    assert c.notify.wait_for("undialok", 30), (c.notify.texts, rig.log())
    assert rig.wait(lambda: "ppp3g0" not in rig.iface(), 10)
    # (diald's own bootstrap hotplug may say "ready" meanwhile.)
    assert [t for t in c.notify.texts if t != "ready"] == ["linkdown", "undialok"], c.notify.texts
    assert c.out("status") != "CONNECTTED"
    rig.knobs()
    c.run("dial", "-s")
    assert c.notify.wait_count(LINKUP, 1, 40), (c.notify.texts, rig.log())
