"""Dialing stories on the simulated router: the daemon with a ready modem, the
fake pppd in a private network namespace, a listener playing the upper
module on the notify socket."""

import os
import re
import signal
import socket
import subprocess
import threading
import time

from dongle import dongle  # noqa: F401  (fixture)
from pppdrig import LINKUP, rig  # noqa: F401  (fixture)
from conftest import TEST_PASSWORD, TEST_USER


def timer_ticks(celld, token):
    """The delays of the queued timers carrying token, from timerdump."""
    return [int(t) for t in re.findall(r"token:%s,tick:(\d+)" % re.escape(token),
                                       celld.out("timerdump"))]


def test_dial_up_and_down(rig):
    rig.start()
    c = rig.celld
    c.run("dial", "-s", "--apn=internet", f"--user=my {TEST_USER}", f"--password=pass {TEST_PASSWORD}")
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
    # pppd was started once with our options file; the chat ran inside pppd.
    starts = [line for line in rig.log() if line.startswith("start ")]
    assert len(starts) == 1
    assert starts[0].endswith(f"pppd245 file {rig.root}/var/3gppp/pppd.cfg")
    cfg = (rig.root / "var/3gppp/pppd.cfg").read_text().splitlines()
    assert 'connect "celld connect_ext_chat --tty=/var/dev/ttyUSB2"' in cfg
    # Values with blanks stay one value on their way through the daemon.
    assert f'user "my {TEST_USER}"' in cfg and f'password "pass {TEST_PASSWORD}"' in cfg
    assert any(cmd.startswith("ATD") for cmd in rig.dongle.port(2).commands)
    assert (rig.root / "var/3gppp/dns").read_text() == \
        "nameserver 10.11.12.13\nnameserver 10.11.12.14\ndomain Home\n"
    assert c.out("status") == "CONNECTTED"
    assert c.out("localip") == "10.64.1.2"
    assert c.out("remoteip") == "10.64.64.64"
    # Called with a PATH that lacks the tools (a CGI, cron): ifconfig is
    # found in /sbin.
    sbin = rig.root / "sbin"
    sbin.mkdir(exist_ok=True)
    (sbin / "ifconfig").write_text('#!/bin/sh\nexec busybox ifconfig "$@"\n')
    (sbin / "ifconfig").chmod(0o755)
    bare = dict(c.env, PATH="/usr/bin:/bin")
    for word, want in (("localip", "10.64.1.2"), ("remoteip", "10.64.64.64")):
        r = subprocess.run([c.bin, word], env=bare, capture_output=True, text=True, timeout=10)
        assert r.stdout == want, (word, r.stdout, r.stderr)
    assert c.out("ifname") == "ppp3g0"
    assert c.out("wait", "--action=dial", "--time=5") == "OK"
    # A second dial while dialled, one refused for its values, and a late
    # failure report, change nothing.
    c.run("dial", "-s")
    c.send(' dial  --apn="a b"')
    c.send(" dialfail  ")
    time.sleep(1.5)
    assert len(rig.pppd_pids()) == 1
    assert "dialwaiting" not in c.notify.texts and "dialfail" not in c.notify.texts
    assert c.out("status") == "CONNECTTED"

    c.notify.clear()
    c.run("undial", "-s")
    assert c.notify.wait_for("undialok", 20), (c.notify.texts, rig.log())
    assert rig.wait(lambda: not rig.pppd_pids(), 5) is True
    assert "ppp3g0" not in rig.iface()
    log = rig.log()
    assert "term" in log and "ip-down" in log and log[-1].endswith(" 5")
    assert c.notify.texts == ["linkdown", "undialok"]
    assert c.out("localip") == "-----"
    assert c.out("status") != "CONNECTTED"
    assert c.out("wait", "--action=undial", "--time=3") == "OK"


