// AT sections of the device reference files: the reader, the choice of the
// device set, every key's text and the chat script written from them.
// Input: reference file NUL special file NUL dial options (the last two
// optional).
#include <cstdio>
#include <cstring>

#include "at/at.h"
#include "core/mngr.h"
#include "framework/cdmg.h"
#include "fuzz_root.h"
#include "modem/modem.h"

using namespace fuzzsupport;

namespace {

mngr_t *g_root;

mngr_t *fuzz_root_obj()
{
    if (!g_root) {
        g_root = mngr_new(MNGR_SUB_MDM | MNGR_SUB_AT | MNGR_SUB_PAR);
        if (!g_root || !g_root->mdm || !g_root->at || !g_root->par)
            abort();
    }
    return g_root;
}

void write_part(const char *abs, const std::string &s)
{
    put_file(abs, reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    root();
    mngr_t *r = fuzz_root_obj();
    Parts parts(data, size);
    write_part("/etc/usb_modeswitch.d/device_reference.txt", parts.next());
    write_part("/var/3gppp/device_reference_special.txt", parts.next());
    std::string opts = parts.next();

    modem_init(r->mdm);
    r->mdm->status = 1;
    at_init(r->at);
    at_config_load(r->at);

    // Plug the dongle of the first set read, so that its texts are used.
    unsigned vid = 0, pid = 0;
    if (r->at->priv.cfg && r->at->priv.cfg->set.ids) {
        const char *ids = r->at->priv.cfg->set.ids;
        const char *open = strchr(ids, '(');
        if (open && sscanf(open, "(%x,%x)", &vid, &pid) == 2) {
            r->mdm->idVendor = (int)(vid & 0xffff);
            r->mdm->idProduct = (int)(pid & 0xffff);
        }
        at_cfg_file_ids_is_exist(r->at, ids);
    }
    r->at->priv.cmd_loaded = 0;
    at_cmd_load(r->at);

    for (int key = 0; key < AT_TEXT_COUNT; key++) {
        Buf text(AT_CMD_LEN);
        at_get_item(r->at, key, text.p, AT_CMD_LEN);
        FUZZ_CHECK(strnlen(text.p, AT_CMD_LEN) < AT_CMD_LEN);
        Buf small(8);
        at_item_get_and_check_exist(r->at, key, small.p, 8);
    }

    Buf line(CDMG_CMD_MAX + 1);
    snprintf(line.p, line.size, "dial %s", opts.c_str());
    char *argv[CDMG_ARGV_SIZE];
    int argc = 0;
    if (cdmg_cmd_to_argv(line.p, &argc, argv) < 0)
        argc = 0;
    at_product_chat_script(r->at, argc, argv);
    return 0;
}
