#!/bin/sh
# hostsieve in a real kernel, with real traffic.
#
# Three network namespaces inside the VM (which has no network card):
#   client 10.77.1.2 --veth-- router (initial namespace, forwards)
#   router 10.77.2.1 --veth-- server 10.77.2.2 (hs_httpd: TCP 80, 8080; UDP 5353)
# The module hooks the router's FORWARD path; every check sends real
# requests from the client to the server.
# Prints "PASS: ..." / "FAIL: ..." per check and a closing "VMRESULT:" line.

PASS=0
FAIL=0
SRV=10.77.2.2
W_PASS=6000		# ms an answer may take when the request should pass
W_DROP=2500		# ms without an answer after which a request counts as dropped

ok()  { PASS=$((PASS + 1)); echo "PASS: $*"; }
bad() { FAIL=$((FAIL + 1)); echo "FAIL: $*"; }
check() {
	name=$1; shift
	if "$@"; then ok "$name"; else bad "$name"; fi
}

in_client() { nsenter -t "$CPID" -n "$@"; }
in_server() { nsenter -t "$SPID" -n "$@"; }
passes()    { in_client hs_get -w "$W_PASS" "$@" >/dev/null; }
dropped()   { ! in_client hs_get -w "$W_DROP" "$@" >/dev/null; }
ctl()       { hostsievectl "$@" >/dev/null; }
probe_is()  { want=$1; shift; [ "$(hs_probe "$@")" = "$want" ]; }
log_has()   { dmesg | grep -qF "$1"; }
log_count() { dmesg | grep -cF "$1"; }
ping_ok()   { in_client ping -c 1 -W 2 "$SRV" >/dev/null 2>&1; }
udp_ok()    { in_client hs_get -w "$W_PASS" -u "GET /index.html HTTP/1.0" "$SRV" 5353 >/dev/null; }
kmalloc128() {
	echo 1 > /sys/kernel/slab/kmalloc-128/shrink 2>/dev/null
	awk '$1 == "kmalloc-128" { print $2 }' /proc/slabinfo
}
kernel_clean() {
	! dmesg | grep -E 'BUG:|Oops|WARNING:|general protection|Call Trace|list_(add|del) corruption|soft lockup'
}

# ---------------------------------------------------------------- setup
setup_net() {
	insmod /lib/veth.ko || return 1
	unshare -n sleep 100000 & CPID=$!
	unshare -n sleep 100000 & SPID=$!
	sleep 0.2
	ip link set lo up
	ip link add r1 type veth && ip link set veth0 netns "$CPID" || return 1
	ip link add r2 type veth && ip link set veth0 netns "$SPID" || return 1
	ip addr add 10.77.1.1/24 dev r1 && ip link set r1 up
	ip addr add 10.77.2.1/24 dev r2 && ip link set r2 up
	in_client ip link set lo up
	in_client ip addr add 10.77.1.2/24 dev veth0
	in_client ip link set veth0 up
	in_client ip route add default via 10.77.1.1
	in_server ip link set lo up
	in_server ip addr add 10.77.2.2/24 dev veth0
	in_server ip link set veth0 up
	in_server ip route add default via 10.77.2.1
	echo 1 > /proc/sys/net/ipv4/ip_forward
	in_server hs_httpd -t 80 -t 8080 -u 5353 &
	for i in 1 2 3 4 5 6 7 8 9 10; do
		passes "$SRV" 80 /ready && return 0
		sleep 0.5
	done
	return 1
}

echo "kernel $(uname -r), VM clock $(date -u '+%a %H:%M') UTC"
check "forwarding path client -> router -> server works" setup_net
[ "$FAIL" -eq 0 ] || { echo "VMRESULT: $PASS passed, $FAIL failed"; exit 1; }

check "module loads" insmod /hostsieve.ko
check "module listed" grep -q '^hostsieve ' /proc/modules

# ---------------------------------------------------------------- mode -1
ctl add 80 index -1
check "fresh module (mode -1) passes a GET matching a rule" passes "$SRV" 80 /index.html

