// Hotplug events: the hotplug task that examines a plugged dongle, its end,
// the PIN restart, the unplug that stops everything, the driver reload, and
// the link check's result.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "at/at.h"
#include "conncheck/conncheck.h"
#include "core/events.h"
#include "core/mngr.h"
#include "core/proc.h"
#include "dial/dial.h"
#include "framework/cdmg.h"
#include "framework/notify.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "modem/modem.h"
#include "param/param.h"
#include "wan/wan.h"

static const char CELLD_UNIT[] = "celld-comm";

#define HOTPLUG_TIMEOUT_EXTRA 100  // seconds past the hotplug delay
#define PIN_RESTART_DELAY 10
#define PIN_RESTART_TIMEOUT 130

namespace {

// A daemon-only handler: 1 when this call is the daemon's and a root exists.
int on_daemon(int argc, char **argv, int is_get)
{
    return __cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) == CDMG_FORK_DAEMON && mn;
}

void send_end(const char *word)
{
    char opts[32];
    lib3g_fmt(opts, sizeof opts, "--pid=%d", (int)getpid());
    cdmg_send_cmd(word, opts);
}

// The hotplug work, in the task: find the modem, read the SIM, start the
// network search and wait for registration. The result word goes to
// hotplug_result when the modem registers.
void __process_hotplug(int delay_s, const char *word)
{
    cdmg_sleep_ms(1000L * delay_s);
    modem_t *mdm = mn->mdm;
    if (!mdm || modem_search(mdm) < 0)
        return;
    modem_set_cmee_to_numeric(mdm);
    char *pin = nullptr;
    modem_get_pin_info(mdm, &pin);
    modem_get_lock_retry_time(mdm, "pin", 1);
    if (!pin || !pin[0])
        return;
    if (strstr(pin, MODEM_PIN_NEED_PIN) || strstr(pin, MODEM_PIN_NEED_PUK)) {
        lib3g_copy(mn->hotplug_result, "needpincode");
        return;
    }
    if (strstr(pin, MODEM_PIN_NO_SIM))
        return;
    send_end("hotplug_search_nt_start");
    modem_set_network_mode(mdm);
    cdmg_sleep_ms(1000);
    modem_search_init(mdm);
    cdmg_sleep_ms(1000);
    modem_wait_search_nt(mdm);
    if (modem_reg_is_ready(mdm)) {
        lib3g_copy(mn->hotplug_result, word);
        DBG3G("store hotplug result:[%s]", mn->hotplug_result);
    }
}

// A hotplug request that came while a hotplug task ran (a second device, or
// ports the kernel made after the task looked) is carried out once the task
// has ended without a modem to announce; a task that found one answers it.
int g_hotplug_again;

void hotplug_again(void *data)
{
    (void)data;
    process_hotplug_start();
}

// The ways a hotplug task ends.
enum hotplug_exit_t {
    HOTPLUG_EXIT_REPORT,    // its end report ("hotplugend"), its record loaded
    HOTPLUG_EXIT_TIMEOUT,   // its time-out: killed
    HOTPLUG_EXIT_REPLACED,  // the PIN restart: killed, a new task follows
    HOTPLUG_EXIT_STOPPED,   // stop_all_action (unplug, driver reload): killed
};

// The one exit of a hotplug task, whichever way it ends: its pid and its
// time-out go, and the dial manager hears what became of the modem, so that
// a dial request kept for it is carried out or ends with its text. With a
// modem found, the caller announces it and then tells the dial manager; a
// task replaced carries the kept request on to the next one; a modem let go
// (an unplug, a driver reload) ends it.
void hotplug_task_exit(hotplug_exit_t how)
{
    if (how == HOTPLUG_EXIT_REPORT)
        mngr_task_clear(&mn->do_hotplug);
    else
        mngr_task_kill(&mn->do_hotplug, SIGKILL);
    timer_del_by_token(EVENT_HOTPLUG_TIMEOUT_TIMER);
    int again = g_hotplug_again;
    g_hotplug_again = 0;
    switch (how) {
    case HOTPLUG_EXIT_REPORT:
    case HOTPLUG_EXIT_TIMEOUT:
        if (how == HOTPLUG_EXIT_REPORT && mn->hotplug_result[0])
            return;
        if (!again) {
            dial_mngr_modem_unready(mn->dial);
            return;
        }
        DBG3G("a hotplug request came meanwhile: again");
        timer_del_by_token(EVENT_HOTPLUG_AGAIN_TIMER);
        timer_set(1, EVENT_HOTPLUG_AGAIN_TIMER, hotplug_again, nullptr);
        return;
    case HOTPLUG_EXIT_REPLACED:
        g_hotplug_again = again;
        return;
    case HOTPLUG_EXIT_STOPPED:
        dial_mngr_modem_unready(mn->dial);
        return;
    }
}

