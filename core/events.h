// The daemon's reaction to the life of the dongle: the switch task, the
// hotplug task, their retry and time-out timers, the stop of every action at
// an unplug, and the texts "ready", "needpincode", "pinready", "hotunplug"
// and "ipconect=%d" to the upper module.
//
// Tasks are forked copies of the daemon recorded by pid in the root
// (do_switch, do_hotplug, ...). A pid is set and cleared only through the
// mngr_task_* functions below; a task reports its end with its own pid
// ("hotplugend --pid=<pid>"), and an end message whose pid is not the
// recorded task's is stale and ignored.
#pragma once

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

// ---- task records
// Records pid in *slot.
void mngr_task_set(int *slot, int pid);
// Clears *slot.
void mngr_task_clear(int *slot);
// Sends sig to the task of *slot when it is still a live child of this
// process (never to a pid that was already collected and may be reused),
// then clears *slot.
void mngr_task_kill(int *slot, int sig);
// 1 when the end message's words carry "--pid=<n>" equal to the task of
// *slot, or carry no pid while a task is recorded; 0 (stale) otherwise.
int mngr_task_is_current(const int *slot, char **argv);

// ---- events
// The switch request of the daemon (argv: the request's words).
void process_switch_start(int argc, char **argv);
void process_hotplug_start(void);
// Every timer, task, asynchronous get and dial of the daemon stopped.
void stop_all_action(void);
// The dongle plugged (1) or unplugged (0), to the WAN side.
void hotplug_notify(int plugged);
