// Control and data ports. The control port carries the AT queries, the data
// port is handed to pppd. The device's AT configuration can name either;
// otherwise a port whose USB interface has an interrupt endpoint is taken for
// data and one without for control, and the two are kept apart whenever the
// modem has a second port that can be opened.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "at/at.h"
#include "core/mngr.h"
#include "core/proc.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/serial.h"
#include "lib/util.h"
#include "modem/internal.h"
#include "modem/modem.h"

// Chooses the tty for AT commands and the tty for dialling, and tries the dial chat script on
// them. A port named in the AT configuration comes first, then the endpoint test, and for data
// finally a port that does not answer AT. The choices are kept in ctrl_tty and ip_tty of the modem
// record, and the AT engine has to be told of a new control port as well. Choosing a data port
// therefore leads to chang_ctrl_tty(), which moves the control port away if both are the same.
// modem_do_chat() runs the whole sequence, and tty_chat() reports the result to the daemon.
static const char CELLD_UNIT[] = "celld-modem";

// The configured item may be a device name or an index into the cache: "ttyUSB2" looks for an
// entry containing that name, while "2" takes the third entry. Returns 1 with the path in out; on
// 0, out is left untouched.
int get_tty_by_at(modem_t *mdm, int key, char *out, int size)
{
    at_t *at = mdm_at(mdm);
    if (!at || !out || size < 1)
        return 0;
    char text[AT_CMD_LEN + 1] = {0};
    at_get_item(at, key, text, AT_CMD_LEN);
    if (!text[0])
        return 0;
    modem_priv_t *p = mdm->priv;
    if (strstr(text, "ttyUSB") || strstr(text, "ttyACM")) {
        for (const char *entry : p->tty_cache) {
            if (entry[0] && strstr(entry, text)) {
                lib3g_copy(out, (size_t)size, entry);
                return 1;
            }
        }
        // A control port has to be one of the cached AT ttys, so a name not found there is refused
        // for that key.
        if (key != AT_IP_TTY)
            return 0;
        // The data port need not answer AT, so it need not be cached. Its
        // path ends up in pppd's connect line, which pppd runs through a
        // shell: only a plain device name is taken.
        if (text[strspn(text, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-")]) {
            // Reached when the scan stopped before the end of the text: "ttyUSB3" is scanned to
            // its terminator and passes, while "ttyUSB3;x" stops at the semicolon and is refused.
            DBG3G("***ERROR:data tty [%s] is not a plain device name\n", text);
            return 0;
        }
        lib3g_fmt(out, (size_t)size, "/var/dev/%s", text);
        return 1;
    }
    int idx = atoi(text);
    if (idx < 0 || idx >= MODEM_TTY_CACHE_NUM || !p->tty_cache[idx][0]) {
        DBG3G("***ERROR:No. %d tty no exist, the tty index too larger\n", idx);
        return 0;
    }
    lib3g_copy(out, (size_t)size, p->tty_cache[idx]);
    return 1;
}

int get_ctrl_tty_by_at(modem_t *mdm)
{
    char tty[MODEM_TTY_LEN];
    if (!get_tty_by_at(mdm, AT_CTL_TTY, tty, sizeof tty))
        return 0;
    lib3g_copy(mdm->priv->ctrl_tty, 127, tty);
    // The engine is switched together with the record, so both name the same port.
    at_set_tty(mdm_at(mdm), mdm->priv->ctrl_tty);
    return 1;
}

int modem_set_ctrl_port(modem_t *mdm, const char *tty)
{
    at_t *at = mdm_at(mdm);
    if (!tty || !at)
        return -1;
    // modem_select_ctrl_tty() passes the record's own buffer, which must not be copied onto
    // itself.
    if (tty != mdm->priv->ctrl_tty)
        lib3g_copy(mdm->priv->ctrl_tty, tty);
    return at_set_tty(at, mdm->priv->ctrl_tty);
}

// Hands out the address of the record's field, so the caller sees later changes of the port.
int modem_get_ctrl_port(modem_t *mdm, char **tty)
{
    if (!mdm || !tty)
        return -1;
    *tty = mdm->priv->ctrl_tty;
    return 0;
}

int modem_select_ctrl_tty(modem_t *mdm)
{
    if (!mdm)
        return 0;
    if (get_ctrl_tty_by_at(mdm))
        return 1;
    for (const char *entry : mdm->priv->tty_cache) {
        // The cache is filled from the front, so the first empty entry ends it.
        if (!entry[0])
            break;
        if (!lib3g_have_int_ep(entry)) {
            lib3g_copy(mdm->priv->ctrl_tty, entry);
            modem_set_ctrl_port(mdm, mdm->priv->ctrl_tty);
            return 1;
        }
    }
    return 0;
}

void chang_ctrl_tty(modem_t *mdm)
{
    if (!mdm)
        return;
    modem_priv_t *p = mdm->priv;
    // Nothing needs to move unless a data port is chosen and it equals the control port.
    if (!p->ip_tty[0] || strcmp(p->ip_tty, p->ctrl_tty))
        return;
    char cfg[MODEM_TTY_LEN];
    if (get_tty_by_at(mdm, AT_CTL_TTY, cfg, sizeof cfg) && !strcmp(cfg, p->ctrl_tty))
        return;  // a configured control port is never moved
    at_t *at = mdm_at(mdm);
    for (const char *entry : p->tty_cache) {
        if (!entry[0])
            break;
        if (!strcmp(entry, p->ip_tty))
            continue;
        // Setting the tty doubles as the test whether the port can be used, and ctrl_tty changes
        // only after it succeeds. With ttyUSB0 as both ports and ttyUSB1 also cached, ttyUSB0 is
        // skipped and ttyUSB1 becomes the control port.
        if (at && at_set_tty(at, entry) == 0) {
            lib3g_copy(p->ctrl_tty, entry);
            DBG3G("ctrl_tty chage to %s\n", p->ctrl_tty);
            return;
        }
    }
    DBG3G("only one tty, let the ctrl and data tty as the same %s\n", p->ctrl_tty);
    // The failed attempts above may have left the engine on another port, so it is pointed back to
    // the shared one.
    if (at)
        at_set_tty(at, p->ctrl_tty);
}

int get_ip_port_by_at(modem_t *mdm)
{
    char tty[MODEM_TTY_LEN];
    if (!get_tty_by_at(mdm, AT_IP_TTY, tty, sizeof tty))
        return 0;
    lib3g_copy(mdm->priv->ip_tty, 127, tty);
    // ip_tty must be stored first, because the function compares it with the control port.
    chang_ctrl_tty(mdm);
    // A missing device node is only logged; the configured port still counts as chosen.
    if (access(lib3g_path(mdm->priv->ip_tty), F_OK) != 0)
        DBG3G("***ERROR:tty %s not exist\n", mdm->priv->ip_tty);
    return 1;
}

int modem_get_ip_port(modem_t *mdm, char **tty)
{
    if (!mdm)
        return 0;
    modem_priv_t *p = mdm->priv;
    int chosen = 0;
    // An earlier choice is kept, so repeated calls give the same port until ip_tty is emptied.
    if (p->ip_tty[0]) {
        DBG3G("ip tty have been select\n");
        chosen = 1;
    } else if (get_ip_port_by_at(mdm)) {
        chosen = 1;
    } else {
        for (const char *entry : p->tty_cache) {
            if (!entry[0])
                break;
            if (lib3g_have_int_ep(entry)) {
                lib3g_copy(p->ip_tty, entry);
                chang_ctrl_tty(mdm);
                chosen = 1;
                break;
            }
        }
    }
    if (tty)
        *tty = p->ip_tty;
    return chosen;
}

void modem_decide_data_tty(modem_t *mdm)
{
    if (!mdm || mdm->priv->ip_tty[0])
        return;
    modem_priv_t *p = mdm->priv;
    for (const char *entry : p->tty_cache) {
        if (!entry[0])
            break;
        if (!lib3g_is_support_at_cmd(entry)) {
            // The last resort: a port that does not answer AT cannot carry queries, so it is taken
            // for data.
            lib3g_copy(p->ip_tty, entry);
            chang_ctrl_tty(mdm);
            DBG3G("IP PORT:%s not support AT, select it as IP port\n", p->ip_tty);
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Chat trials: play the dial chat script on a port.

int tty_chat(const char *tty)
{
    if (lib3g_debug_on(LIB3G_DEBUG_3G))
        lib3g_fmt(g_cdmg_buf, sizeof g_cdmg_buf, " %s   --file=%s --tty=%s --log=%s ", "chat",
                  "/var/3gppp/chat.script", tty, "/dev/console");
    else
        lib3g_fmt(g_cdmg_buf, sizeof g_cdmg_buf, " %s   --file=%s --tty=%s --log=/var/3gppp/chat_log",
                  "chat", "/var/3gppp/chat.script", tty);
    cdmg_cmd_to_argv(g_cdmg_buf, &g_cdmg_argc, g_cdmg_argv);
    int r = __cdmg_cmd_chat(g_cdmg_argc, g_cdmg_argv, nullptr, 0, 0);

    // This sets the record of the running process only; the command sent below carries the result
    // to the daemon's own copy.
    if (mn && mn->mdm) {
        if (r >= 0)
            lib3g_fmt(mn->mdm->priv->connect_rate, sizeof mn->mdm->priv->connect_rate, "%d", r);
        else
            lib3g_copy(mn->mdm->priv->connect_rate, "unkown");
    }
    char opts[32];
    lib3g_fmt(opts, sizeof opts, " --result=%d", r < 0 ? -1 : r);
    if (daemon_is_running())
        cdmg_send_cmd("tty_chat_result", opts);
    return r < 0 ? -1 : 0;
}

int modem_try_chat(modem_t *mdm)
{
    if (!mdm)
        return -1;
    modem_priv_t *p = mdm->priv;
    if (p->ip_tty[0]) {
        // A data port that does not answer AT cannot run a chat script, so this counts as success
        // without a trial.
        if (!lib3g_is_support_at_cmd(p->ip_tty)) {
            DBG3G("%s  not support at, it is for ip!\n", p->ip_tty);
            return 0;
        }
        return tty_chat(p->ip_tty);
    }
    for (const char *entry : p->tty_cache) {
        if (!entry[0])
            break;
        if (tty_chat(entry) == 0)
            return 0;
    }
    DBG3G("no tty can chat success.\n");
    return -1;
}

int modem_do_chat(modem_t *mdm, int skip)
{
    if (modem_valid_check(mdm) < 0)
        return -1;
    int chosen = modem_get_ip_port(mdm, nullptr);
    // The trials are left out only if the caller asks for that and a data port is already chosen.
    // Otherwise up to three rounds run, and the first success ends them.
    if (!(skip && chosen)) {
        for (int i = 0; i < 3; i++)
            if (modem_try_chat(mdm) == 0)
                break;
    }
    modem_decide_data_tty(mdm);
    // The return value depends on having a data port, not on the chat: three failed rounds still
    // give 0 when a port is known.
    if (mdm->priv->ip_tty[0])
        return 0;
    DBG3G("No tty to dial\n");
    return -1;
}

// ---------------------------------------------------------------------------
// Commands.

CDMG_HANDLER(tty_chat_result)
{
    if (!modem_cmd_on_daemon(argc, argv, reply, rsize, is_get))
        return 0;
    char result[11] = "";
    if (cdmg_get_arg(argv, "result", result, sizeof result) == 0)
        return 0;
    if (!mn || !mn->mdm)
        return 0;
    // A failed chat empties the daemon's text, whereas the task's own record gets a word for it.
    if (strstr(result, "-1"))
        mn->mdm->priv->connect_rate[0] = '\0';
    else
        lib3g_copy(mn->mdm->priv->connect_rate, result);
    return 0;
}

// The get's text: the trial runs in the get's task on the daemon; its
// result reaches the daemon through tty_chat_result, the answer is a blank.
static int connect_ext_chat_text(int argc, char **argv, char *out, int size)
{
    (void)argc;
    char tty[80] = "";
    cdmg_get_arg(argv, "tty", tty, sizeof tty);
    tty_chat(tty);
    lib3g_copy(out, (size_t)size, " ");
    return 2;
}

CDMG_HANDLER(connect_ext_chat)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, connect_ext_chat_text);
}
