// The WAN manager inside wan/ (and its tests): the connection table, the 3G
// configuration, the backup policy, network change and the WAN report.
#pragma once

#include "framework/timer.h"
#include "wan/wan.h"

struct mngr_t;

// One WAN connection of the router, as the upper module reports it.
struct wan_conn_t {
    char ifname[32];
    char wanname[80];   // name and key in the table
    char wanalias[128];
    char nexthop[24];
    char dns[80];       // "x.x.x.x,y.y.y.y"
    int link;           // WAN_S_*
    int demand;
    int added, deleted; // marks of a record handed to a notification
    wan_conn_t *next;
};

// The 3G configuration set by `wancfginfo`.
struct wan_cfg_t {
    unsigned char enable, autodial, manualdial, demand;
    char nettype[32];
    char username[80];
    char passwd[32];
    char idletime[32];
    char apn[80];
    char dialnumber[80];
    char dialdelay[32];
    char defaultwan[30];
    unsigned char pingenble;
    char pingintf[80];
    char ping_intf_used[80];
    char pingaddr[80];
    char pingperiod[32];
    char pingtimeout[32];
    char pingtolerance[32];
};

struct wan_state_t {
    wan_conn_t *conns;          // newest first
    wan_cfg_t cfg;
    wan_conn_t *old_conn;       // where traffic returns when 3G goes down
    wan_conn_t *real_conn;      // last connection the upper module confirmed
    int manual_dial;
    int ping_start, ping_ok, ping_fail;
    int need_decide, need_undial;
    int update, prev_update;
    int manual_req, dial_req, undial_req;
    int ntwk_num;               // sends left of the pending network change
    wan_conn_t *ntwk_conn;      // its connection
    timer_handle_t ntwk_timer;  // its resend timer
    // Kept by this implementation beyond the above:
    int undial_wanted;          // the last request was an undial: a 3G drop is not redialled
    int extra_delay;            // added to the next decision's delay
    int own_dial;               // the policy's own dial request is under way
    int wandial_prev_link;      // 3G link before `wandial` marked it 100/101
};

struct wan_mngr_t {
    mngr_t *mngr;
    wan_state_t *st;
    wan_state_t blk;
};

#define WAN_NTWK_TIMER "wan_mngr_ntwk_timer"
#define WAN_MANUAL_TIMER "wan_mngr_manual_dial_timer"
#define WAN_PING_TIMER "wan_mngr_timer_for_ping"
#define WAN_NTWK_SENDS 10
#define WAN_NTWK_PERIOD 3

// The daemon's WAN state (none without a WAN manager).
wan_state_t *wan_state(void);

// ---- table (table.cpp)
int wan_conn_is_up(const wan_conn_t *c);
int wan_is_3g_name(const char *name);
// The record named g_3g_wan_name, or none.
wan_conn_t *wan_mngr_3g_conn(wan_state_t *st);
wan_conn_t *wan_mngr_find_conn(wan_state_t *st, const char *name);
wan_conn_t *wan_mngr_connect_add(wan_state_t *st, wan_conn_t *rec);
void wan_mngr_del_conn(wan_state_t *st, wan_conn_t *rec);
void wan_mngr_del_all_wan(wan_state_t *st);
void wan_mngr_conn_notify(wan_state_t *st, wan_conn_t *prev);
void wan_mngr_config_notify(wan_state_t *st, const wan_cfg_t *prev);
int conn_can_ignore(const char *name);
void conn_dial_status_notify(const wan_conn_t *rec);
void wan_mngr_for_each_conn(void (*fn)(wan_conn_t *, void *), void *ctx);
// The up 3G connection (when g3 is given) and the first n up DSL connections
// (never a 3G record); returns the number of DSL connections stored.
int wan_mngr_get_conn_up(wan_conn_t **g3, wan_conn_t **dsl, int n);
// Appends " --<key>=<value>" to buf for an in-process command text. A value
// with blanks is quoted; one with a quote or a control character is refused
// (-1, nothing appended), so no value can turn into further options.
int wan_append_opt(char *buf, int size, const char *key, const char *value);

// ---- policy (policy.cpp)
void wan_mngr_dial_set(int dial);
// 0 when the dial or undial was asked of the dial manager, -1 when refused.
int wan_mngr_dial(int extra_delay, int dial);
void wan_mngr_conn_for_conn_notify(wan_state_t *st, wan_conn_t *prev);
void wan_mngr_connect_up(wan_state_t *st, wan_conn_t *prev);
void wan_mngr_connect_down(wan_state_t *st, wan_conn_t *prev);
void wan_mngr_ping_for_conn_notify(wan_state_t *st, wan_conn_t *prev);
void wan_mngr_dial_for_config_notify(wan_state_t *st, const wan_cfg_t *prev);
void wan_mngr_ping_for_config_notify(wan_state_t *st, const wan_cfg_t *prev);
void wan_mngr_conn_for_config_notify(wan_state_t *st, const wan_cfg_t *prev);
void wan_mngr_dial_for_update_notify(wan_state_t *st);
void wan_mngr_manual_dial_timer(void *data);
void wan_mngr_timer_for_ping(void *data);

// ---- network change and link check control (ntwk.cpp)
void wan_mngr_change_ntwk(wan_state_t *st, wan_conn_t *conn);
void wan_mngr_ntwk_timer(void *data);
// The upper module confirmed conn as the network in use.
void wan_mngr_send_ntwk_ok(wan_state_t *st, wan_conn_t *conn);
void wan_mngr_get_up_valid_conn(wan_conn_t *c, void *ctx);
int wan_mngr_get_ntwk(int argc, char **argv, char *out, int size);
void wan_mngr_set_ip_check(int start, const char *chtype);
// Forgets every reference to rec (before it is released).
void wan_mngr_forget_conn(wan_state_t *st, const wan_conn_t *rec);

// ---- report (report.cpp)
const char *wan_mngr_status_name(int link);
int wan_mngr_dump(int argc, char **argv, char *out, int size);
