"""Gets: plain and asynchronous actions, time-outs, concurrent callers."""

import time


def timed(celld, *words):
    t0 = time.monotonic()
    r = celld.run(*words, timeout=30)
    return r.stdout, time.monotonic() - t0


def test_async_get_answers_after_its_work(celld):
    celld.start_daemon()
    out, took = timed(celld, "testget", "--sleep=2")
    assert out == "OK! sleeping for 2 seconds\n"
    assert 1.8 < took < 4


def test_async_get_killed_at_its_time_out(celld):
    celld.start_daemon()
    out, took = timed(celld, "testget", "--sleep=20")
    assert out == " "
    assert took < 6.5
    # the daemon is free again at once and the next action runs
    assert celld.out("testget", "--sleep=0") == "OK! sleeping for 0 seconds\n"


def test_an_answer_written_as_the_time_out_fires_is_not_left_behind(celld):
    # The task writes its answer at 4 s, while the daemon is held by a plain
    # get until past the 5 s time-out: the time-out ends the action first,
    # and the task's end report finds nothing to deliver.
    celld.start_daemon()
    first = celld.popen("testget", "--sleep=4")
    time.sleep(2.5)
    busy = celld.popen("testget1", "--sleep=3")
    # Timed out: the daemon's blank, or nothing when the caller gave up first.
    assert first.communicate(timeout=15)[0] in (" ", "")
    busy.communicate(timeout=15)
    assert celld.wait_daemon(5)
    assert not celld.path("/var/3gppp/.cdmg_tmp.testget").exists()
    assert celld.out("testget", "--sleep=0") == "OK! sleeping for 0 seconds\n"


def test_second_caller_of_a_running_action_gets_a_blank(celld):
    celld.start_daemon()
    first = celld.popen("testget", "--sleep=3")
    time.sleep(0.5)
    out, took = timed(celld, "testget", "--sleep=1")
    assert out == " " and took < 1.5
    # the daemon stays responsive while the action runs
    assert celld.out("daemon_is_start") == "OK"
    assert first.communicate(timeout=10)[0] == "OK! sleeping for 3 seconds\n"


def test_plain_get_times_out_and_daemon_recovers(celld):
    d = celld.start_daemon()
    out, took = timed(celld, "testget1", "--sleep=7")
    assert out == ""
    assert 5.3 < took < 6.5
    # the late reply goes into a closed path; the daemon carries on
    time.sleep(2)
    assert celld.out("testget1", "--sleep=0") == "OK! sleeping for 0 seconds\n"
    assert "do testget to sleep:7" in celld.kill(d)


def test_requests_are_answered_only_on_reply_sockets(celld):
    d = celld.start_daemon()
    victim = celld.path("/var/other_sock")
    celld.send(f"__cdmg_get_daemon_info --rpath={victim} --rlen=10 --action=daemon_is_start ")
    celld.send("__cdmg_get_daemon_info --rpath=/tmp/x --rlen=10 --action=nosuch ")
    assert celld.out("daemon_is_start") == "OK"
    assert "Bad reply path" in celld.kill(d)


def test_gets_made_while_the_daemon_is_busy_print_their_own_replies(celld):
    # Each caller first probes the daemon with daemon_is_stop and gives up
    # after 100 ms; the busy daemon answers that probe late ("0"). The late
    # answer must never be printed as the result of the caller's real get.
    celld.start_daemon()
    gets = [
        (("timerdump",), lambda out: out.startswith("current time:")),
        (("testget1", "--sleep=0"), lambda out: out == "OK! sleeping for 0 seconds\n"),
        (("testget", "--sleep=0"), lambda out: out == "OK! sleeping for 0 seconds\n"),
    ]
    for busy in (1, 3):
        first = celld.popen("testget1", f"--sleep={busy}")
        time.sleep(0.5)
        callers = [(words, ok, celld.popen(*words)) for words, ok in gets]
        for words, ok, proc in callers:
            out = proc.communicate(timeout=15)[0]
            assert ok(out), (busy, words, out)
        assert first.communicate(timeout=15)[0] == f"OK! sleeping for {busy} seconds\n"


def test_plain_get_cannot_hold_the_daemon_for_long(celld):
    d = celld.start_daemon()
    out, took = timed(celld, "testget1", "--sleep=999999999")
    assert out == ""
    # The daemon sleeps at most twice the caller's time-out, then answers again.
    assert celld.wait_daemon(15)
    assert "do testget to sleep:10" in celld.kill(d)
