#include "lib/diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/fmt.h"
#include "lib/path.h"

namespace {
int g_console_fd = -1;
lib3g_diag_sink_t g_sink;
bool g_console_tried = false;

int console_fd()
{
    // One attempt per process: after a failed open the descriptor stays -1 and later messages do
    // not try again.
    if (!g_console_tried) {
        g_console_tried = true;
        g_console_fd = open(lib3g_path("/dev/console"), O_RDWR | O_APPEND | O_NOCTTY | O_CLOEXEC);
    }
    return g_console_fd;
}
}  // namespace

void lib3g_diag_set_sink(lib3g_diag_sink_t sink)
{
    g_sink = sink;
}

int lib3g_console_fd(void)
{
    return console_fd();
}

int lib3g_debug_on(const char *flag_file)
{
    // /var may be anyone's: a flag counts only when root (or this user) made it.
    struct stat st;
    return lstat(lib3g_path(flag_file), &st) == 0 && (st.st_uid == 0 || st.st_uid == geteuid()) ? 1 : 0;
}

void lib3g_diag(const char *flag_file, const char *unit, int line, const char *func,
                const char *fmt, ...)
{
    if (!lib3g_debug_on(flag_file))
        return;
    char buf[1024];
    int n = lib3g_fmt(buf, sizeof buf, "[%d %s:%d %s()]:", (int)getpid(), unit, line, func);
    va_list ap;
    va_start(ap, fmt);
    int m = lib3g_vfmt(buf + n, sizeof buf - n, fmt, ap);
    va_end(ap);
    // A failed format adds nothing, and the prefix is still written.
    n += m > 0 ? m : 0;
    // The newline replaces the terminating NUL, so a sink must go by the length it is given. A
    // line that fills the buffer goes out without one.
    if (n > 0 && buf[n - 1] != '\n' && n < (int)sizeof buf - 1)
        buf[n++] = '\n';
    if (g_sink && g_sink(LIB3G_DIAG_MODULE, buf, n) == 0)
        return;
    int fd = console_fd();
    if (fd < 0)
        return;
    ssize_t w = write(fd, buf, n);
    (void)w;
}

static void vline(int kind, const char *unit, int line, const char *fmt, va_list ap)
{
    char buf[1024];
    int n = lib3g_fmt(buf, sizeof buf, "[%-6d %-10s:%5d]: ", (int)getpid(), unit, line);
    int m = lib3g_vfmt(buf + n, sizeof buf - n, fmt, ap);
    n += m > 0 ? m : 0;
    if (n > 0 && buf[n - 1] != '\n' && n < (int)sizeof buf - 1)
        buf[n++] = '\n';
    if (g_sink && g_sink(kind, buf, n) == 0)
        return;
    fwrite(buf, 1, n, stdout);
    fflush(stdout);
}

void cdmg_diag_line(const char *unit, int line, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vline(LIB3G_DIAG_FRAMEWORK, unit, line, fmt, ap);
    va_end(ap);
}

void cdmg_debug_line(const char *unit, int line, const char *fmt, ...)
{
    if (!lib3g_debug_on(LIB3G_DEBUG_CDMG))
        return;
    va_list ap;
    va_start(ap, fmt);
    vline(LIB3G_DIAG_FRAMEWORK_DEBUG, unit, line, fmt, ap);
    va_end(ap);
}
