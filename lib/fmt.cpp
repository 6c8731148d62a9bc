/*
 * Bounded text writing over vsnprintf and memcpy. Both formatting functions pass through
 * lib3g_vfmt, which turns the library's would-be length into the length really stored, so a result
 * can serve as an offset into buf.
 */
#include "lib/fmt.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

int lib3g_vfmt(char *buf, size_t size, const char *fmt, va_list ap)
{
    if (!buf || size == 0)
        return -1;
    int n = vsnprintf(buf, size, fmt, ap);
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    // With size 8 and a 10-character text, vsnprintf returns 10 and 7 is reported.
    return (size_t)n >= size ? (int)(size - 1) : n;
}

int lib3g_fmt(char *buf, size_t size, const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = lib3g_vfmt(buf, size, fmt, ap);
    va_end(ap);
    return n;
}

int lib3g_fmt_append(char *buf, size_t size, const char *fmt, ...)
{
    if (!buf || size == 0)
        return -1;
    // The size - 1 limit leaves lib3g_vfmt at least one byte, even when buf held no terminator.
    size_t used = strnlen(buf, size - 1);
    buf[used] = '\0';
    va_list ap;
    va_start(ap, fmt);
    int n = lib3g_vfmt(buf + used, size - used, fmt, ap);
    va_end(ap);
    return (int)used + (n < 0 ? 0 : n);
}

void lib3g_copy(char *dst, size_t size, const char *src)
{
    if (!dst || size == 0)
        return;
    size_t n = src ? strnlen(src, size - 1) : 0;
    if (n)
        memcpy(dst, src, n);
    dst[n] = '\0';
}

long lib3g_decimal(const char *text)
{
    size_t n = text ? strlen(text) : 0;
    // Nine digits fit a 32-bit long, so strtol cannot overflow.
    if (n == 0 || n > 9 || strspn(text, "0123456789") != n)
        return -1;
    return strtol(text, nullptr, 10);
}
