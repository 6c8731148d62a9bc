// Gets: a command-line process asks the daemon for a text and prints it.
// Asynchronous gets run in a sub-task of the daemon, bounded by a time-out
// timer; each get command has its own result file, so the results of two
// actions running at the same time stay apart.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "framework/cdmg.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/util.h"

// Carries a get from a command-line process to the daemon and its text back over Unix datagram
// sockets. The caller binds a reply socket, sends a request naming it and waits; in the daemon
// that request checks the socket path, finds the command and runs its handler. A synchronous
// command is answered at once, while an asynchronous one forks a sub-task whose text comes back
// through a result file. The command's descriptor holds the pending reply path, length, pid and
// timer, and a set pid marks it busy. The end message or the time-out, whichever is handled first,
// answers the caller and clears those fields.
static const char CELLD_UNIT[] = "3g-lib-cmd-msg";

// ---- caller side

namespace {
// Numbers the requests of this process; with the pid it names a reply socket
// used by one request only.
unsigned g_get_seq;
}  // namespace

int cdmg_get_act(int argc, char **argv, int rlen, char **reply, int sec, int usec)
{
    if (reply)
        *reply = nullptr;
    if (argc < 1 || !argv || !argv[0])
        return -1;
    // Zero, negative and too large lengths all mean the largest reply; cdmg_get_probe passes 0 for
    // this.
    if (rlen <= 0 || rlen >= CDMG_BUF_SIZE)
        rlen = CDMG_BUF_SIZE - 1;
    lib3g_path_t rpath = lib3g_pathf(CDMG_GET_PATH_FMT, (int)getpid(), ++g_get_seq);
    char req[CDMG_CMD_MAX + 1];
    int n = lib3g_fmt(req, sizeof req, "__cdmg_get_daemon_info --rpath=%s --rlen=%d --action=%s ",
                      rpath.s, rlen, argv[0]);
    // The caller's own words follow the three options, and only when the options fitted with room
    // left; the blank ending the format keeps the first word apart from --action.
    if (n >= 0 && n < (int)sizeof req - 1)
        cdmg_argv_to_cmd(argc - 1, argv + 1, req + n, (int)sizeof req - n);
    // The reply socket must exist before the request goes out, since the daemon checks the path
    // and sends to it without waiting.
    int fd = cdmg_create_unix_socket(rpath, SOCK_DGRAM);
    if (fd < 0) {
        CDMG_LINE("Can not create rcvd socket");
        return -1;
    }
    if (access(g_cdmg_daemon_addr, F_OK) != 0) {
        CDMG_DBG("No dst path");
        close(fd);
        unlink(rpath);
        return -1;
    }
    int ret = cdmg_send_msg_to_daemon(req, (int)strlen(req));
    if (ret < 0) {
        CDMG_LINE("send error: ret=%d", ret);
        close(fd);
        unlink(rpath);
        return -1;
    }
    // The extra zeroed byte is never written by the receive, which copies at most rlen bytes, so
    // the text stays terminated. After a time-out the caller gets an empty string, not null; null
    // means that the daemon could not be asked or memory ran out.
    char *buf = (char *)calloc(1, rlen + 1);
    int got = 0;
    if (buf) {
        struct timeval tv = {sec, usec};
        got = cdmg_rcvd_msg_fd(fd, buf, rlen, &tv);
    } else {
        perror("mallocl error");
    }
    close(fd);
    if (!lib3g_debug_on(LIB3G_DEBUG_CDMG))
        unlink(rpath);
    if (reply)
        *reply = buf;
    else
        free(buf);
    return got;
}

char *cdmg_get_probe(const char *word)
{
    char line[64];
    lib3g_fmt(line, sizeof line, " %s  %s", word, "");
    char *words[CDMG_ARGV_SIZE];
    int n = 0;
    cdmg_cmd_to_argv(line, &n, words);
    char *answer = nullptr;
    // A tenth of a second bounds the wait, so a busy daemon holds the prober up only briefly.
    cdmg_get_act(n, words, 0, &answer, 0, 100000);
    return answer;
}

