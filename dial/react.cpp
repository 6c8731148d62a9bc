// The dial manager's reactions. Every request, every report of pppd and of
// the dial's own tasks and timers comes here through dial_mngr_event(), once
// its handler has parsed it and dropped a stale one. The conditions are read
// once (dial_ctx_t); the first row of the reaction table that matches says
// what follows: the next dial state and the 3G link value (written together
// by change_dial_stat), the text to the upper module, the timers, and the
// steps that go with them.
#include <csignal>
#include <cstring>

#include "core/mngr.h"
#include "dial/internal.h"
#include "framework/cdmg.h"
#include "framework/notify.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "modem/modem.h"
#include "wan/wan.h"

static const char CELLD_UNIT[] = "celld-dial";

namespace {

constexpr int LINK_WATCH_S = 5;
constexpr int PPPD_TERM_WAIT_S = 3;
constexpr const char LINK_WATCH_TOKEN[] = "pppd_link_watch";

modem_t *root_modem(void)
{
    return mn ? mn->mdm : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// The conditions: each is answered here and nowhere else in dial/.

int dial_modem_present(void)
{
    modem_t *mdm = root_modem();
    return mdm && mdm->status == 1;
}

int dial_modem_ready(void)
{
    return modem_is_ready(root_modem());
}

int dial_hotplug_searching(void)
{
    return mn && mn->do_hotplug > 0;
}

static dial_ctx_t take_ctx(const dial_mngr_t *dial, dial_event_t ev)
{
    dial_ctx_t x;
    memset(&x, 0, sizeof x);
    x.stat = dial->stat->stat;
    x.demand = dial->demand;
    x.undial = dial->undial_flag;
    x.present = dial_modem_present();
    x.ready = dial_modem_ready();
    x.searching = dial_hotplug_searching();
    x.kept = dial->kept;
    x.link_lost = dial->link_lost;
    // Looking at the interface runs ifconfig: only where a row asks.
    x.link_up = -1;
    if ((ev == DIAL_EV_DIALFAIL && x.stat == DAIL_STAT_DAILED) ||
        (ev == DIAL_EV_WATCH && x.stat == DAIL_STAT_DAILED))
        x.link_up = dial_link_is_up();
    if (ev == DIAL_EV_PPPD_TICK) {
        x.pppd_stopping = dial->pppd == PPPD_STOPPING;
        x.pppd_stale = dial->pppd_id != dial->dial_id;
        x.pppd_waited = dial->pppd_waited_s;
        x.pppd_left = x.pppd_stopping && !x.pppd_stale && !x.undial ? dial_pppd_count() : 0;
    }
    return x;
}

// ---------------------------------------------------------------------------
// The reaction table, first matching row of the event wins.

#define WHEN(cond) [](const dial_ctx_t &x) -> bool { (void)x; return (cond); }

namespace {

bool always(const dial_ctx_t &x)
{
    (void)x;
    return true;
}

}  // namespace

namespace {

constexpr int K = DIAL_KEEP;
constexpr int UNDAIL = DAIL_STAT_UNDAIL, DAILING = DAIL_STAT_DAILING, DAILED = DAIL_STAT_DAILED,
              UNDAILING = DAIL_STAT_UNDAILING;

constexpr dial_row_t g_rows[] = {
    // ---- a dial request in the daemon (its words stored)
    {DIAL_EV_REQUEST, WHEN(!x.ready), K, K, DIAL_NO_TEXT, 0, DX_KEEP,
     "modem not ready, the dial request is kept"},
    {DIAL_EV_REQUEST, always, K, K, DIAL_NO_TEXT, 0, DX_REQUEST, ""},
    // ---- a request refused for its values: nothing is started
    {DIAL_EV_REFUSED, WHEN(x.stat != UNDAIL), K, K, DIAL_NO_TEXT, 0, 0, ""},
    {DIAL_EV_REFUSED, always, K, WAN_S_DISCONNECTED, NOTIFY_DIALFAIL, 0, DX_TEXT_FIRST, ""},
    // ---- the stored request is carried out (state fixed from the interface first)
    {DIAL_EV_START, WHEN(x.stat == DAILING), K, K, DIAL_NO_TEXT, 0, 0, "already in dialing"},
    {DIAL_EV_START, WHEN(x.stat == UNDAILING), K, K, DIAL_NO_TEXT, 0, 0, "in undialing"},
    {DIAL_EV_START, WHEN(x.stat == DAILED), K, K, DIAL_NO_TEXT, 0, 0, "have be dialed"},
    {DIAL_EV_START, always, DAILING, WAN_S_DIALING, DIAL_NO_TEXT, 0, DX_NEW_DIAL | DX_DIAL, ""},
    // ---- an undial request in the daemon (or one pending when the link came up)
    {DIAL_EV_UNDIAL, WHEN(x.stat == UNDAIL), K, WAN_S_DISCONNECTED, NOTIFY_UNDIALOK, 0, DX_TEXT_FIRST, ""},
    {DIAL_EV_UNDIAL, WHEN(x.stat == DAILING), K, K, DIAL_NO_TEXT, 0, 0, "in dialing"},
    {DIAL_EV_UNDIAL, WHEN(x.stat == UNDAILING), K, K, DIAL_NO_TEXT, 0, 0, "already undialing"},
    {DIAL_EV_UNDIAL, always, UNDAILING, WAN_S_UNDIALING, DIAL_NO_TEXT, 0, DX_DO_UNDIAL, ""},
    // ---- ip-up: "linkup"
    {DIAL_EV_LINKUP, WHEN(x.undial && x.demand), K, K, DIAL_NO_TEXT, DT_DEL_DIAL | DT_DEMAND_STOP,
     DX_CLEAR_UNDIAL | DX_UNDIAL, "link up while an undial is pending"},
    {DIAL_EV_LINKUP, WHEN(x.undial), DAILED, K, DIAL_NO_TEXT, DT_DEL_DIAL, DX_CLEAR_UNDIAL | DX_UNDIAL,
     "link up while an undial is pending"},
    {DIAL_EV_LINKUP, WHEN(x.demand), K, WAN_S_CONNECTED, NOTIFY_LINKUP, DT_DEL_DIAL | DT_DEMAND_STOP | DT_WATCH,
     DX_TEXT_DNS | DX_LINK_SEEN | DX_PPPD_RUNNING, ""},
    {DIAL_EV_LINKUP, always, DAILED, WAN_S_CONNECTED, NOTIFY_LINKUP, DT_DEL_DIAL | DT_WATCH,
     DX_TEXT_DNS | DX_LINK_SEEN | DX_PPPD_RUNNING, ""},
    // ---- ip-down: "linkdown"
    {DIAL_EV_LINKDOWN, WHEN(x.demand), K, WAN_S_CONNECTING, NOTIFY_DEMANDDOWN, 0, DX_TEXT_FIRST, ""},
    // The link watch has reported this end already.
    {DIAL_EV_LINKDOWN, WHEN(x.link_lost && x.stat == UNDAIL), K, K, DIAL_NO_TEXT, 0, DX_LINK_SEEN, ""},
    {DIAL_EV_LINKDOWN, always, UNDAIL, WAN_S_DISCONNECTED, NOTIFY_LINKDOWN, 0, DX_LINK_SEEN | DX_PPPD_NONE, ""},
    // ---- the link watch, every few seconds while a link is up or a demand
    // link waits: a pppd that died without ip-down took its interface along.
    // Not known (ifconfig could not run) counts as up.
    {DIAL_EV_WATCH, WHEN(x.stat != DAILED), K, K, DIAL_NO_TEXT, 0, 0, ""},
    {DIAL_EV_WATCH, WHEN(x.link_up != 0), K, K, DIAL_NO_TEXT, DT_WATCH, 0, ""},
    {DIAL_EV_WATCH, WHEN(x.demand), UNDAIL, WAN_S_DISCONNECTED, NOTIFY_DEMANDFAIL, 0, DX_HANGUP | DX_PPPD_NONE,
     "the interface is gone or down without ip-down: the link has ended"},
    {DIAL_EV_WATCH, always, UNDAIL, WAN_S_DISCONNECTED, NOTIFY_LINKDOWN, 0,
     DX_LINK_LOST | DX_HANGUP | DX_PPPD_NONE, "the interface is gone or down without ip-down: the link has ended"},
    // ---- "demandok": the demand link's interface is up, waiting for traffic
    {DIAL_EV_DEMANDOK, always, DAILED, WAN_S_CONNECTING, NOTIFY_DEMANDOK, DT_WATCH,
     DX_TEXT_FIRST | DX_DEMAND_DNS | DX_PPPD_RUNNING, ""},
    // ---- "demandfail" and the demand watchdog
    {DIAL_EV_DEMANDFAIL, WHEN(!x.undial && x.ready), K, K, DIAL_NO_TEXT, 0, 0, "demand failse"},
    {DIAL_EV_DEMANDFAIL, always, UNDAIL, WAN_S_DISCONNECTED, NOTIFY_DEMANDFAIL, 0,
     DX_RUN_UNDIAL | DX_HANGUP | DX_PPPD_NONE, ""},
    // ---- "dialfail": a failed dial leaves no pppd behind to come up later
    {DIAL_EV_DIALFAIL, WHEN(x.stat == DAILED && x.link_up == 1), K, K, DIAL_NO_TEXT, 0, 0,
     "dialfail while the link is up: ignored"},
    {DIAL_EV_DIALFAIL, WHEN(!x.present || (!x.ready && !x.searching)), UNDAIL, WAN_S_DISCONNECTED, NOTIFY_DIALFAIL,
     DT_DEL_RETRY, DX_TEXT_FIRST | DX_STOP_PPPD | DX_HANGUP | DX_PPPD_NONE, ""},
    // The dongle is there and a hotplug task is searching the network: not
    // ready for a moment only, so the dial is tried again.
    {DIAL_EV_DIALFAIL, WHEN(!x.ready && !x.undial), UNDAIL, WAN_S_DIALWAITING, NOTIFY_DIALWAITING,
     DT_DEL_RETRY | DT_RETRY, DX_TEXT_FIRST | DX_STOP_PPPD | DX_HANGUP | DX_PPPD_NONE, "the modem is searching: dialled again"},
    {DIAL_EV_DIALFAIL, WHEN(!x.undial), UNDAIL, WAN_S_DIALWAITING, NOTIFY_DIALWAITING, DT_DEL_RETRY | DT_RETRY,
     DX_TEXT_FIRST | DX_STOP_PPPD | DX_HANGUP | DX_PPPD_NONE, ""},
    {DIAL_EV_DIALFAIL, always, UNDAIL, WAN_S_DISCONNECTED, DIAL_NO_TEXT, DT_DEL_RETRY, DX_STOP_PPPD | DX_HANGUP | DX_PPPD_NONE, ""},
    // ---- "undialok"
    {DIAL_EV_UNDIALOK, WHEN(!x.present), UNDAIL, WAN_S_DISCONNECTED, DIAL_NO_TEXT, 0, DX_CLEAR_UNDIAL | DX_PPPD_NONE, ""},
    {DIAL_EV_UNDIALOK, always, UNDAIL, WAN_S_DISCONNECTED, NOTIFY_UNDIALOK, 0,
     DX_CLEAR_UNDIAL | DX_HANGUP | DX_PPPD_NONE, ""},
    // ---- the retry timer
    {DIAL_EV_RETRY, WHEN(x.undial), K, K, DIAL_NO_TEXT, 0, 0, "undial flag have been set, not need to dial again"},
    // A hotplug task searching the network holds the modem back for a
    // moment: the request is kept until the search's end.
    {DIAL_EV_RETRY, WHEN(x.searching && !x.ready), K, K, NOTIFY_AGAINDIAL, 0, DX_TEXT_FIRST | DX_KEEP,
     "the hotplug task is searching: the dial waits for the modem"},
    {DIAL_EV_RETRY, always, K, K, NOTIFY_AGAINDIAL, 0, DX_TEXT_FIRST | DX_START, ""},
    // ---- the hotplug's end: a kept request is carried out or ends with its text
    {DIAL_EV_MODEM_READY, WHEN(!x.kept), K, K, DIAL_NO_TEXT, 0, 0, ""},
    {DIAL_EV_MODEM_READY, WHEN(!x.ready), K, WAN_S_DISCONNECTED, NOTIFY_DIALFAIL, 0, DX_TEXT_FIRST | DX_DROP_KEPT,
     "the modem did not become ready: the kept dial request fails"},
    {DIAL_EV_MODEM_READY, always, K, K, DIAL_NO_TEXT, 0, DX_DROP_KEPT | DX_REQUEST,
     "modem ready: the kept dial request is carried out"},
    {DIAL_EV_MODEM_UNREADY, WHEN(!x.kept), K, K, DIAL_NO_TEXT, 0, 0, ""},
    {DIAL_EV_MODEM_UNREADY, always, K, WAN_S_DISCONNECTED, NOTIFY_DIALFAIL, 0, DX_TEXT_FIRST | DX_DROP_KEPT,
     "the modem did not become ready: the kept dial request fails"},
    // ---- once a second while an older pppd is stopped before a new one starts
    {DIAL_EV_PPPD_TICK, WHEN(!x.pppd_stopping), K, K, DIAL_NO_TEXT, 0, 0, ""},
    {DIAL_EV_PPPD_TICK, WHEN(x.pppd_stale), K, K, DIAL_NO_TEXT, 0, DX_PPPD_NONE, ""},
    // Nothing else will end this undial: no pppd was started.
    {DIAL_EV_PPPD_TICK, WHEN(x.undial), K, K, DIAL_NO_TEXT, 0, DX_PPPD_NONE | DX_REPORT_UNDIALOK, "have undial"},
    {DIAL_EV_PPPD_TICK, WHEN(x.pppd_left && x.pppd_waited < PPPD_TERM_WAIT_S), K, K, DIAL_NO_TEXT, DT_PPPD_TICK, 0, ""},
    {DIAL_EV_PPPD_TICK, WHEN(x.pppd_left && x.pppd_waited == PPPD_TERM_WAIT_S), K, K, DIAL_NO_TEXT, DT_PPPD_TICK,
     DX_PPPD_KILL, "older pppd did not end, SIGKILL"},
    {DIAL_EV_PPPD_TICK, always, K, K, DIAL_NO_TEXT, 0, DX_PPPD_START, ""},
};

}  // namespace

const dial_row_t *dial_react_rows(int *count)
{
    *count = (int)(sizeof g_rows / sizeof g_rows[0]);
    return g_rows;
}

const dial_row_t *dial_react_row(dial_event_t ev, const dial_ctx_t &x)
{
    for (const dial_row_t &r : g_rows)
        if (r.ev == ev && r.when(x))
            return &r;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Carrying a row out.

static void dial_link_watch(void *data)
{
    (void)data;
    dial_mngr_event(dial_mngr_of_daemon(), DIAL_EV_WATCH);
}

static void pppd_stop_tick(void *data)
{
    dial_mngr_t *dial = static_cast<dial_mngr_t *>(data);
    if (!dial || dial != dial_mngr_of_daemon())
        return;
    if (dial->pppd == PPPD_STOPPING)
        dial->pppd_waited_s++;
    dial_mngr_event(dial, DIAL_EV_PPPD_TICK);
}

void dial_pppd_stop_start(dial_mngr_t *dial)
{
    dial->pppd_waited_s = 0;
    timer_del_by_token(DIAL_PPPD_STOP_TOKEN);
    timer_set(1, DIAL_PPPD_STOP_TOKEN, pppd_stop_tick, dial);
}

void dial_mngr_event(dial_mngr_t *dial, dial_event_t ev, const char *dns)
{
    if (!dial)
        return;
    if (ev == DIAL_EV_START)
        dial_mngr_fix_stat(dial->stat);
    const dial_ctx_t x = take_ctx(dial, ev);
    const dial_row_t *r = dial_react_row(ev, x);
    if (!r)
        return;
    if (r->why[0])
        DBG3G("%s\n", r->why);
    const unsigned a = r->act, t = r->timers;
    // Before the state changes: what is given up.
    if (t & DT_DEL_DIAL)
        dial_mngr_del_timers();
    if (t & DT_DEMAND_STOP)
        timer_del_by_token("demandfail");
    if (t & DT_DEL_RETRY) {
        timer_del_by_token("wan_mngr_manual_dial_timer");
        timer_del_by_token("dial_mngr_process_againdial_timer");
    }
    if (a & DX_STOP_PPPD)
        dial_mngr_stop_pppd(0);
    // pppd did not close the line in order: the modem may still be online.
    if ((a & DX_HANGUP) && x.present)
        asyn_modem_hangup(root_modem());
    if (a & DX_NEW_DIAL) {
        dial->kept = 0;
        dial->dial_id++;
    }
    if (a & DX_CLEAR_UNDIAL)
        dial->undial_flag = 0;
    if (a & DX_LINK_SEEN)
        dial->link_lost = 0;
    if (a & DX_LINK_LOST)
        dial->link_lost = 1;
    if (a & DX_KEEP)
        dial->kept = 1;
    if (a & DX_DROP_KEPT)
        dial->kept = 0;
    // An older pppd's stop is ended by its own rows only.
    if ((a & DX_PPPD_NONE) && (dial->pppd != PPPD_STOPPING || ev == DIAL_EV_PPPD_TICK))
        dial->pppd = PPPD_NONE;
    if (a & DX_PPPD_RUNNING)
        dial->pppd = PPPD_RUNNING;
    // The state, the 3G link value and the text.
    char value[79 - 17];  // "linkup dnsserver=" and its servers stay within 78 characters
    lib3g_fmt(value, sizeof value, "%s", dns ? dns : ",");
    auto send_text = [&] {
        if (r->text != DIAL_NO_TEXT)
            notify_send((notify_text_t)r->text, (a & DX_TEXT_DNS) ? value : nullptr);
    };
    if (a & DX_TEXT_FIRST)
        send_text();
    change_dial_stat(dial->stat, r->next, r->link,
                     (a & DX_DEMAND_DNS) ? "2.2.2.2,1.1.1.1" : (a & DX_TEXT_DNS) ? (dns ? dns : ",") : nullptr);
    if (a & DX_RUN_UNDIAL)
        cdmg_run_cmd("undial", "");
    if (!(a & DX_TEXT_FIRST))
        send_text();
    // Timers armed.
    if (t & DT_RETRY)
        timer_set(dial_mngr_backoff_next(), "dial_mngr_process_againdial_timer", dial_mngr_process_againdial_timer,
                  dial);
    if (t & DT_WATCH) {
        timer_del_by_token(LINK_WATCH_TOKEN);
        timer_set(LINK_WATCH_S, LINK_WATCH_TOKEN, dial_link_watch, nullptr);
    }
    if (t & DT_PPPD_TICK)
        timer_set(1, DIAL_PPPD_STOP_TOKEN, pppd_stop_tick, dial);
    // What follows.
    if (a & DX_PPPD_KILL)
        dial_pppd_kill();
    if (a & DX_REPORT_UNDIALOK)
        dial_report("undialok", dial->dial_id);
    if (a & DX_PPPD_START) {
        dial->pppd = PPPD_NONE;
        dial_mngr_start_pppd(dial->pppd_demand, dial->pppd_id);
    }
    if (a & DX_DO_UNDIAL)
        dial_mngr_daemon_do_undial();
    if (a & DX_UNDIAL)
        dial_mngr_event(dial, DIAL_EV_UNDIAL);
    if (a & DX_START)
        dial_mngr_event(dial, DIAL_EV_START);
    if (a & DX_REQUEST)
        dial_mngr_start_request(dial);
    if (a & DX_DIAL)
        dial_mngr_dial_stored(dial);
}

void dial_mngr_process_againdial_timer(void *data)
{
    dial_mngr_event(static_cast<dial_mngr_t *>(data), DIAL_EV_RETRY);
}
