// The WAN connection table and the 3G configuration: `wanlinkinfo`,
// `wancfginfo`, and the notifications that hand changes to the policy.
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "core/mngr.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "framework/notify.h"
#include "framework/upper.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "wan/internal.h"

// Keeps the list of connections and the 3G settings, and turns incoming commands into changes of
// them. A change is written to the live record or to st->cfg first, and the notification then
// receives a copy of the earlier state, so that the policy can compare the two. During an update
// series the notifications are held back and one judgement is made at its end. A reaction may run
// further commands inside this process, so options are copied out beforehand and a record is
// looked up again by name afterwards.
static const char CELLD_UNIT[] = "celld-wan";

char g_3g_ifname[32] = "ppp3g0";
char g_3g_wan_name[80] = "ppp3g0";

wan_state_t *wan_state(void)
{
    return mn && mn->wan ? mn->wan->st : nullptr;
}

// ---------------------------------------------------------------------------
// The manager object.

wan_mngr_t *wan_mngr_new(mngr_t *root)
{
    wan_mngr_t *wan = static_cast<wan_mngr_t *>(calloc(1, sizeof(wan_mngr_t)));
    if (!wan)
        return nullptr;
    wan->mngr = root;
    wan_mngr_init(wan);
    return wan;
}

// Zeroes the state (3G disabled, empty table). The daemon asks the upper
// module for the connections once its loop is about to start
// (wan_mngr_to_get_conns), so a command-line process never sends "getconns".
void wan_mngr_init(wan_mngr_t *wan)
{
    if (!wan)
        return;
    // wan->st is read before anything is set, so the memory must be zeroed, as by calloc(), or
    // hold an earlier initialised manager, whose records are then released.
    if (wan->st)
        wan_mngr_del_all_wan(wan->st);
    mngr_t *root = wan->mngr;
    memset(wan, 0, sizeof *wan);
    wan->mngr = root;
    // The state is embedded in the manager and ends with it; a timer that still holds this pointer
    // must compare it with wan_state() before use.
    wan->st = &wan->blk;
}

void wan_mngr_free(wan_mngr_t *wan)
{
    if (!wan)
        return;
    if (wan->st)
        wan_mngr_del_all_wan(wan->st);
    free(wan);
}

// ---------------------------------------------------------------------------
// Records.

int wan_conn_is_up(const wan_conn_t *c)
{
    // A demand link that is connecting counts as up because it waits for traffic to start the
    // dial; without demand the same link state counts as down.
    return c && (c->link == WAN_S_CONNECTED || (c->link == WAN_S_CONNECTING && c->demand == 1));
}

int wan_is_3g_name(const char *name)
{
    if (!name || !name[0])
        return 0;
    return strstr(name, "3g") || strstr(name, "3G") || !strcmp(name, g_3g_wan_name) ||
           !strcmp(name, g_3g_ifname);
}

static int has_3g(const char *text) { return strstr(text, "3g") || strstr(text, "3G"); }

wan_conn_t *wan_mngr_find_conn(wan_state_t *st, const char *name)
{
    if (!st || !name)
        return nullptr;
    for (wan_conn_t *c = st->conns; c; c = c->next)
        if (!strcmp(c->wanname, name))
            return c;
    return nullptr;
}

wan_conn_t *wan_mngr_3g_conn(wan_state_t *st)
{
    return wan_mngr_find_conn(st, g_3g_wan_name);
}

void wan_mngr_for_each_conn(void (*fn)(wan_conn_t *, void *), void *ctx)
{
    wan_state_t *st = wan_state();
    if (!st || !fn)
        return;
    // The successor is read before the call, so fn may delete the record it is given.
    for (wan_conn_t *c = st->conns, *next; c; c = next) {
        next = c->next;
        fn(c, ctx);
    }
}

