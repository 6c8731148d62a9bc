// The AT engine against a scripted modem on a pty.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include "at/at.h"
#include "lib/fmt.h"
#include "core/mngr.h"
#include "framework/cdmg.h"
#include "modem/modem.h"
#include "param/param.h"
#include "support/fake_modem.h"

namespace {

// The bare final result. As a rule's reply it ends a command with no information text before it.
const char OK[] = "\r\nOK\r\n";

// A root with modem, AT engine and parameters, the modem found (status 1)
// with the given USB ids, and the engine on the fake modem's tty.
class AtTest : public ::testing::Test {
protected:
    // The status must be 1 before a test looks up a text: with 0 every lookup tried below comes
    // back empty. A failed assertion here keeps the test body from running.
    void SetUp() override
    {
        root = mngr_new(MNGR_SUB_MDM | MNGR_SUB_AT | MNGR_SUB_PAR);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->mdm, nullptr);
        ASSERT_NE(root->at, nullptr);
        ASSERT_NE(root->par, nullptr);
        root->mdm->status = 1;
        root->mdm->idVendor = 0x12d1;
        root->mdm->idProduct = 0x1003;
        at = root->at;
    }
    void TearDown() override { mngr_free(root); }

    // The assertion returns from this helper only, so a test goes on after a failed attach.
    void attach(const FakeModem &fm) { ASSERT_EQ(at_set_tty(at, fm.node()), 0); }

    std::string item(int key)
    {
        char buf[AT_CMD_LEN];
        at_get_item(at, key, buf, sizeof buf);
        return buf;
    }

    // Declared first and destroyed last: CELLD_ROOT is set before SetUp builds the root, and the
    // directory still exists when TearDown frees it.
    Sandbox box;
    mngr_t *root = nullptr;
    // Alias of root->at; TearDown frees the root alone.
    at_t *at = nullptr;
};

// Wall-clock time in seconds with a microsecond fraction, used only for differences.
double now_s()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return tv.tv_sec + tv.tv_usec / 1e6;
}

} // namespace

TEST_F(AtTest, KeyNamesAndGeneralSetTexts)
{
    EXPECT_STREQ(at_func_map[0], "AT_INIT");
    EXPECT_STREQ(at_func_map[AT_GET_IMSI_PATTN], "AT_GET_IMSI_PATTN");
    EXPECT_STREQ(at_func_map[AT_CMD_END], "AT_CMD_END");
    EXPECT_EQ(item(AT_CONFIG), "AT&FE0V1X1&D2&C1S0=0;AT+CGDCONT=1,\"IP\",\"@apn@\",,0,0");
    EXPECT_EQ(item(AT_GET_REG_PATTN),
              "/[:\n\r ][^,]*,[^,\n\r]*/,/,[^,]*/, /[^ \t,]{1,}/, s/[^0-9]/9/, s/[0-9]{2,}/9/");
    // A text of one space is stored but counts as absent, so the existence check on the next line
    // gives 0, while AT_HANGUP gives 1.
    EXPECT_EQ(item(AT_PHONE_INIT), " ");
    EXPECT_EQ(at_item_get_and_check_exist(at, AT_PHONE_INIT, nullptr, 0), 0);
    EXPECT_EQ(at_item_get_and_check_exist(at, AT_HANGUP, nullptr, 0), 1);
    EXPECT_EQ(item(AT_SEARCH_INIT), "");
}

TEST_F(AtTest, NoModemFoundYetGivesNoTexts)
{
    // The same key is read with status 0 and then 1, which shows that the status is looked at on
    // each lookup.
    root->mdm->status = 0;
    EXPECT_EQ(item(AT_DIAL), "");
    root->mdm->status = 1;
    EXPECT_EQ(item(AT_DIAL), "ATDT@number@");
}

