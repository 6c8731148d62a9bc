// The syslog channel: while /var/celld_syslog exists, diagnostics go to the
// system logger (busybox syslogd, OpenWrt's logd, rsyslog) instead of the
// console: every module diagnostic the channel flag files select, and the
// framework lines of the daemon and its tasks, whose standard output is
// nobody's terminal. A command line keeps its framework lines on standard
// output: they are part of what the command prints.
//
// The line is sent the way syslog(3) sends it, one datagram to the logger's
// socket /dev/log, but directly: lines are also written from the SIGCHLD
// handler, where syslog(3) (locks, memory allocation) must not run. A line
// the logger does not take (no logger running) goes its usual way.
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "framework/cdmg.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"

namespace {
// LOG_DAEMON with LOG_DEBUG (diagnostics) or LOG_INFO (framework lines).
constexpr int PRI_DEBUG = (3 << 3) | 7;
constexpr int PRI_INFO = (3 << 3) | 6;

int g_log_fd = -1;
sockaddr_un g_log_addr;

int to_syslog(int kind, const char *line, int len)
{
    if (kind != LIB3G_DIAG_MODULE && !cdmg_is_on_daemon())
        return -1;
    if (!lib3g_debug_on(CDMG_SYSLOG_FLAG))
        return -1;
    if (g_log_fd < 0) {
        g_log_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (g_log_fd < 0)
            return -1;
        g_log_addr.sun_family = AF_UNIX;
        lib3g_copy(g_log_addr.sun_path, lib3g_path("/dev/log"));
    }
    while (len > 0 && line[len - 1] == '\n')
        len--;
    char msg[1100];
    int n = lib3g_fmt(msg, sizeof msg, "<%d>celld[%d]: %.*s",
                      kind == LIB3G_DIAG_FRAMEWORK ? PRI_INFO : PRI_DEBUG, (int)getpid(), len, line);
    if (n <= 0)
        return -1;
    if (n > (int)sizeof msg - 1)
        n = (int)sizeof msg - 1;
    // A logger that does not read never holds the daemon: the line goes to
    // the console instead.
    ssize_t w = sendto(g_log_fd, msg, (size_t)n, MSG_NOSIGNAL | MSG_DONTWAIT,
                       reinterpret_cast<sockaddr *>(&g_log_addr), sizeof g_log_addr);
    return w == n ? 0 : -1;
}
}  // namespace

void cdmg_syslog_init(void)
{
    lib3g_diag_set_sink(to_syslog);
}
