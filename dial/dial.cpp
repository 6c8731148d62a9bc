// The dial state machine: `dial`, `undial`, `wait`, `hungup` and the chat
// task's end. In the daemon one dial or undial is under way at a time; the
// slow work (the modem chat, pppd, the waits for the interface) runs in
// separate processes that report back with daemon commands.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <signal.h>
#include <unistd.h>

#include "at/at.h"
#include "conncheck/conncheck.h"
#include "core/mngr.h"
#include "core/proc.h"
#include "dial/internal.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "framework/notify.h"
#include "framework/upper.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/util.h"
#include "modem/modem.h"
#include "param/param.h"
#include "wan/wan.h"

static const char CELLD_UNIT[] = "celld-dial";

const char *const dial_stat_names[4] = {"DAIL_STAT_DAILING", "DAIL_STAT_DAILED",
                                        "DAIL_STAT_UNDAILING", "DAIL_STAT_UNDAIL"};

namespace {

constexpr int DIAL_CHAT_TIMEOUT_S = 60;
constexpr int DIAL_WAIT_S = 30;
constexpr int UNDIAL_WAIT_S = 15;
constexpr int UNDIAL_KILL_WAIT_S = 5;
constexpr int PPPD_TERM_WAIT_S = 3;

const char *stat_name(int s)
{
    return s >= 0 && s < 4 ? dial_stat_names[s] : "?";
}

long seconds_now(void)
{
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0)
        return 0;
    return (long)tv.tv_sec;
}

// The pppd started with our options file, as its command line reads.
void pppd_name(char *buf, int size)
{
    lib3g_fmt(buf, (size_t)size, "%s file %s", DIAL_PPPD_NAME, lib3g_path(DIAL_PPPD_CFG).c_str());
}

// In the dial's wait task: the pid of the pppd it waits for (0: none known).
int g_wait_pppd = 0;
// 1 in the dial's and the undial's wait tasks: their reports carry the
// task's pid, so that the daemon takes the end through the task's slot.
int g_report_pid = 0;

