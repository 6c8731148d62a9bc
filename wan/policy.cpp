// The backup policy: when 3G is dialled or dropped, which connection carries
// the traffic, and when the link check runs. Each reaction is a decision
// table (first matching row wins) over the conditions below; its actions set
// the pending dial decision, ask for a network change and start or stop the
// link check. Every entry ends with wan_mngr_dial_decide().
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/mngr.h"
#include "core/proc.h"
#include "dial/dial.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "modem/modem.h"
#include "wan/internal.h"

// Events such as a link change, a modem plug, a check result or a manual request become dial and
// undial commands here. take_ctx() reads the state once, run_rules() picks a row and apply()
// carries it out. A row only records its dial wish in need_decide and need_undial;
// wan_mngr_dial_decide() spends it later through wan_mngr_dial(), so a reaction that does not
// decide itself relies on its caller. Manual requests go another way: wandial marks the link and
// sets a timer whose callback dials directly, to learn whether the dial was refused.
static const char CELLD_UNIT[] = "celld-wan";

namespace {

// The conditions, taken when a handler runs.
struct wan_ctx_t {
    wan_state_t *st;
    int E;              // 3G enabled
    wan_conn_t *u3;     // the up 3G connection (U3)
    wan_conn_t *ud;     // the first up DSL connection (UD)
    int D3;             // the default WAN is a 3G name
    int M;              // the current 3G dial was manual
    int PS, PF, PE;     // check running, check failed, check enabled
    int DEM;            // dial on demand
    int hr_ready;       // hotplug result "ready" or "pinready"
    int hr_pinready;    // hotplug result "pinready"
    int plug;           // hotplug event: 1 plug, 0 unplug
    int success;        // link check result
    wan_conn_t *c;      // the changed connection (current record)
    const wan_conn_t *p;  // its previous state
};

// plug and success stay 0 here and are set by the reactions that need them. prev is a copy of the
// earlier state, so the live record is found by name; x.c is null without a prev or when the
// record has left the table, and rows that read x.c need that tested first.
wan_ctx_t take_ctx(wan_state_t *st, const wan_conn_t *prev)
{
    wan_ctx_t x;
    memset(&x, 0, sizeof x);
    x.st = st;
    x.E = st->cfg.enable == 1;
    wan_conn_t *dsl[1];
    wan_mngr_get_conn_up(&x.u3, dsl, 1);
    x.ud = dsl[0];
    x.D3 = wan_is_3g_name(st->cfg.defaultwan);
    x.M = st->manual_dial == 1;
    x.PS = st->ping_start == 1;
    x.PF = st->ping_fail == 1;
    x.PE = st->cfg.pingenble == 1;
    x.DEM = st->cfg.demand == 1;
    const char *hr = mn ? mn->hotplug_result : "";
    x.hr_pinready = !strcmp(hr, "pinready");
    x.hr_ready = x.hr_pinready || !strcmp(hr, "ready");
    x.p = prev;
    x.c = prev ? wan_mngr_find_conn(st, prev->wanname) : nullptr;
    return x;
}

// Actions of a row, carried out in this order.
enum : unsigned {
    A_DIAL = 1u << 0,
    A_UNDIAL = 1u << 1,
    A_REDIAL = 1u << 2,          // dial after a 3G drop, with a growing delay
    A_NTWK_C = 1u << 3,          // network change to the changed connection
    A_NTWK_U3 = 1u << 4,         // ... to the up 3G connection
    A_NTWK_OLD = 1u << 5,        // ... to old_conn
    A_NTWK_NONE = 1u << 6,       // ... to none (forgets old_conn)
    A_PINGADDR = 1u << 7,        // an empty ping address becomes 8.8.8.8
    A_CHECK_FAIL = 1u << 8,      // start the check, reporting failures
    A_CHECK_SUCCESS = 1u << 9,   // start the check, reporting recoveries
    A_CHECK_STOP = 1u << 10,
    A_MANUAL_OFF = 1u << 11,     // manual_dial = 0
    A_CLEAR_REFS = 1u << 12,     // old_conn / real_conn forget the connection
    A_PING_TIMER = 1u << 13,     // one ping 5 s later to wake a demand link
    A_RESULT_OK = 1u << 14,      // ping_ok = 1, ping_fail = 0
    A_RESULT_FAIL = 1u << 15,    // ping_ok = 0, ping_fail = 1
};

// The conditions are lambdas without captures, which convert to plain function pointers and let
// the tables be constexpr. An empty rule text means that the row acts without a log line.
struct wan_rule_t {
    bool (*when)(const wan_ctx_t &);
    unsigned act;
    const char *rule;
};

void apply(wan_ctx_t &x, unsigned a)
{
    wan_state_t *st = x.st;
    if (a & A_RESULT_OK) { st->ping_fail = 0; st->ping_ok = 1; }
    if (a & A_RESULT_FAIL) { st->ping_fail = 1; st->ping_ok = 0; }
    if (a & A_DIAL)
        wan_mngr_dial_set(1);
    if (a & A_UNDIAL)
        wan_mngr_dial_set(0);
    if (a & A_REDIAL) {
        st->extra_delay = dial_mngr_backoff_next();
        wan_mngr_dial_set(1);
    }
    if (a & A_NTWK_C)
        wan_mngr_change_ntwk(st, x.c);
    if (a & A_NTWK_U3)
        wan_mngr_change_ntwk(st, x.u3);
    if (a & A_NTWK_OLD)
        wan_mngr_change_ntwk(st, st->old_conn);
    if (a & A_NTWK_NONE)
        wan_mngr_change_ntwk(st, nullptr);
    if ((a & A_PINGADDR) && !st->cfg.pingaddr[0])
        lib3g_copy(st->cfg.pingaddr, "8.8.8.8");
    if (a & A_CHECK_FAIL)
        wan_mngr_set_ip_check(1, "fail");
    if (a & A_CHECK_SUCCESS)
        wan_mngr_set_ip_check(1, "success");
    if (a & A_CHECK_STOP)
        wan_mngr_set_ip_check(0, nullptr);
    if (a & A_MANUAL_OFF)
        st->manual_dial = 0;
    if ((a & A_CLEAR_REFS) && x.c) {
        if (st->old_conn == x.c)
            st->old_conn = nullptr;
        if (st->real_conn == x.c)
            st->real_conn = nullptr;
    }
    if (a & A_PING_TIMER) {
        timer_del_by_token(WAN_PING_TIMER);
        timer_set(5, WAN_PING_TIMER, wan_mngr_timer_for_ping, st);
    }
}

// A row's condition over the context x.
#define WHEN(cond) [](const wan_ctx_t &x) -> bool { (void)x; return (cond); }

// N is deduced from the array, so a table can gain rows without a count to update. When no row
// matches, nothing changes and a dial wish recorded earlier stays pending.
template <size_t N>
void run_rules(wan_ctx_t &x, const wan_rule_t (&rules)[N])
{
    for (const wan_rule_t &r : rules)
        if (r.when(x)) {
            if (r.rule[0])
                DBGWAN("%s", r.rule);
            apply(x, r.act);
            return;
        }
}

// ---- a connection came up
constexpr wan_rule_t connect_up_3g[] = {
    {WHEN(x.c->demand == 1 && x.p->link == WAN_S_CONNECTED && x.c->link == WAN_S_CONNECTING),
     0, "3g is demand, from connected to connecting, nothing to be done"},
    {WHEN(x.ud && (x.D3 || x.M)),
     A_NTWK_C, "default wan is 3g or manual dial, change ntwk to 3g"},
    {WHEN(x.ud && x.PS && x.PF),
     A_NTWK_C, "3g up, dsl up, ping check fail, let 3g up, change wan to 3g"},
    {WHEN(x.ud != nullptr),
     A_UNDIAL | A_NTWK_NONE, "default wan is not 3g and not manual dial, not ping check fail,need to let 3g down"},
    {WHEN(true),
     A_NTWK_C, "3g become up, no dsl  up, change ntwk to 3g"},
};
// A DSL link back while 3G carries the traffic hands the traffic back to it.
constexpr wan_rule_t connect_up_dsl[] = {
    {WHEN(x.u3 && (x.D3 || x.M || (x.PS && x.PF))),
     A_NTWK_U3, "3g is the default wan or manual dial or ping fial, try to change  ntwk to 3g"},
    {WHEN(x.u3 != nullptr),
     A_UNDIAL | A_NTWK_C, "3g is not the default wan, down 3g"},
    {WHEN(true),
     A_NTWK_NONE, "dsl up clear special ntwk setting"},
};

// ---- a connection went down (U3 and UD no longer count it)
// A 3G link lost while nothing else is up is dialled again, later each time.
constexpr wan_rule_t connect_down_3g[] = {
    {WHEN(wan_conn_is_up(x.st->old_conn)),
     A_NTWK_OLD | A_MANUAL_OFF | A_CLEAR_REFS, "3g down, restore the old"},
    {WHEN(x.E && !x.ud && !x.st->undial_wanted),
     A_MANUAL_OFF | A_CLEAR_REFS | A_REDIAL, "3g down, no dsl up, dial 3g again"},
    {WHEN(true),
     A_MANUAL_OFF | A_CLEAR_REFS, ""},
};
// Losing one of two DSL links dials only if 3G is the default WAN; otherwise the second row ends
// the search and the remaining link carries on. No row tests x.E, because wan_mngr_dial() refuses
// a dial while 3G is disabled.
constexpr wan_rule_t connect_down_dsl[] = {
    {WHEN(x.ud && x.D3),
     A_DIAL, "other dsl up, but default is 3g, dial 3g"},
    {WHEN(x.ud != nullptr),
     0, "exist other dsl up, not neet to dial 3g"},
    {WHEN(true),
     A_DIAL | A_CLEAR_REFS, "no dsl up,dial 3g"},
};

// ---- the link check after a connection change
constexpr wan_rule_t ping_conn[] = {
    {WHEN(!x.PE && x.PS), A_CHECK_STOP, "stop ping check"},
    {WHEN(x.PE && !x.ud), A_CHECK_STOP, "no dsl, stop ip ping check"},
    {WHEN(x.PE && x.ud && x.u3 && x.D3 && x.PS),
     A_CHECK_STOP, "dsl up, 3g up, default is 3g, try to stop ip ping!"},
    {WHEN(x.PE && x.ud && x.u3 && !x.D3 && !x.PS),
     A_CHECK_FAIL, "dsl up, 3g up, default is not 3g,ip check not start, try to start!"},
    {WHEN(x.PE && x.ud && !x.u3 && !x.PS),
     A_CHECK_FAIL, "dsl up, ip check not start, try to start!"},
};

// ---- configuration changes
constexpr wan_rule_t dial_config[] = {
    {WHEN(!x.E && x.u3), A_UNDIAL | A_NTWK_NONE, ""},
    {WHEN(x.E && !x.u3 && (!x.ud || x.D3)), A_DIAL, "dial 3g"},
    {WHEN(x.E && x.u3 && x.ud && !x.D3), A_UNDIAL, "dsl up, undial 3g"},
};
// The check is not started while 3G is both up and the default WAN, as the DSL link is then not
// the preferred one.
constexpr wan_rule_t ping_config[] = {
    {WHEN(x.PE && !x.PS && x.ud && !(x.u3 && x.D3)),
     A_PINGADDR | A_CHECK_FAIL, "ping enable, have dsl wan, try to start ping check"},
    {WHEN(!x.PE && x.PS), A_CHECK_STOP, ""},
};

// ---- end of an update series
constexpr wan_rule_t update_end[] = {
    {WHEN(x.E && !x.u3 && !x.ud), A_DIAL, "no 3g up, no dsl up, dial 3g"},
    {WHEN(x.E && !x.u3 && x.ud && x.D3), A_DIAL, "no 3g up, dsl up, default is 3g, dial 3g"},
    {WHEN(x.E && x.u3 && x.ud && !x.D3), A_UNDIAL, "dsl up, 3g up, but default is not 3g, undial 3g"},
    {WHEN(!x.E && x.u3), A_UNDIAL, "3g not enable, undial 3g"},
};

// ---- plug and unplug
constexpr wan_rule_t ping_hotplug[] = {
    {WHEN(x.plug && x.hr_ready && x.PE && x.ud && !x.D3 && !x.PS),
     A_CHECK_FAIL, "3g ready, dsl up, default wan not 3g, start ping check"},
    {WHEN(!x.plug && x.PS), A_CHECK_STOP, "stop ping check"},
};
// The unplug row stands before the test of x.E so that an undial is asked for even with 3G
// disabled. The pinready row must precede the plain default-WAN row, which would match the same
// case and leave out the waking ping.
constexpr wan_rule_t dial_hotplug[] = {
    {WHEN(!x.plug), A_UNDIAL, ""},
    {WHEN(!x.E), 0, ""},
    {WHEN(x.ud && x.D3 && x.hr_pinready && x.DEM),
     A_DIAL | A_PING_TIMER, "3g hotplug, dsl up,but default is 3g, dial 3g"},
    {WHEN(x.ud && x.D3), A_DIAL, "3g hotplug, dsl up,but default is 3g, dial 3g"},
    {WHEN(x.ud != nullptr), 0, ""},
    {WHEN(true), A_DIAL, "3g hotplug, no dsl up, dial 3g"},
};

// ---- link check result
constexpr wan_rule_t ping_result[] = {
    {WHEN(x.success && x.u3),
     A_RESULT_OK | A_CHECK_FAIL | A_UNDIAL, "ping success, undial 3g"},
    {WHEN(x.success == 1), A_RESULT_OK | A_CHECK_FAIL, ""},
    {WHEN(!x.u3),
     A_RESULT_FAIL | A_CHECK_SUCCESS | A_DIAL, "ping fail, dial 3g"},
    {WHEN(true), A_RESULT_FAIL | A_CHECK_SUCCESS, ""},
};

}  // namespace

