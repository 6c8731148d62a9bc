"""Timers through the `timer` command: order, and delivery to both sockets."""

import time


def test_timer_tokens_reach_daemon_and_upper_module_in_order(celld):
    celld.path("/var/cdmg_debug").touch()  # the daemon logs every message it receives
    d = celld.start_daemon()
    celld.run("timer", "--token=dial", "--time=10")
    celld.run("timer", "--token=five_a", "--time=5")
    celld.run("timer", "--token=five_b", "--time=5")
    celld.run("timer", "--token=three", "--time=3")
    celld.run("timer", "--token=gone", "--time=4")
    celld.run("timer", "--token=gone")  # no time: only deletes
    dump = celld.out("timerdump")
    assert dump.startswith("current time:")
    assert [l.split("token:")[1].split(",")[0] for l in dump.splitlines()[1:]] == \
        ["three", "five_a", "five_b", "dial"]
    assert celld.notify.wait_for("dial", timeout=13)
    assert celld.notify.texts == ["three", "five_a", "five_b", "dial"]
    time.sleep(0.3)
    log = celld.kill(d)
    assert "<MSG-T RCVD>:[dial]" in log
    assert log.index("RCVD>:[three]") < log.index("RCVD>:[five_a]") < log.index("RCVD>:[five_b]")
    assert "gone" not in "".join(celld.notify.texts)


def test_malformed_timer_requests_set_no_timer(celld):
    celld.start_daemon()
    for opts in (["--time=5"], ["--token=", "--time=5"], ["--token=t", "--time=99999999999"],
                 ["--token=t", "--time=5x"], ["--token=t", "--time=-5"], ["--token=t", "--time=1e9"],
                 ["--token=t", "--time=" + "9" * 300]):
        celld.run("timer", *opts)
    assert "token:" not in celld.out("timerdump")
    celld.run("timer", "--token=t", "--time=100")
    assert "token:t,tick:100" in celld.out("timerdump")
