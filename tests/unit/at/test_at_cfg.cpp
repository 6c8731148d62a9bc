// AT sections of the device reference files.
#include <gtest/gtest.h>

#include <string>

#include "at/at.h"
#include "core/mngr.h"
#include "modem/modem.h"
#include "support/sandbox.h"

namespace {

// Checks which AT command text a device gets. Tests write section files into the sandbox, then
// item_for initialises the AT object again, puts the vendor and product ids on the modem object
// and asks for one key. A text from a set whose ids include the device replaces the built-in one.
// The files have to be written before item_for runs, because what was read is kept until
// at_config_free or the next at_init.
const char SPECIAL[] = "/var/3gppp/device_reference_special.txt";
const char REFERENCE[] = "/etc/usb_modeswitch.d/device_reference.txt";

class AtCfgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mngr_new(MNGR_SUB_MDM | MNGR_SUB_AT);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->mdm, nullptr);
        root->mdm->status = 1;
    }
    void TearDown() override { mngr_free(root); }

    // Text of key for a device vid:pid, with the files as they are now.
    std::string item_for(int vid, int pid, int key)
    {
        // at_init drops the sets read before, so a file rewritten since the last call counts.
        // SectionEdgeCases depends on this, as it rewrites both files in its loop.
        at_init(root->at);
        root->mdm->idVendor = vid;
        root->mdm->idProduct = pid;
        char buf[AT_CMD_LEN];
        at_get_item(root->at, key, buf, sizeof buf);
        return buf;
    }

    // Built before SetUp and destroyed after TearDown, so the sandbox is in place for the whole
    // life of root.
    Sandbox box;
    mngr_t *root = nullptr;
};

} // namespace

TEST_F(AtCfgTest, DeviceSetOverridesOnlyItsKeys)
{
    box.write(REFERENCE, "usb_modeswitch records\n"
                         ";ATStart\n"
                         "# Huawei\n"
                         ";IDS=\"( 12d1 , 1001 ),(12d1,1003)\"\n"
                         ";AT_GET_CSQ=\"AT+CSQ?\"\n"
                         ";AT_CMD_DELAY=\"1\"\n"
                         ";ATEnd\n");
    EXPECT_EQ(item_for(0x12d1, 0x1003, AT_GET_CSQ), "AT+CSQ?");
    EXPECT_EQ(root->at->priv.delay, 1);
    EXPECT_EQ(item_for(0x12d1, 0x1003, AT_DIAL), "ATDT@number@");
    // 1004 is not in the ids line, so the whole set is passed over: the text is the built-in one
    // again and the delay goes from 1 back to 0.
    EXPECT_EQ(item_for(0x12d1, 0x1004, AT_GET_CSQ), "AT+CSQ");
    EXPECT_EQ(root->at->priv.delay, 0);
}

TEST_F(AtCfgTest, SectionEdgeCases)
{
    // The special file comes first. Its set 1001,1003 wholly contains the reference file's 1003,
    // so that later set is dropped and FIRST stays. A later set 1003,1004 is not contained, so it
    // is added and 1004 gets SECOND. Hex digits match in either case.
    struct {
        const char *name;
        const char *special;
        const char *reference;
        int pid;
        const char *want; // AT_GET_CSQ for 12d1:pid
    } cases[] = {
        {"only the first section of a file",
         "", ";ATStart\n;I=\"(12d1,1001)\"\n;AT_GET_CSQ=\"A1\"\n;ATEnd\n"
             ";ATStart\n;I=\"(12d1,1002)\"\n;AT_GET_CSQ=\"A2\"\n;ATEnd\n",
         0x1002, "AT+CSQ"},
        {"known ids: the later set is ignored",
         ";ATStart\n;IDS=\"(12d1,1001),(12d1,1003)\"\n;AT_GET_CSQ=\"FIRST\"\n;ATEnd\n",
         ";ATStart\n;IDS=\"(12D1,1003)\"\n;AT_GET_CSQ=\"SECOND\"\n;ATEnd\n", 0x1003, "FIRST"},
        {"ids not wholly contained are new",
         ";ATStart\n;IDS=\"(12d1,1001),(12d1,1003)\"\n;AT_GET_CSQ=\"FIRST\"\n;ATEnd\n",
         ";ATStart\n;IDS=\"(12d1,1003),(12d1,1004)\"\n;AT_GET_CSQ=\"SECOND\"\n;ATEnd\n", 0x1004,
         "SECOND"},
        {"item before any ids line", "",
         ";ATStart\n;AT_GET_CSQ=\"EARLY\"\n;IDS=\"(12d1,1001)\"\n;AT_GET_ID=\"X\"\n;ATEnd\n", 0x1001,
         "AT+CSQ"},
        {"empty value does not clear", "",
         ";ATStart\n;IDS=\"(12d1,1001)\"\n;AT_GET_CSQ=\"KEEP\"\n;AT_GET_CSQ=\"\"\n;ATEnd\n", 0x1001,
         "KEEP"},
        {"a later line replaces", "",
         ";ATStart\n  ;IDS=\"(12d1,1001)\"\r\n\t;AT_GET_CSQ=\"OLD\"\n;AT_GET_CSQ=\"NEW\"\n", 0x1001,
         "NEW"},
        {"lines outside the section", ";IDS=\"(12d1,1001)\"\n;AT_GET_CSQ=\"OUT\"\n", "", 0x1001,
         "AT+CSQ"},
        {"commented item", "", ";ATStart\n;IDS=\"(12d1,1001)\"\n  #;AT_GET_CSQ=\"C\"\n;ATEnd\n",
         0x1001, "AT+CSQ"},
    };
    for (const auto &c : cases) {
        box.write(SPECIAL, c.special);
        box.write(REFERENCE, c.reference);
        EXPECT_EQ(item_for(0x12d1, c.pid, AT_GET_CSQ), c.want) << c.name;
    }
}

