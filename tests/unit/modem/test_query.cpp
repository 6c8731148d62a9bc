// Queries, registration wait and the SIM PIN manager against the simulated
// dongle (its SIM and network scripted per test).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/socket.h>
#include <sys/un.h>

#include "core/mngr.h"
#include "framework/cdmg.h"
#include "lib/fmt.h"
#include "modem/modem.h"
#include "modem/pin.h"
#include "param/param.h"
#include "support/fake_dongle.h"

namespace {

// Pauses the modem code asked for, in call order. The Env constructor empties the list, so a test
// sees its own pauses, and a test may clear it again halfway to look at one command alone.
std::vector<unsigned> g_sleeps;
// Installed as modem_sleep_hook, it notes the pause and returns at once, so a wait of 105 seconds
// costs a test no time. The result 0 means, as with sleep(), that no time was left over.
unsigned record_sleep(unsigned s)
{
    g_sleeps.push_back(s);
    return 0;
}

// A dongle with one answering port and a root with modem, AT engine,
// parameters and PIN manager, its modem found.
struct Env {
    // The dongle is built inside the sandbox, so sb has to exist first. Members are initialised in
    // the order they are declared, which makes the position of sb above dongle matter.
    Env() : dongle(sb, {{"ttyUSB0", true, false}})
    {
        // The daemon's socket: what the commands send to the daemon.
        sock = socket(AF_UNIX, SOCK_DGRAM, 0);
        // Zeroed in full, so the unused rest of sun_path is NUL when the whole structure goes to
        // bind().
        struct sockaddr_un a = {};
        a.sun_family = AF_UNIX;
        lib3g_copy(a.sun_path, sizeof a.sun_path, sb.path(CDMG_DAEMON_PATH).c_str());
        bind(sock, (struct sockaddr *)&a, sizeof a);
        // The daemon's address is a global of the program. It is pointed at the sandbox socket for
        // the life of this object, and the old bytes are put back by the destructor.
        memcpy(saved_addr, g_cdmg_daemon_addr, sizeof saved_addr);
        lib3g_copy(g_cdmg_daemon_addr, sizeof g_cdmg_daemon_addr, a.sun_path);
        g_sleeps.clear();
        modem_sleep_hook = record_sleep;
        // Some of the code under test, such as modem_write_info(), takes no root argument and
        // works on the global mn, so the new root has to be installed there before the search.
        saved = mn;
        root = mngr_new(0x0f);
        mn = root;
        // A constructor cannot use the ASSERT macros, which return from the function, so the
        // result is kept for the test to check.
        ok = modem_search(root->mdm) == 0;
    }
    ~Env()
    {
        // The global is restored before the root is freed, so mn does not point to released
        // memory.
        mn = saved;
        mngr_free(root);
        memcpy(g_cdmg_daemon_addr, saved_addr, sizeof saved_addr);
        close(sock);
    }
    // The texts the daemon received since the last call.
    std::vector<std::string> daemon_msgs()
    {
        std::vector<std::string> msgs;
        char buf[256];
        ssize_t n;
        // Each recv() takes one datagram. MSG_DONTWAIT turns an empty queue into -1, which ends
        // the loop instead of blocking the test. Messages already read are gone, so a second call
        // returns the newer ones.
        while ((n = recv(sock, buf, sizeof buf, MSG_DONTWAIT)) > 0)
            msgs.push_back(std::string(buf, (size_t)n));
        return msgs;
    }
    modem_t *mdm() { return root->mdm; }
    modem_priv_t *p() { return root->mdm->priv; }
    // Runs a PIN-manager command and returns what it printed.
    std::string run(int (*fn)(pin_mngr_t *, int, char **), std::vector<std::string> words)
    {
        // The pointers lead into the strings of words, which was passed by value: the command gets
        // writable text that lives until run() returns.
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(&w[0]);
        // A closing null pointer as in main()'s argv. It is not counted: {"pin", "--code=1234"}
        // gives an argc of 2 and three pointers.
        argv.push_back(nullptr);
        param_init(root->par);  // each command is a process of its own
        testing::internal::CaptureStdout();
        fn(root->pin, (int)words.size(), argv.data());
        return testing::internal::GetCapturedStdout();
    }
    // Must stay above dongle: it is constructed before it and, as destruction runs backwards,
    // outlives it.
    Sandbox sb;
    FakeDongle dongle;
    mngr_t *root;
    mngr_t *saved;
    bool ok;
    int sock;
    char saved_addr[sizeof g_cdmg_daemon_addr];
};

}  // namespace

TEST(ModemQuery, RegistrationStates)
{
    Env e;
    ASSERT_TRUE(e.ok);
    // The index is the state digit of the answer, so want[1] belongs to +CREG state 1. The texts
    // are compared byte for byte, including the two blanks in the roaming text.
    const char *want[] = {"NETWORK NOT REGISTERED!", "NETWORK REGISTERED, HOME NETWORK!",
                          "SEARCHING NETWORK!", "NETWORK REGISTRATION DENIED", "UNKOWN NETWORK",
                          "NETWORK  REGISTERED ROAMING"};
    for (int stat = 0; stat <= 5; stat++) {
        e.dongle.set_creg({stat});
        char *out = nullptr;
        EXPECT_EQ(modem_get_reg_info(e.mdm(), &out), 0);
        EXPECT_STREQ(out, want[stat]);
    }
    // A value that is not one digit leaves the text as it was.
    e.dongle.set_creg({12});
    // Success is still reported here. The text left over is the one for state 5, the last round of
    // the loop above.
    EXPECT_EQ(modem_get_reg_info(e.mdm(), nullptr), 0);
    EXPECT_STREQ(e.p()->reginfo, "NETWORK  REGISTERED ROAMING");
    // No answer: failure, text unchanged.
    e.dongle.set_creg({-1});
    EXPECT_EQ(modem_get_reg_info(e.mdm(), nullptr), -1);
    EXPECT_STREQ(e.p()->reginfo, "NETWORK  REGISTERED ROAMING");
    // Not found: refused at once.
    e.mdm()->status = 0;
    EXPECT_EQ(modem_get_reg_info(e.mdm(), nullptr), -1);
}

