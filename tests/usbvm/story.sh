#!/bin/sh
# Runs inside the VM's chroot (the host's root): the USB story.
#   story.sh REPO OUT [--celld [--dial] [--upper-ref]] [--more RECORD]... [RECORD]
#   story.sh REPO OUT --sweep [--dial] RECORD...
# --celld: then the same dongle managed by celld through the kit (init script,
# mdev -d, usb-event, upper module): plug -> ready, unplug -> hotunplug.
# --dial: between them, DSL cut -> celld dials with Debian's pppd as pppd245
# -> linkup, DSL back -> undial, a second dial and the plug pulled under it.
# --upper-ref: the kit's reference upper module (celld-upper) instead of the
# simulated one; the wired WAN is a veth (eth1) whose carrier the story cuts,
# and the default route and the resolv file must follow the traffic.
# Prints PASS/FAIL lines, the timeline ("T+seconds event", kernel lines among
# them) and "VMRESULT: N passed, N failed". Keeps dmesg and the kernel's
# uevent stream in OUT.
# --more RECORD: after the story, that record too is driven through celld
# (plug -> ready, unplug -> hotunplug), one "ROW:" line each. --sweep: only
# that (with --dial also DSL cut -> linkup and back), for each RECORD, in one boot (no
# story of the first record without celld: every ids handover to option's
# new_id is celld's own). A record is a file of usb-modeswitch-data's pack
# (VVVV:PPPP or VVVV:PPPP:<variant>). Every step has its own deadline, so a
# record that fails one step ends with the checks that ran counted.
repo=$1 out=$2; shift 2
with_celld=no with_dial=no upper_ref=no sweep=no more="" records=""
while [ $# -gt 0 ]; do
	case $1 in
	--celld) with_celld=yes ;;
	--dial) with_dial=yes ;;
	--upper-ref) upper_ref=yes ;;
	--sweep) sweep=yes with_celld=yes ;;
	--more) more="$more $2"; shift ;;
	*) records="$records $1" ;;
	esac
	shift
done
set -- $records
record=${1:-19d2:0053}
passed=0 failed=0
t0=$(cut -d' ' -f1 /proc/uptime)
ev() { awk -v t0="$t0" -v m="$*" '{printf "T+%6.2f %s\n", $1 - t0, m}' /proc/uptime; }
ok() { passed=$((passed + 1)); echo "PASS: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() { desc=$1; shift; if "$@"; then ok "$desc"; else bad "$desc"; fi; }
uptime_s() { cut -d' ' -f1 /proc/uptime; }
waitfor() { # waitfor SECONDS COMMAND...: true once the command succeeds
	end=$(awk -v n="$1" '{print $1 + n}' /proc/uptime); shift
	until "$@" 2>/dev/null; do
		awk -v e="$end" '{exit !($1 >= e)}' /proc/uptime && return 1
		sleep 0.1
	done
}
at_check() { # at_check TTY: prints what AT+CGMM got back
	python3 - "$1" <<'PY'
import os, re, time, tty
import sys
fd = os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY)
tty.setraw(fd)
os.write(fd, b"AT+CGMM\r")
end, buf = time.time() + 5, b""
os.set_blocking(fd, False)
while time.time() < end and not re.search(rb"MF110\r\n\r\nOK\r\n", buf):
    try:
        buf += os.read(fd, 256)
    except BlockingIOError:
        time.sleep(0.05)
print(buf.decode("latin-1").replace("\r", "\\r").replace("\n", "\\n"))
PY
}
pids=""
finish() {
	[ -n "$gadget" ] && kill -TERM "$gadget" 2>/dev/null
	sleep 0.5
	for p in $pids; do kill "$p" 2>/dev/null; done
	dmesg >"$out/dmesg.log"
	echo "VMRESULT: $passed passed, $failed failed"
	exit 0
}

# ------------------------------------------------------------ the machine
check "python3 runs in the chroot" python3 -c 'import sys; sys.exit(0)'
for m in dummy_hcd libcomposite usb_f_mass_storage usb_f_fs usb-storage sr_mod sg option \
	ppp_async veth; do
	modprobe "$m" || bad "modprobe $m"
