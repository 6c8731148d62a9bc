// The backup policy's decisions, network change and the link check control.
#include "wan_fixture.h"

using V = std::vector<std::string>;

TEST_F(WanTest, DslUpThreeGComingUpIsUndialledWithoutNetworkChange)
{
    setup("--dialdelay=7", {"dsl"});
    link("dsl", 1, " --gateway=1");
    EXPECT_EQ(take_calls(), V{});
    link3g(WAN_S_CONNECTED);
    EXPECT_EQ(take_calls(), V{"undial"});
    EXPECT_EQ(texts(), V{});
}

TEST_F(WanTest, FailoverAndBack)
{
    setup("--dialdelay=7 --apn=internet --username=u --passwd=\"p w\" --nettype=WCDMA", {"dsl"});
    link("dsl", 1, " --gateway=1");
    link("dsl", 0);
    EXPECT_EQ(take_calls(), V{"dial --delay=7 --apn=internet --user=u --password=\"p w\" --net=WCDMA"});
    link3g(WAN_S_DIALING);
    link3g(WAN_S_CONNECTED);
    EXPECT_EQ(texts(), (V{"dialing...", "ntwchange=ppp3g0"}));
    // Resent every 3 s until confirmed.
    advance(3);
    EXPECT_EQ(texts(), V{"ntwchange=ppp3g0"});
    link("ppp3g0", 1, " --gateway=1");
    advance(10);
    EXPECT_EQ(texts(), V{});
    // DSL back: 3G undialled and the traffic handed back to the DSL link.
    link("dsl", 1);
    EXPECT_EQ(take_calls(), V{"undial"});
    EXPECT_EQ(texts(), V{"ntwchange=dsl"});
    link3g(WAN_S_UNDIALING);
    link3g(WAN_S_DISCONNECTED);
    EXPECT_EQ(take_calls(), V{}) << "an undialled 3G link is not dialled again";
}

TEST_F(WanTest, NetworkChangeIsSentTenTimesAtMostAndOnlyToAnUpConnection)
{
    setup("--defaultwan=ppp3g0", {"dsl"});
    link("dsl", 1, " --gateway=1");
    take_calls();
    texts();
    link3g(WAN_S_CONNECTED);
    EXPECT_EQ(st()->old_conn, conn("dsl"));
    // A confirmation of another connection does not end the resending.
    link("dsl", 1, " --gateway=1");
    advance(60);
    EXPECT_EQ(texts(), V(10, "ntwchange=ppp3g0"));
    EXPECT_EQ(st()->ntwk_conn, nullptr);
    // A change to the connection that already carries the traffic sends nothing.
    wan_mngr_change_ntwk(st(), conn("dsl"));
    EXPECT_EQ(texts(), V{});
    // A pending change to a connection that went down is dropped.
    link("ppp3g0", 1, " --gateway=1");
    wan_mngr_change_ntwk(st(), conn("dsl"));
    EXPECT_EQ(texts(), V{"ntwchange=dsl"});
    EXPECT_EQ(st()->ntwk_conn, conn("dsl"));
    conn("dsl")->link = 0;
    advance(3);
    EXPECT_EQ(st()->ntwk_conn, nullptr);
    advance(10);
    EXPECT_EQ(texts(), V{});
}

TEST_F(WanTest, SecondDslOrDefaultWanDecides)
{
    struct {
        const char *cfg;
        V calls;
    } cases[] = {
        {"", {}},
        {"--defaultwan=ppp3g0", {"dial"}},
    };
    for (auto &c : cases) {
        wan_mngr_del_all_wan(st());
        memset(&st()->cfg, 0, sizeof st()->cfg);
        setup(c.cfg, {"dsl1", "dsl2"});
        link("dsl1", 1);
        link("dsl2", 1);
        take_calls();
        link("dsl1", 0);
        EXPECT_EQ(take_calls(), c.calls) << c.cfg;
    }
}