int pppd_alive(const int *pids)
{
    int n = 0;
    for (int i = 0; pids && pids[i] > 0; i++)
        if (kill(pids[i], 0) == 0 || errno == EPERM)
            n++;
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Small shared helpers.

dial_mngr_t *dial_mngr_of_daemon(void)
{
    return mn && mn->is_daemon ? mn->dial : nullptr;
}

int dial_mngr_get_stat(const dial_mngr_t *dial)
{
    return dial && dial->stat ? dial->stat->stat : DAIL_STAT_UNDAIL;
}

int dial_if_text(char *out, int size)
{
    const char *argv[] = {"ifconfig", g_3g_ifname, nullptr};
    return lib3g_spawn_read(argv, out, size);
}

void dial_report(const char *cmd, int id)
{
    char opts[32] = "";
    if (id >= 0)
        lib3g_fmt(opts, sizeof opts, "--dialid=%d", id);
    if (g_report_pid)
        lib3g_fmt_append(opts, sizeof opts, opts[0] ? " --pid=%d" : "--pid=%d", (int)getpid());
    cdmg_send_cmd(cmd, opts);
}

int dial_task_report_is_stale(const dial_mngr_t *dial, int *slot, char **argv)
{
    if (dial_report_is_stale(dial, argv))
        return 1;
    if (!cdmg_get_arg(argv, "pid", nullptr, 0))
        return 0;
    if (!mngr_task_is_current(slot, argv))
        return 1;
    mngr_task_clear(slot);
    return 0;
}

int dial_link_is_up(void)
{
    char text[1025];
    int n = dial_if_text(text, sizeof text);
    if (n < 0)
        return -1;
    return n > 0 && lib3g_if_is_up(text) ? 1 : 0;
}

int dial_report_is_stale(const dial_mngr_t *dial, char **argv)
{
    char id[16];
    if (!dial || cdmg_get_arg(argv, "dialid", id, sizeof id) == 0)
        return 0;
    // A report that names a dial must name this one exactly: an empty,
    // signed, non-numeric or over-long id is no dial of ours.
    long n = lib3g_decimal(id);
    return n < 0 || n != dial->dial_id;
}

int dial_is_ipv4(const char *text)
{
    if (!text || !text[0])
        return 0;
    const char *p = text;
    for (int part = 0; part < 4; part++) {
        if (part > 0) {
            if (*p != '.')
                return 0;
            p++;
        }
        int digits = 0, value = 0;
        while (*p >= '0' && *p <= '9' && digits < 4) {
            value = value * 10 + (*p - '0');
            p++;
            digits++;
        }
        if (digits == 0 || digits > 3 || value > 255)
            return 0;
    }
    return *p == '\0';
}

// Sends sig (0: none, only counted) to every pppd started with our options
// file; the number found.
static int pppd_signal(int sig)
{
    char name[600];
    pppd_name(name, sizeof name);
    int *pids = lib3g_find_pid_by_name(name);
    int found = 0;
    for (int i = 0; pids && pids[i] > 0; i++) {
        if (pids[i] == (int)getpid())
            continue;
        if (sig) {
            DBG3G("signal %d to pppd %d\n", sig, pids[i]);
            lib3g_kill(pids[i], sig);
        }
        found++;
    }
    free(pids);
    return found;
}

// Is the pppd a dial's wait task waits for still there: the process it
// started, or a pppd with our options file (pppd detaches from its starter).
static int wait_pppd_running(void)
{
    return (kill(g_wait_pppd, 0) == 0 || errno == EPERM) || pppd_signal(0) > 0;
}

int dial_pppd_count(void)
{
    return pppd_signal(0);
}

void dial_pppd_kill(void)
{
    pppd_signal(SIGKILL);
}

int dial_mngr_stop_pppd(int wait_ms)
{
    char name[600];
    pppd_name(name, sizeof name);
    int *pids = lib3g_find_pid_by_name(name);
    int found = 0;
    for (int i = 0; pids && pids[i] > 0; i++) {
        if (pids[i] == (int)getpid())
            continue;
        DBG3G("kill pppd %d\n", pids[i]);
        lib3g_kill(pids[i], SIGTERM);
        found++;
    }
    if (found && wait_ms > 0) {
        for (int waited = 0; waited < wait_ms && pppd_alive(pids); waited += 100)
            cdmg_sleep_ms(100);
        for (int i = 0; pids[i] > 0; i++)
            if (kill(pids[i], 0) == 0) {
                DBG3G("pppd %d did not end, SIGKILL\n", pids[i]);
                lib3g_kill(pids[i], SIGKILL);
            }
        for (int waited = 0; waited < 1000 && pppd_alive(pids); waited += 50)
            cdmg_sleep_ms(50);
    }
    free(pids);
    return found;
}

// ---------------------------------------------------------------------------
// The record.

dial_mngr_t *dial_mngr_new(mngr_t *root)
{
    dial_mngr_t *dial = static_cast<dial_mngr_t *>(calloc(1, sizeof(dial_mngr_t)));
    if (!dial)
        return nullptr;
    dial->mngr = root;
    dial_mngr_init(dial);
    return dial;
}

void dial_mngr_init(dial_mngr_t *dial)
{
    if (!dial)
        return;
    mngr_t *root = dial->mngr;
    int id = dial->dial_id;
    memset(dial, 0, sizeof *dial);
    dial->mngr = root;
    // Reports of a dial before the reset stay stale.
    dial->dial_id = id + 1;
    dial->stat = &dial->stat_blk;
    dial->stat->stat = DAIL_STAT_UNDAIL;
}

void dial_mngr_daemon_start(dial_mngr_t *dial)
{
    (void)dial;
    // Stopped before the daemon socket exists: its ip-down finds no daemon
    // to tell, and the upper module has heard "hotunplug" from the monitor.
    if (dial_mngr_stop_pppd(3000) > 0)
        DBG3G("a pppd of an earlier daemon was running: stopped\n");
}

int dial_mngr_backoff_next(void)
{
    constexpr int STEP_S = 4, MAX_S = 30;
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (!dial)
        return 1;
    int d = STEP_S * dial->againdial_count + 1;
    if (d >= MAX_S)
        return MAX_S;
    dial->againdial_count++;
    return d;
}

void dial_mngr_backoff_reset(void)
{
    if (dial_mngr_t *dial = dial_mngr_of_daemon())
        dial->againdial_count = 0;
}

void dial_mngr_timers_gone(dial_mngr_t *dial)
{
    if (dial && dial->stat)
        dial->stat->chat_timer = 0;
    // The pppd start that waited on its timer is gone with it.
    if (dial && dial->pppd == PPPD_STOPPING)
        dial->pppd = PPPD_NONE;
}

void dial_mngr_free(dial_mngr_t *dial)
{
    free(dial);
}

// ---------------------------------------------------------------------------
// Dial status.

void change_dial_stat(dial_stat_t *st, int stat, int link, const char *dns)
{
    if (!st)
        return;
    if (stat != DIAL_KEEP) {
        if (gettimeofday(&st->stat_time, nullptr) != 0) {
            printf("clock_gettime failed, set timestamp to 0");
            fflush(stdout);
            memset(&st->stat_time, 0, sizeof st->stat_time);
        }
        DBG3G("dial stat chang<%s-->%s>\n", stat_name(st->stat), stat_name(stat));
        st->stat = stat;
    }
    if (link == DIAL_LINK_OF_STAT)
        link = stat == DAIL_STAT_DAILING ? WAN_S_DIALING : stat == DAIL_STAT_UNDAILING ? WAN_S_UNDIALING : DIAL_KEEP;
    if (link == DIAL_KEEP)
        return;
    if (!dns) {
        wan_mngr_set_3g_link_info(link);
        return;
    }
    char opts[256];
    lib3g_fmt(opts, sizeof opts, "--wanname=%s --act=set --link=%d --dns=%s", g_3g_wan_name, link, dns);
    cdmg_run_cmd("wanlinkinfo", opts);
}

void dial_mngr_fix_stat(dial_stat_t *st)
{
    if (!st)
        return;
    long elapsed = seconds_now() - (long)st->stat_time.tv_sec;
    // An interface that is there but not UP is no dialled link.
    int to = dial_link_is_up() == 1 ? DAIL_STAT_DAILED : DAIL_STAT_UNDAIL;
    int from = st->stat;
    if (from == to)
        return;
    if ((from == DAIL_STAT_DAILED && to == DAIL_STAT_UNDAIL) ||
        (from == DAIL_STAT_UNDAIL && to == DAIL_STAT_DAILED) ||
        (from == DAIL_STAT_DAILING && elapsed > 20) || (from == DAIL_STAT_UNDAILING && elapsed > 5)) {
        DBG3G("fix dial stat <%s-->%s>\n", stat_name(from), stat_name(to));
        // The link value follows from the dial that comes next.
        change_dial_stat(st, to, DIAL_KEEP);
    }
}

// ---------------------------------------------------------------------------
// Timers.

void dial_mngr_del_timers(void)
{
    static const char *const tokens[] = {"dial_mngr_process_againdial_timer", "ready",
                                         "wan_mngr_manual_dial_timer", "dail_mngr_delay_timer",
                                         "wan_mngr_dialing_duration_timer"};
    for (const char *t : tokens)
        timer_del_by_token(t);
}

static void dail_mngr_delay_timer(void *data)
{
    dial_mngr_t *dial = static_cast<dial_mngr_t *>(data);
    if (!dial)
        return;
    dial->delay = 0;
    __dial_mngr_daemon_dial(dial);
}

static void dial_chat_timeout(void *data)
{
    dial_stat_t *st = static_cast<dial_stat_t *>(data);
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (!st)
        return;
    st->chat_timer = 0;
    if (st->chat_pid <= 0)
        return;
    DBG3G("***error chat timeout! kill the chat task\n");
    mngr_task_kill(&st->chat_pid, SIGKILL);
    dial_report("dialfail", dial ? dial->dial_id : -1);
}

// ---------------------------------------------------------------------------
// Dial parameters that travel through command texts split on blanks, into the
// chat script and into the options file: refused when they could become more
// than one value there.

namespace {

struct dial_param_rule_t {
    const char *key;
    bool blank_ok;  // user names and passwords may hold blanks (quoted on the way)
};
constexpr dial_param_rule_t g_dial_param_rules[] = {
    {"apn", false}, {"number", false}, {"user", true}, {"username", true}, {"password", true},
};

bool value_is_safe(const char *v, bool blank_ok)
{
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(v); *p; p++) {
        if (*p < ' ' || *p == 0x7f || *p == '"' || *p == '\'' || *p == '\\')
            return false;
        if (*p == ' ' && !blank_ok)
            return false;
    }
    return true;
}

}  // namespace