def test_pppd_complaints_reach_the_daemons_output(rig):
    rig.start()
    c = rig.celld
    # This build of pppd does not know an option of the file: it refuses to
    # start and says why on its standard error.
    rig.knobs(unknown=["novjccomp"])
    c.run("dial", "-s")
    assert rig.wait(lambda: any(line.startswith("refused") for line in rig.log()), 20), rig.log()
    assert rig.wait(lambda: "unrecognized option 'novjccomp'" in c.output(c._diald), 5), \
        c.output(c._diald)[-2000:]


def test_unsafe_dial_values_are_refused(rig):
    rig.start()
    c = rig.celld
    for opt in ("--apn=my apn", '--apn=a"b', "--number=*99#\nATH", "--password=x'y"):
        out = c.out("dial", "-s", opt)
        assert "may not hold" in out and opt.split("=", 1)[1] not in out
    time.sleep(1)
    assert rig.log() == [] and c.notify.texts == []
    # Sent straight to the daemon (as any local program could): refused too,
    # and the upper module hears of it.
    c.send(' dial  --apn="a b"')
    assert c.notify.wait_for("dialfail", 5)
    time.sleep(1)
    assert rig.log() == [] and c.notify.texts == ["dialfail"]


def test_failed_dials_back_off_and_never_run_two_pppd(rig):
    rig.start()
    c = rig.celld
    # First attempt: pppd connects but its link never comes up, and it is slow
    # to die. The wait for the interface reports the failure after 30 s.
    rig.knobs(never_up=True, slow_die=10)
    c.run("dial", "-s")
    assert c.notify.wait_for("dialwaiting", 45), (c.notify.texts, rig.log())
    first = int(rig.log()[0].split()[1])
    # Second attempt, 1 s later: its connect program fails. The first pppd is
    # stopped for good before the second starts.
    rig.knobs(connect_fails=True)
    assert c.notify.wait_for("againdial", 10)
    # The daemon answers while the first pppd is being stopped.
    assert c.out("status")
    assert first in rig.pppd_pids(), "the daemon's loop waited for the old pppd to end"
    assert rig.wait(lambda: sum(line.startswith("start ") for line in rig.log()) == 2, 10)
    assert first not in rig.pppd_pids()
    assert c.notify.wait_count("dialwaiting", 2, 45), c.notify.texts
    assert timer_ticks(c, "dial_mngr_process_againdial_timer") == [5]
    log = rig.log()
    assert "term" in log and f"exit {first} 5" not in log  # killed, not waited for
    assert not any(line.startswith("locked") for line in log), log
    # Further failures back off 9, 13 ... 29, then 30 seconds; a new request
    # starts again at 1.
    for want in (9, 13, 17, 21, 25, 29, 30, 30):
        c.send(" dialfail  ")
        assert rig.wait(lambda: timer_ticks(c, "dial_mngr_process_againdial_timer") == [want], 5), \
            c.out("timerdump")
    c.run("undial", "-s")
    c.send(" dialfail  ")
    time.sleep(1)
    assert timer_ticks(c, "dial_mngr_process_againdial_timer") == []
    c.run("dial", "-s", "--delay=100")
    c.notify.clear()
    c.send(" dialfail  ")
    # The retry's 1 s timer may have fired before timerdump is read on a busy
    # machine: its "againdial" tells the delay (30 s had the count gone on).
    t0 = time.monotonic()
    assert c.notify.wait_for("againdial", 20), c.notify.texts
    assert time.monotonic() - t0 < 15


