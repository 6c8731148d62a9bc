"""The integrator kit (dist/): shell scripts pass shellcheck, pppd's ip-up and
ip-down call celld and chain the distribution's hooks, and the build recipes
install files that exist."""

import os
import pathlib
import re
import shutil
import socket
import subprocess
import sys
import tarfile
import tempfile

import pytest

SRC = pathlib.Path(os.environ.get("CELLD_SRC", pathlib.Path(__file__).resolve().parents[2]))
DIST = SRC / "dist"
PACK = "/usr/share/usb_modeswitch/configPack.tar.gz"   # Debian's usb-modeswitch-data

FAKE_CELLD = """#!/bin/sh
# logs its arguments and the DNS servers pppd handed over
for a in "$@"; do printf '%s\\037' "$a"; done >>"$CELLD_LOG"
printf 'DNS1=%s DNS2=%s\\n' "${DNS1:-}" "${DNS2:-}" >>"$CELLD_LOG"
"""

HOOK = """#!/bin/sh
printf '%s:' "${0##*/}" >>"$HOOK_LOG"
for a in "$@"; do printf ' %s' "$a"; done >>"$HOOK_LOG"
printf ' [%s %s %s %s]\\n' "$PPP_IFACE" "$PPP_TTY" "$PPP_LOCAL" "$PPP_IPPARAM" >>"$HOOK_LOG"
"""


def shell_scripts():
    out = []
    for p in sorted(DIST.rglob("*")):
        if p.is_file():
            with open(p, "rb") as f:
                first = f.readline()
            if re.match(rb"#!\s*/bin/(ba|a|da)?sh\b", first):
                out.append(p)
    return out


