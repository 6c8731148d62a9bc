// Option reading, splitting and joining command texts, help entries, registry.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/cdmg.h"

namespace {

// Builds a writable, null-terminated argument vector for calls that take char **. The pointers
// lead into the strings in store, so store must not change once argv is filled, and the object
// must outlive each use of v().
struct Words {
    std::vector<std::string> store;
    std::vector<char *> argv;
    explicit Words(std::initializer_list<const char *> w) : store(w.begin(), w.end())
    {
        // Taking the addresses is sound here because store already has its final size; a string
        // added later could move the others and leave argv dangling.
        for (auto &s : store)
            argv.push_back(&s[0]);
        argv.push_back(nullptr);
    }
    char **v() { return argv.data(); }
};

// Gives the tests that use the registry a known start. The on-daemon and stop flags outlive a
// test, and both change which commands a lookup finds, so they are cleared before and after each
// test.
class Framework : public ::testing::Test {
protected:
    void SetUp() override
    {
        cdmg_init(timer_set, timer_del, timer_handler, CDMG_DAEMON_PATH);
        cdmg_set_on_daemon(0);
        cdmg_set_stop(0);
    }
    void TearDown() override
    {
        cdmg_set_on_daemon(0);
        cdmg_set_stop(0);
    }
};

// One option lookup: size is the capacity handed to the call and must not exceed the 64 bytes of
// the buffer in the test.
struct ArgCase {
    std::vector<const char *> words;
    const char *key;
    int size;
    int found;
    const char *value;
};

// The first row shows how a quoted value spans words: ab is taken, the quote is dropped, c
// follows, the word boundary becomes a blank, d follows, and the closing quote ends the value, so
// e is lost and "abc d" remains. With size 5, "internet" is cut to the four characters "inte" plus
// the terminator. If an option is repeated, the first one wins.
TEST(GetArg, Table)
{
    const ArgCase cases[] = {
        {{"dial", "--apn=ab\"c", "d\"e"}, "apn", 64, 1, "abc d"},
        {{"dial", "--apn=ab\"c d\"e"}, "apn", 64, 1, "abc d"},
        {{"usbswitch", "-s"}, "s", 64, 1, ""},
        {{"usbswitch", "-sx"}, "s", 64, 0, ""},
        {{"x", "--name"}, "name", 64, 1, ""},
        {{"x", "--names=1"}, "name", 64, 0, ""},
        {{"x", "--apn=internet"}, "apn", 5, 1, "inte"},
        {{"x", "--a=1=2"}, "a", 64, 1, "1=2"},
        {{"x", "", "--apn=late"}, "apn", 64, 0, ""},  // the scan ends at an empty word
        {{"x", "--apn=\"open"}, "apn", 64, 1, "open"},  // an unterminated quote ends with the words
        {{"x", "--apn=\"a", "b", "c\""}, "apn", 64, 1, "a b c"},
        {{"x", "--pin=1", "--pin=2"}, "pin", 64, 1, "1"},
    };
    for (const ArgCase &c : cases) {
        std::vector<std::string> s(c.words.begin(), c.words.end());
        std::vector<char *> argv;
        for (auto &w : s)
            argv.push_back(&w[0]);
        argv.push_back(nullptr);
        char val[64];
        // With no zero byte in the buffer beforehand, an expected "" proves that the call itself
        // wrote the terminator, also when the option is not found.
        memset(val, 'Z', sizeof val);
        EXPECT_EQ(c.found, cdmg_get_arg(argv.data(), c.key, val, c.size)) << c.words[1];
        EXPECT_STREQ(c.value, val) << c.words[1];
        // A null buffer of size 0 asks only whether the option is present, and the answer must be
        // the same as with a buffer.
        EXPECT_EQ(c.found, cdmg_get_arg(argv.data(), c.key, nullptr, 0)) << c.words[1];
    }
}

TEST(SplitJoin, SplitsAtBlanksOutsideQuotes)
{
    char text[] = " dial  --apn=x";
    char *argv[CDMG_ARGV_SIZE];
    // Starts at a value that no split gives, so the check below proves that argc was written.
    int argc = -1;
    EXPECT_EQ(2, cdmg_cmd_to_argv(text, &argc, argv));
    ASSERT_EQ(2, argc);
    EXPECT_STREQ("dial", argv[0]);
    EXPECT_STREQ("--apn=x", argv[1]);
    EXPECT_EQ(nullptr, argv[2]);

    // A tab separates words like a blank, and the newline ends the command, which leaves three
    // words. The quotes stay in the word here; cdmg_get_arg is what strips them.
    char quoted[] = "chat\t--tty=\"a b\" AT\nignored words";
    EXPECT_EQ(3, cdmg_cmd_to_argv(quoted, &argc, argv));
    EXPECT_STREQ("--tty=\"a b\"", argv[1]);
    EXPECT_STREQ("AT", argv[2]);

    char empty[] = "   ";
    EXPECT_EQ(0, cdmg_cmd_to_argv(empty, &argc, argv));
    EXPECT_EQ(nullptr, argv[0]);
}

TEST(SplitJoin, RefusesMoreWordsThanTheVectorHolds)
{
    std::string t;
    // 63 words are the limit, because argv[63] is needed for the terminating null.
    for (int i = 0; i < 63; i++)
        t += " w";
    std::vector<char> fit(t.begin(), t.end());
    fit.push_back('\0');
    char *argv[CDMG_ARGV_SIZE];
    int argc = 0;
    EXPECT_EQ(63, cdmg_cmd_to_argv(fit.data(), &argc, argv));
    EXPECT_EQ(nullptr, argv[63]);

    // The 64th word makes the call fail as a whole: argc, still 63 from the call before, goes back
    // to 0 and argv[0] to null, so a caller never sees a partial vector.
    t += " w";
    std::vector<char> over(t.begin(), t.end());
    over.push_back('\0');
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, cdmg_cmd_to_argv(over.data(), &argc, argv));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, argc);
    EXPECT_EQ(nullptr, argv[0]);
}

