// The modem summary: a 44-byte record for programs other than the daemon
// (`getmodeminfo`, read with lib3g_get_modem_info()).
//
// The reply is serialised field by field at fixed offsets, integers as 32
// bits in the machine's byte order:
//    0  "abc" marker (3 bytes) and a 0 byte; valid only with the marker
//    4  have_modem             8  pin_ready
//   12  pin_enter_retry_time  16  puk_enter_retry_time
//   20  pin_change_retry_time 24  lock_change_retry_time
//   28  reg_ready             32  ping_enable
//   36  ping_start            40  ping_for_success (1 success, 0 fail, -1 both)
#pragma once

#include <cstdint>

struct mngr_t;

#define MODEM_SUMMARY_SIZE 44
#define MODEM_SUMMARY_MARKER "abc"

struct lib3g_modem_info_t {
    char marker[4];
    int32_t have_modem;
    int32_t pin_ready;
    int32_t pin_enter_retry_time;
    int32_t puk_enter_retry_time;
    int32_t pin_change_retry_time;
    int32_t lock_change_retry_time;
    int32_t reg_ready;
    int32_t ping_enable;
    int32_t ping_start;
    int32_t ping_for_success;
};

void modem_summary_pack(const lib3g_modem_info_t *info, unsigned char out[MODEM_SUMMARY_SIZE]);
void modem_summary_unpack(lib3g_modem_info_t *info, const unsigned char in[MODEM_SUMMARY_SIZE]);
// Fills the summary from the root: runs modem_search() on its modem (a
// found modem is not searched again); every field after the marker is 0
// without a modem. The retry counts are the stored ones (no AT query).
void modem_summary_fill(mngr_t *root, lib3g_modem_info_t *info);

// Asks the daemon for the summary (a get, 5 s). 0, or -1 in the daemon
// itself, without an answer or without the marker.
int lib3g_get_modem_info(lib3g_modem_info_t *info);
