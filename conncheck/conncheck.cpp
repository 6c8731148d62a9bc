// The connection-check manager and `ipconn`: a task forked from the daemon
// probes an address with `ping` every period and reports each outcome to the
// daemon as "ipconect -1" (answered) or "ipconect -0".
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sys/prctl.h>
#include <unistd.h>

#include "conncheck/conncheck.h"
#include "conncheck/icmp.h"
#include "core/mngr.h"
#include "core/proc.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "framework/upper.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/util.h"
#include "modem/modem.h"

static const char CELLD_UNIT[] = "celld-connect-check";

// A probe's requests when `ipconn` set none.
#define CONN_DEF_TOLERANCE 3

struct conn_mngr_t {
    mngr_t *mngr;
    unsigned period;     // seconds between probes and between attempts
    unsigned timeout;    // seconds to wait for each reply
    unsigned tolerance;  // requests per probe
    char addr[32];
    char intf[32];
    char nexthop[24];
    int enable;
    int chtype;          // 0 report both, 1 success only, 2 failure only
    int *pid_ref;        // points at pid
    int pid;             // check task: > 0 running, 0 none
};

conn_mngr_t *conn_mngr_new(mngr_t *root)
{
    conn_mngr_t *cnn = static_cast<conn_mngr_t *>(calloc(1, sizeof(conn_mngr_t)));
    if (!cnn)
        return nullptr;
    cnn->mngr = root;
    conn_mngr_init(cnn);
    return cnn;
}

void conn_mngr_init(conn_mngr_t *cnn)
{
    if (!cnn)
        return;
    mngr_t *root = cnn->mngr;
    memset(cnn, 0, sizeof *cnn);
    cnn->mngr = root;
    cnn->pid_ref = &cnn->pid;
}

void conn_mngr_free(conn_mngr_t *cnn)
{
    free(cnn);
}

int conn_mngr_is_start(conn_mngr_t *cnn) { return cnn && *cnn->pid_ref > 0 ? 1 : 0; }
int conn_mngr_is_enable(conn_mngr_t *cnn) { return cnn && cnn->enable ? 1 : 0; }
int conn_mngr_report_type(conn_mngr_t *cnn) { return cnn ? cnn->chtype : 0; }

void conn_mngr_cancel(conn_mngr_t *cnn)
{
    if (!cnn)
        return;
    mngr_task_kill(cnn->pid_ref, SIGTERM);
}

namespace {

void check_term(int sig)
{
    (void)sig;
    g_ping_stop = 1;
}

void report(const char *text)
{
    lib3g_send_mobile_msg(CDMG_DAEMON_PATH, text);
}

// Sleeps s seconds unless told to stop or orphaned.
void task_nap(unsigned s, int parent)
{
    for (unsigned i = 0; i < s * 10 && !g_ping_stop && getppid() == parent; i++)
        cdmg_sleep_ms(100);
}

// The check task: probe, report, wait; until SIGTERM or until the daemon
// that started it is gone.
[[noreturn]] void check_loop(conn_mngr_t *cnn, int parent)
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = check_term;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(0);
    // A period of 0 (never set) would turn the loop into a flood of probes
    // and reports: wait at least a second between probes.
    unsigned period = cnn->period ? cnn->period : 1;
    // Unset, a probe is 3 requests (with ping's 1 s time-out each): a lost
    // reply, or one up to 2 s late (it is taken while the next request
    // waits), is normal on a radio link and never fails the link over. A
    // probe ends at its first reply, so a link that answers again is
    // reported within a second.
    unsigned tolerance = cnn->tolerance ? cnn->tolerance : CONN_DEF_TOLERANCE;
    while (!g_ping_stop && getppid() == parent) {
        char line[512];
        lib3g_fmt(line, sizeof line, " %s  --timeout=%u --times=%u --period=%u --intf=%s --addr=%s --nexthop=%s ",
                  "ping", cnn->timeout, tolerance, cnn->period, cnn->intf, cnn->addr, cnn->nexthop);
        char *words[CDMG_ARGV_SIZE];
        int n = 0;
        int r = cdmg_cmd_to_argv(line, &n, words) > 0 ? __cdmg_cmd_ping(n, words, nullptr, 0, 0) : -2;
        if (g_ping_stop)
            break;
        if (r == 0) {
            if (cnn->chtype == 0 || cnn->chtype == 1)
                report("ipconect -1");
            task_nap(period, parent);
        } else {
            if (cnn->chtype == 0 || cnn->chtype == 2)
                report("ipconect -0");
            if (r == -2)
                task_nap(period, parent);
        }
    }
    _exit(0);
}

}  // namespace

