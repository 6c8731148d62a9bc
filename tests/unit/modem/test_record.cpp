// The saved record files are a format shared by every process of the router:
// fixed offsets, 32-bit integers in the machine's byte order, NUL-padded
// texts. The expected images are built here independently of the product's
// field table, byte by byte.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/mngr.h"
#include "modem/modem.h"
#include "support/sandbox.h"

namespace {

// The machine's order, spelled out byte by byte.
void put_native(unsigned char *p, uint32_t v)
{
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    p[0] = (unsigned char)(v >> 24); p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);  p[3] = (unsigned char)v;
#else
    p[3] = (unsigned char)(v >> 24); p[2] = (unsigned char)(v >> 16);
    p[1] = (unsigned char)(v >> 8);  p[0] = (unsigned char)v;
#endif
}

struct text_at { size_t off; const char *text; };
struct int_at { size_t off; uint32_t value; };

// One value per field of the block, at the layout's offsets.
const text_at priv_texts[] = {
    {0, "/var/dev/ttyUSB1"}, {128, "/var/dev/ttyUSB2"}, {15 * 128, "/var/dev/ttyACM15"},
    {2048, "/sys/devices/platform/ehci/usb1/1-1"}, {2304, "/var/dev/ttyUSB2"},
    {2432, "/var/dev/ttyUSB1"}, {2568, "HUAWEI Technologies"}, {2696, "HUAWEI Mobile"},
    {2824, "WCDMA"}, {2856, "46001"}, {2888, "E1750"}, {3000, "358191019817305"},
    {3080, "460010123456789"}, {3096, "12345"}, {3108, "-51dBm"}, {3140, "3"},
    {3172, "NETWORK  REGISTERED ROAMING"}, {3252, "PIN READY"}, {3332, "lock enable"},
    {3364, "7200000"},
};
const int_at priv_ints[] = {
    {2560, 188}, {2564, 0x01020304}, {3428, 0x5f5e0ff1}, {3432, 3}, {3436, 10},
    {3440, 2}, {3444, 0xfffffffe}, {3448, 1},
};

void fill_record(modem_t *m)
{
    modem_priv_t *p = m->priv;
    unsigned char *b = (unsigned char *)p;
    for (const text_at &t : priv_texts)
        memcpy(b + t.off, t.text, strlen(t.text) + 1);
    p->major = 188;
    p->minor = 0x01020304;
    p->struct_time = 0x5f5e0ff1;
    p->pin_retry = 3;
    p->puk_retry = 10;
    p->chg_pin_retry = 2;
    p->lock_retry = -2;
    p->hangup_busy = 1;
    m->idProduct = 0x1001;
    m->idVendor = 0x12d1;
    m->status = 1;
}

void expected_priv(unsigned char *img)
{
    memset(img, 0, MODEM_PRIV_SIZE);
    for (const text_at &t : priv_texts)
        memcpy(img + t.off, t.text, strlen(t.text));
    for (const int_at &i : priv_ints)
        put_native(img + i.off, i.value);
}

}  // namespace

TEST(ModemRecord, PrivateBlockImageHasTheFixedLayout)
{
    modem_t *m = modem_new(nullptr);
    ASSERT_NE(m, nullptr);
    fill_record(m);
    static unsigned char got[MODEM_PRIV_SIZE], want[MODEM_PRIV_SIZE];
    modem_pack_priv(m->priv, got);
    expected_priv(want);
    for (size_t i = 0; i < MODEM_PRIV_SIZE; i++)
        ASSERT_EQ(got[i], want[i]) << "byte " << i;
    modem_free(m);
}

TEST(ModemRecord, HeaderAndRootImages)
{
    modem_t *m = modem_new(nullptr);
    fill_record(m);
    unsigned char got[MODEM_MDM_IMAGE_SIZE], want[MODEM_MDM_IMAGE_SIZE] = {0};
    modem_pack_hdr(m, got);
    put_native(want + 4, 0x1001);
    put_native(want + 8, 0x12d1);
    put_native(want + 12, 1);
    EXPECT_EQ(0, memcmp(got, want, sizeof want));  // links (0-3, 16-19) are 0
    modem_free(m);

    mngr_t root;
    memset(&root, 0, sizeof root);
    strcpy(root.hotplug_result, "needpincode");
    unsigned char mn_img[MODEM_MN_IMAGE_SIZE];
    memset(mn_img, 0xAA, sizeof mn_img);
    modem_pack_mn(&root, mn_img);
    EXPECT_EQ(0, memcmp(mn_img + 96, "needpincode", 12));
    for (size_t i = 96 + 11; i < 176; i++)
        ASSERT_EQ(mn_img[i], 0) << "byte " << i;
}

