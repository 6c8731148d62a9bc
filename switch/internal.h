// switch/'s own declarations, shared by its files and its unit tests.
#pragma once

#include <cstdio>

#include "switch/switch.h"

// ---------------------------------------------------------------------------
// Switch configuration files (record.cpp).
//
// A record opens with its ";DefaultVendor=" and ";DefaultProduct=" lines (in
// either order) and runs to the next default line; its configuration lines
// are the ";Key=value" lines, written to the switch file without the ";".

#define SW_ID_SIZE 128     // an id text read from a file or the device list
#define SW_LINE_SIZE 1024  // lines of the configuration files

enum switch_mode_t {
    SWITCH_MODE_NORMAL = 0,  // usb_modeswitch on the switch file, 7 s
    SWITCH_MODE_EJECT = 1,   // SCSI eject of /var/dev/sr0, 5 s
    SWITCH_MODE_SG = 2,      // switch_by_sg on the switch file, 5 s
};

// Reads the records of one configuration file one after the other.
struct sw_cfg_reader_t {
    FILE *f;
    char pending[SW_LINE_SIZE];  // a default line that opens the next record
    int has_pending;
    char variant[SW_ID_SIZE];    // the last record's ";Variant=" value, "" for none
};

int sw_cfg_open(sw_cfg_reader_t *rd, const char *cfg_file);
void sw_cfg_close(sw_cfg_reader_t *rd);
// The next record: written whole to switch_file (none: not written), its
// default ids into vendor/product (SW_ID_SIZE each). 1 a record was read,
// -1 format error (the record is dropped), 0 end of the file.
int get_next_recorder_from_cfg_file(sw_cfg_reader_t *rd, const char *switch_file, char *vendor,
                                    char *product);
// 1 when cfg_file holds a record with exactly these default ids (never
// "0000"); switch_file then holds it. 0 otherwise. Of several records of the
// ids the first whose variant fits the plugged device is taken.
//
// A variant record (usb-modeswitch-data's "05c6:1000:uMa=Qualcomm") names
// the device strings that tell it apart in a ";Variant=" line, not written to
// the switch file: "uMa=", "uPr=", "uSe=" (the USB manufacturer, product and
// serial strings), "sVe=", "sMo=", "sRe=" (the storage's SCSI vendor, model
// and revision), several joined by ":". It fits when each text is part of
// that string, as it is or with "_" read as a blank, as usb_modeswitch's
// dispatcher matches them; a record without the line fits every device.
int usb_search_and_product_cfg(const char *cfg_file, const char *switch_file, const char *vendor,
                               const char *product);
int switch_mngr_str_to_m(const char *name);
int switch_mngr_get_switch_mode(switch_mngr_t *sw, const char *switch_file);

// Line classes of the record grammar.
enum sw_line_t { SW_LINE_OTHER, SW_LINE_VENDOR, SW_LINE_PRODUCT, SW_LINE_CONFIG };
// Classifies one line (without its line end); value receives the default id
// or the configuration line without its ";" (SW_LINE_SIZE bytes).
sw_line_t sw_classify_line(const char *line, char *value);

// ---------------------------------------------------------------------------
// The USB device list (usbdev.cpp).

struct sw_usb_ids_t {
    char vendor[SW_ID_SIZE];
    char product[SW_ID_SIZE];
};

#define SW_USB_LIST_SIZE 8192  // bytes of the device list examined

typedef int (*sw_intf_test_t)(const char *line);
// A snapshot of the device list: at most its first 8192 bytes, ending at
// the last whole line. 0, or -1 when it cannot be read.
int sw_usb_list_read(char *buf, int size);
// The list built from /sys/bus/usb/devices (devices sorted by name), whole
// devices only, at most size-1 bytes. 0, or -1 when sysfs has no such folder.
int sw_usb_list_from_sysfs(char *buf, int size);
// Devices of the list (or of a fresh snapshot when list is none) with at
// least min_count interfaces that pass test; at most max of them go to
// out. The number found.
int search_usb_ids_from_proc(const char *list, sw_usb_ids_t *out, int max, sw_intf_test_t test,
                             int min_count);
int get_ids_from_proc_line(const char *line, char *vendor, char *product);
// Dongles in storage mode: at most max-1 go to out, followed by an empty
// entry. The number found.
int search_storage_device(const char *list, sw_usb_ids_t *out, int max);
int sw_intf_is_storage(const char *line);
// 1 when the variant text ("uMa=Qualcomm:uPr=MSM") fits the device of these
// ids as sysfs shows it; "" fits every device.
int sw_variant_fits(const char *variant, const char *vendor, const char *product);
int sw_intf_is_serial(const char *line);
int sw_intf_is_driverless(const char *line);

