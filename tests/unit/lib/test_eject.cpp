/*
 * Runs the eject function and the sg_set command against a recorded driver, so the exact requests
 * and their order can be compared as text. The fixture puts fake_ioctl behind the library's ioctl
 * hook and gives it a sandboxed /dev/sr1; the requests end up in g_drv.calls. That log and the
 * SG_IO counter are shared by the whole process and only grow, so the table loops assign a new
 * FakeDriver before their next case. The last test uses no driver: it builds a sysfs tree and
 * checks which sr and sg nodes are found for a USB vendor and product.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <vector>

#include "framework/handlers.h"
#include "lib/eject.h"
#include "support/sandbox.h"
#include "support/sysfs.h"

namespace {

// A stand-in driver: records every request, fails the SG_IO call number
// fail_sg (1-based; 0 never), reports version and tray state.
struct FakeDriver {
    std::vector<std::string> calls;
    int fail_sg = 0;
    int version = 30536;
    int tray = CDS_TRAY_OPEN;
    // Counts SG_IO requests since the last reset; it is raised before the comparison with fail_sg,
    // so the first request is number 1.
    int sg_count = 0;
};
FakeDriver g_drv;

// Gives bytes as two-digit hex parted by single blanks, so 0x1b, 0x00 becomes "1b 00". The four
// bytes of x hold the longest piece: blank, two digits and NUL.
std::string hex(const unsigned char *b, int n)
{
    std::string s;
    char x[4];
    for (int i = 0; i < n; i++) {
        snprintf(x, sizeof x, i ? " %02x" : "%02x", b[i]);
        s += x;
    }
    return s;
}

// The descriptor is ignored. A request without a branch of its own is logged as "other" and fails,
// so an unexpected one shows up in the compared log.
int fake_ioctl(int, unsigned long req, void *arg)
{
    if (req == SG_GET_VERSION_NUM) {
        g_drv.calls.push_back("version");
        *(int *)arg = g_drv.version;
        // A version of 0 makes the request itself fail, while an old but non-zero version is still
        // delivered with success.
        return g_drv.version ? 0 : -1;
    }
    if (req == SG_IO) {
        const sg_io_hdr_t *h = (const sg_io_hdr_t *)arg;
        char meta[96];
        snprintf(meta, sizeof meta, " [%c dir=%d sb=%d t=%u len=%u]", h->interface_id, h->dxfer_direction,
                 h->mx_sb_len, h->timeout, h->dxfer_len);
        // Logged before the failure is decided, so the request that fails is still the last entry
        // of the expected list.
        g_drv.calls.push_back("sg " + hex(h->cmdp, h->cmd_len) + meta);
        if (++g_drv.sg_count == g_drv.fail_sg) {
            errno = EIO;
            return -1;
        }
        return 0;
    }
    if (req == BLKRRPART) {
        g_drv.calls.push_back("rrpart");
        return 0;
    }
    if (req == CDROM_DRIVE_STATUS) {
        g_drv.calls.push_back("status");
        return g_drv.tray;
    }
    if (req == CDROMEJECT) {
        g_drv.calls.push_back("eject");
        return 0;
    }
    if (req == CDROMCLOSETRAY) {
        g_drv.calls.push_back("close");
        return 0;
    }
    g_drv.calls.push_back("other");
    return -1;
}

class Eject : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_drv = FakeDriver();
        lib3g_eject_ioctl = fake_ioctl;
        // An empty regular file can stand for the drive because the requests go to fake_ioctl and
        // not to the kernel.
        sb.write("/dev/sr1", "");
    }
    void TearDown() override
    {
        lib3g_eject_ioctl = saved;
    }
    Sandbox sb;
    // Initialised when the fixture is constructed, which is before SetUp replaces the hook, so it
    // holds the real function that TearDown puts back.
    lib3g_eject_ioctl_t saved = lib3g_eject_ioctl;
};

// SCSI commands as fake_ioctl logs them. 1e with a zero fifth byte allows medium removal; 1b is
// START STOP UNIT, whose fifth byte is 01 to start and 02 to eject. The direction -1 is
// SG_DXFER_NONE, which fits the data length of 0, and the time-out is in milliseconds.
const std::string ALLOW = "sg 1e 00 00 00 00 00 [S dir=-1 sb=128 t=30000 len=0]";
const std::string START = "sg 1b 00 00 00 01 00 [S dir=-1 sb=128 t=30000 len=0]";
const std::string EJECT = "sg 1b 00 00 00 02 00 [S dir=-1 sb=128 t=30000 len=0]";

}  // namespace

// A failed SG_IO cuts the sequence short, yet lib3g_eject still returns 0, so only the log tells
// the cases apart. With fail_sg 2, ALLOW passes, START is logged and fails, and neither EJECT nor
// the partition re-read follows.
TEST_F(Eject, ScsiSequenceStopsAtFirstFailureAndRereadsOnlyAfterAll)
{
    struct {
        int fail_sg;
        int version;
        std::vector<std::string> want;
    } cases[] = {
        {0, 30536, {"version", ALLOW, START, EJECT, "rrpart"}},
        {2, 30536, {"version", ALLOW, START}},
        {1, 30536, {"version", ALLOW}},
        {3, 30536, {"version", ALLOW, START, EJECT}},
        {0, 20000, {"version", ALLOW, START, EJECT, "rrpart"}},  // old driver: warned, sent all the same
    };
    for (auto &c : cases) {
        g_drv = FakeDriver();
        g_drv.fail_sg = c.fail_sg;
        g_drv.version = c.version;
        EXPECT_EQ(lib3g_eject("/dev/sr1", LIB3G_EJECT_SCSI), 0);
        EXPECT_EQ(g_drv.calls, c.want) << "failing SG_IO call " << c.fail_sg;
    }
}

// Action 0 ejects and 1 closes without asking for the tray state. Action 2 toggles: it reads the
// status first, then closes an open tray or ejects when a disc is in place.
TEST_F(Eject, CdromFlags)
{
    struct {
        int action;
        int tray;
        std::vector<std::string> want;
    } cases[] = {
        {0, CDS_TRAY_OPEN, {"eject"}},
        {1, CDS_DISC_OK, {"close"}},
        {2, CDS_TRAY_OPEN, {"status", "close"}},
        {2, CDS_DISC_OK, {"status", "eject"}},
    };
    for (auto &c : cases) {
        g_drv = FakeDriver();
        g_drv.tray = c.tray;
        EXPECT_EQ(lib3g_eject("/dev/sr1", c.action), 0);
        EXPECT_EQ(g_drv.calls, c.want) << "action " << c.action;
    }
}

TEST_F(Eject, MakesSr0EvenForAnotherDeviceAndFailsOnMissingDevice)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mknod needs root";
    EXPECT_EQ(lib3g_eject("/dev/sr1", 0), 0);
    struct stat st;
    ASSERT_EQ(stat(sb.path("/var/dev/sr0").c_str(), &st), 0);
    EXPECT_TRUE(S_ISBLK(st.st_mode));
    EXPECT_EQ(st.st_rdev, makedev(11, 0));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(lib3g_eject("/dev/none", 0), -1);
    // A single "eject" stands for both calls: the one for the missing device failed before it sent
    // a request.
    EXPECT_TRUE(g_drv.calls == std::vector<std::string>{"eject"});
}

// Bytes of --cmd are read as hex with or without 0x, and only the low eight bits count: 0x1ff is
// sent as ff. The command length follows the number of bytes given. The partition re-read comes
// last and is dropped when the command fails. Unlike lib3g_eject, an old driver version ends the
// run with -1 before a command is sent.
TEST_F(Eject, SgSetCommand)
{
    sb.write("/dev/sg0", "");
    struct {
        std::vector<const char *> words;
        int fail_sg;
        int version;
        int want;
        std::vector<std::string> calls;
    } cases[] = {
        {{"sg_set", "--dev=/dev/sg0", "--cmd=0x11,0x06,0x20,0x00,0x00,0x00"}, 0, 30536, 0,
         {"version", "sg 11 06 20 00 00 00 [S dir=-1 sb=128 t=30000 len=0]"}},
        {{"sg_set", "--dev=/dev/sg0", "--update_partion"}, 0, 30536, 0, {"version", "rrpart"}},
        {{"sg_set", "--dev=/dev/sg0", "--cmd=1e,0x1ff", "--update_partion"}, 0, 30536, 0,
         {"version", "sg 1e ff [S dir=-1 sb=128 t=30000 len=0]", "rrpart"}},
        {{"sg_set", "--dev=/dev/sg0", "--cmd=0x1b", "--update_partion"}, 1, 30536, -1,
         {"version", "sg 1b [S dir=-1 sb=128 t=30000 len=0]"}},
        {{"sg_set", "--dev=/dev/sg0", "--cmd=0x1b"}, 0, 20000, -1, {"version"}},
        {{"sg_set", "--dev=/dev/none", "--cmd=0x1b"}, 0, 30536, -1, {}},
        {{"sg_set", "--cmd=0x1b"}, 0, 30536, -1, {}},  // default /dev/sg1 is missing here
    };
    for (auto &c : cases) {
        g_drv = FakeDriver();
        g_drv.fail_sg = c.fail_sg;
        g_drv.version = c.version;
        std::vector<char *> argv;
        for (const char *w : c.words)
            argv.push_back(const_cast<char *>(w));
        // The list ends with a null pointer as the argv of main does; the count passed below
        // leaves it out.
        argv.push_back(nullptr);
        // Google Test allows one stdout capture at a time, so it is opened and collected within
        // the same case.
        testing::internal::CaptureStdout();
        int r = __cdmg_cmd_sg_set((int)c.words.size(), argv.data(), nullptr, 0, 0);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, c.want) << c.words[1];
        EXPECT_EQ(g_drv.calls, c.calls) << c.words[1];
        // Both sides are booleans: "OK" has to be printed on success and has to be absent on
        // failure.
        EXPECT_EQ(out.find("OK\n") != std::string::npos, c.want == 0) << out;
    }
}

// The dongle's own SCSI nodes on a router that also has a USB disk and a
// second CD-ROM, as a 6.1 kernel shows them.
TEST(ScsiNodes, TheDonglesOwnNodesFromSysfs)
{
    Sandbox sb;
    FakeSysfs sys(sb, FakeSysfs::LINUX_6_1);
    sys.ids("0781\n", "5567\n", "2-2");  // USB disk: sg0
    // The fourth argument is the sr number; -1 leaves the disk without one, which the failing "sr"
    // lookup further down relies on.
    sys.storage(0, 0, 0, -1, "2-2");
    sys.ids("0e8d\n", "1806\n", "2-3");  // a DVD drive: sg1, sr0
    sys.storage(0, 1, 1, 0, "2-3");
    sys.ids("12d1\n", "1446\n", "2-1");  // the dongle in storage mode
    sys.storage(0, 2, 2, 1, "2-1");
    char name[16];
    int major = 0, minor = 0;
    ASSERT_EQ(lib3g_usb_scsi_dev("12d1", "1446", "sr", name, sizeof name, &major, &minor), 0);
    EXPECT_STREQ(name, "sr1");
    EXPECT_EQ(major, 11);
    EXPECT_EQ(minor, 1);
    // The vendor is given in capitals here while sysfs holds "12d1", so the comparison has to
    // ignore case.
    ASSERT_EQ(lib3g_usb_scsi_dev("12D1", "1446", "sg", name, sizeof name, &major, &minor), 0);
    EXPECT_STREQ(name, "sg2");
    EXPECT_EQ(major, 21);
    EXPECT_EQ(minor, 2);
    EXPECT_EQ(lib3g_usb_scsi_dev("0781", "5567", "sr", name, sizeof name, &major, &minor), -1);
    EXPECT_EQ(lib3g_usb_scsi_dev("19d2", "2000", "sg", name, sizeof name, &major, &minor), -1);
    // The buffer still held "sg2" from the last success; a failed lookup empties it.
    EXPECT_STREQ(name, "");

    // Kernels before 2.6.26: "scsi_generic:sg3" and "block:sr2" entries.
    std::string lun = FakeSysfs::iface(0, FakeSysfs::LINUX_6_1, "2-4") + "/host3/target3:0:0/3:0:0:0";
    sys.ids("19d2\n", "2000\n", "2-4");
    sb.write(lun + "/scsi_generic:sg3/dev", "21:3\n");
    sb.write(lun + "/block:sr2/dev", "11:2\n");
    ASSERT_EQ(lib3g_usb_scsi_dev("19d2", "2000", "sr", name, sizeof name, &major, &minor), 0);
    EXPECT_STREQ(name, "sr2");
    EXPECT_EQ(minor, 2);

    // The node is made with those numbers, replacing a stale one.
    sb.tool("mknod", "#!/bin/sh\necho \"$@\" > \"$CELLD_ROOT/mknod.log\"\n: > \"$3\"\n");
    sb.write("/var/dev/sr1", "stale");
    char node[64];
    ASSERT_EQ(lib3g_usb_scsi_node("12d1", "1446", "sr", node, sizeof node), 0);
    EXPECT_STREQ(node, "/var/dev/sr1");
    // The mknod script empties the file at its third argument, the path after "-m 600", so the old
    // text is gone once it has run.
    EXPECT_EQ(sb.read("/var/dev/sr1"), "");
    // The tool gets the path with the sandbox root in front, while the caller got it back without.
    EXPECT_EQ(sb.read("/mknod.log"), "-m 600 " + sb.path("/var/dev/sr1") + " b 11 1\n");
}