// ---------------------------------------------------------------------------
// Decisions.

void wan_mngr_dial_set(int dial)
{
    // The last call before the decision wins: a dial wish followed by an undial wish leaves
    // need_undial at 1, and one undial is sent.
    wan_state_t *st = wan_state();
    if (!st)
        return;
    st->need_decide = 1;
    st->need_undial = dial ? 0 : 1;
}

// Spends a recorded wish once. The result of wan_mngr_dial() is not looked at, so a refused dial
// is dropped until a later event asks again.
void wan_mngr_dial_decide(int extra_delay)
{
    wan_state_t *st = wan_state();
    if (!st)
        return;
    // Taken and zeroed even when no decision is pending, so that a redial delay cannot stick to an
    // unrelated later dial.
    int extra = st->extra_delay;
    st->extra_delay = 0;
    if (!st->need_decide)
        return;
    // Cleared first: the dial manager's reports re-enter the table while the
    // request is made.
    st->need_decide = 0;
    wan_mngr_dial(extra_delay + extra, st->need_undial ? 0 : 1);
}

int wan_mngr_dial(int extra_delay, int dial)
{
    wan_state_t *st = wan_state();
    if (!st)
        return -1;
    if (!dial) {
        st->undial_wanted = 1;
        dial_mngr_backoff_reset();
        DBGWAN("undial 3g");
        cdmg_run_cmd("undial", "");
        return 0;
    }
    const wan_cfg_t &cfg = st->cfg;
    if (!cfg.enable) {
        DBGWAN("3g not enable");
        return -1;
    }
    if (!modem_is_ready(mn ? mn->mdm : nullptr)) {
        DBGWAN("modem not ready");
        return -1;
    }
    if (!wan_mngr_3g_conn(st)) {
        DBGWAN("3g connnect not create");
        return -1;
    }
    if (cfg.manualdial == 1 && st->manual_dial == 0) {
        DBGWAN("Allow manual dial, now is auto dial, so not allow to dial");
        return -1;
    }
    int delay = extra_delay + (cfg.dialdelay[0] ? atoi(cfg.dialdelay) : 0);
    char opts[1024] = "";
    if (delay == 0 || st->manual_dial == 1)
        lib3g_copy(opts, " ");
    else
        lib3g_fmt(opts, sizeof opts, " --delay=%d", delay);
    struct { const char *key; const char *value; } vals[] = {
        {"idle", cfg.idletime}, {"apn", cfg.apn}, {"number", cfg.dialnumber},
        {"user", cfg.username}, {"password", cfg.passwd}, {"net", cfg.nettype},
    };
    for (auto &v : vals)
        if (v.value[0] && wan_append_opt(opts, sizeof opts, v.key, v.value) < 0) {
            DBGWAN("bad --%s in the 3g configuration, not dialling", v.key);
            return -1;
        }
    if (cfg.demand == 1)
        lib3g_fmt_append(opts, sizeof opts, " --demand=1");
    st->undial_wanted = 0;
    DBGWAN("dial 3g, delay %d", delay);
    // The policy's own request keeps the back-off's count.
    st->own_dial = 1;
    cdmg_run_cmd("dial", opts);
    st->own_dial = 0;
    return 0;
}