// ---------------------------------------------------------------------------
// Switching (switch.cpp).
typedef void (*sw_method_t)(const char *file);
// Runs method(file) in a child for at most limit_s seconds; a child that
// overruns is ended (SIGTERM, then SIGKILL) and reaped before this returns.
// 0 when it ended in time, -1 otherwise.
int __do_switch(int limit_s, sw_method_t method, const char *file);
int do_switch(switch_mngr_t *sw, const char *switch_file);
// The ids of the dongle the next switch method works on (its CD-ROM and SCSI
// generic nodes are looked up by them).
void sw_set_target(const char *vendor, const char *product);
int is_need_switch(mngr_t *root, const char *vendor, const char *product);
void switch_device(mngr_t *root, const char *vendor, const char *product);
int switch_mngr_switch(switch_mngr_t *sw, int argc, char **argv);
void switch_def_method_huawei(const char *ignored);
// The pauses between the steps of a switch go through this hook; tests
// replace it to keep them out of wall-clock time.
extern unsigned (*sw_sleep_hook)(unsigned seconds);

// ---------------------------------------------------------------------------
// Switch configuration discovery (check.cpp).
// Puts the dongle's ids into the record of the switch file. 0 or -1.
int replace_ids(const char *switch_file, const char *vendor, const char *product);
// Prints the new special configuration file around the record of the switch
// file, with the target ids the switch produced.
void output_script(const char *switch_file, const char *dvendor, const char *dproduct,
                   const char *tvendor, const char *tproduct);
// Devices of the list with a matching interface line, counted over the whole
// list: a device is taken from its second matching line on. At most max go
// to out; the number found.
int devices_from_second_line(const char *list, sw_usb_ids_t *out, int max,
                             int (*test)(const char *line));
// Tries the records of cfg_file on the dongle; 0 when one worked and the new
// file was printed, -1 at the end of the file.
int check_for_template_file(switch_mngr_t *sw, const char *cfg_file, const char *vendor,
                            const char *product);
void switch_mngr_check(switch_mngr_t *sw);

// ---------------------------------------------------------------------------
// Modem ids for the serial driver (ids.cpp).
//
// An id list: ids of exactly four hexadecimal digits, comma-separated; the
// vendor and product lists always hold the same number of ids.
#define SW_IDS_LIST_SIZE 8192

struct sw_id_lists_t {
    char vendor[SW_IDS_LIST_SIZE];
    char product[SW_IDS_LIST_SIZE];
    int count;
};

// 1 when text is exactly four hexadecimal digits.
int sw_id_is_valid(const char *text);
// Appends one record's ids: the vendor once per product of the product text
// (a comma-separated list). 0, or -1 (nothing appended) when an id is not
// four hexadecimal digits or the lists would overflow.
int cat_id_to_idbuf(sw_id_lists_t *ids, const char *vendor, const char *products);
// The ids of every record of cfg_file (its target ids, else its default
// ids). 0; a missing file adds nothing.
int find_tty_ids_from_cfg_file(const char *cfg_file, sw_id_lists_t *ids);
// "idVendor:<vendors> idProduct:<products>" into out. Its length, 0 when
// the lists are empty, -1 when it does not fit.
int sw_ids_text(const sw_id_lists_t *ids, char *out, int size);
// The driver's list as read from "/proc/usb_modem_id": a first line, then
// "(vendor,product)" groups. 0, or -1 when the text holds a bad group or
// does not fit the lists.
int change_id_output_format(const char *text, sw_id_lists_t *ids);
// Adds one device's ids to the driver's list. 0, or -1 when nothing was
// written.
int cat_ids_to_driver(const char *vendor, const char *product);

// ---------------------------------------------------------------------------
// The end of a switch loop (loop.cpp).
#define SW_LOOP_FILE "/var/3gppp/.switch_loop"
#define SW_LOOP_MAX 3       // switches of one dongle ...
#define SW_LOOP_WINDOW 600  // ... in this many seconds
#define SW_LOOP_KEY_SIZE 64

// The USB port ("2-1.3") of the first plugged device of these ids; "" none.
void sw_device_port(const char *vendor, const char *product, char *out, int size);
// "<vendor>:<product>@<port>" ("-" for an unknown port).
void sw_loop_key(const char *vendor, const char *product, const char *port, char *key, int size);
// 1 when the dongle may be switched (with count set, the switch is counted),
// 0 when it was switched SW_LOOP_MAX times in the window: the first such
// refusal with count set tells the upper module "switchfail".
int sw_loop_take(const char *vendor, const char *product, const char *port, int count);
// The clock of the counts (seconds); tests replace it.
extern long (*sw_clock_hook)(void);
