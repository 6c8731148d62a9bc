// `wandump` and the 3G line of `status`.
#include <climits>

#include "wan_fixture.h"

namespace {
// Calls the report function directly, without the command layer, and hands back the terminated
// text it left in the buffer.
std::string dump()
{
    char out[8192];
    wan_mngr_dump(0, nullptr, out, sizeof out);
    return out;
}
// One rule line with its newline. As an array, its sizeof also counts the terminating zero.
const char D[] = "----------------------------------\n";
}  // namespace

TEST_F(WanTest, DumpOfAnEmptyTable)
{
    std::string d = dump();
    // rfind from position 0 can match only at the very start, so this is a prefix test. Two rule
    // lines in a row mean no connection was listed between them.
    EXPECT_EQ(d.rfind(std::string("1) WAN Connect :\n") + D + D + "\n\n\n\n2) network info :\n", 0), 0u) << d;
    for (const char *s : {"3) 3g wan :\n", "ppp3g0\n", "4) Config Info :\n",
                          "==disable, not autodial, not demand, ping disable, not manualdial==\n",
                          "5)  ping info :\n", "   ping status       : Stop\n", "   ping aim          : unknown\n"})
        EXPECT_NE(d.find(s), std::string::npos) << s;
    EXPECT_EQ(d.find("ping result"), std::string::npos);
    // The + 1 takes back the terminating zero counted by sizeof D, so exactly the last strlen(D)
    // characters are compared.
    EXPECT_EQ(d.substr(d.size() - sizeof D + 1), D) << "the last section ends with the dashes only";
}

TEST_F(WanTest, DumpOfAFullTable)
{
    // setup adds ppp3g0 before dsl and the table keeps the newest first, hence dsl is No.0 and
    // ppp3g0 No.1 below.
    setup("--passwd=secret --apn=internet --defaultwan=ppp3g0", {"dsl"});
    upper(" wanlinkinfo  --act=set --wanname=dsl --ifname=nas0 --nexthop=10.0.0.1 --link=1 --dns=1.1.1.1,2.2.2.2");
    // 7 has no status name, so the report has to print the bare number.
    link3g(7);
    // Stops once a change is pending. A fresh change sets ntwk_num to 10, the count expected
    // below.
    for (int i = 0; i < 10 && !st()->ntwk_num; i++)
        wan_mngr_change_ntwk(st(), conn("dsl"));
    std::string d = dump();
    for (const char *s : {" No.0:\n   wan  name         : dsl\n   is  3g wan        : No\n   wan  alias        : \n"
                          "   interfacer name   : nas0\n   interfacer status : WAN_S_CONNECTED\n"
                          "   Connect  Demand   : No\n   Dns servers       : 1.1.1.1,2.2.2.2\n"
                          "   Next Hop          : 10.0.0.1\n",
                          " No.1:\n   wan  name         : ppp3g0\n   is  3g wan        : Yes\n",
                          "   interfacer status : 7\n", "   Dns servers       : None\n",
                          "   ntwk_num          : 10\n", "   ntwk_conn         : dsl\n",
                          "   passwd            : ******\n", "   apn               : internet\n",
                          "   defaultwan        : ppp3g0\n"})
        EXPECT_NE(d.find(s), std::string::npos) << s << "\n--- in:\n" << d;
    EXPECT_EQ(d.find("secret"), std::string::npos);
    // A reply buffer too small gets a cut, terminated report.
    char small[100];
    // Filling with 'x' leaves no zero byte behind, so the terminator strlen finds must come from
    // the report.
    memset(small, 'x', sizeof small);
    wan_mngr_dump(0, nullptr, small, sizeof small);
    EXPECT_EQ(strlen(small), sizeof small - 1);
}

TEST_F(WanTest, StatusNames)
{
    EXPECT_STREQ(wan_mngr_status_name(101), "WAN_S_UNDIALING");
    EXPECT_STREQ(wan_mngr_status_name(7), "7");
    // The longest int in decimal: 11 characters plus the terminator.
    EXPECT_STREQ(wan_mngr_status_name(INT_MIN), "-2147483648");
}

TEST_F(WanTest, ShowStatus)
{
    // Starts non-empty to prove that the buffer is cleared even when 0 is returned.
    char buf[80] = "x";
    EXPECT_EQ(wan_show_status(mn->mdm, buf, sizeof buf), 0) << "3G disabled";
    EXPECT_STREQ(buf, "");
    setup("--demand=1", {"dsl"});
    struct {
        int link;
        const char *text;
    } cases[] = {
        {WAN_S_DISCONNECTED, "DISCONNECT, dial on demand"},
        {WAN_S_DIALING, "dialing..., dial on demand"},
        {WAN_S_CONNECTING, "Connecting, dial on demand, Auto Dialed"},
        {WAN_S_CONNECTED, "CONNECTTED, dial on demand, Auto Dialed"},
        {WAN_S_UNDIALING, "undialing..., dial on demand"},
        {WAN_S_DIALWAITING, "dial waiting..., dial on demand"},
        {7, "invalid"},
    };
    for (auto &c : cases) {
        // Written straight into the record, so no notification runs and no policy changes the
        // state between cases.
        conn("ppp3g0")->link = c.link;
        // The returned length includes the terminating zero: "invalid" gives 8.
        EXPECT_EQ(wan_show_status(mn->mdm, buf, sizeof buf), (int)strlen(c.text) + 1);
        EXPECT_STREQ(buf, c.text);
    }
    conn("ppp3g0")->link = WAN_S_CONNECTED;
    st()->manual_dial = 1;
    wan_show_status(mn->mdm, buf, sizeof buf);
    EXPECT_STREQ(buf, "CONNECTTED, dial on demand, Manual Dialed");
}
