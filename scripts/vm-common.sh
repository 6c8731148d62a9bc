# Shared by the scripts that boot Debian's kernel under qemu (sourced, not run).
# shellcheck shell=bash disable=SC2034,SC2154  # sets variables for the caller; uses its $repo
#   vm_kernel          sets kver, vmlinuz and mods (the kernel linux-image-amd64
#                      points at, not the one this machine runs)
#   vm_busybox DIR     sets bb to a static busybox: the hostsieve suite's copy,
#                      or busybox-static unpacked into DIR (it conflicts with the
#                      busybox package, so it is never installed)

vm_kernel() {
	kver=$(dpkg-query -W -f='${Depends}' linux-image-amd64 |
		sed -n 's/.*linux-image-\([^ ,]*\).*/\1/p')
	vmlinuz=/boot/vmlinuz-$kver
	mods=/lib/modules/$kver/kernel
	[ -r "$vmlinuz" ] || { echo "no kernel $kver"; return 1; }
}

vm_busybox() {
	local dir=$1 dl
	bb=$repo/build-kmod/busybox-static/bin/busybox
	[ -x "$bb" ] && return 0
	bb=$dir/busybox-static/bin/busybox
	[ -x "$bb" ] && return 0
	dl=$(mktemp -d)
	(cd "$dl" && apt-get download -q busybox-static >/dev/null 2>&1) ||
		{ apt-get update -q >/dev/null && (cd "$dl" && apt-get download -q busybox-static >/dev/null); }
	rm -rf "$dir/busybox-static"
	dpkg -x "$dl"/busybox-static_*.deb "$dir/busybox-static"
	rm -rf "$dl"
}
