/*
 * Checks the two helpers that handle secrets in command lines. One copies an option text into a
 * bounded buffer with secret values replaced by ***. The other turns each "-fd" option in an argv
 * into its plain form, with a line read from the descriptor as the value.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <unistd.h>

#include "framework/cdmg.h"

TEST(MaskSecrets, OptionValuesThatCarrySecretsAreHidden)
{
    // Option names must match whole: --usernames, --pingaddr and --xcode stay readable although
    // they contain a secret option's name. A quoted value is hidden up to its closing quote,
    // blanks included.
    struct {
        const char *in, *want;
    } cases[] = {
        {" dial  --apn=3gnet --user=bob --password=s3cret -s", " dial  --apn=3gnet --user=*** --password=*** -s"},
        {" wancfginfo  --username=\"b b\" --usernames=x", " wancfginfo  --username=*** --usernames=x"},
        {" cpin  --pin=1234 --newpin=5678", " cpin  --pin=*** --newpin=***"},
        {" wancfginfo  --passwd=\"a b\" --apn=x", " wancfginfo  --passwd=*** --apn=x"},
        {" pin  --code=1234", " pin  --code=***"},
        {" puk  --pin=1234 --puk=12345678", " puk  --pin=*** --puk=***"},
        {" lock  --enable=1 --pin=0000", " lock  --enable=1 --pin=***"},
        {" dial  --apn=pin --pingaddr=1.2.3.4 --xcode=1", " dial  --apn=pin --pingaddr=1.2.3.4 --xcode=1"},
        {" hotplug  ", " hotplug  "},
    };
    for (auto &c : cases) {
        char out[256];
        cdmg_mask_secrets(c.in, out, sizeof out);
        EXPECT_EQ(std::string(out), c.want) << c.in;
    }
}

TEST(MaskSecrets, NeverOverflowsTheCopy)
{
    // Twelve bytes hold 11 characters and the terminator, so the copy ends inside "--code", before
    // the value.
    char out[12];
    cdmg_mask_secrets(" pin  --code=1234567890", out, sizeof out);
    EXPECT_EQ(std::string(out), " pin  --cod");
    cdmg_mask_secrets(" a  --pin=1", out, 0);
    cdmg_mask_secrets(nullptr, out, sizeof out);
    EXPECT_EQ(std::string(out), "");
}

// Secrets read from descriptors: one line each, in the order of the options,
// quoted when they hold blanks; the other words stay as they are.
TEST(SecretsFromFds, EachOptionTakesOneLineOfItsDescriptor)
{
    // All three options share this pipe, so each must leave the following lines for the next one.
    // The write end is closed first so that --pin-fd meets end of file instead of blocking.
    int p[2];
    ASSERT_EQ(0, pipe(p));
    const char lines[] = "58203917\r\nmy pass word\n";
    ASSERT_EQ((ssize_t)strlen(lines), write(p[1], lines, strlen(lines)));
    close(p[1]);
    std::string fd = std::to_string(p[0]);
    std::string a = "--puk-fd=" + fd, b = "--passwd-fd=" + fd, c = "--pin-fd=" + fd;
    char *argv[] = {(char *)"puk", &a[0], (char *)"--apn=x", &b[0], &c[0], nullptr};
    ASSERT_EQ(0, cdmg_secrets_from_fds(5, argv));
    EXPECT_STREQ(argv[1], "--puk=58203917");
    EXPECT_STREQ(argv[2], "--apn=x");
    EXPECT_STREQ(argv[3], "--passwd=\"my pass word\"");
    EXPECT_STREQ(argv[4], "--pin=");  // nothing left to read: an empty value
    close(p[0]);
    // A missing, non-numeric, negative or half-numeric descriptor gives -1 and leaves the argument
    // as it was.
    for (const char *bad : {"--code-fd=", "--code-fd=x", "--code-fd=-1", "--code-fd=3x"}) {
        char *one[] = {(char *)"pin", (char *)bad, nullptr};
        EXPECT_EQ(-1, cdmg_secrets_from_fds(2, one)) << bad;
        EXPECT_STREQ(one[1], bad);
    }
}
