// Sending to the upper module (and to the daemon) by absolute path.
#include "framework/upper.h"

#include <array>
#include <cerrno>
#include <cstring>

#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"

// Maps absolute paths to their place under the program's root with lib3g_path, then hands the text
// or the message loop to the cdmg socket functions.
static const char CELLD_UNIT[] = "3g-lib-msg";

namespace {
struct upper_queue_t {
    std::array<std::array<char, LIB3G_UPPER_TEXT_MAX + 1>, LIB3G_UPPER_QUEUE_SIZE> text;
    int head;
    int count;
};
upper_queue_t g_upper;

int send_notify(const char *text)
{
    return cdmg_send_unix_msg(lib3g_path(LIB3G_NOTIFY_PATH), SOCK_DGRAM, text, (int)strlen(text));
}

void keep_for_upper(const char *text)
{
    if (g_upper.count == LIB3G_UPPER_QUEUE_SIZE) {
        CDMG_LINE("upper module's queue full: dropped [%s]", g_upper.text[g_upper.head].data());
        g_upper.head = (g_upper.head + 1) % LIB3G_UPPER_QUEUE_SIZE;
        g_upper.count--;
    }
    auto &slot = g_upper.text[(g_upper.head + g_upper.count) % LIB3G_UPPER_QUEUE_SIZE];
    lib3g_copy(slot.data(), slot.size(), text);
    g_upper.count++;
}
}  // namespace

int lib3g_upper_pending(void) { return g_upper.count > 0; }

void lib3g_upper_flush(void)
{
    while (g_upper.count > 0) {
        if (send_notify(g_upper.text[g_upper.head].data()) < 0 && errno == EAGAIN)
            return;  // still full: the loop tries again
        g_upper.head = (g_upper.head + 1) % LIB3G_UPPER_QUEUE_SIZE;
        g_upper.count--;
    }
}

int lib3g_send_mobile_msg(const char *path, const char *text)
{
    if (!path || !text)
        return -1;
    if (!cdmg_is_daemon_loop() || strcmp(path, LIB3G_NOTIFY_PATH) != 0)
        return cdmg_send_unix_msg(lib3g_path(path), SOCK_DGRAM, text, (int)strlen(text));
    if (cdmg_notify_deferred(text) >= 0)
        return (int)strlen(text);
    // Behind texts already waiting, in order.
    if (g_upper.count > 0) {
        keep_for_upper(text);
        lib3g_upper_flush();
        return (int)strlen(text);
    }
    int n = send_notify(text);
    if (n < 0 && errno == EAGAIN) {
        keep_for_upper(text);
        return (int)strlen(text);
    }
    return n;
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
