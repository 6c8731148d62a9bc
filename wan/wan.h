// The WAN manager's public face: what other folders may call of wan/.
//
// wan_mngr_t itself (the WAN connection table, the 3G configuration, the
// backup policy and network change) is defined in wan/.
#pragma once

struct mngr_t;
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