// Returns how many DSL connections were stored. Slots are cleared first, so a caller may read
// dsl[0] without looking at the count. New records go to the head of the list, so the first DSL
// link found is the one added last; if several 3G records are up, g3 receives the last in the
// list.
int wan_mngr_get_conn_up(wan_conn_t **g3, wan_conn_t **dsl, int n)
{
    wan_state_t *st = wan_state();
    if (g3)
        *g3 = nullptr;
    for (int i = 0; dsl && i < n; i++)
        dsl[i] = nullptr;
    int got = 0;
    for (wan_conn_t *c = st ? st->conns : nullptr; c; c = c->next) {
        if (!wan_conn_is_up(c))
            continue;
        // A 3G record is never a DSL connection, also when the caller
        // asks for the DSL ones alone.
        if (wan_is_3g_name(c->wanname)) {
            if (g3)
                *g3 = c;
        } else if (dsl && got < n) {
            dsl[got++] = c;
        }
    }
    return got;
}

// A name already in the table returns the existing record unchanged, which keeps names unique. The
// table owns the new copy; rec stays with the caller. Null means a missing argument or no memory.
wan_conn_t *wan_mngr_connect_add(wan_state_t *st, wan_conn_t *rec)
{
    if (!st || !rec)
        return nullptr;
    if (wan_conn_t *old = wan_mngr_find_conn(st, rec->wanname))
        return old;
    wan_conn_t *c = static_cast<wan_conn_t *>(calloc(1, sizeof(wan_conn_t)));
    if (!c) {
        DBGWAN("malloc error::%s\n", rec->wanname);
        return nullptr;
    }
    *c = *rec;
    c->next = nullptr;
    if (wan_is_3g_name(rec->wanname))
        c->demand = rec->demand = st->cfg.demand;
    rec->added = 1;
    // The new record is not linked yet, so conn_can_ignore() does not find it and the policy
    // tables do not run for an addition.
    wan_mngr_conn_notify(st, rec);
    c->added = 0;
    c->next = st->conns;
    st->conns = c;
    return c;
}

void wan_mngr_del_conn(wan_state_t *st, wan_conn_t *rec)
{
    if (!st || !rec)
        return;
    wan_conn_t **pp = &st->conns;
    // Only the name is compared, so a scratch record is enough to delete by. Walking the links
    // themselves lets the head be removed like any other record.
    while (*pp && strcmp((*pp)->wanname, rec->wanname))
        pp = &(*pp)->next;
    wan_conn_t *c = *pp;
    if (!c)
        return;
    *pp = c->next;
    // Nothing may keep pointing at the record once it is released.
    wan_mngr_forget_conn(st, c);
    c->deleted = 1;
    wan_mngr_conn_notify(st, c);
    free(c);
}

void wan_mngr_del_all_wan(wan_state_t *st)
{
    if (!st)
        return;
    wan_conn_t *c = st->conns;
    // The list is emptied before the records are released, so a lookup made meanwhile cannot reach
    // one that is already freed. No notifications are sent.
    st->conns = nullptr;
    while (c) {
        wan_conn_t *next = c->next;
        wan_mngr_forget_conn(st, c);
        free(c);
        c = next;
    }
}

void wan_mngr_to_get_conns(wan_mngr_t *wan)
{
    if (!wan || !wan->st)
        return;
    wan_mngr_del_all_wan(wan->st);
    notify_send(NOTIFY_GETCONNS);
}

int is_valid_3g_wan(void)
{
    wan_state_t *st = wan_state();
    return st && st->cfg.enable == 1 && wan_mngr_3g_conn(st) ? 1 : 0;
}

// Judges the live record, not the earlier state. Unknown names and the passing states of dialling,
// undialling and waiting are skipped, so the policy reacts to connected, connecting and
// disconnected links.
int conn_can_ignore(const char *name)
{
    wan_conn_t *c = name ? wan_mngr_find_conn(wan_state(), name) : nullptr;
    return !c || c->link == WAN_S_DIALING || c->link == WAN_S_UNDIALING || c->link == WAN_S_DIALWAITING;
}

void conn_dial_status_notify(const wan_conn_t *rec)
{
    if (!rec || !wan_is_3g_name(rec->wanname))
        return;
    notify_text_t words;
    switch (rec->link) {
    case WAN_S_CONNECTING: words = NOTIFY_CONNECTING; break;
    case WAN_S_DIALING: words = NOTIFY_DIALING; break;
    case WAN_S_UNDIALING: words = NOTIFY_UNDIALING; break;
    case WAN_S_DIALWAITING: words = NOTIFY_DIAL_WAITING; break;
    default: return;
    }
    notify_send(words);
}