void wan_mngr_dial_requested(int dial)
{
    wan_state_t *st = wan_state();
    if (!st)
        return;
    st->undial_wanted = dial ? 0 : 1;
    if (!dial || !st->own_dial)
        dial_mngr_backoff_reset();
}

// ---------------------------------------------------------------------------
// Reactions.

void wan_mngr_connect_up(wan_state_t *st, wan_conn_t *prev)
{
    wan_ctx_t x = take_ctx(st, prev);
    if (!x.c)
        return;
    if (!strcmp(x.c->wanname, g_3g_wan_name)) {
        run_rules(x, connect_up_3g);
    } else {
        dial_mngr_backoff_reset();
        run_rules(x, connect_up_dsl);
    }
}

// An old connection that is still up is preferred to a redial. Without one, a drop that was asked
// for finds undial_wanted set, misses the redial row and ends in the last row, which only clears
// the manual flag and the references.
void wan_mngr_connect_down(wan_state_t *st, wan_conn_t *prev)
{
    wan_ctx_t x = take_ctx(st, prev);
    if (!x.c)
        return;
    if (!strcmp(x.c->wanname, g_3g_wan_name))
        run_rules(x, connect_down_3g);
    else
        run_rules(x, connect_down_dsl);
}

// Compares prev, the copy from before the change, with the live record and reacts to edges alone:
// a change of dns with the same link runs no table. On a demand link, going from WAN_S_DIALING to
// WAN_S_CONNECTING counts as coming up, in line with wan_conn_is_up().
void wan_mngr_conn_for_conn_notify(wan_state_t *st, wan_conn_t *prev)
{
    wan_conn_t *c = wan_mngr_find_conn(st, prev->wanname);
    if (!c)
        return;
    if (prev->link != WAN_S_CONNECTED && c->link == WAN_S_CONNECTED)
        wan_mngr_connect_up(st, prev);
    else if (prev->link != WAN_S_DISCONNECTED && c->link == WAN_S_DISCONNECTED)
        wan_mngr_connect_down(st, prev);
    else if (prev->link != WAN_S_CONNECTING && c->link == WAN_S_CONNECTING && prev->demand == 1)
        wan_mngr_connect_up(st, prev);
}

