#!/bin/sh
# Runs inside the VM's chroot (the host's root): the USB story.
#   story.sh REPO OUT [VVVV:PPPP]
# Prints PASS/FAIL lines, the timeline ("T+seconds event", kernel lines among
# them) and "VMRESULT: N passed, N failed". Keeps dmesg and the kernel's
# uevent stream in OUT.
repo=$1 out=$2 record=${3:-19d2:0053}
passed=0 failed=0
t0=$(cut -d' ' -f1 /proc/uptime)
ev() { awk -v t0="$t0" -v m="$*" '{printf "T+%6.2f %s\n", $1 - t0, m}' /proc/uptime; }
ok() { passed=$((passed + 1)); echo "PASS: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() { desc=$1; shift; if "$@"; then ok "$desc"; else bad "$desc"; fi; }
waitfor() { # waitfor SECONDS COMMAND...: true once the command succeeds
	n=$(($1 * 10)); shift
	while [ $n -gt 0 ]; do "$@" 2>/dev/null && return 0; sleep 0.1; n=$((n - 1)); done
	return 1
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

# ------------------------------------------------------------ storage personality
ev "plug: gadget $record (storage personality)"
python3 "$repo/tests/fakes/gadget.py" --record "$record" 2>"$out/gadget.err" &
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
ev "switch: usb_modeswitch (StandardEject)"
v=${record%%:*} p=${record#*:}; p=${p%%:*}
usb_modeswitch -v "0x$v" -p "0x$p" -K >"$out/usb_modeswitch.log" 2>&1
check "usb_modeswitch StandardEject ran" test $? = 0
if waitfor 30 test -e /dev/ttyUSB2; then ok "modem personality: option made ttyUSB0..2"; else bad "no ttyUSB2"; fi
ls /sys/bus/usb-serial/devices/ | tr '\n' ' '; echo
for t in /sys/bus/usb-serial/devices/ttyUSB*; do
	echo "  $(basename "$t") -> $(readlink -f "$t" | sed 's|/sys/devices/||') driver=$(basename "$(readlink "$t/driver")")"
done

# ------------------------------------------------------------ the modem behind it
ev "AT on the control port /dev/ttyUSB0"
answer=$(python3 - <<'PY'
import os, re, time, tty
fd = os.open("/dev/ttyUSB0", os.O_RDWR | os.O_NOCTTY)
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
)
printf "  answer: %s\n" "$answer"
case $answer in *MF110*OK*) ok "fake modem answers AT through the gadget" ;; *) bad "no AT answer" ;; esac

ev "unplug"
kill -USR1 "$gadget"
if waitfor 10 sh -c '! test -e /dev/ttyUSB0'; then ok "unplug: ttyUSB nodes gone"; else bad "ttyUSB0 left after unplug"; fi
finish
