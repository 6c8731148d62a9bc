// Dial parameters, provider table and the pppd options file.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "core/mngr.h"
#include "lib/fmt.h"
#include "modem/modem.h"
#include "param/param.h"
#include "support/pty.h"
#include "support/sandbox.h"

namespace {

// Checks how dial options are stored, completed from the provider table, substituted into AT
// commands and written to the pppd options file. Before a test body runs, SetUp builds a fresh
// manager inside a sandbox root, and the tests reach its param and modem parts through par and
// mdm. Typically a test plays the modem by writing provider_code or ip_tty into mdm->priv, passes
// a command line through options(), then compares what get() or pppd_cfg() returns. Stored values
// survive from one options() call to the next within a test, so cases that need a clean start call
// param_init first.
class ParamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root = mngr_new(MNGR_SUB_MDM | MNGR_SUB_AT | MNGR_SUB_PAR);
        ASSERT_NE(root, nullptr);
        ASSERT_NE(root->mdm, nullptr);
        ASSERT_NE(root->par, nullptr);
        par = root->par;
        mdm = root->mdm;
        // Marks the modem as found, so that no search runs for one.
        mdm->status = 1;
        // The data ports the tests name, as the modem's nodes are.
        box.tty_node("/var/dev/ttyUSB0", port.slave());
        box.tty_node("/var/dev/ttyUSB2", port.slave());
    }
    void TearDown() override { mngr_free(root); }

    // words[0] takes the place of the subcommand name, so real options start at index 1. The
    // vector is taken by value and outlives the call, which keeps the pointers in argv valid while
    // it is parsed.
    void options(std::vector<std::string> words)
    {
        std::vector<char *> argv;
        for (auto &w : words)
            argv.push_back(const_cast<char *>(w.c_str()));
        // Ends argv as main's is ended; the count passed below leaves this entry out.
        argv.push_back(nullptr);
        EXPECT_EQ(param_get_from_user(par, static_cast<int>(words.size()), argv.data()), 0);
    }
    std::string get(const char *name)
    {
        char out[128];
        param_get_item(par, name, out, sizeof out);
        return out;
    }
    // The file is read back from under the sandbox root, so a returned text also shows that it was
    // written there.
    std::string pppd_cfg(int chat_in_pppd)
    {
        EXPECT_EQ(param_product_pppd_cfg(par, chat_in_pppd), 0);
        return read_file(box.path("/var/3gppp/pppd.cfg"));
    }

    // TearDown frees root before these members are destroyed, so the sandbox and the pty still
    // exist while the manager shuts down.
    Sandbox box;
    Pty port;
    mngr_t *root = nullptr;
    param_t *par = nullptr;
    modem_t *mdm = nullptr;
};

// A process whose command line holds "celld diald", as the monitor's does.
// Process search reads /proc under the root: the sandbox links the real one.
class FakeDiald {
public:
    explicit FakeDiald(const Sandbox &box)
    {
        EXPECT_EQ(symlink("/proc", box.path("/proc").c_str()), 0);
        pid_ = fork();
        if (pid_ == 0) {
            // Both parent and child set the group: whichever runs first, it exists by the time the
            // destructor signals it.
            setpgid(0, 0);
            // The words after the script become $0 and $1 of the shell and so stay in its command
            // line. The ":" after sleep keeps the shell from replacing itself with sleep, which
            // would lose those words.
            execlp("sh", "sh", "-c", "sleep 30; :", "celld", "diald", static_cast<char *>(nullptr));
            _exit(127);
        }
        setpgid(pid_, pid_);
        // Until exec has happened, /proc shows the test program's own command line for the child,
        // so give it time.
        usleep(200000);
    }
    ~FakeDiald()
    {
        kill(-pid_, SIGKILL); // the shell and its sleep
        waitpid(pid_, nullptr, 0);
    }

private:
    pid_t pid_;
};

} // namespace

// The order on the command line does not decide the winner: --idle=30 comes before --idle_t=60 and
// still wins, as --lock=1 does over --enable=0. Reading either name of a pair gives the shared
// value.
TEST_F(ParamTest, LaterItemsSharingStorageWin)
{
    options({"dial", "--pin=1111", "--code=2222", "--lock=1", "--enable=0", "--idle=30",
             "--idle_t=60", "--user=bob", "--username=alice", "--net=EVDO", "--nt=WCDMA",
             "--mtu=1400"});
    EXPECT_EQ(get("pin"), "2222");
    EXPECT_EQ(get("code"), "2222");
    EXPECT_EQ(get("lock"), "1");
    EXPECT_EQ(get("enable"), "1");
    EXPECT_EQ(get("idle_t"), "30");
    EXPECT_EQ(get("username"), "bob");
    EXPECT_EQ(get("nt"), "EVDO");
    EXPECT_STREQ(par->nt, "EVDO");
    EXPECT_EQ(get("mtu"), "1400");
    EXPECT_EQ(get("nosuch"), "");
}

