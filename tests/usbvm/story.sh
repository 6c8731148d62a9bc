#!/bin/sh
# Runs inside the VM's chroot (the host's root): the USB story.
#   story.sh REPO OUT [VVVV:PPPP]
repo=$1 out=$2 record=${3:-}
passed=0 failed=0
t0=$(cut -d' ' -f1 /proc/uptime)
ev() { echo "T+$(awk -v t0="$t0" '{printf "%6.2f", $1 - t0}' /proc/uptime) $*"; }
ok() { passed=$((passed + 1)); echo "PASS: $*"; }
bad() { failed=$((failed + 1)); echo "FAIL: $*"; }
check() { desc=$1; shift; if "$@"; then ok "$desc"; else bad "$desc"; fi; }
finish() { dmesg >"$out/dmesg.log"; echo "VMRESULT: $passed passed, $failed failed"; exit 0; }

check "python3 runs in the chroot" python3 -c 'import sys; sys.exit(0)'
for m in dummy_hcd libcomposite usb_f_mass_storage usb_f_fs usb-storage sr_mod sg option \
	ppp_async veth; do
	modprobe "$m" || bad "modprobe $m"
done
check "USB modules loaded" grep -q '^option ' /proc/modules
mount -t configfs none /sys/kernel/config 2>/dev/null
check "configfs usb_gadget" test -d /sys/kernel/config/usb_gadget
check "dummy_hcd UDC" test -e /sys/class/udc/dummy_udc.0
finish