TEST_F(WanTest, LinkCheckResults)
{
    setup("--pingenble=1 --pingaddr=198.51.100.7 --pingperiod=2", {"dsl"});
    upper(" wanlinkinfo  --act=set --wanname=dsl --ifname=dsl0 --nexthop=10.77.0.1 --link=1");
    EXPECT_EQ(take_calls(), V{"ipconn --action=start --chtype=fail --intf=dsl0 --addr=198.51.100.7 "
                              "--nexthop=10.77.0.1 --period=2"});
    wan_mngr_ping_status_change(0);
    EXPECT_EQ(take_calls(), (V{"ipconn --action=start --chtype=success --intf=dsl0 --addr=198.51.100.7 "
                               "--nexthop=10.77.0.1 --period=2",
                               "dial"}));
    link3g(WAN_S_CONNECTED);
    EXPECT_EQ(take_calls(), V{}) << "the check failed: 3G stays";
    EXPECT_EQ(texts(), V{"ntwchange=ppp3g0"});
    wan_mngr_ping_status_change(1);
    EXPECT_EQ(take_calls(), (V{"ipconn --action=start --chtype=fail --intf=dsl0 --addr=198.51.100.7 "
                               "--nexthop=10.77.0.1 --period=2",
                               "undial"}));
    link3g(WAN_S_UNDIALING);
    link3g(WAN_S_DISCONNECTED);
    EXPECT_EQ(texts(), (V{"undialing...", "ntwchange=dsl"})) << "back to the connection 3G took over from";
    link("dsl", 0);
    EXPECT_EQ(take_calls(), (V{"ipconn --action=stop", "dial"}));
    EXPECT_EQ(st()->ping_start, 0);
}

TEST_F(WanTest, LinkCheckInterfaceAndAddress)
{
    setup("--pingenble=1 --pingaddr=", {"b", "a"});
    // No address: the check is neither started nor stopped.
    upper(" wanlinkinfo  --act=set --wanname=a --ifname=nas_1 --link=1");
    EXPECT_EQ(take_calls(), V{});
    // The smallest interface number wins; equal numbers: the first in list order.
    upper(" wancfginfo  --pingaddr=198.51.100.7");
    take_calls();
    upper(" wanlinkinfo  --act=set --wanname=b --ifname=ptm0 --link=1");
    st()->ping_start = 0;
    wan_mngr_set_ip_check(1, nullptr);
    EXPECT_EQ(take_calls(), V{"ipconn --action=start --intf=ptm0 --addr=198.51.100.7"});
    EXPECT_STREQ(st()->cfg.ping_intf_used, "ptm0");
    // Values that would become further options are not passed on.
    upper(" wancfginfo  --pingaddr=\"1.2.3.4 --intf=x\"");
    wan_mngr_set_ip_check(1, nullptr);
    EXPECT_EQ(take_calls(), V{"ipconn --action=start --intf=ptm0 --addr=\"1.2.3.4 --intf=x\""});
}

TEST_F(WanTest, ManualDialling)
{
    setup("--manualdial=1", {"dsl"});
    link("dsl", 0);
    EXPECT_EQ(take_calls(), V{}) << "only manual dials";
    upper(" wandial  --act=dial");
    EXPECT_EQ(conn("ppp3g0")->link, WAN_S_DIALING);
    advance(5);
    EXPECT_EQ(take_calls(), V{});
    EXPECT_EQ(conn("ppp3g0")->link, WAN_S_DISCONNECTED) << "a refused dial does not stay 'dialing'";
    upper(" wandial  --act=dial --manual=1");
    advance(4);
    EXPECT_EQ(take_calls(), V{});
    advance(1);
    EXPECT_EQ(take_calls(), V{"dial"});
    link3g(WAN_S_CONNECTED);
    char buf[80];
    wan_show_status(mn->mdm, buf, sizeof buf);
    EXPECT_STREQ(buf, "CONNECTTED, Manual Dialed");
    // A request that names no known act is refused, whatever it carries.
    for (const char *bad : {" wandial  --act=", " wandial  --act", " wandial  --act=undial2",
                            " wandial  --act=\"dial \"", " wandial  --act=undialundialundial"})
        upper(bad);
    advance(5);
    EXPECT_EQ(take_calls(), V{});
    EXPECT_EQ(conn("ppp3g0")->link, WAN_S_CONNECTED);
    upper(" wandial  --act=undial");
    advance(5);
    EXPECT_EQ(take_calls(), V{"undial"});
    // Not ready: nothing.
    ready(false);
    upper(" wandial  --act=dial --manual=1");
    advance(5);
    EXPECT_EQ(take_calls(), V{});
}

