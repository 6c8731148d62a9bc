#!/usr/bin/env bash
# Builds the test VM's initramfs.
#   mkinitramfs.sh BIN_DIR MODULES_DIR OUT
# BIN_DIR holds busybox (static), hostsieve.ko and the static test programs
# (hostsievectl, hs_get, hs_httpd, hs_probe); MODULES_DIR is the VM kernel's
# /lib/modules/<version>, from which veth.ko is taken.
set -euo pipefail
bin=$1 mods=$2 out=$3
here=$(cd "$(dirname "$0")" && pwd)
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

mkdir -p "$root"/{bin,lib,proc,sys,dev,tmp}
install -m 755 "$bin/busybox" "$root/bin/busybox"
for p in hostsievectl hs_get hs_httpd hs_probe; do
	install -m 755 "$bin/$p" "$root/bin/$p"
done
install -m 644 "$bin/hostsieve.ko" "$root/hostsieve.ko"
install -m 644 "$mods/kernel/drivers/net/veth.ko" "$root/lib/veth.ko"
install -m 755 "$here/vm/init" "$root/init"
install -m 644 "$here/vm/vmtest.sh" "$root/vmtest.sh"
(cd "$root" && find . | cpio -o -H newc --quiet) | gzip -1 > "$out"
