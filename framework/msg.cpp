// Daemon transport and message loop; dispatch of a command; the commands
// `daemon`, `start`, `stop`, `daemon_is_stop` and `daemon_is_start`.
//
// All sockets are Unix datagram sockets. Paths given to the functions of this
// file are final paths (already under CELLD_ROOT).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "framework/cdmg.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"

// Moves command texts between processes over Unix datagram sockets and runs them in the daemon.
// cdmg_daemon marks the process as the daemon, checks the socket's folder and enters a loop that
// waits for a datagram or the next timer, drops those from other users and hands the text to
// cdmg_process_cmd_msg, which splits it and calls the command. Handlers then ask __cdmg_fork where
// they are: in the daemon they do the work, elsewhere the words are sent on, a get is made or the
// command runs locally. The daemon mark must be set before the loop starts, or commands would be
// forwarded back to the daemon itself.
static const char CELLD_UNIT[] = "3g-lib-cmd-msg";

// Copies a folder's path without its trailing slashes; its length.
static size_t folder_path(char (&p)[512], const char *dir)
{
    lib3g_copy(p, dir);
    size_t n = strlen(p);
    // Stops at one character so that the root folder stays "/"; "/a/b//" becomes "/a/b".
    while (n > 1 && p[n - 1] == '/')
        p[--n] = '\0';
    return n;
}

int cdmg_mkdir_p(const char *dir)
{
    char p[512];
    size_t n = folder_path(p, dir);
    // Cuts the path at each slash in turn, beginning after the first character: for "/a/b/c" this
    // makes /a and /a/b, and the call after the loop makes /a/b/c. Folders that exist already are
    // no error.
    for (char *s = p + 1; *s; s++) {
        if (*s != '/')
            continue;
        *s = '\0';
        if (mkdir(p, 0755) != 0 && errno != EEXIST)
            return -1;
        *s = '/';
    }
    if (n > 0 && mkdir(p, 0755) != 0 && errno != EEXIST)
        return -1;
    return 0;
}

// Why the folder p is not a folder of ours ("" when it is; a private one's
// loose mode is tightened); -1 when it does not exist.
static int folder_fault(const char *p, bool priv, char (&why)[48])
{
    struct stat st;
    why[0] = '\0';
    if (lstat(p, &st) != 0)
        return -1;
    if (!S_ISDIR(st.st_mode))
        lib3g_copy(why, "not a folder");
    else if (!cdmg_uid_trusted((long)st.st_uid))
        lib3g_fmt(why, sizeof why, "owned by uid %ld", (long)st.st_uid);
    else if (!priv)
        return 0;
    else if ((st.st_mode & 077) != 0 && chmod(p, 0700) != 0)
        lib3g_fmt(why, sizeof why, "mode %03o", (unsigned)(st.st_mode & 0777));
    else if ((st.st_mode & 077) != 0)
        CDMG_DBG("folder %s: mode %03o tightened to 700", p, (unsigned)(st.st_mode & 0777));
    return 0;
}

static int own_dir(const char *dir, bool priv)
{
    char p[512];
    folder_path(p, dir);
    char *slash = strrchr(p, '/');
    if (slash && slash != p) {
        *slash = '\0';
        cdmg_mkdir_p(p);
        *slash = '/';
    }
    // What another user made there first (a folder, a link, a file) is moved
    // aside under a name of its own and the folder made afresh: it is then
    // neither trusted nor in the way.
    for (int round = 0; round < 4; round++) {
        if (mkdir(p, priv ? 0700 : 0755) != 0 && errno != EEXIST)
            return -1;
        char why[48];
        if (folder_fault(p, priv, why) != 0)
            continue;
        if (!why[0])
            return 0;
        char aside[540];
        lib3g_fmt(aside, sizeof aside, "%s.unsafe-%ld-%d-%d", p, (long)time(nullptr), (int)getpid(), round);
        if (rename(p, aside) != 0) {
            CDMG_LINE("unsafe folder %s: %s; could not be moved aside: %s", p, why, strerror(errno));
            return -1;
        }
        CDMG_LINE("unsafe folder %s: %s; moved aside to %s", p, why, aside);
    }
    CDMG_LINE("unsafe folder %s: made again by another user", p);
    return -1;
}

int cdmg_private_dir(const char *dir)
{
    return own_dir(dir, true);
}

int cdmg_own_dir(const char *dir)
{
    return own_dir(dir, false);
}

int cdmg_uid_trusted(long uid)
{
    // The -1 that recv_with_uid reports for a datagram without credentials matches neither case
    // and is refused.
    return uid == 0 || uid == (long)geteuid();
}

