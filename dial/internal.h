// What the files of dial/ share: the dial manager's record and the helpers
// of the state machine and of pppd's callbacks.
#pragma once

#include <sys/time.h>

#include "dial/dial.h"
#include "framework/cdmg.h"
#include "framework/notify.h"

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
    // pppd's life (PPPD_*), the dial it is for and its demand mode; while
    // an older pppd is stopped before a new start (the daemon's loop goes on
    // meanwhile), the seconds waited.
    int pppd;
    int pppd_id;
    int pppd_demand;
    int pppd_waited_s;
    int kept;            // the stored request waits for the modem to be ready
    int undial_pid;      // the undial's wait task, 0 when none
};

// pppd's life as the daemon's dial manager sees it.
enum pppd_life_t {
    PPPD_NONE = 0,  // none of ours
    PPPD_STARTING,  // started, its link not up yet
    PPPD_RUNNING,   // its link is up (or its demand interface waits for traffic)
    PPPD_STOPPING,  // an older pppd is being stopped before a new one starts
};

// ---------------------------------------------------------------------------
// The reactions (dial/react.cpp).

enum dial_event_t : unsigned char {
    DIAL_EV_REQUEST,        // a dial request in the daemon, its words stored
    DIAL_EV_REFUSED,        // a dial request refused for its values
    DIAL_EV_START,          // the stored request is carried out now
    DIAL_EV_UNDIAL,         // an undial request (or one pending at the link's start)
    DIAL_EV_LINKUP,         // ip-up ("linkup")
    DIAL_EV_LINKDOWN,       // ip-down ("linkdown")
    DIAL_EV_WATCH,          // the link watch looks at the interface
    DIAL_EV_DEMANDOK,       // the demand interface is up ("demandok")
    DIAL_EV_DEMANDFAIL,     // "demandfail" or the demand watchdog
    DIAL_EV_DIALFAIL,       // the dial failed ("dialfail", the chat's time-out)
    DIAL_EV_UNDIALOK,       // the undial is done ("undialok")
    DIAL_EV_RETRY,          // the retry timer
    DIAL_EV_MODEM_READY,    // the hotplug announced the modem
    DIAL_EV_MODEM_UNREADY,  // the hotplug ended without a ready modem
    DIAL_EV_PPPD_TICK,      // a second more of stopping an older pppd
};

// The conditions a reaction depends on, read once per event.
struct dial_ctx_t {
    int stat;        // DAIL_STAT_*
    int demand;      // the current dial is on demand
    int undial;      // an undial was asked for
    int present;     // the dongle is there
    int ready;       // the modem is ready to dial (PIN and network)
    int searching;   // a hotplug task is searching the network
    int kept;        // a request waits for the modem
    int link_lost;   // the watch has reported the link's end already
    int link_up;     // the 3G link is up: 1, 0, -1 not looked at or not known
    int pppd_stopping, pppd_stale, pppd_left, pppd_waited;  // the older pppd's stop
};

constexpr int DIAL_KEEP = -1;  // a row's state or link value: unchanged
constexpr int DIAL_NO_TEXT = -1;  // a row that tells the upper module nothing

// Timers of a row: deleted before the state changes, armed after.
enum : unsigned {
    DT_DEL_DIAL = 1u << 0,     // the dial timers (dial_mngr_del_timers)
    DT_DEMAND_STOP = 1u << 1,  // the demand watchdog
    DT_DEL_RETRY = 1u << 2,    // the retry and the WAN policy's manual dial timer
    DT_RETRY = 1u << 3,        // the retry, after the back-off
    DT_WATCH = 1u << 4,        // the link watch
    DT_PPPD_TICK = 1u << 5,    // the next second of an older pppd's stop
};
// Steps of a row, in the order carried out.
enum : unsigned {
    DX_STOP_PPPD = 1u << 0,        // SIGTERM to our pppd
    DX_HANGUP = 1u << 1,           // hang the modem up when it is there
    DX_NEW_DIAL = 1u << 2,         // a new dial number; the request is no longer kept
    DX_CLEAR_UNDIAL = 1u << 3,
    DX_LINK_SEEN = 1u << 4,        // link_lost = 0
    DX_LINK_LOST = 1u << 5,        // link_lost = 1
    DX_KEEP = 1u << 6,             // the request is kept for the modem
    DX_DROP_KEPT = 1u << 7,
    DX_PPPD_NONE = 1u << 8,
    DX_PPPD_RUNNING = 1u << 9,
    DX_TEXT_FIRST = 1u << 10,      // the text before the state and link value
    DX_TEXT_DNS = 1u << 11,        // the text and the link value carry the DNS servers
    DX_DEMAND_DNS = 1u << 12,      // the link value carries the demand placeholders
    DX_RUN_UNDIAL = 1u << 13,      // the `undial` command, after the link value
    DX_PPPD_KILL = 1u << 14,       // SIGKILL to the older pppd
    DX_REPORT_UNDIALOK = 1u << 15, // "undialok" for this dial to the daemon
    DX_PPPD_START = 1u << 16,      // the pppd start that waited
    DX_DO_UNDIAL = 1u << 17,       // stop pppd and the chat task
    DX_UNDIAL = 1u << 18,          // then the undial event
    DX_START = 1u << 19,           // then the start event
    DX_REQUEST = 1u << 20,         // the stored request, now or after its delay
    DX_DIAL = 1u << 21,            // the dial body with the stored words
};

