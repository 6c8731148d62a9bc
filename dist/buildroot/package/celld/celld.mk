################################################################################
#
# celld
#
################################################################################

CELLD_VERSION = 1.0
# The source tree this folder belongs to (dist/buildroot is BR2_EXTERNAL).
CELLD_SITE = $(BR2_EXTERNAL_CELLD_PATH)/../..
CELLD_SITE_METHOD = local
CELLD_SUPPORTS_IN_SOURCE_BUILD = NO
# The tree has no license file yet: name it in CELLD_LICENSE_FILES once it has.
CELLD_LICENSE = Proprietary
CELLD_CONF_OPTS = -DCELLD_TESTS=OFF

ifneq ($(call qstrip,$(BR2_PACKAGE_CELLD_PROVIDERS)),)
CELLD_CONF_OPTS += -DCELLD_PROVIDERS=$(call qstrip,$(BR2_PACKAGE_CELLD_PROVIDERS))
endif

define CELLD_INSTALL_TARGET_CMDS
	$(INSTALL) -D -m 0755 $(CELLD_BUILDDIR)/celld $(TARGET_DIR)/usr/sbin/celld
	$(INSTALL) -D -m 0755 $(@D)/dist/hotplug/usb-event $(TARGET_DIR)/usr/lib/celld/usb-event
	$(INSTALL) -D -m 0755 $(@D)/dist/ppp/ip-up $(TARGET_DIR)/etc/ppp/ip-up
	$(INSTALL) -D -m 0755 $(@D)/dist/ppp/ip-down $(TARGET_DIR)/etc/ppp/ip-down
	mkdir -p $(TARGET_DIR)/etc/ppp/ip-up.d $(TARGET_DIR)/etc/ppp/ip-down.d
	ln -sf pppd $(TARGET_DIR)/usr/sbin/pppd245
endef

define CELLD_INSTALL_INIT_SYSV
	$(INSTALL) -D -m 0755 $(@D)/dist/init/celld.sysv $(TARGET_DIR)/etc/init.d/S90celld
endef

define CELLD_INSTALL_INIT_SYSTEMD
	$(INSTALL) -D -m 0644 $(@D)/dist/init/celld.service $(TARGET_DIR)/usr/lib/systemd/system/celld.service
endef

# Hotplug glue for the device manager in use.
ifeq ($(BR2_ROOTFS_DEVICE_CREATION_DYNAMIC_MDEV),y)
# mdev stops at the first matching rule: celld's rules (which let mdev go on)
# go in front of busybox's /etc/mdev.conf, once. A rootfs overlay with its own
# mdev.conf replaces the file after this hook: name the same script in
# BR2_ROOTFS_POST_BUILD_SCRIPT (docs/INTEGRATION.md).
define CELLD_MDEV_RULES
	$(SHELL) $(BR2_EXTERNAL_CELLD_PATH)/scripts/mdev-rules $(TARGET_DIR) $(CELLD_SRCDIR)/dist/hotplug/mdev.conf
endef
CELLD_TARGET_FINALIZE_HOOKS += CELLD_MDEV_RULES
endif
ifeq ($(BR2_ROOTFS_DEVICE_CREATION_DYNAMIC_EUDEV)$(BR2_ROOTFS_DEVICE_CREATION_DYNAMIC_SYSTEMD),y)
define CELLD_UDEV_RULES
	$(INSTALL) -D -m 0644 $(@D)/dist/hotplug/60-celld.rules $(TARGET_DIR)/etc/udev/rules.d/60-celld.rules
endef
CELLD_POST_INSTALL_TARGET_HOOKS += CELLD_UDEV_RULES
endif

# The device reference file, converted on the build machine from
# usb-modeswitch-data's per-dongle records (the unpacked folder of its source).
# Only its source is needed (extracted, not built or installed: its own udev
# rule and records would switch dongles a second time).
# CELLD_DEVREF_CONVERTER: the converter of the source tree, a Python 3 script
# run as  $(HOST_DIR)/bin/python3 CONVERTER --pack RECORDS -o OUTPUT
# (RECORDS: a folder or configPack.tar.gz).
CELLD_DEVREF_CONVERTER = $(CELLD_SRCDIR)/scripts/usb-modeswitch-reference
CELLD_DEVREF_RECORDS = $(USB_MODESWITCH_DATA_DIR)/usb_modeswitch.d
ifeq ($(BR2_PACKAGE_CELLD_DEVICE_REFERENCE),y)
CELLD_DEPENDENCIES += host-python3
CELLD_PATCH_DEPENDENCIES += usb_modeswitch_data
define CELLD_DEVICE_REFERENCE
	mkdir -p $(TARGET_DIR)/etc/usb_modeswitch.d
	$(HOST_DIR)/bin/python3 $(CELLD_DEVREF_CONVERTER) --pack $(CELLD_DEVREF_RECORDS) \
		-o $(TARGET_DIR)/etc/usb_modeswitch.d/device_reference.txt
endef
CELLD_POST_INSTALL_TARGET_HOOKS += CELLD_DEVICE_REFERENCE
endif

# The kit's reference upper module (dist/upper), started by the init script;
# its settings file is installed once (it holds the password and the PIN).
ifeq ($(BR2_PACKAGE_CELLD_UPPER),y)
define CELLD_UPPER_MODULE
	$(INSTALL) -D -m 0755 $(@D)/dist/upper/celld-upper $(TARGET_DIR)/usr/sbin/celld-upper
	[ -f $(TARGET_DIR)/etc/celld/upper.conf ] || \
		$(INSTALL) -D -m 0600 $(@D)/dist/upper/upper.conf $(TARGET_DIR)/etc/celld/upper.conf
endef
CELLD_POST_INSTALL_TARGET_HOOKS += CELLD_UPPER_MODULE
endif

$(eval $(cmake-package))