TEST_F(AtCfgTest, ValuesAreLiteralWithInnerQuotes)
{
    // The value runs to the last quote of the line, so the quotes around IP and @apn@ belong to
    // it. The file holds a backslash and an n in AT_DIAL, and they come back as those two
    // characters.
    box.write(REFERENCE,
              ";ATStart\n;IDS=\"(12d1,1001)\"\n;AT_CONFIG=\"AT+CGDCONT=1,\"IP\",\"@apn@\"\"\n"
               ";AT_DIAL=\"ATD\\n*99#\"\n;AT_CMD_END=\"X\"\n;ATEnd\n");
    EXPECT_EQ(item_for(0x12d1, 0x1001, AT_CONFIG), "AT+CGDCONT=1,\"IP\",\"@apn@\"");
    EXPECT_EQ(item_for(0x12d1, 0x1001, AT_DIAL), "ATD\\n*99#");
}

TEST_F(AtCfgTest, LongTextsAreCutInTheSlot)
{
    std::string text(300, 'Q');
    box.write(REFERENCE,
              ";ATStart\n;IDS=\"(12d1,1001)\"\n;AT_GET_CSQ=\"" + text + "\"\n;ATEnd\n");
    // Of 300 characters 127 come back, which with the final NUL makes 128 bytes.
    EXPECT_EQ(item_for(0x12d1, 0x1001, AT_GET_CSQ), std::string(127, 'Q'));
    at_t *at = root->at;
    ASSERT_NE(at->priv.cfg, nullptr);
    EXPECT_EQ(std::string(at->priv.cfg->set.cmd[AT_GET_CSQ]), text); // kept whole in the list
}

TEST_F(AtCfgTest, FilesAreReadOnceUntilReinitialised)
{
    box.write(REFERENCE, ";ATStart\n;IDS=\"(12d1,1001)\"\n;AT_HANGUP=\"ATH0\"\n");
    EXPECT_EQ(item_for(0x12d1, 0x1001, AT_HANGUP), "ATH0");
    box.write(REFERENCE, ";ATStart\n;IDS=\"(12d1,1001)\"\n;AT_HANGUP=\"ATH1\"\n");
    char buf[AT_CMD_LEN];
    at_get_item(root->at, AT_HANGUP, buf, sizeof buf);
    EXPECT_STREQ(buf, "ATH0");
    // Freeing the list is enough to make the next at_get_item read the file again; the device ids
    // set by item_for still apply.
    at_config_free(root->at);
    at_get_item(root->at, AT_HANGUP, buf, sizeof buf);
    EXPECT_STREQ(buf, "ATH1");
}

TEST_F(AtCfgTest, NoModemObjectNoConfiguration)
{
    modem_free(root->mdm);
    // Cleared so that neither the AT code nor mngr_free in TearDown meets a pointer to the freed
    // modem object.
    root->mdm = nullptr;
    EXPECT_EQ(at_config_load(root->at), -1);
    // Starts non-empty, so the empty string below proves that at_get_item wrote to the buffer.
    char buf[AT_CMD_LEN] = "x";
    at_get_item(root->at, AT_DIAL, buf, sizeof buf);
    EXPECT_STREQ(buf, "");
}