TEST_F(WanTest, ThreeGLostWithNothingElseUpIsDialledAgainLaterEachTime)
{
    setup("", {"dsl"});
    link("dsl", 1);
    link("dsl", 0);
    EXPECT_EQ(take_calls(), V{"dial"});
    V delays;
    for (int i = 0; i < 10; i++) {
        link3g(WAN_S_CONNECTED);
        link3g(WAN_S_DISCONNECTED);
        V c = take_calls();
        ASSERT_EQ(c.size(), 1u);
        delays.push_back(c[0]);
    }
    EXPECT_EQ(delays, (V{"dial --delay=1", "dial --delay=5", "dial --delay=9", "dial --delay=13",
                         "dial --delay=17", "dial --delay=21", "dial --delay=25", "dial --delay=29",
                         "dial --delay=30", "dial --delay=30"}));
}

TEST_F(WanTest, Hotplug)
{
    setup("--defaultwan=ppp3g0", {"dsl"});
    link("dsl", 1, " --gateway=1");
    take_calls();
    lib3g_copy(mn->hotplug_result, "ready");
    wan_mngr_ping_for_hotplug_notify(1);
    wan_mngr_dial_for_hotplug_notify(1);
    wan_mngr_conn_for_hotplug_notify(1);
    wan_mngr_dial_decide(5);
    EXPECT_EQ(take_calls(), V{"dial --delay=5"});
    link3g(WAN_S_CONNECTED);
    link("ppp3g0", 1, " --gateway=1");
    texts();
    // Unplugged while 3G carries the traffic: back to the old connection.
    wan_mngr_ping_for_hotplug_notify(0);
    wan_mngr_dial_for_hotplug_notify(0);
    wan_mngr_conn_for_hotplug_notify(0);
    wan_mngr_dial_decide(5);
    EXPECT_EQ(texts(), V{"ntwchange=dsl"});
    EXPECT_EQ(take_calls(), V{"undial"});
}

TEST_F(WanTest, GetWanNetwork)
{
    setup("--defaultwan=ppp3g0", {"dsl"});
    link("dsl", 1, " --dns=9.9.9.9,8.8.4.4 --gateway=1");
    char out[128];
    char act_dns[] = "--act=dns", act_gw[] = "--act=gateway", w[] = "getwanntwk";
    char *dns[] = {w, act_dns, nullptr}, *gw[] = {w, act_gw, nullptr};
    wan_mngr_get_ntwk(2, gw, out, sizeof out);
    EXPECT_STREQ(out, "");
    upper(" wanlinkinfo  --act=set --wanname=ppp3g0 --link=1 --dns=10.1.1.1,10.1.1.2");
    wan_mngr_get_ntwk(2, dns, out, sizeof out);
    EXPECT_STREQ(out, "10.1.1.1,10.1.1.2");
    EXPECT_EQ(st()->ntwk_conn, conn("ppp3g0"));
    upper(" wancfginfo  --defaultwan=dsl");
    wan_mngr_get_ntwk(2, gw, out, sizeof out);
    EXPECT_STREQ(out, "ppp3g0") << "the pending change, which counts as confirmed";
    EXPECT_EQ(st()->ntwk_conn, nullptr);
    ready(false);
    wan_mngr_get_ntwk(2, gw, out, sizeof out);
    EXPECT_STREQ(out, "");
}

TEST_F(WanTest, AllTimersDeletedAtOnce)
{
    setup("--defaultwan=ppp3g0", {"dsl"});
    link("dsl", 1, " --gateway=1");
    link3g(WAN_S_CONNECTED);
    upper(" wandial  --act=undial");
    ASSERT_NE(st()->ntwk_timer, 0u);
    timer_del_all();
    wan_mngr_timers_gone(mn->wan);
    EXPECT_EQ(st()->ntwk_timer, 0u);
    EXPECT_EQ(st()->ntwk_conn, nullptr);
    EXPECT_EQ(st()->undial_req, 0);
    texts();
    advance(10);
    EXPECT_EQ(texts(), V{}) << "nothing is resent for the forgotten change";
}

