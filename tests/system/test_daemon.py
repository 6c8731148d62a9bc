"""The daemon: transport, stop/start, ordering, bad input, exit status."""

import re
import time
from conftest import TEST_PASSWORD, TEST_PIN


def test_without_daemon_gets_print_stop_and_sends_fail_cleanly(celld):
    r = celld.run("daemon_is_start")
    assert (r.returncode, r.stdout) == (0, "stop")
    celld.path("/var/3gppp/unix_socket_3g_msg_daemon").touch()  # stale socket file
    r = celld.run("testget")
    assert r.returncode == 0
    assert "sent error" in r.stdout and r.stdout.endswith("stop")
    r = celld.run("start")  # forwarded: lost with a diagnostic
    assert r.returncode == 0 and "sent error" in r.stdout


def test_command_line_errors_exit_zero(celld):
    cases = [
        (["switch_end"], ["No cmd:switch_end", "'switch_end' is not the supported sub command!"]),
        (["nosuch", "--x=1"], ["No cmd:nosuch", "'nosuch' is not the supported sub command!"]),
        (["status", "--help"], ["status\n   show the modem status\n"]),
    ]
    for words, expected in cases:
        r = celld.run(*words)
        assert r.returncode == 0, words
        for text in expected:
            assert text in r.stdout, (words, r.stdout)
    assert re.search(r"^\[\d+ +3g-lib-cmd-msg: *\d+\]: No cmd:nosuch$",
                     celld.out("nosuch"), re.M)


def test_help_lists(celld):
    plain = celld.out()
    assert plain == celld.out("--help") == celld.out("-h") == celld.out("help")
    assert plain.startswith("\nSupport the following commands:\nName\tinfo\n\n" + "-" * 58 + "\n")
    assert plain.endswith("-" * 58 + "\n")
    assert "\nswitch_end" not in plain and "\ntestget" not in plain and "\nhelp\n" in plain
    full = celld.out("help", "--all")
    names = re.findall(r"^(\w+)(?:  .*)?$", full, re.M)
    assert len(names) == 80 and names[0] == "switch_end" and names[-1] == "timer"
    assert "\ntestget  un_show  is_get  is_asynch  timeout: 5\n" in full


def test_stop_drops_messages_until_start(celld):
    d = celld.start_daemon()
    assert celld.out("daemon_is_stop") == "0"
    celld.run("stop")
    assert celld.out("daemon_is_start") == "stop"
    celld.send(" timerdump  ")
    celld.send(" hotplug  ")
    celld.run("start")
    assert celld.wait_daemon()
    assert celld.out("daemon_is_stop") == "0"
    log = celld.kill(d)
    assert log.count("Stop!") == 2


def test_messages_run_in_order_and_bad_input_loses_nothing(celld):
    d = celld.start_daemon()
    # garbage: binary, empty, unknown words, too many words, 5000 bytes
    celld.send(b"\x00\xff\xfe garbage")
    celld.send(b"")
    celld.send(b"nosuch \xc3\x28 --x")
    celld.send(" ".join(["w"] * 70))
    for i in range(12):
        celld.send(f" timer  --token=t{i:02d} --time=100")
    # 5000 bytes: cut to 4095 on receipt and 1024 as a command line
    celld.send(" timer  --time=100 --token=" + "L" * 4990)
    celld.send(" timer  --token=cut" + " " * 1100 + "--time=100")  # past 1024: not seen
    dump = celld.out("timerdump")
    tokens = re.findall(r"token:([^,]*),", dump)
    assert tokens[:12] == [f"t{i:02d}" for i in range(12)]
    assert tokens[12:] == ["L" * 31]  # the token option holds 31 characters
    assert celld.out("daemon_is_start") == "OK"
    log = celld.kill(d)
    assert "No cmd:nosuch" in log
    assert "Too many words" in log
    assert "Can not handler diald msg:[" in log


def test_empty_datagram_is_a_receive_error_not_a_command(celld):
    d = celld.start_daemon()
    celld.send(b"")
    assert celld.out("daemon_is_start") == "OK"
    log = celld.kill(d)
    assert "recv error" in log
    assert "is not the supported sub command" not in log


def test_stop_asynch_ends_tasks_but_keeps_running(celld):
    celld.start_daemon()
    p = celld.popen("testget", "--sleep=20")
    time.sleep(0.5)
    celld.run("stop", "--asynch")
    t0 = time.monotonic()
    out, _ = p.communicate(timeout=10)
    # the caller gets no answer and runs into its own time-out
    assert out.endswith("") and "OK!" not in out
    assert time.monotonic() - t0 < 6.5
    assert celld.out("daemon_is_stop") == "0"
    r = celld.run("testget", "--sleep=0")
    assert r.stdout == "OK! sleeping for 0 seconds\n"


def test_receve_prints_notify_texts(celld):
    celld.notify.close()
    p = celld.popen("receve")
    sock = celld.path("/var/3gppp/unix_socket_3g_msg_notify")
    for _ in range(100):
        if sock.exists() and sock.is_socket():
            break
        time.sleep(0.02)
    time.sleep(0.2)
    celld.run("timer", "--token=x", "--time=1")  # no daemon: nothing
    import socket as s
    c = s.socket(s.AF_UNIX, s.SOCK_DGRAM)
    c.sendto(b"linkdown", str(sock))
    c.close()
    time.sleep(0.3)
    assert "RCVD:[linkdown]\n" in celld.kill(p)


def test_secrets_in_messages_never_reach_the_daemon_log(celld):
    (celld.root / "var").mkdir(exist_ok=True)
    (celld.root / "var/cdmg_debug").write_text("")  # framework debug lines on
    d = celld.start_daemon()
    celld.send(f" nosuch  --apn=3gnet --password={TEST_PASSWORD}")
    celld.send(f" wancfginfo  --passwd=\"pw {TEST_PASSWORD}\" --apn=x")
    celld.send(f" pin  --code={TEST_PIN} -s")
    assert celld.out("daemon_is_start") == "OK"
    log = celld.kill(d)
    assert "--password=***" in log and "--code=***" in log
    for secret in (TEST_PASSWORD, TEST_PIN):
        assert secret not in log
