/*
 * Builds paths in a 512-byte struct returned by value, so callers free nothing; the root is read
 * from the environment again for each absolute path.
 */
#include "lib/path.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char *lib3g_root(void)
{
    const char *r = getenv("CELLD_ROOT");
    return r ? r : "";
}

lib3g_path_t lib3g_path(const char *abs)
{
    lib3g_path_t p;
    p.s[0] = '\0';
    if (!abs)
        return p;
    if (abs[0] == '/')
        snprintf(p.s, sizeof p.s, "%s%s", lib3g_root(), abs);
    else
        snprintf(p.s, sizeof p.s, "%s", abs);
    return p;
}

lib3g_path_t lib3g_pathf(const char *fmt, ...)
{
    char abs[512];
    va_list ap;
    va_start(ap, fmt);
    // A long path is already cut here, before the root is added.
    vsnprintf(abs, sizeof abs, fmt, ap);
    va_end(ap);
    return lib3g_path(abs);
}
