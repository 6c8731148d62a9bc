// pppd's callbacks: the connect script (`connect` and its three steps on the
// daemon), the link going up and down (`linkup`, `linkdown`, sent by `ipup`
// and `ipdown`), and the reports of the dial's own tasks (`demandok`,
// `dialfail`, `undialok`) and of the demand watchdog (`demandfail`).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conncheck/conncheck.h"
#include "core/mngr.h"
#include "dial/internal.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "framework/notify.h"
#include "framework/upper.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/util.h"
#include "modem/modem.h"
#include "wan/wan.h"

static const char CELLD_UNIT[] = "celld-dial";

namespace {

constexpr int CONNECT_STEP_WAIT_S = 5;
constexpr int DEMANDFAIL_S = 60;
constexpr int LINK_WATCH_S = 5;
constexpr const char LINK_WATCH_TOKEN[] = "pppd_link_watch";

int on_daemon(int argc, char **argv, int is_get)
{
    return __cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) == CDMG_FORK_DAEMON;
}

int put_reply(char *out, int size, const char *text)
{
    lib3g_copy(out, (size_t)size, text);
    return (int)strlen(out) + 1;
}

// Asks the daemon for one connect step and logs its answer.
void connect_step(const char *word, int secs)
{
    char line[64];
    lib3g_fmt(line, sizeof line, " %s  %s", word, "");
    char *words[CDMG_ARGV_SIZE];
    int n = 0;
    if (cdmg_cmd_to_argv(line, &n, words) <= 0)
        return;
    char *answer = nullptr;
    int got = cdmg_get_act(n, words, 0, &answer, secs, 0);
    DBG3G("%s: %s\n", word, got > 0 && answer ? answer : "(no answer)");
    free(answer);
}

// The DNS servers of a link: only dotted IPv4 addresses pass, anything else
// is empty, so that no value can add options or lines where it is written.
void take_dns(char **argv, const char *key, char *out, int size)
{
    char v[31];
    cdmg_get_arg(argv, key, v, sizeof v);
    lib3g_copy(out, (size_t)size, dial_is_ipv4(v) ? v : "");
}

void process_demandfail(void)
{
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (!dial)
        return;
    modem_t *mdm = mn->mdm;
    if (!dial->undial_flag && modem_is_ready(mdm)) {
        DBG3G("demand failse\n");
        return;
    }
    change_dial_stat(dial->stat, DAIL_STAT_UNDAIL);
    wan_mngr_set_3g_link_info(WAN_S_DISCONNECTED);
    cdmg_run_cmd("undial", "");
    notify_send(NOTIFY_DEMANDFAIL);
    asyn_modem_hangup(mdm);
}

void demandfail_timer(void *data)
{
    (void)data;
    process_demandfail();
}

}  // namespace

// ---------------------------------------------------------------------------
// The connect script, run by pppd as "celld connect". It always succeeds:
// pppd goes on whatever the daemon answered.

CDMG_HANDLER(connect)
{
    (void)reply; (void)rsize;
    if (__cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) != CDMG_FORK_LOCAL)
        return 0;
    connect_step("connect_start", CONNECT_STEP_WAIT_S);
    // The chat step may take its whole limit: wait for that (and a little
    // more), so that pppd never starts on the port while the chat owns it.
    const cdmg_desc_t *chat = cdmg_find_cmd("connect_chat", 0);
    int chat_wait = chat && chat->timeout > 0 ? chat->timeout + 2 : CONNECT_STEP_WAIT_S;
    connect_step("connect_chat", chat_wait);
    connect_step("connect_end", CONNECT_STEP_WAIT_S);
    return 0;
}

static int connect_start_text(int argc, char **argv, char *out, int size)
{
    (void)argc; (void)argv;
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (dial && dial->undial_flag)
        return put_reply(out, size, "undial");
    if (mn && mn->cnn)
        conn_mngr_cancel(mn->cnn);
    return put_reply(out, size, "connect_start_ok");
}

static int connect_chat_text(int argc, char **argv, char *out, int size)
{
    (void)argc; (void)argv;
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (dial && dial->undial_flag)
        return put_reply(out, size, "undial");
    int r = mn && mn->mdm ? modem_try_chat(mn->mdm) : -1;
    return put_reply(out, size, r == 0 ? "chat_OK" : "chat_ERROR");
}

