"""Hostile datagrams and long runs on the simulated router, short versions
(the long ones are bench/reliability/run): the daemon keeps answering, the
3G link and the WAN table stay as they were, and its descriptors, memory,
timers, children and hand-over files do not grow."""

import os
import pathlib
import time

import pytest
from conftest import patience
from dongle import dongle  # noqa: F401  (fixture)
from pppdrig import rig  # noqa: F401  (fixture)
from reliability import (DSL, G3, LINKUP, Hostile, Snapshot, figures, link_up, registry, settled,
                         wait_until)

SRC = pathlib.Path(__file__).resolve().parents[2]
RSS_SLACK_KB = 2048
# What the upper module hears when the link or the modem changes.
LINK_TEXTS = {"linkdown", "undialok", "hotunplug", "dialfail", "demandfail", "demandok",
              "demanddown", "dialwaiting", "againdial", "ready", "pinready", "needpincode",
              "dialing...", "undialing..."}


def assert_no_growth(before, after):
    for k in ("fds", "timers", "children", "zombies", "files"):
        assert after[k] <= before[k], (k, before, after)
    # The sanitizer build keeps freed memory in quarantine and grows its
    # shadow on purpose: its resident size says nothing about leaks, which
    # LeakSanitizer reports instead.
    if not os.environ.get("CELLD_SANITIZED"):
        assert after["rss"] <= before["rss"] + RSS_SLACK_KB, (before, after)


def test_hostile_datagrams_change_nothing(rig):
    rig.start()
    c = rig.celld
    up = link_up(c, rig)
    time.sleep(1)
    snap = Snapshot(c, rig)
    heard = len(up.texts)
    before = figures(c)
    daemon = c.daemon_pid()
    h = Hostile(c, SRC, seed=14)
    stream = h.stream(3000)
    # A sample of every family, the faults these runs found among them.
    for i, (family, data) in enumerate(stream):
        c.send(data)
        if i % 250 == 249:
            assert c.wait_daemon(30), f"no answer after datagram {i} ({family}: {data[:80]!r})"
    assert c.wait_daemon(30)
    assert c.daemon_pid() == daemon, "the daemon was restarted"
    after = settled(c, before)
    assert Snapshot(c, rig).diff(snap) == [], (up.texts[-5:], c.out("status"))
    assert_no_growth(before, after)
    said = up.texts[heard:]
    assert not [t for t in said if t in LINK_TEXTS or t.startswith(("ipconect", "ntwchange"))], said


def test_a_refresh_end_report_with_nothing_saved_keeps_the_modem(rig):
    """A refresh task's end report that comes with no saved record (none was
    written, or no task sent it) must not wipe the daemon's modem: the demand
    watchdog that a connect step arms finds a ready modem a minute later and
    leaves the link up."""
    rig.start()
    c = rig.celld
    up = link_up(c, rig)
    snap = Snapshot(c, rig)
    heard = len(up.texts)
    rpath = f"{c.root}/var/3gppp/cdmg_get_path_1_1"
    c.send(f" __cdmg_get_daemon_info --rpath={rpath} --rlen=99 --action=connect_end ".encode())
    c.send(b" getstatusend  --pid=abc")
    c.send(b" getmodemstructend  ")
    assert c.wait_daemon(10)
    assert "demandfail" in c.out("timerdump")
    assert wait_until(lambda: "demandfail" not in c.out("timerdump"), patience(75), 1)
    time.sleep(2)
    assert up.texts[heard:] == []
    assert Snapshot(c, rig).diff(snap) == [], c.out("status")


def test_plug_unplug_cycles_leave_nothing_behind(celld, dongle):  # noqa: F811
    celld.start_diald()
    celld.run("setdelay", "--hotplug=3", "--switch=3")
    before = None
    for i in range(5):
        d = dongle.plug(ports=["at", "silent", "at"])
        celld.notify.clear()
        celld.run("hotplug")
        assert celld.notify.wait_for("ready", 60), (i, celld.notify.texts)
        d.unplug()
        celld.run("hotunplug")
        assert celld.notify.wait_for("hotunplug", 20), (i, celld.notify.texts)
        if i == 0:
            before = settled(celld, figures(celld), 10)
    after = settled(celld, before)
    assert_no_growth(before, after)


