// Signal set-up and the SIGCHLD reaper.
#include "lib/signal.h"

#include <cerrno>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/diag.h"

static const char CELLD_UNIT[] = "celld";

namespace {
// Exit statuses collected by the SIGCHLD handler, for signal_waitpid.
struct reaped_t { volatile int pid; volatile int status; };
// Ring of the latest 32 statuses: pid 0 marks a free slot, and the 33rd exit overwrites the first
// whether or not it was collected.
reaped_t g_reaped[32];
volatile unsigned g_reaped_next;

int take_reaped(int pid, int *status)
{
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    // With SIGCHLD blocked, the handler cannot rewrite a slot between the pid test and the status
    // copy.
    sigprocmask(SIG_BLOCK, &block, &old);
    int found = 0;
    for (reaped_t &r : g_reaped)
        if (r.pid == pid) {
            if (status)
                *status = r.status;
            // Frees the slot, so a later process given the same pid does not inherit this status.
            r.pid = 0;
            found = 1;
            break;
        }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return found;
}
}  // namespace

void signal_log_exit(int pid, int status)
{
    if (WIFSIGNALED(status)) {
        DBG3G("process %d exit abnormally.", pid);
    } else {
        DBG3G("process %d exit normally.", pid);
        DBG3G("the return code is %d.", WEXITSTATUS(status));
    }
}

void wait_sub_process(int sig)
{
    (void)sig;
    // The final waitpid sets ECHILD when no child is left, which would clobber the errno of the
    // interrupted code.
    int saved = errno;
    DBG3G("%d receive SIGCHLD", (int)getpid());
    int status, pid;
    // Several exits can merge into one pending SIGCHLD, hence the loop until no exited child
    // remains.
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        reaped_t &r = g_reaped[g_reaped_next++ % (sizeof g_reaped / sizeof g_reaped[0])];
        r.status = status;
        r.pid = pid;
        signal_log_exit(pid, status);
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
    // No SA_RESTART: a blocked waitpid returns EINTR once the handler has run, which
    // signal_waitpid relies on to look in the table.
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
        // Typically ECHILD: the handler reaped the child before waitpid was called, so its status
        // can only come from the table.
        return take_reaped(pid, status) ? pid : -1;
    }
}