// 0 when every dial parameter is acceptable; else -1 and the option's name
// (never its value) in *bad. On the command line the words themselves are
// checked too: option reading drops double quotes, the daemon would not.
static int dial_check_params(char **argv, const char **bad)
{
    if (!cdmg_is_on_daemon())
        for (int i = 0; argv[i]; i++)
            if (strncmp(argv[i], "--", 2) == 0)
                for (const dial_param_rule_t &r : g_dial_param_rules) {
                    size_t k = strlen(r.key);
                    if (strncmp(argv[i] + 2, r.key, k) == 0 && argv[i][2 + k] == '=' &&
                        !value_is_safe(argv[i] + 3 + k, r.blank_ok)) {
                        *bad = r.key;
                        return -1;
                    }
                }
    for (const dial_param_rule_t &r : g_dial_param_rules) {
        char v[128];
        if (cdmg_get_arg(argv, r.key, v, sizeof v) && !value_is_safe(v, r.blank_ok)) {
            *bad = r.key;
            return -1;
        }
    }
    return 0;
}

// The command line's forward of `dial -s`: a word that holds blanks is sent
// with its value quoted, so that it stays one option on the daemon. Words with
// a double quote are refused before (dial_check_params), so quoting is sound.
static void dial_forward(int argc, char **argv)
{
    char text[CDMG_CMD_MAX + 1] = "";
    for (int i = 0; i < argc && argv[i]; i++) {
        const char *w = argv[i];
        if (!strcmp(w, "-s") || !strcmp(w, "-d"))
            continue;
        if (!strpbrk(w, " \t")) {
            lib3g_fmt_append(text, sizeof text, "  %s", w);
            continue;
        }
        const char *eq = strchr(w, '=');
        if (eq)
            lib3g_fmt_append(text, sizeof text, "  %.*s\"%s\"", (int)(eq - w + 1), w, eq + 1);
        else
            lib3g_fmt_append(text, sizeof text, "  \"%s\"", w);
    }
    cdmg_send_msg_to_daemon(text, (int)strlen(text));
}

