// The connection table, the 3G configuration and their notifications.
#include "wan_fixture.h"

using V = std::vector<std::string>;

TEST_F(WanTest, AddSetDelAndWhatReachesThePolicy)
{
    upper(" wanlinkinfo  --act=add --wanname=x --ifname=nas0");
    EXPECT_EQ(conn("x"), nullptr) << "3G disabled: the table is not kept";
    upper(" wancfginfo  --enable=1 --demand=1");
    EXPECT_EQ(texts(), V{"getconns"});
    // The alias wins over the interface for the 3G name.
    upper(" wanlinkinfo  --act=add --wanname=umts --ifname=3g-usb --wanalias=My3G --demand=0");
    EXPECT_STREQ(g_3g_wan_name, "umts");
    wan_conn_t *g3 = conn("umts");
    ASSERT_TRUE(g3);
    EXPECT_EQ(g3->demand, 1) << "a 3G connection takes the configured demand mode";
    EXPECT_EQ(g3->link, 0);
    upper(" wanlinkinfo  --act=add --wanname=dsl --ifname=nas0 --nexthop=10.0.0.1");
    EXPECT_EQ(st()->conns, conn("dsl")) << "newest first";
    // Unchanged link and DNS: no policy. 0 -> 1 with DNS: the policy sees
    // the previous state (link 0) and the check / dial follow.
    link("dsl", 0);
    EXPECT_EQ(take_calls(), V{});
    link("dsl", 1, " --dns=1.1.1.1,2.2.2.2");
    EXPECT_EQ(conn("dsl")->link, 1);
    EXPECT_STREQ(conn("dsl")->dns, "1.1.1.1,2.2.2.2");
    // "set" of a missing connection adds it unless --notadd=1.
    link("other", 0, " --notadd=1");
    EXPECT_EQ(conn("other"), nullptr);
    link("other", 0);
    EXPECT_NE(conn("other"), nullptr);
    upper(" wanlinkinfo  --act=del --wanname=other");
    EXPECT_EQ(conn("other"), nullptr);
    EXPECT_EQ(texts(), V{});
}

TEST_F(WanTest, AnUpdateSeriesRunsThePolicyOnceAtItsEnd)
{
    setup("", {"dsl"});
    link("dsl", 1, " --update=1");
    link("dsl", 0, " --update=1");
    link("dsl", 0, " --update=1");
    EXPECT_EQ(take_calls(), V{}) << "nothing while the series runs";
    // The dial manager's own 3G reports inside the series neither end it
    // nor run the policy.
    link3g(WAN_S_DIALWAITING);
    EXPECT_TRUE(st()->update);
    EXPECT_EQ(take_calls(), V{});
    link3g(WAN_S_DISCONNECTED);
    link("dsl", 0);
    EXPECT_EQ(take_calls(), V{"dial"}) << "no 3G up, no DSL up: dial, once";
}

TEST_F(WanTest, Configuration)
{
    upper(" wancfginfo  --enable=1 --manualdial=1 --autodial=1 --defaultwan=my-3g-backup-link --passwd=\"a b\"");
    EXPECT_EQ(st()->cfg.autodial, 0);
    EXPECT_STREQ(st()->cfg.defaultwan, "my-3g-backup-link") << "the whole field is read";
    EXPECT_STREQ(st()->cfg.passwd, "a b");
    upper(" wanlinkinfo  --act=add --wanname=ppp3g0 --wanalias=3G");
    texts();
    // Enabling again after a disable empties the table and asks again.
    upper(" wancfginfo  --enable=0");
    upper(" wancfginfo  --enable=1");
    EXPECT_EQ(st()->conns, nullptr);
    EXPECT_EQ(texts(), V{"getconns"});
    // A changed demand mode reaches the 3G connection.
    upper(" wanlinkinfo  --act=add --wanname=ppp3g0 --wanalias=3G");
    upper(" wancfginfo  --demand=1");
    EXPECT_EQ(conn("ppp3g0")->demand, 1);
    upper(" wancfginfo  --demand=0");
    EXPECT_EQ(conn("ppp3g0")->demand, 0);
}

TEST_F(WanTest, ReleasedRecordsLeaveNoReferenceBehind)
{
    setup("--defaultwan=ppp3g0", {"dsl"});
    link("dsl", 1, " --gateway=1");
    link3g(WAN_S_CONNECTED);
    EXPECT_EQ(st()->ntwk_conn, conn("ppp3g0"));
    EXPECT_EQ(st()->old_conn, conn("dsl"));
    EXPECT_EQ(st()->real_conn, conn("dsl"));
    upper(" wanlinkinfo  --act=del --wanname=dsl");
    EXPECT_EQ(st()->old_conn, nullptr);
    EXPECT_EQ(st()->real_conn, nullptr);
    upper(" wanlinkinfo  --act=del --wanname=ppp3g0");
    EXPECT_EQ(st()->ntwk_conn, nullptr);
    EXPECT_EQ(st()->ntwk_timer, 0u);
    EXPECT_EQ(timer_get(WAN_NTWK_TIMER), 0u);
    advance(40);  // no resend touches a released record
    texts();
    // Emptying the table (getconns) likewise.
    setup("--defaultwan=ppp3g0", {"dsl"});
    link("dsl", 1, " --gateway=1");
    link3g(WAN_S_CONNECTED);
    wan_mngr_to_get_conns(mn->wan);
    EXPECT_EQ(st()->old_conn, nullptr);
    EXPECT_EQ(st()->real_conn, nullptr);
    EXPECT_EQ(st()->ntwk_conn, nullptr);
    EXPECT_EQ(timer_get(WAN_NTWK_TIMER), 0u);
}

TEST_F(WanTest, ThreeGStatusWordsToTheUpperModule)
{
    setup("", {"dsl"});
    link("dsl", 1);
    take_calls();
    // The words report the status the 3G link has just left.
    link3g(WAN_S_DIALING);
    link3g(WAN_S_CONNECTING);
    link3g(WAN_S_UNDIALING);
    link3g(WAN_S_DIALWAITING);
    link3g(WAN_S_DISCONNECTED);
    EXPECT_EQ(texts(), (V{"dialing...", "Connecting", "undialing...", "dial waiting..."}));
    EXPECT_EQ(wan_mngr_set_3g_link_info(1), 0);
    upper(" wancfginfo  --enable=0");
    EXPECT_EQ(wan_mngr_set_3g_link_info(100), -1);
}
