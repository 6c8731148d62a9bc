// The USB mode switch's public face: what other folders may call of switch/.
//
// A dongle that first shows up as USB mass storage is switched to its modem
// personality with the method its record in the switch configuration files
// names (usb_modeswitch, a SCSI eject, or raw SCSI commands through sg), with
// two built-in default methods as a fall-back; the ids of the switched modem
// are then handed to the USB-modem driver through "/proc/usb_modem_id", or
// on a stock kernel to the option driver's new_id.
//
// Switch configuration files, searched in this order: the records added on
// this router, then the shipped usb_modeswitch device reference.
#pragma once

struct mngr_t;

#define SWITCH_SPECIAL_FILE "/var/3gppp/device_reference_special.txt"
#define SWITCH_REFERENCE_FILE "/etc/usb_modeswitch.d/device_reference.txt"
#define SWITCH_FILE "/var/3gppp/.usb_switch"
// The USB device list: usbfs's (before 3.5), the same text in debugfs, and
// where neither is there, the same facts built from sysfs.
#define SWITCH_USB_DEVICES "/proc/bus/usb/devices"
#define SWITCH_USB_DEVICES_DEBUGFS "/sys/kernel/debug/usb/devices"
#define SWITCH_USB_SYSFS "/sys/bus/usb/devices"
#define SWITCH_MODEM_ID_FILE "/proc/usb_modem_id"
#define SWITCH_NEW_ID_FILE "/sys/bus/usb-serial/drivers/option1/new_id"

struct switch_mngr_t {
    mngr_t *mngr;   // back pointer to the root (first field of every sub-object)
    int check_num;  // switch tries made by `switchcheck` in this process
};

switch_mngr_t *switch_mngr_new(mngr_t *root);
void switch_mngr_init(switch_mngr_t *sw);
void switch_mngr_free(switch_mngr_t *sw);

// 1 while a dongle whose switching was stopped (it fell back to storage
// after each of its last switches) is still plugged at its port.
int switch_loop_stopped(void);
// Forgets the switches counted against looping dongles.
void switch_loop_forget(void);

// 1 when the ids are a modem's as the switch configuration files know them
// (a record's target ids, else its default ids), else 0.
int switch_ids_are_modem(unsigned vendor, unsigned product);

// The whole switch of the plugged dongles: the one under "--devpath" (the
// sysfs path of its USB interface), or every dongle in storage mode. 0.
int switch_mngr_switch_for_modem(switch_mngr_t *sw, int argc, char **argv);
// The default methods for dongles still in storage mode, then the ids of a
// driverless modem to the serial driver.
void switch_mngr_switch_fixup(switch_mngr_t *sw);
