// The command framework: descriptors and registry, the command line, the
// daemon's transport and message loop, and gets.
//
// Every function of celld is a named command with a static descriptor
// (__cdmg__desc_<command>) in one registry, in the order of cmdlist.h. The
// same registry serves the command line and the daemon, which executes the
// command texts it receives on its Unix datagram socket.
//
// Internally built command lines: format " %s  %s" (command word, options)
// into g_cdmg_buf, then either send it to the daemon (cdmg_send_msg_to_daemon)
// or split it with cdmg_cmd_to_argv into g_cdmg_argc/g_cdmg_argv and call the
// descriptor's handler with no reply buffer, size 0, get flag 0
// (cdmg_run_cmd does both steps). The scratch is shared and not re-entrant.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/time.h>

#include "framework/handlers.h"
#include "framework/timer.h"

// The 31 characters that open every descriptor, then a NUL.
#define CDMG_MAGIC "magic:_\r\n\n\r_`~*&^;:'<>,?/|$%@!#"
#define CDMG_MAGIC_LEN 31

#define CDMG_RPATH_SIZE 1025  // reply path area of a descriptor
#define CDMG_BUF_SIZE 4096    // g_cdmg_buf, datagram buffers
#define CDMG_ARGV_SIZE 64     // word vector: at most 63 words and the end mark
#define CDMG_CMD_MAX 1024     // characters of a datagram used as a command line
#define CDMG_HELP_ENTRY_SIZE 1024
#define CDMG_HELP_PIECE 158   // longer help lines are cut into pieces of this size
#define CDMG_RET_HELP (-227)  // a handler result that asks for its help entry
#define CDMG_GET_TIMEOUT_DEFAULT 5

#define CDMG_DAEMON_PATH "/var/3gppp/unix_socket_3g_msg_daemon"
#define CDMG_SEND_PATH_FMT "/var/3gppp/cdmg_send_sock.%d"
// Reply socket of one get: the caller's pid and its own sequence number for
// the request, so that a late reply (to a probe that gave up) can never reach
// a later request's socket.
#define CDMG_GET_PATH_PREFIX "/var/3gppp/cdmg_get_path_"
#define CDMG_GET_PATH_FMT CDMG_GET_PATH_PREFIX "%d_%u"
#define CDMG_GET_RESULT_FMT "/var/3gppp/.cdmg_tmp.%s"

// Dispatch results of __cdmg_fork.
enum {
    CDMG_FORK_NOT_FOUND = -1,  // not on the daemon, command word unknown
    CDMG_FORK_LOCAL = 0,       // run in the calling process
    CDMG_FORK_SENT = 1,        // forwarded to the daemon
    CDMG_FORK_GOT = 2,         // get made; the reply holds the text (or "stop")
    CDMG_FORK_DAEMON = 3,      // on the daemon: do the daemon's work
    CDMG_FORK_GET_ACTION = 4,  // on the daemon: produce the get text
};

struct cdmg_desc_t {
    char magic[32];
    const char *name;
    const char *help;
    cdmg_handler_t handler;
    int run_at_daemon;
    int inner;
    int un_show;
    int is_get;
    char *rpath;  // CDMG_RPATH_SIZE bytes owned by this descriptor
    int rlen;
    int is_asynch;
    int timeout;  // seconds; 0 means CDMG_GET_TIMEOUT_DEFAULT
    int pid;      // running asynchronous get task, 0 when none
    timer_handle_t timer;
    cdmg_desc_t *next;
};

// Registry indexes, in registry order.
#define CDMG_INDEX(name, d, i, u, g, a, t, home, help) CDMG_IDX_##name,
enum cdmg_index { CDMG_COMMANDS(CDMG_INDEX) CDMG_NCMD };
#undef CDMG_INDEX

// The registry: all descriptors back to back, in registry order.
extern cdmg_desc_t g_cdmg_desc[CDMG_NCMD];
#define CDMG_DESC_REF(name, d, i, u, g, a, t, home, help) extern cdmg_desc_t &__cdmg__desc_##name;
CDMG_COMMANDS(CDMG_DESC_REF)
#undef CDMG_DESC_REF

// Shared scratch for internally built command lines.
extern char g_cdmg_buf[CDMG_BUF_SIZE];
extern char *g_cdmg_argv[CDMG_ARGV_SIZE];
extern int g_cdmg_argc;
// The daemon socket path (set by cdmg_init, under CELLD_ROOT).
extern char g_cdmg_daemon_addr[128];