def test_dial_undial_cycles_leave_nothing_behind(rig):
    rig.start()
    c = rig.celld
    before = None
    for i in range(4):
        c.notify.clear()
        c.run("dial", "-s")
        assert c.notify.wait_for(LINKUP, 40), (i, c.notify.texts, rig.log()[-5:])
        c.run("undial", "-s")
        assert c.notify.wait_for("undialok", 30), (i, c.notify.texts)
        assert rig.wait(lambda: not rig.pppd_pids(), 10)
        if i == 0:
            before = settled(c, figures(c), 10)
    after = settled(c, before)
    assert_no_growth(before, after)
    assert "ppp3g0" not in rig.iface()


def test_dsl_flaps_fail_over_to_3g_and_back_each_time(rig):
    """The soak's short form: DSL, the default WAN, goes and comes back; each
    time 3G takes the traffic and hands it back, while a get goes to the
    daemon every second."""
    from upper import UpperModule
    rig.start()
    c = rig.celld
    up = UpperModule(c, conns=[DSL, G3], cfg={"enable": 1, "defaultwan": "dsl"})
    up.cmd("wancfginfo", "--enable=0")
    up._react("getconns")
    time.sleep(3)
    before = None
    for i in range(3):
        for link, texts, limit in ((0, [LINKUP, "ntwchange=umts"], 60),
                                   (1, ["ntwchange=dsl", "undialok"], 40)):
            want = {t: up.texts.count(t) + 1 for t in texts}
            up.set_link("dsl", link)
            end = time.monotonic() + limit
            for t, n in want.items():
                while not up.wait_count(t, n, 1.0):
                    assert time.monotonic() < end, (i, link, t, up.texts[-6:], rig.log()[-5:])
                    c.out("status", timeout=30)
            time.sleep(1)
        if i == 0:
            before = settled(c, figures(c), 10)
    after = settled(c, before)
    assert_no_growth(before, after)
    assert rig.wait(lambda: not rig.pppd_pids(), 10)
    up.close()


@pytest.mark.parametrize("text", [b" diald  ", b" receve  "])
def test_process_commands_do_not_take_over_the_daemon(celld, text):
    celld.start_diald()
    assert celld.notify.wait_for("getconns", 5)
    time.sleep(1)
    kids = figures(celld)["children"]
    celld.notify.clear()
    celld.send(text)
    assert celld.wait_daemon(5)
    # No second monitor: no new daemon asking for the connections, no task.
    time.sleep(1)
    assert figures(celld)["children"] <= kids
    assert "getconns" not in celld.notify.texts
    # The upper module's socket is still its own.
    celld.run("timer", "--token=still_mine", "--time=1")
    assert celld.notify.wait_for("still_mine", 5)


# Every command word with options of each shape: none, one long value, one
# option many times over, and odd spellings (bare dashes, quotes, a NUL, an
# empty key, the forwarding options).
PROBE_FORMS = ["", " --x=" + "L" * 1100, " --dialid=1" * 40,
               ' --= -- - --"a b" --x="" -s -d --asynch --dialid=-0 \x00 --pid']


def test_every_command_leaves_the_daemon_answering(rig):
    rig.start()
    c = rig.celld
    link_up(c, rig)
    names = [n for n, _, _ in registry(c)]
    assert len(names) == 80
    slow = []
    for name in names:
        for form in PROBE_FORMS:
            c.send(f" {name}  {form}".encode("latin-1"))
        c.send(" start  ")  # a probed stop must not silence the rest
        t0 = time.monotonic()
        answered = c.out("daemon_is_start", timeout=30) == "OK"
        if not answered or time.monotonic() - t0 > patience(1.0):
            slow.append((name, round(time.monotonic() - t0, 1)))
    assert slow == [], slow
