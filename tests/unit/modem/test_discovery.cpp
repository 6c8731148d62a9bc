// Discovery and port selection against the simulated dongle: fake sysfs in
// the sandbox root, one pseudo-terminal per tty.
#include <gtest/gtest.h>

#include <dirent.h>
#include <set>
#include <string>
#include <sys/stat.h>

#include "core/mngr.h"
#include "modem/modem.h"
#include "switch/switch.h"
#include "support/fake_dongle.h"

namespace {

unsigned no_sleep(unsigned) { return 0; }

// A root with modem, AT engine and parameters, like a command-line process.
struct Root {
    Root()
    {
        modem_sleep_hook = no_sleep;
        root = mngr_new(0x07);
        saved = mn;
        mn = root;
    }
    ~Root()
    {
        mn = saved;
        mngr_free(root);
        g_modem_filter = modem_filter_t{MODEM_FILTER_ACTION_ALLOW, "", "", ""};
    }
    modem_t *mdm() { return root->mdm; }
    modem_priv_t *p() { return root->mdm->priv; }
    mngr_t *root;
    mngr_t *saved;
};

bool node_exists(Sandbox &sb, const char *abs)
{
    struct stat st;
    return stat(sb.path(abs).c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

void at_config(Sandbox &sb, const std::string &items)
{
    sb.write("/var/3gppp/device_reference_special.txt",
             ";ATStart\n;IDS=\"(12d1,1001)\"\n" + items + ";ATEnd\n");
}

}  // namespace

TEST(ModemDiscovery, KeepsTheTtysThatAnswerAndExaminesTheFirst)
{
    Sandbox sb;
    FakeDongle d(sb, {{"ttyUSB0", false, false}, {"ttyUSB1", true, true}, {"ttyUSB2", true, true}});
    Root r;
    ASSERT_EQ(modem_search(r.mdm()), 0);
    EXPECT_EQ(r.mdm()->status, 1);
    EXPECT_EQ(r.mdm()->idVendor, 0x12d1);
    EXPECT_EQ(r.mdm()->idProduct, 0x1001);
    EXPECT_STREQ(r.p()->manufacturer, "HUAWEI Technologies");
    EXPECT_STREQ(r.p()->product, "HUAWEI Mobile");
    EXPECT_STREQ(r.p()->dev_path, "/sys/devices/platform/ehci/usb1/1-1");
    EXPECT_EQ(r.p()->major, 136);
    for (const char *node : {"/var/dev/ttyUSB0", "/var/dev/ttyUSB1", "/var/dev/ttyUSB2"})
        EXPECT_TRUE(node_exists(sb, node)) << node;

    // The cache follows the directory's own listing order, unsorted.
    std::vector<std::string> listed;
    DIR *dir = opendir(sb.path("/sys/class/tty").c_str());
    while (struct dirent *e = readdir(dir))
        if (e->d_name[0] != '.' && std::string(e->d_name) != "ttyUSB0")
            listed.push_back(std::string("/var/dev/") + e->d_name);
    closedir(dir);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0], r.p()->tty_cache[0]);
    EXPECT_EQ(listed[1], r.p()->tty_cache[1]);
    EXPECT_STREQ(r.p()->tty_cache[2], "");
    // Both ports have an interrupt endpoint: control stays on the first AT tty.
    EXPECT_EQ(listed[0], r.p()->ctrl_tty);
}

TEST(ModemDiscovery, BothKernelLinkLayouts)
{
    for (int sublevel : {21, 30, FakeSysfs::LINUX_6_1}) {
        Sandbox sb;
        FakeDongle d(sb, {{"ttyUSB0", true, false}}, sublevel);
        Root r;
        char dir[256];
        ASSERT_EQ(modem_get_attr_dir("ttyUSB0", dir, sizeof dir), 0) << sublevel;
        EXPECT_EQ(dir, FakeSysfs::device(sublevel));
        ASSERT_EQ(modem_search(r.mdm()), 0) << sublevel;
        EXPECT_STREQ(r.p()->ctrl_tty, "/var/dev/ttyUSB0");
        // The other kernel's link is not where this kernel's code looks.
        sb.write("/proc/version", sublevel < 22 ? "Linux version 2.6.30\n" : "Linux version 2.6.21\n");
        EXPECT_EQ(modem_get_attr_dir("ttyUSB0", dir, sizeof dir), -1) << sublevel;
    }
}