// The connection reaction comes before the link check, and the decision comes last so that the
// wishes recorded by both end in one command.
void wan_mngr_conn_notify(wan_state_t *st, wan_conn_t *prev)
{
    if (!st || !prev || st->update)
        return;
    conn_dial_status_notify(prev);
    if (conn_can_ignore(prev->wanname))
        return;
    wan_mngr_conn_for_conn_notify(st, prev);
    wan_mngr_ping_for_conn_notify(st, prev);
    wan_mngr_dial_decide(0);
}

void wan_mngr_config_notify(wan_state_t *st, const wan_cfg_t *prev)
{
    if (!st || !prev || st->update)
        return;
    // wanlinkinfo ignores commands while 3G is disabled, so the table may be out of date. It is
    // requested afresh, and the reactions are left to the records that arrive.
    if (!prev->enable && st->cfg.enable) {
        DBGWAN("3g become enable, update wan info\n");
        if (mn && mn->wan)
            wan_mngr_to_get_conns(mn->wan);
        return;
    }
    wan_conn_t *g3 = wan_mngr_3g_conn(st);
    // Copied before the reactions run, because wan_conn_is_up() depends on the record's demand
    // flag.
    if (g3 && prev->demand != st->cfg.demand)
        g3->demand = st->cfg.demand;
    wan_mngr_dial_for_config_notify(st, prev);
    wan_mngr_ping_for_config_notify(st, prev);
    wan_mngr_conn_for_config_notify(st, prev);
    wan_mngr_dial_decide(0);
}

// The whole value is checked before anything is appended, so a refusal leaves buf as it was. A
// blank makes the value quoted: key apn with value "my net" adds --apn="my net". A double quote
// inside would end that quoting early, hence its refusal. Bytes are read as unsigned so that those
// above 0x7f are not mistaken for control characters.
int wan_append_opt(char *buf, int size, const char *key, const char *value)
{
    int blank = 0;
    for (const unsigned char *p = (const unsigned char *)value; *p; p++) {
        if (*p == '"' || *p < 0x20 || *p == 0x7f) {
            DBGWAN("value of --%s refused", key);
            return -1;
        }
        if (*p == ' ')
            blank = 1;
    }
    lib3g_fmt_append(buf, (size_t)size, blank ? " --%s=\"%s\"" : " --%s=%s", key, value);
    return 0;
}

// The change goes through the wanlinkinfo command and not straight into the record, so that it is
// compared and notified like a reported one.
int wan_mngr_set_3g_link_info(int link)
{
    if (!is_valid_3g_wan()) {
        DBGWAN("3g not valid\n");
        return -1;
    }
    char opts[256] = " --act=set";
    if (wan_append_opt(opts, sizeof opts, "wanname", g_3g_wan_name) < 0)
        return -1;
    lib3g_fmt_append(opts, sizeof opts, "  --link=%d", link);
    return cdmg_run_cmd("wanlinkinfo", opts);
}

// ---------------------------------------------------------------------------
// `wanlinkinfo`