static int connect_end_text(int argc, char **argv, char *out, int size)
{
    (void)argc; (void)argv;
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (dial && dial->undial_flag)
        return put_reply(out, size, "undial");
    if (mn && mn->cnn)
        conn_mngr_set(mn->cnn);
    // The demand watchdog: only the daemon acts on it, and it tells the upper
    // module "demandfail" only when it finds a failure.
    timer_del_by_token("demandfail");
    timer_set(DEMANDFAIL_S, "demandfail", demandfail_timer, nullptr);
    return put_reply(out, size, "connectok");
}

CDMG_HANDLER(connect_start)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, connect_start_text);
}

CDMG_HANDLER(connect_chat)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, connect_chat_text);
}

CDMG_HANDLER(connect_end)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, connect_end_text);
}

// ---------------------------------------------------------------------------
// Link up and down.

// The link's end as pppd's ip-down reports it ("linkdown"), or a demand
// dial's end ("demandfail").
static void dial_link_down(dial_mngr_t *dial, notify_text_t text = NOTIFY_LINKDOWN)
{
    change_dial_stat(dial->stat, DAIL_STAT_UNDAIL);
    wan_mngr_set_3g_link_info(WAN_S_DISCONNECTED);
    notify_send(text);
}

// While a link is up or a demand link waits, its interface is looked at
// every few seconds: a pppd that died without running ip-down (killed,
// crashed) takes the interface with it. The end is reported as ip-down
// would ("linkdown"); a demand dial's end as a failed demand dial
// ("demandfail").
static void dial_link_watch(void *data)
{
    (void)data;
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (!dial || dial->stat->stat != DAIL_STAT_DAILED)
        return;
    // Not known (ifconfig could not run) counts as up: looked at again.
    if (dial_link_is_up() != 0) {
        timer_set(LINK_WATCH_S, LINK_WATCH_TOKEN, dial_link_watch, nullptr);
        return;
    }
    DBG3G("%s is gone or down without ip-down: the link has ended\n", g_3g_ifname);
    if (dial->demand) {
        dial_link_down(dial, NOTIFY_DEMANDFAIL);
    } else {
        dial->link_lost = 1;
        dial_link_down(dial);
    }
    // pppd did not close the line in order: the modem may still be online.
    if (mn && mn->mdm && mn->mdm->status == 1)
        asyn_modem_hangup(mn->mdm);
}

static void dial_link_watch_start(void)
{
    timer_del_by_token(LINK_WATCH_TOKEN);
    timer_set(LINK_WATCH_S, LINK_WATCH_TOKEN, dial_link_watch, nullptr);
}

static void dial_mngr_process_msg_linkup(int argc, char **argv)
{
    (void)argc;
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (!dial)
        return;
    // The words live in the shared buffer that the runs below reuse.
    char dns1[31], dns2[31];
    take_dns(argv, "dns1", dns1, sizeof dns1);
    take_dns(argv, "dns2", dns2, sizeof dns2);
    dial_mngr_del_timers();
    if (dial->demand)
        timer_del_by_token("demandfail");
    else
        change_dial_stat(dial->stat, DAIL_STAT_DAILED);
    if (dial->undial_flag) {
        dial->undial_flag = 0;
        __dial_mngr_daemon_undial(dial);
        return;
    }
    char opts[256];
    lib3g_fmt(opts, sizeof opts, "--wanname=%s --act=set --link=%d --dns=%s,%s", g_3g_wan_name,
              WAN_S_CONNECTED, dns1, dns2);
    cdmg_run_cmd("wanlinkinfo", opts);
    char dns[79 - 17];  // the whole text stays within 78 characters
    lib3g_fmt(dns, sizeof dns, "%s,%s", dns1, dns2);
    notify_send(NOTIFY_LINKUP, dns);
    dial->link_lost = 0;
    dial_link_watch_start();
}

CDMG_HANDLER(linkup)
{
    (void)reply; (void)rsize;
    if (!on_daemon(argc, argv, is_get))
        return 0;
    dial_mngr_process_msg_linkup(argc, argv);
    return 0;
}

