// The USB mode switch's public face: what other folders may call of switch/.
//
// switch_mngr_t itself (switch methods, switch configuration discovery and
// the modem ids for the serial driver) is defined in switch/.
#pragma once

struct mngr_t;
struct switch_mngr_t;
