// celld's own processes: sub-task creation and running celld itself as a
// child. The SIGCHLD reaper they rely on is in lib/signal.h.
#pragma once

// fork(), and in the child the root's self_pid set to the child's pid.
int fork_3g(void);

// 1 while a celld daemon monitor ("celld diald") runs on this system.
int daemon_is_running(void);

// How celld starts itself again: argv[0] of this process.
void celld_set_self(const char *argv0);
// Runs "celld <args...>" (args ends with none) as a child and waits for it.
// Returns its exit status, or -1 when it could not be started.
int celld_run_self(const char *const *args);