TEST(SplitJoin, JoinDropsDaemonFlagsAndCuts)
{
    Words w{"dial", "-s", "--apn=x", "-d"};
    char buf[64];
    cdmg_argv_to_cmd(4, w.v(), buf, sizeof buf);
    EXPECT_STREQ("  dial  --apn=x", buf);
    // Eight bytes hold the seven characters "  dial " and the terminator.
    char small[8];
    cdmg_argv_to_cmd(4, w.v(), small, sizeof small);
    EXPECT_STREQ("  dial ", small);
}

// The second argument picks the form: 0 gives name and help text, 1 adds flags, time-out and
// arguments.
TEST_F(Framework, HelpEntryBriefAllAndCut)
{
    char buf[CDMG_HELP_ENTRY_SIZE];
    cdmg_help_entry(&__cdmg__desc_status, 0, buf, sizeof buf);
    EXPECT_STREQ("status\n   show the modem status\n", buf);
    cdmg_help_entry(&__cdmg__desc_testget, 1, buf, sizeof buf);
    EXPECT_STREQ("testget  un_show  is_get  is_asynch  timeout: 5\n"
                 "   Test the get function for asynch mode\n   \targs:--sleep=x\n",
                 buf);
    cdmg_help_entry(&__cdmg__desc_switch_end, 1, buf, sizeof buf);
    EXPECT_STREQ("switch_end  inner  run_at_daemon  un_show\n", buf);

    // A help line breaks after 158 characters. Inside a word a hyphen marks the break, so 200
    // characters become 158 plus "-" and then 42.
    std::string line(200, 'x');
    // A copy, so that changing help leaves the registry entry as it was for other tests.
    cdmg_desc_t d = __cdmg__desc_status;
    d.help = line.c_str();
    cdmg_help_entry(&d, 0, buf, sizeof buf);
    EXPECT_EQ("status\n   " + std::string(158, 'x') + "-\n   " + std::string(42, 'x') + "\n",
              std::string(buf));

    // Here the 158th character is the blank after 157 y, so the line breaks there without a
    // hyphen. Carriage returns vanish, and each newline starts a new indented line.
    std::string blank = std::string(157, 'y') + " " + std::string(10, 'z') + "\r\nnext\n\rlast";
    d.help = blank.c_str();
    cdmg_help_entry(&d, 0, buf, sizeof buf);
    EXPECT_EQ("status\n   " + std::string(157, 'y') + " \n   " + std::string(10, 'z') +
                  "\n   next\n   last\n",
              std::string(buf));

    std::string huge(5000, 'q');
    d.help = huge.c_str();
    int n = cdmg_help_entry(&d, 0, buf, sizeof buf);
    EXPECT_LT(n, (int)sizeof buf);
    // Even a cut text ends with a newline, and n counts the characters without the terminator.
    EXPECT_EQ('\n', buf[n - 1]);
}

