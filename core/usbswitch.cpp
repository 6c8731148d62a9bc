// Switch events: the switch task that switches a plugged dongle to its
// modem personality, its end, and the delays of the switch and hotplug
// tasks.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/events.h"
#include "core/mngr.h"
#include "core/proc.h"
#include "framework/cdmg.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "modem/modem.h"
#include "switch/switch.h"

// Runs the USB switch as a forked child of the daemon, with one task recorded at a time.
// process_switch_start forks it, stores its pid in mn->do_switch and arms a timeout; the child
// waits, switches, pauses and sends switch_end with its pid, which frees the slot. A request that
// comes meanwhile is remembered and started by timer once the task has ended or timed out. One
// that meets a hotplug task is retried by timer instead.
static const char CELLD_UNIT[] = "celld-comm";

int delay_do_switch = EVENT_DELAY_MAX;
int delay_do_hotplug = EVENT_DELAY_MAX;

#define SWITCH_TIMEOUT_EXTRA 60  // seconds past the switch delay
#define SWITCH_END_PAUSE 5       // seconds the task waits before it reports

namespace {

void switch_retry(void *data)
{
    (void)data;
    // The retry carries no options, so a devpath given with the postponed request is not passed
    // on.
    char word[] = "usbswitch";
    char *argv[] = {word, nullptr};
    process_switch_start(1, argv);
}

// A switch request that came while a switch task ran (a dongle plugged while
// the daemon's start-up switch looked for dongles): carried out once the task
// has ended, unless the device it named is gone meanwhile (that task switched
// it).
int g_switch_again;
char g_switch_again_devpath[256];

void switch_again(void *data)
{
    (void)data;
    char word[] = "usbswitch";
    // "--devpath=" takes 10 characters, so a full path of 255 and the ending zero need 266 of
    // these 272 bytes.
    char opt[sizeof g_switch_again_devpath + 16];
    char *argv[] = {word, nullptr, nullptr};
    if (g_switch_again_devpath[0]) {
        if (access(lib3g_path(g_switch_again_devpath), F_OK) != 0) {
            DBG3G("%s is gone: switched meanwhile", g_switch_again_devpath);
            g_switch_again_devpath[0] = '\0';
            return;
        }
        lib3g_fmt(opt, sizeof opt, "--devpath=%s", g_switch_again_devpath);
        argv[1] = opt;
    }
    // Cleared before the call, because process_switch_start stores the path here again if another
    // task has started in the meantime; opt holds its own copy.
    g_switch_again_devpath[0] = '\0';
    process_switch_start(argv[1] ? 2 : 1, argv);
}

// After the switch task ended or was ended: a request that came meanwhile.
void switch_task_gone(void)
{
    if (!g_switch_again)
        return;
    // Reset first, so that one remembered request leads to one restart.
    g_switch_again = 0;
    timer_del_by_token(EVENT_SWITCH_AGAIN_TIMER);
    timer_set(1, EVENT_SWITCH_AGAIN_TIMER, switch_again, nullptr);
}

void switch_timeout(void *data)
{
    (void)data;
    if (!mn || !mn->do_switch)
        return;
    DBG3G("switch task %d timed out", mn->do_switch);
    mngr_task_kill(&mn->do_switch, SIGTERM);
    timer_del_by_token(EVENT_SWITCH_DELAY_TIMER);
    switch_task_gone();
}

void clear_switch_end(void *data)
{
    int *flag = static_cast<int *>(data);
    if (flag)
        *flag = 0;
}

void run_switch(int argc, char **argv)
{
    // In the daemon's child the inherited root is kept; a command-line process gets one with just
    // these two. mngr_start also returns 0 for an existing root without a switch object, hence the
    // test of sw.
    if (mngr_start(&mn, MNGR_SUB_MDM | MNGR_SUB_SW) < 0 || !mn->sw) {
        DBG3G("no switch object");
        return;
    }
    switch_mngr_switch_for_modem(mn->sw, argc, argv);
    switch_mngr_switch_fixup(mn->sw);
}

}  // namespace

void process_switch_start(int argc, char **argv)
{
    if (!mn)
        return;
    if (mn->do_switch) {
        // The running task may have looked before this dongle was there.
        DBG3G("switch have be done: again once it ends");
        g_switch_again = 1;
        if (!cdmg_get_arg(argv, "devpath", g_switch_again_devpath, sizeof g_switch_again_devpath) ||
            strstr(g_switch_again_devpath, ".."))
            g_switch_again_devpath[0] = '\0';
        return;
    }
    if (mn->do_hotplug) {
        timer_del_by_token(EVENT_SWITCH_DELAY_TIMER);
        timer_set(10, EVENT_SWITCH_DELAY_TIMER, switch_retry, nullptr);
        return;
    }
    timer_del_by_token(EVENT_SWITCH_DELAY_TIMER);
    timer_del_by_token(EVENT_SWITCH_TIMEOUT_TIMER);
    if (mn->mdm && mn->mdm->status == 1) {
        DBG3G("modem is init, not allow to do switch");
        return;
    }
    int pid = mngr_task_start(&mn->do_switch);
    if (pid < 0) {
        DBG3G("can not start switch process");
        return;
    }
    if (pid == 0) {
        cdmg_sleep_ms(1000L * delay_do_switch);
        run_switch(argc, argv);
        cdmg_sleep_ms(1000L * SWITCH_END_PAUSE);
        mngr_task_end("switch_end", "");
    }
    timer_set(delay_do_switch + SWITCH_TIMEOUT_EXTRA, EVENT_SWITCH_TIMEOUT_TIMER, switch_timeout,
              nullptr);
}