# ---------------------------------------------------------------- black list
ctl mode black
check "set mode logs 'set a mode, mode=0'" log_has "set a mode, mode=0"
check "black list drops a GET whose URL matches" dropped "$SRV" 80 /index.html
check "black list logs the drop with port and url" \
	log_has "find out and mode is black, drop it. port=80, url=index."
check "black list passes a GET that matches no rule" passes "$SRV" 80 /other.html
check "black list: rule port 80 does not apply to port 8080" passes "$SRV" 8080 /index.html
check "black list drops a POST whose URL matches" dropped -m POST -b 100 "$SRV" 80 /index.cgi

# ---------------------------------------------------------------- option results
check "option 86 with value 2 returns -14" probe_is -14 86 4 2
check "  ... and leaves the mode unchanged" dropped "$SRV" 80 /index.html
check "mode message of 3 bytes returns -14" probe_is -14 86 3 0
check "add with 271 bytes returns -14" probe_is -14 85 271
check "delete with 273 bytes returns -14" probe_is -14 87 273
# 88 lies outside the module's registered option range, so the kernel
# answers for it: no protocol option.
check "option 88 is not taken by the module (-92)" probe_is -92 88 4 0
check "set mode without CAP_NET_ADMIN returns -1" probe_is -1 -u 65534 86 4 1
check "add without CAP_NET_ADMIN returns -1" probe_is -1 -u 65534 85 272
check "  ... and changes nothing" dropped "$SRV" 80 /index.html

# ---------------------------------------------------------------- white list
ctl mode white
check "white list drops a GET that matches no rule" dropped "$SRV" 80 /other.html
check "white list passes a GET that matches a rule" passes "$SRV" 80 /index.html
check "white list drops a POST to another port" dropped -m POST "$SRV" 8080 /form
check "white list passes TCP data without GET or POST" passes -r "HELO hostsieve" "$SRV" 8080
check "white list passes UDP carrying a GET" udp_ok
check "white list passes ICMP echo" ping_ok

# ---------------------------------------------------------------- mode -1 again
ctl mode off
check "mode -1 passes what the white list dropped" passes "$SRV" 80 /other.html

# ---------------------------------------------------------------- schedules
now=$(date -u +%H:%M)
min=$(( $(echo "$now" | cut -d: -f1 | sed 's/^0//') * 60 + $(echo "$now" | cut -d: -f2 | sed 's/^0//') ))
if [ "$min" -lt 1200 ]; then out_s=$((min + 60)); out_e=$((min + 120));
else out_s=$((min - 240)); out_e=$((min - 120)); fi
in_s=$((min - 30)); [ "$in_s" -lt 0 ] && in_s=0
in_e=$((min + 30)); [ "$in_e" -gt 1439 ] && in_e=1439
ctl del 80 index
ctl mode black
ctl add 80 window "" $out_s $out_e 0x7f
check "window $out_s-$out_e excluding now ($min) does not match" passes "$SRV" 80 /window
ctl del 80 window
hhmm() { printf '%02d:%02d' $(($1 / 60)) $(($1 % 60)); }
ctl add 80 window "" "$(hhmm $in_s)" "$(hhmm $in_e)" 0x7f
check "window $(hhmm $in_s)-$(hhmm $in_e) including now matches" dropped "$SRV" 80 /window
ctl del 80 window
ctl add 80 window -2
check "schedule -2 never matches" passes "$SRV" 80 /window
ctl del 80 window

# ---------------------------------------------------------------- delete
ctl add 80 alpha; ctl add 80 index; ctl add 80 omega
ctl del 80 index
check "deleting the middle rule stops its drops" passes "$SRV" 80 /index.html
check "  ... and keeps the first" dropped "$SRV" 80 /alpha
check "  ... and the last" dropped "$SRV" 80 /omega
ctl del 80 alpha; ctl del 80 omega

