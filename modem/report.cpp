// The modem halves of the reporting commands: `status` and `show` answer
// from the daemon's record, `info` queries the modem in the calling process.
#include <cstring>

#include "core/mngr.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "modem/modem.h"

static const char CELLD_UNIT[] = "celld";

// The status text. The WAN side's own texts (dialing, connecting, ...) take
// precedence once the WAN report exists; until then the modem's text is it.
static int status_text(int argc, char **argv, char *out, int size)
{
    (void)argc; (void)argv;
    if (!mn || !mn->mdm) {
        lib3g_copy(out, (size_t)size, "NO USB CARD");
        return (int)strlen(out) + 1;
    }
    modem_show_status(mn->mdm, out, size);
    return (int)strlen(out) + 1;
}

static int show_text(int argc, char **argv, char *out, int size)
{
    (void)argc; (void)argv;
    if (mn && mn->mdm)
        modem_show(mn->mdm, out, size);
    return (int)strlen(out) + 1;
}

CDMG_HANDLER(status)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, status_text);
}

CDMG_HANDLER(show)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, show_text);
}

CDMG_HANDLER(info)
{
    (void)argc; (void)argv; (void)reply; (void)rsize; (void)is_get;
    if (cdmg_is_on_daemon()) {
        CDMG_DBG("This func not allow run at daemon");
        return 0;
    }
    if (mngr_start(&mn, 0x27) < 0 || !mn)
        return 0;
    modem_info(mn->mdm);
    return 0;
}