namespace {

struct link_opts_t {
    char act[7], ifname[31], wanname[79], wanalias[127], link[15], demand[3], dns[79];
    char update[3], notadd[3], gateway[7], nexthop[23];
};

// The scratch record's identity, as "add" and "set" fill it.
void fill_scratch(wan_conn_t *s, const link_opts_t &o, const char *name)
{
    // Besides filling the scratch record, this may rename the 3G connection. The alias is tested
    // after the interface and wins: wanname "ppp1" with ifname "ppp3g0" and alias "3G backup"
    // first sets g_3g_wan_name to "ppp3g0", then to "ppp1".
    lib3g_copy(s->wanname, name);
    if (o.ifname[0]) {
        lib3g_copy(s->ifname, o.ifname);
        if (has_3g(o.ifname))
            lib3g_copy(g_3g_wan_name, o.ifname);
    }
    if (o.wanalias[0]) {
        lib3g_copy(s->wanalias, o.wanalias);
        if (has_3g(o.wanalias))
            lib3g_copy(g_3g_wan_name, name);
    }
    if (o.nexthop[0])
        lib3g_copy(s->nexthop, 20, o.nexthop);
}

// A run made inside this process (the dial manager's link reports, the
// policy's own changes) has its words in the shared command buffer; the
// upper module's commands arrive on the socket.
int run_in_process(char **argv)
{
    return argv && argv[0] && argv[0] >= g_cdmg_buf && argv[0] < g_cdmg_buf + sizeof g_cdmg_buf;
}

int wanlinkinfo(char **argv)
{
    wan_state_t *st = wan_state();
    if (!st)
        return 0;
    if (!st->cfg.enable) {
        DBGWAN("3g not enable\n");
        return 0;
    }
    link_opts_t o;
    cdmg_get_arg(argv, "act", o.act, sizeof o.act);
    cdmg_get_arg(argv, "ifname", o.ifname, sizeof o.ifname);
    cdmg_get_arg(argv, "wanname", o.wanname, sizeof o.wanname);
    cdmg_get_arg(argv, "wanalias", o.wanalias, sizeof o.wanalias);
    cdmg_get_arg(argv, "link", o.link, sizeof o.link);
    cdmg_get_arg(argv, "demand", o.demand, sizeof o.demand);
    cdmg_get_arg(argv, "dns", o.dns, sizeof o.dns);
    cdmg_get_arg(argv, "update", o.update, sizeof o.update);
    cdmg_get_arg(argv, "notadd", o.notadd, sizeof o.notadd);
    cdmg_get_arg(argv, "gateway", o.gateway, sizeof o.gateway);
    cdmg_get_arg(argv, "nexthop", o.nexthop, sizeof o.nexthop);
    const char *name = o.wanname[0] ? o.wanname : o.ifname;
    // The dial manager's own reports of the 3G link may come in the middle
    // of the upper module's update series: they neither end nor join it.
    int series = !run_in_process(argv);
    if (series) {
        // The previous flag is kept to recognise the end of a series: after commands with
        // --update=1, the first one without it has prev_update 1 and update 0.
        st->prev_update = st->update;
        st->update = o.update[0] == '1';
    }
    wan_conn_t s;
    memset(&s, 0, sizeof s);
    if (!strcmp(o.act, "add")) {
        fill_scratch(&s, o, name);
        s.demand = o.demand[0] == '1';
        s.link = WAN_S_DISCONNECTED;
        wan_mngr_connect_add(st, &s);
    } else if (!strcmp(o.act, "del")) {
        lib3g_copy(s.wanname, name);
        wan_mngr_del_conn(st, &s);
    } else if (!strcmp(o.act, "set") && name[0]) {
        fill_scratch(&s, o, name);
        wan_conn_t *c = wan_mngr_find_conn(st, name);
        if (!c && o.notadd[0] == '1') {
            DBGWAN("User not add the wan\n");
            if (series)
                st->prev_update = 0;
            return 0;
        }
        if (!c) {
            s.demand = o.demand[0] == '1';
            s.link = WAN_S_DISCONNECTED;
            wan_mngr_connect_add(st, &s);
            c = wan_mngr_find_conn(st, name);
        }
        if (c) {
            // From here s holds the state before the change. Options that were not given leave
            // their field as it is.
            s = *c;
            if (o.link[0])
                c->link = atoi(o.link);
            if (o.demand[0])
                c->demand = o.demand[0] == '1';
            if (o.dns[0])
                lib3g_copy(c->dns, o.dns);
            if (o.ifname[0])
                lib3g_copy(c->ifname, o.ifname);
            if (o.nexthop[0])
                lib3g_copy(c->nexthop, o.nexthop);
            if (o.wanalias[0])
                lib3g_copy(c->wanalias, o.wanalias);
            // The command that ends a series is held back too, as prev_update is still 1; the
            // rules for the series end cover it. A new alias, interface or next hop alone notifies
            // nobody.
            if (!st->prev_update && !st->update &&
                (s.link != c->link || s.demand != c->demand || strcmp(s.dns, c->dns))) {
                s.added = s.deleted = 0;
                s.next = nullptr;
                wan_mngr_conn_notify(st, &s);
            }
            // The notification may have changed the table: look again.
            c = wan_mngr_find_conn(st, name);
            if (c && o.gateway[0] == '1') {
                st->real_conn = c;
                wan_mngr_send_ntwk_ok(st, c);
            }
        }
    }
    if (series) {
        if (st->prev_update && !st->update) {
            wan_mngr_dial_for_update_notify(st);
            wan_mngr_dial_decide(0);
        }
        // Reset so that a report from inside this process, which does not touch these flags, is
        // not taken for the end of a series.
        st->prev_update = 0;
    }
    return 0;
}

}  // namespace