def test_a_connect_that_fails_at_once_is_taken_when_pppd_ends(rig):
    # Every connect fails at once and pppd exits: each failure is taken then,
    # not at the end of the 30 s wait for the link, and the back-off (1, 5,
    # 9 s ...) counts from there. Once the network answers again the link is
    # back within the back-off.
    rig.start()
    c = rig.celld
    rig.knobs(connect_fails=True)
    t0 = time.monotonic()
    c.run("dial", "-s")
    fails = []
    for n in (1, 2, 3):
        assert c.notify.wait_count("dialwaiting", n, 60), (c.notify.texts, rig.log())
        fails.append(time.monotonic())
    gaps = [b - a for a, b in zip([t0] + fails, fails)]
    assert [g < limit for g, limit in zip(gaps, (12, 12, 16))] == [True] * 3, gaps
    assert c.notify.texts.count("againdial") == 2
    rig.knobs()
    t1 = time.monotonic()
    assert c.notify.wait_for(LINKUP, 45), (c.notify.texts, rig.log())
    assert time.monotonic() - t1 < 30
    assert len(rig.pppd_pids()) == 1


def test_delayed_dial_and_its_replacement(rig):
    rig.start()
    c = rig.celld
    c.run("dial", "-s", "--delay=30")
    assert rig.wait(lambda: timer_ticks(c, "dail_mngr_delay_timer") == [30], 5)
    c.run("dial", "-s", "--delay=3")
    assert rig.wait(lambda: timer_ticks(c, "dail_mngr_delay_timer") == [3], 5)
    time.sleep(1)
    assert rig.log() == []
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
    assert sum(line.startswith("start ") for line in rig.log()) == 1
    assert timer_ticks(c, "dail_mngr_delay_timer") == []


def test_unregistered_modem_dials_nothing(rig):
    rig.start(record=False)
    rig.load_record(reginfo="NETWORK NOT REGISTERED!")
    c = rig.celld
    c.run("dial", "-s")
    time.sleep(3)
    assert rig.log() == [] and c.notify.texts == []
    assert "token:" not in c.out("timerdump")


def test_a_dial_asked_for_while_the_modem_searches_is_done_once_it_is_ready(rig):
    # A hotplug is examining the modem again (diald's own bootstrap hotplug
    # does so after start): while it searches the network the daemon keeps a
    # dial request; once the hotplug says "ready" the dial is carried out and
    # ends with its text.
    rig.start(record=False)
    rig.load_record(reginfo="START SEARCHING NETWORK...")
    c = rig.celld
    c.run("dial", "-s")
    time.sleep(2)
    assert rig.log() == [] and c.notify.texts == []
    c.run("setdelay", "--hotplug=3")
    c.run("hotplug")
    assert c.notify.wait_for("ready", 40), c.notify.texts
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
    assert sum(line.startswith("start ") for line in rig.log()) == 1
    # An undial asked for meanwhile drops the kept request.
    c.run("undial", "-s")
    assert c.notify.wait_for("undialok", 30), c.notify.texts
    rig.load_record(reginfo="START SEARCHING NETWORK...")
    c.run("dial", "-s")
    c.run("undial", "-s")
    c.notify.clear()
    c.run("hotplug")
    assert c.notify.wait_for("ready", 40), c.notify.texts
    time.sleep(3)
    assert sum(line.startswith("start ") for line in rig.log()) == 1, rig.log()


def test_a_kept_dial_ends_with_dialfail_when_the_modem_does_not_become_ready(rig):
    # The hotplug that was searching finds the SIM locked: the kept request
    # is not left without its end text.
    rig.start(record=False, sim="SIM PIN")
    rig.load_record(reginfo="START SEARCHING NETWORK...")
    c = rig.celld
    c.run("dial", "-s")
    c.run("setdelay", "--hotplug=3")
    c.run("hotplug")
    assert c.notify.wait_for("needpincode", 40), c.notify.texts
    assert c.notify.wait_for("dialfail", 5), c.notify.texts
    assert rig.log() == []


