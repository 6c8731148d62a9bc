// Sub-tasks, running celld itself, and `diald`: the monitor that keeps the
// daemon running, and the bootstrap helpers that handle a dongle already
// plugged at start.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/wait.h>
#include <unistd.h>

#include "core/mngr.h"
#include "core/proc.h"
#include "framework/cdmg.h"
#include "framework/notify.h"
#include "framework/upper.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/signal.h"
#include "lib/util.h"

static const char CELLD_UNIT[] = "celld";

namespace {
char g_self[256] = "celld";
}  // namespace

int fork_3g(void)
{
    fflush(stdout);
    int pid = fork();
    if (pid == 0 && mn)
        mn->self_pid = (int)getpid();
    return pid;
}

int daemon_is_running(void)
{
    int *pids = lib3g_find_pid_by_name("celld diald");
    int running = pids && pids[0] > 0;
    free(pids);
    return running;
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
    int pid = mngr_task_start(nullptr);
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
    int pid = mngr_task_start(nullptr);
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

// Runs once the daemon socket is bound, so the upper module's answers to
// "getconns" find it.
static void daemon_start_up(void *arg)
{
    (void)arg;
    wan_mngr_to_get_conns(mn ? mn->wan : nullptr);
}

// ---- the monitor's stop
//
// SIGTERM to the monitor (an init system stopping the service) stops
// everything it started: the handler ends the daemon, whose end wakes the
// monitor's wait; the monitor then ends the rest of its process group (start-up
// helpers, the daemon's tasks and the programs they run) and the pppd of
// celld's options file, which runs in a session of its own, and exits.
namespace {
volatile sig_atomic_t g_monitor_stop;
volatile pid_t g_monitor_daemon;
}  // namespace

static void monitor_on_term(int sig)
{
    (void)sig;
    g_monitor_stop = 1;
    pid_t pid = g_monitor_daemon;
    if (pid > 0)
        kill(pid, SIGTERM);
}

// The pppd celld started (the dial's own stop finds it the same way).
static void monitor_stop_pppd(void)
{
    char name[600];
    lib3g_fmt(name, sizeof name, "pppd245 file %s", lib3g_path("/var/3gppp/pppd.cfg").c_str());
    int *pids = lib3g_find_pid_by_name(name);
    for (int i = 0; pids && pids[i] > 0; i++)
        if (pids[i] != (int)getpid())
            lib3g_kill(pids[i], SIGTERM);
    free(pids);
}

[[noreturn]] static void monitor_stop(void)
{
    DBG3G("monitor: stopping on SIGTERM");
    signal(SIGTERM, SIG_IGN);
    if (getpgrp() == getpid()) {
        kill(0, SIGTERM);
        kill(0, SIGHUP);
    }
    monitor_stop_pppd();
    // The 3G link is gone for the upper module, as when a daemon dies.
    notify_send(NOTIFY_HOTUNPLUG);
    exit(0);
}

// The daemon's exit status when its socket could not be made.
const int MONITOR_NO_SOCKET = 3;

static void run_daemon(void)
{
    // The daemon and its tasks end on the monitor's SIGHUP (see below), and
    // the daemon on the SIGTERM the monitor passes on when it is stopped.
    signal(SIGHUP, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    DBG3G("Create diald monitor process with pid of %d.", (int)getpid());
    if (mngr_start(&mn, ~0u) == 0) {
        mn->is_daemon = 1;
        mn->self_pid = (int)getpid();
        mn->daemon_pid = (int)getpid();
    }
    // A pppd left by a daemon that died is stopped before the socket exists:
    // its ip-down finds no daemon to tell.
    dial_mngr_daemon_start(mn ? mn->dial : nullptr);
    cdmg_daemon(0, "DIALD", daemon_start_up, nullptr);
    // Its folder or socket could not be made: the monitor tries again later.
    exit(MONITOR_NO_SOCKET);
}

static long monitor_clock_s(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec;
}

// A daemon that ends within 10 s of its start is started again at once the
// first time; when the next one ends as fast, after 1 s, then 2, 4, ... up to
// 64 s, so that a cause that lasts (a folder that cannot be made safe, a
// full /var) does not restart a daemon every second. Says why. The count of
// such ends in a row.
static int monitor_pause(long started, int status, int quick)
{
    if (monitor_clock_s() - started >= 10)
        return 0;
    int pause = quick < 1 ? 0 : quick > 7 ? 64 : 1 << (quick - 1);
    if (WIFEXITED(status) && WEXITSTATUS(status) == MONITOR_NO_SOCKET)
        CDMG_LINE("the daemon could not make its folder or socket: next start in %d s", pause);
    else
        CDMG_LINE("the daemon ended at start (status %d): next start in %d s", status, pause);
    for (int t = 0; t < pause * 10 && !g_monitor_stop; t++)
        cdmg_sleep_ms(100);
    return quick + 1;
}

CDMG_HANDLER(diald)
{
    (void)argc; (void)argv; (void)reply; (void)rsize; (void)is_get;
    // Sent to the daemon, it would turn the daemon into a second monitor.
    if (cdmg_is_on_daemon()) {
        CDMG_LINE("diald: the daemon is running");
        return 0;
    }
    if (setsid() < 0) {
        puts("Could not detach from terminal");
        fflush(stdout);
    } else {
        DBG3G("detached from terminal");
    }
    // The monitor and its bootstrap helpers outlive a dead daemon's SIGHUP.
    signal(SIGHUP, SIG_IGN);
    static const boot_step_t first[] = {{10, {"hotplug", nullptr}}};
    static const boot_step_t second[] = {{5, {"usbswitch", "-s", nullptr}}, {5, {"hotplug", nullptr}}};
    static const boot_step_t third[] = {{1, {"setids", nullptr}}};
    start_helper(first, 1);
    start_helper(second, 2);
    start_helper(third, 1);
    // Installed after the helpers are forked: they keep the default action.
    signal_handler_set(SIGTERM, monitor_on_term);
    sigset_t term, old;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    for (int quick = 0;;) {
        if (g_monitor_stop)
            monitor_stop();
        long started = monitor_clock_s();
        // SIGTERM waits until the new daemon's pid is known to the handler.
        sigprocmask(SIG_BLOCK, &term, &old);
        int pid;
        while ((pid = mngr_task_start(nullptr)) < 0) {
            puts("can not create diald monitor process!");
            fflush(stdout);
        }
        if (pid == 0)
            run_daemon();
        g_monitor_daemon = pid;
        if (g_monitor_stop)
            kill(pid, SIGTERM);
        sigprocmask(SIG_SETMASK, &old, nullptr);
        int status = 0;
        if (signal_waitpid(pid, &status) == pid)
            signal_log_exit(pid, status);
        g_monitor_daemon = 0;
        if (g_monitor_stop)
            monitor_stop();
        // The dead daemon's tasks (hotplug, switch, chat, waits) and the
        // programs they run are orphans in this process group: end them
        // before a new daemon starts, so none reports to it or holds the
        // modem. pppd detaches into its own session; the new daemon stops
        // it. Only a group this monitor leads is signalled.
        if (getpgrp() == getpid())
            kill(0, SIGHUP);
        notify_send(NOTIFY_HOTUNPLUG);
        quick = monitor_pause(started, status, quick);
    }
    return 0;
}
