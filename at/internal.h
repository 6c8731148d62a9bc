// Helpers shared by the files of the at folder only.
#pragma once

struct at_t;
struct modem_t;

// The modem of the AT engine's root; none without one.
modem_t *at_modem(at_t *at);
