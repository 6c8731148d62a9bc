// Dial parameters: what a dial needs (APN, number, user, password, idle,
// demand, SIM codes, network type), the provider table that completes empty
// values from the SIM's operator code, and the pppd options file.
#pragma once

#include <cstddef>
#include <cstdint>

struct mngr_t;
struct modem_t;

// Storage of the values; items share it where they name the same value.
struct param_val_t {
    char apn[80];
    char demand[10];
    char dialdelay[33];
    char idle[32];
    char username[80];
    char password[80];
    char pin[10];
    char puk[10];
    char newpin[10];
    char number[80];
    char lock[3];
    char mtu[30];
};

// One named item: its name and where its value lives (size with the NUL).
struct param_item_t {
    char name[32];
    char *value;
    int size;
};

constexpr int PARAM_ITEM_MAX = 35;

struct param_t {
    mngr_t *mngr; // back pointer to the root (first field)
    char nt[32];  // network type, kept in step with the modem's
    param_item_t items[PARAM_ITEM_MAX]; // ends at the first empty name
    param_val_t val;
};

// A provider record (text fields NUL-terminated at these widths).
struct provider_t {
    char code[80];     // MCC+MNC, "default" in the last record
    int32_t vendor_id; // -1: any
    int32_t product_id;
    char nt[32];
    char carrier[80];
    char apn[80];
    char number[32];
    char user[80];
    char password[80];
};

constexpr int PROVIDER_COUNT = 41;    // 40 operator records + the default record
constexpr int PROVIDER_OPERATORS = 40;

// The built-in provider table (param_provider.cpp).
const provider_t *param_provider_table(void);

// Lifecycle (sub-object convention of the root).
param_t *param_new(mngr_t *mngr);
void param_init(param_t *par);
void param_free(param_t *par);

// Reads every item from the options "--<name>=<value>" in table order.
int param_get_from_user(param_t *par, int argc, char **argv);
// Copies the value of the first item called name (empty when none).
int param_get_item(param_t *par, const char *name, char *out, int size);
// Completes empty APN, number, user name and password from the provider table.
int param_get(param_t *par);
// Takes APN, number, user name, password and network type from the provider table.
int param_get_default(param_t *par);
// Provider lookup for the modem's operator code and USB ids: 0, or -1 when
// the default record is used (*rec is set in both cases).
int modem_search_provider(modem_t *mdm, const provider_t **rec);
// Replaces the first occurrence of each placeholder (@apn@, @number@, ...).
int param_replace_var(param_t *par, char *text, int size);
// Prints the parameters on standard output (password masked).
void param_show(param_t *par);
// Writes the default-settings text into buf.
int param_show_default(param_t *par, char *buf, int size);
// Writes /var/3gppp/pppd.cfg (mode 0600). -1 when it could not be written
// whole (no room on /var, ...): then no options file is left.
int param_product_pppd_cfg(param_t *par, int chat_in_pppd);
// The folder of the scripts named by the options file's ip-up-script and
// ip-down-script lines (an absolute path, taken under CELLD_ROOT); empty (the
// default): no such lines, pppd runs /etc/ppp/ip-up and ip-down.
extern const char *g_param_ppp_scripts;
int param_for_hotplug_notify(int value);
