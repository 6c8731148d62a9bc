#include "lib/serial.h"

#include <cerrno>
#include <cstring>
#include <strings.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/util.h"

static const char CELLD_UNIT[] = "3g-lib-util";

namespace {

const int ACC_MAX = 1023;  // accumulated answer and read chunk limit

struct termios g_saved_attr;

// Final result codes, as a whole line.
const char *const g_finals[] = {"OK",          "ERROR",      "NO CARRIER",         "BUSY",
                                "NO ANSWER",   "NO DIALTONE", "COMMAND NOT SUPPORT"};
// Final error reports: the prefix of the line.
const char *const g_final_reports[] = {"+CME ERROR", "+CMS ERROR"};

// Reports a modem sends on its own, by the start of their line.
const char *const g_unsolicited[] = {"^RSSI:", "^MODE:",  "^BOOT:", "^DSFLOWRPT:", "^SRVST:",
                                     "^SIMST:", "+CMTI:", "+CDSI:"};
// Registration reports: unsolicited unless the command reads them.
const char *const g_unsolicited_reg[] = {"+CREG:", "+CGREG:", "+CEREG:"};

struct tv_t {
    long s, us;
};

// Elapsed time is measured on the monotonic clock, so that setting the
// system clock (NTP at boot) can neither end an exchange early nor stall it.
tv_t now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return tv_t{(long)ts.tv_sec, (long)(ts.tv_nsec / 1000)};
}

// a - b with a borrow on the microseconds.
tv_t tv_sub(tv_t a, tv_t b)
{
    if (a.us < b.us) {
        a.us += 1000000;
        a.s -= 1;
    }
    return tv_t{a.s - b.s, a.us - b.us};
}

bool tv_reached(tv_t elapsed, tv_t tmo)
{
    return elapsed.s > tmo.s || (elapsed.s == tmo.s && elapsed.us >= tmo.us);
}

// Waits for fd to become readable for at most t. Returns poll's result.
int wait_readable(int fd, tv_t t)
{
    long ms = 0;
    if (t.s > 0 || t.us > 0)
        ms = t.s * 1000 + (t.us + 999) / 1000;
    if (ms < 0)
        ms = 0;
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, (int)ms);
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\0'; }

// The line without the blanks (and stray NULs) around it.
void trim(const char **s, int *len)
{
    while (*len > 0 && is_blank(**s))
        ++*s, --*len;
    while (*len > 0 && is_blank((*s)[*len - 1]))
        --*len;
}

bool starts(const char *s, int len, const char *prefix)
{
    int n = (int)strlen(prefix);
    return len >= n && memcmp(s, prefix, (size_t)n) == 0;
}

bool starts_nocase(const char *s, const char *prefix)
{
    return strncasecmp(s, prefix, strlen(prefix)) == 0;
}

bool is_plain_final(const char *s, int len)
{
    for (const char *f : g_finals)
        if ((int)strlen(f) == len && memcmp(s, f, (size_t)len) == 0)
            return true;
    return false;
}

}  // namespace

int lib3g_at_final_line(const char *line, int len)
{
    if (!line || len <= 0)
        return 0;
    trim(&line, &len);
    if (is_plain_final(line, len))
        return 1;
    for (const char *f : g_final_reports)
        if (starts(line, len, f))
            return 1;
    return 0;
}

int lib3g_at_is_end(const char *text, int len)
{
    if (!text || len <= 0)
        return 0;
    // Every byte counts, a stray NUL from the line included.
    int n = len < ACC_MAX ? len : ACC_MAX;
    for (int i = 0; i < n;) {
        int e = i;
        while (e < n && text[e] != '\r' && text[e] != '\n')
            e++;
        const char *s = text + i;
        int l = e - i;
        if (e < n ? lib3g_at_final_line(s, l) : (trim(&s, &l), is_plain_final(s, l)))
            return 1;
        i = e + 1;
    }
    return 0;
}

