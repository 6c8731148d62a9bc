// The one boundary between the program and the file system's absolute paths.
//
// Every absolute path the program touches (/var, /sys, /proc, /etc,
// /dev/console, ...) is built with lib3g_path(): it is prefixed with the
// environment variable CELLD_ROOT, which is empty on the router, so that a test
// can run the whole system inside a scratch directory.
//
// Unix socket addresses hold at most 107 characters plus the NUL: the longest
// socket path of the program is "/var/3gppp/unix_socket_3g_msg_notify"
// (36 characters), so CELLD_ROOT must stay below 70 characters when the daemon
// is used.
#pragma once

#include <cstddef>

struct lib3g_path_t {
    char s[512];
    operator const char *() const { return s; }
    const char *c_str() const { return s; }
};

// CELLD_ROOT, or "" when unset.
const char *lib3g_root(void);

// CELLD_ROOT + abs when abs starts with '/', abs unchanged otherwise.
// A result that does not fit is cut (and so cannot name an unintended file
// inside the root: it names a longer, non-existing one).
lib3g_path_t lib3g_path(const char *abs);

// lib3g_path() of a formatted path.
lib3g_path_t lib3g_pathf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
