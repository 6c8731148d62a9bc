// Network change ("ntwchange=<connection>" to the upper module, resent every
// 3 s until confirmed), `getwanntwk`, and starting and stopping the link
// check of the DSL link.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/mngr.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "framework/notify.h"
#include "framework/upper.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "modem/modem.h"
#include "wan/internal.h"

// Tells the upper module which connection should carry the traffic, answers its question about
// that, and controls the link check. A change request remembers the connection to return to, sends
// one message and arms a timer that repeats it; the pending change ends by confirmation, by
// running out of sends, or when its connection goes down or is forgotten. The query can itself
// count as the confirmation. The link check stores the interface it watches, and the query later
// uses that to decide which DSL link counts.
static const char CELLD_UNIT[] = "celld-wan";

static void send_ntwk(const wan_conn_t *c)
{
    notify_send(NOTIFY_NTWCHANGE, c->wanname);
}

// Timer, send count and connection are cleared together, so no armed timer is left without a
// change to resend.
static void drop_pending(wan_state_t *st)
{
    if (st->ntwk_timer)
        timer_del(st->ntwk_timer);
    st->ntwk_timer = 0;
    st->ntwk_num = 0;
    st->ntwk_conn = nullptr;
}

// The state holds bare pointers into the table, so this has to run before the record is freed. A
// pending change to it is dropped with its timer, which would otherwise read the name of a
// released record on its next run.
void wan_mngr_forget_conn(wan_state_t *st, const wan_conn_t *rec)
{
    if (!st || !rec)
        return;
    if (st->old_conn == rec)
        st->old_conn = nullptr;
    if (st->real_conn == rec)
        st->real_conn = nullptr;
    if (st->ntwk_conn == rec)
        drop_pending(st);
}

void wan_mngr_change_ntwk(wan_state_t *st, wan_conn_t *x)
{
    if (!st)
        return;
    // A null target sends nothing; it only forgets where traffic would return to.
    if (!x) {
        st->old_conn = nullptr;
        return;
    }
    if (!wan_conn_is_up(x))
        return;
    if (x == st->real_conn) {
        DBGWAN("%s is the real ntwk, do nothing", x->wanname);
        return;
    }
    // The connection being left becomes the one to go back to. If no confirmed connection is up
    // and 3G is taking over, the first up DSL link stands in, so traffic can still return to a DSL
    // link that was never confirmed.
    if (wan_conn_is_up(st->real_conn)) {
        st->old_conn = st->real_conn;
    } else {
        wan_conn_t *dsl[1];
        if (wan_is_3g_name(x->wanname) && wan_mngr_get_conn_up(nullptr, dsl, 1) > 0 && dsl[0] != x) {
            DBGWAN("no real_conn, use [%s] up dsl conn as the old", dsl[0]->wanname);
            st->old_conn = dsl[0];
        } else {
            st->old_conn = nullptr;
        }
    }
    send_ntwk(x);
    // A new change replaces the pending one and starts with a full count, so at most one resend
    // timer runs.
    if (st->ntwk_timer)
        timer_del(st->ntwk_timer);
    st->ntwk_timer = timer_set(WAN_NTWK_PERIOD, WAN_NTWK_TIMER, wan_mngr_ntwk_timer, st);
    st->ntwk_num = WAN_NTWK_SENDS;
    st->ntwk_conn = x;
}

void wan_mngr_ntwk_timer(void *data)
{
    wan_state_t *st = static_cast<wan_state_t *>(data);
    // A timer armed for a state that is no longer the daemon's is ignored.
    if (!st || st != wan_state())
        return;
    st->ntwk_timer = 0;  // this timer has run
    if (!st->cfg.enable) {
        DBGWAN("Disable not need to send ntwk msg");
        drop_pending(st);
        return;
    }
    if (!st->ntwk_conn) {
        DBGWAN("ntwk is be got!");
        st->ntwk_num = 0;
        return;
    }
    if (!wan_conn_is_up(st->ntwk_conn)) {
        // Traffic cannot go to a connection that is down: drop the change.
        DBGWAN("Ntwk %s become un-connected, not need to change the network to it", st->ntwk_conn->wanname);
        drop_pending(st);
        return;
    }
    // The first message went out with the request, so a count of 10 gives nine resends: sends at
    // 0, 3, ... 27 s, and at 30 s the count reaches 0 and the change is dropped.
    if (--st->ntwk_num > 0) {
        st->ntwk_timer = timer_set(WAN_NTWK_PERIOD, WAN_NTWK_TIMER, wan_mngr_ntwk_timer, st);
        send_ntwk(st->ntwk_conn);
        return;
    }
    DBGWAN("Ntwk msg is Fail %d times", WAN_NTWK_SENDS);
    drop_pending(st);
}