TEST_F(AtTest, PlaceholdersAreFilledFromTheParameters)
{
    FakeModem fm(box, {});
    attach(fm);
    lib3g_copy(root->par->val.apn, "3gnet");
    // Only the first @apn@ is replaced, the second stays as it is. No number was set, so @number@
    // becomes nothing and the text ends in "N=".
    char cmd[AT_CMD_LEN] = "A=@apn@,B=@apn@,N=@number@";
    EXPECT_EQ(at_replace_var(at, cmd, sizeof cmd), 0);
    EXPECT_STREQ(cmd, "A=3gnet,B=@apn@,N=");
}

TEST_F(AtTest, TwoCommandsKeepTheLastAnswer)
{
    // The first answer has no end marker: it does not matter.
    FakeModem fm(box, {{"AT+CREG=0", {"\r\n+CREG: junk\r\n"}},
                       {"AT+CREG?", {"\r\n+CREG: 0,5\r\n\r\nOK\r\n"}}});
    attach(fm);
    char out[32] = {0};
    // The key's text is two commands joined by ";". From "+CREG: 0,5" the pattern's steps cut ",5"
    // and then "5"; the closing substitutions, which turn a non-digit or a run of two or more
    // digits into 9, leave a single digit alone. The length passed is one less than the buffer,
    // whose last byte stays zero.
    EXPECT_EQ(at_do_cmd(at, AT_GET_REG, 0, AT_GET_REG_PATTN, out, sizeof out - 1), 0);
    EXPECT_STREQ(out, "5");
    // The log is complete at this point because the fake modem writes each line to it before it
    // replies.
    EXPECT_EQ(fm.commands(), (std::vector<std::string>{"AT+CREG=0", "AT+CREG?"}));
}

TEST_F(AtTest, KeyWithoutTextReturnsAtOnceAndClearsTheOutput)
{
    FakeModem fm(box, {});
    attach(fm);
    // The old content proves that the output is cleared even though no command is sent.
    char out[16] = "stale";
    EXPECT_EQ(at_do_cmd(at, AT_SEARCH_INIT, 3, -1, out, sizeof out), 0);
    EXPECT_EQ(out[0], '\0');
    EXPECT_EQ(at_do_cmd(at, AT_PHONE_INIT, 0, -1, nullptr, 0), 0);
    // With nothing received the log file does not exist, which reads as an empty list.
    EXPECT_TRUE(fm.commands().empty());
}

TEST_F(AtTest, MobileEquipmentErrors)
{
    // Errors 3 and 22 fail the call and leave the output empty. Error 10 and a plain ERROR count
    // as answers: the call succeeds and hands over the text.
    struct {
        const char *answer;
        int result;
        const char *out;
    } cases[] = {
        {"\r\n+CME ERROR: 3\r\n", -1, ""},
        {"\r\n+CME ERROR: 22\r\n", -1, ""},
        {"\r\n+CME ERROR: 10\r\n", 0, "\r\n+CME ERROR: 10\r\n"},
        {"\r\nERROR\r\n", 0, "\r\nERROR\r\n"},
    };
    for (const auto &c : cases) {
        // Each case has its own modem and pty. The constructor replaces the symlink, so the engine
        // must be attached again every time.
        FakeModem fm(box, {{"AT+CPIN?", {c.answer}}});
        attach(fm);
        char out[AT_CMD_LEN + 1] = {0};
        // AT_INIT holds no pattern: the whole answer is delivered.
        EXPECT_EQ(at_do_cmd(at, AT_GET_PIN, 0, AT_INIT, out, AT_CMD_LEN), c.result) << c.answer;
        EXPECT_STREQ(out, c.out);
    }
}

TEST_F(AtTest, RetryAfterOneTimeout)
{
    FakeModem fm(box, {{"AT+CSQ", {"", "\r\n+CSQ: 17,99\r\n\r\nOK\r\n"}}});
    attach(fm);
    char out[32] = {0};
    // The third argument is the number of extra tries. The first AT+CSQ meets silence, the second
    // gets the answer, and the log holds both.
    EXPECT_EQ(at_do_cmd(at, AT_GET_CSQ, 1, AT_GET_CSQ_RSSI_PATTN, out, sizeof out - 1), 0);
    EXPECT_STREQ(out, "17");
    // Checked before the next modem exists, since both append to the same log file in the sandbox.
    EXPECT_EQ(fm.commands().size(), 2u);

    // Without extra tries the time-out is a failure and the output is kept.
    FakeModem mute(box, {});
    attach(mute);
    char kept[8] = "x";
    EXPECT_EQ(at_do_cmd(at, AT_GET_CSQ, 0, AT_GET_CSQ_RSSI_PATTN, kept, sizeof kept - 1), -1);
    EXPECT_STREQ(kept, "x");
}