void cdmg_sleep_ms(long ms)
{
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    // nanosleep writes the time still left back into ts, so a signal does not lengthen the sleep:
    // 1500 ms starts as 1 s and 500000000 ns and goes on from what remains.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The result points to one static address that the next call overwrites, so callers copy it before
// going on. A path that leaves no room for its terminating zero gives null.
struct sockaddr_un *cdmg_create_unix_addr(const char *path)
{
    static struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (!path || strlen(path) >= sizeof addr.sun_path)
        return nullptr;
    memcpy(addr.sun_path, path, strlen(path));
    return &addr;
}

int cdmg_create_unix_socket(const char *path, int type)
{
    if (!path || strlen(path) >= sizeof(((struct sockaddr_un *)nullptr)->sun_path)) {
        CDMG_LINE("socket path too long: %s", path ? path : "");
        return -1;
    }
    char dir[512];
    lib3g_copy(dir, path);
    char *slash = strrchr(dir, '/');
    if (slash && slash != dir) {
        *slash = '\0';
        cdmg_mkdir_p(dir);
    }
    // bind fails when the name exists, so a socket file left by an earlier process has to go
    // first.
    unlink(path);
    struct stat st;
    // Something unlink could not delete, such as a folder, ends the call here instead of at bind.
    if (stat(path, &st) == 0) {
        remove(path);
        return -1;
    }
    int fd = socket(AF_UNIX, type, 0);
    if (fd < 0) {
        perror("can not create socket:");
        return -1;
    }
    // Programs started by this process do not inherit the socket.
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    // The receiver learns every sender's uid (SCM_CREDENTIALS with each datagram).
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path, strlen(path));
    socklen_t len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + strlen(path));
    // The socket file is made with the mode bind gives it (fchmod before bind
    // has no effect on it): owner read and write only.
    mode_t old = umask(0177);
    int b = bind(fd, (struct sockaddr *)&addr, len);
    // The umask belongs to the whole process, so it is put back before the result of bind is even
    // looked at.
    umask(old);
    if (b != 0) {
        close(fd);
        perror("client: bind");
        return -1;
    }
    return fd;
}

// Sends to addr, or over the connected socket when addr is null. Only an interrupted send is tried
// again, after pauses of 1, 2, 4 seconds and so on; other errors return -1 at once.
int cdmg_send_msg_fd(int fd, const struct sockaddr *addr, socklen_t alen, const void *data, int len)
{
    long pause_ms = 1000;
    for (;;) {
        ssize_t n = addr ? sendto(fd, data, len, 0, addr, alen) : send(fd, data, len, 0);
        if (n >= 0)
            return (int)n;
        if (errno != EINTR)
            break;
        cdmg_sleep_ms(pause_ms);
        pause_ms *= 2;
    }
    perror("send error");
    CDMG_LINE("sent error");
    return -1;
}

int cdmg_send_unix_msg(const char *dst, int type, const void *data, int len)
{
    // The sending socket's name depends only on the pid, so each send of a process uses the same
    // name again and removes it afterwards.
    lib3g_path_t self = lib3g_pathf(CDMG_SEND_PATH_FMT, (int)getpid());
    int fd = cdmg_create_unix_socket(self, type);
    if (fd < 0) {
        CDMG_LINE("Can not create socket");
        return -1;
    }
    struct sockaddr_un to;
    struct sockaddr_un *a = cdmg_create_unix_addr(dst);
    int ret = -1;
    if (!a) {
        CDMG_LINE("sent error: bad destination %s", dst ? dst : "");
    } else {
        // Copied at once because the address lies in the static buffer of cdmg_create_unix_addr.
        to = *a;
        // A stream needs a connection first and then sends without an address; a datagram carries
        // its destination with it.
        if (type == SOCK_STREAM && connect(fd, (struct sockaddr *)&to, sizeof to) != 0) {
            CDMG_LINE("Do connect error");
            perror("connect");
        } else if (type == SOCK_STREAM) {
            ret = cdmg_send_msg_fd(fd, nullptr, 0, data, len);
        } else {
            ret = cdmg_send_msg_fd(fd, (struct sockaddr *)&to, sizeof to, data, len);
        }
    }
    unlink(self);
    close(fd);
    return ret;
}

int cdmg_send_msg_to_daemon(const char *text, int len)
{
    return cdmg_send_unix_msg(g_cdmg_daemon_addr, SOCK_DGRAM, text, len);
}

