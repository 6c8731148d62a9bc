// The dial state machine and pppd's callbacks in the daemon: states, retry
// back-off, stale reports, DNS servers of a link, the delay and demand
// watchdog timers. The daemon's root is built in the test process; the
// upper module is a datagram socket of the test.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#include "core/mngr.h"
#include "dial/internal.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "modem/modem.h"
#include "support/sandbox.h"

namespace {

// Drives the dial state machine inside the test process. Command texts go through run() to the
// daemon's handlers, which change dial->stat, arm timers and send datagrams to the socket bound by
// the fixture; the tests then look at the state, the timer list and texts(). A fake ifconfig
// script decides what the interface looks like. Timer time stands still until a test adds to g_now
// and calls timer_handler.
const char IF_UP[] =
    "#!/bin/sh\n"
    "echo \"$1    Link encap:Point-to-Point Protocol\"\n"
    "echo \"          inet addr:10.64.1.2  P-t-P:10.64.64.64  Mask:255.255.255.255\"\n"
    "echo \"          UP POINTOPOINT RUNNING NOARP MULTICAST  MTU:1500  Metric:1\"\n";
// The interface is there but not UP: pppd has not finished the link's
// negotiation.
const char IF_DOWN[] =
    "#!/bin/sh\n"
    "echo \"$1    Link encap:Point-to-Point Protocol\"\n"
    "echo \"          POINTOPOINT NOARP MULTICAST  MTU:1500  Metric:1\"\n";
// SetUp installs this one, so a test has no link until it puts another script in its place.
const char IF_NONE[] = "#!/bin/sh\necho \"ifconfig: $1: error fetching interface information\" >&2\nexit 1\n";

// Seconds as the timer code sees them. The value carries over from one test to the next, so only
// differences matter.
long g_now = 1000000;
long fake_clock(void) { return g_now; }

class Dial : public ::testing::Test {
protected:
    void SetUp() override
    {
        sb.tool("ifconfig", IF_NONE);
        // Non-blocking, so that texts() stops when the queue is empty instead of hanging.
        notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::string p = sb.path("/var/3gppp/unix_socket_3g_msg_notify");
        strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
        ASSERT_EQ(0, bind(notify, reinterpret_cast<sockaddr *>(&a), sizeof a));
        // Set before mngr_start, so that a timer armed from there on is measured on the fake
        // clock.
        timer_set_clock(fake_clock);
        ASSERT_EQ(0, mngr_start(&mn, MNGR_SUB_ALL));
        mn->is_daemon = 1;
        cdmg_set_on_daemon(1);
        ASSERT_NE(nullptr, mn->dial);
        dial = mn->dial;
        ready_modem();
    }
    void TearDown() override
    {
        // The timer list does not belong to the root. A timer left in it would outlive the objects
        // of this test and show up in tick() or count() of the next one.
        timer_del_all();
        cdmg_set_on_daemon(0);
        mngr_free(mn);
        mn = nullptr;
        close(notify);
    }

    // Puts the modem in the state in which a dial or a retry may start. A test calls it again with
    // another registration value to take that readiness away while the PIN stays ready.
    void ready_modem(const char *reg = MODEM_REG_HOME)
    {
        mn->mdm->status = 1;
        strcpy(mn->mdm->priv->pininfo, MODEM_PIN_READY);
        strcpy(mn->mdm->priv->reginfo, reg);
        mn->mdm->priv->hangup_busy = 1;  // no hang-up tasks in a unit test
    }

    // Runs "<cmd> <opts>" as the daemon runs a received command text.
    void run(const std::string &text) { cdmg_run_cmd(text.substr(0, text.find(' ')).c_str(),
                                                      text.find(' ') == std::string::npos
                                                          ? ""
                                                          : text.substr(text.find(' ') + 1).c_str()); }

    // Takes the waiting messages off the socket, one datagram per string, in the order they were
    // sent. A second call returns only what came since, so a check also consumes what it checks.
    std::vector<std::string> texts()
    {
        std::vector<std::string> out;
        char buf[256];
        ssize_t n;
        while ((n = recv(notify, buf, sizeof buf, 0)) > 0)
            out.emplace_back(buf, (size_t)n);
        return out;
    }

