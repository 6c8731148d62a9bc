// The upper-module interface: the `receve` command listens on the notify
// socket as the upper module would.
#include <cstdio>

#include "framework/cdmg.h"
#include "framework/upper.h"
#include "lib/diag.h"

static const char CELLD_UNIT[] = "3g-lib-msg";

static int print_notify(char *msg)
{
    printf("RCVD:[%s]\n", msg);
    fflush(stdout);
    return 0;
}

CDMG_HANDLER(receve)
{
    (void)argc; (void)argv; (void)reply; (void)rsize; (void)is_get;
    // It listens without end (and on the upper module's own socket): never
    // in the daemon.
    if (cdmg_is_on_daemon()) {
        CDMG_LINE("receve: not in the daemon");
        return 0;
    }
    lib3g_msg_process_loop(LIB3G_NOTIFY_PATH, 0, "TEST", print_notify, nullptr);
    return -1;
}