// Waits until fd is readable or the deadline passes (end none: no limit),
// resuming after signals. 1 readable, 0 time-out, -1 error.
static int wait_readable(int fd, const struct timespec *end)
{
    for (;;) {
        struct timeval left, *lp = nullptr;
        if (end) {
            struct timespec now;
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long us = (end->tv_sec - now.tv_sec) * 1000000LL + (end->tv_nsec - now.tv_nsec) / 1000;
            if (us < 0)
                us = 0;
            lldiv_t d = lldiv(us, 1000000);  // the C library's 64-bit division
            left.tv_sec = (time_t)d.quot;
            left.tv_usec = (suseconds_t)d.rem;
            lp = &left;
        }
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        int r = select(fd + 1, &rd, nullptr, nullptr, lp);
        if (r > 0)
            return 1;
        if (r == 0)
            return 0;
        if (errno != EINTR)
            return -1;
    }
}

// Receives one datagram (at most size bytes) with its sender's uid, -1 when
// the kernel attached none. Interrupted receives are retried after pause_ms.
static ssize_t recv_with_uid(int fd, char *buf, size_t size, long *uid, long pause_ms)
{
    struct iovec iov = {buf, size};
    // The union gives the control bytes the alignment of a cmsghdr, which a plain char array need
    // not have.
    union {
        struct cmsghdr h;
        char space[CMSG_SPACE(sizeof(struct ucred))];
    } ctl;
    struct msghdr m;
    ssize_t n;
    for (;;) {
        // recvmsg changes the header and its control length, so both are set up afresh for each
        // try.
        memset(&m, 0, sizeof m);
        memset(&ctl, 0, sizeof ctl);
        m.msg_iov = &iov;
        m.msg_iovlen = 1;
        m.msg_control = &ctl;
        m.msg_controllen = sizeof ctl;
        n = recvmsg(fd, &m, 0);
        if (n >= 0 || errno != EINTR)
            break;
        cdmg_sleep_ms(pause_ms);
    }
    *uid = -1;
    if (n < 0)
        return n;
    for (struct cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
            struct ucred cr;
            memcpy(&cr, CMSG_DATA(c), sizeof cr);
            *uid = (long)cr.uid;
        }
    }
    return n;
}

// Only root and the process's own user may drive it or answer it: a datagram
// from anyone else is dropped with one line, and nothing else happens.
static bool sender_refused(long uid)
{
    if (cdmg_uid_trusted(uid))
        return false;
    CDMG_LINE("refused a message from uid %ld", uid);
    return true;
}

// Waits for one datagram from an accepted sender and copies at most size bytes of it to buf, or
// all of it when size is not positive. Returns the datagram's full length, even when the copy was
// cut, and -1 when the receive fails; 0 covers a time-out, a failed wait and an empty datagram.
int cdmg_rcvd_msg_fd(int fd, char *buf, int size, const struct timeval *tv)
{
    struct timespec end = {0, 0};
    if (tv) {
        // The deadline is fixed once on the monotonic clock, so neither refused datagrams nor
        // changes of the system time lengthen the wait.
        clock_gettime(CLOCK_MONOTONIC, &end);
        end.tv_sec += tv->tv_sec;
        end.tv_nsec += tv->tv_usec * 1000L;
        // Carries into the seconds to keep tv_nsec in range: 700000000 ns plus 500000 us makes
        // 1200000000, which becomes one more second and 200000000 ns.
        if (end.tv_nsec >= 1000000000L) {
            end.tv_sec++;
            end.tv_nsec -= 1000000000L;
        }
    }
    // Shared by all calls in the process, so two receives must not run at the same time.
    static char scratch[CDMG_BUF_SIZE];
    ssize_t n;
    for (;;) {
        if (wait_readable(fd, tv ? &end : nullptr) != 1)
            return 0;
        memset(scratch, 0, sizeof scratch);
        long uid;
        n = recv_with_uid(fd, scratch, sizeof scratch - 1, &uid, 1000);
        if (n < 0 || !sender_refused(uid))
            break;
    }
    if (n < 0) {
        CDMG_LINE("recv error");
        perror("recv");
        return -1;
    }
    if (buf && n > 0)
        memcpy(buf, scratch, size > 0 && size < n ? size : n);
    return (int)n;
}