void hotplug_timeout(void *data)
{
    mngr_t *root = static_cast<mngr_t *>(data);
    if (!root)
        return;
    DBG3G("hotplug task %d timed out", root->do_hotplug);
    root->hotplug_result[0] = '\0';
    if (root->mdm)
        modem_set_reg_info(root->mdm, MODEM_REG_NOT_FIND);
    hotplug_task_exit(HOTPLUG_EXIT_TIMEOUT);
}

// Forks the hotplug task. 0, or -1 when the fork failed (then a dial
// request kept for the modem ends: no task will tell).
int start_hotplug_task(int delay_s, const char *word, int timeout_s)
{
    mn->unplug_done = 0;
    mn->hotplug_result[0] = '\0';
    int pid = mngr_task_start(&mn->do_hotplug);
    if (pid < 0) {
        DBG3G("can not start hotplug process");
        dial_mngr_modem_unready(mn->dial);
        return -1;
    }
    if (pid == 0) {
        __process_hotplug(delay_s, word);
        modem_write_info();
        mngr_task_end("hotplugend", "");
    }
    timer_set(timeout_s, EVENT_HOTPLUG_TIMEOUT_TIMER, hotplug_timeout, mn);
    return 0;
}

void hotplug_retry(void *data)
{
    (void)data;
    process_hotplug_start();
}

}  // namespace

void process_hotplug_start(void)
{
    if (!mn)
        return;
    if (mn->do_hotplug) {
        DBG3G("hotplug has being do: again if it finds nothing");
        g_hotplug_again = 1;
        return;
    }
    if (mn->do_switch) {
        timer_del_by_token(EVENT_HOTPLUG_DELAY_TIMER);
        timer_set(5, EVENT_HOTPLUG_DELAY_TIMER, hotplug_retry, nullptr);
        return;
    }
    start_hotplug_task(delay_do_hotplug, "ready", delay_do_hotplug + HOTPLUG_TIMEOUT_EXTRA);
}

void hotplug_notify(int plugged)
{
    wan_mngr_ping_for_hotplug_notify(plugged);
    wan_mngr_dial_for_hotplug_notify(plugged);
    wan_mngr_conn_for_hotplug_notify(plugged);
    param_for_hotplug_notify(plugged);
    wan_mngr_dial_decide(strcmp(mn->hotplug_result, "pinready") == 0 ? 0 : 5);
}

void stop_all_action(void)
{
    if (!mn || !cdmg_is_on_daemon())
        return;
    hotplug_task_exit(HOTPLUG_EXIT_STOPPED);
    timer_del_all();
    dial_mngr_timers_gone(mn->dial);
    wan_mngr_timers_gone(mn->wan);
    int *tasks[] = {&mn->do_get_struct, &mn->do_switch, &mn->do_get_status, &mn->do_demand_wait};
    for (int *slot : tasks)
        mngr_task_kill(slot, SIGKILL);
    conn_mngr_cancel(mn->cnn);
    cdmg_run_cmd("stop", "--asynch");
    cdmg_run_cmd("undial", "--force");
}

CDMG_HANDLER(hotplug)
{
    (void)reply; (void)rsize;
    if (!on_daemon(argc, argv, is_get))
        return 0;
    // The event's USB device ("--devpath", as the kernel names it): only
    // its ttys are probed. Without one, the ttys of every modem are.
    char devpath[256] = "";
    cdmg_get_arg(argv, "devpath", devpath, sizeof devpath);
    modem_set_usb_device(devpath);
    process_hotplug_start();
    return 0;
}

CDMG_HANDLER(hotplug_search_nt_start)
{
    (void)reply; (void)rsize;
    if (!on_daemon(argc, argv, is_get) || !mn->mdm)
        return 0;
    if (!mngr_task_is_current(&mn->do_hotplug, argv)) {
        DBG3G("stale hotplug_search_nt_start ignored");
        return 0;
    }
    modem_set_reg_info(mn->mdm, MODEM_REG_START_SEARCH);
    modem_set_pin_info(mn->mdm, MODEM_PIN_READY);
    mn->mdm->status = 1;
    return 0;
}