// Product id 0000 is a real modem's (Alcatel X200/X060S after its switch).
TEST(ModemDiscovery, ProductIdZeroIsAModem)
{
    Sandbox sb;
    FakeDongle d(sb, {{"ttyUSB0", true, false}}, FakeSysfs::LINUX_6_1, "1bbb\n", "0000\n");
    Root r;
    ASSERT_EQ(modem_search(r.mdm()), 0);
    EXPECT_EQ(r.mdm()->status, 1);
    EXPECT_EQ(r.mdm()->idVendor, 0x1bbb);
    EXPECT_EQ(r.mdm()->idProduct, 0);
}

TEST(ModemDiscovery, FailuresResetTheRecord)
{
    {
        // A link that does not lead into the devices tree.
        Sandbox sb;
        FakeDongle d(sb, {{"ttyUSB0", true, false}});
        // The numbers of the dongle's own answering pty: never another
        // program's pty.
        std::string numbers = sb.read("/sys/class/tty/ttyUSB0/dev");
        ASSERT_EQ(numbers.compare(0, 4, "136:"), 0) << numbers;
        unlink(sb.path("/sys/class/tty/ttyUSB0").c_str());
        sb.link("/sys/class/tty/ttyUSB0", "../../platform/ehci/ttyUSB0");
        sb.write("/sys/platform/ehci/ttyUSB0/dev", numbers);
        Root r;
        EXPECT_EQ(modem_search(r.mdm()), -1);
        EXPECT_EQ(r.mdm()->status, 0);
        EXPECT_STREQ(r.p()->tty_cache[0], "");
        EXPECT_STREQ(r.p()->ctrl_tty, "");
    }
    {
        // No tty answers.
        Sandbox sb;
        FakeDongle d(sb, {{"ttyUSB0", false, false}});
        Root r;
        EXPECT_EQ(modem_search(r.mdm()), -1);
        EXPECT_EQ(r.mdm()->idVendor, 0);
    }
    {
        // The dongle filter refuses the ids.
        Sandbox sb;
        FakeDongle d(sb, {{"ttyUSB0", true, false}});
        Root r;
        g_modem_filter.action = MODEM_FILTER_ACTION_PROHIBIT;
        strcpy(g_modem_filter.ids, "(12D1,*)");
        EXPECT_EQ(modem_search(r.mdm()), -1);
        EXPECT_EQ(r.mdm()->status, 0);
        EXPECT_STREQ(r.p()->tty_cache[0], "");
    }
}

// Current layout: next to the dongle (2-1, option) a GPS on pl2303 (2-2)
// and a modem the integrator excluded (2-3) whose ttys would answer AT too.
struct Neighbours {
    Neighbours(Sandbox &sb) : d(sb, {{"ttyUSB0", true, false}, {"ttyUSB1", true, true}}, FakeSysfs::LINUX_6_1)
    {
        FakeSysfs sys(sb, FakeSysfs::LINUX_6_1);
        std::string numbers = sb.read("/sys/class/tty/ttyUSB0/dev");  // an answering pty
        sys.ids("067b\n", "2303\n", "2-2");
        sys.tty(0, "ttyUSB2", numbers, "Interrupt", "pl2303", "2-2");
        sys.ids("19d2\n", "0031\n", "2-3");
        sys.tty(0, "ttyUSB3", numbers, "Bulk", "option", "2-3");
        sys.tty(1, "ttyACM0", numbers, "Bulk", "cdc_acm", "2-3");
        sb.write(MODEM_EXCLUDE_FILE, "# not ours\n( 19D2 , * )(1111,2222)\n");
    }
    FakeDongle d;
};