// A device entry whose registration command is a single blank switches the query off: it succeeds
// with a fixed text, the device counts as registered, and AT+CREG? is not sent.
TEST(ModemQuery, DeviceWithoutRegistrationCommand)
{
    Sandbox sb;
    sb.write("/var/3gppp/device_reference_special.txt",
             ";ATStart\n;IDS=\"(12d1,1001)\"\n;AT_GET_REG=\" \"\n;ATEnd\n");
    FakeDongle d(sb, {{"ttyUSB0", true, false}});
    mngr_t *root = mngr_new(0x07);
    mngr_t *saved = mn;
    mn = root;
    ASSERT_EQ(modem_search(root->mdm), 0);
    EXPECT_EQ(modem_get_reg_info(root->mdm, nullptr), 0);
    EXPECT_STREQ(root->mdm->priv->reginfo, "NETWORK SEARCH IGNORE");
    EXPECT_EQ(modem_reg_is_ready(root->mdm), 1);
    EXPECT_EQ(d.count("AT+CREG?"), 0);
    // The global is put back first, then the root it pointed to is freed.
    mn = saved;
    mngr_free(root);
}

// The result and the text are separate: a missing SIM reported by the device is a successful query
// (0), a time-out is -1 with the same text, and a busy SIM gives -14 and leaves the text alone.
TEST(ModemQuery, SimStates)
{
    struct Case {
        const char *state;
        int busy;
        int result;
        const char *text;
    } cases[] = {
        {"SIM PIN", 0, 0, "NEED PIN CODE!"},
        {"SIM PUK", 0, 0, "NEED PUK CODE!"},
        {"READY", 0, 0, "PIN READY"},
        {"NOSIM", 0, 0, "SIM CARD INVALID OR NO SIM CARD!"},   // +CME ERROR: 10
        {"SILENT", 0, -1, "SIM CARD INVALID OR NO SIM CARD!"},  // time-out
        {"READY", 1, -14, ""},                                  // SIM busy: ask again
    };
    Env e;
    ASSERT_TRUE(e.ok);
    for (const Case &c : cases) {
        // Emptied before each row, so the text found afterwards comes from this query. The busy
        // row relies on it: its expected "" shows that nothing was written.
        e.p()->pininfo[0] = '\0';
        strcpy(e.dongle.sim->state, c.state);
        e.dongle.sim->busy = c.busy;
        char *out = nullptr;
        EXPECT_EQ(modem_get_pin_info(e.mdm(), &out), c.result) << c.state;
        EXPECT_STREQ(out, c.text) << c.state;
    }
}

// Calls the interpreter directly, without a command to the dongle. Words and numeric error codes
// lead to the same texts, for example "SIM PUK" and "12"; an answer it does not know must leave
// the field untouched.
TEST(ModemQuery, AnswerInterpretation)
{
    Env e;
    struct Case {
        const char *answer;
        const char *text;
    } cases[] = {
        {"SIM PIN", "NEED PIN CODE!"}, {"SIM PUK", "NEED PUK CODE!"},
        {"SIM failure", "SIM CARD INVALID OR NO SIM CARD!"}, {"10", "SIM CARD INVALID OR NO SIM CARD!"},
        {"11", "NEED PIN CODE!"}, {"12", "NEED PUK CODE!"}, {"15", "SIM CARD INVALID OR NO SIM CARD!"},
        {"0", "before"}, {"garbage", "before"}, {"30", "before"},
    };
    for (const Case &c : cases) {
        strcpy(e.p()->pininfo, "before");
        modem_proccess_at_error(e.mdm(), c.answer);
        EXPECT_STREQ(e.p()->pininfo, c.text) << c.answer;
    }
}

TEST(ModemQuery, SignalTexts)
{
    // The level is -113 + 2 * rssi: 31 gives -51 and 0 gives -113. A leading zero makes the number
    // octal, so "010" is 8 and gives -97, where a decimal 10 would give -93. The value 99 means
    // unknown in both columns.
    struct Case {
        const char *rssi, *ber, *want_rssi, *want_ber;
    } cases[] = {
        {"31", "99", "-51dBm", "unknown"}, {"0", "0", "-113dBm", "0"},
        {"99", "7", "unknown", "7"},        {"010", "3", "-97dBm", "3"},
    };
    for (const Case &c : cases) {
        // Left uninitialised on purpose of the call: modem_csq_texts() has to fill both texts
        // itself.
        modem_csq_t csq;
        modem_csq_texts(c.rssi, c.ber, &csq);
        EXPECT_STREQ(csq.rssi, c.want_rssi) << c.rssi;
        EXPECT_STREQ(csq.ber, c.want_ber) << c.ber;
    }
    Env e;
    // The same conversion once more through a real query: 17 gives -113 + 34 = -79, and the second
    // number lands in the record as text.
    strcpy(e.dongle.sim->csq, "17,2");
    char *out = nullptr;
    EXPECT_EQ(modem_get_csq(e.mdm(), &out), 0);
    EXPECT_STREQ(out, "-79dBm");
    EXPECT_STREQ(e.p()->csq.ber, "2");
}

