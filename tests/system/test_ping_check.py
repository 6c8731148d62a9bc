"""The link check (`ipconn`) in the daemon: a task probes the internet
namespace through dsl0 and reports "ipconect -1" / "ipconect -0" to the
daemon; it stops on `ipconn --action=stop` and with the daemon."""

import time

import pytest
from netns import NEXTHOP, TARGET, internet  # noqa: F401  (fixture)
from wanfix import daemon_log, load_record, sandbox_pids, wait_until


@pytest.fixture
def daemon(internet, celld):
    (celld.path("/var") / "cdmg_debug").write_text("")
    celld.start_diald()
    return celld


def reports(celld, text):
    return daemon_log(celld).count(f"RCVD>:[{text}]")


def getinfo(celld):
    out = celld.out("getinfo")
    return dict(line.split("=") for line in out.splitlines() if "=" in line)


def start(celld, *extra):
    celld.run("ipconn", "-s", "--action=start", f"--addr={TARGET}", "--intf=dsl0",
              f"--nexthop={NEXTHOP}", "--period=1", "--timeout=1", "--Tolerance=1", *extra)


def test_reports_follow_the_link_and_stop_ends_the_task(daemon, internet):
    celld = daemon
    base = set(sandbox_pids(celld))
    # No ready modem: nothing starts.
    start(celld)
    time.sleep(1.5)
    assert reports(celld, "ipconect -1") == 0 and set(sandbox_pids(celld)) <= base | set()
    load_record(celld)
    start(celld)
    assert wait_until(lambda: reports(celld, "ipconect -1") >= 2)
    info = getinfo(celld)
    assert (info["info.ping_enable"], info["info.ping_start"]) == ("1", "1")
    internet.cut()
    assert wait_until(lambda: reports(celld, "ipconect -0") >= 2)
    internet.mend()
    n = reports(celld, "ipconect -1")
    assert wait_until(lambda: reports(celld, "ipconect -1") > n)
    celld.run("ipconn", "-s", "--action=stop")
    assert wait_until(lambda: getinfo(celld)["info.ping_start"] == "0")
    assert wait_until(lambda: TARGET not in internet.routes())
    task_gone = wait_until(lambda: set(sandbox_pids(celld)) <= base)
    assert task_gone, "the check task is still running"
    n = reports(celld, "ipconect -1") + reports(celld, "ipconect -0")
    time.sleep(2.5)
    assert reports(celld, "ipconect -1") + reports(celld, "ipconect -0") == n


def test_report_type_success_only(daemon, internet):
    celld = daemon
    load_record(celld)
    internet.cut()
    start(celld, "--chtype=success")
    assert getinfo(celld)["info.ping_for_success"] == "1"
    time.sleep(4)
    assert reports(celld, "ipconect -0") == 0
    internet.mend()
    assert wait_until(lambda: reports(celld, "ipconect -1") >= 1)


def test_the_task_ends_with_the_daemon(daemon, internet):
    celld = daemon
    load_record(celld)
    start(celld)
    assert wait_until(lambda: reports(celld, "ipconect -1") >= 1)
    internet.cut()  # the task is now inside a probe, its host route in place
    time.sleep(0.5)
    celld.kill(celld._diald)
    assert wait_until(lambda: sandbox_pids(celld) == []), "a check task outlived its daemon"
    assert wait_until(lambda: TARGET not in internet.routes())


def test_single_lost_or_late_replies_never_fail_the_link(daemon, internet):
    """Set as the kit's upper module used to set it (address, interface,
    period): a lost reply, a reply 1.6 s late and two lost in a row are
    carried; a far end that stays silent is reported down, and up again
    within about a second of answering."""
    celld = daemon
    load_record(celld)
    echo = internet.echoer()
    try:
        celld.run("ipconn", "-s", "--action=start", f"--addr={TARGET}", "--intf=dsl0",
                  f"--nexthop={NEXTHOP}", "--period=1")
        assert wait_until(lambda: reports(celld, "ipconect -1") >= 2)
        for step in (echo.drop, lambda: echo.delay(1.6), lambda: echo.drop(2)):
            n = reports(celld, "ipconect -1")
            step()
            assert wait_until(lambda: reports(celld, "ipconect -1") >= n + 4, timeout=20)
        assert reports(celld, "ipconect -0") == 0
        echo.mute()
        assert wait_until(lambda: reports(celld, "ipconect -0") >= 1, timeout=15)
        n = reports(celld, "ipconect -1")
        t0 = time.monotonic()
        echo.answer()
        assert wait_until(lambda: reports(celld, "ipconect -1") > n, timeout=10, step=0.05)
        print(f"link reported up {time.monotonic() - t0:.2f} s after the far end answered")
    finally:
        echo.close()