CDMG_HANDLER(hotplugend)
{
    (void)reply; (void)rsize;
    if (!on_daemon(argc, argv, is_get))
        return 0;
    if (!mngr_task_is_current(&mn->do_hotplug, argv)) {
        DBG3G("stale hotplugend ignored");
        return 0;
    }
    // The task is what knows the modem: with its findings lost (it could not
    // save them), the dongle is not known until it is examined again.
    if (modem_read_info(mn) < 0 && mn->mdm)
        modem_init(mn->mdm);
    hotplug_task_exit(HOTPLUG_EXIT_REPORT);
    if (!mn->hotplug_result[0]) {
        DBG3G("hotplug no result");
        return 0;
    }
    timer_del_by_token(EVENT_SWITCH_DELAY_TIMER);
    if (!modem_filter_is_allow("", "")) {
        DBG3G("FILTER:Not allow");
        modem_init(mn->mdm);
        dial_mngr_modem_unready(mn->dial);
        return 0;
    }
    notify_text_t found;
    if (notify_text_of(mn->hotplug_result, &found) == 0)
        notify_send(found);
    else
        DBG3G("hotplug result [%s] not known: not announced", mn->hotplug_result);
    conn_mngr_set(mn->cnn);
    hotplug_notify(1);
    dial_mngr_modem_ready(mn->dial);
    mn->hotplug_result[0] = '\0';
    return 0;
}

static int pin_restart(int argc, char **argv, int is_get)
{
    if (!on_daemon(argc, argv, is_get))
        return 0;
    param_init(mn->par);
    // A hotplug task still running may have read the SIM before the code was
    // entered (it would end in "needpincode" again) or read it after (it
    // would announce a plain "ready"): either way the PIN restart replaces it.
    if (mn->do_hotplug) {
        DBG3G("hotplug task %d replaced by the PIN restart", mn->do_hotplug);
        hotplug_task_exit(HOTPLUG_EXIT_REPLACED);
    }
    if (start_hotplug_task(PIN_RESTART_DELAY, "pinready", PIN_RESTART_TIMEOUT) < 0 || !mn->mdm)
        return 0;
    modem_set_reg_info(mn->mdm, MODEM_REG_SEARCHING);
    modem_set_pin_info(mn->mdm, MODEM_PIN_READY);
    return 0;
}

CDMG_HANDLER(pinready)
{
    (void)reply; (void)rsize;
    return pin_restart(argc, argv, is_get);
}

CDMG_HANDLER(pukready)
{
    (void)reply; (void)rsize;
    return pin_restart(argc, argv, is_get);
}

CDMG_HANDLER(hotunplug)
{
    (void)reply; (void)rsize;
    if (!on_daemon(argc, argv, is_get) || mn->unplug_done)
        return 0;
    if (mn->is_daemon && modem_is_exist_tty(mn->mdm)) {
        DBG3G("Exist tty, nothing to do");
        return 0;
    }
    stop_all_action();
    if (!mn->mdm || mn->mdm->status != 1) {
        DBG3G("modem has not init, so return right now!");
        return 0;
    }
    mn->mdm->status = 0;
    notify_send(NOTIFY_HOTUNPLUG);
    hotplug_notify(0);
    at_cmd_free(mn->at);
    dial_mngr_init(mn->dial);
    modem_init(mn->mdm);
    mn->unplug_done = 1;
    mn->hotplug_result[0] = '\0';
    wan_mngr_set_3g_link_info(0);
    return 0;
}

CDMG_HANDLER(upload)
{
    (void)reply; (void)rsize;
    if (!on_daemon(argc, argv, is_get))
        return 0;
    stop_all_action();
    at_init(mn->at);
    modem_init(mn->mdm);
    cdmg_run_cmd("setids", "");
    cdmg_send_cmd("usbswitch", "");
    cdmg_send_cmd("hotplug", "");
    return 0;
}

CDMG_HANDLER(ipconect)
{
    (void)reply; (void)rsize;
    if (!on_daemon(argc, argv, is_get))
        return 0;
    // The link check's report says "-1" (answered) or "-0"; a text with
    // neither is no report.
    int ok = cdmg_get_arg(argv, "1", nullptr, 0);
    if (!ok && !cdmg_get_arg(argv, "0", nullptr, 0)) {
        DBG3G("no result in the report: ignored");
        return 0;
    }
    if (!ok) {
        modem_t *mdm = mn->mdm;
        if (!mdm || mdm->status != 1) {
            DBG3G("no usb modem");
            return 0;
        }
        if (modem_pin_is_ready(mdm) && !modem_reg_is_ready(mdm)) {
            DBG3G("network not register");
            return 0;
        }
    }
    wan_mngr_ping_status_change(ok ? 1 : 0);
    notify_send(NOTIFY_IPCONECT, ok ? "1" : "0");
    return 0;
}
