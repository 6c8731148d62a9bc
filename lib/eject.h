// SCSI generic commands and CD-ROM ejection, used to switch a dongle from its
// mass-storage personality to its modem personality.
#pragma once

// Every ioctl of this module goes through this hook (the system's ioctl by
// default), so that tests can stand in for a SCSI generic or CD-ROM driver.
typedef int (*lib3g_eject_ioctl_t)(int fd, unsigned long request, void *arg);
extern lib3g_eject_ioctl_t lib3g_eject_ioctl;

#define LIB3G_EJECT_SCSI 4        // lib3g_eject action: SCSI eject sequence
#define LIB3G_EJECT_CDROM_OPEN 0  // CD-ROM flags: eject
#define LIB3G_EJECT_CDROM_CLOSE 1 // close the tray
#define LIB3G_EJECT_CDROM_TOGGLE 2 // close the tray when open, else eject

// 0 when the driver behind fd is a SCSI generic driver of version 3.0 or later.
int lib3g_sg_version_ok(int fd);
// Asks the block driver to read the partition table again. 0 or -1.
int lib3g_reread_partitions(int fd);
// Sends one command block through SG_IO (no data phase, 30 s). 0 or -1.
int lib3g_scsi_sg_set_cmd(int fd, int len, const unsigned char *cmd);
// PREVENT ALLOW MEDIUM REMOVAL (allow), START STOP UNIT (start), START STOP
// UNIT (eject), stopping at the first failure; the partition table is re-read
// when all three went through. 0 or -1.
int eject_scsi(int fd);
// One CD-ROM ioctl by flags (see LIB3G_EJECT_CDROM_*).
void eject_cdrom(int flags, int fd);
// Makes sure /var/dev/sr0 exists (made owner-only, 0600), opens dev and ejects it by action
// (LIB3G_EJECT_SCSI or CD-ROM flags). -1 when sr0 cannot be made or dev not
// opened; 0 otherwise (the outcome of the eject itself is not reported).
int lib3g_eject(const char *dev, int action);

// The USB device list of sysfs.
#define LIB3G_USB_SYSFS "/sys/bus/usb/devices"
// The SCSI node of kind "sg" (SCSI generic) or "sr" (CD-ROM) of the USB
// storage device with these ids (hexadecimal texts), as sysfs shows it below
// the device's interfaces: host<N>/target<N>:0:0/<N>:0:0:0/ with
// scsi_generic/sg<M> and block/sr<K> (or scsi_generic:sg<M> and block:sr<K>
// before 2.6.26), each with a "dev" file. 0 with the kernel's name ("sg1")
// and its numbers, -1 when sysfs shows none.
int lib3g_usb_scsi_dev(const char *vendor, const char *product, const char *kind, char *name,
                       int name_size, int *major, int *minor);
// The same, then /var/dev/<name> is made (owner-only, 0600; a node of that
// name is replaced) and its path put in node. 0, or -1.
int lib3g_usb_scsi_node(const char *vendor, const char *product, const char *kind, char *node,
                        int node_size);
