// The root object of a process and its eight sub-objects.
//
// All modem-related state hangs off one mngr_t, reachable through `mn`. The
// daemon builds a root with every sub-object at start; a command-line process
// builds, on first need, a root with only the sub-objects its command uses
// (mngr_start with a mask). Modules reach each other through the root.
//
// Sub-object convention, for each <type> below:
//   - its record's FIRST field is the back pointer `mngr_t *mngr;` (the root
//     sets it generically in __mngr_init);
//   - <type>_new(root): allocates a zeroed record, sets the back pointer and
//     calls <type>_init; none on failure;
//   - <type>_init(obj): clears the record's own state, keeps the back
//     pointer, does the type's start-up;
//   - <type>_free(obj): releases the record.
// Each type is defined in its home folder (modem/, at/, param/, switch/,
// dial/, conncheck/, wan/); until it is, weak stand-ins make _new return none.
#pragma once

struct mngr_t;
struct modem_t;
struct at_t;
struct param_t;
struct pin_mngr_t;
struct switch_mngr_t;
struct dial_mngr_t;
struct conn_mngr_t;
struct wan_mngr_t;

// Sub-object bits of subs_mask.
enum {
    MNGR_SUB_MDM = 0x01,
    MNGR_SUB_AT = 0x02,
    MNGR_SUB_PAR = 0x04,
    MNGR_SUB_PIN = 0x08,
    MNGR_SUB_SW = 0x10,
    MNGR_SUB_DIAL = 0x20,
    MNGR_SUB_CNN = 0x40,
    MNGR_SUB_WAN = 0x100,
    MNGR_SUB_ALL = 0x17f,
};

struct mngr_t {
    modem_t *mdm;
    at_t *at;
    param_t *par;
    pin_mngr_t *pin;
    switch_mngr_t *sw;
    dial_mngr_t *dial;
    conn_mngr_t *cnn;
    wan_mngr_t *wan;
    unsigned subs_mask;
    int unplug_done;
    int is_daemon;
    int subs_created;
    int do_switch_end;
    int self_pid;
    int daemon_pid;
    int do_hotplug;
    int do_switch;
    int do_get_struct;
    int do_get_status;
    int do_demand_wait;
    char hotplug_result[80];
};

extern mngr_t *mn;

mngr_t *mngr_new(unsigned mask);
void mngr_create_subs(mngr_t *root, unsigned mask);
void __mngr_create_subs(mngr_t *root);
int mngr_init(mngr_t *root);
void __mngr_init(mngr_t *root);
void __mngr_free(mngr_t *root);
void mngr_free(mngr_t *root);
// Creates the root at *where unless one exists (a different mask is not
// applied). 0, or -1 with a diagnostic when the root cannot be created.
int mngr_start(mngr_t **where, unsigned mask);

modem_t *modem_new(mngr_t *root);
void modem_init(modem_t *obj);
void modem_free(modem_t *obj);
at_t *at_new(mngr_t *root);
void at_init(at_t *obj);
void at_free(at_t *obj);
param_t *param_new(mngr_t *root);
void param_init(param_t *obj);
void param_free(param_t *obj);
pin_mngr_t *pin_mngr_new(mngr_t *root);
void pin_mngr_init(pin_mngr_t *obj);
void pin_mngr_free(pin_mngr_t *obj);
switch_mngr_t *switch_mngr_new(mngr_t *root);
void switch_mngr_init(switch_mngr_t *obj);
void switch_mngr_free(switch_mngr_t *obj);
dial_mngr_t *dial_mngr_new(mngr_t *root);
void dial_mngr_init(dial_mngr_t *obj);
void dial_mngr_free(dial_mngr_t *obj);
conn_mngr_t *conn_mngr_new(mngr_t *root);
void conn_mngr_init(conn_mngr_t *obj);
void conn_mngr_free(conn_mngr_t *obj);
wan_mngr_t *wan_mngr_new(mngr_t *root);
void wan_mngr_init(wan_mngr_t *obj);
void wan_mngr_free(wan_mngr_t *obj);

// The dial manager's start-up in the daemon: nothing is dialled yet, so a
// pppd still running with the options file was left by a daemon that died;
// it is stopped. Defined in dial/.
void dial_mngr_daemon_start(dial_mngr_t *dial);

// The WAN manager's start-up in the daemon: empty the WAN table and ask the
// upper module for every connection ("getconns"). Defined in wan/.
void wan_mngr_to_get_conns(wan_mngr_t *wan);