// Takes a new snapshot, so it sees what the connection reaction has just changed. x.c needs no
// test because the rows of ping_conn do not read it.
void wan_mngr_ping_for_conn_notify(wan_state_t *st, wan_conn_t *prev)
{
    wan_ctx_t x = take_ctx(st, prev);
    run_rules(x, ping_conn);
}

void wan_mngr_dial_for_config_notify(wan_state_t *st, const wan_cfg_t *prev)
{
    (void)prev;
    wan_ctx_t x = take_ctx(st, nullptr);
    run_rules(x, dial_config);
}

void wan_mngr_ping_for_config_notify(wan_state_t *st, const wan_cfg_t *prev)
{
    (void)prev;
    wan_ctx_t x = take_ctx(st, nullptr);
    run_rules(x, ping_config);
}

// wan_mngr_config_notify() copies a changed demand setting into the record first, so this finds
// work only when the record differs although the setting stayed the same.
void wan_mngr_conn_for_config_notify(wan_state_t *st, const wan_cfg_t *prev)
{
    (void)prev;
    wan_conn_t *g3 = wan_mngr_3g_conn(st);
    if (!g3 || g3->demand == st->cfg.demand)
        return;
    char opts[256] = " --act=set";
    if (wan_append_opt(opts, sizeof opts, "wanname", g_3g_wan_name) < 0)
        return;
    lib3g_fmt_append(opts, sizeof opts, " --demand=%d", st->cfg.demand);
    cdmg_run_cmd("wanlinkinfo", opts);
}