// A task saves, the daemon loads: the three files hold the images, loading
// copies them back and removes the files.
TEST(ModemRecord, FilesRoundTripAndAreRemovedAfterLoading)
{
    Sandbox sb;
    mngr_t *saved = mn;
    mngr_t task;
    memset(&task, 0, sizeof task);
    task.mdm = modem_new(&task);
    fill_record(task.mdm);
    task.mdm->status = 0;  // no AT engine to reopen in this test
    strcpy(task.hotplug_result, "ready");
    mn = &task;
    modem_write_info();

    EXPECT_EQ(sb.read("/var/3gppp/.mn").size(), 180u);
    EXPECT_EQ(sb.read("/var/3gppp/.mdm").size(), 20u);
    std::string priv = sb.read("/var/3gppp/.__mdm");
    ASSERT_EQ(priv.size(), 3452u);
    static unsigned char want[MODEM_PRIV_SIZE];
    expected_priv(want);
    EXPECT_EQ(0, memcmp(priv.data(), want, MODEM_PRIV_SIZE));
    struct stat st;
    ASSERT_EQ(0, stat(sb.path("/var/3gppp/.__mdm").c_str(), &st));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The daemon's own fields (the hang-up flag, the data rate) stay the
    // daemon's; every other field is the task's.
    mngr_t daemon;
    memset(&daemon, 0, sizeof daemon);
    daemon.mdm = modem_new(&daemon);
    strcpy(daemon.mdm->priv->connect_rate, "3600000");
    EXPECT_EQ(0, modem_read_info(&daemon));
    EXPECT_STREQ(daemon.hotplug_result, "ready");
    EXPECT_EQ(daemon.mdm->idVendor, 0x12d1);
    EXPECT_EQ(daemon.mdm->idProduct, 0x1001);
    EXPECT_EQ(daemon.mdm->priv->hangup_busy, 0);
    EXPECT_STREQ(daemon.mdm->priv->connect_rate, "3600000");
    task.mdm->priv->hangup_busy = 0;
    memset(task.mdm->priv->connect_rate, 0, sizeof task.mdm->priv->connect_rate);
    strcpy(task.mdm->priv->connect_rate, "3600000");
    EXPECT_EQ(0, memcmp(daemon.mdm->priv, task.mdm->priv, sizeof(modem_priv_t)));
    EXPECT_EQ(daemon.mdm->priv, &daemon.mdm->blk);
    EXPECT_EQ(daemon.mdm->mngr, &daemon);
    EXPECT_EQ(access(sb.path("/var/3gppp/.__mdm").c_str(), F_OK), -1);

    // An end command with nothing saved (no task wrote, or none ran) keeps
    // the daemon's copy: a ready modem must not look gone.
    EXPECT_EQ(-1, modem_read_info(&daemon));
    EXPECT_EQ(daemon.mdm->idVendor, 0x12d1);
    EXPECT_EQ(0, memcmp(daemon.mdm->priv, task.mdm->priv, sizeof(modem_priv_t)));
    EXPECT_STREQ(daemon.hotplug_result, "ready");

    // Half a modem (its block could not be written) is not loaded either,
    // and the stale half is removed; the root's result still is.
    task.mdm->idVendor = 0x19d2;
    strcpy(task.hotplug_result, "pinready");
    mn = &task;
    modem_write_info();
    ASSERT_EQ(0, unlink(sb.path("/var/3gppp/.__mdm").c_str()));
    EXPECT_EQ(-1, modem_read_info(&daemon));
    EXPECT_EQ(daemon.mdm->idVendor, 0x12d1);
    EXPECT_STREQ(daemon.hotplug_result, "pinready");
    EXPECT_EQ(access(sb.path("/var/3gppp/.mdm").c_str(), F_OK), -1);

    mn = saved;
    modem_free(task.mdm);
    modem_free(daemon.mdm);
}

// A damaged file can never leave a text without its terminator.
TEST(ModemRecord, LoadingTerminatesEveryText)
{
    Sandbox sb;
    sb.write("/var/3gppp/.mdm", std::string(MODEM_MDM_IMAGE_SIZE, '\0'));
    sb.write("/var/3gppp/.__mdm", std::string(MODEM_PRIV_SIZE, 'x'));
    mngr_t daemon;
    memset(&daemon, 0, sizeof daemon);
    daemon.mdm = modem_new(&daemon);
    modem_read_info(&daemon);
    const modem_priv_t *p = daemon.mdm->priv;
    EXPECT_EQ(strlen(p->tty_cache[15]), 127u);
    EXPECT_EQ(strlen(p->imsi), 15u);
    EXPECT_EQ(strlen(p->lockinfo), 31u);
    EXPECT_EQ(p->connect_rate[0], '\0');  // the daemon's, not loaded
    modem_free(daemon.mdm);
}
