// Saved record files: a task hands the daemon its modem record in three
// files (.mn, .mdm, .__mdm) that may be short, long or damaged; the daemon
// loads them (modem_read_info) and uses the texts. Also the 44-byte modem
// summary read by other programs.
// Input: three little-endian 16-bit lengths, then the three files' bytes
// in turn (cut at the end of the input); the rest is a summary record.
#include <cstring>

#include "core/mngr.h"
#include "fuzz_root.h"
#include "modem/modem.h"
#include "modem/summary.h"
#include "param/param.h"

using namespace fuzzsupport;

namespace {

mngr_t *g_root;

mngr_t *fuzz_root_obj()
{
    if (!g_root) {
        // No AT engine: a loaded record must not open the tty it names.
        g_root = mngr_new(MNGR_SUB_MDM);
        if (!g_root || !g_root->mdm)
            abort();
        mn = g_root;
    }
    return g_root;
}

bool terminated(const char *field, size_t size) { return strnlen(field, size) < size; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    root();
    mngr_t *r = fuzz_root_obj();
    size_t len[3] = {0, 0, 0};
    size_t at = 0;
    for (size_t &l : len) {
        if (at + 2 <= size)
            l = (size_t)data[at] | (size_t)data[at + 1] << 8;
        at += 2;
    }
    const char *files[3] = {MODEM_MN_FILE, MODEM_MDM_FILE, MODEM_PRIV_FILE};
    for (int i = 0; i < 3; i++) {
        size_t n = at < size ? size - at : 0;
        if (len[i] < n)
            n = len[i];
        put_file(files[i], at < size ? data + at : data, n);
        at += n;
    }

    modem_read_info(r);
    FUZZ_CHECK(terminated(r->hotplug_result, sizeof r->hotplug_result));
    const modem_priv_t *p = r->mdm->priv;
    for (const char *t : p->tty_cache)
        FUZZ_CHECK(terminated(t, MODEM_TTY_LEN));
    FUZZ_CHECK(terminated(p->dev_path, sizeof p->dev_path));
    FUZZ_CHECK(terminated(p->ctrl_tty, sizeof p->ctrl_tty));
    FUZZ_CHECK(terminated(p->ip_tty, sizeof p->ip_tty));
    FUZZ_CHECK(terminated(p->provider_code, sizeof p->provider_code));
    FUZZ_CHECK(terminated(p->imsi, sizeof p->imsi));
    FUZZ_CHECK(terminated(p->csq.rssi, sizeof p->csq.rssi));
    FUZZ_CHECK(terminated(p->connect_rate, sizeof p->connect_rate));

    // What the daemon does with a loaded record.
    modem_pin_is_ready(r->mdm);
    modem_reg_is_ready(r->mdm);
    modem_is_ready(r->mdm);
    const provider_t *row = nullptr;
    modem_search_provider(r->mdm, &row);
    FUZZ_CHECK(row != nullptr);
    modem_filter_is_allow("12d1", "1001");
    modem_nt_from_provider(r->mdm);
    FUZZ_CHECK(terminated(p->nt, sizeof p->nt));

    // The image written back is the one read, texts terminated.
    static unsigned char img[MODEM_PRIV_SIZE], again[MODEM_PRIV_SIZE];
    modem_pack_priv(p, img);
    modem_priv_t copy;
    modem_unpack_priv(&copy, img);
    modem_pack_priv(&copy, again);
    FUZZ_CHECK(memcmp(img, again, sizeof img) == 0);

    // The summary record.
    unsigned char rec[MODEM_SUMMARY_SIZE] = {0};
    if (at < size)
        memcpy(rec, data + at, size - at < sizeof rec ? size - at : sizeof rec);
    lib3g_modem_info_t info;
    modem_summary_unpack(&info, rec);
    unsigned char back[MODEM_SUMMARY_SIZE];
    modem_summary_pack(&info, back);
    rec[3] = 0;
    FUZZ_CHECK(memcmp(rec, back, sizeof rec) == 0);
    return 0;
}