// Changes inside a series are not passed on one by one, so this judges the whole table once the
// series ends. It only records a wish; the caller must follow with wan_mngr_dial_decide().
void wan_mngr_dial_for_update_notify(wan_state_t *st)
{
    wan_ctx_t x = take_ctx(st, nullptr);
    run_rules(x, update_end);
}

void wan_mngr_ping_for_hotplug_notify(int plugged)
{
    wan_state_t *st = wan_state();
    if (!st)
        return;
    wan_ctx_t x = take_ctx(st, nullptr);
    x.plug = plugged;
    run_rules(x, ping_hotplug);
}

void wan_mngr_dial_for_hotplug_notify(int plugged)
{
    wan_state_t *st = wan_state();
    if (!st)
        return;
    wan_ctx_t x = take_ctx(st, nullptr);
    x.plug = plugged;
    run_rules(x, dial_hotplug);
}

void wan_mngr_conn_for_hotplug_notify(int plugged)
{
    wan_state_t *st = wan_state();
    if (!st || plugged)
        return;
    wan_conn_t *g3 = nullptr, *dsl[1];
    wan_mngr_get_conn_up(&g3, dsl, 1);
    if (st->real_conn && !strcmp(st->real_conn->wanname, g_3g_wan_name)) {
        DBGWAN("default is 3g, restore the old wan");
        // old_conn is preferred while it is still up; otherwise the first DSL link that is up is
        // taken, and dsl[0] is null when there is none.
        if (wan_conn_is_up(st->old_conn)) {
            wan_mngr_change_ntwk(st, st->old_conn);
        } else {
            DBGWAN("no old wan, fetch one");
            wan_mngr_change_ntwk(st, dsl[0]);
        }
    }
    wan_mngr_change_ntwk(st, nullptr);
    // A record that is up is connected or connecting, so the reset below concerns a 3G record
    // found by name that was waiting to dial or being undialled.
    wan_conn_t *c = g3 ? g3 : wan_mngr_3g_conn(st);
    if (c && (c->link == WAN_S_DIALWAITING || c->link == WAN_S_UNDIALING)) {
        DBGWAN("hotunplug, change 3g status to disconnected");
        wan_mngr_set_3g_link_info(WAN_S_DISCONNECTED);
    }
}

