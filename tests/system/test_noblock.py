"""The daemon never waits on a peer: its own socket's queue full, an upper
module that stops reading, a get caller that is gone, a daemon alive but deaf.

A Unix datagram socket holds net.unix.max_dgram_qlen + 1 unread datagrams;
each story fills one queue past that, then triggers the send that used to wait.
"""

import os
import re
import signal
import socket
import subprocess
import time

from conftest import NOTIFY_SOCK, patience


def qlen():
    with open("/proc/sys/net/unix/max_dgram_qlen") as f:
        return int(f.read()) + 1


def deaf_upper(celld):
    """The upper module's notify socket, bound and never read (a module that
    is busy, hung or suspended)."""
    celld.notify.close()
    path = str(celld.path(NOTIFY_SOCK))
    os.unlink(path)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(path)
    return s


def drain(sock, quiet=1.0):
    """Everything sock receives until it has been quiet a while."""
    sock.settimeout(patience(quiet))
    texts = []
    try:
        while True:
            texts.append(sock.recv(8192).decode("latin-1"))
    except socket.timeout:
        return texts


def answers_within(celld, seconds=1.0):
    t0 = time.monotonic()
    ok = celld.out("daemon_is_start", timeout=10) == "OK"
    return ok and time.monotonic() - t0 < patience(seconds)


def set_timers(celld, names, secs):
    for n in names:
        celld.send(f" timer  --token={n} --time={secs}")


def test_timer_tokens_due_together_fill_no_queue(celld):
    # Twice the daemon socket's queue of tokens due in the same second, and one
    # due while a slow get holds the loop and the socket is full behind it.
    d = celld.start_daemon()
    names = [f"t{i:02d}" for i in range(2 * qlen())]
    set_timers(celld, names, 1)
    assert celld.notify.wait_for(names[-1], timeout=patience(4))
    assert answers_within(celld)
    celld.send(" timer  --token=late --time=1")
    slow = celld.popen("testget1", "--sleep=3")
    time.sleep(0.3)
    for _ in range(qlen() + 2):
        celld.send(" timerdump  ")
    assert celld.notify.wait_for("late", timeout=patience(6))
    slow.wait(patience(10))
    assert answers_within(celld)
    assert celld.notify.texts == names + ["late"]
    log = celld.kill(d)
    assert log.count("No cmd:t") == len(names)  # each token ran on the daemon too


def test_upper_module_that_stops_reading_holds_nothing(celld):
    d = celld.start_daemon()
    sock = deaf_upper(celld)
    # 50 tokens, then 40 more: the module's socket takes its queue, the daemon
    # keeps the newest 64, and the oldest beyond are dropped with a line each.
    first = [f"a{i:02d}" for i in range(50)]
    second = [f"b{i:02d}" for i in range(40)]
    set_timers(celld, first, 1)
    time.sleep(1.5)
    assert answers_within(celld)
    set_timers(celld, second, 1)
    time.sleep(1.5)
    assert answers_within(celld)
    sent = first + second
    got = drain(sock)
    k = qlen()
    assert got == sent[:k] + sent[-64:]
    log = celld.kill(d)
    assert log.count("upper module's queue full: dropped") == len(sent) - k - 64
    assert f"dropped [{sent[k]}]" in log


def test_upper_module_resumes_and_gets_every_text_in_order(celld):
    d = celld.start_daemon()
    sock = deaf_upper(celld)
    names = [f"n{i:02d}" for i in range(30)]
    set_timers(celld, names, 1)
    time.sleep(1.5)
    assert answers_within(celld)
    assert drain(sock) == names  # read again: the waiting texts follow, in order
    log = celld.kill(d)
    assert "dropped" not in log


def test_get_caller_gone_leaves_no_reply_socket(celld):
    # One left by a caller killed before the daemon started, one of a live
    # process (kept).
    folder = celld.path("/var/3gppp")
    gone = subprocess.Popen(["true"])
    gone.wait()
    for pid in (gone.pid, os.getpid()):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.bind(str(folder / f"cdmg_get_path_{pid}_1"))
        s.close()
    d = celld.start_daemon()
    assert [p for p in os.listdir(folder) if p.startswith("cdmg_get_path_")] == \
        [f"cdmg_get_path_{os.getpid()}_1"]
    os.unlink(folder / f"cdmg_get_path_{os.getpid()}_1")
    caller = celld.popen("testget1", "--sleep=2")
    end = time.monotonic() + patience(3)
    while not [p for p in os.listdir(folder) if p.startswith("cdmg_get_path_")]:
        assert time.monotonic() < end, "no reply socket appeared"
        time.sleep(0.05)
    os.killpg(caller.pid, signal.SIGKILL)
    caller.wait(5)
    time.sleep(patience(2.5))
    assert answers_within(celld)
    assert [p for p in os.listdir(folder) if p.startswith("cdmg_get_path_")] == []
    celld.kill(d)


def test_upload_flood_on_diald(celld):
    # The router's hotplug script after a driver reload: more upload
    # datagrams at once than the daemon socket holds.
    celld.start_diald()
    for _ in range(qlen() + 1):
        celld.send(" upload  ")
    end = time.monotonic() + patience(15)
    while not answers_within(celld, 2):
        assert time.monotonic() < end, "the daemon no longer answers"
    assert answers_within(celld)


def test_monitor_replaces_a_deaf_daemon(celld):
    monitor = celld._diald = celld.popen("diald", "--watch=1")
    assert celld.wait_daemon()
    first = celld.daemon_pid()
    os.kill(first, signal.SIGSTOP)
    t0 = time.monotonic()
    assert celld.notify.wait_for("hotunplug", timeout=patience(15))
    assert celld.wait_daemon(timeout=5)
    waited = time.monotonic() - t0
    assert celld.daemon_pid() != first
    assert 5 <= waited  # six missed answers, one a second
    log = celld.output(monitor)
    assert re.search(rf"monitor: daemon {first} missed 6 answers in a row: killed", log)


def test_system_logger_that_stops_reading_holds_nothing(celld):
    log_sock = celld.path("/dev/log")
    log_sock.parent.mkdir(exist_ok=True)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(str(log_sock))
    celld.path("/var/celld_syslog").touch()
    d = celld.start_daemon()
    for i in range(3 * qlen()):
        celld.send(f" nosuch{i}  ")
    assert answers_within(celld)
    got = drain(s, 0.3)
    assert any("No cmd:nosuch0" in t for t in got)
    log = celld.kill(d)
    assert f"No cmd:nosuch{3 * qlen() - 1}" in log  # the rest went to the console