// A null conn is taken as confirming whatever is pending.
void wan_mngr_send_ntwk_ok(wan_state_t *st, wan_conn_t *conn)
{
    if (!st)
        return;
    // Only a confirmation of the connection asked for ends the resending.
    if (conn && st->ntwk_conn && conn != st->ntwk_conn) {
        DBGWAN("uper module uses %s, %s still pending", conn->wanname, st->ntwk_conn->wanname);
        return;
    }
    DBGWAN("Uper module have rcvd ntwk change msg");
    drop_pending(st);
}

// ---------------------------------------------------------------------------
// `getwanntwk`

namespace {

struct ntwk_pick_t {
    wan_state_t *st;
    wan_conn_t *g3, *dsl;
};

}  // namespace

// Visitor for the table walk. A later match replaces an earlier one until both kinds are found;
// the caller uses the DSL pick only to know whether one exists.
void wan_mngr_get_up_valid_conn(wan_conn_t *c, void *ctx)
{
    ntwk_pick_t *k = static_cast<ntwk_pick_t *>(ctx);
    if ((k->g3 && k->dsl) || !wan_conn_is_up(c))
        return;
    if (wan_is_3g_name(c->wanname)) {
        k->g3 = c;
        return;
    }
    // While the check runs, only the checked DSL link counts; the check
    // names it by its interface.
    const char *used = k->st->cfg.ping_intf_used;
    if (k->st->ping_start == 1 && strcmp(c->wanname, used) != 0 && strcmp(c->ifname, used) != 0)
        return;
    k->dsl = c;
}

// Writes the name or DNS list of the connection to use and returns its length plus the terminator.
// Without a ready modem or a valid 3G WAN the answer is empty and the result 1.
int wan_mngr_get_ntwk(int argc, char **argv, char *out, int size)
{
    (void)argc;
    if (!out || size <= 0)
        return 0;
    out[0] = '\0';
    char act[15];
    cdmg_get_arg(argv, "act", act, sizeof act);
    wan_state_t *st = wan_state();
    modem_t *mdm = mn ? mn->mdm : nullptr;
    if (!st || !mdm || mdm->status == 0 || !is_valid_3g_wan())
        return 1;
    ntwk_pick_t k = {st, nullptr, nullptr};
    wan_mngr_for_each_conn(wan_mngr_get_up_valid_conn, &k);
    wan_conn_t *use = nullptr;
    // The order is the priority: 3G wins when alone, dialled by hand, covering for a failed check,
    // or set as default. Only then do a pending change and the old connection count.
    if (k.g3 && !k.dsl) {
        DBGWAN("3g up, no dsl up, use ntwk to 3g");
        use = k.g3;
    } else if (k.g3 && st->manual_dial) {
        DBGWAN("3g up, dsl up, 3g is manual, use ntwk to 3g");
        use = k.g3;
    } else if (k.g3 && st->ping_start && st->ping_fail) {
        DBGWAN("3g up, dsl up, ping fail, use ntwk to 3g");
        use = k.g3;
    } else if (k.g3 && wan_is_3g_name(st->cfg.defaultwan)) {
        DBGWAN("3g up, dsl up, default is 3g, use ntwk to 3g");
        use = k.g3;
    } else if (st->ntwk_conn) {
        // Taken before the confirmation below, which clears ntwk_conn.
        use = st->ntwk_conn;
        DBGWAN("Have sent ntwk change msg, so use ntwk as conn:[%s]", use->wanname);
        wan_mngr_send_ntwk_ok(st, use);
    } else if (wan_conn_is_up(st->old_conn)) {
        DBGWAN("try to restore old ntwk");
        use = st->old_conn;
    }
    if (use)
        lib3g_copy(out, (size_t)size, strstr(act, "dns") ? use->dns : use->wanname);
    return (int)strlen(out) + 1;
}

