// Signal set-up and the SIGCHLD reaper.
//
// SIGCHLD: wait_sub_process collects every ended child without blocking and
// keeps the exit status of the last few. Code that waits for a child of its
// own must use signal_waitpid(), which also finds a child the handler has
// already collected, so no waiter ever loses its child or spins on it.
#pragma once

#include <signal.h>

// The process's handlers: the reaper on SIGCHLD, SIGPIPE ignored.
int signal_init(void);
int signal_handler_set(int sig, void (*handler)(int));
void wait_sub_process(int sig);
// Waits (blocking) for pid; its status goes to *status. pid, or -1 when pid
// is not (or no longer) a child of this process.
int signal_waitpid(int pid, int *status);
// The diagnostic of an ended child: how it ended and its exit code.
void signal_log_exit(int pid, int status);