void conn_mngr_set(conn_mngr_t *cnn)
{
    if (!cnn || !cnn->enable)
        return;
    // The task is gone (or going): never signal this pid again.
    mngr_task_kill(cnn->pid_ref, SIGTERM);
    mngr_t *root = cnn->mngr;
    modem_t *mdm = root ? root->mdm : nullptr;
    if (!modem_is_ready(mdm)) {
        DBG3G("Modem not ready");
        return;
    }
    if (!modem_pin_is_ready(mdm)) {
        DBG3G("pin  not ready");
        return;
    }
    if (!modem_reg_is_ready(mdm)) {
        DBG3G("network not register");
        return;
    }
    int parent = (int)getpid();
    int pid = mngr_task_start(cnn->pid_ref);
    if (pid != 0) {
        DBG3G("check task %d: %s via %s", pid, cnn->addr, cnn->intf);
        return;
    }
    setsid();
    // The task needs none of these; the daemon keeps its own.
    if (root->pin) { pin_mngr_free(root->pin); root->pin = nullptr; }
    if (root->dial) { dial_mngr_free(root->dial); root->dial = nullptr; }
    if (root->sw) { switch_mngr_free(root->sw); root->sw = nullptr; }
    if (root->at) { at_free(root->at); root->at = nullptr; }
    if (root->mdm) { modem_free(root->mdm); root->mdm = nullptr; }
    check_loop(cnn, parent);
}

namespace {

void store_uint(char **argv, const char *key, unsigned *field)
{
    char v[11];
    if (cdmg_get_arg(argv, key, v, sizeof v) && v[0])
        *field = (unsigned)strtoul(v, nullptr, 10);
}

void store_text(char **argv, const char *key, char *field, int size, int max)
{
    char v[64];
    int n = max + 1 < (int)sizeof v ? max + 1 : (int)sizeof v;
    if (cdmg_get_arg(argv, key, v, n) && v[0])
        lib3g_copy(field, (size_t)size, v);
}

}  // namespace

CDMG_HANDLER(ipconn)
{
    (void)reply; (void)rsize;
    char *got = nullptr;
    int glen = 0;
    int r = __cdmg_fork(argc, argv, 0, &got, &glen, is_get);
    free(got);
    if (r != CDMG_FORK_LOCAL && r != CDMG_FORK_DAEMON)
        return 0;
    if (mngr_start(&mn, MNGR_SUB_MDM | MNGR_SUB_CNN) < 0 || !mn || !mn->cnn)
        return 0;
    if (!cdmg_is_on_daemon())
        DBG3G("This function must run in diald ,please add -s option when start");
    conn_mngr_t *cnn = mn->cnn;
    // Every option is read before anything can reuse the shared command buffer.
    char action[11];
    // No "--action" starts the check; a value other than "start" or "stop"
    // asks for nothing: refused.
    if (cdmg_get_arg(argv, "action", action, sizeof action) && strcmp(action, "start") != 0 &&
        strcmp(action, "stop") != 0) {
        CDMG_LINE("ipconn: unknown --action");
        return -1;
    }
    if (!strcmp(action, "stop")) {
        cnn->enable = 0;
        conn_mngr_cancel(cnn);
        return 0;
    }
    store_uint(argv, "period", &cnn->period);
    store_uint(argv, "timeout", &cnn->timeout);
    store_uint(argv, "Tolerance", &cnn->tolerance);
    store_text(argv, "intf", cnn->intf, sizeof cnn->intf, 30);
    store_text(argv, "addr", cnn->addr, sizeof cnn->addr, 30);
    store_text(argv, "nexthop", cnn->nexthop, sizeof cnn->nexthop, 22);
    char chtype[11];
    if (cdmg_get_arg(argv, "chtype", chtype, sizeof chtype) && chtype[0])
        cnn->chtype = !strcmp(chtype, "success") ? 1 : 2;
    cnn->enable = 1;
    conn_mngr_set(cnn);
    return 0;
}
