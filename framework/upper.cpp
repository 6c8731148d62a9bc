// Sending to the upper module (and to the daemon) by absolute path.
#include "framework/upper.h"

#include <cstring>

#include "lib/diag.h"
#include "lib/path.h"

// Maps absolute paths to their place under the program's root with lib3g_path, then hands the text
// or the message loop to the cdmg socket functions.
static const char CELLD_UNIT[] = "3g-lib-msg";

int lib3g_send_mobile_msg(const char *path, const char *text)
{
    if (!path || !text)
        return -1;
    return cdmg_send_unix_msg(lib3g_path(path), SOCK_DGRAM, text, (int)strlen(text));
}

void lib3g_send_mobile_chage_msg(const char *text)
{
    // A null text also fails and is logged as an empty string.
    if (lib3g_send_mobile_msg(LIB3G_NOTIFY_PATH, text) < 0)
        DBG3G("can not send msg:[%s]", text ? text : "");
}

void lib3g_msg_process_loop(const char *path, int pause_us, const char *name, cdmg_msg_func_t func,
                            cdmg_timer_run_t run)
{
    cdmg_msg_process_loop(lib3g_path(path), pause_us, name, func, run);
}