TEST_F(Framework, RegistryOrderFlagsAndState)
{
    int n = 0;
    for (const cdmg_desc_t *d = cdmg_first(); d; d = d->next, n++) {
        // The extra byte brings the terminator of the magic text into the comparison.
        EXPECT_EQ(0, memcmp(d->magic, CDMG_MAGIC, CDMG_MAGIC_LEN + 1)) << d->name;
        EXPECT_EQ(&g_cdmg_desc[n], d);
        EXPECT_STREQ("", d->rpath);
        EXPECT_EQ(0, d->pid);
        EXPECT_EQ(0u, d->timer);
        if (n > 0) {
            // Compares addresses, not text: both paths are empty, but neighbouring entries must
            // not share storage.
            EXPECT_NE(g_cdmg_desc[n - 1].rpath, d->rpath);
        }
    }
    // The count, the first and last names and the index of help are fixed here, so adding,
    // removing or moving a command means updating them.
    EXPECT_EQ(80, n);
    EXPECT_STREQ("switch_end", cdmg_first()->name);
    EXPECT_STREQ("timer", cdmg_last()->name);
    EXPECT_EQ(CDMG_IDX_help, 70);

    // The letters stand for the fields checked in the loop below, in this order: run_at_daemon,
    // inner, un_show, is_get, is_asynch and timeout.
    struct Row { const cdmg_desc_t *d; int D, I, U, G, A, T; };
    const Row rows[] = {
        {&__cdmg__desc_switch_end, 1, 1, 1, 0, 0, 0},
        {&__cdmg__desc_connect_ext_chat, 0, 0, 1, 1, 1, 60},
        {&__cdmg__desc_connect_chat, 0, 0, 1, 1, 1, 10},
        {&__cdmg__desc_default, 0, 0, 0, 1, 1, 5},
        {&__cdmg__desc_daemon_is_stop, 0, 0, 1, 1, 0, 1},
        {&__cdmg__desc_cdmg_get_is_end, 1, 0, 1, 0, 0, 0},
        {&__cdmg__desc_timer, 1, 0, 0, 0, 0, 0},
        {&__cdmg__desc_wandump, 0, 0, 0, 1, 0, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(r.D, r.d->run_at_daemon) << r.d->name;
        EXPECT_EQ(r.I, r.d->inner) << r.d->name;
        EXPECT_EQ(r.U, r.d->un_show) << r.d->name;
        EXPECT_EQ(r.G, r.d->is_get) << r.d->name;
        EXPECT_EQ(r.A, r.d->is_asynch) << r.d->name;
        EXPECT_EQ(r.T, r.d->timeout) << r.d->name;
    }
}

// A lookup depends on the on-daemon and stop flags as well as on the name. A second argument of 1
// accepts get commands only.
TEST_F(Framework, LookupInnerGetOnlyAndStop)
{
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, cdmg_find_cmd("switch_end", 0));  // inner: daemon only
    EXPECT_EQ(nullptr, cdmg_find_cmd("timer", 1));       // not a get
    EXPECT_EQ(nullptr, cdmg_find_cmd("nosuch", 0));
    EXPECT_EQ(nullptr, cdmg_find_cmd(nullptr, 0));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("No cmd:switch_end\n"));
    EXPECT_NE(std::string::npos, out.find("No cmd:nosuch\n"));
    EXPECT_EQ(0u, out.find("["));
    EXPECT_EQ(&__cdmg__desc_timerdump, cdmg_find_cmd("timerdump", 1));

    cdmg_set_on_daemon(1);
    EXPECT_EQ(&__cdmg__desc_switch_end, cdmg_find_cmd("switch_end", 0));
    // While stopped, hotplug is refused with "Stop!" rather than "No cmd", but start and
    // daemon_is_stop are still found.
    cdmg_set_stop(1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(nullptr, cdmg_find_cmd("hotplug", 0));
    EXPECT_EQ(&__cdmg__desc_start, cdmg_find_cmd("start", 0));
    EXPECT_EQ(&__cdmg__desc_daemon_is_stop, cdmg_find_cmd("daemon_is_stop", 1));
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("Stop!\n"));
    EXPECT_EQ(std::string::npos, out.find("No cmd"));
}

TEST_F(Framework, CallCmdUnknownWord)
{
    // The command exists but is an inner one, so off the daemon it is reported just like an
    // unknown name.
    Words w{"switch_end"};
    testing::internal::CaptureStdout();
    EXPECT_EQ(-1, cdmg_call_cmd(1, w.v()));
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(std::string::npos, out.find("]: No cmd:switch_end\n'switch_end' is not the supported sub command!\n"));
}

// On the daemon the last argument decides between the two results for the same words; off it, help
// is run locally.
TEST_F(Framework, DispatchOnTheDaemon)
{
    Words w{"timer", "--token=x"};
    cdmg_set_on_daemon(1);
    EXPECT_EQ(CDMG_FORK_DAEMON, __cdmg_fork(2, w.v(), 0, nullptr, nullptr, 0));
    EXPECT_EQ(CDMG_FORK_GET_ACTION, __cdmg_fork(2, w.v(), 0, nullptr, nullptr, 1));
    cdmg_set_on_daemon(0);
    Words local{"help", "--all"};
    EXPECT_EQ(CDMG_FORK_LOCAL, __cdmg_fork(2, local.v(), 0, nullptr, nullptr, 0));
}

}  // namespace
