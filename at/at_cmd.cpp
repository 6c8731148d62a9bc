// AT execution: sending a key's command string on the control tty, reading
// the answer, recognising unsupported-operation errors, cutting the answer
// with the key's pattern, and watching for a modem that no longer answers.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <fcntl.h>
#include <unistd.h>

#include "at/at.h"
#include "at/internal.h"
#include "core/mngr.h"
#include "framework/cdmg.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/reg.h"
#include "lib/serial.h"
#include "modem/modem.h"
#include "param/param.h"

// Runs AT commands on the control tty and turns their answers into results. A query goes from
// at_do_cmd, which retries and keeps the whole answer, through __call_at, which looks up the key's
// text and spots unsupported operations, to __at_cmd, which splits the text, fills in the
// placeholders and sends each command. That path uses the descriptor opened by at_set_tty. The
// dial script is built from the same command texts, but they are written to a file instead of
// being sent.
static const char CELLD_UNIT[] = "celld-at";

namespace {

// Error codes of +CME ERROR that mean the modem does not support the
// operation (operation not allowed / not supported, memory full, invalid
// index, not found, memory failure).
constexpr int at_unsupported_codes[] = {3, 4, 20, 21, 22, 23};

// Consecutive empty answers after which the daemon treats the modem as gone.
constexpr int AT_NO_ANSWER_MAX = 10;

constexpr long long AT_WAIT_MAX_US = 2147483647LL;

// Takes the next ";"-separated command of *p into cmd (cut to size-1);
// 0 when no command is left. A ";" at the very end ends the list.
int at_next_cmd(const char **p, char *cmd, size_t size)
{
    const char *s = *p;
    if (!*s)
        return 0;
    const char *end = strchr(s, ';');
    size_t n = end ? static_cast<size_t>(end - s) : strlen(s);
    lib3g_copy(cmd, (n + 1 < size) ? n + 1 : size, s);
    *p = end ? end + 1 : s + n;
    return 1;
}

// Wait suffix "<N>", "<Nm>" or "<Nu>": cuts the command at its first "<"
// and sets the wait. Without a suffix the wait is left as it is.
void at_wait_suffix(char *cmd, int *wait_s, int *wait_us)
{
    char num[32] = {0};
    lib3g_reg_exec(cmd, "/<[0-9]{1,}[um]{0,1}>/,/[0-9]{1,}[um]{0,1}/", num, sizeof num - 1);
    if (!num[0])
        return;
    char *lt = strchr(cmd, '<');
    if (lt)
        *lt = '\0';
    char *unit = nullptr;
    long long n = strtoll(num, &unit, 10);
    long long mul = 1000000, most = AT_WAIT_MAX_US / 1000000;
    if (*unit == 'u') {
        mul = 1;
        most = AT_WAIT_MAX_US;
    } else if (*unit == 'm') {
        mul = 1000;
        most = AT_WAIT_MAX_US / 1000;
    }
    long long us = n > most ? AT_WAIT_MAX_US : n * mul;
    lldiv_t d = lldiv(us, 1000000);  // the C library's 64-bit division
    *wait_s = static_cast<int>(d.quot);
    *wait_us = static_cast<int>(d.rem);
    if (*wait_s < 0)
        *wait_s = 0;
}

// Spaces AT commands by the configured delay.
void at_cmd_delay(at_t *at)
{
    if (at->priv.delay <= 0 || at->priv.last == 0)
        return;
    // The absolute value covers a clock that was set back: a negative gap would add its whole
    // length to the sleep. With a delay of 3 and the last command 1 second ago, it sleeps 2.
    long long gap = llabs(static_cast<long long>(time(nullptr) - at->priv.last));
    if (gap < at->priv.delay)
        sleep(static_cast<unsigned>(at->priv.delay - gap));
}

} // namespace

modem_t *at_modem(at_t *at) { return (at && at->mngr) ? at->mngr->mdm : nullptr; }

// The old descriptor is closed before the new open, so a failed open leaves the engine with none
// (-1) and later sends fail. An empty path returns early and keeps the open one.
int at_set_tty(at_t *at, const char *tty)
{
    if (!at || !tty || !tty[0])
        return -1;
    if (at->priv.fd > 0)
        close(at->priv.fd);
    lib3g_copy(at->priv.tty, tty);
    at->priv.fd = lib3g_tty_open(tty);
    if (at->priv.fd < 0) {
        DBG3G("open %s: %s", tty, strerror(errno));
        at->priv.fd = -1;
        return -1;
    }
    return 0;
}

int __at_cmd(at_t *at, int fd, const char *cmds, char *answer, int answer_size)
{
    if (!at)
        return -1;
    if (fd <= 0)
        fd = at->priv.fd;
    if (fd <= 0 || !cmds)
        return -1;
    int sent = 0;
    // Set outside the loop, so a suffix stays in force for the commands after it: in "A<2>;B" both
    // are sent with a wait of 2 s.
    int wait_s = 0, wait_us = 10000;
    char area[AT_CMD_LEN + 1] = {0};
    char cmd[AT_CMD_LEN + 1];
    const char *p = cmds;
    while (at_next_cmd(&p, cmd, sizeof cmd)) {
        // The suffix is cut before the placeholders are filled in, so a "<" inside a parameter
        // value cannot cut the command.
        at_wait_suffix(cmd, &wait_s, &wait_us);
        at_replace_var(at, cmd, AT_CMD_LEN);
        cmd[AT_CMD_LEN - 1] = '\0';
        lib3g_fmt_append(cmd, AT_CMD_LEN, "\r\n");
        at_cmd_delay(at);
        memset(area, 0, sizeof area);
        sent = 1;
        __lib3g_serial_send_recv(fd, 0, cmd, static_cast<int>(strlen(cmd)), area, AT_CMD_LEN, 0,
                                 300000, wait_s, wait_us, nullptr, nullptr);
        usleep(lib3g_at_is_end(area, AT_CMD_LEN) ? 10000 : 100000);
        at->priv.last = time(nullptr);
    }
    int result = (!sent || lib3g_at_is_end(area, AT_CMD_LEN)) ? 0 : -1;
    if (answer) {
        if (answer_size > 0)
            lib3g_copy(answer, static_cast<size_t>(answer_size), area);
        else
            memcpy(answer, area, strlen(area) + 1);
    }
    return result;
}