// Of the 13 digits given for the pin the first 9 stay, and of the 100 letters of the apn the first
// 79. The second call has no --pin, which leaves the cut value in place.
TEST_F(ParamTest, ValuesAreCutToTheirStorageAndAbsentOptionsKeepValues)
{
    options({"pin", "--pin=1234567890123", "--apn=" + std::string(100, 'a')});
    EXPECT_EQ(get("pin"), "123456789");
    EXPECT_EQ(get("apn"), std::string(79, 'a'));
    options({"pin", "--puk=42"});
    EXPECT_EQ(get("pin"), "123456789");
    EXPECT_EQ(get("puk"), "42");
}

// An option given as "--apn=" clears the stored "old", unlike an absent one. param_get then fills
// the gap from the row for 46001.
TEST_F(ParamTest, EmptyApnOptionIsFilledFromTheProviderTable)
{
    lib3g_copy(mdm->priv->provider_code, "46001");
    options({"dial", "--apn=old"});
    options({"dial", "--apn=", "--number=*98#"});
    EXPECT_EQ(get("apn"), "");
    EXPECT_EQ(param_get(par), 0);
    EXPECT_EQ(get("apn"), "3gnet");
    EXPECT_EQ(get("number"), "*98#"); // a given value is kept
}

TEST_F(ParamTest, ProviderLookup)
{
    const provider_t *tab = param_provider_table();
    EXPECT_STREQ(tab[0].code, "46001");
    EXPECT_STREQ(tab[19].number, "*99***1#");
    EXPECT_STREQ(tab[39].carrier, "41051");
    EXPECT_STREQ(tab[PROVIDER_COUNT - 1].code, "default");
    EXPECT_EQ(tab[PROVIDER_COUNT - 1].vendor_id, 0);
    for (int i = 0; i < PROVIDER_OPERATORS; i++)
        EXPECT_EQ(tab[i].vendor_id, -1) << tab[i].code;

    // A miss returns -1 yet still points rec at a usable row, whose apn is "internet". Since 21403
    // has that apn too, the result code is what tells a hit from a miss. "4600" shows that a mere
    // prefix of a code does not match.
    const provider_t *rec = nullptr;
    struct {
        const char *code;
        int result;
        const char *apn;
    } cases[] = {
        {"46003", 0, "any"}, {"21403", 0, "internet"}, {"99999", -1, "internet"},
        {"\t\t", -1, "internet"}, {"", -1, "internet"}, {"4600", -1, "internet"},
    };
    for (const auto &c : cases) {
        lib3g_copy(mdm->priv->provider_code, c.code);
        EXPECT_EQ(modem_search_provider(mdm, &rec), c.result) << c.code;
        EXPECT_STREQ(rec->apn, c.apn) << c.code;
    }
}

// None of the four values given by the user appears in the output: the username and password come
// out empty, and nt shows Auto instead of WCDMA.
TEST_F(ParamTest, DefaultsForAnUnknownOperatorComeFromTheDefaultRow)
{
    lib3g_copy(mdm->priv->provider_code, "99999");
    options({"dial", "--apn=mine", "--username=u", "--password=p", "--nt=WCDMA"});
    EXPECT_EQ(param_get_default(par), 0);
    char text[512] = {0};
    EXPECT_EQ(param_show_default(par, text, sizeof text), 0);
    EXPECT_STREQ(text, "apn:internet\nnumber:*99#\nuser:\npassword:\nnettype:Auto\n"
                       "dialdelay:10\ndefaultwan:dsl\nidle:0\nautodial:0\ndemand:0\n"
                       "hotplugdelay:20\nswitchdelay:20\n");
    // 16 bytes hold 15 characters and the terminator: the 13 of the apn line with its line end,
    // then "nu".
    char small[16] = {0};
    param_show_default(par, small, sizeof small);
    EXPECT_STREQ(small, "apn:internet\nnu");
}

