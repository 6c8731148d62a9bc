// The dongle filter's decision and the status texts.
#include <gtest/gtest.h>

#include <cstring>
#include <sys/stat.h>

#include "core/mngr.h"
#include "lib/fmt.h"
#include "modem/modem.h"
#include "wan/wan.h"
#include "support/sandbox.h"

namespace {

// Checks the dongle filter and the status and record texts by setting fields directly, with no
// device search. Each test zeroes a mngr_t on the stack, attaches a modem from modem_new and frees
// it at the end. The filter test also loads each row's policy into the global g_modem_filter and
// points the global mn at its own root, because modem_filter_is_allow receives only the two ids.
// Globals outlive a test, so they are set again before it ends.
struct Policy {
    modem_filter_action_t action;
    const char *ids, *provider, *nettype;
};

// Overwrites the action and all three rule strings, so nothing from the preceding row survives. An
// empty string leaves that rule out.
void set_policy(const Policy &p)
{
    g_modem_filter.action = p.action;
    strcpy(g_modem_filter.ids, p.ids);
    strcpy(g_modem_filter.provider, p.provider);
    strcpy(g_modem_filter.nettype, p.nettype);
}

}  // namespace

TEST(DongleFilter, Decision)
{
    const auto A = MODEM_FILTER_ACTION_ALLOW;
    const auto P = MODEM_FILTER_ACTION_PROHIBIT;
    // The rules that apply must all fit for the policy to match; a match is let through under
    // ALLOW and refused under PROHIBIT. With 46001 fitting and EVDO not, there is no match, so
    // ALLOW gives 0 and PROHIBIT gives 1. With no applicable rule the answer is 1.
    struct Case {
        Policy policy;
        const char *vid, *pid;
        int status;  // the root's modem: 1 found (network rules apply)
        int allowed;
    } cases[] = {
        {{A, "", "", ""}, "12d1", "1001", 0, 1},                   // no rule applies
        {{P, "(12D1,*)", "", ""}, "12d1", "1001", 0, 0},           // vendor wildcard, prohibit
        {{P, "(12D1,*)", "", ""}, "19d2", "0031", 0, 1},
        {{A, "(12D1,*)", "", ""}, "12d1", "1003", 0, 1},           // vendor wildcard, allow
        {{A, "(12D1,*)", "", ""}, "19d2", "0031", 0, 0},
        {{A, "(12D1,1001)", "", ""}, "12d1", "1001", 0, 1},
        {{A, "(0X12D1,0X1001)", "", ""}, "12d1", "1001", 0, 0},   // "0x" ids never fit
        {{P, "(0X12D1,0X1001)", "", ""}, "12d1", "1001", 0, 1},
        {{A, "", "46001,46003", ""}, "", "", 1, 1},                 // network rule
        {{A, "", "46000", ""}, "", "", 1, 0},
        {{A, "", "46000", ""}, "", "", 0, 1},                       // not found: not applicable
        {{P, "", "", "WCDMA"}, "", "", 1, 0},                       // network type rule
        {{A, "", "46001", "EVDO"}, "", "", 1, 0},                   // one rule fits, one does not
        {{P, "", "46001", "EVDO"}, "", "", 1, 1},
    };
    mngr_t root;
    memset(&root, 0, sizeof root);
    root.mdm = modem_new(&root);
    // The network rows are compared with these two values: "46001,46003" fits because one entry of
    // the list equals 46001.
    strcpy(root.mdm->priv->provider_code, "46001");
    strcpy(root.mdm->priv->nt, "WCDMA");
    mngr_t *saved = mn;
    // mn must go back to its old value before this stack object disappears.
    mn = &root;
    int i = 0;
    for (const Case &c : cases) {
        set_policy(c.policy);
        root.mdm->status = c.status;
        EXPECT_EQ(modem_filter_is_allow(c.vid, c.pid), c.allowed) << "case " << i;
        i++;
    }
    set_policy({A, "", "", ""});
    mn = saved;
    modem_free(root.mdm);
}

