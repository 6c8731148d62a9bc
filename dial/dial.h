// The dial manager's public face: what other folders may call of dial/.
//
// dial_mngr_t itself (the dial state machine, its timers and the pppd task)
// is defined in dial/.
#pragma once

struct mngr_t;
struct dial_mngr_t;

// Dial states.
enum {
    DAIL_STAT_DAILING = 0,
    DAIL_STAT_DAILED = 1,
    DAIL_STAT_UNDAILING = 2,
    DAIL_STAT_UNDAIL = 3,
};

// After every timer of the daemon was deleted at once (an unplug or a
// driver reload): forget the timer handles kept (the chat watchdog).
void dial_mngr_timers_gone(dial_mngr_t *dial);

// The pppd options file and the text that finds a running pppd started with it
// (taken under CELLD_ROOT, so a test root finds only its own pppd).
#define DIAL_PPPD_CFG "/var/3gppp/pppd.cfg"
#define DIAL_PPPD_NAME "pppd245"

// A dial request in the daemon (from `dial` or from the WAN policy): stores
// the words and dials now, after "--delay" seconds, or when the modem is ready
// at the next request. Always 0.
int dial_mngr_daemon_dial(int argc, char **argv);
// The hotplug has announced the modem ready: a daemon dial request kept
// because the modem was not ready then (a hotplug searching the network) is
// carried out now, so that it ends with its text to the upper module.
// A modem the hotplug announced but that is not ready (a locked SIM) ends the
// kept request as dial_mngr_modem_unready does.
void dial_mngr_modem_ready(dial_mngr_t *dial);
// The hotplug has ended without a ready modem (nothing found, refused, timed
// out) and no other is on its way: a kept daemon dial request ends with
// "dialfail", so that no dial is left without its end text.
void dial_mngr_modem_unready(dial_mngr_t *dial);
// The one back-off of the 3G link, for the retry of a failed dial and the WAN
// policy's redial of a lost link alike: 1, 5, 9 ... 29, then 30 seconds,
// counting this attempt in `againdial_count`. The WAN side starts it again
// (dial_mngr_backoff_reset) at an undial asked for, a dial asked for from
// outside the policy and a DSL link coming up, so the two never stack.
int dial_mngr_backoff_next(void);
void dial_mngr_backoff_reset(void);
// An undial request in the daemon: wins over every dial step under way.
int dial_mngr_daemon_undial(int argc, char **argv);
// Forced undial: stops pppd and the chat task whatever the dial state.
int dial_mngr_daemon_do_undial(void);
// Stops pppd (SIGTERM) and starts the undial wait; its pid, -1 when it could
// not be forked.
int dial_mngr_do_undial(void);
// Deletes the dial timers (retry, delay, "ready" and the WAN policy's manual
// dial and dialing-duration timers).
void dial_mngr_del_timers(void);
// The current dial state of the daemon's dial manager (DAIL_STAT_UNDAIL when
// there is none).
int dial_mngr_get_stat(const dial_mngr_t *dial);