// ---------------------------------------------------------------------------
// Daemon dial request.

int dial_mngr_daemon_dial(int argc, char **argv)
{
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (!dial)
        return 0;
    const char *bad = nullptr;
    if (dial_check_params(argv, &bad) < 0) {
        // Nothing is started: say so, and leave no "dialing" behind. A dial
        // that runs or is up stays as it is.
        DBG3G("dial refused: the value of --%s is not allowed\n", bad);
        dial_mngr_event(dial, DIAL_EV_REFUSED);
        return 0;
    }
    dial->undial_flag = 0;
    dial->argc = 0;
    dial->kept = 0;
    wan_mngr_dial_requested(1);
    dial_mngr_del_timers();
    cdmg_argv_to_cmd(argc, argv, dial->cmd, sizeof dial->cmd);
    if (cdmg_cmd_to_argv(dial->cmd, &dial->argc, dial->argv) < 0)
        dial->argc = 0;
    char delay[9];
    dial->delay = cdmg_get_arg(dial->argv, "delay", delay, sizeof delay) ? atoi(delay) : 0;
    dial_mngr_event(dial, DIAL_EV_REQUEST);
    return 0;
}

void dial_mngr_start_request(dial_mngr_t *dial)
{
    if (dial->delay > 0) {
        timer_set(dial->delay, "dail_mngr_delay_timer", dail_mngr_delay_timer, dial);
        return;
    }
    __dial_mngr_daemon_dial(dial);
}