typedef timer_handle_t (*cdmg_timer_set_t)(int tick, const char *token, timer_func_t handler,
                                           void *data);
typedef void (*cdmg_timer_del_t)(timer_handle_t handle);
typedef struct timeval *(*cdmg_timer_run_t)(void);
typedef int (*cdmg_msg_func_t)(char *msg);
typedef void (*cdmg_init_func_t)(void *arg);

// ---- registry and command line
// Builds the registry, stores the timer hooks and, when path is given, the
// daemon socket path (an absolute path, taken under CELLD_ROOT).
void cdmg_init(cdmg_timer_set_t set, cdmg_timer_del_t del, cdmg_timer_run_t run, const char *path);
// The syslog channel (cdmg_init turns it on for every process): while this
// flag file exists, module diagnostics, and the framework lines of the daemon
// and its tasks, go to the system logger's socket /dev/log instead of the
// console and standard output; when no logger takes them, they go there still.
#define CDMG_SYSLOG_FLAG "/var/celld_syslog"
void cdmg_syslog_init(void);
void cdmg_shell(int argc, char **argv);
// argv[0] is the command word; -1 when it is not found.
int cdmg_call_cmd(int argc, char **argv);
cdmg_desc_t *cdmg_find_cmd(const char *word, int get_only);
cdmg_desc_t *cdmg_first(void);
cdmg_desc_t *cdmg_last(void);
// 1 when the option key is present, 0 when absent; its value goes to val
// (at most size-1 characters, always terminated).
int cdmg_get_arg(char **argv, const char *key, char *val, int size);
// Splits text in place into at most 63 words; argv needs CDMG_ARGV_SIZE
// entries. Returns the word count, or -1 (no words kept) when the text has
// more words than fit.
int cdmg_cmd_to_argv(char *text, int *argc, char **argv);
// Joins words ("  %s" each, "-s" and "-d" left out) into at most size-1 characters.
int cdmg_argv_to_cmd(int argc, char **argv, char *buf, int size);

// Copies a command text for a diagnostic line with the values of the options
// that carry secrets (--password, --passwd, --code, --pin, --newpin, --puk,
// --user, --username) replaced by
// "***". The copy holds at most size-1 characters.
void cdmg_mask_secrets(const char *text, char *out, int size);
// Secrets off the command line: every option "--<key>-fd=N" of a secret key
// (password, passwd, code, pin, newpin, puk, user, username) becomes
// "--<key>=<one line read from descriptor N>" (0: standard input; line end
// and carriage returns dropped, at most CDMG_SECRET_MAX characters; in double
// quotes when it has blanks; empty when nothing could be read), so that
// the secret is in no process's command line but reaches the handler, or the
// daemon in the forwarded text, as the option form would. At most 4 such
// options. 0, or -1 with a diagnostic line (not a descriptor number).
#define CDMG_SECRET_MAX 127
int cdmg_secrets_from_fds(int argc, char **argv);
// The help entry of a descriptor; returns its length.
int cdmg_help_entry(const cdmg_desc_t *desc, int all, char *buf, int size);
// Formats " %s  %s" with cmd and opts into g_cdmg_buf, splits it and calls
// the command's handler in this process. -1 when the command is unknown.
int cdmg_run_cmd(const char *cmd, const char *opts);
// Formats " %s  %s" into g_cdmg_buf and sends it to the daemon.
int cdmg_send_cmd(const char *cmd, const char *opts);

int cdmg_is_on_daemon(void);
// 1 in the process that runs the daemon's message loop itself (not in the
// tasks it forks): work that waits or loops without end must not run there,
// or the daemon stops answering.
int cdmg_is_daemon_loop(void);
int cdmg_is_stop(void);
void cdmg_set_on_daemon(int on);
void cdmg_set_stop(int stop);

// ---- dispatch
// Every handler asks first where it runs (CDMG_FORK_*). For a get made from
// the command line (result 2), *reply is a malloc'ed text the caller frees.
int __cdmg_fork(int argc, char **argv, int rlen, char **reply, int *replen, int is_get);
// The get handler shape around a function that produces the text:
// on the daemon (get call) writes it into reply and returns its length with
// the NUL; on the command line prints the daemon's reply.
typedef int (*cdmg_get_func_t)(int argc, char **argv, char *out, int size);
int cdmg_get_shape(int argc, char **argv, char *reply, int rsize, int is_get, cdmg_get_func_t produce);

