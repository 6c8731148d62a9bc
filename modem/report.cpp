// The modem halves of the reporting commands: `show` answers from the
// daemon's record, `info` queries the modem in the calling process. (The
// `status` command is core's: it puts the WAN side's word before the modem's.)
#include <cstring>

#include "core/mngr.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "modem/modem.h"

static const char CELLD_UNIT[] = "celld";

static int show_text(int argc, char **argv, char *out, int size)
{
    (void)argc; (void)argv;
    if (mn && mn->mdm)
        modem_show(mn->mdm, out, size);
    return (int)strlen(out) + 1;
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