int lib3g_at_unsolicited_line(const char *line, int len, const char *cmd)
{
    if (!line || len <= 0)
        return 0;
    trim(&line, &len);
    if (len == 4 && memcmp(line, "RING", 4) == 0)
        return 1;
    for (const char *u : g_unsolicited)
        if (starts(line, len, u))
            return 1;
    for (const char *u : g_unsolicited_reg) {
        if (!starts(line, len, u))
            continue;
        // "AT+CREG?" is answered by "+CREG: <n>,<stat>": its own line.
        const char *c = cmd ? cmd : "";
        c += strspn(c, " \t");
        size_t ul = strlen(u) - 1;  // without the ':'
        bool reads = starts_nocase(c, "AT") && strncasecmp(c + 2, u, ul) == 0 && c[2 + ul] == '?';
        return reads ? 0 : 1;
    }
    return 0;
}

int lib3g_at_set_apart(char *answer, const char *cmd)
{
    if (!answer)
        return 0;
    int removed = 0;
    char *w = answer;
    for (const char *r = answer; *r;) {
        size_t n = strcspn(r, "\r\n");
        // Only a complete line is a report; its line end goes with it.
        if (r[n] && lib3g_at_unsolicited_line(r, (int)n, cmd)) {
            removed++;
            r += n + (r[n] == '\r' && r[n + 1] == '\n' ? 2 : 1);
            continue;
        }
        size_t k = n + (r[n] ? 1 : 0);
        memmove(w, r, k);
        w += k;
        r += k;
    }
    *w = '\0';
    return removed;
}

int lib3g_serial_attr_change_for_dongle(int fd, int restore)
{
    if (restore)
        return tcsetattr(fd, TCSANOW, &g_saved_attr) == 0 ? 0 : -1;
    struct termios t;
    if (tcgetattr(fd, &t) != 0)
        return -1;
    g_saved_attr = t;
    tcflush(fd, TCIFLUSH);
    t.c_iflag |= IGNBRK | IGNPAR | ISTRIP;
    t.c_oflag = 0;
    t.c_lflag = 0;
    t.c_cc[VERASE] = 0;
    t.c_cc[VKILL] = 0;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : -1;
}

int __lib3g_serial_send_recv(int fd, int keep_attr, const char *cmd, int cmdlen, char *answer,
                             int answer_size, int tmo_s, int tmo_us, int delay_s, int delay_us,
                             lib3g_serial_stop_t stop, const char *stop_arg)
{
    char acc[ACC_MAX + 1];
    char chunk[ACC_MAX + 1];
    memset(acc, 0, sizeof acc);
    memset(chunk, 0, sizeof chunk);
    int count = 0;
    int result = 0;
    bool raw = false;

    if (!keep_attr)
        raw = lib3g_serial_attr_change_for_dongle(fd, 0) == 0;

    if (cmd && cmdlen > 0) {
        ssize_t w = write(fd, cmd, (size_t)cmdlen);
        if (w < 0) {
            DBG3G("write error:%s\n", strerror(errno));
            if (raw)
                lib3g_serial_attr_change_for_dongle(fd, 1);
            return -1;
        }
        result = (int)w;
    }

    const tv_t start = now();
    const tv_t tmo = {tmo_s, tmo_us};
    if (delay_s > 0 || delay_us > 0)
        usleep((useconds_t)delay_s * 1000000u + (useconds_t)delay_us);

    if (answer) {
        result = 0;
        tv_t elapsed = {0, 0};
        for (;;) {
            int ready = wait_readable(fd, tv_sub(tmo, elapsed));
            if (ready > 0) {
                memset(chunk, 0, sizeof chunk);
                ssize_t n = read(fd, chunk, ACC_MAX);
                if (n > 0) {
                    int room = ACC_MAX - count;
                    if (room <= 0) {
                        result = ready;
                        break;
                    }
                    int take = n < room ? (int)n : room;
                    memcpy(acc + count, chunk, (size_t)take);
                    count += take;
                    if (count >= answer_size) {
                        result = ready;
                        break;
                    }
                    if (lib3g_at_is_end(acc, count) || (stop && stop(acc, count, stop_arg))) {
                        result = (int)n;
                        break;
                    }
                }
            }
            elapsed = tv_sub(now(), start);
            if (tv_reached(elapsed, tmo)) {
                result = 0;
                break;
            }
        }
        int n = answer_size < count ? answer_size : count;
        if (n > 0)
            memcpy(answer, acc, (size_t)n);
    }

    if (raw)
        lib3g_serial_attr_change_for_dongle(fd, 1);
    return result;
}