void dial_mngr_modem_ready(dial_mngr_t *dial)
{
    if (dial && dial == dial_mngr_of_daemon())
        dial_mngr_event(dial, DIAL_EV_MODEM_READY);
}

void dial_mngr_modem_unready(dial_mngr_t *dial)
{
    if (dial && dial == dial_mngr_of_daemon())
        dial_mngr_event(dial, DIAL_EV_MODEM_UNREADY);
}

static int dial_mngr_dial(int argc, char **argv);

int __dial_mngr_daemon_dial(dial_mngr_t *dial)
{
    dial_mngr_event(dial, DIAL_EV_START);
    return 0;
}

void dial_mngr_dial_stored(dial_mngr_t *dial)
{
    dial_mngr_dial(dial->argc, dial->argv);
}

// ---------------------------------------------------------------------------
// The dial body.

static int dial_mngr_dial_check(dial_mngr_t *dial, modem_t *mdm, int id)
{
    int daemon = mn && mn->is_daemon;
    const char *msg = nullptr;
    if (!mdm || modem_search(mdm) < 0) {
        msg = "NO USB CARD";
    } else {
        if (!daemon)
            modem_get_pin_info(mdm, nullptr);
        if (!modem_pin_is_ready(mdm)) {
            msg = MODEM_PIN_NEED_PIN;
        } else {
            if (!daemon)
                modem_get_reg_info(mdm, nullptr);
            if (!modem_reg_is_ready(mdm))
                msg = MODEM_REG_NOT_REGISTERED;
        }
    }
    (void)dial;
    if (!msg)
        return 0;
    printf("%s\n", msg);
    fflush(stdout);
    dial_report("dialfail", id);
    return -1;
}

// Starts pppd with the options file and the task that waits for its
// interface. pppd's standard output and error are this process's, where its
// own diagnostics go: a refused options file leaves pppd's complaint there.
void dial_mngr_start_pppd(int demand, int id)
{
    lib3g_path_t cfg = lib3g_path(DIAL_PPPD_CFG);
    const char *argv[] = {DIAL_PPPD_NAME, "file", cfg.c_str(),
                          lib3g_debug_on(LIB3G_DEBUG_3G) ? "-d" : nullptr, nullptr};
    pid_t pppd = lib3g_spawn(argv, -1, 0);
    DBG3G("pppd started: %d\n", (int)pppd);
    if (dial_mngr_t *dial = dial_mngr_of_daemon()) {
        dial->pppd = pppd > 0 ? PPPD_STARTING : PPPD_NONE;
        dial->pppd_id = id;
        dial->pppd_demand = demand;
    }
    int pid = mngr_task_start(mn ? &mn->do_demand_wait : nullptr);
    if (pid == 0) {
        g_wait_pppd = pppd > 0 ? (int)pppd : 0;
        g_report_pid = 1;
        cdmg_sleep_ms(1000);
        char opts[64];
        lib3g_fmt(opts, sizeof opts, "--action=dial --time=%d --dialid=%d", DIAL_WAIT_S, id);
        if (cdmg_run_cmd("wait", opts) == 0 && demand)
            dial_report("demandok", id);
        _exit(0);
    }
}

// Starts pppd: there is never more than one with our options file. An
// older one still running is stopped first; in the daemon without holding
// up its loop (a timer waits for the old one to end), elsewhere by waiting.
static void dial_mngr_run_pppd(dial_mngr_t *dial, int demand, int id)
{
    if (!dial) {
        if (dial_mngr_stop_pppd(PPPD_TERM_WAIT_S * 1000) > 0)
            DBG3G("an older pppd was still running: stopped\n");
        dial_mngr_start_pppd(demand, id);
        return;
    }
    if (pppd_signal(SIGTERM) == 0) {
        dial_mngr_start_pppd(demand, id);
        return;
    }
    DBG3G("an older pppd is still running: stopping it first\n");
    dial->pppd = PPPD_STOPPING;
    dial->pppd_id = id;
    dial->pppd_demand = demand;
    dial_pppd_stop_start(dial);
}