// A failure restarts the check to report recoveries, a success restarts it to report failures.
// With DSL up, a failure sets ping_fail and asks for a dial; when 3G comes up with the check
// running, connect_up_3g moves the traffic there, and the next success undials it.
void wan_mngr_ping_status_change(int success)
{
    wan_state_t *st = wan_state();
    if (!st)
        return;
    wan_ctx_t x = take_ctx(st, nullptr);
    x.success = success ? 1 : 0;
    run_rules(x, ping_result);
    wan_mngr_dial_decide(0);
}

void wan_mngr_timer_for_ping(void *data)
{
    wan_state_t *st = static_cast<wan_state_t *>(data);
    if (st != wan_state())
        return;
    wan_conn_t *g3 = wan_mngr_3g_conn(st);
    if (!g3 || g3->link != WAN_S_CONNECTING || st->cfg.demand != 1)
        return;
    int pid = mngr_task_start(nullptr);
    if (pid != 0)
        return;
    // Traffic through the idle demand link makes pppd dial.
    cdmg_run_cmd("ping", " --addr=8.8.8.8");
    _exit(0);
}

// ---------------------------------------------------------------------------
// Manual dialling.

void wan_mngr_manual_dial_timer(void *data)
{
    wan_state_t *st = static_cast<wan_state_t *>(data);
    if (st != wan_state())
        return;
    int refused = 0;
    if (st->dial_req && !st->undial_req) {
        if (st->manual_req == 1)
            st->manual_dial = 1;
        DBGWAN("try dial");
        // Asked for by the upper module: the back-off starts again.
        dial_mngr_backoff_reset();
        wan_mngr_dial_set(1);
        st->need_decide = 0;
        refused = wan_mngr_dial(0, 1) < 0;
    } else if (st->undial_req && !st->dial_req) {
        DBGWAN("try undial");
        dial_mngr_backoff_reset();
        wan_mngr_dial_set(0);
    }
    st->manual_req = st->dial_req = st->undial_req = 0;
    // A refused dial must not leave the 3G link marked "dialing": every
    // later change of it would be ignored.
    wan_conn_t *g3 = wan_mngr_3g_conn(st);
    if (refused && g3 && g3->link == WAN_S_DIALING)
        wan_mngr_set_3g_link_info(st->wandial_prev_link);
    wan_mngr_dial_decide(0);
}

