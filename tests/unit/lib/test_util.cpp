/*
 * Checks the library's helpers for modem error texts, kernel versions, processes, device nodes,
 * small files, text and module loading. Tests that depend on system files first write them into a
 * Sandbox, under paths such as /proc and /sys, then call the library with the plain path and read
 * the outcome back through the Sandbox. The text helpers work on strings in memory, and the
 * process test runs real child processes. Many tests are tables whose failure message names the
 * input of the row.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include "lib/util.h"
#include "support/sandbox.h"

TEST(AtStrerror, Table)
{
    // Answers may carry a number or a text, with or without the +CME ERROR prefix. A text is
    // looked up in reverse, so "SIM busy" gives 14. A number 0 is reported as 999, yet the text
    // "phone failure" gives code 0.
    struct {
        const char *answer;
        int code;
        const char *text;
    } cases[] = {
        {"\r\n+CME ERROR: 10\r\n", 10, "SIM not inserted"},
        {"+CME ERROR: SIM busy", 14, "SIM busy"},
        {"+CME ERROR: 999", 999, "unknown error"},
        {"+CME ERROR: 0", 999, "unknown error"},
        {"+CME ERROR: phone failure", 0, "phone failure"},
        {"+CME ERROR: incorrect\tpassword\r\n", 16, "incorrect password"},
        {"+CME ERROR: 148", 148, "unspecified GPRS error"},
        {"+CME ERROR: 150", 150, "invalid mobile class"},
        {"12", 12, "SIM PUK required"},
        {"SIM PIN required", 11, "SIM PIN required"},
        {"\r\nOK\r\n", 999, "unknown error"},
    };
    for (auto &c : cases) {
        // No row expects -7, so a call that leaves the code unset fails the check.
        int code = -7;
        const char *t = lib3g_at_strerror(c.answer, &code);
        EXPECT_EQ(code, c.code) << c.answer;
        EXPECT_STREQ(t, c.text) << c.answer;
    }
    // A null answer gives a null text and also overwrites the code with -1.
    int code = 5;
    EXPECT_EQ(lib3g_at_strerror(nullptr, &code), nullptr);
    EXPECT_EQ(code, -1);
}

TEST(KernelVersion, ParsesReleaseAndNumbers)
{
    Sandbox sb;
    sb.write("/proc/version", "Linux version 2.6.30 (root@build) (gcc version 4.3) #1 PREEMPT\n");
    int a = -1, b = -1, c = -1;
    char rel[80];
    EXPECT_EQ(lib3g_get_kernel_ver(&a, &b, &c, rel, sizeof rel), 0);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 6);
    EXPECT_EQ(c, 30);
    EXPECT_STREQ(rel, "2.6.30");

    sb.write("/proc/version", "Linux version 3.7 x\n");
    // The numbers are reset so that the 30 of the first version cannot pass for a third part that
    // "3.7" does not have.
    a = b = c = -1;
    lib3g_get_kernel_ver(&a, &b, &c, nullptr, 0);
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, 7);
    EXPECT_EQ(c, -1);  // missing part: untouched

    unlink(sb.path("/proc/version").c_str());
    EXPECT_EQ(lib3g_get_kernel_ver(&a, nullptr, nullptr, nullptr, 0), -1);
}

TEST(FindPid, JoinsArgumentsAndIgnoresBlanks)
{
    Sandbox sb;
    // The lengths are given because a std::string made from the bare literal would end at the
    // first NUL. Process 12 has an empty argument between the two words and 34 has an extra one;
    // both must match "celld diald". The self entry repeats the same command line but is not a
    // pid, so it must not be listed.
    sb.write("/proc/12/cmdline", std::string("celld\0\0diald\0", 13));
    sb.write("/proc/34/cmdline", std::string("celld\0diald\0-s\0", 15));
    sb.write("/proc/56/cmdline", std::string("celld\0hotplug\0", 14));
    sb.write("/proc/self/cmdline", std::string("celld\0diald\0", 12));
    sb.write("/proc/1/cmdline", std::string("/sbin/init\0", 11));
    // The list ends with 0 and belongs to the caller, who releases it with free().
    int *l = lib3g_find_pid_by_name("celld diald");
    ASSERT_NE(l, nullptr);
    std::vector<int> got;
    for (int i = 0; l[i] != 0; i++)
        got.push_back(l[i]);
    free(l);
    // Sorted because a directory scan promises no order of the pids.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{12, 34}));

    l = lib3g_find_pid_by_name("pppd245");
    ASSERT_NE(l, nullptr);
    // No match is a list that starts with -1, not a null pointer. Null is what the last check
    // gets, where the root has no /proc to scan.
    EXPECT_EQ(l[0], -1);
    free(l);
    // The name is found although the command line holds the full path /sbin/init.
    l = lib3g_find_pid_by_name("init");
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l[0], 1);
    EXPECT_EQ(l[1], 0);
    free(l);
    unsetenv("CELLD_ROOT");
    setenv("CELLD_ROOT", "/nonexistent", 1);
    EXPECT_EQ(lib3g_find_pid_by_name("x"), nullptr);
}

TEST(Mkttynod, CreatesTheNodeOfTheSysfsNumbers)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mknod needs root";
    Sandbox sb;
    sb.write("/sys/class/tty/ttyUSB0/dev", "188:0\n");
    // A plain file already lies where the node belongs. The call has to replace it, which the
    // S_ISCHR check below proves.
    sb.write("/var/dev/ttyUSB0", "stale file");
    char node[80] = "";
    int ma = -1, mi = -1;
    EXPECT_EQ(lib3g_mkttynod("ttyUSB0", node, sizeof node, &ma, &mi), 0);
    // The name handed back is the plain path without the sandbox root, so the stat below has to go
    // through sb.path().
    EXPECT_STREQ(node, "/var/dev/ttyUSB0");
    EXPECT_EQ(ma, 188);
    EXPECT_EQ(mi, 0);
    struct stat st;
    ASSERT_EQ(stat(sb.path("/var/dev/ttyUSB0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(major(st.st_rdev), 188u);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // only root talks to the modem

    // A 0x prefix means hexadecimal and a leading 0 octal: 0x10 is 16 and 012 is 10.
    sb.write("/sys/class/tty/ttyUSB1/dev", "0x10:012\n");  // C-style bases
    EXPECT_EQ(lib3g_mkttynod("ttyUSB1", node, sizeof node, &ma, &mi), 0);
    EXPECT_EQ(ma, 16);
    EXPECT_EQ(mi, 10);

    // An empty dev file counts as success but creates no node, whereas a number without the colon
    // and minor part is an error.
    sb.write("/sys/class/tty/ttyUSB2/dev", "");
    EXPECT_EQ(lib3g_mkttynod("ttyUSB2", node, sizeof node, &ma, &mi), 0);
    EXPECT_EQ(sb.read("/var/dev/ttyUSB2"), "<missing>");
    sb.write("/sys/class/tty/ttyUSB3/dev", "188\n");
    EXPECT_EQ(lib3g_mkttynod("ttyUSB3", node, sizeof node, &ma, &mi), -1);
    EXPECT_EQ(lib3g_mkttynod("ttyUSB4", node, sizeof node, &ma, &mi), -1);  // no sysfs entry
}

TEST(Mkttynod, RefusesNamesThatAreNotPlainTtyNames)
{
    Sandbox sb;
    sb.write("/victim", "keep");
    // The name becomes part of a sysfs path and of a node path, so the list covers the empty name,
    // dot names, a slash, blanks, shell characters and a line end.
    for (const char *bad : {"", ".", "..", "../victim", "a b", "x;rm -rf /", "$(id)", "tty\nUSB0"}) {
        char node[80] = "";
        EXPECT_EQ(lib3g_mkttynod(bad, node, sizeof node, nullptr, nullptr), -1) << bad;
    }
    EXPECT_EQ(sb.read("/victim"), "keep");
}

TEST(Files, ReadCopyAndDns)
{
    Sandbox sb;
    std::string big(10000, 'a');
    // The z marks the last byte that a copy may hold: 8192 of the 10000 bytes are copied, at
    // offsets 0 to 8191.
    big[8191] = 'z';
    sb.write("/var/big", big);
    EXPECT_EQ(lib3g_file_copy("/var/copy", "/var/big"), 8192);
    EXPECT_EQ(sb.read("/var/copy"), big.substr(0, 8192));
    // Copying a file onto itself returns 0, unlike a missing source, which returns -1.
    EXPECT_EQ(lib3g_file_copy("/var/big", "/var/big"), 0);
    EXPECT_EQ(lib3g_file_copy("/var/copy", "/var/none"), -1);

    char buf[8];
    memset(buf, 0, sizeof buf);
    // The result is 0 for success, not a byte count. Size 7 leaves the last of the 8 bytes as the
    // terminator.
    EXPECT_EQ(lib3g_read_file("/var/big", buf, 7), 0);
    EXPECT_STREQ(buf, "aaaaaaa");
    EXPECT_EQ(lib3g_read_file("/var/none", buf, 7), -1);

    sb.mkdirs("/etc");
    EXPECT_EQ(lib3g_set_dns("", "10.0.0.1", nullptr), 0);
    EXPECT_EQ(sb.read("/etc/resolv.conf"), "nameserver 10.0.0.1\ndomain Home\n");
    // The second call replaces the file instead of adding to it, and the servers keep the order of
    // the arguments.
    EXPECT_EQ(lib3g_set_dns("1.1.1.1", "2.2.2.2", nullptr), 0);
    EXPECT_EQ(sb.read("/etc/resolv.conf"), "nameserver 1.1.1.1\nnameserver 2.2.2.2\ndomain Home\n");
}

TEST(Files, SysfsAttributesAndLinks)
{
    Sandbox sb;
    const char *dev = "/sys/bus/usb/devices/1-1";
    sb.write(std::string(dev) + "/product", "HUAWEI Mobile\r\n");
    sb.write(std::string(dev) + "/idVendor", "12d1\n");
    sb.write(std::string(dev) + "/idProduct", "\n");
    sb.mkdirs("/sys/bus/usb/drivers/option");
    sb.link(std::string(dev) + "/driver", "../../../bus/usb/drivers/option");
    // The target option1 does not exist in that folder. The name is taken from the link text, so a
    // dangling link works as well.
    sb.link(std::string(dev) + "/bare", "option1");

    char text[8];
    EXPECT_EQ(lib3g_sysfs_attr(dev, "product", text, sizeof text), 0);
    EXPECT_STREQ(text, "HUAWEI ");  // cut to the buffer, then at the line end
    char line[32];
    EXPECT_EQ(lib3g_sysfs_attr(dev, "product", line, sizeof line), 0);
    EXPECT_STREQ(line, "HUAWEI Mobile");
    // A missing attribute also empties the buffer, so the product name of the call before does not
    // linger in it.
    EXPECT_EQ(lib3g_sysfs_attr(dev, "serial", line, sizeof line), -1);
    EXPECT_STREQ(line, "");

    // The last argument is returned when there is no value to parse. 0x10000 is one more than four
    // hexadecimal digits can express, so it cannot be mistaken for a real ID.
    EXPECT_EQ(lib3g_sysfs_hex(dev, "idVendor", 0x10000), 0x12d1u);
    EXPECT_EQ(lib3g_sysfs_hex(dev, "idProduct", 0x10000), 0x10000u);  // empty
    EXPECT_EQ(lib3g_sysfs_hex(dev, "bcdDevice", 7), 7u);              // missing

    EXPECT_EQ(lib3g_sysfs_link_name(dev, "driver", line, sizeof line), 0);
    EXPECT_STREQ(line, "option");
    EXPECT_EQ(lib3g_sysfs_link_name(dev, "bare", line, sizeof line), 0);
    EXPECT_STREQ(line, "option1");
    EXPECT_EQ(lib3g_sysfs_link_name(dev, "product", line, sizeof line), -1);  // no link
    EXPECT_STREQ(line, "");
}

TEST(Text, Helpers)
{
    char d[6];
    memset(d, 'x', sizeof d);
    // The size counts the terminator, so 6 bytes keep 5 characters. The last argument limits the
    // characters taken, and 0 means no such limit.
    EXPECT_STREQ(lib3g_strncpy(d, sizeof d, "abcdefgh", 0), "abcde");
    EXPECT_STREQ(lib3g_strncpy(d, sizeof d, "abcdefgh", 2), "ab");
    memset(d, 'x', sizeof d);
    // With size 0 the text is copied without a terminator: the x after "ab" must survive.
    lib3g_strncpy(d, 0, "ab", 0);
    EXPECT_EQ(std::string(d, 3), "abx");

    // The three helpers change the text in place, each working on the result of the one before.
    // Blank removal takes spaces and tabs but leaves CR and LF, which the second step then
    // removes.
    char t[] = " a\tB c\r\nd ";
    lib3g_strdelblank(t);
    EXPECT_STREQ(t, "aBc\r\nd");
    lib3g_strdelCR(t);
    EXPECT_STREQ(t, "aBcd");
    lib3g_strl2u(t);
    EXPECT_STREQ(t, "ABCD");
}

TEST(Text, UsbIdLists)
{
    char norm[16];
    // Blanks go and letters become upper case. The 16-byte buffer holds 15 characters, so the
    // second group breaks off after 19D.
    lib3g_ids_norm(" (12d1, 1001)\t(19d2,*) ", norm, sizeof norm);
    EXPECT_STREQ(norm, "(12D1,1001)(19D");  // cut to the buffer, terminated
    struct {
        const char *list;
        unsigned vid, pid;
        int any_pid, has;
    } cases[] = {
        {"(12D1,1001)", 0x12d1, 0x1001, 0, 1},
        {"(12D1,1001)", 0x12d1, 0x1003, 0, 0},
        {"(12D1,*)", 0x12d1, 0x1003, 1, 1},
        {"(12D1,*)", 0x12d1, 0x1003, 0, 0},      // wildcards only when asked for
        {"(19D2,*)(12D1,1001)", 0x12d1, 0x1001, 1, 1},
        {"(0X12D1,0X1001)", 0x12d1, 0x1001, 1, 0},  // "0x" groups never fit
        {"(05C6,0016)", 0x5c6, 0x16, 0, 1},      // four digits at least
        {"", 0x12d1, 0x1001, 1, 0},
    };
    // The numbers have to be compared as upper-case groups padded to four digits: 0x5c6 and 0x16
    // match (05C6,0016).
    for (auto &c : cases)
        EXPECT_EQ(lib3g_ids_has(c.list, c.vid, c.pid, c.any_pid), c.has) << c.list;
}

TEST(Processes, ScriptOutputSpawnAndKill)
{
    char out[8193];
    memset(out, 0, sizeof out);
    // The result is the number of bytes from standard output; what the script writes to standard
    // error is not counted or delivered.
    EXPECT_EQ(lib3g_script_and_get_ret("printf 'hello'; echo err >&2", out), 5);
    EXPECT_STREQ(out, "hello");
    // Cleared again so that the 4 bytes read next are followed by a zero and not by the last
    // letter of "hello".
    memset(out, 0, sizeof out);
    EXPECT_EQ(__lib3g_script_and_get_ret("printf 0123456789", out, 4), 4);
    EXPECT_STREQ(out, "0123");
    EXPECT_EQ(__lib3g_script_and_get_ret("printf abc", nullptr, 0), 0);
    EXPECT_EQ(__lib3g_script_and_get_ret("true", out, -1), -1);
    // A command of 1003 characters is refused with -1, where a command that merely prints nothing
    // would give 0.
    EXPECT_EQ(__lib3g_script_and_get_ret(std::string(1003, ':').c_str(), nullptr, 0), -1);

    // A program that cannot be found gives 127, the status a shell uses for this. Otherwise the
    // child's own exit status comes back, here 3.
    const char *missing[] = {"celld-no-such-program", nullptr};
    EXPECT_EQ(lib3g_spawn_wait(missing), 127);
    const char *quote[] = {"sh", "-c", "exit 3", nullptr};
    EXPECT_EQ(lib3g_spawn_wait(quote), 3);

    // With 0 as second argument the call returns the child's pid at once instead of waiting for
    // the command, so the test can kill it.
    int pid = lib3g_system("sleep 5", 0);
    ASSERT_GT(pid, 1);
    EXPECT_EQ(lib3g_kill(pid, SIGKILL), 0);
    // This also reaps the child. Death by a signal gives -1 because there is no exit status to
    // return.
    EXPECT_EQ(lib3g_wait(pid), -1);  // killed
    EXPECT_EQ(lib3g_system(nullptr, 0), 1);
    // For kill(), pid 0 means the caller's whole process group, -1 every process it may signal,
    // and 1 is init. lib3g_kill has to refuse them; if it let 0 through, the test would signal its
    // own group.
    EXPECT_EQ(lib3g_kill(0, SIGTERM), -1);
    EXPECT_EQ(lib3g_kill(-1, SIGTERM), -1);
    EXPECT_EQ(lib3g_kill(1, SIGTERM), -1);
}

TEST(IfconfigText, FlagsAndAddresses)
{
    const char *ppp =
        "ppp3g0    Link encap:Point-to-Point Protocol  \n"
        "          inet addr:10.64.1.2  P-t-P:10.64.64.64  Mask:255.255.255.255\n"
        "          UP POINTOPOINT RUNNING NOARP MULTICAST  MTU:1500  Metric:1\n"
        "          RX packets:12 errors:0 dropped:0 overruns:0 frame:0\n";
    const char *down =
        "ppp3g0    Link encap:Point-to-Point Protocol  \n"
        "          POINTOPOINT NOARP MULTICAST  MTU:1500  Metric:1\n";
    const char *dsl =
        "nas0      Link encap:Ethernet  HWaddr 00:1A:2B:3C:4D:5E  \n"
        "          inet addr:192.168.1.20  Bcast:192.168.1.255  Mask:255.255.255.0\n"
        "          inet6 addr: fe80::21a:2bff:fe3c:4d5e/64 Scope:Link\n"
        "          UP BROADCAST RUNNING MULTICAST  MTU:1500  Metric:1\n";
    // UP has to stand as a word of its own, both in the older blank-separated layout and in the
    // flags=<...> list of net-tools 2.x. SETUP therefore does not count in either.
    EXPECT_EQ(lib3g_if_is_up(ppp), 1);
    EXPECT_EQ(lib3g_if_is_up(dsl), 1);
    EXPECT_EQ(lib3g_if_is_up(down), 0);
    EXPECT_EQ(lib3g_if_is_up("          SETUP RUNNING\n"), 0) << "a word that ends in UP";
    // net-tools 2.x (Debian's ifconfig)
    EXPECT_EQ(lib3g_if_is_up("ppp3g0: flags=4305<UP,POINTOPOINT,RUNNING,NOARP,MULTICAST>  mtu 1500\n"
                             "        inet 10.64.1.2  netmask 255.255.255.255  destination 10.64.64.64\n"), 1);
    EXPECT_EQ(lib3g_if_is_up("ppp3g0: flags=4240<POINTOPOINT,NOARP,MULTICAST>  mtu 1500\n"), 0);
    EXPECT_EQ(lib3g_if_is_up("lo: flags=73<UP,LOOPBACK,RUNNING>  mtu 65536\n"), 1);
    EXPECT_EQ(lib3g_if_is_up("x: flags=4098<BROADCAST,MULTICAST,SETUP>  mtu 1500\n"), 0);
    EXPECT_EQ(lib3g_if_is_up(""), 0);
    EXPECT_EQ(lib3g_if_is_up(nullptr), 0);

    // The address is the text right after the key, up to the next blank. The inet6 line of the dsl
    // sample must not satisfy the key "inet addr:".
    struct {
        const char *text, *key;
        int r;
        const char *addr;
    } cases[] = {
        {ppp, "inet addr:", 0, "10.64.1.2"},
        {ppp, "P-t-P:", 0, "10.64.64.64"},
        {dsl, "inet addr:", 0, "192.168.1.20"},
        {dsl, "P-t-P:", -1, ""},
        {down, "inet addr:", -1, ""},
        {"inet addr:", "inet addr:", -1, ""},        // the text ends at the key
        {"inet addr: 1.2.3.4", "inet addr:", -1, ""},  // no address right after it
        {"P-t-P:10.0.0.1", "P-t-P:", 0, "10.0.0.1"},
        {"P-t-P:0123456789abcdef0123456789", "P-t-P:", 0, "0123456789abcde"},  // cut to fit
    };
    for (auto &c : cases) {
        char out[16] = "x";
        EXPECT_EQ(lib3g_if_addr(c.text, c.key, out, sizeof out), c.r) << c.text;
        EXPECT_STREQ(out, c.addr) << c.text;
    }
}

TEST(KernelVersion, WholeVersionDecidesTheSysfsLayout)
{
    Sandbox sb;
    // The limit is 2.6.22, and the parts count in order. 2.4.37 is older although 37 exceeds 22,
    // and 3.0 is newer although 0 is below 6.
    struct {
        const char *version;
        int current;
    } cases[] = {
        {"2.4.37", 0}, {"2.6.21", 0}, {"2.6.22", 1}, {"2.6.30", 1}, {"3.0", 1},
        {"3.18.140", 1}, {"5.15.134", 1}, {"6.1.0-18-amd64", 1}, {"2.7.1", 1},
    };
    for (const auto &c : cases) {
        sb.write("/proc/version", std::string("Linux version ") + c.version + " (x) #1\n");
        EXPECT_EQ(lib3g_sysfs_tty_links(-1), c.current) << c.version;
    }
    unlink(sb.path("/proc/version").c_str());
    // With no version to read, the last argument is the answer.
    EXPECT_EQ(lib3g_kernel_at_least(2, 6, 22, 7), 7);
}

namespace {

// insmod stand-in: records its argument, and makes the module loaded.
void fake_insmod(Sandbox &sb)
{
    // The name is cut at .ko and whatever follows, so usb_wwan.ko.xz creates sys/module/usb_wwan.
    // That folder is what makes a later lib3g_install_modules skip the module.
    sb.tool("insmod", "#!/bin/sh\necho \"$1\" >> \"$CELLD_ROOT/insmod.log\"\n"
                      "n=$(basename \"$1\"); n=${n%%.ko*}; mkdir -p \"$CELLD_ROOT/sys/module/$n\"\n");
}

std::string loaded(Sandbox &sb)
{
    // The sandbox root is taken out of the logged paths so that the expected text does not depend
    // on where the sandbox lies. No log means that insmod never ran, which is returned as an empty
    // text.
    std::string log = sb.read("/insmod.log");
    std::string root = sb.root();
    for (size_t at; (at = log.find(root)) != std::string::npos;)
        log.erase(at, root.size());
    return log == "<missing>" ? "" : log;
}

}  // namespace

TEST(Modules, LoadedOnesAreSkippedAndFilesFoundWhereTheSystemKeepsThem)
{
    {
        // The old router: the serial driver in the kernel tree, the
        // router's own USB-modem driver.
        Sandbox sb;
        fake_insmod(sb);
        sb.write("/proc/version", "Linux version 2.6.30 (x) #1\n");
        sb.write("/lib/modules/2.6.30/kernel/drivers/usb/serial/usbserial.ko", "");
        sb.write("/lib/modules/2.6.30/kernel/drivers/usb/serial/option.ko", "");
        // With this file present it is loaded in place of option.ko, although the kernel tree has
        // that one too.
        sb.write(LIB3G_PRIVATE_MODULE, "");
        EXPECT_EQ(lib3g_install_modules(), 0);
        EXPECT_EQ(loaded(sb), "/lib/modules/2.6.30/kernel/drivers/usb/serial/usbserial.ko\n"
                              "/lib/privat_module/user_usb_modem.ko\n");
        EXPECT_EQ(lib3g_install_modules(), 0);  // a second time: all loaded
        EXPECT_EQ(loaded(sb), "/lib/modules/2.6.30/kernel/drivers/usb/serial/usbserial.ko\n"
                              "/lib/privat_module/user_usb_modem.ko\n");
    }
    {
        // OpenWrt: one flat folder; option needs usb_wwan first.
        Sandbox sb;
        fake_insmod(sb);
        sb.write("/proc/version", "Linux version 5.15.134 (x) #0 SMP\n");
        // usb-storage is there as well but must not appear in the log.
        for (const char *m : {"usbserial", "usb_wwan", "option", "usb-storage"})
            sb.write(std::string("/lib/modules/5.15.134/") + m + ".ko", "");
        EXPECT_EQ(lib3g_install_modules(), 0);
        EXPECT_EQ(loaded(sb), "/lib/modules/5.15.134/usbserial.ko\n/lib/modules/5.15.134/usb_wwan.ko\n"
                              "/lib/modules/5.15.134/option.ko\n");
    }
    {
        // Debian: what the system loaded is skipped; modules.dep names the
        // file of option, a walk finds the compressed usb_wwan.
        Sandbox sb;
        fake_insmod(sb);
        sb.write("/proc/version", "Linux version 6.1.0-18-amd64 (x) #1 SMP\n");
        // This folder alone makes usbserial count as loaded, so it must be missing from the log.
        sb.mkdirs("/sys/module/usbserial");
        std::string dir = "/lib/modules/6.1.0-18-amd64";
        // The list names updates/usb_wwan.ko, but no such file is written. The search has to go on
        // to the copy under extra.
        sb.write(dir + "/modules.dep",
                 "kernel/drivers/usb/storage/usb-storage.ko: kernel/drivers/usb/common/usb-common.ko\n"
                 "updates/dkms/option.ko: updates/usb_wwan.ko kernel/drivers/usb/serial/usbserial.ko\n");
        sb.write(dir + "/updates/dkms/option.ko", "");
        sb.write(dir + "/extra/usb/serial/usb_wwan.ko.xz", "");
        // A longer name with the same beginning, which the search for usb_wwan must not accept.
        sb.write(dir + "/extra/usb/serial/usb_wwan_x.ko", "");
        EXPECT_EQ(lib3g_install_modules(), 0);
        EXPECT_EQ(loaded(sb), dir + "/extra/usb/serial/usb_wwan.ko.xz\n" + dir + "/updates/dkms/option.ko\n");
        char path[256];
        EXPECT_EQ(lib3g_find_module("usb_storage", path, sizeof path), -1);  // listed, no file
        EXPECT_EQ(lib3g_find_module("usb_wwan_y", path, sizeof path), -1);
        // The loaded module is usbserial; a dash inside the name makes it a different module.
        EXPECT_EQ(lib3g_module_loaded("usb-serial"), 0);
        EXPECT_EQ(lib3g_module_loaded("option"), 1);
    }
}