TEST(ModemStatus, Texts)
{
    Sandbox sb;
    // The 3G interface: one that does not exist (down), then the loopback
    // interface, which is up.
    lib3g_copy(g_3g_ifname, "celldnone0");

    mngr_t root;
    memset(&root, 0, sizeof root);
    root.mdm = modem_new(&root);
    modem_priv_t *p = root.mdm->priv;
    char buf[128];
    // With status 0 the switch and hotplug fields choose the text, and hotplug wins when both are
    // set. With status 1 a PIN text other than "PIN READY" is shown itself; otherwise the
    // registration text decides. The roaming row joins "DISCONNECT;" (11 characters) and 27 more,
    // so its result is 38 + 1 = 39.
    struct Case {
        int status, do_switch, do_switch_end, do_hotplug;
        const char *pin, *reg, *text;
        int result;  // 0 for the early texts, else length + 1
    } cases[] = {
        {0, 0, 0, 0, "", "", "NO USB CARD", 0},
        {0, 0, 1, 0, "", "", "switching... please wait for serval minutes!", 0},
        {0, 7, 0, 0, "", "", "switching... please wait for serval minutes!", 0},
        {0, 7, 0, 9, "", "", "init modem... please wait for serval minutes!", 0},
        {1, 0, 0, 0, "PIN READY", "", "DISCONNECT", 11},
        {1, 0, 0, 0, "PIN READY", "NETWORK REGISTERED, HOME NETWORK!", "DISCONNECT", 11},
        {1, 0, 0, 0, "PIN READY", "NETWORK SEARCH IGNORE", "DISCONNECT", 11},
        {1, 0, 0, 0, "PIN READY", "NETWORK  REGISTERED ROAMING", "DISCONNECT;NETWORK  REGISTERED ROAMING", 39},
        {1, 0, 0, 0, "PIN READY", "SEARCHING NETWORK!", "SEARCHING NETWORK!", 19},
        {1, 0, 0, 0, "NEED PIN CODE!", "", "NEED PIN CODE!", 15},
    };
    for (const Case &c : cases) {
        // Every row sets all six inputs, so the order of rows does not matter. The last row's
        // state stays in place for the check after the loop.
        root.mdm->status = c.status;
        root.do_switch = c.do_switch;
        root.do_switch_end = c.do_switch_end;
        root.do_hotplug = c.do_hotplug;
        strcpy(p->pininfo, c.pin);
        strcpy(p->reginfo, c.reg);
        EXPECT_EQ(modem_show_status(root.mdm, buf, sizeof buf), c.result) << c.text;
        EXPECT_STREQ(buf, c.text);
    }
    // A status text is cut to the buffer.
    EXPECT_EQ(modem_show_status(root.mdm, buf, 5), 5);
    // Five bytes hold four characters and the terminator, and the result counts the cut text: 4 +
    // 1 = 5.
    EXPECT_STREQ(buf, "NEED");

    // Status 0 with no switch or hotplug pending would give "NO USB CARD", so this shows that an
    // interface that is up takes precedence over the modem's state.
    lib3g_copy(g_3g_ifname, "lo");
    root.mdm->status = 0;
    EXPECT_EQ(modem_show_status(root.mdm, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "CONNECTTED");
    lib3g_copy(g_3g_ifname, "ppp3g0");

    modem_free(root.mdm);
}

TEST(ModemShow, RecordText)
{
    mngr_t root;
    memset(&root, 0, sizeof root);
    root.mdm = modem_new(&root);
    modem_t *m = root.mdm;
    m->idVendor = 0x12d1;
    m->idProduct = 0x1001;
    strcpy(m->priv->product, "HUAWEI Mobile");
    strcpy(m->priv->csq.rssi, "-51dBm");
    m->priv->struct_time = (int32_t)time(nullptr) - 10;  // fresh: no refresh
    char buf[1024];
    modem_show(m, buf, sizeof buf);
    // Fields left empty by the memset print in two ways: names and numbers stay blank, while the
    // rates and the bit error value become "unkown". The ids print as hex without a prefix.
    EXPECT_EQ(std::string(buf),
              "Product Name:HUAWEI Mobile\nProduct Type:\nProduct IMEI:\nManufacturer:\nUSIM IMSI:\n"
              "Vendor  Id:12d1\nProduct Id:1001\nDown Stream Rate(bps):unkown\n"
              "Up Stream Rate(bps):unkown\nSingal Intensity:-51dBm(-113dBm - 0dBm)\n"
              "Singal Ber(RXQUAL):unkown(level:0-7)\n");
    // Room for 19 characters and the terminator: "Product Name:" takes 13 and "HUAWEI" 6, so the
    // cut falls just before the space.
    char small[20];
    modem_show(m, small, sizeof small);
    EXPECT_STREQ(small, "Product Name:HUAWEI");
    modem_free(root.mdm);
}