// ---- transport
// Binds a socket at path (mode 0600) that learns each sender's credentials.
int cdmg_create_unix_socket(const char *path, int type);
// The process-wide address record for path; none when path does not fit.
struct sockaddr_un *cdmg_create_unix_addr(const char *path);
int cdmg_send_msg_fd(int fd, const struct sockaddr *addr, socklen_t alen, const void *data, int len);
int cdmg_send_unix_msg(const char *dst, int type, const void *data, int len);
int cdmg_send_msg_to_daemon(const char *text, int len);
// Waits for one datagram from root or this process's own user (tv none: no
// limit; others are dropped with a diagnostic line); bytes received, 0 on
// time-out, -1 when the receive failed.
int cdmg_rcvd_msg_fd(int fd, char *buf, int size, const struct timeval *tv);
// The server loop; returns only when its socket cannot be created. A datagram
// from a user other than root and this process's own is dropped with a
// diagnostic line.
void cdmg_msg_process_loop(const char *path, int pause_us, const char *name, cdmg_msg_func_t func,
                           cdmg_timer_run_t run);
int cdmg_process_cmd_msg(char *text);
// Becomes the daemon; init (when given) runs once the daemon socket is bound,
// so an answer to what it sends is not lost. Returns only when the daemon
// socket or its private folder cannot be made.
void cdmg_daemon(int pause_us, const char *name, cdmg_init_func_t init, void *arg);

// ---- gets
// Asks the daemon for a get; argv[0] is the get command's word. Bytes
// received, 0 on time-out, -1 when the request could not be sent. *reply gets
// a zeroed malloc'ed buffer whenever the request was sent.
int cdmg_get_act(int argc, char **argv, int rlen, char **reply, int sec, int usec);
// Asks the daemon for a one-word get (daemon_is_stop, daemon_is_start) with a
// 100 ms wait: its malloc'ed reply, nullptr when no daemon answered.
char *cdmg_get_probe(const char *word);
// The get branch of __cdmg_fork: probe with daemon_is_stop, then the get;
// the reply is "stop" when the daemon is stopped or absent. Returns 2.
int cdmg_get_call(int argc, char **argv, int rlen, char **reply, int *replen);

// Fork with a gate: the child waits until the parent has recorded it.
struct cdmg_gate_t { int fd; int pid; };
// Parent: the child's pid (> 0), gate to open with cdmg_start_sub. Child: 0
// once the gate is open. -1 on failure.
int cdmg_fork_wait(int *pid, cdmg_gate_t *gate);
void cdmg_start_sub(cdmg_gate_t *gate);
// Time-out handler of an asynchronous get (data: the descriptor).
void cdmg_get_timeout(void *data);
// Ends the running task of an asynchronous get with its timer and result file;
// the action is free again.
void cdmg_get_end_task(cdmg_desc_t *d);
// The stored timer hooks.
timer_handle_t cdmg_timer_start(int tick, const char *token, timer_func_t handler, void *data);
void cdmg_timer_stop(timer_handle_t handle);
cdmg_timer_run_t cdmg_timer_runner(void);
int cdmg_has_timers(void);

// ---- small helpers
// Creates dir and its parents (mode 0755); 0 or -1.
int cdmg_mkdir_p(const char *dir);
// Makes dir the program's private folder (its parents as cdmg_mkdir_p): a
// folder, not a link, owned by root or this process's user, mode 0700. A
// looser mode is tightened (a debug line); anything else found there (a
// link, a file, another user's folder) is renamed "<dir>.unsafe-<time>-
// <pid>-<n>" (a diagnostic line) and the folder made afresh. 0, or -1 with
// a diagnostic line when the folder cannot be made safe.
int cdmg_private_dir(const char *dir);
// The same for a folder others may read (made 0755, its mode kept): what
// is not a folder of root's or this user's is moved aside and made afresh.
int cdmg_own_dir(const char *dir);
// 1 for the users allowed to drive this process: root and its own user.
int cdmg_uid_trusted(long uid);
// Sleeps ms milliseconds, resuming after signals.
void cdmg_sleep_ms(long ms);