// pppd's options file could not be written: no pppd is started, and the
// dial fails at once.
static int dial_cfg_failed(int id)
{
    DBG3G("no pppd options file, dial failed\n");
    dial_report("dialfail", id);
    return -1;
}

static int __dial_mngr_dial(dial_mngr_t *dial, int argc, char **argv)
{
    if (!mn || !mn->par)
        return -1;
    modem_t *mdm = mn->mdm;
    int daemon = mn->is_daemon;
    int id = daemon && dial ? dial->dial_id : -1;
    if (dial_mngr_dial_check(dial, mdm, id) < 0)
        return -1;
    param_t *par = mn->par;
    if (mn->at)
        at_product_chat_script(mn->at, argc, argv);
    param_init(par);
    param_get_from_user(par, argc, argv);
    char demand_v[16];
    param_get_item(par, "demand", demand_v, sizeof demand_v);
    int demand = demand_v[0] ? 1 : 0;
    param_get(par);
    int chat_at_pppd = cdmg_get_arg(argv, "m", nullptr, 0) ? 1 : 0;
    if (dial) {
        dial->demand = demand;
        dial->chat_at_pppd = chat_at_pppd;
    }
    if (modem_get_ip_port(mdm, nullptr)) {
        if (dial)
            dial->chat_at_pppd = 1;
        if (param_product_pppd_cfg(par, 1) < 0)
            return dial_cfg_failed(id);
        dial_mngr_run_pppd(dial, demand, id);
        return 0;
    }
    DBG3G("Not point out chat tty or No interrupt endpoint end at the usb interfaces,so chat before "
          "pppd session\n");
    if (!daemon || !dial) {
        if (modem_do_chat(mdm, demand) == 0) {
            if (param_product_pppd_cfg(par, 0) < 0)
                return dial_cfg_failed(id);
            dial_mngr_run_pppd(dial, demand, id);
            return 0;
        }
        dial_report("dialfail", id);
        return -1;
    }
    dial_stat_t *st = dial->stat;
    change_dial_stat(st, DIAL_KEEP, WAN_S_DIALING);
    st->chat_timer = timer_set(DIAL_CHAT_TIMEOUT_S, "dial_chat_timeout", dial_chat_timeout, st);
    int pid = mngr_task_start(&st->chat_pid);
    if (pid == 0) {
        int r = modem_do_chat(mdm, demand);
        modem_write_info();
        char opts[48];
        lib3g_fmt(opts, sizeof opts, "%s --dialid=%d", r == 0 ? "-1" : "-0", id);
        mngr_task_end("dial_mngr_dial_chat_end", opts);
    }
    if (pid < 0) {
        dial_report("dialfail", id);
        return -1;
    }
    return 0;
}

static int dial_mngr_dial(int argc, char **argv)
{
    if (mngr_start(&mn, MNGR_SUB_MDM | MNGR_SUB_AT | MNGR_SUB_PAR | MNGR_SUB_DIAL | MNGR_SUB_CNN) < 0 ||
        !mn)
        return -1;
    if (!mn->is_daemon)
        lib3g_install_modules();
    dial_mngr_t *dial = mn->is_daemon ? mn->dial : nullptr;
    if (mn->cnn)
        conn_mngr_cancel(mn->cnn);
    int r = __dial_mngr_dial(dial, argc, argv);
    if (mn->cnn)
        conn_mngr_set(mn->cnn);
    return r;
}

// ---------------------------------------------------------------------------
// Undial.

