// Timer ordering, deletion and handles, on a fake clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "framework/timer.h"

namespace {

// The tests move time by changing this value, so no test has to sleep.
long g_now = 1000;
long fake_clock(void) { return g_now; }
std::vector<std::string> g_ran;

// The handler is given the timer itself as data. The token is copied into a string, so g_ran does
// not depend on how long the timer lives.
void record(void *data)
{
    g_ran.push_back(static_cast<timer_3g_t *>(data)->token);
}

// The timer list and the clock are shared by all tests in the process, so both ends of a test
// empty the list, and TearDown also detaches the fake clock.
class Timers : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_now = 1000;
        g_ran.clear();
        timer_set_clock(fake_clock);
        timer_del_all();
    }
    void TearDown() override
    {
        timer_del_all();
        timer_set_clock(nullptr);
    }
};

// From 1000 the timers expire at 1005, 1005 and 1003. The handler returns the wait until the next
// expiry: 3 at first, then 2 at 1003. At 1013 both late timers run in the order they were set, and
// null says that none is left.
TEST_F(Timers, RunInExpiryThenInsertionOrder)
{
    timer_set(5, "first5", record, nullptr);
    timer_set(5, "second5", record, nullptr);
    timer_set(3, "three", record, nullptr);
    struct timeval *tv = timer_handler();
    ASSERT_NE(nullptr, tv);
    EXPECT_EQ(3, tv->tv_sec);
    g_now += 3;
    tv = timer_handler();
    EXPECT_EQ(std::vector<std::string>{"three"}, g_ran);
    ASSERT_NE(nullptr, tv);
    EXPECT_EQ(2, tv->tv_sec);
    g_now += 10;
    EXPECT_EQ(nullptr, timer_handler());
    EXPECT_EQ((std::vector<std::string>{"three", "first5", "second5"}), g_ran);
}

TEST_F(Timers, DeleteByTokenAndTickZero)
{
    timer_set(5, "switchdelay_timer", record, nullptr);
    timer_set(7, "other", record, nullptr);
    timer_set(9, "switchdelay_timer", record, nullptr);
    // A tick of 0 sets no timer: it deletes each one with this token and returns 0.
    EXPECT_EQ(0u, timer_set(0, "switchdelay_timer", record, nullptr));
    EXPECT_EQ(0u, timer_get("switchdelay_timer"));
    ASSERT_NE(nullptr, timer_first());
    EXPECT_STREQ("other", timer_first()->token);
    EXPECT_EQ(nullptr, timer_first()->next);
    // An empty or null token matches nothing, so "other" stays.
    timer_del_by_token("");
    timer_del_by_token(nullptr);
    EXPECT_NE(0u, timer_get("other"));
}

// A handle must not be reused for a later timer with the same token, whether the earlier one was
// deleted or has run.
TEST_F(Timers, StaleHandleNeverHitsANewerTimer)
{
    timer_handle_t old = timer_set(5, "a", record, nullptr);
    timer_del(old);
    timer_handle_t fresh = timer_set(5, "a", record, nullptr);
    EXPECT_NE(old, fresh);
    timer_del(old);
    EXPECT_EQ(fresh, timer_get("a"));

    timer_handle_t ran = timer_set(1, "b", record, nullptr);
    g_now += 1;
    timer_handler();
    timer_handle_t next = timer_set(1, "b", record, nullptr);
    timer_del(ran);
    EXPECT_EQ(next, timer_get("b"));
}

// The delete removes the timer set just before it, so one new timer remains. The token is read
// again after that delete, so the running timer must stay readable until its handler returns.
void rearm(void *data)
{
    timer_3g_t *t = static_cast<timer_3g_t *>(data);
    g_ran.push_back(t->token);
    timer_set(4, t->token, record, nullptr);
    timer_del_by_token(t->token);  // the running timer is not in the list any more
    timer_set(4, t->token, record, nullptr);
}

TEST_F(Timers, HandlerMayRearmItsOwnToken)
{
    timer_set(1, "again", rearm, nullptr);
    g_now += 1;
    struct timeval *tv = timer_handler();
    ASSERT_NE(nullptr, tv);
    EXPECT_EQ(4, tv->tv_sec);
    EXPECT_NE(0u, timer_get("again"));
    EXPECT_EQ(nullptr, timer_first()->next);
}

TEST_F(Timers, DumpLists)
{
    char buf[512];
    int n = timer_dump(buf, sizeof buf);
    EXPECT_STREQ("current time:1000, the timer list:\n", buf);
    // The returned length includes the terminator.
    EXPECT_EQ((int)strlen(buf) + 1, n);
    timer_set(2, "tok", nullptr, nullptr);
    timer_dump(buf, sizeof buf);
    std::string s(buf);
    EXPECT_NE(std::string::npos, s.find("0:[0x"));
    EXPECT_NE(std::string::npos, s.find(" token:tok,tick:2,expire:1002 func:0x0]\n"));
    EXPECT_EQ(nullptr, timer_3g_show(timer_first(), nullptr, 10));
    EXPECT_NE(nullptr, timer_3g_show(timer_first(), buf, sizeof buf));
    EXPECT_NE(std::string::npos, std::string(buf).find("Tn:<tok> Tk:2 Ep:1002 Ct:1000 Rmt:2"));
}

}  // namespace