    // The tick value of the first timer with this token, or -1 when no such timer is armed.
    int tick(const char *token)
    {
        for (const timer_3g_t *t = timer_first(); t; t = t->next)
            if (!strcmp(t->token, token))
                return t->tick;
        return -1;
    }

    // Shows that arming a timer again replaces the old one; tick() alone would not notice a second
    // entry.
    int count(const char *token)
    {
        int n = 0;
        for (const timer_3g_t *t = timer_first(); t; t = t->next)
            n += !strcmp(t->token, token);
        return n;
    }

    Sandbox sb;
    int notify = -1;
    dial_mngr_t *dial = nullptr;
};

TEST_F(Dial, RetriesBackOffUpToThirtySeconds)
{
    // The wait starts at 1 second and grows by 4 with each failure; after 29 the next step would
    // be 33 and is cut to 30.
    for (int want : {1, 5, 9, 13, 17, 21, 25, 29, 30, 30}) {
        // The dialfail of the previous round left the state at UNDAIL, so a new dial is simulated
        // before the next failure.
        change_dial_stat(dial->stat, DAIL_STAT_DAILING);
        run("dialfail");
        EXPECT_EQ(want, tick("dial_mngr_process_againdial_timer"));
        EXPECT_EQ(1, count("dial_mngr_process_againdial_timer"));
        EXPECT_EQ(DAIL_STAT_UNDAIL, dial->stat->stat);
        // The upper module hears "dialwaiting" when a retry is armed, and "dialfail" further down
        // when none will follow.
        EXPECT_EQ(std::vector<std::string>{"dialwaiting"}, texts());
    }
    // Not ready, or an undial pending: no retry.
    dial->undial_flag = 1;
    run("dialfail");
    // The last round of the loop left a retry armed, so -1 also shows that this dialfail removed
    // it.
    EXPECT_EQ(-1, tick("dial_mngr_process_againdial_timer"));
    EXPECT_TRUE(texts().empty());
    dial->undial_flag = 0;
    ready_modem(MODEM_REG_SEARCHING);
    run("dialfail");
    EXPECT_EQ(-1, tick("dial_mngr_process_againdial_timer"));
    EXPECT_EQ(std::vector<std::string>{"dialfail"}, texts());
}

// The WAN policy's redial of a lost link and the retry of a failed dial
// count on one back-off: a redial's failure waits the next step, not the
// first one again (the two used to stack, each with its own count).
TEST_F(Dial, TheRedialAndTheRetryShareOneBackOff)
{
    EXPECT_EQ(1, dial_mngr_backoff_next());
    EXPECT_EQ(5, dial_mngr_backoff_next());
    change_dial_stat(dial->stat, DAIL_STAT_DAILING);
    run("dialfail");
    EXPECT_EQ(9, tick("dial_mngr_process_againdial_timer"));
    EXPECT_EQ(13, dial_mngr_backoff_next());
    // A dial asked for from outside the policy, or an undial, starts again.
    run("dial --delay=100");
    run("dialfail");
    EXPECT_EQ(1, tick("dial_mngr_process_againdial_timer"));
    EXPECT_EQ(5, dial_mngr_backoff_next());
    run("undial");
    EXPECT_EQ(1, dial_mngr_backoff_next());
    texts();
}

TEST_F(Dial, ReportsOfAnOlderDialAreIgnored)
{
    // Reports carrying another id than 7 must leave the state at DAILING. 4294967303 is 2^32 + 7,
    // which would pass for 7 if it were cut to 32 bits.
    dial->dial_id = 7;
    struct {
        const char *text;
        int stat;
    } cases[] = {
        {"dialfail --dialid=6", DAIL_STAT_DAILING},
        {"undialok --dialid=6", DAIL_STAT_DAILING},
        {"demandok --dialid=6", DAIL_STAT_DAILING},
        {"dial_mngr_dial_chat_end -1 --dialid=6", DAIL_STAT_DAILING},
        // Forged ids: empty, bare, signed, non-numeric, too long, wrapped.
        {"undialok --dialid=", DAIL_STAT_DAILING},
        {"undialok --dialid", DAIL_STAT_DAILING},
        {"undialok --dialid=-7", DAIL_STAT_DAILING},
        {"undialok --dialid=+7", DAIL_STAT_DAILING},
        {"undialok --dialid=7x", DAIL_STAT_DAILING},
        {"undialok --dialid=000000000007", DAIL_STAT_DAILING},
        {"dialfail --dialid=4294967303", DAIL_STAT_DAILING},
        {"undialok --dialid=7", DAIL_STAT_UNDAIL},
    };
    for (const auto &c : cases) {
        change_dial_stat(dial->stat, DAIL_STAT_DAILING);
        run(c.text);
        EXPECT_EQ(c.stat, dial->stat->stat) << c.text;
    }
    // Read once after the loop: the single message belongs to the last case, so the ignored
    // reports were silent as well.
    EXPECT_EQ(std::vector<std::string>{"undialok"}, texts());
}

// The wait tasks' reports carry their pid: one that is not the task of its
// slot (ended, killed, or the other wait's) is stale, and the end taken
// clears the slot, so that the same end is never taken twice.
TEST_F(Dial, ReportsOfAnotherTaskAreIgnored)
{
    dial->dial_id = 7;
    mn->do_demand_wait = 4242;
    dial->undial_pid = 4343;
    struct {
        const char *text;
        int stat;
        int undial_pid;
    } cases[] = {
        {"dialfail --dialid=7 --pid=4141", DAIL_STAT_DAILING, 4343},
        {"demandok --dialid=7 --pid=4343", DAIL_STAT_DAILING, 4343},
        {"undialok --dialid=7 --pid=4242", DAIL_STAT_DAILING, 4343},
        {"undialok --dialid=7 --pid=", DAIL_STAT_DAILING, 4343},
        {"undialok --dialid=7 --pid=4343", DAIL_STAT_UNDAIL, 0},
        {"undialok --dialid=7 --pid=4343", DAIL_STAT_DAILING, 0},
    };
    for (const auto &c : cases) {
        change_dial_stat(dial->stat, DAIL_STAT_DAILING);
        run(c.text);
        EXPECT_EQ(c.stat, dial->stat->stat) << c.text;
        EXPECT_EQ(c.undial_pid, dial->undial_pid) << c.text;
        EXPECT_EQ(4242, mn->do_demand_wait) << c.text;
    }
    EXPECT_EQ(std::vector<std::string>{"undialok"}, texts());
}

TEST_F(Dial, LateFailureDoesNotTouchALinkThatIsUp)
{
    // dial_mngr_fix_stat turns DAILED into UNDAIL when the interface is not UP, so the script and
    // the state are made to agree.
    sb.tool("ifconfig", IF_UP);
    change_dial_stat(dial->stat, DAIL_STAT_DAILED);
    run("dialfail");
    EXPECT_EQ(DAIL_STAT_DAILED, dial->stat->stat);
    EXPECT_EQ(-1, tick("dial_mngr_process_againdial_timer"));
    EXPECT_TRUE(texts().empty());
}

TEST_F(Dial, LinkUpCarriesOnlyIpv4DnsServers)
{
    // The two addresses are judged separately. A refused one leaves its place empty and the comma
    // stays, so the second address keeps its position. A quoted value arrives as one word and is
    // refused whole, not cut at the space. A leading zero is accepted and passed on unchanged.
    struct {
        const char *opts;
        const char *text;
    } cases[] = {
        {"--dns1=10.0.0.1 --dns2=10.0.0.2", "linkup dnsserver=10.0.0.1,10.0.0.2"},
        {"--dns1=10.0.0.1 --dns2=1.2.3.4;reboot", "linkup dnsserver=10.0.0.1,"},
        {"--dns1=256.1.1.1 --dns2=1.2.3", "linkup dnsserver=,"},
        {"--dns1=\"1.1.1.1 --x\" --dns2=01.2.3.4", "linkup dnsserver=,01.2.3.4"},
        {"", "linkup dnsserver=,"},
    };
    for (const auto &c : cases) {
        change_dial_stat(dial->stat, DAIL_STAT_DAILING);
        run(std::string("linkup ") + c.opts);
        EXPECT_EQ(DAIL_STAT_DAILED, dial->stat->stat);
        EXPECT_EQ(std::vector<std::string>{c.text}, texts()) << c.opts;
    }
    for (const char *bad : {"", "1.2.3", "1.2.3.4.5", "1..2.3", "1.2.3.4 ", "a.b.c.d", "1234.1.1.1"})
        EXPECT_EQ(0, dial_is_ipv4(bad)) << bad;
    EXPECT_EQ(1, dial_is_ipv4("255.255.255.255"));
}

TEST_F(Dial, LinkUpWhileAnUndialIsPendingTakesTheLinkDown)
{
    change_dial_stat(dial->stat, DAIL_STAT_DAILING);
    // While the dial is still under way the undial is only noted in undial_flag; the state does
    // not move yet.
    run("undial");
    EXPECT_EQ(1, dial->undial_flag);
    EXPECT_EQ(DAIL_STAT_DAILING, dial->stat->stat);
    run("linkup --dns1=10.0.0.1 --dns2=10.0.0.2");
    // The link-up uses up the flag and goes straight to UNDAILING, and the upper module is not
    // told of a link that is about to end.
    EXPECT_EQ(0, dial->undial_flag);
    EXPECT_EQ(DAIL_STAT_UNDAILING, dial->stat->stat);
    EXPECT_TRUE(texts().empty());
}

TEST_F(Dial, LinkDownByMode)
{
    change_dial_stat(dial->stat, DAIL_STAT_DAILED);
    // In demand mode the link may come back by itself, so a link-down is reported as "demanddown"
    // and the state stays DAILED.
    dial->demand = 1;
    run("linkdown");
    EXPECT_EQ(DAIL_STAT_DAILED, dial->stat->stat);
    dial->demand = 0;
    run("linkdown");
    EXPECT_EQ(DAIL_STAT_UNDAIL, dial->stat->stat);
    EXPECT_EQ((std::vector<std::string>{"demanddown", "linkdown"}), texts());
    // Nothing dialled: an undial answers at once.
    run("undial");
    EXPECT_EQ(std::vector<std::string>{"undialok"}, texts());
}

TEST_F(Dial, DelayedRequestWaitsAndASecondOneReplacesIt)
{
    run("dial --delay=10 --apn=internet");
    EXPECT_EQ(10, tick("dail_mngr_delay_timer"));
    EXPECT_EQ(DAIL_STAT_UNDAIL, dial->stat->stat);
    // The new request takes over both the timer and the stored delay, so 10 becomes 3 and one
    // timer remains.
    run("dial --delay=3");
    EXPECT_EQ(1, count("dail_mngr_delay_timer"));
    EXPECT_EQ(3, tick("dail_mngr_delay_timer"));
    EXPECT_EQ(3, dial->delay);
    // Not registered: the request is kept, nothing is started.
    timer_del_all();
    ready_modem(MODEM_REG_NOT_REGISTERED);
    run("dial --delay=3 --apn=other");
    EXPECT_EQ(-1, tick("dail_mngr_delay_timer"));
    EXPECT_STREQ("--delay=3", dial->argv[1]);
    EXPECT_EQ(DAIL_STAT_UNDAIL, dial->stat->stat);
    EXPECT_TRUE(texts().empty());
    // A value that could become more than one in the chat script is refused
    // with a clear "dialfail"; the stored request stays as it was.
    ready_modem();
    // The quotes keep "my apn" together as one word, so the space reaches the check inside the
    // value.
    run("dial --apn=\"my apn\"");
    EXPECT_EQ(std::vector<std::string>{"dialfail"}, texts());
    EXPECT_STREQ("--apn=other", dial->argv[2]);
}

TEST_F(Dial, StateIsFixedFromTheInterface)
{
    // An interface that is not UP is no dialled link.
    struct {
        // age is the number of seconds the state has lasted. UNDAIL and DAILED follow the
        // interface at once. The two passing states get time first: with no interface DAILING is
        // kept at 5 seconds and dropped at 21, and UNDAILING is kept at 3, while at 6 it becomes
        // DAILED or UNDAIL by what the interface shows.
        int from;
        long age;
        const char *iface;
        int to;
    } cases[] = {
        {DAIL_STAT_DAILING, 21, IF_NONE, DAIL_STAT_UNDAIL},
        {DAIL_STAT_DAILING, 5, IF_NONE, DAIL_STAT_DAILING},
        {DAIL_STAT_UNDAIL, 0, IF_UP, DAIL_STAT_DAILED},
        {DAIL_STAT_UNDAIL, 0, IF_DOWN, DAIL_STAT_UNDAIL},
        {DAIL_STAT_DAILED, 0, IF_NONE, DAIL_STAT_UNDAIL},
        {DAIL_STAT_DAILED, 0, IF_DOWN, DAIL_STAT_UNDAIL},
        {DAIL_STAT_DAILING, 21, IF_DOWN, DAIL_STAT_UNDAIL},
        {DAIL_STAT_UNDAILING, 6, IF_UP, DAIL_STAT_DAILED},
        {DAIL_STAT_UNDAILING, 6, IF_DOWN, DAIL_STAT_UNDAIL},
        {DAIL_STAT_UNDAILING, 3, IF_NONE, DAIL_STAT_UNDAILING},
    };
    for (const auto &c : cases) {
        sb.tool("ifconfig", c.iface);
        change_dial_stat(dial->stat, c.from);
        // change_dial_stat stamps the state with the current time; moving the stamp back ages the
        // state without sleeping.
        dial->stat->stat_time.tv_sec -= c.age;
        dial_mngr_fix_stat(dial->stat);
        EXPECT_EQ(c.to, dial->stat->stat) << c.from << " " << c.age << " " << c.iface;
    }
}

// The link watch reads the interface as the state fix does: a link whose
// interface is no longer UP has ended.
TEST_F(Dial, LinkWatchEndsALinkWhoseInterfaceIsNotUp)
{
    sb.tool("ifconfig", IF_UP);
    change_dial_stat(dial->stat, DAIL_STAT_DAILING);
    run("linkup --dns1=10.0.0.1 --dns2=10.0.0.2");
    EXPECT_EQ(std::vector<std::string>{"linkup dnsserver=10.0.0.1,10.0.0.2"}, texts());
    // Six seconds are enough for the link watch to come due. This first pass finds the interface
    // UP and must change nothing and send nothing.
    g_now += 6;
    timer_handler();
    EXPECT_EQ(DAIL_STAT_DAILED, dial->stat->stat);
    EXPECT_TRUE(texts().empty());
    sb.tool("ifconfig", IF_DOWN);
    g_now += 6;
    timer_handler();
    EXPECT_EQ(DAIL_STAT_UNDAIL, dial->stat->stat);
    EXPECT_EQ(std::vector<std::string>{"linkdown"}, texts());
}

TEST_F(Dial, DemandWatchdogFiresOnceAndOnlyOnFailure)
{
    char reply[64];
    char line[] = "connect_end";
    char *argv[] = {line, nullptr};
    // Called directly and not through run(), because the answer in reply is what is checked.
    ASSERT_GT(__cdmg_cmd_connect_end(1, argv, reply, sizeof reply, 1), 0);
    EXPECT_STREQ("connectok", reply);
    EXPECT_EQ(60, tick("demandfail"));
    change_dial_stat(dial->stat, DAIL_STAT_DAILED);
    // Modem ready, no undial: the watchdog finds nothing to do.
    g_now += 61;
    timer_handler();
    EXPECT_EQ(DAIL_STAT_DAILED, dial->stat->stat);
    EXPECT_TRUE(texts().empty());
    // The modem lost its network: the dial ends and the upper module hears
    // "demandfail" once.
    __cdmg_cmd_connect_end(1, argv, reply, sizeof reply, 1);
    ready_modem(MODEM_REG_NOT_REGISTERED);
    g_now += 61;
    timer_handler();
    EXPECT_EQ(DAIL_STAT_UNDAIL, dial->stat->stat);
    // The order matters: the dial is ended first, then the failure is reported.
    EXPECT_EQ((std::vector<std::string>{"undialok", "demandfail"}), texts());
    // A link that comes up in demand mode cancels the watchdog.
    __cdmg_cmd_connect_end(1, argv, reply, sizeof reply, 1);
    dial->demand = 1;
    run("linkup --dns1=10.0.0.1 --dns2=10.0.0.2");
    EXPECT_EQ(-1, tick("demandfail"));
    // Undial pending: connect steps answer "undial".
    dial->undial_flag = 1;
    char start[] = "connect_start";
    char *sargv[] = {start, nullptr};
    __cdmg_cmd_connect_start(1, sargv, reply, sizeof reply, 1);
    EXPECT_STREQ("undial", reply);
    __cdmg_cmd_connect_end(1, argv, reply, sizeof reply, 1);
    EXPECT_STREQ("undial", reply);
}

}  // namespace
