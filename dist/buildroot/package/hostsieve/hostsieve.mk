################################################################################
#
# hostsieve
#
################################################################################

HOSTSIEVE_VERSION = 1.0
HOSTSIEVE_SITE = $(BR2_EXTERNAL_CELLD_PATH)/../../kmod
HOSTSIEVE_SITE_METHOD = local
HOSTSIEVE_LICENSE = Proprietary

# The module hooks into netfilter and registers socket options.
define HOSTSIEVE_LINUX_CONFIG_FIXUPS
	$(call KCONFIG_ENABLE_OPT,CONFIG_NETFILTER)
	$(call KCONFIG_ENABLE_OPT,CONFIG_INET)
endef

# hostsieve.ko, built by the kernel-module infrastructure against the
# kernel Buildroot builds (kmod/Kbuild lists the objects).
HOSTSIEVE_MODULE_SUBDIRS = .

define HOSTSIEVE_BUILD_CMDS
	$(TARGET_CC) $(TARGET_CFLAGS) $(TARGET_LDFLAGS) \
		-o $(@D)/hostsievectl $(@D)/tools/hostsievectl.c
endef

define HOSTSIEVE_INSTALL_TARGET_CMDS
	$(INSTALL) -D -m 0755 $(@D)/hostsievectl $(TARGET_DIR)/usr/sbin/hostsievectl
endef

$(eval $(kernel-module))
$(eval $(generic-package))