def test_every_shell_script_passes_shellcheck():
    scripts = shell_scripts()
    names = {p.relative_to(DIST).as_posix() for p in scripts}
    assert {"hotplug/usb-event", "hotplug/openwrt-usb", "ppp/ip-up", "ppp/ip-down",
            "init/celld.sysv", "init/celld.procd"} <= names
    r = subprocess.run(["shellcheck", "--shell=sh", *map(str, scripts)], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr


@pytest.fixture
def ppp():
    root = pathlib.Path(tempfile.mkdtemp(prefix="pp.", dir="/tmp"))
    (root / "bin").mkdir()
    (root / "bin" / "celld").write_text(FAKE_CELLD)
    (root / "bin" / "celld").chmod(0o755)
    try:
        yield root
    finally:
        shutil.rmtree(root, ignore_errors=True)


def add_hook(root, folder, name, executable=True):
    d = root / "etc" / "ppp" / folder
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_text(HOOK)
    (d / name).chmod(0o755 if executable else 0o644)


SHELLS = [["dash"], ["busybox", "sh"]]


@pytest.mark.parametrize("shell", SHELLS, ids=["dash", "busybox"])
@pytest.mark.parametrize("script,command", [("ip-up", "ipup"), ("ip-down", "ipdown")])
@pytest.mark.parametrize("iface,ours", [("ppp3g0", True), ("ppp0", False)])
def test_pppd_scripts_call_celld_for_the_3g_link_and_chain_the_hooks(ppp, shell, script, command, iface,
                                                                     ours):
    folder = script + ".d"
    add_hook(ppp, folder, "20second")
    add_hook(ppp, folder, "10first")
    add_hook(ppp, folder, "30notexec", executable=False)
    add_hook(ppp, folder, "40backup~")
    add_hook(ppp, folder, "50old.dpkg-old")
    local = ppp / "etc" / "ppp" / f"{script}.local"
    local.write_text(HOOK)
    local.chmod(0o755)
    env = {"PATH": f"{ppp}/bin:/usr/bin:/bin", "CELLD_ROOT": str(ppp),
           "CELLD_LOG": str(ppp / "calls"), "HOOK_LOG": str(ppp / "hooks"),
           "DNS1": "10.11.12.13", "DNS2": "10.11.12.14"}
    # pppd runs the script as: interface tty speed local remote ipparam
    args = [iface, "/dev/ttyUSB0", "460800", "10.64.0.2", "10.64.0.1", "3g"]
    r = subprocess.run([*shell, str(DIST / "ppp" / script), *args], env=env,
                       capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    calls = (ppp / "calls").read_text() if (ppp / "calls").exists() else ""
    if ours:
        assert calls == f"{command}\x1fDNS1=10.11.12.13 DNS2=10.11.12.14\n"
    else:
        assert calls == ""
    tail = f" {' '.join(args)} [{iface} /dev/ttyUSB0 10.64.0.2 3g]"
    assert (ppp / "hooks").read_text().splitlines() == [
        "10first:" + tail, "20second:" + tail, f"{script}.local:" + tail]


def test_pppd_scripts_without_hook_folders(ppp):
    env = {"PATH": f"{ppp}/bin:/usr/bin:/bin", "CELLD_ROOT": str(ppp), "CELLD_LOG": str(ppp / "calls")}
    for script, command in (("ip-up", "ipup"), ("ip-down", "ipdown")):
        r = subprocess.run(["sh", str(DIST / "ppp" / script), "ppp3g0", "/dev/ttyUSB0", "460800",
                            "10.64.0.2", "10.64.0.1", ""], env=env, capture_output=True, text=True)
        assert r.returncode == 0 and r.stderr == ""
    assert (ppp / "calls").read_text() == "ipup\x1fDNS1= DNS2=\nipdown\x1fDNS1= DNS2=\n"


def test_build_recipes_install_files_that_exist():
    """Every kit file the Buildroot and OpenWrt recipes install is in the tree."""
    recipes = [DIST / "buildroot" / "package" / "celld" / "celld.mk",
               DIST / "openwrt" / "celld" / "Makefile"]
    seen = set()
    for recipe in recipes:
        for rel in re.findall(r"\)/(dist/[A-Za-z0-9_./-]+)", recipe.read_text()):
            seen.add(rel)
            assert (SRC / rel).is_file(), f"{recipe.relative_to(SRC)} installs {rel}, which is missing"
    assert {"dist/hotplug/usb-event", "dist/ppp/ip-up", "dist/ppp/ip-down",
            "dist/init/celld.sysv", "dist/init/celld.procd"} <= seen
    hostsieve = (DIST / "buildroot" / "package" / "hostsieve" / "hostsieve.mk").read_text()
    for rel in re.findall(r"\$\(@D\)/([A-Za-z0-9_./-]+\.c)", hostsieve):
        assert (SRC / "kmod" / rel).is_file(), rel
    assert (SRC / "kmod" / "Kbuild").is_file()
    # the module needs netfilter in the kernel Buildroot builds
    assert "$(call KCONFIG_ENABLE_OPT,CONFIG_NETFILTER)" in hostsieve


def test_vendor_toolchain_file_configures_a_cross_build():
    """cmake/vendor-toolchain.cmake with a toolchain prefix (Debian's mips one
    stands in for a vendor's) configures, without -Werror; without a prefix it
    says what is missing."""
    build = pathlib.Path(tempfile.mkdtemp(prefix="vt.", dir="/tmp"))
    try:
        base = ["cmake", "-S", str(SRC), "-B", str(build), "-DCELLD_TESTS=OFF",
                f"-DCMAKE_TOOLCHAIN_FILE={SRC}/cmake/vendor-toolchain.cmake"]
        env = {k: v for k, v in os.environ.items() if k != "CELLD_CROSS"}
        r = subprocess.run(base, capture_output=True, text=True, env=env, timeout=120)
        assert r.returncode != 0 and "set CELLD_CROSS" in r.stderr
        shutil.rmtree(build)
        r = subprocess.run(base + ["-DCELLD_CROSS=mips-linux-gnu-"], capture_output=True, text=True,
                           env=env, timeout=300)
        assert r.returncode == 0, r.stderr
        found = list(build.glob("CMakeFiles/*/CMakeCXXCompiler.cmake"))
        assert found and 'mips-linux-gnu-g++")' in found[0].read_text().split("\n")[0]
        # a distribution's build (a newer compiler may warn more) does not
        # make warnings errors; the project's own builds ask for it
        flags = (build / "CMakeFiles" / "celld_objs.dir" / "flags.make").read_text()
        assert "-Wall" in flags and "-Werror" not in flags
    finally:
        shutil.rmtree(build, ignore_errors=True)


# Just enough of Buildroot's and OpenWrt's make machinery to expand a recipe
# and run its install steps into a scratch root.
BUILDROOT_STUB = """
BR2_EXTERNAL_CELLD_PATH := $(SRC)/dist/buildroot
qstrip = $(strip $(subst ",,$(1)))
INSTALL := install
include $(SRC)/dist/buildroot/package/celld/celld.mk
CELLD_SRCDIR := $(SRC)
.PHONY: $(SRC)/install
$(SRC)/install:
\t@echo 'CONF_OPTS=$(CELLD_CONF_OPTS)'
\t@echo 'DEPENDENCIES=$(CELLD_DEPENDENCIES) PATCH_DEPENDENCIES=$(CELLD_PATCH_DEPENDENCIES)'
\t@echo 'LICENSE=$(CELLD_LICENSE)'
\t$(CELLD_INSTALL_TARGET_CMDS)
\t$(CELLD_INSTALL_INIT_SYSV)
\t$(CELLD_INSTALL_INIT_SYSTEMD)
\t$(foreach h,$(CELLD_POST_INSTALL_TARGET_HOOKS),$($(h))$(sep))
\t$(foreach h,$(CELLD_TARGET_FINALIZE_HOOKS),$($(h))$(sep))
define sep


endef
"""

OPENWRT_STUB = """
INCLUDE_DIR := $(STUB)
CMAKE_OPTIONS :=
qstrip = $(strip $(subst ",,$(1)))
CP := cp -fpR
INSTALL_DIR := install -d -m0755
INSTALL_BIN := install -m0755
INSTALL_DATA := install -m0644
LN := ln -sf
BuildPackage = $(eval PACKAGES += $(1))
KernelPackage = $(eval KMODS += $(1))
include $(SRC)/dist/openwrt/celld/Makefile
$(eval $(Package/celld))
.PHONY: install
install:
\t@echo 'CMAKE_OPTIONS=$(CMAKE_OPTIONS)'
\t@echo 'PACKAGES=$(PACKAGES) KMODS=$(KMODS)'
\t@echo 'LICENSE=$(PKG_LICENSE) MAINTAINER=$(PKG_MAINTAINER)'
\t@echo 'CONFIG_DEPENDS=$(PKG_CONFIG_DEPENDS)'
\t@echo 'DEPENDS=$(strip $(DEPENDS)) CONFLICTS=$(CONFLICTS)'
\t@echo 'CONFFILES=$(strip $(Package/celld/conffiles))'
\t$(call Build/Prepare)
\t$(call Package/celld/install,$(DEST))
"""


@pytest.mark.parametrize("devices", ["mdev", "udev"])
def test_buildroot_recipe_installs_the_kit(devices):
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="br.", dir="/tmp"))
    try:
        (scratch / "stub.mk").write_text(BUILDROOT_STUB)
        build, target = scratch / "build", scratch / "target"
        build.mkdir()
        # usb_modeswitch_data's source folder, and the host's python3
        records = scratch / "usb_modeswitch_data" / "usb_modeswitch.d"
        records.mkdir(parents=True)
        with tarfile.open(PACK) as tar:
            tar.extractall(records)
        (scratch / "host" / "bin").mkdir(parents=True)
        os.symlink(sys.executable, scratch / "host" / "bin" / "python3")
        (build / "celld").write_text("program")
        (target / "etc").mkdir(parents=True)
        (target / "etc" / "mdev.conf").write_text("null 0:0 666\n")
        flag = ("BR2_ROOTFS_DEVICE_CREATION_DYNAMIC_MDEV=y" if devices == "mdev"
                else "BR2_ROOTFS_DEVICE_CREATION_DYNAMIC_EUDEV=y")
        cmd = ["make", "-s", "-f", str(scratch / "stub.mk"), f"SRC={SRC}", f"TARGET_DIR={target}",
               f"CELLD_BUILDDIR={build}", f"BUILD_DIR={scratch}", flag,
               "BR2_PACKAGE_CELLD_DEVICE_REFERENCE=y", f"HOST_DIR={scratch}/host",
               f"USB_MODESWITCH_DATA_DIR={scratch}/usb_modeswitch_data",
               'BR2_PACKAGE_CELLD_PROVIDERS="/secure/providers.conf"', f"{SRC}/install"]
        for _ in range(2):   # a second install must not add the rules twice
            r = subprocess.run(cmd, capture_output=True, text=True, timeout=60)
            assert r.returncode == 0, r.stderr
        assert "-DCELLD_PROVIDERS=/secure/providers.conf" in r.stdout
        # usb-modeswitch-data's source only: extracted, never installed
        assert "DEPENDENCIES=host-python3 PATCH_DEPENDENCIES=usb_modeswitch_data\n" in r.stdout
        assert "LICENSE=Proprietary" in r.stdout
        for path, mode in (("usr/sbin/celld", 0o755), ("usr/lib/celld/usb-event", 0o755),
                           ("etc/ppp/ip-up", 0o755), ("etc/ppp/ip-down", 0o755),
                           ("etc/init.d/S90celld", 0o755),
                           ("usr/lib/systemd/system/celld.service", 0o644)):
            assert (target / path).stat().st_mode & 0o777 == mode, path
        assert os.readlink(target / "usr/sbin/pppd245") == "pppd"
        # the device reference, converted on the build machine by the tree's converter
        subprocess.run([sys.executable, str(SRC / "scripts" / "usb-modeswitch-reference"),
                        "--pack", str(PACK), "-o", str(scratch / "ref.txt")], check=True)
        ref = (scratch / "ref.txt").read_text()
        assert ";DefaultVendor= 0x12d1" in ref
        assert (target / "etc/usb_modeswitch.d/device_reference.txt").read_text() == ref
        mdev = (target / "etc" / "mdev.conf").read_text()
        udev = target / "etc/udev/rules.d/60-celld.rules"
        if devices == "mdev":
            assert mdev == (DIST / "hotplug" / "mdev.conf").read_text() + "null 0:0 666\n"
            assert not udev.exists()
            # a rootfs overlay's own mdev.conf replaces it; the same script as
            # a post-build script (run after the overlays) puts the rules back
            (target / "etc" / "mdev.conf").write_text("sd[a-z].* 0:6 660\n")
            for _ in range(2):
                subprocess.run(["busybox", "sh", str(DIST / "buildroot" / "scripts" / "mdev-rules"),
                                str(target)], check=True, timeout=30)
            assert (target / "etc" / "mdev.conf").read_text() == \
                (DIST / "hotplug" / "mdev.conf").read_text() + "sd[a-z].* 0:6 660\n"
        else:
            assert mdev == "null 0:0 666\n"
            assert udev.read_text() == (DIST / "hotplug" / "60-celld.rules").read_text()
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def test_openwrt_recipe_installs_the_kit():
    scratch = pathlib.Path(tempfile.mkdtemp(prefix="ow.", dir="/tmp"))
    try:
        stub = scratch / "include"
        stub.mkdir()
        for name in ("kernel.mk", "package.mk", "cmake.mk"):
            (stub / name).write_text("")
        (scratch / "rules.mk").write_text("")
        (scratch / "stub.mk").write_text(OPENWRT_STUB)
        # a source tree with version control and an old build tree
        src = scratch / "src"
        (src / "build-mips").mkdir(parents=True)
        (src / "build-mips" / "celld").write_text("old")
        (src / ".git").mkdir()
        (src / ".git" / "HEAD").write_text("ref: refs/heads/main\n")
        os.symlink(DIST, src / "dist")
        (src / "CMakeLists.txt").write_text("project(celld)\n")
        pkg = scratch / "pkg"
        (pkg / "openwrt-build").mkdir(parents=True)
        (pkg / "openwrt-build" / "celld").write_text("program")
        dest = scratch / "root"
        r = subprocess.run(["make", "-s", "-f", str(scratch / "stub.mk"), f"SRC={SRC}", f"CELLD_SRC={src}",
                            f"TOPDIR={scratch}", f"STUB={stub}", f"PKG_BUILD_DIR={pkg}", f"DEST={dest}",
                            'CONFIG_CELLD_PROVIDERS="/secure/providers.conf"', "install"],
                           capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, r.stderr
        assert "-DCELLD_PROVIDERS=/secure/providers.conf" in r.stdout
        # celld's own pppd hooks: the global ones belong to OpenWrt's ppp
        assert "-DCELLD_PPP_SCRIPTS=/usr/lib/celld" in r.stdout
        assert "PACKAGES=celld hostsievectl KMODS=hostsieve" in r.stdout
        assert "LICENSE=Proprietary MAINTAINER=" in r.stdout
        assert "CONFIG_DEPENDS=CONFIG_CELLD_PROVIDERS CONFIG_CELLD_DEVREF_RECORDS" in r.stdout
        depends = re.search(r"^DEPENDS=(.*) CONFLICTS=(.*)$", r.stdout, re.M)
        assert set(depends.group(1).split()) >= {
            "+ppp", "+chat", "+kmod-usb-serial-option", "+kmod-usb-acm", "+kmod-usb-storage",
            "+kmod-scsi-generic", "+kmod-scsi-cdrom"}
        assert depends.group(2) == "usb-modeswitch"
        conffiles = re.search(r"^CONFFILES=(.*)$", r.stdout, re.M).group(1).split()
        assert set(conffiles) == {"/etc/config/celld", "/etc/celld/"}
        # Build/Prepare copies the source without .git and old build trees
        assert (pkg / "CMakeLists.txt").is_file()
        assert not (pkg / ".git").exists() and not (pkg / "build-mips").exists()
        for path in ("usr/sbin/celld", "usr/lib/celld/usb-event", "etc/init.d/celld",
                     "usr/lib/celld/ip-up", "usr/lib/celld/ip-down"):
            assert (dest / path).stat().st_mode & 0o111, path
        assert not (dest / "etc/ppp").exists()
        for sub in ("usb", "tty"):
            assert (dest / f"etc/hotplug.d/{sub}/30-celld").read_text() == \
                (DIST / "hotplug" / "openwrt-usb").read_text()
        assert (dest / "etc/init.d/celld").read_text() == (DIST / "init" / "celld.procd").read_text()
        assert os.readlink(dest / "usr/sbin/pppd245") == "pppd"
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def test_pppd_scripts_reach_the_daemon_with_the_real_program(celld):
    """ip-up and ip-down with the real celld: the daemon socket (played by the
    test) receives linkup with pppd's DNS servers, then linkdown."""
    sock_path = celld.path("/var/3gppp/unix_socket_3g_msg_daemon")
    daemon = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    daemon.bind(str(sock_path))
    daemon.settimeout(20)
    env = dict(celld.env, CELLD=celld.bin, DNS1="10.11.12.13", DNS2="10.11.12.14")
    args = ["ppp3g0", "/var/dev/ttyUSB0", "460800", "10.64.0.2", "10.64.0.1", ""]
    try:
        for script, want in (("ip-up", "linkup --dns1=10.11.12.13 --dns2=10.11.12.14"),
                             ("ip-down", "linkdown")):
            r = subprocess.run(["busybox", "sh", str(DIST / "ppp" / script), *args], env=env,
                               capture_output=True, text=True, timeout=30)
            assert r.returncode == 0, r.stderr
            text = daemon.recv(4096).decode()
            assert " ".join(text.split()).startswith(want), text
    finally:
        daemon.close()
    assert "10.11.12.13" in celld.path("/var/3gppp/dns").read_text()


def test_pppd_takes_the_hook_options_celld_writes(tmp_path):
    """Built with CELLD_PPP_SCRIPTS (OpenWrt), the options file names celld's
    own hooks; pppd accepts those option names (exit 2 is a bad option; 4 only
    says /dev/ppp is missing here)."""
    if not shutil.which("pppd", path="/usr/sbin:/usr/bin:/sbin:/bin"):
        pytest.skip("pppd not installed")
    cfg = tmp_path / "pppd.cfg"
    cfg.write_text("noauth\nusepeerdns\nip-up-script /usr/lib/celld/ip-up\n"
                   "ip-down-script /usr/lib/celld/ip-down\nifname ppp3g0\n/dev/null\n")
    pppd = shutil.which("pppd", path="/usr/sbin:/usr/bin:/sbin:/bin")
    r = subprocess.run([pppd, "file", str(cfg), "dryrun"], capture_output=True, text=True, timeout=30)
    assert r.returncode in (0, 4), r.stdout + r.stderr
    cfg.write_text("noauth\nip-up-scripts /usr/lib/celld/ip-up\n/dev/null\n")
    r = subprocess.run([pppd, "file", str(cfg), "dryrun"], capture_output=True, text=True, timeout=30)
    assert r.returncode == 2


def test_systemd_unit_verifies(tmp_path):
    """systemd's own checker reads dist/init/celld.service in a scratch root
    holding the programs it names: no unknown key, nothing missing."""
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze not installed")
    units = tmp_path / "usr/lib/systemd/system"
    units.mkdir(parents=True)
    shutil.copy(DIST / "init" / "celld.service", units)
    for target in ("sysinit", "basic", "shutdown", "multi-user", "local-fs"):
        (units / f"{target}.target").write_text(f"[Unit]\nDescription={target}\n")
    text = (DIST / "init" / "celld.service").read_text()
    for prog in set(re.findall(r"^Exec\w+=-?(/\S+)", text, re.M)):
        p = tmp_path / prog.lstrip("/")
        p.parent.mkdir(parents=True, exist_ok=True)
        p.write_text("#!/bin/sh\n")
        p.chmod(0o755)
    assert {"/usr/sbin/celld", "/usr/lib/celld/usb-event"} <= set(re.findall(r"=-?(/\S+)", text))
    r = subprocess.run(["systemd-analyze", "verify", "--man=no", f"--root={tmp_path}", "celld.service"],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0 and r.stdout + r.stderr == "", r.stdout + r.stderr


PROCD_STUB = r"""
procd_open_instance() { echo open; }
procd_set_param() { echo "param $*"; }
procd_close_instance() { echo close; }
. "$1"
USB_EVENT=$2
start_service
wait
"""


@pytest.mark.parametrize("shell", SHELLS, ids=["dash", "busybox"])
def test_procd_script_starts_the_monitor_with_captured_output(shell, tmp_path):
    """start_service under stubs of procd's helpers, in a private mount
    namespace whose /var is empty: the instance's parameters, the syslog
    channel's flag file, and the coldplug replay run by the kit's handler."""
    (tmp_path / "stub.sh").write_text(PROCD_STUB)
    event = tmp_path / "usb-event"
    event.write_text('#!/bin/sh\necho "coldplug $*" >/var/coldplug\n')
    event.chmod(0o755)
    script = ("mount -t tmpfs none /var || exit 99\n"
              f"{' '.join(shell)} '{tmp_path}/stub.sh' '{DIST}/init/celld.procd' '{event}' && "
              "ls /var && cat /var/coldplug")
    r = subprocess.run(["unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.splitlines() == [
        "open", "param command /usr/sbin/celld diald", "param respawn 3600 5 5", "param stdout 1",
        "param stderr 1", "param pidfile /var/run/celld.pid", "close",
        "celld_syslog", "coldplug", "coldplug coldplug"]