CDMG_HANDLER(usbswitch)
{
    (void)reply; (void)rsize;
    int where = __cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get);
    // Given by hand (run here, or sent with --reset=1), it switches a dongle
    // whose looping stopped its switching afresh.
    char reset[4] = "";
    if (where == CDMG_FORK_LOCAL || (cdmg_get_arg(argv, "reset", reset, sizeof reset) && reset[0] == '1'))
        switch_loop_forget();
    if (where == CDMG_FORK_LOCAL)
        run_switch(argc, argv);
    else if (where == CDMG_FORK_DAEMON)
        process_switch_start(argc, argv);
    return 0;
}

CDMG_HANDLER(switch_end)
{
    (void)reply; (void)rsize;
    if (__cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) != CDMG_FORK_DAEMON || !mn)
        return 0;
    // If task 412 timed out and 430 now runs, a late switch_end from 412 must not free the slot or
    // stop the timeout of 430. A message without a pid is accepted while a task is recorded.
    if (!mngr_task_is_current(&mn->do_switch, argv)) {
        DBG3G("stale switch_end ignored");
        return 0;
    }
    timer_del_by_token(EVENT_SWITCH_DELAY_TIMER);
    timer_del_by_token(EVENT_SWITCH_TIMEOUT_TIMER);
    mngr_task_clear(&mn->do_switch);
    mn->do_switch_end = 1;
    // The flag stays set for ten seconds. The timer holds a pointer into the root, which must
    // outlive it.
    timer_set(10, EVENT_CLEAR_SWITCH_END_TIMER, clear_switch_end, &mn->do_switch_end);
    switch_task_gone();
    return 0;
}

// ---- delays

static int setdelay_text(int argc, char **argv, char *out, int size)
{
    (void)argc; (void)argv;
    return lib3g_fmt(out, size, "delay_do_hotplug:%d delay_do_switch:%d", delay_do_hotplug,
                     delay_do_switch) + 1;
}

CDMG_HANDLER(msg_get_setdelay)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, setdelay_text);
}

// A delay option as a number of seconds clamped to 3..20. 0 when the option
// is absent or not a decimal number.
static int delay_option(char **argv, const char *key, int *value)
{
    char text[3];
    if (!cdmg_get_arg(argv, key, text, sizeof text))
        return 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    // An empty value needs its own test, since strtol then stops at the ending zero as if all were
    // read. "5x" is refused, "2" becomes 3 and "45" becomes 20.
    if (!text[0] || *end) {
        DBG3G("--%s=%s is not a number of seconds", key, text);
        return 0;
    }
    *value = v < EVENT_DELAY_MIN ? EVENT_DELAY_MIN : v > EVENT_DELAY_MAX ? EVENT_DELAY_MAX : (int)v;
    return 1;
}

CDMG_HANDLER(setdelay)
{
    (void)reply; (void)rsize;
    char show[8];
    // The delays in force are the daemon's, so they are asked for with a second command. Options
    // given along with show are not applied.
    if (!cdmg_is_on_daemon() && cdmg_get_arg(argv, "show", show, sizeof show) && show[0] != '0') {
        lib3g_fmt(g_cdmg_buf, sizeof g_cdmg_buf, " %s  %s", "msg_get_setdelay", "");
        if (cdmg_cmd_to_argv(g_cdmg_buf, &g_cdmg_argc, g_cdmg_argv) > 0) {
            char *got = nullptr;
            if (cdmg_get_act(g_cdmg_argc, g_cdmg_argv, 0, &got, 1, 0) > 0 && got)
                fputs(got, stdout);
            fflush(stdout);
            free(got);
        }
        return 0;
    }
    if (__cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) != CDMG_FORK_DAEMON)
        return 0;
    int v;
    // Each option stands alone: a missing or refused one leaves its delay unchanged.
    if (delay_option(argv, "hotplug", &v))
        delay_do_hotplug = v;
    if (delay_option(argv, "switch", &v))
        delay_do_switch = v;
    DBG3G("delay_do_hotplug:%d delay_do_switch:%d", delay_do_hotplug, delay_do_switch);
    return 0;
}
