// The 44-byte modem summary of `getmodeminfo`: fixed offsets, native byte order.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/mngr.h"
#include "modem/modem.h"
#include "modem/summary.h"

namespace {

bool big_endian()
{
    const uint32_t one = 1;
    unsigned char b[4];
    memcpy(b, &one, 4);
    return b[3] == 1;
}

// The 4 bytes of v as this machine stores a 32-bit integer.
std::vector<unsigned char> native(int32_t v)
{
    uint32_t u = (uint32_t)v;
    std::vector<unsigned char> be = {(unsigned char)(u >> 24), (unsigned char)(u >> 16),
                                     (unsigned char)(u >> 8), (unsigned char)u};
    if (!big_endian())
        return {be[3], be[2], be[1], be[0]};
    return be;
}

}  // namespace

TEST(ModemSummary, RecordBytesAtFixedOffsets)
{
    mngr_t root;
    memset(&root, 0, sizeof root);
    root.mdm = modem_new(&root);
    modem_t *m = root.mdm;
    m->status = 1;  // found: no search
    strcpy(m->priv->pininfo, "PIN READY");
    strcpy(m->priv->reginfo, "SEARCHING NETWORK!");
    m->priv->pin_retry = 3;
    m->priv->puk_retry = 10;
    m->priv->chg_pin_retry = 2;
    m->priv->lock_retry = 0x01020304;

    lib3g_modem_info_t info;
    modem_summary_fill(&root, &info);
    unsigned char img[MODEM_SUMMARY_SIZE];
    modem_summary_pack(&info, img);

    std::vector<unsigned char> want = {'a', 'b', 'c', 0};
    // have_modem, pin_ready, the four counts, reg_ready, then the connection
    // check's three fields: 0 without its sub-object.
    for (int32_t v : {1, 1, 3, 10, 2, 0x01020304, 0, 0, 0, 0}) {
        std::vector<unsigned char> b = native(v);
        want.insert(want.end(), b.begin(), b.end());
    }
    ASSERT_EQ(want.size(), (size_t)MODEM_SUMMARY_SIZE);
    EXPECT_EQ(std::vector<unsigned char>(img, img + sizeof img), want);

    lib3g_modem_info_t back;
    modem_summary_unpack(&back, img);
    EXPECT_STREQ(back.marker, "abc");
    EXPECT_EQ(back.lock_change_retry_time, 0x01020304);
    EXPECT_EQ(back.reg_ready, 0);
    EXPECT_EQ(memcmp(&back, &info, sizeof info), 0);

    // No modem: the marker and zeros only.
    mngr_t none;
    memset(&none, 0, sizeof none);
    modem_summary_fill(&none, &info);
    modem_summary_pack(&info, img);
    want.assign(MODEM_SUMMARY_SIZE, 0);
    memcpy(want.data(), "abc", 3);
    EXPECT_EQ(std::vector<unsigned char>(img, img + sizeof img), want);
    modem_free(root.mdm);
}
