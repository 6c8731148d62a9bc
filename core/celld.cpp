// Signal handling, sub-tasks, and `diald`: the monitor that keeps the
// daemon running, and the bootstrap helpers that handle a dongle already
// plugged at start.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "core/mngr.h"
#include "core/signal.h"
#include "core/upper.h"
#include "framework/cdmg.h"
#include "lib/diag.h"
#include "lib/fmt.h"

static const char CELLD_UNIT[] = "celld";

namespace {
// Exit statuses collected by the SIGCHLD handler, for signal_waitpid.
struct reaped_t { volatile int pid; volatile int status; };
reaped_t g_reaped[32];
volatile unsigned g_reaped_next;

char g_self[256] = "celld";

int take_reaped(int pid, int *status)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old);
    int found = 0;
    for (reaped_t &r : g_reaped)
        if (r.pid == pid) {
            if (status)
                *status = r.status;
            r.pid = 0;
            found = 1;
            break;
        }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return found;
}

void log_exit(int pid, int status)
{
    if (WIFSIGNALED(status)) {
        DBG3G("process %d exit abnormally.", pid);
    } else {
        DBG3G("process %d exit normally.", pid);
        DBG3G("the return code is %d.", WEXITSTATUS(status));
    }
}
}  // namespace

void wait_sub_process(int sig)
{
    (void)sig;
    int saved = errno;
    DBG3G("%d receive SIGCHLD", (int)getpid());
    int status, pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        reaped_t &r = g_reaped[g_reaped_next++ % (sizeof g_reaped / sizeof g_reaped[0])];
        r.status = status;
        r.pid = pid;
        log_exit(pid, status);
    }
    errno = saved;
}

int signal_handler_set(int sig, void (*handler)(int))
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sigaddset(&sa.sa_mask, sig);
    sa.sa_flags = 0;
    return sigaction(sig, &sa, nullptr);
}

int signal_init(void)
{
    int r = signal_handler_set(SIGCHLD, wait_sub_process);
    signal(SIGPIPE, SIG_IGN);
    return r;
}

int signal_waitpid(int pid, int *status)
{
    int st = 0;
    for (;;) {
        int r = waitpid(pid, &st, 0);
        if (r == pid) {
            if (status)
                *status = st;
            return pid;
        }
        if (r < 0 && errno == EINTR) {
            if (take_reaped(pid, status))
                return pid;
            continue;
        }
        return take_reaped(pid, status) ? pid : -1;
    }
}

int fork_3g(void)
{
    fflush(stdout);
    int pid = fork();
    if (pid == 0 && mn)
        mn->self_pid = (int)getpid();
    return pid;
}

void celld_set_self(const char *argv0)
{
    if (argv0 && argv0[0])
        lib3g_copy(g_self, argv0);
}

int celld_run_self(const char *const *args)
{
    const char *argv[16];
    int n = 0;
    argv[n++] = g_self;
    for (; args && args[n - 1] && n < 15; n++)
        argv[n] = args[n - 1];
    argv[n] = nullptr;
    int pid = fork_3g();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (strchr(g_self, '/'))
            execv(g_self, const_cast<char **>(argv));
        else
            execvp(g_self, const_cast<char **>(argv));
        _exit(127);
    }
    int status = 0;
    if (signal_waitpid(pid, &status) < 0)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- diald

// A bootstrap helper: sleeps, runs a celld command line, repeats, exits.
struct boot_step_t { int delay_s; const char *args[4]; };

static void start_helper(const boot_step_t *steps, int n)
{
    int pid = fork_3g();
    if (pid != 0) {
        if (pid < 0)
            DBG3G("can not fork a bootstrap helper");
        return;
    }
    for (int i = 0; i < n; i++) {
        cdmg_sleep_ms(steps[i].delay_s * 1000L);
        celld_run_self(steps[i].args);
    }
    _exit(0);
}

static void daemon_start_up(void *arg)
{
    (void)arg;
    wan_mngr_to_get_conns(mn ? mn->wan : nullptr);
}

static void run_daemon(void)
{
    DBG3G("Create diald monitor process with pid of %d.", (int)getpid());
    if (mngr_start(&mn, ~0u) == 0) {
        mn->is_daemon = 1;
        mn->self_pid = (int)getpid();
        mn->daemon_pid = (int)getpid();
    }
    cdmg_daemon(0, "DIALD", daemon_start_up, nullptr);
    // The daemon socket could not be created: let the monitor start a new
    // daemon, without spinning while the cause lasts.
    cdmg_sleep_ms(1000);
    exit(0);
}

CDMG_HANDLER(diald)
{
    (void)argc; (void)argv; (void)reply; (void)rsize; (void)is_get;
    if (setsid() < 0) {
        puts("Could not detach from terminal");
        fflush(stdout);
    } else {
        DBG3G("detached from terminal");
    }
    static const boot_step_t first[] = {{10, {"hotplug", nullptr}}};
    static const boot_step_t second[] = {{5, {"usbswitch", "-s", nullptr}}, {5, {"hotplug", nullptr}}};
    static const boot_step_t third[] = {{1, {"setids", nullptr}}};
    start_helper(first, 1);
    start_helper(second, 2);
    start_helper(third, 1);
    for (;;) {
        int pid;
        while ((pid = fork_3g()) < 0) {
            puts("can not create diald monitor process!");
            fflush(stdout);
        }
        if (pid == 0)
            run_daemon();
        int status = 0;
        if (signal_waitpid(pid, &status) == pid)
            log_exit(pid, status);
        lib3g_send_mobile_chage_msg("hotunplug");
    }
    return 0;
}