// The loop on a socket bound at path; init, when given, runs once the socket
// is bound, so whatever answers what init sends is not lost.
static void msg_loop(const char *path, int pause_us, const char *name, cdmg_msg_func_t func,
                     cdmg_timer_run_t run, cdmg_init_func_t init, void *arg)
{
    char *buf = (char *)malloc(CDMG_BUF_SIZE);
    if (!buf) {
        perror("mallocl error");
        return;
    }
    int fd = cdmg_create_unix_socket(path, SOCK_DGRAM);
    if (fd < 0) {
        CDMG_DBG("can not init unix socket %s", path);
        free(buf);
        return;
    }
    if (init)
        init(arg);
    const char *nm = name && name[0] ? name : "NONE";
    for (;;) {
        // Asked before every wait, because the last message may have started or stopped a timer.
        // Null means to wait without limit; the value is copied because select may change it.
        struct timeval *tv = run ? run() : nullptr;
        struct timeval wait;
        if (tv)
            wait = *tv;
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd, &rd);
        // A time-out or a signal goes back to the top, where run is called again.
        if (select(fd + 1, &rd, nullptr, nullptr, tv ? &wait : nullptr) <= 0)
            continue;
        // The buffer is zeroed and one byte is kept back from the receive, so func always gets a
        // terminated text.
        memset(buf, 0, CDMG_BUF_SIZE);
        long uid;
        ssize_t n = recv_with_uid(fd, buf, CDMG_BUF_SIZE - 1, &uid, 100);
        if (n >= 0 && sender_refused(uid))
            continue;
        if (n > 0) {
            if (lib3g_debug_on(LIB3G_DEBUG_CDMG)) {
                char shown[CDMG_CMD_MAX + 1];
                cdmg_mask_secrets(buf, shown, sizeof shown);
                CDMG_DBG("<MSG-%s RCVD>:[%s]", nm, shown);
            }
            // Taken before func, which may change buf. Only the first word, cut to 15 characters,
            // goes into the closing line, so no option values appear there.
            char first[16];
            lib3g_fmt(first, sizeof first, "%.*s", (int)strcspn(buf + strspn(buf, " "), " \t\n"),
                      buf + strspn(buf, " "));
            if (func)
                func(buf);
            CDMG_DBG("<MSG-%s RCVD>: [%s] Process end!", nm, first);
        } else {
            CDMG_LINE("recv error");
            perror("UNIX socket error");
        }
        if (pause_us > 0)
            usleep(pause_us);
    }
}

void cdmg_msg_process_loop(const char *path, int pause_us, const char *name, cdmg_msg_func_t func,
                           cdmg_timer_run_t run)
{
    msg_loop(path, pause_us, name, func, run, nullptr, nullptr);
}

int cdmg_process_cmd_msg(char *text)
{
    char line[CDMG_CMD_MAX + 1];
    // Splitting works on a copy, which leaves text whole for the masked message below.
    lib3g_copy(line, text);
    char *argv[CDMG_ARGV_SIZE];
    int argc = 0;
    int ret = -1;
    if (cdmg_cmd_to_argv(line, &argc, argv) >= 0)
        ret = cdmg_call_cmd(argc, argv);
    if (ret < 0) {
        char shown[CDMG_CMD_MAX + 1];
        cdmg_mask_secrets(text, shown, sizeof shown);
        CDMG_LINE("Can not handler diald msg:[%s]", shown);
    }
    return ret;
}

namespace {
// Set once by cdmg_daemon. A forked sub-task inherits the value but has another pid, which is how
// the two are told apart.
pid_t g_loop_pid;
}  // namespace

// True only in the process that runs the loop: with the loop at pid 500, a sub-task with pid 512
// also counts as on the daemon but gets 0 here. Code that would block all callers can test this.
int cdmg_is_daemon_loop(void)
{
    return cdmg_is_on_daemon() && g_loop_pid == getpid();
}

// Returns only when the folder check or the setup of the loop fails; otherwise the loop goes on
// without end.
void cdmg_daemon(int pause_us, const char *name, cdmg_init_func_t init, void *arg)
{
    cdmg_set_on_daemon(1);
    g_loop_pid = getpid();
    char dir[512];
    lib3g_copy(dir, g_cdmg_daemon_addr);
    char *slash = strrchr(dir, '/');
    if (slash && slash != dir) {
        *slash = '\0';
        if (cdmg_private_dir(dir) != 0)
            return;
    }
    msg_loop(g_cdmg_daemon_addr, pause_us, name, cdmg_process_cmd_msg, cdmg_timer_runner(), init, arg);
}

// ---- dispatch

static int has_forward_option(char **argv)
{
    // A null buffer of size 0 asks only whether the option is present.
    return cdmg_get_arg(argv, "s", nullptr, 0) || cdmg_get_arg(argv, "asynch", nullptr, 0) ||
           cdmg_get_arg(argv, "deamon", nullptr, 0);
}

