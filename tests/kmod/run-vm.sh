#!/usr/bin/env bash
# Boots the test kernel with the test initramfs under qemu (TCG, no network
# card) and turns the VM's PASS/FAIL lines into this script's result.
#   run-vm.sh VMLINUZ INITRAMFS LOG
# Prints the VM's check lines; exits 0 only if the VM reported no failure.
set -euo pipefail
kernel=$1 initrd=$2 log=$3

timeout 270 qemu-system-x86_64 \
	-machine q35 -accel tcg -smp 2 -m 512 \
	-kernel "$kernel" -initrd "$initrd" \
	-append "console=ttyS0 quiet panic=-1 oops=panic no_timer_check" \
	-nic none -display none -no-reboot -monitor none -serial "file:$log" \
	</dev/null >/dev/null 2>&1 || true

tr -d '\r' < "$log" | grep -E '^(PASS|FAIL|kernel |kmalloc|VMRESULT|[0-9]+ rounds|[0-9]+ rules)' || true
if ! tr -d '\r' < "$log" | grep -q '^VMRESULT: [0-9]* passed, 0 failed$'; then
	echo "VM run failed or did not finish; last lines of the console:"
	tr -d '\r' < "$log" | tail -40
	exit 1
fi