TEST(ModemQuery, ProviderWithImsiFallbackAndUnknownMarker)
{
    Env e;
    ASSERT_TRUE(e.ok);
    // Puts the modem in the registered state directly, without running the registration query.
    strcpy(e.p()->reginfo, "NETWORK REGISTERED, HOME NETWORK!");
    // With no operator in the answer, the code comes from the IMSI: the first five digits of
    // 460010123456789 are 46001. The query stores the IMSI in the record on the way.
    e.dongle.sim->cops[0] = '\0';
    char *out = nullptr;
    modem_get_prd(e.mdm(), &out);
    EXPECT_STREQ(out, "46001");
    EXPECT_STREQ(e.p()->imsi, "460010123456789");

    // Neither answer: two TABs, and later calls ask nothing.
    e.p()->provider_code[0] = '\0';
    e.p()->imsi[0] = '\0';
    e.dongle.sim->cimi[0] = '\0';
    modem_get_prd(e.mdm(), nullptr);
    // Two TABs mark a provider that was asked for and not found. The field is then no longer
    // empty, which keeps later calls from asking the device again.
    EXPECT_STREQ(e.p()->provider_code, "\t\t");
    // The count is taken after the failed lookup, so the check below covers the next call alone.
    int asked = e.dongle.count("AT+COPS?");
    modem_get_prd(e.mdm(), nullptr);
    EXPECT_EQ(e.dongle.count("AT+COPS?"), asked);
}

TEST(ModemQuery, OverlongAnswerIsCutToItsField)
{
    Env e;
    ASSERT_TRUE(e.ok);
    // A known value in another field of the record, to show that the long answer changes nothing
    // there.
    strcpy(e.p()->charge, "12");
    strcpy(e.dongle.sim->cimi, "4600101234567890123");  // 19 digits for a 16-byte field
    char *out = nullptr;
    modem_get_imsi(e.mdm(), &out);
    // The 16-byte field keeps 15 digits and the terminator. strnlen() bounds the read, so a
    // missing terminator would show up as a failed comparison instead of a read past the field.
    EXPECT_EQ(std::string(e.p()->imsi, strnlen(e.p()->imsi, sizeof e.p()->imsi)), "460010123456789");
    EXPECT_STREQ(e.p()->charge, "12");
}

// Answers as real devices send them (echo on and off, vendor and unsolicited
// status lines before and after, missing final OK, zero padding, quoted and
// unquoted fields, command prefixes), through the query path against the
// simulated dongle: one table per query.
struct Shape {
    const char *raw;   // the answer to the query's command, byte for byte
    const char *want;  // the field afterwards ("=" + text set before: unchanged)
};

// Scripts the raw answer for one command. It stays in force until the next call replaces it, while
// other commands keep their normal answers; the provider table needs this when it falls back to
// the IMSI.
void answer_with(Env &e, const char *cmd, const char *raw)
{
    lib3g_copy(e.dongle.sim->raw_cmd, sizeof e.dongle.sim->raw_cmd, cmd);
    lib3g_copy(e.dongle.sim->raw, sizeof e.dongle.sim->raw, raw);
}

TEST(ModemAnswers, Identity)
{
    // Echo, command prefix, quotes and outer blanks are dropped, while blanks inside a name stay
    // ("Nokia N79"). Status lines starting with ^ are passed over before and after the answer. A
    // bare OK counts as success but leaves the field as it was.
    const Shape shapes[] = {
        {"\r\nABC123\r\n\r\nOK\r\n", "ABC123"},
        {"\r\nK3565-Z\r\n\r\nOK\r\n", "K3565-Z"},
        {"AT+CGMM\r\r\nNokia N79\r\n\r\nOK\r\n", "Nokia N79"},
        {"\r\n  E173 \r\n\r\nOK\r\n", "E173"},
        {"\r\n^BOOT:20752206,0,0,0,72\r\n\r\nMF626\r\n\r\nOK\r\n", "MF626"},
        {"\r\n+CGMM: \"SIM7600E-H\"\r\n\r\nOK\r\n", "SIM7600E-H"},
        {"\r\nE1750\r\n\r\nOK\r\n\r\n^RSSI:17\r\n", "E1750"},
        {"\r\nOK\r\n", "=before"},
    };
    Env e;
    ASSERT_TRUE(e.ok);
    for (const Shape &s : shapes) {
        // The marker makes an untouched field recognisable and keeps one row's result from passing
        // for the next one's.
        strcpy(e.p()->identify, "before");
        answer_with(e, "AT+CGMM", s.raw);
        char *out = nullptr;
        EXPECT_EQ(modem_get_id(e.mdm(), &out), 0) << s.raw;
        // A leading '=' is skipped before comparing: "=before" expects the text "before", which is
        // what was stored above.
        EXPECT_STREQ(out, s.want[0] == '=' ? s.want + 1 : s.want) << s.raw;
    }
}