// The mask is eight stars although "s3cret" has six characters, so it does not give away the
// length. An unset password prints as "none", which keeps the two states apart.
TEST_F(ParamTest, ShowMasksThePassword)
{
    options({"dial", "--apn=3gnet", "--password=s3cret", "--idle=5"});
    testing::internal::CaptureStdout();
    param_show(par);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("s3cret"), std::string::npos);
    EXPECT_EQ(out, "#######    dial param #########################\napn=3gnet\nnumber=none\n"
                   "username=none\npassword=********\nnettype=none\nidle=5\n");
    param_init(par);
    testing::internal::CaptureStdout();
    param_show(par);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("password=none\n"), std::string::npos);
}

// One call replaces the first @apn@ and leaves the second as it stands. A placeholder that is left
// out is no error: the call still returns 0.
TEST_F(ParamTest, PlaceholderSubstitution)
{
    options({"dial", "--apn=3gnet", "--pin=1234", "--number=a/b"});
    struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"AT+CGDCONT=1,\"IP\",\"@apn@\",@apn@", "AT+CGDCONT=1,\"IP\",\"3gnet\",@apn@"},
        {"AT+CPIN=\"@pin@\"", "AT+CPIN=\"1234\""},
        {"X@puk@Y", "XY"},          // empty value deletes
        {"ATD@number@", "ATD@number@"}, // a value with "/" is left out
    };
    for (const auto &c : cases) {
        char text[128];
        lib3g_copy(text, c.in);
        EXPECT_EQ(param_replace_var(par, text, sizeof text), 0);
        EXPECT_STREQ(text, c.out);
    }
    // A value with a line end would end the AT command early: left out.
    lib3g_copy(par->val.apn, "x\r\nAT+CFUN=0");
    char text[128] = "AT@apn@";
    param_replace_var(par, text, sizeof text);
    EXPECT_STREQ(text, "AT@apn@");
}