# ---------------------------------------------------------------- big request
ctl add 8080 needle
check "a 40 kB POST without the url passes" passes -m POST -b 40000 "$SRV" 8080 /upload
ctl del 8080 needle

# ---------------------------------------------------------------- 1000 rules
B=.example.net/banner.gif
ctl mode black
check "1000 rules of 30-byte urls load" hs_probe rules add 1000
check "1000 rules: a GET for the last rule's url is dropped" dropped "$SRV" 80 /ads0999$B
check "  ... and the drop names that rule" log_has "port=80, url=ads0999$B."
check "1000 rules: a url of the first rule inside a query is dropped" dropped "$SRV" 80 "/r?u=ads0000$B&x=1"
check "1000 rules: a POST naming a middle rule's url is dropped" dropped -m POST -b 1200 "$SRV" 80 /ads0500$B
check "1000 rules: a GET matching none passes" passes "$SRV" 80 /ads1000$B
check "1000 rules: a 40 kB POST matching none passes" passes -m POST -b 40000 "$SRV" 80 /upload
check "1000 rules: other ports are not filtered" passes "$SRV" 8080 /ads0999$B
ctl mode white
check "1000 rules, white list: a GET for a rule's url passes" passes "$SRV" 80 /ads0123$B
check "1000 rules, white list: a GET matching none is dropped" dropped "$SRV" 80 /ads1000$B
ctl mode black
check "1000 rules deleted" hs_probe rules del 1000
check "  ... and their urls pass again" passes "$SRV" 80 /ads0999$B
ctl mode off

# ---------------------------------------------------------------- churn under traffic
traffic() {
	while [ ! -e /tmp/stop ]; do
		in_client hs_get -w 300 "$SRV" 80 /index.html >/dev/null
		in_client hs_get -w 300 -m POST -b 3000 "$SRV" 80 /churn0 >/dev/null
	done
}
check "kernel log clean before the churn" kernel_clean
traffic & T1=$!
traffic & T2=$!
check "rule adds, deletes and mode changes for 8 s while traffic flows" hs_probe churn 8
touch /tmp/stop
wait $T1 $T2
ctl mode off
check "traffic passes after the churn" passes "$SRV" 80 /index.html

# ---------------------------------------------------------------- log flood
# 40 dropped requests at once (each retransmitted): at most 10 drop lines in
# each 5 s, then the count of those left out.
ctl add 80 flood -1
ctl mode black
sleep 5	# the churn's drops have had their window
before=$(log_count "url=flood.")
flood=
for i in $(seq 40); do in_client hs_get -w 1 "$SRV" 80 /flood >/dev/null & flood="$flood $!"; done
wait $flood
lines=$(( $(log_count "url=flood.") - before ))
echo "drop lines for 40 dropped requests: $lines"
check "a flood of drops writes at most 10 lines in 5 s" [ "$lines" -ge 1 -a "$lines" -le 20 ]
sleep 5
dropped "$SRV" 80 /flood
check "  ... and then says how many it left out" log_has "drop lines left out"
ctl mode off
ctl del 80 flood

# ---------------------------------------------------------------- unload
base=$(kmalloc128)
hs_probe fill 2000
loaded=$(kmalloc128)
check "unload" rmmod hostsieve
unloaded=$(kmalloc128)
echo "kmalloc-128 objects: before $base, with 2000 rules $loaded, after unload $unloaded"
check "unload releases the rules' memory" \
	[ $((loaded - base)) -ge 1900 -a $((unloaded - base)) -lt 100 ]
check "load again" insmod /hostsieve.ko
ctl mode black
check "reloaded module starts with an empty list" passes "$SRV" 80 /index.html
check "unload again" rmmod hostsieve
check "module gone" sh -c '! grep -q "^hostsieve " /proc/modules'
check "options gone with the module (-92)" probe_is -92 86 4 0

check "kernel log free of oops, warnings and corruption" kernel_clean
echo "VMRESULT: $PASS passed, $FAIL failed"