TEST(ModemAnswers, Imei)
{
    // The number ends at the first character that cannot belong to it: the comma before
    // "TR19A8P11R", the colon after "A100001234ABCD". Letters are accepted because some devices
    // report a hexadecimal identity instead of 15 digits.
    const Shape shapes[] = {
        {"\r\n358191019817305\r\n\r\nOK\r\n", "358191019817305"},
        {"AT+CGSN\r\r\n357516032005989,TR19A8P11R\r\n\r\nOK\r\n", "357516032005989"},
        {"\r\nA100001234ABCD:80B4C2F1\r\n0xA100001234ABCD\r\n\r\nOK\r\n", "A100001234ABCD"},
        {"\r\n+CGSN: \"869584030123456\"\r\n\r\nOK\r\n", "869584030123456"},
        {"\r\n^SRVST:2\r\n\r\n358191019817305\r\n\r\nOK\r\n", "358191019817305"},
        {"\r\nIMEI: 358191019817305\r\n\r\nOK\r\n", "358191019817305"},
        {"\r\nERROR\r\n", "=before"},
    };
    Env e;
    ASSERT_TRUE(e.ok);
    for (const Shape &s : shapes) {
        strcpy(e.p()->imei, "before");
        answer_with(e, "AT+CGSN", s.raw);
        char *out = nullptr;
        // The return value is left unchecked, as the table also holds an ERROR answer; what counts
        // there is that the old text survives.
        modem_get_imei(e.mdm(), &out);
        EXPECT_STREQ(out, s.want[0] == '=' ? s.want + 1 : s.want) << s.raw;
    }
}

TEST(ModemAnswers, Registration)
{
    const char *home = "NETWORK REGISTERED, HOME NETWORK!", *roaming = "NETWORK  REGISTERED ROAMING";
    // The state is the second number of a line with two: "002,001" is state 1. A line with one
    // number, or with a quoted field after the first number, is an unsolicited report and is
    // passed over in favour of the real answer. One that follows the final OK, like "+CREG: 0",
    // must not replace the result either.
    const Shape shapes[] = {
        {"\r\n+CREG: 0,1\r\n\r\nOK\r\n", home},
        {"AT+CREG?\r\r\n+CREG: 0,5\r\n\r\nOK\r\n", roaming},
        {"\r\n+CREG: 0,3\r\n\r\nOK\r\n", "NETWORK REGISTRATION DENIED"},
        {"\r\n+CREG: 002,001,\"18d8\",\"ffff\"\r\n\r\nOK\r\n", home},
        {"\r\n+CREG: 0, 1 \r\n\r\nOK\r\n", home},
        {"\r\n^MODE:0,0\r\n\r\n+CREG: 2,5,\"18D8\",\"00A1B2C3\"\r\n\r\nOK\r\n", roaming},
        {"\r\n+CREG: 2\r\n\r\n+CREG: 2,5,\"18d8\",\"ffff\",2\r\n\r\nOK\r\n", roaming},
        {"\r\n+CREG: 1,\"18d8\",\"ffff\"\r\n\r\n+CREG: 0,5\r\n\r\nOK\r\n", roaming},
        {"\r\n+CREG: 0,1\r\n\r\nOK\r\n\r\n+CREG: 0\r\n", home},
        {"\r\n+CREG: 0,X\r\n\r\nOK\r\n", "=SEARCHING NETWORK!"},
        {"\r\n+CREG: 0,12\r\n\r\nOK\r\n", "=SEARCHING NETWORK!"},
    };
    Env e;
    ASSERT_TRUE(e.ok);
    for (const Shape &s : shapes) {
        // A text that none of the readable rows expects, so a row cannot pass on an old value, and
        // the two unreadable rows can show that it stayed.
        strcpy(e.p()->reginfo, "SEARCHING NETWORK!");
        answer_with(e, "AT+CREG?", s.raw);
        // An unreadable state still returns 0, since the device did answer; -1 is for a device
        // that gives no answer.
        EXPECT_EQ(modem_get_reg_info(e.mdm(), nullptr), 0) << s.raw;
        EXPECT_STREQ(e.p()->reginfo, s.want[0] == '=' ? s.want + 1 : s.want) << s.raw;
    }
}

TEST(ModemAnswers, SimState)
{
    // A lock other than the plain SIM PIN or PUK keeps its name in brackets, as in "(PH-NET PIN)".
    // A complete line is enough without the final OK, but a line that lacks its own end counts as
    // a time-out: -1, and the text for a missing SIM.
    struct {
        const char *raw;
        int result;
        const char *want;
        int ready;
    } shapes[] = {
        {"\r\n+CPIN: READY\r\n\r\nOK\r\n", 0, "PIN READY", 1},
        {"AT+CPIN?\r\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n", 0, "NEED PIN CODE!", 0},
        {"\r\n+CPIN: READY\r\n", 0, "PIN READY", 1},  // no final OK
        {"\r\n+CPIN: PH-NET PIN\r\n\r\nOK\r\n", 0, "NEED PIN CODE! (PH-NET PIN)", 0},
        {"\r\n+CPIN: PH-SP PUK\r\n\r\nOK\r\n", 0, "NEED PUK CODE! (PH-SP PUK)", 0},
        {"\r\n^SIMST: 1\r\n\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n", 0, "NEED PUK CODE!", 0},
        {"\r\n+CPIN: READY\r\n\r\nOK\r\n\r\n^SIMST:255,1\r\n", 0, "PIN READY", 1},
        {"\r\n+CME ERROR: 10\r\n", 0, "SIM CARD INVALID OR NO SIM CARD!", 0},
        {"\r\n+CPIN: READY", -1, "SIM CARD INVALID OR NO SIM CARD!", 0},  // unfinished line
    };
    Env e;
    ASSERT_TRUE(e.ok);
    for (const auto &s : shapes) {
        e.p()->pininfo[0] = '\0';
        answer_with(e, "AT+CPIN?", s.raw);
        EXPECT_EQ(modem_get_pin_info(e.mdm(), nullptr), s.result) << s.raw;
        EXPECT_STREQ(e.p()->pininfo, s.want) << s.raw;
        // Asked right after the query, so it judges the state that was just stored: the rows with
        // "PIN READY" are ready, the others are not.
        EXPECT_EQ(modem_pin_is_ready(e.mdm()), s.ready) << s.raw;
    }
}