def test_a_kept_dial_ends_with_dialfail_when_the_modem_is_let_go(rig):
    # A dial request kept while the modem searches the network is not
    # dropped silently when the dongle is unplugged, nor carried out after a
    # driver reload ("upload") examined the dongle anew: each ends it with
    # its text. (The forced undial of every let-go may add its "undialok".)
    rig.start(record=False)
    c = rig.celld
    c.run("setdelay", "--hotplug=3", "--switch=3")
    for let_go, after in (("upload", "ready"), ("unplug", "hotunplug")):
        rig.load_record(reginfo="START SEARCHING NETWORK...")
        c.run("dial", "-s")
        time.sleep(2)
        assert "dialfail" not in c.notify.texts, (let_go, c.notify.texts)
        if let_go == "unplug":
            rig.dongle.unplug()
            c.run("hotunplug")
        else:
            c.run("upload")
        assert c.notify.wait_for(after, 60), (let_go, c.notify.texts)
        time.sleep(3)
        told = [t for t in c.notify.texts if t in ("dialfail", after)]
        assert told == ["dialfail", after], (let_go, c.notify.texts)
        c.notify.clear()
    assert rig.log() == []


def test_a_dial_that_fails_while_the_modem_searches_is_tried_again_once_it_is_ready(rig):
    # The link never comes up, and when the dial's wait gives up, diald's own
    # bootstrap hotplug is searching the network (from 5 s to 60 s after the
    # plug): the modem is there, only not ready for a moment. The dial waits
    # and is tried again once the search says "ready", instead of ending for
    # good with "dialfail".
    rig.start(creg=[(0, 1), (5, 2), (60, 1)])
    c = rig.celld
    c.run("setdelay", "--hotplug=1")
    rig.knobs(if_down=True)
    c.run("dial", "-s")
    assert c.notify.wait_for("dialwaiting", 45), (c.notify.texts, rig.log())
    rig.knobs()
    assert c.notify.wait_for("ready", 90), c.notify.texts
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
    assert c.notify.texts.index("dialwaiting") < c.notify.texts.index("ready")
    assert "dialfail" not in c.notify.texts
    assert sum(line.startswith("start ") for line in rig.log()) == 2, rig.log()


def test_undial_during_the_chat_starts_no_pppd(rig):
    # No data port known: the chat runs in a task before pppd. The chat port
    # answers slowly, so the undial arrives while it runs.
    rig.start(data_port=False, interrupt=[])
    c = rig.celld
    rig.dongle.port(0).set(slow=0.8)
    c.run("dial", "-s")
    assert rig.wait(lambda: timer_ticks(c, "dial_chat_timeout") == [60], 5)
    c.run("undial", "-s")
    assert c.notify.wait_for("undialok", 40), c.notify.texts
    time.sleep(1)
    assert rig.log() == []
    assert timer_ticks(c, "dial_chat_timeout") == []
    # The daemon is ready for the next dial: it chats, settles the data port
    # and runs pppd on it without a connect line.
    rig.dongle.port(0).set(slow=0)
    c.run("dial", "-s")
    assert c.notify.wait_for(LINKUP, 60), (c.notify.texts, rig.log())
    cfg = (rig.root / "var/3gppp/pppd.cfg").read_text().splitlines()
    assert '#connect "celld connect"' in cfg and cfg[-1].startswith("/var/dev/ttyUSB")


def test_pppd_ending_reports_linkdown(rig):
    rig.start()
    c = rig.celld
    c.run("dial", "-s")
    assert c.notify.wait_for(LINKUP, 40), (c.notify.texts, rig.log())
    os.kill(rig.pppd_pids()[0], signal.SIGTERM)
    assert c.notify.wait_for("linkdown", 10), c.notify.texts
    assert rig.wait(lambda: "ppp3g0" not in rig.iface(), 5)
    # The state follows: a new dial starts pppd again at once.
    c.run("dial", "-s")
    assert c.notify.wait_count(LINKUP, 2, 40), (c.notify.texts, rig.log())


