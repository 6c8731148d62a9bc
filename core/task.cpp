// The one place where the daemon's tasks are started, and their pids
// recorded, cleared and killed.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <unistd.h>

#include "core/proc.h"
#include "framework/cdmg.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/util.h"

// A task is tracked by its pid in an int slot that the caller owns, where 0 means none. The ending
// task sends its pid along, so the daemon can tell its report from an older task's.
static const char CELLD_UNIT[] = "celld";

int mngr_task_start(int *slot)
{
    int pid = fork_3g();
    // The child leaves its copy alone; a failed fork stores 0, not -1.
    if (pid != 0 && slot)
        *slot = pid > 0 ? pid : 0;
    if (pid < 0)
        DBG3G("can not start a task");
    return pid;
}

void mngr_task_end(const char *word, const char *opts)
{
    char text[128];
    if (opts && opts[0])
        lib3g_fmt(text, sizeof text, "%s --pid=%d", opts, (int)getpid());
    else
        lib3g_fmt(text, sizeof text, "--pid=%d", (int)getpid());
    cdmg_send_cmd(word, text);
    // Skips the exit handlers and stdio buffers inherited through fork.
    _exit(0);
}

void mngr_task_clear(int *slot)
{
    if (slot)
        *slot = 0;
}

void mngr_task_kill(int *slot, int sig)
{
    if (!slot || *slot <= 0)
        return;
    // Emptied whether or not the signal arrives, so a late report from this task counts as stale.
    int pid = *slot;
    *slot = 0;
    if (lib3g_kill_child(pid, sig) == 0)
        DBG3G("kill task %d with signal %d", pid, sig);
    else
        DBG3G("task %d has already ended", pid);
}

int mngr_task_is_current(const int *slot, char **argv)
{
    if (!slot || *slot <= 0)
        return 0;
    char text[16];
    // A report without a pid is accepted while a task is recorded.
    if (!cdmg_get_arg(argv, "pid", text, sizeof text))
        return 1;
    char *end = nullptr;
    long pid = strtol(text, &end, 10);
    // With 412 in the slot, "412" matches; "412x" and an empty value do not.
    return end != text && !*end && pid == *slot;
}
