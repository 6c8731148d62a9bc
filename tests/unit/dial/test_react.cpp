// The dial manager's reaction table, row by row: for each event and a
// context, the row taken (next state, 3G link value, text, timers). Every
// row of the table is reached by one of the cases.
#include <gtest/gtest.h>

#include <set>

#include "dial/internal.h"
#include "wan/wan.h"

namespace {

constexpr int K = DIAL_KEEP;
constexpr int UNDAIL = DAIL_STAT_UNDAIL, DAILING = DAIL_STAT_DAILING, DAILED = DAIL_STAT_DAILED,
              UNDAILING = DAIL_STAT_UNDAILING;

// A context: the dial state and the conditions that hold (the others do not).
enum : unsigned {
    DEMAND = 1, UNDIAL = 2, PRESENT = 4, READY = 8, SEARCHING = 16, KEPT = 32, LOST = 64, UP = 128,
    NOT_UP = 256, STOPPING = 512, STALE = 1024, LEFT = 2048,
};

dial_ctx_t ctx(int stat, unsigned c, int waited = 0)
{
    dial_ctx_t x{};
    x.stat = stat;
    x.demand = !!(c & DEMAND);
    x.undial = !!(c & UNDIAL);
    x.present = !!(c & PRESENT);
    x.ready = !!(c & READY);
    x.searching = !!(c & SEARCHING);
    x.kept = !!(c & KEPT);
    x.link_lost = !!(c & LOST);
    x.link_up = c & UP ? 1 : c & NOT_UP ? 0 : -1;
    x.pppd_stopping = !!(c & STOPPING);
    x.pppd_stale = !!(c & STALE);
    x.pppd_left = c & LEFT ? 1 : 0;
    x.pppd_waited = waited;
    return x;
}

struct row_case_t {
    dial_event_t ev;
    dial_ctx_t x;
    int next, link;
    int text;           // notify_text_t, or DIAL_NO_TEXT
    unsigned timers;    // DT_* armed (DT_RETRY, DT_WATCH, DT_PPPD_TICK)
    unsigned steps;     // DX_* that must be among the row's steps
};

constexpr unsigned ARMED = DT_RETRY | DT_WATCH | DT_PPPD_TICK;
const unsigned R = PRESENT | READY;

const row_case_t g_cases[] = {
    // A request: kept while the modem is not ready.
    {DIAL_EV_REQUEST, ctx(UNDAIL, PRESENT), K, K, DIAL_NO_TEXT, 0, DX_KEEP},
    {DIAL_EV_REQUEST, ctx(UNDAIL, R), K, K, DIAL_NO_TEXT, 0, DX_REQUEST},
    {DIAL_EV_REFUSED, ctx(DAILED, R), K, K, DIAL_NO_TEXT, 0, 0},
    {DIAL_EV_REFUSED, ctx(UNDAIL, R), K, WAN_S_DISCONNECTED, NOTIFY_DIALFAIL, 0, 0},
    {DIAL_EV_START, ctx(DAILING, R), K, K, DIAL_NO_TEXT, 0, 0},
    {DIAL_EV_START, ctx(UNDAILING, R), K, K, DIAL_NO_TEXT, 0, 0},
    {DIAL_EV_START, ctx(DAILED, R), K, K, DIAL_NO_TEXT, 0, 0},
    {DIAL_EV_START, ctx(UNDAIL, R), DAILING, WAN_S_DIALING, DIAL_NO_TEXT, 0, DX_NEW_DIAL | DX_DIAL},
    {DIAL_EV_UNDIAL, ctx(UNDAIL, R), K, WAN_S_DISCONNECTED, NOTIFY_UNDIALOK, 0, 0},
    {DIAL_EV_UNDIAL, ctx(DAILING, R), K, K, DIAL_NO_TEXT, 0, 0},
    {DIAL_EV_UNDIAL, ctx(UNDAILING, R), K, K, DIAL_NO_TEXT, 0, 0},
    {DIAL_EV_UNDIAL, ctx(DAILED, R), UNDAILING, WAN_S_UNDIALING, DIAL_NO_TEXT, 0, DX_DO_UNDIAL},
    // ip-up: an undial pending wins; a demand link is DAILED already.
    {DIAL_EV_LINKUP, ctx(DAILED, R | DEMAND | UNDIAL), K, K, DIAL_NO_TEXT, 0, DX_UNDIAL},
    {DIAL_EV_LINKUP, ctx(DAILING, R | UNDIAL), DAILED, K, DIAL_NO_TEXT, 0, DX_UNDIAL},
    {DIAL_EV_LINKUP, ctx(DAILED, R | DEMAND), K, WAN_S_CONNECTED, NOTIFY_LINKUP, DT_WATCH, DX_TEXT_DNS},
    {DIAL_EV_LINKUP, ctx(DAILING, R), DAILED, WAN_S_CONNECTED, NOTIFY_LINKUP, DT_WATCH, DX_TEXT_DNS},
    // ip-down: a demand link waits again; an end the watch reported is not
    // reported twice.
    {DIAL_EV_LINKDOWN, ctx(DAILED, R | DEMAND), K, WAN_S_CONNECTING, NOTIFY_DEMANDDOWN, 0, 0},
    {DIAL_EV_LINKDOWN, ctx(UNDAIL, R | LOST), K, K, DIAL_NO_TEXT, 0, DX_LINK_SEEN},
    {DIAL_EV_LINKDOWN, ctx(DAILED, R | LOST), UNDAIL, WAN_S_DISCONNECTED, NOTIFY_LINKDOWN, 0, 0},
    // The link watch: a link lost without ip-down.
    {DIAL_EV_WATCH, ctx(UNDAIL, R), K, K, DIAL_NO_TEXT, 0, 0},
    {DIAL_EV_WATCH, ctx(DAILED, R | UP), K, K, DIAL_NO_TEXT, DT_WATCH, 0},
    {DIAL_EV_WATCH, ctx(DAILED, R), K, K, DIAL_NO_TEXT, DT_WATCH, 0},  // not known: up
    {DIAL_EV_WATCH, ctx(DAILED, R | DEMAND | NOT_UP), UNDAIL, WAN_S_DISCONNECTED, NOTIFY_DEMANDFAIL, 0, DX_HANGUP},
    {DIAL_EV_WATCH, ctx(DAILED, R | NOT_UP), UNDAIL, WAN_S_DISCONNECTED, NOTIFY_LINKDOWN, 0, DX_LINK_LOST | DX_HANGUP},
    {DIAL_EV_DEMANDOK, ctx(DAILING, R | DEMAND), DAILED, WAN_S_CONNECTING, NOTIFY_DEMANDOK, DT_WATCH, DX_DEMAND_DNS},
    {DIAL_EV_DEMANDFAIL, ctx(DAILED, R), K, K, DIAL_NO_TEXT, 0, 0},
    {DIAL_EV_DEMANDFAIL, ctx(DAILED, R | UNDIAL), UNDAIL, WAN_S_DISCONNECTED, NOTIFY_DEMANDFAIL, 0, DX_RUN_UNDIAL},
    {DIAL_EV_DEMANDFAIL, ctx(DAILED, PRESENT), UNDAIL, WAN_S_DISCONNECTED, NOTIFY_DEMANDFAIL, 0, DX_RUN_UNDIAL},
    // "dialfail": ignored while the link is up; final without a modem; a
    // retry while ready, or while a hotplug searches the network.
    {DIAL_EV_DIALFAIL, ctx(DAILED, R | UP), K, K, DIAL_NO_TEXT, 0, 0},
    {DIAL_EV_DIALFAIL, ctx(DAILING, 0), UNDAIL, WAN_S_DISCONNECTED, NOTIFY_DIALFAIL, 0, DX_STOP_PPPD},
    {DIAL_EV_DIALFAIL, ctx(DAILING, PRESENT), UNDAIL, WAN_S_DISCONNECTED, NOTIFY_DIALFAIL, 0, DX_STOP_PPPD},
    {DIAL_EV_DIALFAIL, ctx(DAILING, PRESENT | SEARCHING), UNDAIL, WAN_S_DIALWAITING, NOTIFY_DIALWAITING, DT_RETRY, 0},
    {DIAL_EV_DIALFAIL, ctx(DAILED, R | NOT_UP), UNDAIL, WAN_S_DIALWAITING, NOTIFY_DIALWAITING, DT_RETRY, DX_STOP_PPPD},
    {DIAL_EV_DIALFAIL, ctx(DAILING, R | UNDIAL), UNDAIL, WAN_S_DISCONNECTED, DIAL_NO_TEXT, 0, DX_STOP_PPPD},
    {DIAL_EV_DIALFAIL, ctx(DAILING, PRESENT | SEARCHING | UNDIAL), UNDAIL, WAN_S_DISCONNECTED, DIAL_NO_TEXT, 0, 0},
    {DIAL_EV_UNDIALOK, ctx(UNDAILING, UNDIAL), UNDAIL, WAN_S_DISCONNECTED, DIAL_NO_TEXT, 0, DX_CLEAR_UNDIAL},
    {DIAL_EV_UNDIALOK, ctx(UNDAILING, R | UNDIAL), UNDAIL, WAN_S_DISCONNECTED, NOTIFY_UNDIALOK, 0,
     DX_CLEAR_UNDIAL | DX_HANGUP},
    // The retry: none after an undial; kept while a hotplug searches.
    {DIAL_EV_RETRY, ctx(UNDAIL, R | UNDIAL), K, K, DIAL_NO_TEXT, 0, 0},
    {DIAL_EV_RETRY, ctx(UNDAIL, PRESENT | SEARCHING), K, K, NOTIFY_AGAINDIAL, 0, DX_KEEP},
    {DIAL_EV_RETRY, ctx(UNDAIL, R | SEARCHING), K, K, NOTIFY_AGAINDIAL, 0, DX_START},
    {DIAL_EV_RETRY, ctx(UNDAIL, PRESENT), K, K, NOTIFY_AGAINDIAL, 0, DX_START},
    // The hotplug's end: a kept request is carried out or ends with "dialfail".
    {DIAL_EV_MODEM_READY, ctx(UNDAIL, R), K, K, DIAL_NO_TEXT, 0, 0},
    {DIAL_EV_MODEM_READY, ctx(UNDAIL, PRESENT | KEPT), K, WAN_S_DISCONNECTED, NOTIFY_DIALFAIL, 0, DX_DROP_KEPT},
    {DIAL_EV_MODEM_READY, ctx(UNDAIL, R | KEPT), K, K, DIAL_NO_TEXT, 0, DX_DROP_KEPT | DX_REQUEST},
    {DIAL_EV_MODEM_UNREADY, ctx(UNDAIL, 0), K, K, DIAL_NO_TEXT, 0, 0},
    {DIAL_EV_MODEM_UNREADY, ctx(UNDAIL, KEPT), K, WAN_S_DISCONNECTED, NOTIFY_DIALFAIL, 0, DX_DROP_KEPT},
    // An older pppd still stopping: SIGKILL at 3 s, the new start once it is gone.
    {DIAL_EV_PPPD_TICK, ctx(DAILING, LEFT), K, K, DIAL_NO_TEXT, 0, 0},
    {DIAL_EV_PPPD_TICK, ctx(DAILING, STOPPING | STALE | LEFT), K, K, DIAL_NO_TEXT, 0, DX_PPPD_NONE},
    {DIAL_EV_PPPD_TICK, ctx(DAILING, STOPPING | UNDIAL | LEFT), K, K, DIAL_NO_TEXT, 0, DX_REPORT_UNDIALOK},
    {DIAL_EV_PPPD_TICK, ctx(DAILING, STOPPING | LEFT, 2), K, K, DIAL_NO_TEXT, DT_PPPD_TICK, 0},
    {DIAL_EV_PPPD_TICK, ctx(DAILING, STOPPING | LEFT, 3), K, K, DIAL_NO_TEXT, DT_PPPD_TICK, DX_PPPD_KILL},
    {DIAL_EV_PPPD_TICK, ctx(DAILING, STOPPING | LEFT, 4), K, K, DIAL_NO_TEXT, 0, DX_PPPD_START},
    {DIAL_EV_PPPD_TICK, ctx(DAILING, STOPPING, 1), K, K, DIAL_NO_TEXT, 0, DX_PPPD_START},
};

TEST(DialReactions, EachRowByItsCase)
{
    int n = 0;
    const dial_row_t *rows = dial_react_rows(&n);
    std::set<const dial_row_t *> hit;
    for (size_t i = 0; i < sizeof g_cases / sizeof g_cases[0]; i++) {
        const row_case_t &c = g_cases[i];
        const dial_row_t *r = dial_react_row(c.ev, c.x);
        ASSERT_NE(nullptr, r) << "case " << i;
        hit.insert(r);
        EXPECT_EQ(c.next, r->next) << "case " << i;
        EXPECT_EQ(c.link, r->link) << "case " << i;
        EXPECT_EQ(c.text, r->text) << "case " << i;
        EXPECT_EQ(c.timers, r->timers & ARMED) << "case " << i;
        EXPECT_EQ(c.steps, r->act & c.steps) << "case " << i;
    }
    for (int i = 0; i < n; i++)
        EXPECT_TRUE(hit.count(&rows[i])) << "row " << i << " is reached by no case";
    // Every event has a last row that takes whatever is left.
    for (int i = 0; i < n; i++) {
        if (i + 1 == n || rows[i + 1].ev != rows[i].ev) {
            EXPECT_TRUE(rows[i].when(dial_ctx_t{})) << "row " << i;
        }
    }
}

}  // namespace
