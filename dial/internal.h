// What the files of dial/ share: the dial manager's record and the helpers
// of the state machine and of pppd's callbacks.
#pragma once

#include <sys/time.h>

#include "dial/dial.h"
#include "framework/cdmg.h"

// The dial status record.
struct dial_stat_t {
    int stat;                   // DAIL_STAT_*
    struct timeval stat_time;   // time of day of the last change, 0 when unknown
    int chat_pid;               // running chat task, 0 when none
    timer_handle_t chat_timer;  // chat watchdog, 0 when none
};

struct dial_mngr_t {
    mngr_t *mngr;        // back pointer to the root (first field)
    int demand;          // the current dial is a dial on demand
    int chat_at_pppd;    // "-m" given or the data port known
    int delay;           // seconds of the pending delayed dial
    int undial_flag;     // an undial was requested and wins over every dial step
    char cmd[1024];      // the stored dial request, joined
    int againdial_count; // failed dials and lost links in a row: the back-off
    int argc;            // the stored request, split again (words point into cmd)
    char *argv[CDMG_ARGV_SIZE];
    dial_stat_t *stat;   // points at stat_blk
    dial_stat_t stat_blk;
    int dial_id;         // number of the current dial; reports of older dials are stale
    int link_lost;       // the link watch has reported the link's end (before ip-down)
    // A pppd start waiting for an older pppd to end (the daemon's loop goes
    // on meanwhile): the dial it is for, its demand mode, seconds waited.
    int pppd_pending;
    int pppd_pending_id;
    int pppd_pending_demand;
    int pppd_waited_s;
    int kept;            // the stored request waits for the modem to be ready
};

extern const char *const dial_stat_names[4];

// The daemon's dial manager, none outside the daemon or before it exists.
dial_mngr_t *dial_mngr_of_daemon(void);

void change_dial_stat(dial_stat_t *st, int stat);
void dial_mngr_fix_stat(dial_stat_t *st);
int __dial_mngr_daemon_dial(dial_mngr_t *dial);
void __dial_mngr_daemon_undial(dial_mngr_t *dial);
void dial_mngr_process_againdial_timer(void *data);

// `ifconfig <g_3g_ifname>` into out: the count read (0: no interface), -1
// when ifconfig could not be run.
int dial_if_text(char *out, int size);
// Is the 3G link up: 1 when its interface is there and UP, 0 when it is not
// there or not UP (pppd still negotiating: no dialled link), -1 when ifconfig
// could not be run. The state fix, the waits and the link watch all ask this.
int dial_link_is_up(void);

// Sends " <cmd>  --dialid=<id>" to the daemon (id < 0: no option).
void dial_report(const char *cmd, int id);
// 1 when the report's "--dialid" names an older dial than the current one.
int dial_report_is_stale(const dial_mngr_t *dial, char **argv);

// SIGTERM to every pppd started with our options file; with wait_ms > 0 it
// waits that long for them to end and kills what is left with SIGKILL.
// Returns the number of pppd processes found.
int dial_mngr_stop_pppd(int wait_ms);

// 1 when text is a dotted IPv4 address ("a.b.c.d", each 0-255).
int dial_is_ipv4(const char *text);
