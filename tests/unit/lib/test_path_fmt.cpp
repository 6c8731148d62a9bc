/*
 * Checks that lib3g_path and lib3g_pathf put CELLD_ROOT before absolute paths, and that the text
 * helpers cut to the buffer.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "lib/fmt.h"
#include "lib/path.h"

TEST(Path, PrefixesAbsolutePathsWithTheRoot)
{
    setenv("CELLD_ROOT", "/tmp/r", 1);
    EXPECT_STREQ(lib3g_path("/var/3gppp/.mn"), "/tmp/r/var/3gppp/.mn");
    EXPECT_STREQ(lib3g_path("relative"), "relative");
    EXPECT_STREQ(lib3g_pathf("/var/3gppp/cdmg_send_sock.%d", 42), "/tmp/r/var/3gppp/cdmg_send_sock.42");
    unsetenv("CELLD_ROOT");
    EXPECT_STREQ(lib3g_path("/proc/version"), "/proc/version");
}

TEST(Fmt, NeverOverflowsAndAlwaysTerminates)
{
    char b[8];
    memset(b, 'x', sizeof b);
    // The result is the length now in the buffer, not the length wanted: 8 bytes hold 7 characters
    // and the terminator, and appending to a full buffer still gives 7.
    EXPECT_EQ(lib3g_fmt(b, sizeof b, "%s", "0123456789"), 7);
    EXPECT_STREQ(b, "0123456");
    EXPECT_EQ(lib3g_fmt_append(b, sizeof b, "abc"), 7);
    EXPECT_STREQ(b, "0123456");
    lib3g_fmt(b, sizeof b, "ab");
    EXPECT_EQ(lib3g_fmt_append(b, sizeof b, "%d", 12345), 7);
    EXPECT_STREQ(b, "ab12345");
    EXPECT_EQ(lib3g_fmt(b, 0, "x"), -1);
    char c[4];
    lib3g_copy(c, "abcdef");
    EXPECT_STREQ(c, "abc");
    lib3g_copy(c, nullptr);
    EXPECT_STREQ(c, "");
}
