// The one bounded formatting helper: it never writes past the buffer and
// always terminates it. Use it for every fixed-size text field.
#pragma once

#include <cstdarg>
#include <cstddef>

// Formats into buf (size bytes, NUL included). Returns the length stored,
// which is at most size-1; -1 when size is 0 or buf is null.
int lib3g_fmt(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int lib3g_vfmt(char *buf, size_t size, const char *fmt, va_list ap);

// Appends to the text already in buf, within the same bound.
int lib3g_fmt_append(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// Copies at most size-1 characters of src and terminates (src may be null).
void lib3g_copy(char *dst, size_t size, const char *src);

// The value of a decimal number written with 1 to 9 digits and nothing else
// ("002" is 2); -1 for any other text (empty, signed, spaced, too long).
long lib3g_decimal(const char *text);

template <size_t N>
inline void lib3g_copy(char (&dst)[N], const char *src) { lib3g_copy(dst, N, src); }