int cdmg_get_call(int argc, char **argv, int rlen, char **reply, int *replen)
{
    char *probe = cdmg_get_probe("daemon_is_stop");
    char *text = nullptr;
    int len = 0;
    // Null means no daemon could be reached and "1" means it is stopped. An empty answer, from a
    // daemon too busy to reply in time, still counts as running and the real request is sent.
    if (probe && probe[0] != '1') {
        const cdmg_desc_t *d = cdmg_find_cmd(argv[0], 0);
        int t = d && d->timeout > 0 ? d->timeout : CDMG_GET_TIMEOUT_DEFAULT;
        // The daemon's timer for an asynchronous get uses the same number of seconds, so the extra
        // half second lets its time-out reply arrive before this wait ends: with a timeout of 5
        // the daemon gives up at about 5 s, the caller at 5.5 s.
        len = cdmg_get_act(argc, argv, rlen, &text, t, 500000);
    }
    free(probe);
    if (!text) {
        CDMG_DBG("daemon is stop or not exist");
        text = strdup("stop");
        len = 0;
    }
    if (reply)
        *reply = text;
    else
        free(text);
    if (replen)
        *replen = len;
    return CDMG_FORK_GOT;
}

// Runs on both sides of one get. In the calling process __cdmg_fork fetches the text and it is
// printed here; in the daemon, with is_get set, the same call returns CDMG_FORK_GET_ACTION and
// produce fills the reply buffer, its return value being the number of bytes to send.
int cdmg_get_shape(int argc, char **argv, char *reply, int rsize, int is_get, cdmg_get_func_t produce)
{
    char *answer = nullptr;
    int r = __cdmg_fork(argc, argv, CDMG_BUF_SIZE, &answer, nullptr, is_get);
    if (r == CDMG_FORK_GET_ACTION) {
        if (!reply || rsize <= 0)
            return -1;
        reply[0] = '\0';
        return produce(argc, argv, reply, rsize);
    }
    if (r == CDMG_FORK_GOT) {
        printf("%s", answer ? answer : "");
        fflush(stdout);
        free(answer);
        return 0;
    }
    free(answer);
    CDMG_LINE("Get error");
    return -1;
}

// ---- daemon side

// Replies go only to a socket made by root or the daemon's own user: nobody
// else can make one there to read what a get answers.
static void send_reply(const char *rpath, const void *data, int len)
{
    struct stat st;
    // lstat looks at the path itself, so a symbolic link is refused even when it leads to a
    // socket.
    if (lstat(rpath, &st) != 0 || !S_ISSOCK(st.st_mode) || !cdmg_uid_trusted((long)st.st_uid)) {
        CDMG_LINE("Untrusted reply path:%s", rpath);
        return;
    }
    cdmg_send_unix_msg(rpath, SOCK_DGRAM, data, len);
}

static void result_path(const cdmg_desc_t *d, char *buf, int size)
{
    // One file per command name is enough because run_action refuses a second run while the first
    // still has a pid.
    lib3g_copy(buf, size, lib3g_pathf(CDMG_GET_RESULT_FMT, d->name));
}

// Past 1 to 10 digits at p; none when p has no digit or more than 10.
static const char *skip_number(const char *p)
{
    const char *s = p;
    // The scan may take an eleventh digit, so that a longer number is seen as too long and
    // refused, rather than cut to ten digits and accepted.
    while (*p >= '0' && *p <= '9' && p - s < 11)
        p++;
    return p > s && p - s <= 10 ? p : nullptr;
}

// A reply path must be a get reply socket under our root ("<prefix><pid>_<n>"):
// the daemon sends only there, whatever a request names.
static int rpath_is_valid(const char *rpath)
{
    lib3g_path_t prefix = lib3g_path(CDMG_GET_PATH_PREFIX);
    size_t plen = strlen(prefix);
    if (strncmp(rpath, prefix, plen) != 0)
        return 0;
    const char *p = skip_number(rpath + plen);
    if (!p || *p != '_')
        return 0;
    p = skip_number(p + 1);
    // The second number must end the string: the prefix followed by 1234_7 passes, while 1234_7/x
    // and 1234_ are refused.
    return p && *p == '\0';
}

// Forks a child that waits at a pipe until the parent lets it go with cdmg_start_sub. Returns 0 in
// the child, its pid in the parent and -1 on failure; the parent then owns the write end kept in
// gate.
int cdmg_fork_wait(int *pid, cdmg_gate_t *gate)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    // Output still buffered would otherwise be copied into the child and printed twice.
    fflush(stdout);
    int p = fork();
    if (p < 0) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (p == 0) {
        // Without this close the child would hold a write end itself and its read could never see
        // the end of the pipe if the parent died.
        close(fds[1]);
        char word[8] = {0};
        ssize_t n;
        while ((n = read(fds[0], word, 7)) < 0 && errno == EINTR) {
        }
        close(fds[0]);
        return 0;
    }
    close(fds[0]);
    if (pid)
        *pid = p;
    gate->fd = fds[1];
    gate->pid = p;
    return p;
}