TEST(ModemAnswers, Provider)
{
    // Codes have five or six digits, quoted or not, and a third field may follow. An operator name
    // such as "CHN-UNICOM" is not a code, so that row takes the first five digits of the IMSI
    // instead.
    const Shape shapes[] = {
        {"\r\n+COPS: 0,2,\"46001\",2\r\n\r\nOK\r\n", "46001"},
        {"\r\n+COPS: 0,2,\"310260\",7\r\n\r\nOK\r\n", "310260"},
        {"\r\n+COPS: 0,2,310410,2\r\n\r\nOK\r\n", "310410"},
        {"AT+COPS?\r\r\n^MODE:5,4\r\n\r\n+COPS: 1,2,\"26202\"\r\n\r\nOK\r\n", "26202"},
        {"\r\n+COPS: 0,0,\"CHN-UNICOM\",2\r\n\r\nOK\r\n", "46001"},  // the IMSI's code
    };
    Env e;
    ASSERT_TRUE(e.ok);
    for (const Shape &s : shapes) {
        strcpy(e.p()->reginfo, "NETWORK REGISTERED, HOME NETWORK!");
        // Both fields are emptied so that neither the code nor the network type of the row before
        // can satisfy the check.
        e.p()->provider_code[0] = e.p()->nt[0] = '\0';
        answer_with(e, "AT+COPS?", s.raw);
        char *out = nullptr;
        modem_get_prd(e.mdm(), &out);
        EXPECT_STREQ(out, s.want) << s.raw;
    }
    // A known 5-digit code still finds its network type; an unknown 6-digit
    // one leaves it to the defaults.
    answer_with(e, "AT+COPS?", "\r\n+COPS: 0,2,\"46001\",2\r\n\r\nOK\r\n");
    e.p()->provider_code[0] = e.p()->nt[0] = '\0';
    modem_get_prd(e.mdm(), nullptr);
    // Checks that some type was found, not which one; the exact text depends on the provider data.
    EXPECT_STRNE(e.p()->nt, "");
    answer_with(e, "AT+COPS?", "\r\n+COPS: 0,2,\"310260\",7\r\n\r\nOK\r\n");
    e.p()->provider_code[0] = e.p()->nt[0] = '\0';
    modem_get_prd(e.mdm(), nullptr);
    EXPECT_STREQ(e.p()->nt, "");
}

TEST(ModemAnswers, Signal)
{
    // The ^RSSI:5 line must not be taken for the answer: 5 would give -103dBm instead of the
    // -79dBm of 17. As in the direct test, "010" is read as octal 8 and gives -97dBm.
    const Shape shapes[] = {
        {"\r\n+CSQ: 17,99\r\n\r\nOK\r\n", "-79dBm"},
        {"AT+CSQ\r\r\n+CSQ: 31,99\r\n\r\nOK\r\n", "-51dBm"},
        {"\r\n^RSSI:5\r\n\r\n+CSQ: 17,99\r\n\r\nOK\r\n", "-79dBm"},
        {"\r\n+CSQ: 010,3\r\n\r\nOK\r\n", "-97dBm"},
        {"\r\n+CSQ: 99,99\r\n\r\nOK\r\n", "unknown"},
        {"\r\n17,99\r\n\r\nOK\r\n", "-79dBm"},  // no prefix: the key's patterns
    };
    Env e;
    ASSERT_TRUE(e.ok);
    for (const Shape &s : shapes) {
        answer_with(e, "AT+CSQ", s.raw);
        char *out = nullptr;
        EXPECT_EQ(modem_get_csq(e.mdm(), &out), 0) << s.raw;
        EXPECT_STREQ(out, s.want) << s.raw;
    }
}

// A device set that brings its own pattern for a key keeps it.
TEST(ModemAnswers, DevicePatternsAreKept)
{
    Sandbox sb;
    // The entry is written before the root is made and the modem searched, so the pattern is in
    // place when the device is identified.
    sb.write("/var/3gppp/device_reference_special.txt",
             ";ATStart\n;IDS=\"(12d1,1001)\"\n;AT_GET_ID_PATTN=\"/[0-9]{4}/\"\n;ATEnd\n");
    FakeDongle d(sb, {{"ttyUSB0", true, false}});
    mngr_t *root = mngr_new(0x07);
    mngr_t *saved = mn;
    mn = root;
    ASSERT_EQ(modem_search(root->mdm), 0);
    lib3g_copy(d.sim->raw_cmd, sizeof d.sim->raw_cmd, "AT+CGMM");
    lib3g_copy(d.sim->raw, sizeof d.sim->raw, "\r\nK3565-Z\r\n\r\nOK\r\n");
    char *out = nullptr;
    EXPECT_EQ(modem_get_id(root->mdm, &out), 0);
    // The pattern picks the four digits out of K3565-Z. The same answer gives the whole "K3565-Z"
    // in the Identity table, where no device pattern is set.
    EXPECT_STREQ(out, "3565");
    mn = saved;
    mngr_free(root);
}

