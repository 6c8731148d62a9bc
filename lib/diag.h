// Diagnostics.
//
// Module diagnostics are on while a debug flag file exists (checked at each
// message) and go to /dev/console, opened once per process and kept open.
// Each line reads "[pid unit:line func()]:" followed by the message.
//
// Framework diagnostic lines ("No cmd:%s", "Stop!", "Get error", ...) are part
// of the command-line output: printed on standard output whatever the flag
// files say, with the prefix "[%-6d %-10s:%5d]: ".
//
// A process may hand its lines to another channel (the framework's syslog
// channel): the sink gets each finished line and returns 0 when it took it,
// -1 to let the line go its usual way. It may be called from a signal
// handler, so it must be async-signal-safe.
//
// Every source file names its unit once, after its includes:
//     static const char CELLD_UNIT[] = "celld-modem";
// Diagnostics never carry a password or a PIN/PUK code.
#pragma once

#define LIB3G_DEBUG_OBJ "/var/obj_debug"
#define LIB3G_DEBUG_3G "/var/3g_debug"
#define LIB3G_DEBUG_WAN "/var/3g_debug_wan"
#define LIB3G_DEBUG_CDMG "/var/cdmg_debug"

// The console channel (/dev/console under CELLD_ROOT), opened read-write on
// first use and kept open; -1 when it cannot be opened.
int lib3g_console_fd(void);

// 1 while the flag file (an absolute path, taken under CELLD_ROOT) exists and
// root or this process's user made it (a link counts as its maker's).
int lib3g_debug_on(const char *flag_file);

enum { LIB3G_DIAG_MODULE, LIB3G_DIAG_FRAMEWORK, LIB3G_DIAG_FRAMEWORK_DEBUG };
typedef int (*lib3g_diag_sink_t)(int kind, const char *line, int len);
void lib3g_diag_set_sink(lib3g_diag_sink_t sink);

void lib3g_diag(const char *flag_file, const char *unit, int line, const char *func,
                const char *fmt, ...) __attribute__((format(printf, 5, 6)));
void cdmg_diag_line(const char *unit, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void cdmg_debug_line(const char *unit, int line, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));

#define DBG3G(...) lib3g_diag(LIB3G_DEBUG_3G, CELLD_UNIT, __LINE__, __func__, __VA_ARGS__)
#define DBGWAN(...) lib3g_diag(LIB3G_DEBUG_WAN, CELLD_UNIT, __LINE__, __func__, __VA_ARGS__)
#define DBGOBJ(...) lib3g_diag(LIB3G_DEBUG_OBJ, CELLD_UNIT, __LINE__, __func__, __VA_ARGS__)
// A framework diagnostic line, always printed.
#define CDMG_LINE(...) cdmg_diag_line(CELLD_UNIT, __LINE__, __VA_ARGS__)
// A framework debug line, printed while /var/cdmg_debug exists.
#define CDMG_DBG(...) cdmg_debug_line(CELLD_UNIT, __LINE__, __VA_ARGS__)