CDMG_HANDLER(linkdown)
{
    (void)reply; (void)rsize;
    if (!on_daemon(argc, argv, is_get))
        return 0;
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (!dial)
        return 0;
    if (dial->demand) {
        notify_send(NOTIFY_DEMANDDOWN);
        wan_mngr_set_3g_link_info(WAN_S_CONNECTING);
        return 0;
    }
    if (dial->link_lost && dial->stat->stat == DAIL_STAT_UNDAIL) {
        // The link watch has reported this end already.
        dial->link_lost = 0;
        return 0;
    }
    dial->link_lost = 0;
    dial_link_down(dial);
    return 0;
}

// ---------------------------------------------------------------------------
// Reports of the dial's tasks.

CDMG_HANDLER(demandok)
{
    (void)reply; (void)rsize;
    if (!on_daemon(argc, argv, is_get))
        return 0;
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (!dial || dial_report_is_stale(dial, argv))
        return 0;
    change_dial_stat(dial->stat, DAIL_STAT_DAILED);
    notify_send(NOTIFY_DEMANDOK);
    dial_link_watch_start();
    char opts[160];
    lib3g_fmt(opts, sizeof opts, " --act=set --wanname=%s  --link=%d --dns=2.2.2.2,1.1.1.1",
              g_3g_wan_name, WAN_S_CONNECTING);
    cdmg_run_cmd("wanlinkinfo", opts);
    return 0;
}

CDMG_HANDLER(demandfail)
{
    (void)reply; (void)rsize;
    if (!on_daemon(argc, argv, is_get))
        return 0;
    process_demandfail();
    return 0;
}

static void dial_mngr_process_dialfail(dial_mngr_t *dial, char **argv)
{
    if (dial_report_is_stale(dial, argv)) {
        DBG3G("dialfail of an older dial: ignored\n");
        return;
    }
    if (dial->stat->stat == DAIL_STAT_DAILED && dial_link_is_up() == 1) {
        DBG3G("dialfail while the link is up: ignored\n");
        return;
    }
    change_dial_stat(dial->stat, DAIL_STAT_UNDAIL);
    // A failed dial leaves no pppd behind to come up later.
    dial_mngr_stop_pppd(0);
    modem_t *mdm = mn->mdm;
    asyn_modem_hangup(mdm);
    timer_del_by_token("wan_mngr_manual_dial_timer");
    timer_del_by_token("dial_mngr_process_againdial_timer");
    // The dongle is there and a hotplug task is searching the network: it is
    // not ready for a moment only, so the dial is tried again (and the retry
    // waits for the search's end). A final "dialfail" here lost the link.
    bool searching = mdm && mdm->status == 1 && mn->do_hotplug > 0;
    if (!mdm || mdm->status == 0 || (!modem_is_ready(mdm) && !searching)) {
        notify_send(NOTIFY_DIALFAIL);
        wan_mngr_set_3g_link_info(WAN_S_DISCONNECTED);
        return;
    }
    if (mdm->status == 1 && !dial->undial_flag) {
        dial->againdial_count++;
        int secs = 4 * (dial->againdial_count - 1) + 1;
        if (secs > 30)
            secs = 30;
        timer_set(secs, "dial_mngr_process_againdial_timer", dial_mngr_process_againdial_timer, dial);
        notify_send(NOTIFY_DIALWAITING);
        wan_mngr_set_3g_link_info(WAN_S_DIALWAITING);
        return;
    }
    wan_mngr_set_3g_link_info(WAN_S_DISCONNECTED);
}

CDMG_HANDLER(dialfail)
{
    (void)reply; (void)rsize;
    if (!on_daemon(argc, argv, is_get))
        return 0;
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (dial)
        dial_mngr_process_dialfail(dial, argv);
    return 0;
}

CDMG_HANDLER(undialok)
{
    (void)reply; (void)rsize;
    if (!on_daemon(argc, argv, is_get))
        return 0;
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (!dial)
        return 0;
    if (dial_report_is_stale(dial, argv)) {
        DBG3G("undialok of an older dial: ignored\n");
        return 0;
    }
    dial->undial_flag = 0;
    change_dial_stat(dial->stat, DAIL_STAT_UNDAIL);
    wan_mngr_set_3g_link_info(WAN_S_DISCONNECTED);
    modem_t *mdm = mn->mdm;
    if (!mdm || mdm->status != 1)
        return 0;
    asyn_modem_hangup(mdm);
    notify_send(NOTIFY_UNDIALOK);
    return 0;
}
