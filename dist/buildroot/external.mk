include $(sort $(wildcard $(BR2_EXTERNAL_CELLD_PATH)/package/*/*.mk))
