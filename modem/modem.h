// The modem: the record of the plugged USB modem, its discovery through sysfs,
// the choice of control and data ports, the AT queries and the state texts
// they produce, the saved-record files that carry the record from a task to
// the daemon, the status and information texts, and the dongle filter.
//
// The record is private to its process: the daemon and each task it forks
// work on their own copy; a task hands its copy to the daemon through the
// three files of modem_write_info()/modem_read_info().
#pragma once

#include <cstddef>
#include <cstdint>

struct mngr_t;
struct at_t;

// ---------------------------------------------------------------------------
// The record.
//
// The private block is saved byte for byte (".__mdm"), so its field widths are
// a file format: 3452 bytes, no padding, 32-bit integers in the machine's byte
// order. The layout is checked below at compile time.

#define MODEM_TTY_CACHE_NUM 16
#define MODEM_TTY_LEN 128

struct modem_csq_t {
    char rssi[32];
    char ber[32];
};

struct modem_priv_t {
    char tty_cache[MODEM_TTY_CACHE_NUM][MODEM_TTY_LEN];  // AT ttys, discovery order
    char dev_path[256];        // sysfs directory of the USB device
    char ctrl_tty[128];        // control port
    char ip_tty[128];          // data port, empty until chosen
    int32_t major;
    int32_t minor;
    char manufacturer[128];
    char product[128];
    char nt[32];               // network type text
    char provider_code[32];    // MCC+MNC, or two TABs when unknown
    char identify[112];        // model (at most 31 used)
    char imei[80];
    char imsi[16];
    char charge[12];
    modem_csq_t csq;
    char reginfo[80];
    char pininfo[80];
    char lockinfo[32];
    char connect_rate[64];
    int32_t struct_time;       // seconds of the system clock, last refresh
    int32_t pin_retry;
    int32_t puk_retry;
    int32_t chg_pin_retry;
    int32_t lock_retry;
    int32_t hangup_busy;
};

#define MODEM_PRIV_SIZE 3452
static_assert(sizeof(modem_priv_t) == MODEM_PRIV_SIZE, "private block is a file format");
static_assert(offsetof(modem_priv_t, dev_path) == 2048, "layout");
static_assert(offsetof(modem_priv_t, major) == 2560, "layout");
static_assert(offsetof(modem_priv_t, manufacturer) == 2568, "layout");
static_assert(offsetof(modem_priv_t, nt) == 2824, "layout");
static_assert(offsetof(modem_priv_t, identify) == 2888, "layout");
static_assert(offsetof(modem_priv_t, imsi) == 3080, "layout");
static_assert(offsetof(modem_priv_t, csq) == 3108, "layout");
static_assert(offsetof(modem_priv_t, reginfo) == 3172, "layout");
static_assert(offsetof(modem_priv_t, connect_rate) == 3364, "layout");
static_assert(offsetof(modem_priv_t, struct_time) == 3428, "layout");
static_assert(offsetof(modem_priv_t, hangup_busy) == 3448, "layout");

struct modem_t {
    mngr_t *mngr;          // back pointer to the root (first field of every sub-object)
    int idProduct;         // USB ids, 0 when unknown
    int idVendor;
    int status;            // 1: a supported modem is found and set up
    modem_priv_t *priv;    // always points at blk
    modem_priv_t blk;      // the private block, in the same allocation
};

modem_t *modem_new(mngr_t *mngr);
void modem_init(modem_t *mdm);
void modem_free(modem_t *mdm);
int modem_valid_check(modem_t *mdm);

