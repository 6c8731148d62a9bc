// Option reading: the dial parameters taken from a command's options
// (param_get_from_user), their placeholders put into an AT command text
// (param_replace_var), and the dongle filter's options and verdict.
// Input: options NUL AT command text NUL vendor NUL product (all but the
// first optional).
#include <cstring>

#include "at/at.h"
#include "core/mngr.h"
#include "framework/cdmg.h"
#include "fuzz_root.h"
#include "modem/modem.h"
#include "param/param.h"

using namespace fuzzsupport;

namespace {

mngr_t *g_root;

mngr_t *fuzz_root_obj()
{
    if (!g_root) {
        g_root = mngr_new(MNGR_SUB_MDM | MNGR_SUB_PAR);
        if (!g_root || !g_root->mdm || !g_root->par)
            abort();
        mn = g_root;
        g_root->mdm->status = 1;
        memcpy(g_root->mdm->priv->provider_code, "46001", 6);
        memcpy(g_root->mdm->priv->nt, "WCDMA", 6);
    }
    return g_root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    root();
    mngr_t *r = fuzz_root_obj();
    g_modem_filter = modem_filter_t{MODEM_FILTER_ACTION_ALLOW, "", "", ""};
    Parts parts(data, size);
    std::string opts = parts.next();
    std::string cmd = parts.more() ? parts.next() : "AT+CGDCONT=1,\"IP\",\"@apn@\";ATDT@number@";
    std::string vendor = parts.more() ? parts.next() : "12d1";
    std::string product = parts.more() ? parts.next() : "1001";

    Buf line(CDMG_CMD_MAX + 1);
    memset(line.p, 0, line.size);
    memcpy(line.p, opts.c_str(), opts.size() < CDMG_CMD_MAX ? opts.size() : CDMG_CMD_MAX);
    char *argv[CDMG_ARGV_SIZE];
    int argc = 0;
    if (cdmg_cmd_to_argv(line.p, &argc, argv) < 0)
        argc = 0;

    // Dial parameters.
    param_init(r->par);
    param_get_from_user(r->par, argc, argv);
    for (const param_item_t &it : r->par->items) {
        if (!it.name[0])
            break;
        FUZZ_CHECK(strnlen(it.value, it.size) < (size_t)it.size);
    }
    param_get(r->par);
    Buf text(AT_CMD_LEN + 1);
    memset(text.p, 0, text.size);
    memcpy(text.p, cmd.c_str(), cmd.size() < AT_CMD_LEN ? cmd.size() : AT_CMD_LEN);
    param_replace_var(r->par, text.p, AT_CMD_LEN);
    FUZZ_CHECK(text.p[AT_CMD_LEN - 1] == '\0');
    Buf shown(512);
    shown.p[0] = '\0';
    param_show_default(r->par, shown.p, (int)shown.size);
    FUZZ_CHECK(strnlen(shown.p, shown.size) < shown.size);

    // The dongle filter, as the daemon runs it.
    if (argc > 0) {
        cdmg_set_on_daemon(1);
        __cdmg_cmd_dongle_filter(argc, argv, nullptr, 0, 0);
        Buf info(CDMG_BUF_SIZE);
        __cdmg_cmd_modem_dongle_filter_info(argc, argv, info.p, (int)info.size, 1);
        FUZZ_CHECK(strnlen(info.p, info.size) < info.size);
        cdmg_set_on_daemon(0);
    }
    modem_filter_is_allow(vendor.c_str(), product.c_str());
    return 0;
}