TEST_F(ParamTest, PppdFileOfTheWorkedExample)
{
    // Must stay alive until the file is written: with the daemon's process found, the connect line
    // runs celld connect_ext_chat on the port instead of chat itself.
    FakeDiald diald(box);
    lib3g_copy(mdm->priv->provider_code, "46001");
    lib3g_copy(mdm->priv->ip_tty, "/var/dev/ttyUSB0");
    options({"dial", "--username=card", "--password=card"});
    param_get(par);
    EXPECT_EQ(pppd_cfg(1), "name none\nipcp-accept-remote\nipcp-accept-local\n"
                           "user card\npassword card\n"
                           "connect \"celld connect_ext_chat --tty=/var/dev/ttyUSB0\"\n"
                           "noipdefault 1\n0.0.0.0:10.10.99.99\nlock\nnovj\nnovjccomp\n"
                           "noauth\nusepeerdns\nifname ppp3g0\n/var/dev/ttyUSB0\n");
    struct stat st;
    ASSERT_EQ(stat(box.path("/var/3gppp/pppd.cfg").c_str(), &st), 0);
    // The file holds the password in clear text, so its mode admits the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// pppd opens the data port the file names: a port that is not the character
// device sysfs names for it is never written there.
TEST_F(ParamTest, PppdFileRefusesAPortSysfsDoesNotName)
{
    // The path stays the same but now leads to a second pty, whose device number differs from that
    // of the port SetUp registered.
    Pty other;
    unlink(box.path("/var/dev/ttyUSB0").c_str());
    box.link("/var/dev/ttyUSB0", other.slave());
    lib3g_copy(mdm->priv->ip_tty, "/var/dev/ttyUSB0");
    EXPECT_EQ(param_product_pppd_cfg(par, 0), -1);
    EXPECT_NE(access(box.path("/var/3gppp/pppd.cfg").c_str(), F_OK), 0);
}

// Built with CELLD_PPP_SCRIPTS (OpenWrt), the options file names celld's own
// pppd hooks; built without it, pppd runs the global /etc/ppp/ip-up.
TEST_F(ParamTest, PppdFileNamesOwnHooksWhenBuiltSo)
{
    lib3g_copy(mdm->priv->ip_tty, "/var/dev/ttyUSB0");
    EXPECT_EQ(pppd_cfg(0).find("-script"), std::string::npos);
    const char *saved = g_param_ppp_scripts;
    g_param_ppp_scripts = "/usr/lib/celld";
    std::string cfg = pppd_cfg(0);
    // The pointer is global and outlives this test, so it is put back as soon as the file has been
    // produced.
    g_param_ppp_scripts = saved;
    EXPECT_NE(cfg.find("usepeerdns\nip-up-script " + box.path("/usr/lib/celld/ip-up") +
                       "\nip-down-script " + box.path("/usr/lib/celld/ip-down") + "\nifname ppp3g0\n"),
              std::string::npos)
        << cfg;
}

// An idle of -1 becomes 3600 seconds, while 0 or no value writes no idle line. Demand dialling
// needs the value "1": with "yes" the connect line stays commented out.
TEST_F(ParamTest, PppdFileConditions)
{
    lib3g_copy(mdm->priv->ip_tty, "/var/dev/ttyUSB2");
    struct {
        const char *name;
        std::vector<std::string> opts;
        int chat_in_pppd;
        std::vector<std::string> present;
        std::vector<std::string> absent;
    } cases[] = {
        {"idle -1", {"--idle=-1"}, 0, {"idle 3600\n"}, {}},
        {"idle 0", {"--idle=0"}, 0, {}, {"idle "}},
        {"idle empty", {}, 0, {"#connect \"celld connect\"\n"}, {"idle ", "user ", "password "}},
        {"demand yes", {"--demand=yes"}, 0, {"#connect \"celld connect\"\n"}, {"demand\n"}},
        {"demand 1", {"--demand=1"}, 0,
         {"demand\ndefaultroute\nconnect \"celld connect\"\nnoipdefault 1\n"}, {"#connect"}},
        {"chat by pppd without the daemon", {}, 1,
         {"connect \"chat -f " + box.path("/var/3gppp/chat.script") + " \"\n"}, {"connect_ext"}},
    };
    for (const auto &c : cases) {
        // Options that are absent keep their values, so without this reset one case would carry
        // over into the next.
        param_init(par);
        std::vector<std::string> words{"dial"};
        words.insert(words.end(), c.opts.begin(), c.opts.end());
        options(words);
        std::string cfg = pppd_cfg(c.chat_in_pppd);
        for (const auto &p : c.present)
            EXPECT_NE(cfg.find(p), std::string::npos) << c.name << ": " << cfg;
        for (const auto &a : c.absent)
            EXPECT_EQ(cfg.find(a), std::string::npos) << c.name << ": " << cfg;
        EXPECT_EQ(cfg.substr(cfg.size() - 31), "ifname ppp3g0\n/var/dev/ttyUSB2\n") << c.name;
    }
}

// The values are set directly in storage. A space brings quotes around the word, a quote or
// backslash gets a backslash before it, and a line end becomes \012, so the text after it cannot
// start a line of its own.
TEST_F(ParamTest, PppdCredentialsCannotAddOptions)
{
    lib3g_copy(par->val.username, "a b");
    lib3g_copy(par->val.password, "p\"w#\\");
    std::string cfg = pppd_cfg(0);
    EXPECT_NE(cfg.find("user \"a b\"\npassword \"p\\\"w#\\\\\"\n"), std::string::npos) << cfg;
    lib3g_copy(par->val.password, "x\nplugin evil.so");
    cfg = pppd_cfg(0);
    EXPECT_NE(cfg.find("password \"x\\012plugin evil.so\"\n"), std::string::npos) << cfg;
    EXPECT_EQ(cfg.find("\nplugin"), std::string::npos);
}

TEST_F(ParamTest, PppdFileWithTheDebugFlag)
{
    // An empty file is enough: its presence adds "-v -s" to the chat command and a logfile line
    // after noauth.
    box.write("/var/3g_debug", "");
    std::string cfg = pppd_cfg(1);
    EXPECT_NE(cfg.find("connect \"chat -f " + box.path("/var/3gppp/chat.script") + " -v -s\"\n"),
              std::string::npos);
    EXPECT_NE(cfg.find("novjccomp\nnoauth\nlogfile   " + box.path("/dev/console") + "\nusepeerdns\n"),
              std::string::npos);
}

TEST_F(ParamTest, HotplugNotifyClearsTheDaemonsParameters)
{
    mngr_t *saved = mn;
    // The function takes no param_t and works on the manager in the global mn. It has to be
    // restored before TearDown frees root, or mn would be left dangling.
    mn = root;
    options({"dial", "--apn=x"});
    // A nonzero argument is handed back and the parameters stay; 0 clears them.
    EXPECT_EQ(param_for_hotplug_notify(7), 7);
    EXPECT_EQ(get("apn"), "x");
    EXPECT_EQ(param_for_hotplug_notify(0), 0);
    EXPECT_EQ(get("apn"), "");
    mn = saved;
}