TEST(ModemQuery, RetryCountersStoredAndReadQuietly)
{
    Env e;
    e.dongle.sim->pin_retry = 2;
    // With 1 as the last argument the device is asked and its counters are stored; with 0 the
    // stored ones are returned. This first call also supplies the PUK count that the next line
    // reads.
    EXPECT_EQ(modem_get_lock_retry_time(e.mdm(), "pin", 1), 2);
    EXPECT_EQ(modem_get_lock_retry_time(e.mdm(), "puk", 0), 10);
    // Size of the dongle's command log. If it has not grown after the three reads below, nothing
    // was sent for them; an unknown name gives -1, also without asking.
    int before = e.dongle.log.size();
    EXPECT_EQ(modem_get_lock_retry_time(e.mdm(), "pin_change", 0), 2);
    EXPECT_EQ(modem_get_lock_retry_time(e.mdm(), "lock_change", 0), 2);
    EXPECT_EQ(modem_get_lock_retry_time(e.mdm(), "other", 0), -1);
    EXPECT_EQ(e.dongle.log.size(), before);
}

// While the state stays the same, the pause grows by 5 up to 30. Six polls are each followed by a
// pause, and after the last pause the wait ends with its own text, without a seventh poll.
TEST(ModemQuery, RegistrationWaitBacksOffAndGivesUp)
{
    Env e;
    ASSERT_TRUE(e.ok);
    e.dongle.set_creg({2});
    modem_wait_search_nt(e.mdm());
    EXPECT_STREQ(e.p()->reginfo, "NETWORK NOT FIND!");
    std::vector<unsigned> want = {5, 10, 15, 20, 25, 30};  // polls at 0, 5, 15, 30, 50, 75; ends at 105
    EXPECT_EQ(g_sleeps, want);
    EXPECT_EQ(e.dongle.count("AT+CREG?"), 6);
}

TEST(ModemQuery, RegistrationWaitRestartsOnChange)
{
    Env e;
    ASSERT_TRUE(e.ok);
    // Successive answers, one per poll. The second 2 repeats the state, so the pause grows from 5
    // to 10; the 0 and the next 2 are changes and start again at 5; the 1 ends the wait with no
    // pause after it. That makes 5, 10, 5, 5.
    e.dongle.set_creg({2, 2, 0, 2, 1});
    modem_wait_search_nt(e.mdm());
    EXPECT_STREQ(e.p()->reginfo, "NETWORK REGISTERED, HOME NETWORK!");
    std::vector<unsigned> want = {5, 10, 5, 5};
    EXPECT_EQ(g_sleeps, want);
    // One message per change.
    std::vector<std::string> msgs = e.daemon_msgs();
    // An ASSERT, because the lines below index the list. The repeated state sends no message, and
    // neither does the final registration: it is reported through reginfo.
    ASSERT_EQ(msgs.size(), 3u);
    EXPECT_NE(msgs[0].find("modem_search_nt_change  --reginfo=\"SEARCHING NETWORK!\""), std::string::npos);
    EXPECT_NE(msgs[1].find("--reginfo=\"NETWORK NOT REGISTERED!\""), std::string::npos);
    EXPECT_NE(msgs[2].find("--reginfo=\"SEARCHING NETWORK!\""), std::string::npos);
}

// ---------------------------------------------------------------------------
// SIM PIN manager.

TEST(PinManager, PinEntry)
{
    Env e;
    ASSERT_TRUE(e.ok);
    // The simulated SIM starts out READY, so the code is turned down before anything is sent, as
    // the count on the next line confirms.
    EXPECT_EQ(e.run(pin_mngr_set_pin, {"pin", "--code=1234"}), "PIN READY:needn't enter pin code!");
    EXPECT_EQ(e.dongle.count("AT+CPIN=\"1234\""), 0);

    strcpy(e.dongle.sim->state, "SIM PIN");
    EXPECT_EQ(e.run(pin_mngr_set_pin, {"pin"}), "NO CODE!");
    // The wrong code uses up one of three attempts. The printed number is what is left after it.
    EXPECT_EQ(e.run(pin_mngr_set_pin, {"pin", "--code=1111"}), "PIN CODE ERROR: you have 2 chage(s) to retry!");

    // A busy SIM is asked again after each pause.
    e.dongle.sim->busy = 3;  // the first busy answer goes to the state check
    g_sleeps.clear();
    EXPECT_EQ(e.run(pin_mngr_set_pin, {"pin", "--code=1234"}), "OK");
    // Three busy answers lead to three pauses of 5, the one met by the state check included. The
    // pause does not grow here, unlike in the registration wait.
    EXPECT_EQ(g_sleeps, (std::vector<unsigned>{5, 5, 5}));
    EXPECT_STREQ(e.dongle.sim->state, "READY");
    // The earlier commands of this test sent nothing to the daemon; the accepted PIN alone does.
    // The blanks belong to the message.
    EXPECT_EQ(e.daemon_msgs(), (std::vector<std::string>{" pinready  "}));
}

TEST(PinManager, PinEntryRunsOutOfAttempts)
{
    Env e;
    strcpy(e.dongle.sim->state, "SIM PIN");
    e.dongle.sim->pin_retry = 1;
    // The wrong code spends the last attempt and the SIM changes to its PUK state, so the new
    // state is printed instead of a count of 0. The second call finds that state beforehand and is
    // refused with a hint.
    EXPECT_EQ(e.run(pin_mngr_set_pin, {"pin", "--code=9999"}), "NEED PUK CODE!");
    EXPECT_EQ(e.run(pin_mngr_set_pin, {"pin", "--code=9999"}), "NEED PUK CODE!:please enter puk code!\n");
}