int dial_mngr_do_undial(void)
{
    dial_mngr_stop_pppd(0);
    dial_mngr_t *dial = dial_mngr_of_daemon();
    int id = dial ? dial->dial_id : -1;
    int pid = mngr_task_start(dial ? &dial->undial_pid : nullptr);
    if (pid == 0) {
        g_report_pid = 1;
        // Waits up to s seconds for the interface to go: 0 once it has.
        auto wait_gone = [id](int s) {
            char opts[64];
            lib3g_fmt(opts, sizeof opts, "--action=undial --time=%d", s);
            if (id >= 0)
                lib3g_fmt_append(opts, sizeof opts, " --dialid=%d", id);
            return cdmg_run_cmd("wait", opts);
        };
        // Every undial ends with "undialok". A pppd that outlives SIGTERM
        // this long is killed; then the interface is given a little more
        // time to go, also when pppd had ended already (an interface may go
        // a moment after its pppd). Still there then, it carries no link of
        // a pppd of ours: the undial is done all the same.
        if (wait_gone(UNDIAL_WAIT_S) != 0) {
            if (dial_mngr_stop_pppd(1000) > 0)
                DBG3G("pppd outlived SIGTERM: killed\n");
            if (wait_gone(UNDIAL_KILL_WAIT_S) != 0) {
                DBG3G("%s is still there without pppd: undial done\n", g_3g_ifname);
                dial_report("undialok", id);
            }
        }
        _exit(0);
    }
    return pid < 0 ? -1 : pid;
}

int dial_mngr_daemon_do_undial(void)
{
    wan_mngr_dial_requested(0);
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (dial)
        change_dial_stat(dial->stat, DIAL_KEEP, WAN_S_UNDIALING);
    if (dial && dial->stat->chat_pid > 0) {
        mngr_task_kill(&dial->stat->chat_pid, SIGKILL);
    }
    dial_mngr_do_undial();
    return 0;
}

void __dial_mngr_daemon_undial(dial_mngr_t *dial)
{
    dial_mngr_event(dial, DIAL_EV_UNDIAL);
}

int dial_mngr_daemon_undial(int argc, char **argv)
{
    (void)argc; (void)argv;
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (!dial)
        return 0;
    dial->undial_flag = 1;
    dial->kept = 0;
    // The link's end that follows was asked for: the WAN policy does not
    // dial it again.
    wan_mngr_dial_requested(0);
    dial_mngr_del_timers();
    __dial_mngr_daemon_undial(dial);
    return 0;
}

// ---------------------------------------------------------------------------
// Commands.

CDMG_HANDLER(dial)
{
    (void)reply; (void)rsize;
    if (!cdmg_is_on_daemon()) {
        const char *bad = nullptr;
        if (dial_check_params(argv, &bad) < 0) {
            printf("dial: the value of --%s may not hold quotes, backslashes or control characters%s\n",
                   bad, strcmp(bad, "apn") && strcmp(bad, "number") ? "" : " or blanks");
            fflush(stdout);
            return -1;
        }
        if (cdmg_get_arg(argv, "s", nullptr, 0)) {
            dial_forward(argc, argv);
            return 0;
        }
    }
    int r = __cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get);
    if (r == CDMG_FORK_DAEMON)
        return dial_mngr_daemon_dial(argc, argv);
    if (r == CDMG_FORK_LOCAL)
        return dial_mngr_dial(argc, argv);
    return 0;
}

CDMG_HANDLER(undial)
{
    (void)reply; (void)rsize;
    int r = __cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get);
    if (r == CDMG_FORK_DAEMON) {
        if (cdmg_get_arg(argv, "force", nullptr, 0))
            return dial_mngr_daemon_do_undial();
        return dial_mngr_daemon_undial(argc, argv);
    }
    if (r == CDMG_FORK_LOCAL)
        dial_mngr_do_undial();
    return 0;
}

