// The SIM PIN manager: the pin, puk, cpin and lock commands. Each runs in the
// calling process, checks the SIM state first so that it never sends a code
// the SIM is not asking for, sends the code, lets the SIM settle, reads the
// state again and prints one short result. The codes live only in the dial
// parameters of the process; they are never printed, logged or saved.
#pragma once

struct mngr_t;

struct pin_mngr_priv_t {
    int unused;  // the manager keeps no state between calls
};

struct pin_mngr_t {
    mngr_t *mngr;  // back pointer to the root (first field)
    pin_mngr_priv_t priv;
};

pin_mngr_t *pin_mngr_new(mngr_t *mngr);
void pin_mngr_init(pin_mngr_t *pm);
void pin_mngr_free(pin_mngr_t *pm);

int pin_mngr_set_pin(pin_mngr_t *pm, int argc, char **argv);
int pin_mngr_set_puk(pin_mngr_t *pm, int argc, char **argv);
int pin_mngr_chg_pin(pin_mngr_t *pm, int argc, char **argv);
int pin_mngr_lock(pin_mngr_t *pm, int argc, char **argv);

int pin_mngr_needs_set_pin(pin_mngr_t *pm);
int pin_mngr_need_to_set_lock(pin_mngr_t *pm);
int pin_mngr_lock_setting_is_no_ok(pin_mngr_t *pm);
void pin_mngr_show_remain_setting_time(pin_mngr_t *pm, const char *type);

// Seconds the SIM is given to settle after a code was sent.
#define PIN_MNGR_SETTLE 5