TEST(PinManager, PukEntry)
{
    Env e;
    strcpy(e.dongle.sim->state, "SIM PIN");
    // A PUK is taken only while the SIM asks for one. In the PIN state the command stops with the
    // state text, even though both codes are given.
    EXPECT_EQ(e.run(pin_mngr_set_puk, {"puk", "--pin=4321", "--puk=12345678"}),
              "NEED PIN CODE!:do not allow enter puk!\n");
    strcpy(e.dongle.sim->state, "SIM PUK");
    EXPECT_EQ(e.run(pin_mngr_set_puk, {"puk", "--puk=12345678"}), "no pin code!");
    EXPECT_EQ(e.run(pin_mngr_set_puk, {"puk", "--pin=4321"}), "no puk code!");
    EXPECT_EQ(e.run(pin_mngr_set_puk, {"puk", "--pin=4321", "--puk=00000000"}),
              "PUK CODE ERROR: you have 9 chage(s) to retry!");
    EXPECT_EQ(e.run(pin_mngr_set_puk, {"puk", "--pin=4321", "--puk=12345678"}), "OK");
    // The PUK command also sets a new PIN: the --pin value replaces the old one on the SIM.
    EXPECT_STREQ(e.dongle.sim->pin, "4321");
    EXPECT_EQ(e.daemon_msgs(), (std::vector<std::string>{"pukready"}));
    strcpy(e.dongle.sim->state, "NOSIM");
    EXPECT_EQ(e.run(pin_mngr_set_puk, {"puk", "--pin=4321", "--puk=12345678"}),
              "SIM CARD INVALID OR NO SIM CARD!\n");
}

TEST(PinManager, PinChange)
{
    Env e;
    EXPECT_EQ(e.run(pin_mngr_chg_pin, {"cpin", "--pin=1234"}), "no new pin  code!");
    EXPECT_EQ(e.run(pin_mngr_chg_pin, {"cpin", "--pin=1234", "--newpin=5678"}), "OK");
    EXPECT_STREQ(e.dongle.sim->pin, "5678");
    // A wrong old PIN: the remaining count is printed.
    e.dongle.sim->pin_retry = 2;
    // The old PIN is 5678 since the change above, so 0000 is wrong and takes the count from 2 to
    // 1.
    EXPECT_EQ(e.run(pin_mngr_chg_pin, {"cpin", "--pin=0000", "--newpin=1111"}),
              "PIN CODE ERROR: you have 1 chage(s) to retry!");
    strcpy(e.dongle.sim->state, "SIM PUK");
    EXPECT_EQ(e.run(pin_mngr_chg_pin, {"cpin", "--pin=5678", "--newpin=1111"}),
              "NEED PUK CODE!:need enter puk code!\n");
}

TEST(PinManager, LockRows)
{
    Env e;
    e.dongle.sim->lock = 1;
    EXPECT_EQ(e.run(pin_mngr_lock, {"lock"}), "lock enable");
    // The lock is already on, so the command reports OK without sending anything. The PIN is
    // therefore not checked by the SIM and no attempt is at risk.
    EXPECT_EQ(e.run(pin_mngr_lock, {"lock", "--enable=1", "--pin=1234"}), "OK");
    EXPECT_EQ(e.dongle.count("AT+CLCK=\"SC\",1,\"1234\""), 0);
    EXPECT_EQ(e.run(pin_mngr_lock, {"lock", "--enable=0"}), "NO  PIN CODE!");
    EXPECT_EQ(e.run(pin_mngr_lock, {"lock", "--enable=0", "--pin=1234"}), "OK");
    EXPECT_EQ(e.dongle.sim->lock, 0);
    EXPECT_EQ(e.run(pin_mngr_lock, {"lock", "--enable=1", "--pin=0000"}),
              "PIN CODE ERROR:you have 2 chages(s) to retry!");
    // Without --type the PIN counter is printed: 2, after the wrong PIN above. An unknown type
    // prints -1.
    EXPECT_EQ(e.run(pin_mngr_lock, {"lock", "--time"}), "2");
    EXPECT_EQ(e.run(pin_mngr_lock, {"lock", "--time", "--type=puk"}), "10");
    EXPECT_EQ(e.run(pin_mngr_lock, {"lock", "--time", "--type=cpin"}), "2");
    EXPECT_EQ(e.run(pin_mngr_lock, {"lock", "--time", "--type=xyz"}), "-1");
    // With this value the simulated SIM does not carry out the change, and the command prints a
    // general failure instead of a retry count.
    e.dongle.sim->lock = -1;
    EXPECT_EQ(e.run(pin_mngr_lock, {"lock", "--enable=1", "--pin=1234"}), "action not success!");
    strcpy(e.dongle.sim->state, "SIM PIN");
    EXPECT_EQ(e.run(pin_mngr_lock, {"lock"}), "NEED PIN CODE!");
}

