# The dial path with Debian's real pppd, inside the test VM (run by /init).
#
# Our side: celld diald with a ready modem record whose data port is one end
# of a null-modem pty pair (ptylink); pppd installed as pppd245 reads our
# /var/3gppp/pppd.cfg and runs "celld connect_ext_chat", whose chat script
# talks to the other end. There, a peer pppd plays the network: its connect
# program is a chat that answers like a modem (OK ... CONNECT), then it
# gives addresses and DNS servers (ms-dns). celld receve plays the upper
# module. Prints PASS/FAIL lines and "VMRESULT: N passed, N failed".
pass=0
fail=0
check() {	# check NAME COMMAND...
	name=$1
	shift
	if "$@" >/dev/null 2>&1; then
		echo "PASS: $name"
		pass=$((pass + 1))
	else
		echo "FAIL: $name"
		fail=$((fail + 1))
	fi
}
wait_for() {	# wait_for SECONDS COMMAND...: 0 once COMMAND succeeds
	n=$(($1 * 5))
	shift
	while [ "$n" -gt 0 ]; do
		"$@" >/dev/null 2>&1 && return 0
		sleep 0.2
		n=$((n - 1))
	done
	return 1
}
notified() { grep -qxF "RCVD:[$1]" /tmp/notify.log; }
no_pppd() { ! ps | grep -v grep | grep -q 'pppd245 file /var/3gppp/pppd.cfg'; }
iface_up() { ifconfig ppp3g0 | grep -q ' UP '; }
no_iface() { ! ifconfig ppp3g0; }

mkdir -p /dev/pts && mount -t devpts devpts /dev/pts
for m in slhc ppp_generic ppp_async; do insmod /lib/ppp/$m.ko; done
[ -e /dev/ppp ] || mknod /dev/ppp c 108 0
mkdir -p /var/3gppp /var/dev /var/lock /var/run /etc/ppp
ln -s /bin/pppd /bin/pppd245
# pppd runs ip-up/ip-down for both ends: only ours calls celld.
printf '#!/bin/sh\n[ "$1" = ppp3g0 ] && exec celld ipup\nexit 0\n' >/etc/ppp/ip-up
printf '#!/bin/sh\n[ "$1" = ppp3g0 ] && exec celld ipdown\nexit 0\n' >/etc/ppp/ip-down
chmod 755 /etc/ppp/ip-up /etc/ppp/ip-down

ptylink /var/dev/ttyUSB2 /dev/peer &
wait_for 5 test -e /dev/peer
ln -s /dev/null /var/dev/ttyUSB0
# The kernel names a modem's ports in sysfs, and celld opens a node only when
# it is the character device named there. These ports are a pty and
# /dev/null: a small tty class over sysfs's names them.
mount -t tmpfs ttys /sys/class/tty
for n in ttyUSB0 ttyUSB2; do
	mkdir -p /sys/class/tty/$n
	set -- $(stat -L -c '%t %T' /var/dev/$n)
	echo "$((0x$1)):$((0x$2))" >/sys/class/tty/$n/dev
done
celld receve >/tmp/notify.log 2>&1 &
celld diald >/tmp/diald.log 2>&1 &
check "daemon answers" wait_for 20 sh -c '[ "$(celld daemon_is_start)" = OK ]'
cp /rec/.mn /rec/.mdm /rec/.__mdm /var/3gppp/
dgram /var/3gppp/unix_socket_3g_msg_daemon " getmodemstructend  "
wait_for 5 sh -c '! [ -e /var/3gppp/.__mdm ]'

pppd /dev/peer 115200 nodetach noauth local nodefaultroute noipdefault \
	10.64.64.64:10.64.1.2 ms-dns 10.11.12.13 ms-dns 10.11.12.14 ifname peer0 \
	connect 'chat -t 60 AT OK AT OK AT OK ATD CONNECT' >/tmp/peer.log 2>&1 &

celld dial -s
check "linkup dnsserver=10.11.12.13,10.11.12.14 reaches the upper module" \
	wait_for 60 notified "linkup dnsserver=10.11.12.13,10.11.12.14"
check "pppd245 runs with our options file" sh -c 'ps | grep -v grep | grep -q "pppd245 file /var/3gppp/pppd.cfg"'
check "ppp3g0 is UP" iface_up
check "ppp3g0 has the peer's addresses" sh -c 'ifconfig ppp3g0 | grep -q "inet addr:10.64.1.2  P-t-P:10.64.64.64"'
check "/var/3gppp/dns holds the peer's servers" \
	sh -c '[ "$(cat /var/3gppp/dns)" = "$(printf "nameserver 10.11.12.13\nnameserver 10.11.12.14\ndomain Home")" ]'
check "status says CONNECTTED" sh -c '[ "$(celld status)" = CONNECTTED ]'
check "localip and remoteip" sh -c '[ "$(celld localip)" = 10.64.1.2 ] && [ "$(celld remoteip)" = 10.64.64.64 ]'

celld undial -s >/dev/null
check "undialok reaches the upper module" wait_for 30 notified undialok
check "linkdown came first (pppd ran ip-down)" sh -c 'grep -n "RCVD:\[linkdown\]" /tmp/notify.log | cut -d: -f1 | { read a; b=$(grep -n "RCVD:\[undialok\]" /tmp/notify.log | cut -d: -f1); [ "$a" -lt "$b" ]; }'
check "pppd245 has ended" wait_for 15 no_pppd
check "ppp3g0 is gone" wait_for 15 no_iface

if [ "$fail" -ne 0 ]; then
	echo "--- notify"; cat /tmp/notify.log
	echo "--- options"; cat /var/3gppp/pppd.cfg
	echo "--- peer"; cat /tmp/peer.log
	echo "--- diald"; tail -30 /tmp/diald.log
fi
echo "VMRESULT: $pass passed, $fail failed"
