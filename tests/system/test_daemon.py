"""The daemon: transport, stop/start, ordering, bad input."""

import time


def test_no_daemon_gets_print_stop_and_forwarding_loses_message(celld):
    r = celld.run("daemon_is_start")
    assert r.returncode == 0
    assert r.stdout == "stop"
    r = celld.run("start")
    assert r.returncode == 0


def test_stop_drops_messages_until_start(celld):
    d = celld.start_daemon()
    assert celld.out("daemon_is_stop") == "0"
    celld.run("stop")
    time.sleep(0.2)
    # any get on a stopped daemon prints "stop"
    assert celld.out("daemon_is_start") == "stop"
    celld.send(" timerdump  ")
    celld.send(" hotplug  ")
    celld.run("start")
    assert celld.wait_daemon()
    assert celld.out("daemon_is_stop") == "0"
    d.kill()
    log = d.stdout.read()
    assert log.count("Stop!") == 2