TEST_F(AtTest, WaitSuffixIsCutAndWaitedForEachFollowingCommand)
{
    FakeModem fm(box, {{"AT+CFUN=1", {OK}}, {"AT+COPS?", {OK}}, {"ATI", {OK}}});
    attach(fm);
    double t0 = now_s();
    // "<300m>" is not sent, as the log below shows. It stands after the first command but holds
    // for the second too, so the call takes at least 2 x 300 ms.
    EXPECT_EQ(__at_cmd(at, 0, "AT+CFUN=1<300m>;AT+COPS?", nullptr, 0), 0);
    double waited = now_s() - t0;
    EXPECT_GE(waited, 0.6); // 300 ms after each of the two commands
    // Without the "m" the number is in seconds.
    EXPECT_EQ(__at_cmd(at, 0, "ATI<1>", nullptr, 0), 0);
    // Taking off the first call's time leaves the second call's alone. Only lower bounds are
    // tested, since a busy machine can add time but not remove it.
    EXPECT_GE(now_s() - t0 - waited, 1.0);
    EXPECT_EQ(fm.commands(), (std::vector<std::string>{"AT+CFUN=1", "AT+COPS?", "ATI"}));
}

// An answer is read whole up to 1 KB, the reports inside it set apart before
// the key's pattern sees it.
TEST_F(AtTest, LongAnswersAndReportsInsideThem)
{
    // The +GCAP line belongs to the answer and must stay; the ^RSSI and ^DSFLOWRPT lines are
    // reports mixed into it.
    std::string ati = "\r\nManufacturer: huawei\r\nModel: E1750\r\nRevision: 11.126.85.00.00\r\n"
                      "IMEI: 351234567890123\r\n+GCAP: +CGSM,+DS,+ES\r\n^RSSI:17\r\n"
                      "^DSFLOWRPT:00000E,00000000,00000000,0000000000000000\r\n\r\nOK\r\n";
    FakeModem fm(box, {{"AT^CPIN?", {"\r\n^MODE:5,4\r\n\r\n^CPIN: SIM PIN,2,10,2,10,3\r\n\r\nOK\r\n"}},
                       {"ATI", {ati}}});
    attach(fm);
    // Keeps the sample long enough to be a test of long answers if someone shortens it.
    ASSERT_GT(ati.size(), 128u);
    char out[16] = {0};
    EXPECT_EQ(at_do_cmd(at, AT_SET_PIN_RETRY_T, 0, AT_SET_PIN_RETRY_T_PATTN, out, 15), 0);
    EXPECT_STREQ(out, "2");
    EXPECT_EQ(std::string(at_last_answer(at)).find("^MODE"), std::string::npos);
    char ans[AT_ANSWER_LEN];
    EXPECT_EQ(__at_cmd(at, 0, "ATI", ans, sizeof ans), 0);
    std::string got = ans;
    EXPECT_NE(got.find("+GCAP: +CGSM,+DS,+ES\r\n"), std::string::npos);
    EXPECT_EQ(got.find("^RSSI"), std::string::npos);
    EXPECT_EQ(got.substr(got.size() - 6), "\r\nOK\r\n");
}

