// The daemon's reaction to the life of the dongle: the switch task, the
// hotplug task, their retry and time-out timers, the stop of every action at
// an unplug, and the texts "ready", "needpincode", "pinready", "hotunplug"
// and "ipconect=%d" to the upper module.
//
// Tasks are forked copies of the daemon recorded by pid in the root
// (do_switch, do_hotplug, ...). A pid is set and cleared only through the
// mngr_task_* functions of core/proc.h; a task reports its end with its own pid
// ("hotplugend --pid=<pid>"), and an end message whose pid is not the
// recorded task's is stale and ignored.
#pragma once

#include "core/proc.h"

struct mngr_t;

// Delays of the switch and hotplug tasks, in seconds (3 to 20; 20 at start).
#define EVENT_DELAY_MIN 3
#define EVENT_DELAY_MAX 20
extern int delay_do_switch;
extern int delay_do_hotplug;

// Timer tokens.
#define EVENT_SWITCH_DELAY_TIMER "switchdelay_timer"
#define EVENT_SWITCH_TIMEOUT_TIMER "switch_timeout_timer"
#define EVENT_CLEAR_SWITCH_END_TIMER "timer_clear_switch_end_flag"
#define EVENT_SWITCH_AGAIN_TIMER "switch_again_timer"
#define EVENT_HOTPLUG_DELAY_TIMER "hotplugdelay_timer"
#define EVENT_HOTPLUG_TIMEOUT_TIMER "hotplug_timeout_timer"
#define EVENT_HOTPLUG_AGAIN_TIMER "hotplug_again_timer"

// ---- events
// The switch request of the daemon (argv: the request's words).
void process_switch_start(int argc, char **argv);
void process_hotplug_start(void);
// Every timer, task, asynchronous get and dial of the daemon stopped.
void stop_all_action(void);
// The dongle plugged (1) or unplugged (0), to the WAN side.
void hotplug_notify(int plugged);
