"""`ping` with real ICMP: the router's namespace, dsl0 into a namespace that
plays the internet, busybox's route for the host route."""

import subprocess

import pytest
from netns import NEXTHOP, TARGET, internet  # noqa: F401  (fixture)

ROUTE_LOG = """#!/bin/sh
echo "$*" >> "$CELLD_ROOT/route.log"
exec busybox route "$@"
"""


@pytest.fixture
def net(celld, internet):
    celld.add_tool("route", ROUTE_LOG)
    return internet


def route_log(celld):
    p = celld.root / "route.log"
    return p.read_text().splitlines() if p.exists() else []


def test_reachable_through_a_host_route_that_is_removed_again(celld, net):
    out = celld.out("ping", f"--addr={TARGET}", "--intf=dsl0", f"--nexthop={NEXTHOP}", "-v")
    lines = out.splitlines()
    assert lines[0].startswith("Start at:") and lines[0].endswith(" for No.0")
    assert lines[1].startswith(f"56 data bytes from {TARGET}: icmp_seq=0 ttl=64 time=")
    assert lines[1].endswith(" ms")
    assert lines[2:] == ["OK at  No.0 time"]
    rt = f"-net {TARGET} netmask 255.255.255.255 dev dsl0 gw {NEXTHOP}"
    assert route_log(celld) == [f"add {rt}", f"delete {rt}"]
    assert TARGET not in net.routes()
    # Quiet without -v.
    assert celld.out("ping", f"--addr={TARGET}", "--intf=dsl0", f"--nexthop={NEXTHOP}") == "OK at  No.0 time\n"


def test_unreachable(celld, net):
    # Without a next hop the target is not on the link: no route, no answer.
    out = celld.out("ping", f"--addr={TARGET}", "--intf=dsl0", "--times=2")
    assert out == "Fail try 2 time(s)\n"
    assert route_log(celld) == []
    # The link cut: the same probe that answered before fails.
    net.cut()
    out = celld.out("ping", f"--addr={TARGET}", "--intf=dsl0", f"--nexthop={NEXTHOP}", "--times=1")
    assert out == "Fail try 1 time(s)\n"
    assert TARGET not in net.routes()
    net.mend()
    assert celld.out("ping", f"--addr={TARGET}", "--intf=dsl0",
                     f"--nexthop={NEXTHOP}", "--times=5") == "OK at  No.0 time\n"


@pytest.mark.parametrize("words, out", [
    ([], "No address\n"),
    (["--addr=198.51.100"], "Addr Error\n"),
    (["--addr=198.51.100.7;reboot"], "Addr Error\n"),
    ([f"--addr={TARGET}", "--intf=nosuch0"], "Can not create  socket"),
])
def test_setup_errors(celld, net, words, out):
    assert celld.out("ping", *words) == out
    assert route_log(celld) == []


def test_no_route_for_ppp_or_an_unsafe_next_hop(celld, net):
    subprocess.run(["ip", "link", "add", "ppp3g0", "type", "veth", "peer", "name", "pppx"], check=True)
    subprocess.run(["ip", "link", "set", "ppp3g0", "up"], check=True)
    celld.out("ping", f"--addr={TARGET}", "--intf=ppp3g0", f"--nexthop={NEXTHOP}", "--times=1")
    celld.out("ping", f"--addr={TARGET}", "--intf=dsl0", "--nexthop=10.77.0.1;reboot", "--times=1")
    celld.out("ping", f"--addr={TARGET}", "--intf=dsl0", "--nexthop=-net", "--times=1")
    assert route_log(celld) == []