// Sends the words to the daemon; 0 when the text could not even be built.
static int forward_to_daemon(int argc, char **argv)
{
    char *text = (char *)malloc(CDMG_CMD_MAX + 1);
    if (!text) {
        perror("mallocl error");
        return 0;
    }
    int n = cdmg_argv_to_cmd(argc, argv, text, CDMG_CMD_MAX + 1);
    CDMG_DBG("Send to daemon to let the daemon do this function");
    // The result of the send is not passed on, so 1 means the text was built, not that the daemon
    // received it.
    cdmg_send_unix_msg(g_cdmg_daemon_addr, SOCK_DGRAM, text, n);
    free(text);
    return 1;
}

// Decides where a command runs; no process is forked here. The daemon is recognised first, before
// any lookup, so it never forwards a command to itself. Elsewhere a get is fetched through
// cdmg_get_call, a command meant for the daemon is sent there, and the rest stay local.
int __cdmg_fork(int argc, char **argv, int rlen, char **reply, int *replen, int is_get)
{
    if (reply)
        *reply = nullptr;
    if (replen)
        *replen = 0;
    if (cdmg_is_on_daemon())
        return is_get ? CDMG_FORK_GET_ACTION : CDMG_FORK_DAEMON;
    const cdmg_desc_t *d = argc > 0 && argv ? cdmg_find_cmd(argv[0], 0) : nullptr;
    if (!d) {
        CDMG_LINE("Not find!");
        return CDMG_FORK_NOT_FOUND;
    }
    if (d->is_get)
        return cdmg_get_call(argc, argv, rlen, reply, replen);
    // If there is no memory for the text, the command falls back to running in this process.
    if (d->run_at_daemon || has_forward_option(argv))
        return forward_to_daemon(argc, argv) ? CDMG_FORK_SENT : CDMG_FORK_LOCAL;
    return CDMG_FORK_LOCAL;
}

// ---- commands

CDMG_HANDLER(daemon)
{
    (void)reply; (void)rsize; (void)is_get;
    if (cdmg_is_on_daemon())
        return 0;
    if (!cdmg_has_timers()) {
        puts("Not set timer, can not start the daemon");
        fflush(stdout);
        return 0;
    }
    // Any answer, even the empty one after a time-out, means that a daemon holds the socket;
    // starting another would unlink that socket and take its place.
    char *answer = cdmg_get_probe("daemon_is_start");
    if (answer) {
        free(answer);
        puts("Daemon is started");
        fflush(stdout);
        return 0;
    }
    char token[32];
    cdmg_get_arg(argv, "token", token, sizeof token);
    (void)argc;
    // Holds this process for as long as the daemon runs.
    cdmg_daemon(0, token, nullptr, nullptr);
    return 0;
}

CDMG_HANDLER(start)
{
    (void)reply; (void)rsize;
    if (__cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) != CDMG_FORK_DAEMON)
        return 0;
    cdmg_set_stop(0);
    return 0;
}

CDMG_HANDLER(stop)
{
    (void)reply; (void)rsize;
    if (__cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) != CDMG_FORK_DAEMON)
        return 0;
    if (!cdmg_get_arg(argv, "asynch", nullptr, 0))
        cdmg_set_stop(1);
    for (cdmg_desc_t *d = cdmg_first(); d && d <= cdmg_last(); d = d + 1) {
        if (!d->is_get || d->pid == 0)
            continue;
        CDMG_DBG("Kill %s", d->name);
        cdmg_get_end_task(d);
    }
    return 0;
}

// cdmg_get_call looks at the first character of this text before each get, so "1" must keep
// meaning stopped. The added 1 sends the terminating zero too, 2 bytes in all.
static int daemon_is_stop_text(int argc, char **argv, char *out, int size)
{
    (void)argc; (void)argv;
    return lib3g_fmt(out, size, "%s", cdmg_is_stop() ? "1" : "0") + 1;
}

static int daemon_is_start_text(int argc, char **argv, char *out, int size)
{
    (void)argc; (void)argv;
    // The daemon command tests only that an answer came, not what it says.
    return lib3g_fmt(out, size, "OK") + 1;
}

// On the command line a running daemon gives "0", but a stopped one gives "stop" and not "1": the
// probe in cdmg_get_call has already seen the "1" and does not ask again.
CDMG_HANDLER(daemon_is_stop)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, daemon_is_stop_text);
}

CDMG_HANDLER(daemon_is_start)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, daemon_is_start_text);
}