int __call_at(at_t *at, int key, char *answer, int answer_size)
{
    char cmds[AT_CMD_LEN];
    at_get_item(at, key, cmds, sizeof cmds);
    int r = __at_cmd(at, 0, cmds, answer, answer_size);
    if (!answer || !answer[0])
        return r;
    char code[12] = {0};
    // "+CME ERROR: 4" is reduced to "4", which is listed and returns 1. at_do_cmd retries only on
    // negative results, so an unsupported operation is not sent again.
    lib3g_reg_exec(answer, "s/.*CME *ERROR:[ \t]*//, s/[\n\r]*//, /[0-9]*/", code, 9);
    if (code[0]) {
        int n = atoi(code);
        for (int c : at_unsupported_codes)
            if (n == c)
                return 1;
    }
    return r;
}

int at_do_cmd(at_t *at, int key, int extra_tries, int pattn, char *out, int out_size)
{
    // Cleared before the early returns, so at_last_answer does not show the answer of an earlier
    // query.
    if (at)
        at->priv.answer[0] = '\0';
    modem_t *mdm = at_modem(at);
    if (!mdm || modem_search(mdm) != 0)
        return -1;
    // A key without a text, or with only blanks, succeeds with an empty result, so 0 alone does
    // not prove that the modem was asked.
    if (!at_item_get_and_check_exist(at, key, nullptr, 0)) {
        if (out && out_size > 0)
            out[0] = '\0';
        return 0;
    }
    mngr_t *mngr = at->mngr;
    if (mngr->is_daemon && mngr->self_pid == mngr->daemon_pid)
        DBG3G("AT command %s inside the daemon process", at_func_map[key]);
    char area[AT_CMD_LEN + 1];
    int r = -1;
    for (int i = 0; i <= extra_tries; i++) {
        memset(area, 0, sizeof area);
        r = __call_at(at, key, area, sizeof area);
        if (r >= 0)
            break;
    }
    lib3g_copy(at->priv.answer, area);
    if (r == 1) {
        DBG3G("Unsprised CMEE error");
        r = -1;
    }
    if (mngr->is_daemon) {
        if (area[0]) {
            // Counts whole queries, not attempts, and any answer, even an error, resets it. The
            // 11th silent query in a row is the first to raise hotunplug.
            at->priv.no_answer = 0;
        } else if (++at->priv.no_answer > AT_NO_ANSWER_MAX) {
            DBG3G("no answer from %s %d times: hotunplug", at->priv.tty, at->priv.no_answer);
            cdmg_send_cmd("hotunplug", "");
            return -1;
        }
    }
    // The pattern's own result is dropped: a query whose answer does not match still returns 0.
    if (r == 0 && pattn != -1 && out) {
        char pat[AT_CMD_LEN];
        at_get_item(at, pattn, pat, sizeof pat);
        lib3g_reg_exec(area, pat, out, out_size);
    }
    return r;
}

const char *at_last_answer(const at_t *at)
{
    return at ? at->priv.answer : "";
}

int at_parse(at_t *at, int pattn, const char *text, char *out, int out_size)
{
    char pat[AT_CMD_LEN];
    at_get_item(at, pattn, pat, sizeof pat);
    return lib3g_reg_exec(text, pat, out, out_size);
}

int at_product_chat_script(at_t *at, int argc, char **argv)
{
    if (!at || !at->mngr || !at->mngr->par)
        return -1;
    param_t *par = at->mngr->par;
    modem_t *mdm = at_modem(at);
    param_init(par);
    param_get_from_user(par, argc, argv);
    if (mdm)
        modem_fix_nt(mdm);
    param_get(par);

    lib3g_path_t path = lib3g_path("/var/3gppp/chat.script");
    FILE *f = fopen(path, "w");
    if (!f) {
        DBG3G("open %s: %s", path.c_str(), strerror(errno));
        return 0;
    }
    fputs("ECHO ON\nABORT 'BUSY'\nABORT 'NO ANSWER' \nABORT 'ERROR' \n", f);
    fputs("TIMEOUT 15\n", f);
    fputs(" ''  AT\n", f);
    // Has to run before the lookups below. For CDMA2000, and without device texts, AT_CONFIG then
    // comes from the network-type slot while AT_DIAL falls through to the general set.
    at_init_nt(at);
    for (int key : {AT_INIT, AT_CONFIG, AT_DIAL}) {
        char text[AT_CMD_LEN];
        at_get_item(at, key, text, sizeof text);
        char cmd[AT_CMD_LEN + 1];
        const char *p = text;
        while (at_next_cmd(&p, cmd, sizeof cmd)) {
            at_replace_var(at, cmd, AT_CMD_LEN);
            // Each line waits for the OK of the command before it, then sends its own; the general
            // AT_CONFIG holds two commands and so gives two lines.
            fprintf(f, "'OK'\t\t%s\n", cmd);
        }
    }
    char end[AT_CMD_LEN];
    at_get_item(at, AT_END, end, sizeof end);
    if (end[0])
        fprintf(f, "%s\n", end);
    fclose(f);
    return 0;
}
