// The upper-module interface: the `receve` command listens on the notify
// socket as the upper module would.
#include <cstdio>

#include "framework/cdmg.h"
#include "framework/upper.h"

static int print_notify(char *msg)
{
    printf("RCVD:[%s]\n", msg);
    fflush(stdout);
    return 0;
}

CDMG_HANDLER(receve)
{
    (void)argc; (void)argv; (void)reply; (void)rsize; (void)is_get;
    lib3g_msg_process_loop(LIB3G_NOTIFY_PATH, 0, "TEST", print_notify, nullptr);
    return -1;
}