CDMG_HANDLER(getwanntwk)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, wan_mngr_get_ntwk);
}

// ---------------------------------------------------------------------------
// The link check of the DSL link.

static void stop_check(wan_state_t *st)
{
    // Stops only a check that was started, so repeated calls send a single stop command.
    if (st->ping_start != 1)
        return;
    cdmg_run_cmd("ipconn", " --action=stop");
    st->ping_start = 0;
}

// The number in an interface name ("nas_1" -> 1, none -> 0).
static long intf_number(const char *name)
{
    // Only the first run of digits counts: "eth0.2" gives 0.
    while (*name && !isdigit((unsigned char)*name))
        name++;
    return strtol(name, nullptr, 10);
}

void wan_mngr_set_ip_check(int start, const char *chtype)
{
    wan_state_t *st = wan_state();
    if (!st)
        return;
    modem_t *mdm = mn ? mn->mdm : nullptr;
    if (!start || !mdm || mdm->status == 0 || !st->cfg.enable || !wan_mngr_3g_conn(st)) {
        stop_check(st);
        return;
    }
    wan_conn_t *g3 = nullptr, *dsl[8];
    int n = wan_mngr_get_conn_up(&g3, dsl, 8);
    if (n == 0) {
        DBGWAN("dsl not up, not to start ip ping check");
        stop_check(st);
        return;
    }
    wan_cfg_t &cfg = st->cfg;
    // Without an address a check already running is left as it is.
    if (!cfg.pingaddr[0]) {
        DBGWAN("no ip_check_addr");
        return;
    }
    char opts[1024] = " --action=start";
    // Collects any refused option, so one test before the command is run covers them all.
    int bad = 0;
    if (chtype && chtype[0])
        bad |= wan_append_opt(opts, sizeof opts, "chtype", chtype);
    wan_conn_t *hop = nullptr;
    if (cfg.pingintf[0]) {
        bad |= wan_append_opt(opts, sizeof opts, "intf", cfg.pingintf);
        lib3g_copy(cfg.ping_intf_used, cfg.pingintf);
        // The configured interface is used even if no up connection has it; the command then just
        // carries no next hop.
        for (int i = 0; i < n && !hop; i++)
            if (!strcmp(dsl[i]->ifname, cfg.pingintf))
                hop = dsl[i];
        if (!hop && g3 && !strcmp(g3->ifname, cfg.pingintf))
            hop = g3;
    } else {
        hop = dsl[0];
        // The strict comparison keeps the earlier link on a tie. With nas_1 first and ptm0 second,
        // 0 < 1 picks ptm0.
        for (int i = 1; i < n; i++)
            if (intf_number(dsl[i]->ifname) < intf_number(hop->ifname))
                hop = dsl[i];
        bad |= wan_append_opt(opts, sizeof opts, "intf", hop->ifname);
        lib3g_copy(cfg.ping_intf_used, hop->ifname);
    }
    bad |= wan_append_opt(opts, sizeof opts, "addr", cfg.pingaddr);
    if (hop && hop->nexthop[0])
        bad |= wan_append_opt(opts, sizeof opts, "nexthop", hop->nexthop);
    if (cfg.pingperiod[0])
        bad |= wan_append_opt(opts, sizeof opts, "period", cfg.pingperiod);
    if (cfg.pingtimeout[0])
        bad |= wan_append_opt(opts, sizeof opts, "timeout", cfg.pingtimeout);
    if (cfg.pingtolerance[0])
        bad |= wan_append_opt(opts, sizeof opts, "Tolerance", cfg.pingtolerance);
    if (bad) {
        DBGWAN("bad link check setting, check not started");
        return;
    }
    cdmg_run_cmd("ipconn", opts);
    st->ping_start = 1;
}

// For use once all timers have been deleted together: the handle is cleared without timer_del
// because it no longer names a timer.
void wan_mngr_timers_gone(wan_mngr_t *wan)
{
    wan_state_t *st = wan ? wan->st : nullptr;
    if (!st)
        return;
    // The resend timer is gone with the pending change it was for, and the
    // manual dial timer with the requests it was to apply.
    st->ntwk_timer = 0;
    st->ntwk_num = 0;
    st->ntwk_conn = nullptr;
    st->manual_req = st->dial_req = st->undial_req = 0;
}
