// Stand-ins for what the sub-objects not built yet would provide, all in one
// place. They are weak: the real definitions in modem/, at/, param/, switch/,
// dial/, conncheck/ and wan/ replace them at link time.
#include "conncheck/conncheck.h"
#include "core/mngr.h"
#include "dial/dial.h"
#include "wan/wan.h"

// The sub-objects: _new gives none, _init and _free do nothing.
#define MNGR_STANDIN(type)                                                  \
    __attribute__((weak)) type##_t *type##_new(mngr_t *root) { (void)root; return nullptr; } \
    __attribute__((weak)) void type##_init(type##_t *obj) { (void)obj; }   \
    __attribute__((weak)) void type##_free(type##_t *obj) { (void)obj; }

MNGR_STANDIN(modem)
MNGR_STANDIN(at)
MNGR_STANDIN(param)
MNGR_STANDIN(pin_mngr)
MNGR_STANDIN(switch_mngr)
MNGR_STANDIN(dial_mngr)
MNGR_STANDIN(conn_mngr)
MNGR_STANDIN(wan_mngr)

// wan/: the daemon's start-up does nothing; the 3G interface and WAN
// connection names keep their initial values; no WAN table, no WAN link.
__attribute__((weak)) void wan_mngr_to_get_conns(wan_mngr_t *wan) { (void)wan; }
__attribute__((weak)) char g_3g_ifname[32] = "ppp3g0";
__attribute__((weak)) char g_3g_wan_name[80] = "ppp3g0";
__attribute__((weak)) int wan_mngr_set_3g_link_info(int link) { (void)link; return -1; }
__attribute__((weak)) int is_valid_3g_wan(void) { return 0; }
__attribute__((weak)) void wan_mngr_ping_for_hotplug_notify(int plugged) { (void)plugged; }
__attribute__((weak)) void wan_mngr_dial_for_hotplug_notify(int plugged) { (void)plugged; }
__attribute__((weak)) void wan_mngr_conn_for_hotplug_notify(int plugged) { (void)plugged; }
__attribute__((weak)) void wan_mngr_dial_decide(int extra_delay) { (void)extra_delay; }
__attribute__((weak)) void wan_mngr_ping_status_change(int success) { (void)success; }
__attribute__((weak)) int wan_show_status(modem_t *mdm, char *buf, int size)
{
    (void)mdm;
    if (buf && size > 0)
        buf[0] = '\0';
    return 0;
}
__attribute__((weak)) void wan_mngr_timers_gone(wan_mngr_t *wan) { (void)wan; }

// conncheck/: no check started, none enabled, report type 0 (both outcomes);
// setting or cancelling a check does nothing.
__attribute__((weak)) int conn_mngr_is_start(conn_mngr_t *cnn) { (void)cnn; return 0; }
__attribute__((weak)) int conn_mngr_is_enable(conn_mngr_t *cnn) { (void)cnn; return 0; }
__attribute__((weak)) int conn_mngr_report_type(conn_mngr_t *cnn) { (void)cnn; return 0; }
__attribute__((weak)) void conn_mngr_set(conn_mngr_t *cnn) { (void)cnn; }
__attribute__((weak)) void conn_mngr_cancel(conn_mngr_t *cnn) { (void)cnn; }

// dial/: no timers to clear.
__attribute__((weak)) void dial_mngr_timers_gone(dial_mngr_t *dial) { (void)dial; }
