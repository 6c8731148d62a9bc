// The chat command: a manual terminal for the modem.
//   celld chat [--tty=/dev/ttyUSB0] msg
//   celld chat [--tty=/dev/ttyUSB0] --file=script [--log=file]
#include <cstdio>
#include <cstring>

#include "at/at.h"
#include "core/mngr.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "lib/chat.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/serial.h"
#include "lib/util.h"
#include "modem/modem.h"

// Lets a user talk to the modem by hand, with one message or with a whole chat script. The handler
// takes the tty from the --tty option or else from the modem's control port, then plays the script
// when --file is given and sends the single message otherwise. Both ways work from the tty's path,
// not from the engine's own descriptor.
[[maybe_unused]] static const char CELLD_UNIT[] = "celld-at";

namespace {

constexpr unsigned CHAT_SUBS = MNGR_SUB_MDM | MNGR_SUB_AT;

// Sends one message and prints the answer.
int chat_msg(int argc, char **argv, int has_tty, const char *tty)
{
    int word = has_tty ? 2 : 1;
    const char *text = (word < argc && argv[word]) ? argv[word] : " ";
    char msg[AT_CMD_LEN + 2];
    lib3g_copy(msg, AT_CMD_LEN, text);
    lib3g_fmt_append(msg, sizeof msg, "\r\n");
    char answer[AT_ANSWER_LEN] = {0};  // five lines of ATI fit
    lib3g_serial_send_recv(tty, msg, static_cast<int>(strlen(msg)), answer, AT_ANSWER_LEN - 1, 5, 2,
                           0, 1000, nullptr, nullptr);
    if (answer[0]) {
        printf("%s\n", answer);
        lib3g_at_ret_print(answer);
    } else {
        printf("NO RCVD MSG");
    }
    return 0;
}

// Plays a chat script on the tty.
int chat_file(char **argv, const char *tty, const char *script)
{
    char log[128] = {0};
    if (!cdmg_get_arg(argv, "log", log, sizeof log) && lib3g_debug_on(LIB3G_DEBUG_3G))
        lib3g_copy(log, "/dev/console");
    printf("Start chat...");
    int r = lib3g_chat_file(script, tty, log[0] ? log : nullptr);
    if (r < 1)
        printf("Chat fails: tty:%s\n", tty);
    else
        printf("Connect rate:%d\n", r);
    return r;
}

} // namespace

CDMG_HANDLER(chat)
{
    (void)reply;
    (void)rsize;
    if (__cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) == 1)
        return 0;
    // A chat waits on the modem for seconds: in the daemon only its tasks run one.
    if (cdmg_is_daemon_loop()) {
        CDMG_LINE("chat: not in the daemon's loop");
        return 0;
    }
    if (mngr_start(&mn, CHAT_SUBS) != 0 || !mn)
        return -1;
    char tty[80] = {0};
    int has_tty = cdmg_get_arg(argv, "tty", tty, sizeof tty);
    if (!has_tty) {
        // The dongle the daemon examined (the reference upper module reads
        // the SIM's ICCID this way), not another one plugged meanwhile.
        modem_keep_to_examined();
        char *port = nullptr;
        if (!mn->mdm || modem_search(mn->mdm) != 0 || modem_get_ctrl_port(mn->mdm, &port) != 0 ||
            !port || !port[0]) {
            printf("no usb modem device");
            return 0;
        }
        lib3g_copy(tty, port);
    }
    if (!tty[0]) {
        printf("No tty");
        return -1;
    }
    char script[128];
    if (cdmg_get_arg(argv, "file", script, sizeof script))
        return chat_file(argv, tty, script);
    return chat_msg(argc, argv, has_tty, tty);
}