// Waits for the 3G interface: UP for "dial", gone for "undial". The
// interface is read through a pipe of this process, so waits running at the
// same time never read each other's result.
CDMG_HANDLER(wait)
{
    (void)argc; (void)reply; (void)rsize; (void)is_get;
    // The wait polls for up to --time seconds: the dial's tasks run it, the
    // daemon's loop never (it would stop answering meanwhile).
    if (cdmg_is_daemon_loop()) {
        DBG3G("wait: not in the daemon\n");
        return -1;
    }
    char time_v[11], action[11], id_v[16];
    int secs = 0;
    if (cdmg_get_arg(argv, "time", time_v, sizeof time_v)) {
        secs = atoi(time_v);
        if (secs < 0)
            secs = 1;
    }
    cdmg_get_arg(argv, "action", action, sizeof action);
    int undial = strcmp(action, "undial") == 0;
    int id = cdmg_get_arg(argv, "dialid", id_v, sizeof id_v) && id_v[0] ? atoi(id_v) : -1;
    char text[1025];
    // The dial's own wait knows its pppd: a pppd that ended before its link
    // came up (a connect that failed at once) ends the attempt now, not at
    // the wait's end. Seen gone twice in a row, so that a pppd that detaches
    // from its starter is not taken for ended.
    int watch_pppd = !undial && id >= 0 && g_wait_pppd > 0;
    int gone = 0;
    for (long i = 0; i < (long)secs * 5; i++) {
        cdmg_sleep_ms(100);
        int n = undial ? dial_if_text(text, sizeof text) : dial_link_is_up();
        cdmg_sleep_ms(100);
        if (n < 0) {
            if (!undial)
                dial_report("dialfail", id);
            return -1;
        }
        if (watch_pppd && n == 0 && (gone = wait_pppd_running() ? 0 : gone + 1) >= 2) {
            DBG3G("pppd ended before its link came up: the dial failed\n");
            dial_report("dialfail", id);
            printf("FAILSE");
            fflush(stdout);
            return -1;
        }
        if (!undial && n == 1) {
            printf("OK");
            fflush(stdout);
            return 0;
        }
        if (undial && n == 0) {
            dial_report("undialok", id);
            printf("OK");
            fflush(stdout);
            return 0;
        }
    }
    if (!undial)
        dial_report("dialfail", id);
    printf("FAILSE");
    fflush(stdout);
    return -1;
}

CDMG_HANDLER(hungup)
{
    (void)reply; (void)rsize;
    if (__cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) == CDMG_FORK_SENT)
        return 0;
    if (mngr_start(&mn, MNGR_SUB_MDM | MNGR_SUB_AT | MNGR_SUB_PAR) < 0 || !mn)
        return 0;
    // In the daemon the modem's answer is waited for by a task.
    if (cdmg_is_daemon_loop())
        asyn_modem_hangup(mn->mdm);
    else
        modem_hangup(mn->mdm);
    return 0;
}

CDMG_HANDLER(dial_mngr_dial_chat_end)
{
    (void)reply; (void)rsize;
    if (__cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) != CDMG_FORK_DAEMON)
        return 0;
    dial_mngr_t *dial = dial_mngr_of_daemon();
    if (!dial)
        return 0;
    if (dial_report_is_stale(dial, argv)) {
        DBG3G("chat end of an older dial: ignored\n");
        return 0;
    }
    dial_stat_t *st = dial->stat;
    if (st->chat_timer) {
        timer_del(st->chat_timer);
        st->chat_timer = 0;
    }
    DBG3G(cdmg_get_arg(argv, "0", nullptr, 0) ? "chat fail\n" : "chat success\n");
    if (dial->undial_flag) {
        mngr_task_clear(&st->chat_pid);
        DBG3G("have undial\n");
        // Nothing else will end this undial: no pppd was started.
        dial_report("undialok", dial->dial_id);
        return 0;
    }
    modem_read_info(mn);
    mngr_task_clear(&st->chat_pid);
    if (modem_get_ip_port(mn->mdm, nullptr)) {
        if (param_product_pppd_cfg(mn->par, 0) < 0)
            dial_cfg_failed(dial->dial_id);
        else
            dial_mngr_run_pppd(dial, dial->demand, dial->dial_id);
    } else {
        DBG3G("can not get tty for dial\n");
        dial_report("dialfail", dial->dial_id);
    }
    return 0;
}
