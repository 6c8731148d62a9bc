"""The monitor: the daemon restarts at once after it dies, and the upper module hears of it."""

import os
import signal
import time


def test_killed_daemon_is_replaced_at_once(celld):
    monitor = celld.start_diald()
    first = celld.daemon_pid()
    assert first and first != monitor.pid
    os.kill(first, signal.SIGKILL)
    t0 = time.monotonic()
    assert celld.notify.wait_for("hotunplug", timeout=2)
    assert celld.wait_daemon(timeout=1.5)
    assert time.monotonic() - t0 < 1.5
    second = celld.daemon_pid()
    assert second != first
    # once more: the monitor never loses track of its daemon
    os.kill(second, signal.SIGKILL)
    assert celld.notify.wait_count("hotunplug", 2, timeout=2)
    assert celld.wait_daemon(timeout=1.5)


def test_diald_from_a_session_leader_still_starts(celld):
    monitor = celld.start_diald()  # started in its own session already
    assert celld.out("daemon_is_stop") == "0"
    assert "Could not detach from terminal" in celld.kill(monitor)
