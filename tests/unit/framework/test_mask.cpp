/*
 * Checks that cdmg_mask_secrets hides secret option values in a copy of a command text and keeps
 * that copy within its buffer.
 */
#include <gtest/gtest.h>

#include "framework/cdmg.h"

// The whole option name must match, so --usernames, --pingaddr and --xcode keep their values. A
// quoted value is replaced as one piece, blanks included, and three stars stand for a value of any
// length.
TEST(MaskSecrets, OptionValuesThatCarrySecretsAreHidden)
{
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
    // Eleven characters and the terminator fill the 12 bytes, so the text stops at "--cod".
    char out[12];
    cdmg_mask_secrets(" pin  --code=1234567890", out, sizeof out);
    EXPECT_EQ(std::string(out), " pin  --cod");
    cdmg_mask_secrets(" a  --pin=1", out, 0);
    cdmg_mask_secrets(nullptr, out, sizeof out);
    EXPECT_EQ(std::string(out), "");
}
