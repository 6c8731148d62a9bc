#include "lib/serial.h"

#include <cerrno>
#include <cstring>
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

const char *const g_end_markers[] = {"OK", "ERROR", "NO CARRIER", "NO ANSWER"};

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

bool mem_contains(const char *hay, size_t len, const char *needle)
{
    size_t n = strlen(needle);
    if (n == 0 || n > len)
        return n == 0;
    for (size_t i = 0; i + n <= len; i++)
        if (memcmp(hay + i, needle, n) == 0)
            return true;
    return false;
}

}  // namespace

int lib3g_at_is_end(const char *text, int len)
{
    if (!text || len <= 0)
        return 0;
    // Every byte counts, a stray NUL from the line included.
    size_t n = len < ACC_MAX ? (size_t)len : (size_t)ACC_MAX;
    for (const char *m : g_end_markers)
        if (mem_contains(text, n, m))
            return 1;
    return 0;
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

int lib3g_is_support_at_cmd(const char *path)
{
    for (int i = 0; i < 2; i++) {
        char ans[81];
        memset(ans, 0, sizeof ans);
        lib3g_serial_send_recv(path, "AT\r\n", 4, ans, 80, 0, AT_PROBE_WAIT_US, 0, 0, nullptr,
                               nullptr);
        if (strstr(ans, "AT") || strstr(ans, "OK"))
            return 1;
        usleep(1000);
    }
    return 0;
}