void cdmg_start_sub(cdmg_gate_t *gate)
{
    // Closing sets fd to -1, so a second call does nothing.
    if (!gate || gate->fd < 0)
        return;
    char word[16];
    int n = lib3g_fmt(word, sizeof word, "%d", gate->pid);
    ssize_t w;
    while ((w = write(gate->fd, word, n)) < 0 && errno == EINTR) {
    }
    close(gate->fd);
    gate->fd = -1;
}

static void clear_action(cdmg_desc_t *d)
{
    // The empty path tells cdmg_get_timeout that nothing is pending, and pid 0 lets the next run
    // start. The timer is only forgotten here; a caller whose timer is still running must stop it
    // first.
    d->rpath[0] = '\0';
    d->rlen = 0;
    d->pid = 0;
    d->timer = 0;
}

void cdmg_get_end_task(cdmg_desc_t *d)
{
    // Only a live task: its pid may have been collected and reused by now.
    if (d->pid > 0)
        lib3g_kill_child(d->pid, SIGKILL);
    if (d->timer)
        cdmg_timer_stop(d->timer);
    // A task that had written its answer just before it was ended leaves it
    // behind: its end report will find no action and never read it.
    char path[512];
    result_path(d, path, sizeof path);
    unlink(path);
    clear_action(d);
}

void cdmg_get_timeout(void *data)
{
    cdmg_desc_t *d = (cdmg_desc_t *)data;
    if (!d->rpath[0]) {
        CDMG_DBG("The get action have be ended");
        return;
    }
    send_reply(d->rpath, " ", 1);
    d->timer = 0;  // this one has fired
    cdmg_get_end_task(d);
}

// The sub-task of an asynchronous get: produce the text, leave it in the
// command's result file and report the end to the daemon.
static void run_async_child(cdmg_desc_t *d, int argc, char **argv, char *buf, int size)
{
    int len = d->handler(argc, argv, buf, size, 1);
    // With no text no file is made, and cdmg_get_is_end then answers with a single blank.
    if (len > 0) {
        char path[512];
        result_path(d, path, sizeof path);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || write(fd, buf, len) != len)
            CDMG_LINE("Write %s error", path);
        if (fd >= 0)
            close(fd);
    }
    char msg[64];
    int n = lib3g_fmt(msg, sizeof msg, "cdmg_get_is_end --pid=%d", (int)getpid());
    cdmg_send_msg_to_daemon(msg, n);
    fflush(stdout);
    // _exit skips the exit handlers and static destructors inherited from the daemon, which is why
    // stdout is flushed by hand just before.
    _exit(0);
}

static int run_action(cdmg_desc_t *d, const char *rpath, int argc, char **argv, char *buf, int size)
{
    if (!d->is_asynch)
        return d->handler(argc, argv, buf, size, 1);
    if (d->pid) {
        CDMG_DBG("%s being done at task:%d", d->name, d->pid);
        // The second caller gets a blank at once instead of waiting for a run that will answer
        // only the first.
        send_reply(rpath, " ", 1);
        return 0;
    }
    d->rlen = size;
    lib3g_copy(d->rpath, CDMG_RPATH_SIZE, rpath);
    char path[512];
    result_path(d, path, sizeof path);
    // A file left by an earlier run must go, or its text would be sent if this run produces none.
    unlink(path);
    cdmg_gate_t gate = {-1, 0};
    int pid = 0;
    int r = cdmg_fork_wait(&pid, &gate);
    if (r < 0) {
        CDMG_LINE("can not fork the task of %s", d->name);
        clear_action(d);
        return 0;
    }
    // Does not return in the child, so everything below runs in the daemon only.
    if (r == 0)
        run_async_child(d, argc, argv, buf, size);
    d->pid = pid;
    char token[32];
    lib3g_fmt(token, sizeof token, "cdmg_get_timeout_%s", d->name);
    d->timer = cdmg_timer_start(d->timeout > 0 ? d->timeout : CDMG_GET_TIMEOUT_DEFAULT, token,
                                cdmg_get_timeout, d);
    // The child is let go only now, when its pid and timer are recorded, so it cannot finish
    // before the descriptor knows it.
    cdmg_start_sub(&gate);
    return 0;
}

