// The WAN manager's public face: what other folders may call of wan/.
//
// wan_mngr_t itself (the WAN connection table, the 3G configuration, the
// backup policy and network change) is defined in wan/. Everything here runs
// in the daemon; the dial manager, the hotplug handling and `status` call it.
#pragma once

struct mngr_t;
struct modem_t;
struct wan_mngr_t;

// WAN link statuses.
enum {
    WAN_S_DISCONNECTED = 0,
    WAN_S_CONNECTED = 1,
    WAN_S_CONNECTING = 2,
    WAN_S_DIALING = 100,
    WAN_S_UNDIALING = 101,
    WAN_S_DIALWAITING = 102,
};

// The 3G PPP interface ("ppp3g0") and the WAN connection name of the 3G link
// (initially "ppp3g0", set by `wanlinkinfo`).
extern char g_3g_ifname[32];
extern char g_3g_wan_name[80];

// The 3G connection's link status (a WAN_S_ value) as the dial manager sees
// it; runs `wanlinkinfo --act=set` for the 3G connection in this process.
// The handler's result, or -1 when the 3G WAN is not valid (no change).
int wan_mngr_set_3g_link_info(int link);
// 1 when the 3G connection exists in the table and 3G is enabled.
int is_valid_3g_wan(void);

// The dongle was plugged (1, after the hotplug result was announced) or
// unplugged (0): call these three in this order, then
// wan_mngr_dial_decide(0 when the hotplug result is "pinready", else 5).
void wan_mngr_ping_for_hotplug_notify(int plugged);
void wan_mngr_dial_for_hotplug_notify(int plugged);
void wan_mngr_conn_for_hotplug_notify(int plugged);
// Carries out the pending dial or undial decision, if any, with an extra
// delay in seconds.
void wan_mngr_dial_decide(int extra_delay);
// After every timer of the daemon was deleted at once (an unplug or a
// driver reload): forget the timer handles kept (the network-change resend)
// and the pending change they were for.
void wan_mngr_timers_gone(wan_mngr_t *wan);
// A dial (1) or undial (0) request reached the dial manager: after an undial
// asked for, the 3G link's end is not dialled again until something asks for
// 3G again (a dial, a plug, a configuration or connection change). The
// back-off starts again, unless the request is the policy's own redial.
void wan_mngr_dial_requested(int dial);
// Result of the ICMP link check (`ipconect`): 1 answered, 0 not.
void wan_mngr_ping_status_change(int success);

// The one-line 3G status for `status` ("CONNECTTED, Auto Dialed", ...):
// the text's length with its NUL, or 0 (empty buffer) when 3G is disabled or
// has no connection.
int wan_show_status(modem_t *mdm, char *buf, int size);