CDMG_HANDLER(wanlinkinfo)
{
    (void)reply; (void)rsize;
    char *got = nullptr;
    int glen = 0;
    int r = __cdmg_fork(argc, argv, 0, &got, &glen, is_get);
    free(got);
    if (r != CDMG_FORK_DAEMON)
        return 0;
    return wanlinkinfo(argv);
}

// ---------------------------------------------------------------------------
// `wancfginfo`

namespace {

struct cfg_bool_t { const char *key; unsigned char wan_cfg_t::*field; };
const cfg_bool_t cfg_bools[] = {
    {"enable", &wan_cfg_t::enable},   {"autodial", &wan_cfg_t::autodial},
    {"demand", &wan_cfg_t::demand},   {"pingenble", &wan_cfg_t::pingenble},
    {"manualdial", &wan_cfg_t::manualdial},
};

struct cfg_text_t { const char *key; size_t off; size_t size; };
#define CFG_TEXT(f) {#f, offsetof(wan_cfg_t, f), sizeof(wan_cfg_t::f)}
// The option names are made from the field names, so renaming a field of wan_cfg_t also renames
// its command-line option.
const cfg_text_t cfg_texts[] = {
    CFG_TEXT(nettype),    CFG_TEXT(username),  CFG_TEXT(passwd),     CFG_TEXT(idletime),
    CFG_TEXT(apn),        CFG_TEXT(dialnumber), CFG_TEXT(dialdelay), CFG_TEXT(defaultwan),
    CFG_TEXT(pingintf),   CFG_TEXT(pingaddr),  CFG_TEXT(pingperiod), CFG_TEXT(pingtimeout),
    CFG_TEXT(pingtolerance),
};
#undef CFG_TEXT

int wancfginfo(char **argv)
{
    wan_state_t *st = wan_state();
    if (!st)
        return 0;
    wan_cfg_t prev = st->cfg;
    // Options that are absent keep their present value, because next starts as a copy of the
    // current settings.
    wan_cfg_t next = st->cfg;
    // Every value is read (whole field, "--defaultwan" too) before anything
    // can reuse the shared command buffer.
    for (const cfg_bool_t &b : cfg_bools) {
        char v[3];
        if (cdmg_get_arg(argv, b.key, v, sizeof v))
            next.*b.field = v[0] == '1';
    }
    if (next.manualdial == 1)
        next.autodial = 0;
    for (const cfg_text_t &t : cfg_texts) {
        // The size of the field, not of v, is passed as the limit, so a field added to cfg_texts
        // must not be larger than this array.
        char v[80];
        if (cdmg_get_arg(argv, t.key, v, (int)t.size))
            lib3g_copy(reinterpret_cast<char *>(&next) + t.off, t.size, v);
    }
    // Stored in one step before the notification, whose reactions read st->cfg and must see the
    // complete new settings.
    st->cfg = next;
    wan_mngr_config_notify(st, &prev);
    return 0;
}

}  // namespace

CDMG_HANDLER(wancfginfo)
{
    (void)reply; (void)rsize;
    char *got = nullptr;
    int glen = 0;
    int r = __cdmg_fork(argc, argv, 0, &got, &glen, is_get);
    free(got);
    if (r != CDMG_FORK_DAEMON)
        return 0;
    return wancfginfo(argv);
}