CDMG_HANDLER(__cdmg_get_daemon_info)
{
    (void)reply; (void)rsize;
    if (__cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) != CDMG_FORK_DAEMON)
        return 0;
    char rpath[CDMG_RPATH_SIZE], rl[8], action[32];
    cdmg_get_arg(argv, "rpath", rpath, sizeof rpath);
    cdmg_get_arg(argv, "rlen", rl, sizeof rl);
    cdmg_get_arg(argv, "action", action, sizeof action);
    if (!rpath_is_valid(rpath)) {
        CDMG_LINE("Bad reply path:%s", rpath);
        return -1;
    }
    int size = atoi(rl);
    if (size < 1 || size > CDMG_BUF_SIZE)
        size = CDMG_BUF_SIZE;
    cdmg_desc_t *d = cdmg_find_cmd(action, 1);
    if (!d) {
        CDMG_LINE("No action:%s", action);
        return -1;
    }
    char *buf = (char *)calloc(1, size);
    if (!buf) {
        perror("mallocl error");
        return -1;
    }
    int wargc = argc > 2 ? argc - 2 : 0;
    char **wargv = argc > 2 ? argv + 2 : argv + argc;
    // One byte less than the buffer is offered, so the last zero from calloc stays in place.
    int len = run_action(d, rpath, wargc, wargv, buf, size - 1);
    // Asynchronous commands are answered elsewhere: by the end message, the time-out or the busy
    // branch. An empty datagram still ends the caller's wait.
    if (!d->is_asynch)
        send_reply(rpath, buf, len > 0 ? len : 0);
    // A sub-task works on its own copy of this memory since the fork, so the daemon can free it
    // while the sub-task runs.
    free(buf);
    return 0;
}

CDMG_HANDLER(cdmg_get_is_end)
{
    (void)reply; (void)rsize;
    if (__cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) != CDMG_FORK_DAEMON)
        return 0;
    char pidtext[80];
    cdmg_get_arg(argv, "pid", pidtext, sizeof pidtext);
    int pid = atoi(pidtext);
    cdmg_desc_t *d = cdmg_first();
    // Idle descriptors have pid 0, hence the pid > 0 test; cdmg_last is itself an entry, so the
    // bound is inclusive.
    for (; pid > 0 && d && d <= cdmg_last(); d = d + 1)
        if (d->pid == pid)
            break;
    if (pid <= 0 || !d || d > cdmg_last()) {
        CDMG_LINE("Can not find cmd desc for pid: %d", pid);
        return -1;
    }
    cdmg_timer_stop(d->timer);
    d->timer = 0;
    int sent = 0;
    // A request with --rlen=1 ends up here: the buffer has 1 byte, run_action is offered 0, and no
    // text can be returned.
    if (d->rlen == 0) {
        send_reply(d->rpath, "", 0);
        sent = 1;
    } else {
        char path[512];
        result_path(d, path, sizeof path);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            perror("Open/var/3gppp/.cdmg_tmp");
        } else {
            char *data = (char *)malloc(d->rlen);
            ssize_t n = data ? read(fd, data, d->rlen) : -1;
            if (n > 0) {
                send_reply(d->rpath, data, (int)n);
                sent = 1;
            }
            free(data);
            close(fd);
            unlink(path);
        }
    }
    // A missing, empty or unreadable result still gets one blank, so the caller need not wait for
    // its own time-out.
    if (!sent) {
        CDMG_LINE("asyn msg action [%s], no return val", d->name);
        send_reply(d->rpath, " ", 1);
    }
    clear_action(d);
    return 0;
}

// ---- test commands

static int testget_text(int argc, char **argv, char *out, int size)
{
    (void)argc;
    char s[10];
    cdmg_get_arg(argv, "sleep", s, sizeof s);
    int n = atoi(s);
    // In the loop itself (testget1) the caller waits at most its time-out:
    // a much longer sleep would only keep the daemon from answering anyone.
    if (cdmg_is_daemon_loop() && (n < 0 || n > 2 * CDMG_GET_TIMEOUT_DEFAULT))
        n = 2 * CDMG_GET_TIMEOUT_DEFAULT;
    CDMG_LINE("do testget to sleep:%d", n);
    if (n > 0)
        cdmg_sleep_ms(n * 1000L);
    // The added 1 counts the terminating zero, which travels with the text: for n = 5 the text has
    // 27 characters and 28 is returned.
    return lib3g_fmt(out, size, "OK! sleeping for %d seconds\n", n) + 1;
}

CDMG_HANDLER(testget)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, testget_text);
}

// Shares its text function with testget; whether the sleep blocks the loop or only a sub-task
// depends on the is_asynch field of the command's descriptor.
CDMG_HANDLER(testget1)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, testget_text);
}
