// Stand-ins for the handlers whose home folder has not defined them yet. They
// are weak: the real handler, wherever it is defined, replaces its stand-in
// at link time.
#include "framework/handlers.h"
#include "lib/diag.h"

static const char CELLD_UNIT[] = "3g-lib-cmd-msg";

static int not_built(const char *name)
{
    CDMG_LINE("'%s' is not built yet", name);
    return -1;
}

#define CDMG_WEAK_HANDLER(name, d, i, u, g, a, t, home, help)            \
    __attribute__((weak)) CDMG_HANDLER(name)                             \
    {                                                                    \
        (void)argc; (void)argv; (void)reply; (void)rsize; (void)is_get; \
        return not_built(#name);                                        \
    }
CDMG_COMMANDS(CDMG_WEAK_HANDLER)