// ---------------------------------------------------------------------------
// Discovery.
//
// Only the ttys of the dongle are probed with AT: those on the USB device of
// the last hotplug event (or behind it, when it is a hub) when it named one,
// else those whose USB interface
// is driven by a modem driver (option, qcserial, sierra, the generic USB
// serial driver, cdc_acm, the router's own USB-modem driver) or shows no
// driver (kernels before 2.6.22); never a device whose ids the integrator
// excluded in MODEM_EXCLUDE_FILE ("(VID,PID)" groups, "(VID,*)" for every
// product of a vendor).
#define MODEM_EXCLUDE_FILE "/etc/celld/exclude_ids"
// cdc_acm drives modems and development boards, GPS receivers and other
// serial gadgets alike: a cdc_acm tty is probed only when its device is
// known to be a modem, by the switch records' ids (their target ids, else
// their default ids), the USB-modem driver's list MODEM_ID_FILE, or the
// integrator's MODEM_ACM_FILE ("(VID,PID)" groups, "(VID,*)", or "(*,*)"
// for every cdc_acm device).
#define MODEM_ACM_FILE "/etc/celld/acm_modem_ids"
#define MODEM_ID_FILE "/proc/usb_modem_id"
// Takes the USB device of a hotplug event: its sysfs path, with or without
// "/sys" ("/devices/.../usb1/1-1", or a path at or below one of its
// interfaces: ".../1-1:1.0", ".../1-1:1.0/ttyUSB0/tty/ttyUSB0");
// null or empty forgets it. 0, or -1 for a path outside /sys/devices (then
// none is kept).
int modem_set_usb_device(const char *devpath);
// 1 when the tty (a name of /sys/class/tty) belongs to the dongle, as above.
int modem_tty_is_dongle(const char *tty);
int modem_search(modem_t *mdm);
int modem_get_attr_dir(const char *tty, char *out, int size);
int modem_is_exist_tty(modem_t *mdm);
int modem_phone_init(modem_t *mdm);
int modem_get_serial_id(modem_t *mdm, int *vendor, int *product);

// ---------------------------------------------------------------------------
// Control and data ports.
int get_tty_by_at(modem_t *mdm, int key, char *out, int size);  // key: AT_CTL_TTY or AT_IP_TTY
int get_ctrl_tty_by_at(modem_t *mdm);
int modem_select_ctrl_tty(modem_t *mdm);
int modem_set_ctrl_port(modem_t *mdm, const char *tty);
int modem_get_ctrl_port(modem_t *mdm, char **tty);
int get_ip_port_by_at(modem_t *mdm);
int modem_get_ip_port(modem_t *mdm, char **tty);
void chang_ctrl_tty(modem_t *mdm);
void modem_decide_data_tty(modem_t *mdm);
int tty_chat(const char *tty);
int modem_try_chat(modem_t *mdm);
int modem_do_chat(modem_t *mdm, int skip);

// ---------------------------------------------------------------------------
// State texts. They are compared by substring across the system and shown to
// users unchanged.
#define MODEM_REG_NOT_REGISTERED "NETWORK NOT REGISTERED!"
#define MODEM_REG_HOME "NETWORK REGISTERED, HOME NETWORK!"
#define MODEM_REG_SEARCHING "SEARCHING NETWORK!"
#define MODEM_REG_DENIED "NETWORK REGISTRATION DENIED"
#define MODEM_REG_UNKNOWN "UNKOWN NETWORK"
#define MODEM_REG_ROAMING "NETWORK  REGISTERED ROAMING"
#define MODEM_REG_IGNORE "NETWORK SEARCH IGNORE"
#define MODEM_REG_START_SEARCH "START SEARCHING NETWORK..."
#define MODEM_REG_NOT_FIND "NETWORK NOT FIND!"

#define MODEM_PIN_READY "PIN READY"
#define MODEM_PIN_NEED_PIN "NEED PIN CODE!"
#define MODEM_PIN_NEED_PUK "NEED PUK CODE!"
#define MODEM_PIN_NO_SIM "SIM CARD INVALID OR NO SIM CARD!"

#define MODEM_LOCK_ENABLE "lock enable"
#define MODEM_LOCK_DISABLE "lock disable"

// Registration state <stat> 0..5 of +CREG, in order.
extern const char *const modem_reg_texts[6];

int modem_pin_is_ready(modem_t *mdm);
int modem_reg_is_ready(modem_t *mdm);
int modem_is_ready(modem_t *mdm);

// ---------------------------------------------------------------------------
// Queries (one AT key each). `out`, when given, receives the address of the
// record field named.
int modem_get_reg_info(modem_t *mdm, char **out);
int modem_get_pin_info(modem_t *mdm, char **out);
int modem_get_lock_info(modem_t *mdm, char **out);
int modem_set_pin_retry_t(modem_t *mdm);
int modem_set_puk_retry_t(modem_t *mdm);
int modem_chg_pin_retry_t(modem_t *mdm);
int modem_set_lock_retry_t(modem_t *mdm);
int modem_set_pin(modem_t *mdm);
int modem_set_puk(modem_t *mdm);
int modem_set_lock(modem_t *mdm);
int modem_chg_pin(modem_t *mdm);
int modem_set_cmee_to_numeric(modem_t *mdm);
int modem_get_imsi(modem_t *mdm, char **out);
int modem_get_imei(modem_t *mdm, char **out);
int modem_get_id(modem_t *mdm, char **out);
int modem_get_charge(modem_t *mdm, char **out);
int modem_get_prd(modem_t *mdm, char **out);
int modem_get_csq(modem_t *mdm, char **out);
int modem_set_network_mode(modem_t *mdm);
int modem_search_init(modem_t *mdm);
int modem_hangup(modem_t *mdm);