TEST(PinManager, NoModem)
{
    Sandbox sb;
    // An existing but empty device directory: there is no port that could belong to a modem.
    sb.mkdirs("/sys/class/tty");
    mngr_t *root = mngr_new(0x0f);
    testing::internal::CaptureStdout();
    char w0[] = "lock";
    char *argv[] = {w0, nullptr};
    EXPECT_EQ(pin_mngr_lock(root->pin, 1, argv), 0);
    // Without a modem the lock command returns 0 and PIN entry returns -1. The notice appears once
    // in the output of the two calls together.
    EXPECT_EQ(pin_mngr_set_pin(root->pin, 1, argv), -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "NO USB CARD");
    mngr_free(root);
}

TEST(ModemQuery, AsynchronousHangup)
{
    Env e;
    ASSERT_TRUE(e.ok);
    EXPECT_EQ(asyn_modem_hangup(e.mdm()), 0);  // only the daemon hangs up this way
    EXPECT_EQ(e.dongle.count("ATH"), 0);

    // From here on the process plays the daemon. The flag is cleared again at the end, before Env
    // frees the root.
    e.root->is_daemon = 1;
    int pid = asyn_modem_hangup(e.mdm());
    // The result is the child's process id. As 0 means nothing was done and 1 means busy, a
    // started task has to be greater than 1.
    ASSERT_GT(pid, 1);
    EXPECT_EQ(asyn_modem_hangup(e.mdm()), 1);  // a task is running: none more
    int status = -1;
    // Waiting for the child first makes sure its ATH is in the log and its message in the socket
    // before either is checked.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(e.dongle.count("ATH"), 1);
    EXPECT_EQ(e.daemon_msgs(),
              (std::vector<std::string>{" asyn_modem_hangup_end  --pid=" + std::to_string(pid)}));
    // The child's exit does not free the modem. The busy flag is held by the daemon and cleared by
    // the end command, which the child's message asks for.
    EXPECT_EQ(asyn_modem_hangup(e.mdm()), 1);  // busy until the end command

    char w0[] = "asyn_modem_hangup_end";
    char *argv[] = {w0, nullptr};
    // No daemon loop reads the socket in this test, so the end command is called by hand, marked
    // as running on the daemon.
    cdmg_set_on_daemon(1);
    __cdmg_cmd_asyn_modem_hangup_end(1, argv, nullptr, 0, 0);
    cdmg_set_on_daemon(0);
    EXPECT_EQ(e.p()->hangup_busy, 0);
    pid = asyn_modem_hangup(e.mdm());
    ASSERT_GT(pid, 1);
    waitpid(pid, &status, 0);
    e.root->is_daemon = 0;
}

// A refresh task forked while a hang-up ran saved the busy flag in its
// record; loading that record after the hang-up ended must not mark the
// modem busy again, or no hang-up would ever be sent to it any more.
TEST(ModemQuery, HangupFlagIsNotRestoredByALateRecord)
{
    Env e;
    ASSERT_TRUE(e.ok);
    e.root->is_daemon = 1;
    int pid = asyn_modem_hangup(e.mdm());
    ASSERT_GT(pid, 1);
    modem_write_info();  // the refresh task's copy, hangup_busy = 1
    int status = -1;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    cdmg_set_on_daemon(1);
    char w0[] = "asyn_modem_hangup_end", w1[] = "getstatusend";
    char *end[] = {w0, nullptr}, *refresh[] = {w1, nullptr};
    __cdmg_cmd_asyn_modem_hangup_end(1, end, nullptr, 0, 0);
    // Set after the record was saved, so the record holds an older rate. Loading it must keep this
    // value, just as it must keep the cleared busy flag.
    lib3g_copy(e.p()->connect_rate, "3600000");  // tty_chat_result meanwhile
    __cdmg_cmd_getstatusend(1, refresh, nullptr, 0, 0);
    cdmg_set_on_daemon(0);
    EXPECT_EQ(e.p()->hangup_busy, 0);
    EXPECT_STREQ(e.p()->connect_rate, "3600000");
    pid = asyn_modem_hangup(e.mdm());
    ASSERT_GT(pid, 1);
    waitpid(pid, &status, 0);
    // One ATH for each of the two tasks: the second was really started and not refused as busy.
    EXPECT_EQ(e.dongle.count("ATH"), 2);
    e.root->is_daemon = 0;
}

TEST(ModemQuery, RecordRefreshAtMostOnceAMinute)
{
    Env e;
    ASSERT_TRUE(e.ok);
    // The record keeps its time in 32 bits, so the test computes with the same width.
    int32_t now = (int32_t)time(nullptr);
    struct Case {
        int32_t struct_time;
        bool refreshed;
    } cases[] = {
        {now - 10, false},  // refreshed 10 s ago
        {now - 60, true},
        {0, true},
        {now + 100, true},  // the clock went back: not earlier than now
    };
    for (const Case &c : cases) {
        e.p()->struct_time = c.struct_time;
        int before = e.dongle.count("AT+CGSN");
        EXPECT_EQ(modem_get_struct(e.mdm(), 3), (int)sizeof(modem_t));
        // AT+CGSN serves as the sign of a refresh: it is sent once when the record is renewed and
        // not at all when the record is young enough. The limit itself counts as old, so an age of
        // exactly 60 refreshes.
        EXPECT_EQ(e.dongle.count("AT+CGSN") - before, c.refreshed ? 1 : 0) << c.struct_time;
        if (c.refreshed) {
            // At least now, not equal to it: the clock may have moved on since the test read it.
            // For the row with a time in the future this also accepts the old value, so there the
            // AT+CGSN count is what proves the refresh.
            EXPECT_GE(e.p()->struct_time, now);
        }
    }
    EXPECT_STRNE(e.p()->imei, "");
}