TEST(ModemDiscovery, OnlyTheDonglesTtysAreProbed)
{
    Sandbox sb;
    Neighbours n(sb);
    Root r;
    for (const char *tty : {"ttyUSB0", "ttyUSB1"})
        EXPECT_EQ(modem_tty_is_dongle(tty), 1) << tty;
    for (const char *tty : {"ttyUSB2", "ttyUSB3", "ttyACM0"})
        EXPECT_EQ(modem_tty_is_dongle(tty), 0) << tty;
    ASSERT_EQ(modem_search(r.mdm()), 0);
    EXPECT_EQ(r.mdm()->idVendor, 0x12d1);
    std::set<std::string> cache(r.p()->tty_cache, r.p()->tty_cache + 2);
    EXPECT_EQ(cache, (std::set<std::string>{"/var/dev/ttyUSB0", "/var/dev/ttyUSB1"}));
    EXPECT_STREQ(r.p()->tty_cache[2], "");
    EXPECT_STREQ(r.p()->ctrl_tty, "/var/dev/ttyUSB0");  // the one without interrupt endpoint
    EXPECT_EQ(r.mdm()->idVendor, 0x12d1);

    // Without the exclusion the other modem's ttys count, its cdc_acm port
    // only while its device is known to be a modem (a board or a GPS on
    // cdc_acm is never sent AT).
    unlink(sb.path(MODEM_EXCLUDE_FILE).c_str());
    EXPECT_EQ(modem_tty_is_dongle("ttyUSB3"), 1);
    EXPECT_EQ(modem_tty_is_dongle("ttyACM0"), 0);
    EXPECT_EQ(modem_tty_is_dongle("ttyUSB2"), 0);
    const std::string REF = "/etc/usb_modeswitch.d/device_reference.txt";
    struct Known {
        std::string file, text;
    } known[] = {
        {REF, ";DefaultVendor= 0x19d2\n;DefaultProduct= 0x2000\n;TargetVendor= 0x19d2\n"
              ";TargetProductList= \"0001,0031\"\n"},
        {REF, ";DefaultVendor= 0x19d2\n;DefaultProduct= 0x0031\n;StandardEject= 1\n"},
        {SWITCH_SPECIAL_FILE, ";DefaultVendor= 0x19d2\n;DefaultProduct= 0x2000\n;TargetVendor= 0x19d2\n"
                              ";TargetProduct= 0x0031\n"},
        {MODEM_ID_FILE, "usb modem ids:\n(12d1,1001)(19d2,0031)\n"},
        {MODEM_ACM_FILE, "(19D2,*)\n"},
        {MODEM_ACM_FILE, "( * , * )\n"},
    };
    for (const Known &k : known) {
        sb.write(k.file, k.text);
        EXPECT_EQ(modem_tty_is_dongle("ttyACM0"), 1) << k.file << ": " << k.text;
        unlink(sb.path(k.file).c_str());
    }
    for (const Known &k : {Known{REF, ";DefaultVendor= 0x19d2\n;DefaultProduct= 0x0031\n;TargetVendor= 0x19d2\n"
                                      ";TargetProduct= 0x0117\n"},
                           Known{MODEM_ACM_FILE, "(19d2,0030)(1234,*)\n"}}) {
        sb.write(k.file, k.text);
        EXPECT_EQ(modem_tty_is_dongle("ttyACM0"), 0) << k.file << ": " << k.text;
        unlink(sb.path(k.file).c_str());
    }
}