int modem_set_reg_info(modem_t *mdm, const char *text);
int modem_set_pin_info(modem_t *mdm, const char *text);
void modem_proccess_at_error(modem_t *mdm, const char *answer);
int modem_get_lock_retry_time(modem_t *mdm, const char *which, int refresh);
int modem_get_nt(modem_t *mdm, char **out);
int modem_fix_nt(modem_t *mdm);
void modem_nt_from_provider(modem_t *mdm);
int modem_wait_search_nt(modem_t *mdm);
int asyn_modem_hangup(modem_t *mdm);

// Signal texts: rssi "%ddBm" (2v-113) or "unknown" for 99; ber "%d" or
// "unknown". The values are read as C integer literals ("010" is 8).
void modem_csq_texts(const char *rssi_in, const char *ber_in, modem_csq_t *csq);

// The registration wait sleeps through this hook; tests replace it to keep
// the 5, 10, 15 ... second back-off out of wall-clock time.
extern unsigned (*modem_sleep_hook)(unsigned seconds);

// ---------------------------------------------------------------------------
// Saved record files (/var/3gppp): ".mn" (180 bytes, root image; bytes 96-175
// hotplug_result), ".mdm" (20 bytes, header), ".__mdm" (3452 bytes, block).
#define MODEM_MN_FILE "/var/3gppp/.mn"
#define MODEM_MDM_FILE "/var/3gppp/.mdm"
#define MODEM_PRIV_FILE "/var/3gppp/.__mdm"
#define MODEM_MN_IMAGE_SIZE 180
#define MODEM_MDM_IMAGE_SIZE 20
#define MODEM_MN_RESULT_OFF 96
#define MODEM_MN_RESULT_LEN 80

// Images, built field by field so that they are the same on every host of
// the same byte order. Link fields are written as 0.
void modem_pack_hdr(const modem_t *mdm, unsigned char out[MODEM_MDM_IMAGE_SIZE]);
void modem_unpack_hdr(modem_t *mdm, const unsigned char in[MODEM_MDM_IMAGE_SIZE]);
void modem_pack_priv(const modem_priv_t *priv, unsigned char out[MODEM_PRIV_SIZE]);
void modem_unpack_priv(modem_priv_t *priv, const unsigned char in[MODEM_PRIV_SIZE]);
void modem_pack_mn(const mngr_t *mngr, unsigned char out[MODEM_MN_IMAGE_SIZE]);

void modem_write_info(void);
// Loads what a task saved (and removes the files): 0 when the modem's record
// was there, -1 when it was not and the modem was left as it is.
int modem_read_info(mngr_t *mngr);

// ---------------------------------------------------------------------------
// Status and information.
int modem_show_status(modem_t *mdm, char *buf, int size);
int modem_get_struct(modem_t *mdm, int type);
void modem_search_info(modem_t *mdm);
void modem_show(modem_t *mdm, char *buf, int size);
void modem_info(modem_t *mdm);

// ---------------------------------------------------------------------------
// Dongle filter: the daemon's policy, not saved.
enum modem_filter_action_t {
    MODEM_FILTER_ACTION_ALLOW = 0,
    MODEM_FILTER_ACTION_PROHIBIT = 1,
};

struct modem_filter_t {
    modem_filter_action_t action;
    char ids[800];
    char provider[32];
    char nettype[32];
};

extern modem_filter_t g_modem_filter;

int modem_filter_is_allow(const char *vendor, const char *product);
void modem_filter_for_ids(const char *vendor, const char *product, int *verdict);
void modem_filter_for_network(const char *vendor, const char *product, int *verdict);
void modem_filter_for_nettype(const char *vendor, const char *product, int *verdict);
