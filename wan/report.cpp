// The WAN report (`wandump`) and the 3G line of `status`.
#include <climits>
#include <cstring>

#include "conncheck/conncheck.h"
#include "core/mngr.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "lib/fmt.h"
#include "wan/internal.h"

// Renders the WAN state as text, either as a sectioned report or as one short status line, without
// changing that state. Both writers end the buffer with a NUL before they add anything and return
// the text length plus one, or 0 when there is nowhere to write. The report still prints its
// sections when no state exists, while the status line stays empty then.
[[maybe_unused]] static const char CELLD_UNIT[] = "celld-wan";

// A link value without a case is returned as a decimal number in a static buffer, which the next
// such call overwrites; use or copy the text before calling again.
const char *wan_mngr_status_name(int link)
{
    switch (link) {
    case WAN_S_DISCONNECTED: return "WAN_S_DISCONNECTED";
    case WAN_S_CONNECTED: return "WAN_S_CONNECTED";
    case WAN_S_CONNECTING: return "WAN_S_CONNECTING";
    case WAN_S_DIALING: return "WAN_S_DIALING";
    case WAN_S_UNDIALING: return "WAN_S_UNDIALING";
    default: break;
    }
    // Room for every int ("-2147483648").
    static char num[16];
    lib3g_fmt(num, sizeof num, "%d", link);
    return num;
}

namespace {

const char g_dashes[] = "----------------------------------\n";

// Appends to a buffer it does not own. The text in out is the only record of the position, so out
// must hold a terminated string before the first add().
struct dump_t {
    char *out;
    int size;
    int section;

    // The defaults let formats with no, one or two %s share this method. Once the buffer is full,
    // further pieces are dropped and the report is cut: with size 8, a text of 7 characters fails
    // the test 7 < 7.
    void add(const char *fmt, const char *a = "", const char *b = "")
    {
        if ((int)strlen(out) < size - 1)
            lib3g_fmt_append(out, (size_t)size, fmt, a, b);
    }
    void open(const char *title)
    {
        char n[16];
        lib3g_fmt(n, sizeof n, "%d", ++section);
        add("%s) %s :\n", n, title);
        add("%s", g_dashes);
    }
    void field(const char *label, const char *value) { add("   %-18s: %s\n", label, value); }
    void close(int last)
    {
        add("%s", g_dashes);
        if (!last)
            add("\n\n\n\n");
    }
};

const char *name_of(const wan_conn_t *c) { return c ? c->wanname : ""; }

}  // namespace