TEST_F(AtTest, CommandStringEdges)
{
    FakeModem fm(box, {{"ATA", {OK}}, {"ATB", {"\r\n+CSQ: 17,99\r\n"}}});
    attach(fm);
    char ans[AT_CMD_LEN + 1];
    EXPECT_EQ(__at_cmd(at, 0, "", ans, sizeof ans), 0); // nothing to send
    EXPECT_EQ(__at_cmd(at, 0, nullptr, ans, sizeof ans), -1);
    // ATB's answer has no final result, which is harmless here because ATA comes last and only its
    // answer is kept. The reverse order below fails.
    EXPECT_EQ(__at_cmd(at, 0, "ATB;ATA;", ans, sizeof ans), 0); // trailing ";" ends the list
    EXPECT_STREQ(ans, OK);
    EXPECT_EQ(__at_cmd(at, 0, "ATA;ATB", ans, sizeof ans), -1); // last answer has no final result
    EXPECT_EQ(fm.commands(), (std::vector<std::string>{"ATB", "ATA", "ATA", "ATB"}));

    // A command of 127 characters or more goes out cut to 127, without line end.
    std::string longcmd(200, 'X');
    // The result is not checked: with no line end the fake modem never sees a full line, so it
    // neither logs nor answers.
    __at_cmd(at, 0, longcmd.c_str(), ans, sizeof ans);
    EXPECT_EQ(at_set_tty(at, ""), -1);
    // A descriptor of 0 is taken as none open.
    at->priv.fd = 0;
    EXPECT_EQ(__at_cmd(at, 0, "ATA", ans, sizeof ans), -1); // no descriptor
}

namespace {

// Listens on the daemon socket inside the sandbox (set up as at process start).
class DaemonSocket {
public:
    // The sandbox must exist first, as the socket file is made under its root. An old file is
    // unlinked because bind fails on a name that exists.
    explicit DaemonSocket(const Sandbox &box)
    {
        cdmg_init(nullptr, nullptr, nullptr, "/var/3gppp/unix_socket_3g_msg_daemon");
        fd_ = socket(AF_UNIX, SOCK_DGRAM, 0);
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        snprintf(a.sun_path, sizeof a.sun_path, "%s",
                 box.path("/var/3gppp/unix_socket_3g_msg_daemon").c_str());
        unlink(a.sun_path);
        bind(fd_, reinterpret_cast<struct sockaddr *>(&a), sizeof a);
    }
    ~DaemonSocket() { close(fd_); }
    // The next datagram, or "" when none is waiting.
    std::string take()
    {
        char buf[512] = {0};
        // Not waiting lets a test check that nothing was sent. An error such as EAGAIN gives "" as
        // well.
        ssize_t n = recv(fd_, buf, sizeof buf - 1, MSG_DONTWAIT);
        return n > 0 ? std::string(buf, n) : std::string();
    }

private:
    int fd_ = -1;
};

} // namespace

TEST_F(AtTest, EleventhEmptyAnswerInTheDaemonSendsHotunplug)
{
    DaemonSocket daemon(box);
    FakeModem fm(box, {});
    attach(fm);
    root->is_daemon = 1;
    // The modem has no rules, so each ATH goes unanswered and adds one to the count. Ten send
    // nothing; the eleventh sends the message, and the count stays at 11 instead of starting over.
    for (int i = 1; i <= 10; i++)
        EXPECT_EQ(at_do_cmd(at, AT_HANGUP, 0, -1, nullptr, 0), -1);
    EXPECT_EQ(daemon.take(), "");
    EXPECT_EQ(at_do_cmd(at, AT_HANGUP, 0, -1, nullptr, 0), -1);
    EXPECT_NE(daemon.take().find("hotunplug"), std::string::npos);
    EXPECT_EQ(at->priv.no_answer, 11);

    // Outside the daemon the count does not move and nothing is sent.
    root->is_daemon = 0;
    EXPECT_EQ(at_do_cmd(at, AT_HANGUP, 0, -1, nullptr, 0), -1);
    EXPECT_EQ(at->priv.no_answer, 11);
    EXPECT_EQ(daemon.take(), "");
}

TEST_F(AtTest, AnAnswerResetsTheEmptyAnswerCount)
{
    // Silence first, then OK. With no extra tries each reply serves one call, so the count goes to
    // 1 and back to 0.
    FakeModem fm(box, {{"ATH", {"", OK}}});
    attach(fm);
    root->is_daemon = 1;
    EXPECT_EQ(at_do_cmd(at, AT_HANGUP, 0, -1, nullptr, 0), -1);
    EXPECT_EQ(at->priv.no_answer, 1);
    EXPECT_EQ(at_do_cmd(at, AT_HANGUP, 0, -1, nullptr, 0), 0);
    EXPECT_EQ(at->priv.no_answer, 0);
}

