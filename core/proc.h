// celld's own processes: sub-task creation and running celld itself as a
// child. The SIGCHLD reaper they rely on is in lib/signal.h.
#pragma once

// fork(), and in the child the root's self_pid set to the child's pid.
// Called by mngr_task_start only.
int fork_3g(void);

// ---- tasks
// A task is a forked copy of this process. The daemon records a task by pid
// in a slot (a field of the root or of a manager, 0 when none); a slot is
// written only here: by the start, and by the clear or kill that takes the
// task's end.
//
// Starts a task, as fork() does: 0 in the task; here the task's pid, also
// recorded in *slot, or -1 when no task could be started (*slot is then 0).
// A null slot starts a child whose pid the caller keeps and waits for.
int mngr_task_start(int *slot);
// In the task: sends the end report "<word> <opts> --pid=<the task's pid>"
// to the daemon and ends the task.
[[noreturn]] void mngr_task_end(const char *word, const char *opts);
// Clears *slot: the task's end is taken.
void mngr_task_clear(int *slot);
// Sends sig to the task of *slot when it is still a live child of this
// process (never to a pid that was already collected and may be reused),
// then clears *slot.
void mngr_task_kill(int *slot, int sig);
// 1 when the end message's words carry "--pid=<n>" equal to the task of
// *slot, or carry no pid while a task is recorded; 0 (stale) otherwise.
int mngr_task_is_current(const int *slot, char **argv);

// 1 while a celld daemon monitor ("celld diald") runs on this system.
int daemon_is_running(void);

// How celld starts itself again: argv[0] of this process.
void celld_set_self(const char *argv0);
// Runs "celld <args...>" (args ends with none) as a child and waits for it.
// Returns its exit status, or -1 when it could not be started.
int celld_run_self(const char *const *args);