CDMG_HANDLER(wandial)
{
    (void)reply; (void)rsize;
    char *got = nullptr;
    int glen = 0;
    int r = __cdmg_fork(argc, argv, 0, &got, &glen, is_get);
    free(got);
    if (r != CDMG_FORK_DAEMON)
        return 0;
    wan_state_t *st = wan_state();
    if (!st)
        return 0;
    char act[16], manual[3];
    // No "--act" asks for the undial; a value other than "dial" or
    // "undial" (empty, cut, misspelt) asks for nothing: refused.
    if (cdmg_get_arg(argv, "act", act, sizeof act) && strcmp(act, "dial") != 0 &&
        strcmp(act, "undial") != 0) {
        CDMG_LINE("wandial: unknown --act");
        return -1;
    }
    // Both words are copied out of argv before wan_mngr_set_3g_link_info() runs a command of its
    // own, which reuses the shared command buffer.
    cdmg_get_arg(argv, "manual", manual, sizeof manual);
    if (!modem_is_ready(mn ? mn->mdm : nullptr)) {
        DBGWAN("modem not ready");
        return 0;
    }
    wan_conn_t *g3 = wan_mngr_3g_conn(st);
    if (strcmp(act, "dial") != 0) {
        wan_mngr_set_3g_link_info(WAN_S_UNDIALING);
        st->undial_req = 1;
        st->dial_req = 0;
    } else {
        wan_conn_t *u3 = nullptr;
        wan_mngr_get_conn_up(&u3, nullptr, 0);
        if (u3) {
            DBGWAN("3g  up, nothing to do");
            return 0;
        }
        int prev = g3 ? g3->link : WAN_S_DISCONNECTED;
        // A second dial request before the timer runs finds WAN_S_DIALING and keeps the state
        // saved first, so a refusal restores, say, WAN_S_DISCONNECTED and not the marker itself.
        if (prev != WAN_S_DIALING)
            st->wandial_prev_link = prev;
        wan_mngr_set_3g_link_info(WAN_S_DIALING);
        if (manual[0] == '1')
            st->manual_req = 1;
        st->dial_req = 1;
        st->undial_req = 0;
    }
    timer_set(5, WAN_MANUAL_TIMER, wan_mngr_manual_dial_timer, st);
    return 0;
}