// 3G takes the traffic from a DSL link and loses it again (undialled after a
// manual dial, or the default WAN's link going down): the traffic goes back
// to the DSL link, whatever the table's order and whether the upper module
// had confirmed the DSL link.
TEST_F(WanTest, TrafficGoesBackToTheDslLinkThreeGTookItFrom)
{
    struct {
        bool dsl_added_first;  // then the 3G record is at the table's head
        bool confirmed;
        bool manual;
    } cases[] = {
        {false, false, true}, {false, true, true}, {true, false, true}, {true, true, true},
        {false, false, false}, {false, true, false}, {true, false, false}, {true, true, false},
    };
    char act_gw[] = "--act=gateway", w[] = "getwanntwk";
    char *gw[] = {w, act_gw, nullptr};
    // The network changes among the texts (the 3G link's status words aside).
    auto changes = [this]() {
        V out;
        for (const std::string &t : texts())
            if (t.rfind("ntwchange=", 0) == 0)
                out.push_back(t);
        return out;
    };
    for (auto &c : cases) {
        std::string what = std::string(c.dsl_added_first ? "dsl added first" : "3g added first") +
                           (c.confirmed ? ", confirmed" : ", not confirmed") +
                           (c.manual ? ", manual dial" : ", default wan 3g");
        wan_mngr_del_all_wan(st());
        memset(&st()->cfg, 0, sizeof st()->cfg);
        st()->manual_dial = 0;
        timer_del_all();
        wan_mngr_timers_gone(mn->wan);
        upper(std::string(" wancfginfo  --enable=1 ") + (c.manual ? "--manualdial=1" : "--defaultwan=ppp3g0"));
        const char *g3 = " wanlinkinfo  --act=add --wanname=ppp3g0 --ifname=ppp3g0 --wanalias=3G";
        const char *dsl = " wanlinkinfo  --act=add --wanname=dsl --ifname=nas0";
        upper(c.dsl_added_first ? dsl : g3);
        upper(c.dsl_added_first ? g3 : dsl);
        link("dsl", 1, c.confirmed ? " --gateway=1" : "");
        if (c.manual) {
            upper(" wandial  --act=dial --manual=1");
            advance(5);
        }
        texts();
        take_calls();
        link3g(WAN_S_CONNECTED);
        EXPECT_EQ(changes(), V{"ntwchange=ppp3g0"}) << what;
        EXPECT_EQ(st()->old_conn, conn("dsl")) << what;
        link("ppp3g0", 1, " --gateway=1");
        if (c.manual) {
            upper(" wandial  --act=undial");
            advance(5);
            EXPECT_EQ(take_calls(), V{"undial"}) << what;
            link3g(WAN_S_UNDIALING);
        }
        link3g(WAN_S_DISCONNECTED);
        EXPECT_EQ(changes(), V{"ntwchange=dsl"}) << what;
        char out[64];
        wan_mngr_get_ntwk(2, gw, out, sizeof out);
        EXPECT_STREQ(out, "dsl") << what;
    }
}

// The router's own undial (`undial` to the daemon) stays done: the dial
// manager tells the policy, and the link's end is not dialled again. A link
// lost on its own still is, and a dial request ends the undial's hold.
TEST_F(WanTest, RequestedUndialIsNotDialledAgain)
{
    setup("", {"dsl"});
    link("dsl", 1);
    link("dsl", 0);
    EXPECT_EQ(take_calls(), V{"dial"});
    link3g(WAN_S_CONNECTED);
    wan_mngr_dial_requested(0);
    link3g(WAN_S_UNDIALING);
    link3g(WAN_S_DISCONNECTED);
    EXPECT_EQ(take_calls(), V{}) << "an undial asked for stays done";
    advance(40);
    EXPECT_EQ(take_calls(), V{});
    wan_mngr_dial_requested(1);
    link3g(WAN_S_CONNECTED);
    link3g(WAN_S_DISCONNECTED);
    EXPECT_EQ(take_calls(), V{"dial --delay=1"}) << "a link lost on its own is dialled again";
}