TEST_F(AtTest, ParseAppliesAKeysPattern)
{
    char out[16] = {0};
    // Works on the text passed in, so no modem is attached.
    EXPECT_EQ(at_parse(at, AT_GET_CSQ_BER_PATTN, "\r\n+CSQ: 17,99\r\n\r\nOK\r\n", out, sizeof out - 1),
              0);
    EXPECT_STREQ(out, "99");
}

// Every pattern of the built-in sets gets past the guard against expressions
// the regular expression library cannot handle in bounded time.
TEST_F(AtTest, EveryBuiltInPatternRuns)
{
    int patterns = 0;
    for (int key = 0; key < AT_TEXT_COUNT; key++) {
        // Pattern keys are picked by name. A key whose text is empty in this set must still return
        // 0, but is not counted.
        if (!strstr(at_func_map[key], "_PATTN"))
            continue;
        char out[64] = {0};
        EXPECT_EQ(at_parse(at, key, "\r\n+CSQ: 17,99\r\n\r\nOK\r\n", out, sizeof out - 1), 0)
            << at_func_map[key] << " [" << item(key) << "]";
        patterns += !item(key).empty();
    }
    // Keeps the loop from passing because patterns went missing. The number changes when a pattern
    // is added or removed for the USB ids of SetUp.
    EXPECT_EQ(patterns, 14);
}

TEST_F(AtTest, ChatScriptOfTheWorkedExample)
{
    strcpy(root->mdm->priv->provider_code, "46001");
    char *argv[] = {const_cast<char *>("dial"), nullptr};
    EXPECT_EQ(at_product_chat_script(at, 1, argv), 0);
    // The expected script lies beside this source file, found by cutting __FILE__ at its last
    // slash.
    std::string golden = read_file(
        std::string(__FILE__).substr(0, std::string(__FILE__).rfind('/')) + "/chat.script.golden");
    // read_file gives "" for a missing file, so without this check a missing expected file would
    // match a script that was never written.
    ASSERT_FALSE(golden.empty());
    EXPECT_EQ(read_file(box.path("/var/3gppp/chat.script")), golden);
}

TEST_F(AtTest, ChatScriptForCdmaUsesTheNetworkTypeSet)
{
    strcpy(root->mdm->priv->provider_code, "46003");
    strcpy(root->mdm->priv->nt, "EVDO");
    // The number given as an option ends up in the dial line as ATDT#777.
    char *argv[] = {const_cast<char *>("dial"), const_cast<char *>("--number=#777"), nullptr};
    EXPECT_EQ(at_product_chat_script(at, 2, argv), 0);
    EXPECT_EQ(read_file(box.path("/var/3gppp/chat.script")),
              "ECHO ON\nABORT 'BUSY'\nABORT 'NO ANSWER' \nABORT 'ERROR' \nTIMEOUT 15\n ''  AT\n"
              "'OK'\t\tAT&FE0V1X1&D2&C1S0=0\n'OK'\t\tATDT#777\nCONNECT\n");
    // Building the script has put the network type's own text in force for this key. AT_DIAL still
    // shows its placeholder, since a lookup returns the text unfilled.
    EXPECT_EQ(item(AT_GET_PRVDR), "AT+CIMI");
    EXPECT_EQ(item(AT_DIAL), "ATDT@number@");
    at_cmd_free(at); // an unplug drops the network-type set
    EXPECT_EQ(item(AT_GET_PRVDR), "AT+COPS=0,2;AT+COPS?");
}

TEST_F(AtTest, ChatScriptNeedsParameters)
{
    // The parameters must be gone before the call, which then fails instead of writing a script
    // without them.
    param_free(root->par);
    EXPECT_EQ(at_product_chat_script(at, 0, nullptr), -1);
}
