// The modem summary record and the `getmodeminfo` / `getinfo` commands.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "conncheck/conncheck.h"
#include "core/mngr.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "modem/modem.h"
#include "modem/summary.h"

// Turns the state of the modem and the connection checker into a record of ten integers and
// carries it between processes as 44 raw bytes. In the daemon, getmodeminfo hands summary_reply to
// cdmg_get_shape; summary_reply fills the struct from the root `mn` and packs it. Another process
// calls lib3g_get_modem_info, which sends the command, checks length and marker and unpacks the
// reply; getinfo prints the result. Packing and unpacking walk the same table of member pointers,
// so both ends must be built with the same table order.
static const char CELLD_UNIT[] = "celld";

namespace {

// The integer fields in record order, at offsets 4, 8, ... 40.
int32_t lib3g_modem_info_t::*const summary_ints[] = {
    &lib3g_modem_info_t::have_modem,
    &lib3g_modem_info_t::pin_ready,
    &lib3g_modem_info_t::pin_enter_retry_time,
    &lib3g_modem_info_t::puk_enter_retry_time,
    &lib3g_modem_info_t::pin_change_retry_time,
    &lib3g_modem_info_t::lock_change_retry_time,
    &lib3g_modem_info_t::reg_ready,
    &lib3g_modem_info_t::ping_enable,
    &lib3g_modem_info_t::ping_start,
    &lib3g_modem_info_t::ping_for_success,
};
// Ten entries give 4 + 4 * 10 = 44. The check covers the count and not the order: swapping two
// entries still compiles but changes the format on the wire.
static_assert(4 + 4 * sizeof summary_ints / sizeof summary_ints[0] == MODEM_SUMMARY_SIZE,
              "every field has its place in the 44 bytes");

}  // namespace

void modem_summary_pack(const lib3g_modem_info_t *info, unsigned char out[MODEM_SUMMARY_SIZE])
{
    // Byte 3 gets its 0 from here, because the copy below writes just the three marker letters.
    memset(out, 0, MODEM_SUMMARY_SIZE);
    memcpy(out, info->marker, 3);
    unsigned char *p = out + 4;
    for (int32_t lib3g_modem_info_t::*f : summary_ints) {
        int32_t v = info->*f;
        // A byte copy works at any alignment; `out` is a plain byte buffer and need not be aligned
        // for int32_t.
        memcpy(p, &v, sizeof v);
        p += 4;
    }
}

void modem_summary_unpack(lib3g_modem_info_t *info, const unsigned char in[MODEM_SUMMARY_SIZE])
{
    memset(info, 0, sizeof *info);
    memcpy(info->marker, in, 3);
    const unsigned char *p = in + 4;
    for (int32_t lib3g_modem_info_t::*f : summary_ints) {
        int32_t v;
        memcpy(&v, p, sizeof v);
        info->*f = v;
        p += 4;
    }
}

void modem_summary_fill(mngr_t *root, lib3g_modem_info_t *info)
{
    memset(info, 0, sizeof *info);
    memcpy(info->marker, MODEM_SUMMARY_MARKER, 3);
    modem_t *mdm = root ? root->mdm : nullptr;
    // The marker is already set, so "no modem" goes out as a valid record of zeros and differs
    // from getting no answer.
    if (!mdm || modem_search(mdm) != 0)
        return;
    info->have_modem = 1;
    info->pin_ready = modem_pin_is_ready(mdm);
    info->pin_enter_retry_time = modem_get_lock_retry_time(mdm, "pin", 0);
    info->puk_enter_retry_time = modem_get_lock_retry_time(mdm, "puk", 0);
    info->pin_change_retry_time = modem_get_lock_retry_time(mdm, "pin_change", 0);
    info->lock_change_retry_time = modem_get_lock_retry_time(mdm, "lock_change", 0);
    info->reg_ready = modem_reg_is_ready(mdm);
    conn_mngr_t *cnn = root->cnn;
    // Without a connection checker the ping fields stay 0, while the modem fields filled above are
    // kept.
    if (!cnn)
        return;
    info->ping_enable = conn_mngr_is_enable(cnn);
    info->ping_start = conn_mngr_is_start(cnn);
    switch (conn_mngr_report_type(cnn)) {
    case 1:
        info->ping_for_success = 1;
        break;
    case 2:
        info->ping_for_success = 0;
        break;
    default:
        info->ping_for_success = -1;
        break;
    }
}

int lib3g_get_modem_info(lib3g_modem_info_t *info)
{
    if (cdmg_is_on_daemon()) {
        CDMG_DBG("this func can not run at daemon");
        return -1;
    }
    char line[64];
    lib3g_fmt(line, sizeof line, " %s  %s", "getmodeminfo", "");
    char *words[CDMG_ARGV_SIZE];
    int n = 0;
    if (cdmg_cmd_to_argv(line, &n, words) <= 0)
        return -1;
    char *reply = nullptr;
    int got = cdmg_get_act(n, words, 0, &reply, 5, 0);
    // Only a whole record is a summary: a shorter reply that happens to
    // begin with the marker is not.
    int ok = got >= MODEM_SUMMARY_SIZE && reply && !strncmp(reply, MODEM_SUMMARY_MARKER, 3);
    // A null `info` makes the call a plain test for a valid answer. On failure the caller's struct
    // is left untouched.
    if (ok && info)
        modem_summary_unpack(info, (const unsigned char *)reply);
    // `reply` starts as null and free() accepts null, so this one call covers success, a bad reply
    // and no reply.
    free(reply);
    return ok ? 0 : -1;
}

static int summary_reply(int argc, char **argv, char *out, int size)
{
    (void)argc; (void)argv;
    // Packing writes 44 bytes without knowing the buffer size, so a buffer of 43 bytes must be
    // refused here.
    if (size < MODEM_SUMMARY_SIZE)
        return -1;
    lib3g_modem_info_t info;
    modem_summary_fill(mn, &info);
    modem_summary_pack(&info, (unsigned char *)out);
    return MODEM_SUMMARY_SIZE;
}

CDMG_HANDLER(getmodeminfo)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, summary_reply);
}

CDMG_HANDLER(getinfo)
{
    (void)argc; (void)argv; (void)reply; (void)rsize; (void)is_get;
    lib3g_modem_info_t info;
    // `info` is unset after a failure, so the handler has to return before the prints below.
    if (lib3g_get_modem_info(&info) < 0) {
        printf("get modem inf error\n");
        fflush(stdout);
        return 0;
    }
    printf("info.have_modem=%d\n", (int)info.have_modem);
    printf("info.pin_ready=%d\n", (int)info.pin_ready);
    printf("info.pin_enter_retry_time=%d\n", (int)info.pin_enter_retry_time);
    printf("info.puk_enter_retry_time=%d\n", (int)info.puk_enter_retry_time);
    printf("info.pin_change_retry_time=%d\n", (int)info.pin_change_retry_time);
    printf("info.lock_change_retry_time=%d\n", (int)info.lock_change_retry_time);
    printf("info.reg_ready=%d\n", (int)info.reg_ready);
    printf("info.ping_enable=%d\n", (int)info.ping_enable);
    printf("info.ping_start=%d\n", (int)info.ping_start);
    printf("info.ping_for_success=%d\n", (int)info.ping_for_success);
    fflush(stdout);
    return 0;
}
