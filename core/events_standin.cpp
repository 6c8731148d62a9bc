// Weak stand-ins for the calls the hotplug events make into wan/, conncheck/
// and dial/, until those folders define them: no WAN policy, no link check,
// no timer handles kept.
#include "core/events.h"

__attribute__((weak)) void conn_mngr_set(conn_mngr_t *cnn) { (void)cnn; }
__attribute__((weak)) void wan_mngr_ping_for_hotplug_notify(int plugged) { (void)plugged; }
__attribute__((weak)) void wan_mngr_dial_for_hotplug_notify(int plugged) { (void)plugged; }
__attribute__((weak)) void wan_mngr_conn_for_hotplug_notify(int plugged) { (void)plugged; }
__attribute__((weak)) void wan_mngr_dial_decide(int extra_delay) { (void)extra_delay; }
__attribute__((weak)) void wan_mngr_ping_status_change(int success) { (void)success; }
__attribute__((weak)) int wan_mngr_set_3g_link_info(int link) { (void)link; return -1; }
__attribute__((weak)) void dial_mngr_timers_gone(dial_mngr_t *dial) { (void)dial; }
__attribute__((weak)) void wan_mngr_timers_gone(wan_mngr_t *wan) { (void)wan; }
