// Process entry helpers: signal handling, sub-task creation, running celld
// itself as a child.
//
// SIGCHLD: wait_sub_process collects every ended child without blocking and
// keeps the exit status of the last few. Code that waits for a child of its
// own must use signal_waitpid(), which also finds a child the handler has
// already collected, so no waiter ever loses its child or spins on it.
#pragma once

#include <signal.h>

int signal_init(void);
int signal_handler_set(int sig, void (*handler)(int));
void wait_sub_process(int sig);
// Waits (blocking) for pid; its status goes to *status. pid, or -1 when pid
// is not (or no longer) a child of this process.
int signal_waitpid(int pid, int *status);

// fork(), and in the child the root's self_pid set to the child's pid.
int fork_3g(void);

// How celld starts itself again: argv[0] of this process.
void celld_set_self(const char *argv0);
// Runs "celld <args...>" (args ends with none) as a child and waits for it.
// Returns its exit status, or -1 when it could not be started.
int celld_run_self(const char *const *args);
