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