TEST(ModemDiscovery, TheEventsDeviceNamesTheTtys)
{
    Sandbox sb;
    Neighbours n(sb);
    unlink(sb.path(MODEM_EXCLUDE_FILE).c_str());
    struct {
        const char *devpath;
        int result;
        int usb0, usb3;  // probed?
    } cases[] = {
        {"/devices/pci0000:00/0000:00:1d.0/usb2/2-3", 0, 0, 1},
        {"/devices/pci0000:00/0000:00:1d.0/usb2/2-3/2-3:1.0/", 0, 0, 1},
        {"/sys/devices/pci0000:00/0000:00:1d.0/usb2/2-1/2-1:1.1", 0, 1, 0},
        {"/devices/pci0000:00/0000:00:1d.0/usb2/2-1/2-1:1.0/ttyUSB0/tty/ttyUSB0", 0, 1, 0},
        {"/devices/pci0000:00/0000:00:1d.0/usb2", 0, 1, 1},  // the root hub: all below it
        {"/devices/pci0000:00/0000:00:1d.0/usb2/2-", 0, 0, 0},
        {"", 0, 1, 1},
        {"/devices/pci0000:00/0000:00:1d.0/usb2/../../../etc", -1, 1, 1},
        {"/proc/self", -1, 1, 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(modem_set_usb_device(c.devpath), c.result) << c.devpath;
        EXPECT_EQ(modem_tty_is_dongle("ttyUSB0"), c.usb0) << c.devpath;
        EXPECT_EQ(modem_tty_is_dongle("ttyUSB3"), c.usb3) << c.devpath;
        EXPECT_EQ(modem_tty_is_dongle("ttyUSB2"), 0) << c.devpath;
    }
    modem_set_usb_device("/devices/pci0000:00/0000:00:1d.0/usb2/2-3");
    Root r;
    ASSERT_EQ(modem_search(r.mdm()), 0);
    EXPECT_EQ(r.mdm()->idVendor, 0x19d2);
    modem_set_usb_device(nullptr);
}

TEST(ModemDiscovery, ASecondSearchTouchesNothing)
{
    Sandbox sb;
    FakeDongle d(sb, {{"ttyUSB0", true, false}});
    Root r;
    ASSERT_EQ(modem_search(r.mdm()), 0);
    int probes = d.count("AT");
    EXPECT_EQ(system(("rm -rf '" + sb.path("/sys") + "'").c_str()), 0);
    EXPECT_EQ(modem_search(r.mdm()), 0);
    EXPECT_EQ(d.count("AT"), probes);
    EXPECT_EQ(r.mdm()->status, 1);
}

TEST(ModemDiscovery, LiveCheckOfTheCachedTtys)
{
    Sandbox sb;
    FakeDongle d(sb, {{"ttyUSB0", true, false}});
    Root r;
    ASSERT_EQ(modem_search(r.mdm()), 0);
    EXPECT_EQ(modem_is_exist_tty(r.mdm()), 1);
    unlink(sb.path("/sys/class/tty/ttyUSB0").c_str());
    EXPECT_EQ(modem_is_exist_tty(r.mdm()), 0);
}

// ---------------------------------------------------------------------------
// Ports.

TEST(ModemPorts, ControlPortByConfiguration)
{
    struct Case {
        const char *item;
        const char *ctrl;  // "2": the third cached entry
    } cases[] = {
        {";AT_CTL_TTY=\"2\"\n", "2"},
        {";AT_CTL_TTY=\"ttyUSB1\"\n", "/var/dev/ttyUSB1"},
        // Index beyond the cache: the interrupt-endpoint rule decides.
        {";AT_CTL_TTY=\"5\"\n", "/var/dev/ttyUSB0"},
        // A name not in the cache is ignored for control.
        {";AT_CTL_TTY=\"ttyACM7\"\n", "/var/dev/ttyUSB0"},
    };
    for (const Case &c : cases) {
        Sandbox sb;
        FakeDongle d(sb, {{"ttyUSB1", true, true}, {"ttyUSB0", true, false}, {"ttyUSB2", true, true}});
        at_config(sb, c.item);
        Root r;
        ASSERT_EQ(modem_search(r.mdm()), 0) << c.item;
        const char *want = strcmp(c.ctrl, "2") ? c.ctrl : r.p()->tty_cache[2];
        EXPECT_STREQ(r.p()->ctrl_tty, want) << c.item;
    }
}

TEST(ModemPorts, ConfiguredNameMatchesAsASubstring)
{
    Sandbox sb;
    FakeDongle d(sb, {{"ttyUSB10", true, true}, {"ttyUSB1", true, true}});
    at_config(sb, ";AT_CTL_TTY=\"ttyUSB1\"\n");
    Root r;
    ASSERT_EQ(modem_search(r.mdm()), 0);
    // ttyUSB1 names the first cached entry that contains it.
    EXPECT_STREQ(r.p()->ctrl_tty, r.p()->tty_cache[0]);
}

TEST(ModemPorts, DataPortByConfigurationNeedNotBeCached)
{
    Sandbox sb;
    FakeDongle d(sb, {{"ttyUSB0", false, true}, {"ttyUSB1", true, false}});
    at_config(sb, ";AT_IP_TTY=\"ttyUSB0\"\n");
    Root r;
    ASSERT_EQ(modem_search(r.mdm()), 0);
    char *ip = nullptr;
    EXPECT_EQ(modem_get_ip_port(r.mdm(), &ip), 1);
    EXPECT_STREQ(ip, "/var/dev/ttyUSB0");
    EXPECT_STREQ(r.p()->ctrl_tty, "/var/dev/ttyUSB1");
}

TEST(ModemPorts, ConfiguredDataPortMustBeAPlainName)
{
    // The data port's path goes into pppd's connect line, a shell command:
    // a configured name with anything but a plain device name is ignored and
    // the interrupt endpoints decide.
    for (const char *name : {"ttyUSB0;reboot", "ttyUSB0 x", "ttyUSB0\"", "../ttyUSB0", "ttyUSB$(id)"}) {
        Sandbox sb;
        FakeDongle d(sb, {{"ttyUSB0", false, false}, {"ttyUSB1", true, true}});
        at_config(sb, std::string(";AT_IP_TTY=\"") + name + "\"\n");
        Root r;
        ASSERT_EQ(modem_search(r.mdm()), 0);
        char *ip = nullptr;
        EXPECT_EQ(modem_get_ip_port(r.mdm(), &ip), 1) << name;
        EXPECT_STREQ(ip, "/var/dev/ttyUSB1") << name;
    }
}

TEST(ModemPorts, InterruptEndpointsDecideWithoutConfiguration)
{
    {
        // Interrupt port for data, the other for control.
        Sandbox sb;
        FakeDongle d(sb, {{"ttyUSB0", true, true}, {"ttyUSB1", true, false}});
        Root r;
        ASSERT_EQ(modem_search(r.mdm()), 0);
        EXPECT_STREQ(r.p()->ctrl_tty, "/var/dev/ttyUSB1");
        char *ip = nullptr;
        EXPECT_EQ(modem_get_ip_port(r.mdm(), &ip), 1);
        EXPECT_STREQ(ip, "/var/dev/ttyUSB0");
        EXPECT_STREQ(r.p()->ctrl_tty, "/var/dev/ttyUSB1");
    }
    {
        // Every port has an interrupt endpoint: data takes the first, control moves on.
        Sandbox sb;
        FakeDongle d(sb, {{"ttyUSB0", true, true}, {"ttyUSB1", true, true}});
        Root r;
        ASSERT_EQ(modem_search(r.mdm()), 0);
        EXPECT_STREQ(r.p()->ctrl_tty, r.p()->tty_cache[0]);
        EXPECT_EQ(modem_get_ip_port(r.mdm(), nullptr), 1);
        EXPECT_STREQ(r.p()->ip_tty, r.p()->tty_cache[0]);
        EXPECT_STREQ(r.p()->ctrl_tty, r.p()->tty_cache[1]);
    }
    {
        // A single interrupt port: both roles share it.
        Sandbox sb;
        FakeDongle d(sb, {{"ttyUSB0", true, true}});
        Root r;
        ASSERT_EQ(modem_search(r.mdm()), 0);
        EXPECT_EQ(modem_get_ip_port(r.mdm(), nullptr), 1);
        EXPECT_STREQ(r.p()->ip_tty, "/var/dev/ttyUSB0");
        EXPECT_STREQ(r.p()->ctrl_tty, "/var/dev/ttyUSB0");
        // The control port stays usable.
        char *pin = nullptr;
        EXPECT_EQ(modem_get_pin_info(r.mdm(), &pin), 0);
        EXPECT_STREQ(pin, "PIN READY");
    }
}

TEST(ModemPorts, ChatStepWithSkipFlagAndFailingTrials)
{
    {
        Sandbox sb;
        FakeDongle d(sb, {{"ttyUSB0", true, true}, {"ttyUSB1", true, false}});
        Root r;
        ASSERT_EQ(modem_search(r.mdm()), 0);
        int before = d.log.size();
        EXPECT_EQ(modem_do_chat(r.mdm(), 1), 0);  // data port known: no trial
        EXPECT_EQ(d.log.size(), before);
    }
    {
        // A single port without interrupt endpoint that keeps answering AT:
        // the trials fail (no chat script), "unkown" is stored, no data port.
        Sandbox sb;
        FakeDongle d(sb, {{"ttyUSB0", true, false}});
        Root r;
        ASSERT_EQ(modem_search(r.mdm()), 0);
        EXPECT_EQ(modem_do_chat(r.mdm(), 0), -1);
        EXPECT_STREQ(r.p()->connect_rate, "unkown");
        EXPECT_STREQ(r.p()->ip_tty, "");
    }
}
