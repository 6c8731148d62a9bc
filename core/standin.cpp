// Weak stand-ins for the sub-objects whose home folder does not define them
// yet: _new gives none, _init and _free do nothing. The real definitions in
// modem/, at/, param/, switch/, dial/, conncheck/ and wan/ replace them.
#include "core/mngr.h"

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

__attribute__((weak)) void wan_mngr_to_get_conns(wan_mngr_t *wan) { (void)wan; }
