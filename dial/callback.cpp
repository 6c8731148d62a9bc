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

void demandfail_timer(void *data)
{
    (void)data;
    dial_mngr_event(dial_mngr_of_daemon(), DIAL_EV_DEMANDFAIL);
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

static void dial_mngr_process_msg_linkup(int argc, char **argv)
{
    (void)argc;
    char dns1[31], dns2[31], dns[64];
    take_dns(argv, "dns1", dns1, sizeof dns1);
    take_dns(argv, "dns2", dns2, sizeof dns2);
    lib3g_fmt(dns, sizeof dns, "%s,%s", dns1, dns2);
    dial_mngr_event(dial_mngr_of_daemon(), DIAL_EV_LINKUP, dns);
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
    if (on_daemon(argc, argv, is_get))
        dial_mngr_event(dial_mngr_of_daemon(), DIAL_EV_LINKDOWN);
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
    if (dial && !dial_task_report_is_stale(dial, &mn->do_demand_wait, argv))
        dial_mngr_event(dial, DIAL_EV_DEMANDOK);
    return 0;
}

CDMG_HANDLER(demandfail)
{
    (void)reply; (void)rsize;
    if (on_daemon(argc, argv, is_get))
        dial_mngr_event(dial_mngr_of_daemon(), DIAL_EV_DEMANDFAIL);
    return 0;
}

CDMG_HANDLER(dialfail)
{
    (void)reply; (void)rsize;
    if (!on_daemon(argc, argv, is_get))
        return 0;
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (!dial)
        return 0;
    if (dial_task_report_is_stale(dial, &mn->do_demand_wait, argv)) {
        DBG3G("dialfail of an older dial: ignored\n");
        return 0;
    }
    dial_mngr_event(dial, DIAL_EV_DIALFAIL);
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
    if (dial_task_report_is_stale(dial, &dial->undial_pid, argv)) {
        DBG3G("undialok of an older dial: ignored\n");
        return 0;
    }
    dial_mngr_event(dial, DIAL_EV_UNDIALOK);
    return 0;
}