def test_dial_on_demand(rig):
    rig.start()
    c = rig.celld
    c.run("dial", "-s", "--demand=1", "--idle=2")
    assert c.notify.wait_for("demandok", 20), (c.notify.texts, rig.log())
    assert "UP" in rig.ns("busybox", "ifconfig", "ppp3g0").stdout
    assert LINKUP not in c.notify.texts
    # Traffic into the interface dials.
    rig.ns("ping", "-c", "1", "-W", "1", "10.10.99.99")
    assert c.notify.wait_for(LINKUP, 20), (c.notify.texts, rig.log())
    assert "packet" in rig.log()
    # Idle: the link goes down, pppd and its interface stay for the next traffic.
    assert c.notify.wait_for("demanddown", 15), (c.notify.texts, rig.log())
    assert len(rig.pppd_pids()) == 1 and "ppp3g0" in rig.iface()
    assert "linkdown" not in c.notify.texts
    c.notify.clear()
    c.run("undial", "-s")
    assert c.notify.wait_for("undialok", 20), c.notify.texts
    assert rig.wait(lambda: not rig.pppd_pids(), 5)


def test_demand_watchdog_reports_a_failure_once(rig):
    # Chat before pppd and demand: pppd calls back "celld connect", whose
    # last step arms the 60 s watchdog. The link never comes up.
    rig.start(data_port=False, interrupt=[])
    c = rig.celld
    rig.knobs(never_up=True)
    c.run("dial", "-s", "--demand=1")
    assert c.notify.wait_for("demandok", 40), (c.notify.texts, rig.log())
    cfg = (rig.root / "var/3gppp/pppd.cfg").read_text().splitlines()
    assert 'connect "celld connect"' in cfg
    rig.ns("ping", "-c", "1", "-W", "1", "10.10.99.99")
    assert rig.wait(lambda: timer_ticks(c, "demandfail") == [60], 30), (rig.log(), c.out("timerdump"))
    assert any(line.startswith("connect 0") for line in rig.log())
    # The watchdog itself is a daemon timer: the token is not sent on.
    assert "demandfail" not in c.notify.texts
    # With the modem still ready a watchdog report changes nothing.
    c.send(" demandfail  ")
    time.sleep(1)
    assert "demandfail" not in c.notify.texts
    # The modem lost its network: the report ends the dial, once.
    rig.load_record(data_port=True, reginfo="NETWORK NOT REGISTERED!")
    c.send(" demandfail  ")
    assert c.notify.wait_for("demandfail", 5)
    time.sleep(1)
    assert c.notify.texts.count("demandfail") == 1
    assert c.notify.texts.index("undialok") < c.notify.texts.index("demandfail")


def test_ipup_accepts_only_ipv4_dns_servers(rig):
    rig.start()
    c = rig.celld
    env = dict(c.env, DNS1="10.1.1.1", DNS2="1.1.1.1\nnameserver 6.6.6.6")
    subprocess.run([c.bin, "ipup"], env=env, timeout=10, capture_output=True)
    assert c.notify.wait_for("linkup dnsserver=10.1.1.1,", 5), c.notify.texts
    assert (rig.root / "var/3gppp/dns").read_text() == "nameserver 10.1.1.1\ndomain Home\n"
    c.run("ipup", "--dns1=1.2.3.4 --x", "--dns2=9.9.9.9")
    assert c.notify.wait_for("linkup dnsserver=,9.9.9.9", 5), c.notify.texts
    # The daemon checks the servers it is sent as well.
    c.send(" linkup  --dns1=1.2.3.999 --dns2=8.8.4.4")
    assert c.notify.wait_for("linkup dnsserver=,8.8.4.4", 5), c.notify.texts


def test_getinfo_refuses_a_short_summary(celld):
    """A daemon that answers the summary get with fewer than 44 bytes."""
    path = celld.path("/var/3gppp/unix_socket_3g_msg_daemon")
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(str(path))
    s.settimeout(5)

    def serve():
        try:
            req = s.recv(4096).decode()
            rpath = re.search(r"--rpath=(\S+)", req).group(1)
            s.sendto(b"abc", rpath)
        except OSError:
            pass
    t = threading.Thread(target=serve)
    t.start()
    assert celld.out("getinfo") == "get modem inf error\n"
    t.join(5)
    s.close()