int wan_mngr_dump(int argc, char **argv, char *out, int size)
{
    (void)argc; (void)argv;
    if (!out || size <= 0)
        return 0;
    out[0] = '\0';
    wan_state_t *st = wan_state();
    dump_t d = {out, size, 0};
    d.open("WAN Connect");
    int i = 0;
    for (const wan_conn_t *c = st ? st->conns : nullptr; c; c = c->next, i++) {
        char n[16];
        lib3g_fmt(n, sizeof n, "%d", i);
        d.add(" No.%s:\n", n);
        d.field("wan  name", c->wanname);
        // This is an exact comparison with the current 3G name, so a record that merely contains
        // "3g" in its name shows "No".
        d.field("is  3g wan", !strcmp(c->wanname, g_3g_wan_name) ? "Yes" : "No");
        d.field("wan  alias", c->wanalias);
        d.field("interfacer name", c->ifname);
        d.field("interfacer status", wan_mngr_status_name(c->link));
        d.field("Connect  Demand", c->demand ? "Yes" : "No");
        d.field("Dns servers", c->dns[0] ? c->dns : "None");
        d.field("Next Hop", c->nexthop[0] ? c->nexthop : "None");
    }
    d.close(0);
    d.open("network info");
    char num[16];
    lib3g_fmt(num, sizeof num, "%d", st ? st->ntwk_num : 0);
    d.field("real connet", name_of(st ? st->real_conn : nullptr));
    d.field("old  connect", name_of(st ? st->old_conn : nullptr));
    d.field("ntwk_num", num);
    d.field("ntwk_conn", name_of(st ? st->ntwk_conn : nullptr));
    d.close(0);
    d.open("3g wan");
    d.add("%s\n", g_3g_wan_name);
    d.close(0);
    d.open("Config Info");
    // A zeroed copy stands in when there is no state, so the fields below print as empty without a
    // test of st for each.
    wan_cfg_t cfg;
    memset(&cfg, 0, sizeof cfg);
    if (st)
        cfg = st->cfg;
    // Formatted apart because add() takes two strings at most. The longest choice of words takes
    // 68 characters, well within the array.
    char line[160];
    lib3g_fmt(line, sizeof line, "==%s, %s, %s, %s, %s==\n", cfg.enable ? "enable" : "disable",
              cfg.autodial ? "autodial" : "not autodial", cfg.demand ? "demand" : "not demand",
              cfg.pingenble ? "ping enable" : "ping disable", cfg.manualdial ? "manualdial" : "not manualdial");
    d.add("%s", line);
    d.field("nettype", cfg.nettype);
    // The user name and password are replaced by six stars whatever their length; an empty value
    // stays empty, so the report still shows whether one is set.
    d.field("username", cfg.username[0] ? "******" : "");
    d.field("passwd", cfg.passwd[0] ? "******" : "");
    d.field("idletime", cfg.idletime);
    d.field("apn", cfg.apn);
    d.field("dialnumber", cfg.dialnumber);
    d.field("dialdelay", cfg.dialdelay);
    d.field("defaultwan", cfg.defaultwan);
    d.field("pingintf", cfg.pingintf);
    d.field("pingaddr", cfg.pingaddr);
    d.field("pingperiod", cfg.pingperiod);
    d.field("pingtimeout", cfg.pingtimeout);
    d.field("pingtolerance", cfg.pingtolerance);
    d.close(0);
    d.open(" ping info");
    int ping_start = st && st->ping_start;
    d.field("ping status", ping_start ? "Start" : "Stop");
    d.field("ping interface", cfg.ping_intf_used);
    int type = mn && mn->cnn ? conn_mngr_report_type(mn->cnn) : 0;
    d.field("ping aim", type == 1 ? "For success" : type == 2 ? "For fail" : "unknown");
    // The line is left out while neither flag is set, that is, when there is no result to show.
    if (st && (st->ping_fail || st->ping_ok))
        d.field("ping result ", st->ping_fail ? "fail" : "success");
    d.close(1);
    return (int)strlen(out) + 1;
}

CDMG_HANDLER(wandump)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, wan_mngr_dump);
}

// Returns 0 with an empty buffer when there is no state, 3G is disabled or the 3G record does not
// exist, so a caller can leave the line out.
int wan_show_status(modem_t *mdm, char *buf, int size)
{
    (void)mdm;
    if (!buf || size <= 0)
        return 0;
    buf[0] = '\0';
    wan_state_t *st = wan_state();
    wan_conn_t *g3 = st ? wan_mngr_3g_conn(st) : nullptr;
    if (!st || !st->cfg.enable || !g3)
        return 0;
    const char *word;
    switch (g3->link) {
    case WAN_S_DISCONNECTED: word = "DISCONNECT"; break;
    case WAN_S_CONNECTED: word = "CONNECTTED"; break;
    case WAN_S_CONNECTING: word = "Connecting"; break;
    case WAN_S_DIALING: word = "dialing..."; break;
    case WAN_S_UNDIALING: word = "undialing..."; break;
    case WAN_S_DIALWAITING: word = "dial waiting..."; break;
    default: word = "invalid"; break;
    }
    lib3g_copy(buf, (size_t)size, word);
    if (strcmp(word, "invalid") != 0 && g3->demand == 1)
        lib3g_fmt_append(buf, (size_t)size, ", %s", "dial on demand");
    // The finished text is searched, so the spellings here must stay the same as in the switch
    // above. A demand link that is connecting after an automatic dial gives "Connecting, dial on
    // demand, Auto Dialed". A manual request still waiting for its timer counts as manual.
    if (strstr(buf, "Connecting") || strstr(buf, "CONNECTTED"))
        lib3g_fmt_append(buf, (size_t)size, ", %s",
                         st->manual_dial == 1 || st->manual_req == 1 ? "Manual Dialed" : "Auto Dialed");
    return (int)strlen(buf) + 1;
}