static int tty_open_sys(const char *path, int flags)
{
    return open(path, flags);
}

int (*lib3g_tty_open_hook)(const char *path, int flags) = tty_open_sys;

int lib3g_tty_node_ok(int fd, const char *path)
{
    struct stat st;
    if ((fd >= 0 ? fstat(fd, &st) : stat(lib3g_path(path), &st)) != 0 || !S_ISCHR(st.st_mode))
        return 0;
    static const char nodes[] = "/var/dev/";
    if (strncmp(path, nodes, sizeof nodes - 1) != 0)
        return 1;
    int ma = -1, mi = -1;
    return lib3g_tty_sysdev(path + sizeof nodes - 1, &ma, &mi) > 0 && (int)major(st.st_rdev) == ma &&
           (int)minor(st.st_rdev) == mi;
}

int lib3g_tty_open(const char *path)
{
    if (!path)
        return errno = EINVAL, -1;
    lib3g_path_t full = lib3g_path(path);
    for (int tries = 0;; tries++) {
        int fd = lib3g_tty_open_hook(full, O_RDWR | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0 && !lib3g_tty_node_ok(fd, path)) {
            DBG3G("refused %s: not the character device the kernel names\n", path);
            close(fd);
            return errno = ENODEV, -1;
        }
        if (fd >= 0 || errno != EAGAIN || tries >= 30)
            return fd;
        usleep(100 * 1000);
    }
}

int lib3g_serial_send_recv(const char *path, const char *cmd, int cmdlen, char *answer,
                           int answer_size, int tmo_s, int tmo_us, int delay_s, int delay_us,
                           lib3g_serial_stop_t stop, const char *stop_arg)
{
    int fd = lib3g_tty_open(path);
    if (fd < 0) {
        DBG3G("open %s error:%s\n", path, strerror(errno));
        return -1;
    }
    int r = __lib3g_serial_send_recv(fd, 0, cmd, cmdlen, answer, answer_size, tmo_s, tmo_us,
                                     delay_s, delay_us, stop, stop_arg);
    close(fd);
    return r;
}

// How long a port has to answer the probe's AT. A modem answers within a few
// milliseconds on an idle machine, but a router busy forwarding (or a dongle
// still starting) may take far longer to deliver it; a port given too little
// is taken for one without AT and the dongle is never found. The wait ends
// as soon as the answer is complete, so only a silent port costs it.
#define AT_PROBE_WAIT_US 500000

// A port that echoed the probe is given this long for its final result, so
// that a slow modem's late OK does not come as the answer to the next
// command.
#define AT_PROBE_FINAL_WAIT_US 3000000

int lib3g_is_support_at_cmd(const char *path)
{
    for (int i = 0; i < 2; i++) {
        char ans[81];
        memset(ans, 0, sizeof ans);
        int fd = lib3g_tty_open(path);
        if (fd < 0) {
            DBG3G("open %s error:%s\n", path, strerror(errno));
        } else {
            bool raw = lib3g_serial_attr_change_for_dongle(fd, 0) == 0;
            __lib3g_serial_send_recv(fd, 1, "AT\r\n", 4, ans, 80, 0, AT_PROBE_WAIT_US, 0, 0,
                                     nullptr, nullptr);
            int n = (int)strlen(ans);
            if (strstr(ans, "AT") && !lib3g_at_is_end(ans, n))
                __lib3g_serial_send_recv(fd, 1, nullptr, 0, ans + n, 80 - n, 0,
                                         AT_PROBE_FINAL_WAIT_US, 0, 0, nullptr, nullptr);
            if (raw)
                lib3g_serial_attr_change_for_dongle(fd, 1);
            close(fd);
        }
        if (strstr(ans, "AT") || strstr(ans, "OK"))
            return 1;
        usleep(1000);
    }
    return 0;
}