struct dial_row_t {
    dial_event_t ev;
    signed char next;      // DAIL_STAT_* or DIAL_KEEP
    signed char link;      // WAN_S_* for the 3G connection, or DIAL_KEEP
    unsigned char timers;  // DT_*
    bool (*when)(const dial_ctx_t &);
    signed char text;      // notify_text_t to the upper module, or DIAL_NO_TEXT
    unsigned act;          // DX_*
    const char *why;       // the log line, "" none

    // Written in reading order: event, condition, state, link, text, timers,
    // steps, log line.
    constexpr dial_row_t(dial_event_t e, bool (*w)(const dial_ctx_t &), int n, int l, int t, unsigned tm,
                         unsigned a, const char *y)
        : ev(e), next((signed char)n), link((signed char)l), timers((unsigned char)tm), when(w), text((signed char)t), act(a),
          why(y)
    {
    }
};

// The one entry of the reactions: reads the conditions, takes the first
// matching row of the event and carries it out. dns ("a,b") for linkup.
void dial_mngr_event(dial_mngr_t *dial, dial_event_t ev, const char *dns = nullptr);
// The row an event takes in a context (none: no row), and the table.
const dial_row_t *dial_react_row(dial_event_t ev, const dial_ctx_t &x);
const dial_row_t *dial_react_rows(int *count);

// The conditions, each answered by one function.
int dial_modem_present(void);
int dial_modem_ready(void);
int dial_hotplug_searching(void);

extern const char *const dial_stat_names[4];

// The daemon's dial manager, none outside the daemon or before it exists.
dial_mngr_t *dial_mngr_of_daemon(void);

// The one writer of the dial state: the state (DIAL_KEEP: unchanged) with
// its time stamp and log line, and the 3G connection's link value (DIAL_KEEP:
// unchanged; by default the one a dial or undial under way shows), with the
// DNS servers ("a,b") when given.
constexpr int DIAL_LINK_OF_STAT = -2;
void change_dial_stat(dial_stat_t *st, int stat, int link = DIAL_LINK_OF_STAT, const char *dns = nullptr);
void dial_mngr_fix_stat(dial_stat_t *st);
int __dial_mngr_daemon_dial(dial_mngr_t *dial);
void __dial_mngr_daemon_undial(dial_mngr_t *dial);
void dial_mngr_process_againdial_timer(void *data);
// The stored request: now, or after its "--delay".
void dial_mngr_start_request(dial_mngr_t *dial);
// The dial body with the stored words.
void dial_mngr_dial_stored(dial_mngr_t *dial);
// Starts pppd and the task that waits for its link.
void dial_mngr_start_pppd(int demand, int id);
// The older pppd's stop: a tick every second until it has ended.
#define DIAL_PPPD_STOP_TOKEN "dial_mngr_pppd_stop_timer"
void dial_pppd_stop_start(dial_mngr_t *dial);
// pppd processes with our options file; SIGKILL to them.
int dial_pppd_count(void);
void dial_pppd_kill(void);

// `ifconfig <g_3g_ifname>` into out: the count read (0: no interface), -1
// when ifconfig could not be run.
int dial_if_text(char *out, int size);
// Is the 3G link up: 1 when its interface is there and UP, 0 when it is not
// there or not UP (pppd still negotiating: no dialled link), -1 when ifconfig
// could not be run. The state fix, the waits and the link watch all ask this.
int dial_link_is_up(void);

// Sends " <cmd>  --dialid=<id>" to the daemon (id < 0: no option); from the
// dial's and the undial's wait tasks also "--pid=<the task's pid>".
void dial_report(const char *cmd, int id);
// 1 when the report's "--dialid" names an older dial than the current one.
int dial_report_is_stale(const dial_mngr_t *dial, char **argv);
// Also stale: a report with a pid that is not the task of *slot. A report
// taken clears the slot.
int dial_task_report_is_stale(const dial_mngr_t *dial, int *slot, char **argv);

// SIGTERM to every pppd started with our options file; with wait_ms > 0 it
// waits that long for them to end and kills what is left with SIGKILL.
// Returns the number of pppd processes found.
int dial_mngr_stop_pppd(int wait_ms);

// 1 when text is a dotted IPv4 address ("a.b.c.d", each 0-255).
int dial_is_ipv4(const char *text);