done
check "USB modules loaded (modules.dep order)" grep -q '^option ' /proc/modules
mount -t configfs none /sys/kernel/config 2>/dev/null
check "dummy_hcd UDC and configfs gadgets" test -e /sys/class/udc/dummy_udc.0 -a -d /sys/kernel/config/usb_gadget
python3 "$repo/tests/usbvm/watch.py" "$t0" "$out" &
pids="$pids $!"
sleep 0.3

ip netns add net
export PEER_NETNS=net PEER_PPPD_LOG=$out/peer-pppd.log
gadget=""
[ $sweep = yes ] && storage_story=no || storage_story=yes
if [ $storage_story = yes ]; then
# ------------------------------------------------------------ storage personality
ev "plug: gadget $record (storage personality)"
PEER_NETNS=net PEER_PPPD_LOG=$out/peer-pppd.log python3 "$repo/tests/fakes/gadget.py" --record "$record" 2>"$out/gadget.err" &
gadget=$!
if waitfor 30 test -e /sys/block/sr0; then ok "usb-storage: sr0 appeared"; else bad "sr0 never appeared"; finish; fi
storage_if=""
for d in /sys/bus/usb/devices/*:*; do
	[ "$(cat "$d/bInterfaceClass" 2>/dev/null)" = 08 ] && storage_if=$d
done
check "storage interface with bInterfaceClass 08" test -n "$storage_if"
check "usb-storage bound to it" test "$(basename "$(readlink "$storage_if/driver")")" = usb-storage
check "an sg node for the CD-ROM" sh -c 'ls /sys/block/sr0/device/scsi_generic/ | grep -q "^sg"'
dev=${storage_if%:*}
echo "storage device: $dev ids $(cat "$dev/idVendor"):$(cat "$dev/idProduct")"
ls -l /dev/sr0 /dev/sg* 2>&1 | sed 's/^/  /'

# ------------------------------------------------------------ the switch
# usb_modeswitch with the record itself (StandardEject, MessageContent or
# HuaweiNewMode), its storage ids in front.
python3 "$repo/tests/usbvm/record.py" "$record" /tmp/switch.conf /tmp/target
read -r tv tp how </tmp/target
ev "switch: usb_modeswitch -c (record $record: $how)"
usb_modeswitch -c /tmp/switch.conf >"$out/usb_modeswitch.log" 2>&1
check "usb_modeswitch ran" test $? = 0
if waitfor 30 grep -qx "$tp" /sys/bus/usb/devices/1-1/idProduct; then ok "re-enumerated with the target ids $tv:$tp"; else bad "target ids never came"; fi
if ! waitfor 5 test -e /dev/ttyUSB2 && [ $with_celld = no ]; then
	# (not when celld follows: handing the ids over is celld's part)
	ev "option does not list $tv:$tp: its ids to option1/new_id"
	echo "$tv $tp" >/sys/bus/usb-serial/drivers/option1/new_id
fi
if waitfor 30 test -e /dev/ttyUSB2; then ok "modem personality: option made ttyUSB0..2"; else bad "no ttyUSB2"; fi
ls /sys/bus/usb-serial/devices/ | tr '\n' ' '; echo
for t in /sys/bus/usb-serial/devices/ttyUSB*; do
	echo "  $(basename "$t") -> $(readlink -f "$t" | sed 's|/sys/devices/||') driver=$(basename "$(readlink "$t/driver")")"
done

{
	echo "== the modem personality's sysfs, as the kernel shows it"
	d=/sys/bus/usb/devices/1-1
	for f in idVendor idProduct bNumInterfaces bConfigurationValue speed busnum devnum product manufacturer; do
		echo "$f=$(cat $d/$f 2>/dev/null)"
	done
	for i in $d/1-1:1.*; do
		echo "-- $(basename $i): $(cat $i/bInterfaceNumber) class $(cat $i/bInterfaceClass)/$(cat $i/bInterfaceSubClass)/$(cat $i/bInterfaceProtocol) eps $(cat $i/bNumEndpoints) driver=$(basename "$(readlink $i/driver)")"
		ls $i | tr '\n' ' '; echo
		for e in $i/ep_*; do echo "  $(basename $e): $(cat $e/type) $(cat $e/direction) $(cat $e/wMaxPacketSize)"; done
	done
	echo "-- readlink /sys/class/tty/ttyUSB0: $(readlink /sys/class/tty/ttyUSB0)"
	echo "-- /sys/class/tty/ttyUSB0/: $(ls /sys/class/tty/ttyUSB0 | tr '\n' ' ')"
	echo "-- uevent: $(tr '\n' ' ' </sys/class/tty/ttyUSB0/uevent)"
	echo "-- /sys/bus/usb-serial/devices/ttyUSB0/: $(ls /sys/bus/usb-serial/devices/ttyUSB0/ | tr '\n' ' ')"
	echo "-- /proc/bus/usb/devices: $(ls /proc/bus/usb/devices 2>&1)"
	echo "-- /proc/tty/driver/usbserial:"; cat /proc/tty/driver/usbserial
	echo "-- /sys/bus/usb-serial/drivers/: $(ls /sys/bus/usb-serial/drivers/ | tr '\n' ' ')"
	echo "-- option1/: $(ls /sys/bus/usb-serial/drivers/option1/ | tr '\n' ' ')"
} >"$out/sysfs.txt" 2>&1

# ------------------------------------------------------------ the modem behind it
ev "AT on the control port /dev/ttyUSB0"
answer=$(at_check /dev/ttyUSB0)
printf "  answer: %s\n" "$answer"
case $answer in *MF110*OK*) ok "fake modem answers AT through the gadget" ;; *) bad "no AT answer" ;; esac

# ------------------------------------------------------------ PPP over the data port
ev "dial: Debian's pppd on /dev/ttyUSB2 (chat ATD*99#)"
pppd /dev/ttyUSB2 115200 nodetach noauth local nodefaultroute noipdefault usepeerdns \
	nocrtscts lcp-echo-interval 0 ifname ppp0 logfile "$out/pppd.log" debug \
	connect "chat -v '' AT OK ATD*99# CONNECT ''" >/dev/null 2>&1 &
pppd_pid=$!
if waitfor 40 sh -c 'ip -4 addr show ppp0 | grep -q "inet 10.64.1.2 peer 10.64.64.64"'; then
	ok "ppp0 up over ttyUSB2: 10.64.1.2 -> 10.64.64.64"
	ev "linkup: $(ip -4 -o addr show ppp0 | awk '{print $4, $5, $6}')"
else
	bad "no ppp0 over ttyUSB2"; tail -5 "$out/pppd.log"
fi
check "DNS servers from the peer (ms-dns)" grep -q "nameserver 10.11.12.13" /etc/ppp/resolv.conf
check "real ICMP over the link into the network namespace" sh -c 'busybox ping -c 2 -W 3 10.64.64.64 >/dev/null'
dcd=$(python3 -c '
import fcntl, os, struct, termios
fd = os.open("/dev/ttyUSB2", os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
m = struct.unpack("i", fcntl.ioctl(fd, termios.TIOCMGET, b"\0" * 4))[0]
print(1 if m & termios.TIOCM_CAR else 0)')
check "DCD raised through SERIAL_STATE on the interrupt endpoint" test "$dcd" = 1
ev "undial: pppd ends, DTR drops"
kill "$pppd_pid"
if waitfor 15 sh -c '! ip link show ppp0 >/dev/null 2>&1 && ! ip netns exec net ip link show peer0 >/dev/null 2>&1'; then
	ok "hang-up: both ends of the link gone"
else
	bad "link left after hang-up"
fi

ev "dial again, then the plug is pulled while pppd runs"
pppd /dev/ttyUSB2 115200 nodetach noauth local nodefaultroute noipdefault usepeerdns \
	nocrtscts lcp-echo-interval 0 ifname ppp0 logfile "$out/pppd-unplug.log" \
	connect "chat -v '' AT OK ATD*99# CONNECT ''" >/dev/null 2>&1 &
pppd_pid=$!
waitfor 40 sh -c 'ip -4 addr show ppp0 | grep -q "inet 10.64.1.2"' || bad "no ppp0 for the unplug"
ev "unplug"
kill -USR1 "$gadget"
if waitfor 10 sh -c '! test -e /dev/ttyUSB0'; then ok "unplug: ttyUSB nodes gone"; else bad "ttyUSB0 left after unplug"; fi
if waitfor 20 sh -c "! kill -0 $pppd_pid"; then ok "pppd ended when the plug was pulled ($(tail -1 "$out/pppd-unplug.log"))"; else bad "pppd left after unplug"; kill "$pppd_pid"; fi
check "no ppp interface left" sh -c '! ip link show ppp0 >/dev/null 2>&1'


# ------------------------------------------------------------ modem ids option does not list
# Stock kernels have no /proc/usb_modem_id: the ids go to option's new_id.
ev "plug: gadget $record with modem ids 19d2:7ff1 (not in option's table)"
kill -TERM "$gadget" 2>/dev/null; sleep 0.5
python3 "$repo/tests/fakes/gadget.py" --record "$record" --target 19d2:7ff1 2>>"$out/gadget.err" &
gadget=$!
waitfor 30 test -e /sys/block/sr0 || bad "sr0 never appeared (second plug)"
usb_modeswitch -c /tmp/switch.conf >>"$out/usb_modeswitch.log" 2>&1
if waitfor 30 grep -qx 7ff1 /sys/bus/usb/devices/1-1/idProduct; then ok "switched to 19d2:7ff1"; else bad "19d2:7ff1 never came"; fi
sleep 1
check "option leaves unlisted ids alone" test ! -e /dev/ttyUSB0
ev "echo '19d2 7ff1' > /sys/bus/usb-serial/drivers/option1/new_id"
echo "19d2 7ff1" >/sys/bus/usb-serial/drivers/option1/new_id
if waitfor 10 test -e /dev/ttyUSB2; then ok "new_id: option made ttyUSB0..2"; else bad "new_id made no ttyUSB"; fi
case $(at_check /dev/ttyUSB0) in *MF110*OK*) ok "AT through the new_id-bound port" ;; *) bad "no AT answer (new_id)" ;; esac
kill -USR1 "$gadget"
waitfor 10 sh -c '! test -e /dev/ttyUSB0' || bad "ttyUSB0 left after the second unplug"
# The ids leave option's list again: celld's own handovers stay what is seen.
echo "19d2 7ff1" >/sys/bus/usb/drivers/option/remove_id
fi # storage_story

# ------------------------------------------------------------ celld on the real stack
[ $with_celld = yes ] || finish
# celld's root: its own /var and /etc, the real /sys, /proc and /dev.
R=/tmp/r
mkdir -p $R/var/3gppp $R/etc/usb_modeswitch.d
ln -s /sys $R/sys; ln -s /proc $R/proc; ln -s /dev $R/dev
export CELLD_ROOT=$R CELLD="$repo/build/celld" CELLD_SYSLOG=no USB_EVENT="$repo/dist/hotplug/usb-event"
python3 "$repo/scripts/usb-modeswitch-reference" -o $R/etc/usb_modeswitch.d/device_reference.txt
check "device reference converted from usb-modeswitch-data" grep -qi "${record%%:*}" $R/etc/usb_modeswitch.d/device_reference.txt
: >$R/var/3g_debug
: >"$out/notify.log"
# The dial: Debian's pppd as pppd245 and celld on celld's PATH (pppd's
# connect line runs "celld connect_ext_chat"); pppd runs /etc/ppp/ip-up and
# ip-down with an environment of its own: they run the kit's scripts with
# celld's program and root.
# celld makes the modem's nodes in its root's /var/dev and names them to
# pppd as /var/dev/ttyUSBn, as on the router: that place is celld's here.
mkdir -p /tmp/bin $R/var/dev
ln -s $R/var/dev /var/dev
# The router's /etc/ppp/options is empty; Debian's asks for hardware flow
# control and more that a router's does not.
: >/etc/ppp/options
ln -s /usr/sbin/pppd /tmp/bin/pppd245
ln -s "$CELLD" /tmp/bin/celld
# The router's ifconfig and route are busybox's (celld reads their output).
for a in ifconfig route; do ln -s "$(command -v busybox)" /tmp/bin/$a; done
# Debian's usb_modeswitch, each call noted (the eject record must do without).
printf '#!/bin/sh\necho "$*" >>/tmp/modeswitch.calls\nexec /usr/sbin/usb_modeswitch "$@"\n' >/tmp/bin/usb_modeswitch
chmod 755 /tmp/bin/usb_modeswitch
export PATH=/tmp/bin:$PATH
for h in ip-up ip-down; do
	printf '#!/bin/sh\nexport PATH=/tmp/bin:$PATH CELLD_ROOT=%s CELLD=%s CELLD_SYSLOG=no\nexec sh %s "$@"\n' \
		"$R" "$CELLD" "$repo/dist/ppp/$h" >/etc/ppp/$h
	chmod 755 /etc/ppp/$h
done
# The wired WAN (DSL): eth1, a veth whose other end (the DSL gateway,
# 192.0.2.1) is in the namespace dslnet; a default route through it. The
# story cuts its carrier there.
ip netns add dslnet
ip link add eth1 type veth peer name cable netns dslnet
ip addr add 192.0.2.2/24 dev eth1
ip -n dslnet addr add 192.0.2.1/24 dev cable
ip link set eth1 up; ip -n dslnet link set cable up
waitfor 5 sh -c 'ip link show eth1 | grep -q LOWER_UP' || bad "eth1 has no carrier"
ip route add default via 192.0.2.1 dev eth1
check "DSL: the gateway answers ICMP over eth1" busybox ping -c 1 -W 3 192.0.2.1
G3=umts DSL=dsl
if [ $upper_ref = yes ]; then
	G3=wan3g DSL=wan
	mkdir -p $R/etc/celld
	printf 'nameserver 192.0.2.53\n' >$R/etc/resolv.conf
	printf 'enabled=1\nwired=wan\nwired_device=eth1\nwired_gateway=192.0.2.1\ng3=wan3g\npoll=1\n' \
		>$R/etc/celld/upper.conf
	chmod 600 $R/etc/celld/upper.conf
	# Its log, and each text it heard from celld ("celld: <text>") for the
	# story to wait on.
	(PATH=/tmp/bin:$PATH sh "$repo/dist/upper/celld-upper" -c $R/etc/celld/upper.conf 2>&1 |
		tee "$out/celld-upper.log" | sed -un 's/^celld-upper: celld: //p' >>"$out/notify.log") &
	pids="$pids $!"
else
	python3 "$repo/tests/usbvm/upper_run.py" "$CELLD" "$t0" "$out/notify.log" 2>"$out/upper.err" &
	pids="$pids $!"
fi
dsl_link() { # dsl_link 0|1: the DSL link's carrier goes or comes back
	if [ "$1" = 0 ]; then ip -n dslnet link set cable down; else ip -n dslnet link set cable up; fi
}
sleep 1
celld_tasks() { # the processes the daemon and its monitor have running (tasks, pppd)
	ps -eo pid=,ppid=,args= | awk -v c="$CELLD" '
		{ pid[NR] = $1; pp[NR] = $2; d[NR] = $3 == c && $4 == "diald"; if (d[NR]) dd[$1] = 1 }
		END { n = 0; for (i = 1; i <= NR; i++) if (!d[i] && (pp[i] in dd)) n++; print n }'
}
ev "celld.sysv start"
sh "$repo/dist/init/celld.sysv" start
"$CELLD" setdelay --hotplug=3 --switch=3 >/dev/null
sed "s|/usr/lib/celld/usb-event|$repo/dist/hotplug/usb-event|" "$repo/dist/hotplug/mdev.conf" >/etc/mdev.conf
busybox mdev -d
sleep 0.5
check "mdev -d listens" sh -c 'pgrep -f "mdev -d" >/dev/null'
# The start's own tasks end before the plug, so that the timeline shows the
# plug's own road (a switch request that comes while a switch task runs is
# carried out after it).
celld_settled() { [ "$(celld_tasks)" = 0 ]; }
waitfor 30 celld_settled || bad "celld's start tasks still run: $(celld_tasks)"
notified() { grep -qx "$1" "$out/notify.log"; }
count() { grep -c "$1" "$out/notify.log"; }
more_than() { # more_than N PATTERN: the upper module has heard PATTERN more than N times
	[ "$(grep -c "$2" "$out/notify.log")" -gt "$1" ]
}
no_pppd() { ! pgrep -x pppd245 >/dev/null && ! pgrep -f "pppd245 file" >/dev/null; }
since() { awk -v d="$1" '{printf "%.1f", $1 - d}' /proc/uptime; }
drive() { # drive RECORD: plug -> ready [-> linkup -> undial] -> unplug -> hotunplug
	rec=$1 result="" secs=- handed=no
	sv=${rec%%:*} rest=${rec#*:}; sp=${rest%%:*}
	variant=${rest#"$sp"} variant=${variant#:}
	if ! python3 "$repo/tests/usbvm/record.py" "$rec" /tmp/drive.conf /tmp/drive.target 2>>"$out/gadget.err"; then
		bad "$rec: no such record"; echo "ROW: $rec|$sv:$sp|${variant:--}|-|-|no record|-|-"; return
	fi
	read -r dtv dtp dhow </tmp/drive.target
	readies=$(count '^ready$') unplugs=$(count '^hotunplug$') linkups=$(count '^linkup dnsserver=')
	ev "plug: gadget $rec ($dhow; storage $sv:$sp, target $dtv:$dtp)"
	[ -n "$gadget" ] && { kill -TERM "$gadget" 2>/dev/null; sleep 0.5; }
	python3 "$repo/tests/fakes/gadget.py" --record "$rec" >>"$out/gadget.log" 2>>"$out/gadget.err" &
	gadget=$!
	p0=$(uptime_s)
	if waitfor 20 grep -qx "$sp" /sys/bus/usb/devices/1-1/idProduct; then ok "$rec: plugged with its storage ids"
	else bad "$rec: storage ids never seen"; result="failed: plug"; fi
	if [ -z "$result" ]; then
		if waitfor 30 sh -c 'cat /sys/bus/usb/devices/1-1/1-1:*.0/bInterfaceClass | grep -qx ff && grep -qx "$0" /sys/bus/usb/devices/1-1/idProduct' "$dtp"
		then ok "$rec: switched to $dtv:$dtp"; else bad "$rec: no switch to $dtv:$dtp"; result="failed: switch"; fi
	fi
	if [ -z "$result" ]; then
		if waitfor 60 more_than "$readies" '^ready$'; then
			secs=$(since "$p0"); ok "$rec: plug -> ready ($secs s)"; result=ready
		else bad "$rec: no ready"; result="failed: ready"; fi
		grep -qi "^$dtv $dtp" /sys/bus/usb-serial/drivers/option1/new_id 2>/dev/null && handed=yes
	fi
	if [ "$result" = ready ] && [ $with_dial = yes ] && [ $sweep = yes ]; then
		ev "$rec: DSL cut"
		dsl_link 0
		if waitfor 60 more_than "$linkups" '^linkup dnsserver='; then ok "$rec: DSL cut -> linkup"; result=linkup
		else bad "$rec: no linkup"; result="failed: linkup"; fi
		dsl_link 1
		if [ $result = linkup ]; then
			if waitfor 30 notified undialok && waitfor 15 no_pppd; then ok "$rec: DSL back -> undial"
			else bad "$rec: no undial"; result="failed: undial"; fi
		fi
		waitfor 15 no_pppd || pkill -x pppd245
	fi
	ev "$rec: unplug"
	kill -USR1 "$gadget"
	[ "${result#failed}" = "$result" ] && hu=20 || hu=8
	if waitfor $hu more_than "$unplugs" '^hotunplug$'; then ok "$rec: unplug -> hotunplug"
	elif [ "${result#failed}" = "$result" ]; then bad "$rec: no hotunplug"; result="failed: hotunplug"; fi
	waitfor 30 celld_settled || bad "$rec: celld tasks left after the unplug: $(celld_tasks)"
	kill -TERM "$gadget" 2>/dev/null; gadget=""
		echo "ROW: $rec|$sv:$sp|${variant:--}|$dtv:$dtp|$dhow|$result|$secs|$handed"
}
if [ $sweep = yes ]; then
	for r in $records; do drive "$r"; done
	ev "celld.sysv stop"
	sh "$repo/dist/init/celld.sysv" stop
	finish
fi
ev "plug: gadget $record (celld switches it)"
kill -TERM "$gadget" 2>/dev/null; sleep 0.5
python3 "$repo/tests/fakes/gadget.py" --record "$record" 2>>"$out/gadget.err" &
gadget=$!
p0=$(uptime_s)
if waitfor 45 notified ready; then
	t_ready=$(awk -v d="$p0" '{printf "%.2f", $1 - d}' /proc/uptime)
	ok "plug -> ready"; ev "ready $t_ready s after the plug"
else bad "no ready after plug"; fi
"$CELLD" status 2>&1 | head -20 | sed 's/^/  status: /'
dial() { # dial WHY: DSL cut, waits for linkup and the change to 3G
	ev "$1"
	d0=$(uptime_s)
	linkups=$(grep -c '^linkup dnsserver=' "$out/notify.log")
	dsl_link 0
	if waitfor 60 sh -c "[ \$(grep -c '^linkup dnsserver=' '$out/notify.log') -gt $linkups ]"; then
		ok "DSL cut -> $(grep '^linkup dnsserver=' "$out/notify.log" | tail -1)"
		ev "linkup $(awk -v d="$d0" '{printf "%.2f", $1 - d}' /proc/uptime) s after the DSL cut"
		return 0
	fi
	bad "no linkup after the DSL cut"
	echo "  pppd's options file:"; sed 's/^/    /' "$R/var/3gppp/pppd.cfg"
	echo "  pppd on them (dryrun):"; /usr/sbin/pppd file "$R/var/3gppp/pppd.cfg" dryrun nodetach 2>&1 | sed 's/^/    /' | head -20
	return 1
}
if [ $with_dial = yes ] && dial "cut DSL: celld dials 3G (pppd245 over the real ttyUSB)"; then
	awk -v d="$d0" '{printf "%.2f\n", $1 - d}' /proc/uptime >/tmp/t_linkup
	check "linkup carries the peer's DNS servers" grep -qx "linkup dnsserver=10.11.12.13,10.11.12.14" "$out/notify.log"
	if waitfor 10 notified "ntwchange=$G3"; then ok "traffic to 3G: ntwchange=$G3"; else bad "no ntwchange=$G3"; fi
	if [ $upper_ref = yes ]; then
		if waitfor 10 sh -c 'ip route show default | grep -q "dev ppp3g0"'; then ok "celld-upper: the default route through ppp3g0"
		else bad "celld-upper: no default route through ppp3g0"; ip route | sed 's/^/  route: /'; fi
		if waitfor 10 grep -q "nameserver 10.11.12.13" $R/etc/resolv.conf; then ok "celld-upper: the resolv file has 3G's DNS servers"
		else bad "celld-upper: resolv file not moved"; sed 's/^/  resolv: /' $R/etc/resolv.conf; fi
	fi
	check "pppd245 (Debian's pppd) runs with celld's options file" pgrep -f "pppd245 file $R/var/3gppp/pppd.cfg"
	ip -4 -o addr show ppp3g0 | awk '{print "  " $2, $4, $5, $6}'
	check "ppp3g0 up: 10.64.1.2 -> 10.64.64.64" sh -c 'ip -4 addr show ppp3g0 | grep -q "inet 10.64.1.2 peer 10.64.64.64"'
	if busybox ping -c 2 -W 3 10.64.64.64 >/tmp/ping.out 2>&1; then ok "real ICMP over ppp3g0 into the network namespace"
	else bad "no ICMP answer over ppp3g0"; sed 's/^/  /' /tmp/ping.out; ip route | sed 's/^/  route: /'; fi
	"$CELLD" status 2>&1 | head -3 | sed 's/^/  status: /'
	ev "DSL back"
	dsl_link 1
	if waitfor 15 notified "ntwchange=$DSL"; then ok "DSL back -> ntwchange=$DSL"; else bad "no ntwchange=$DSL"; fi
	if waitfor 30 notified undialok; then ok "DSL back -> undialok"; else bad "no undialok"; fi
	if waitfor 15 no_pppd; then ok "pppd245 ended"; else bad "pppd245 left after undial"; fi
	check "ppp3g0 gone" sh -c '! ip link show ppp3g0 >/dev/null 2>&1'
	if [ $upper_ref = yes ]; then
		if waitfor 10 sh -c 'ip route show default | grep -q "via 192.0.2.1 dev eth1"'; then ok "celld-upper: the default route back through eth1"
		else bad "celld-upper: default route not back"; ip route | sed 's/^/  route: /'; fi
		check "celld-upper: the resolv file back" grep -q "nameserver 192.0.2.53" $R/etc/resolv.conf
	fi
	dial "cut DSL again: a second dial" || true
fi
ev "unplug"
kill -USR1 "$gadget"
if waitfor 20 notified hotunplug; then ok "unplug -> hotunplug"; else bad "no hotunplug"; fi
if waitfor 20 no_pppd; then ok "no pppd left after the unplug"; else bad "pppd left after the unplug"; ps -eo pid,args | grep pppd; fi
check "no ttyUSB node left" sh -c '! ls /dev/ttyUSB* >/dev/null 2>&1'
if waitfor 10 celld_settled; then ok "no celld task left"; else bad "celld tasks left: $(celld_tasks)"; ps -eo pid,ppid,args | grep celld; fi
check "the plug was switched by Debian's usb_modeswitch" test -s /tmp/modeswitch.calls
# A dongle whose record (the router's own special file) says eject: celld
# sends the SCSI eject itself, through the CD-ROM's real sg node.
ev "plug again; its record says eject: celld ejects through the sg node"
# The record's own ids (a variant's name after them), and its target ids;
# the personality honours the eject whatever the record's own method is.
rest=${record#*:}
printf ';DefaultVendor= 0x%s\n;DefaultProduct= 0x%s\n;TargetVendor= 0x%s\n;TargetProduct= 0x%s\n;SwitchMode=SWITCH_MODE_SG\n;Do_eject=1\n' \
	"${record%%:*}" "${rest%%:*}" "$tv" "$tp" >$R/var/3gppp/device_reference_special.txt
: >/tmp/modeswitch.calls
readies=$(count '^ready$') unplugs=$(count '^hotunplug$')
kill -TERM "$gadget" 2>/dev/null; sleep 0.5
python3 "$repo/tests/fakes/gadget.py" --record "$record" --honour-eject 2>>"$out/gadget.err" &
gadget=$!
if waitfor 45 sh -c "[ \$(grep -c '^ready\$' '$out/notify.log') -gt $readies ]"; then
	ok "eject record: switched and ready"
else bad "eject record: no ready"; fi
check "eject record: no usb_modeswitch" sh -c '! test -s /tmp/modeswitch.calls'
rm -f $R/var/3gppp/device_reference_special.txt
ev "unplug"
kill -USR1 "$gadget"
if waitfor 20 sh -c "[ \$(grep -c '^hotunplug\$' '$out/notify.log') -gt $unplugs ]"; then
	ok "eject record: unplug -> hotunplug"
else bad "eject record: no hotunplug"; fi
for r in $more; do drive "$r"; done
timing="TIMING: plug -> ready ${t_ready:-?} s"
[ $with_dial = yes ] && timing="$timing; DSL cut (dial) -> linkup $(cat /tmp/t_linkup 2>/dev/null || echo ?) s"
echo "$timing"
ev "celld.sysv stop"
sh "$repo/dist/init/celld.sysv" stop
finish
