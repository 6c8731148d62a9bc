// Command shapes used by the modem's handlers.
#include <cstdlib>

#include "framework/cdmg.h"
#include "modem/internal.h"

int modem_cmd_on_daemon(int argc, char **argv, char *reply, int rsize, int is_get)
{
    (void)reply;
    char *got = nullptr;
    int glen = 0;
    int r = __cdmg_fork(argc, argv, rsize, &got, &glen, is_get);
    free(got);
    return r == CDMG_FORK_DAEMON ? 1 : 0;
}
