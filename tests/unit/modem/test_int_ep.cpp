#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

#include "modem/internal.h"
#include "support/sandbox.h"
#include "support/sysfs.h"

namespace {

// A USB serial tty on interface 0 in the layout of a kernel of the given
// sublevel, with one endpoint of the given type, and an entry that is not an
// endpoint (old layout) or a second, bulk endpoint (new layout).
void plug(const Sandbox &sb, int sublevel, const char *tty, const char *ep_type)
{
    FakeSysfs sys(sb, sublevel);
    sys.tty(0, tty, "188:0\n", ep_type);
    if (sublevel < 22)
        sb.write(FakeSysfs::iface(0) + "/power/type", "Interrupt\n");  // not an endpoint entry
    else if (sublevel != FakeSysfs::LINUX_6_1)
        sb.write(FakeSysfs::iface(0) + "/usb_endpoint/usbdev1.2-ep01/type", "Bulk\n");
}

}  // namespace

TEST(IntEp, BothKernelLayouts)
{
    for (int sub : {21, 30, FakeSysfs::LINUX_6_1}) {
        for (const char *type : {"Interrupt", "Bulk"}) {
            Sandbox sb;
            plug(sb, sub, "ttyUSB2", type);
            EXPECT_EQ(lib3g_have_int_ep("/var/dev/ttyUSB2"), type[0] == 'I' ? 1 : 0)
                << "sublevel " << sub << " type " << type;
        }
    }
}

TEST(IntEp, OldLayoutLooksOnlyAtEndpointEntries)
{
    Sandbox sb;
    plug(sb, 21, "ttyUSB0", "Bulk");  // only power/type says Interrupt
    EXPECT_EQ(lib3g_have_int_ep("/var/dev/ttyUSB0"), 0);
}

TEST(IntEp, NoSlashMissingTtyOrGoneInterface)
{
    Sandbox sb;
    plug(sb, 30, "ttyUSB0", "Interrupt");
    EXPECT_EQ(lib3g_have_int_ep("ttyUSB0"), 0);
    EXPECT_EQ(lib3g_have_int_ep("/var/dev/ttyUSB9"), 0);

    // The daemon hears "hotunplug" when the interface has gone.
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string daemon = sb.path("/var/3gppp/unix_socket_3g_msg_daemon");
    strncpy(a.sun_path, daemon.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(bind(s, (sockaddr *)&a, sizeof a), 0);
    EXPECT_EQ(lib3g_have_int_ep("/var/dev/ttyUSB9"), 0);  // no such tty: silent
    // A kernel without usb_endpoint folders (3.x on) is no unplug.
    std::string cmd = "rm -rf '" + sb.path("/sys/devices/platform/ehci/usb1/1-1/1-1:1.0/usb_endpoint") + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(lib3g_have_int_ep("/var/dev/ttyUSB0"), 0);
    char msg[64] = "";
    EXPECT_EQ(recv(s, msg, sizeof msg - 1, MSG_DONTWAIT), -1);
    // The interface itself going away is.
    cmd = "rm -rf '" + sb.path("/sys/devices/platform/ehci/usb1/1-1/1-1:1.0") + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    EXPECT_EQ(lib3g_have_int_ep("/var/dev/ttyUSB0"), 0);
    EXPECT_EQ(recv(s, msg, sizeof msg - 1, MSG_DONTWAIT), 9);
    EXPECT_STREQ(msg, "hotunplug");
    EXPECT_EQ(recv(s, msg, sizeof msg - 1, MSG_DONTWAIT), -1);  // only one message
    close(s);
}

TEST(IntEp, UnreadableVersionCountsAsOldLayout)
{
    Sandbox sb;
    plug(sb, 21, "ttyUSB1", "Interrupt");
    unlink(sb.path("/proc/version").c_str());
    EXPECT_EQ(lib3g_have_int_ep("/var/dev/ttyUSB1"), 1);
}

TEST(IntEp, CurrentLayoutReadsTheInterfacesEpFolders)
{
    // 6.1: "ep_83/type" directly in the interface, no usb_endpoint; the
    // first component with ':' on the way up is the PCI controller's, not
    // the interface's, for an ACM tty that sits right below the interface.
    Sandbox sb;
    FakeSysfs sys(sb, FakeSysfs::LINUX_6_1);
    sys.tty(0, "ttyUSB0", "188:0\n", "Interrupt");
    sys.tty(1, "ttyUSB1", "188:1\n", "Bulk");
    std::string acm = FakeSysfs::iface(1, FakeSysfs::LINUX_6_1) + "/tty/ttyACM0";
    sb.write(acm + "/dev", "166:0\n");
    sb.link("/sys/class/tty/ttyACM0", "../.." + acm.substr(4));
    EXPECT_EQ(lib3g_have_int_ep("/var/dev/ttyUSB0"), 1);
    EXPECT_EQ(lib3g_have_int_ep("/var/dev/ttyUSB1"), 0);
    EXPECT_EQ(lib3g_have_int_ep("/var/dev/ttyACM0"), 0);
    sb.write(FakeSysfs::iface(1, FakeSysfs::LINUX_6_1) + "/ep_84/type", "Interrupt\n");
    EXPECT_EQ(lib3g_have_int_ep("/var/dev/ttyACM0"), 1);
}
