/*
 * Runs a dialogue with a modem from a script of expect and send words. lib3g_chat_file opens the
 * port, the log and the script and hands them to play, which splits each line into two words and
 * either updates the run's settings or does an expect step followed by a send step. The settings,
 * the abort list and the last rate travel in one chat_run_t, so a TIMEOUT or ABORT line acts only
 * on the lines after it. The first failing step ends the run. Some work buffers are static, so two
 * runs must not overlap in one process.
 */
#include "lib/chat.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/reg.h"
#include "lib/serial.h"

static const char CELLD_UNIT[] = "3g-lib-util";

namespace {

const int CHAT_TEXT = 512;   // script line, words, abort list
const int CHAT_ANSWER = 64;  // answer area (63 characters)
const int CHAT_LINE_MAX = 510;

const char *const g_keywords[] = {"ABORT", "TIMEOUT", "ECHO", "EOT", "SAY"};

// State of one run. aborts holds the abort strings joined by commas; unit is the multiplier of the
// last unit letter seen and stays until another letter replaces it.
struct chat_run_t {
    int fd;
    FILE *log;
    int timeout;
    char aborts[CHAT_TEXT];
    int rate;
    long long unit;
};

bool is_blank_line(const char *s)
{
    for (; *s; s++)
        if (!strchr(" \t\r\n", *s))
            return false;
    return true;
}

bool is_line_end(char c) { return c == '\0' || c == '\r' || c == '\n'; }

// Reads the next word at *pp into w (CHAT_TEXT bytes). Returns false when the
// line has no further word.
bool next_word(const char **pp, char *w)
{
    const char *p = *pp;
    while (*p == ' ' || *p == '\t' || *p == '"')
        p++;
    // Only a line with nothing left gives false. An empty quoted word gives true with w empty,
    // which is how '' stands for "expect nothing" and still lets the second word be read.
    if (is_line_end(*p)) {
        *pp = p;
        return false;
    }
    int n = 0;
    bool quoted = false;
    for (; !is_line_end(*p); p++) {
        char c = *p;
        // Quotes may open in the middle of a word: AB'C D' gives "ABC D". The closing quote ends
        // the word even when no blank follows.
        if (c == '\'') {
            if (quoted) {
                p++;
                break;
            }
            quoted = true;
            continue;
        }
        if (!quoted && (c == ' ' || c == '\t'))
            break;
        // A single backslash vanishes and the character after it is treated as usual, so \r gives
        // a plain r and \' still opens or closes a quote.
        if (c == '\\') {
            if (p[1] != '\\')
                continue;
            p++;
        }
        // Characters beyond the buffer are dropped, but scanning goes on, so *pp still ends up
        // behind the whole word.
        if (n < CHAT_TEXT - 1)
            w[n++] = c;
    }
    w[n] = '\0';
    *pp = p;
    return true;
}

void log_line(chat_run_t *r, const char *tag, const char *text)
{
    if (r->log) {
        fprintf(r->log, "\n\n%-12d %-4s : %-20s\n\n", (int)time(nullptr), tag, text);
        fflush(r->log);
    }
}

// Rate of a CONNECT answer, with its unit letter (k, M, G).
void take_rate(chat_run_t *r, const char *answer)
{
    const char *c = strstr(answer, "CONNECT");
    if (!c)
        c = strstr(answer, "connect");
    // An answer without CONNECT leaves the rate of an earlier step in place, whereas a CONNECT
    // without digits sets it to 0.
    if (!c)
        return;
    while (*c && (*c < '0' || *c > '9'))
        c++;
    if (!*c) {
        r->rate = 0;
        return;
    }
    long long v = 0;
    for (; *c >= '0' && *c <= '9'; c++)
        if (v <= INT_MAX)
            v = v * 10 + (*c - '0');
    if (*c) {
        switch (*c) {
        case 'm': case 'M': r->unit = 1000000; break;
        case 'k': case 'K': r->unit = 1000; break;
        case 'g': case 'G': r->unit = 1000000000; break;
        default: break;
        }
        // "CONNECT 21M" gives 21 * 1000000 = 21000000; "CONNECT 3G" gives 3000000000, which is
        // capped to INT_MAX below.
        v = v > INT_MAX ? v : v * r->unit;
    }
    r->rate = v > INT_MAX ? INT_MAX : (int)v;
}

void keyword_line(chat_run_t *r, const char *w1, const char *w2)
{
    if (!w2[0])
        return;
    // Only the exact words ABORT and TIMEOUT have an effect. An abort string that contains a comma
    // is later tested as two separate strings.
    if (!strcmp(w1, "ABORT")) {
        if (r->aborts[0])
            lib3g_fmt_append(r->aborts, sizeof r->aborts, ",");
        lib3g_fmt_append(r->aborts, sizeof r->aborts, "%s", w2);
    } else if (!strcmp(w1, "TIMEOUT")) {
        r->timeout = atoi(w2);
    }
}

// One expect step. 0 to go on, -1 when the run fails.
int expect_step(chat_run_t *r, const char *expect)
{
    char ans[CHAT_ANSWER];
    memset(ans, 0, sizeof ans);
    // The expect word only tells the reader when to stop. The step itself passes on a non-empty
    // answer that holds no abort string. One byte of ans is held back so that the text stays
    // terminated.
    int n = __lib3g_serial_send_recv(r->fd, 1, nullptr, 0, ans, CHAT_ANSWER - 1, r->timeout, 0, 0,
                                     300000, lib3g_chat_exit_condition, expect);
    if (n <= 0 || !ans[0]) {
        DBG3G("no answer for [%s]\n", expect);
        return -1;
    }
    // ans is both input and output here; the log, the rate and the abort test below all work on
    // what this leaves in it.
    lib3g_reg_exec(ans, "/[\n\r][^\n\r]{1,}[\n\r]/, /[^\n\r]{1,}/", ans, CHAT_ANSWER - 1);
    log_line(r, "==>R", ans);
    take_rate(r, ans);
    if (lib3g_chat_check_rcvd(ans, r->aborts) != 0) {
        DBG3G("Read the abort string!\n");
        return -1;
    }
    return 0;
}

void send_step(chat_run_t *r, const char *send)
{
    char out[CHAT_LINE_MAX + 1];
    log_line(r, "==>S", send);
    lib3g_copy(out, send);
    // A word from next_word cannot hold a carriage return, since that ends the line there, so
    // script words get the line end: AT goes out as four bytes.
    if (!strchr(out, '\r'))
        lib3g_fmt_append(out, sizeof out, "\r\n");
    __lib3g_serial_send_recv(r->fd, 1, out, (int)strlen(out), nullptr, 0, 0, 0, 0, 0, nullptr, nullptr);
}

// Plays every line of the script. 0 or -1.
int play(chat_run_t *r, FILE *script)
{
    static char line[CHAT_TEXT], w1[CHAT_TEXT], w2[CHAT_TEXT];
    // A longer line is read in pieces, and each piece is then handled as a line of its own.
    while (fgets(line, CHAT_LINE_MAX + 1, script)) {
        if (is_blank_line(line))
            continue;
        const char *p = line;
        w1[0] = w2[0] = '\0';
        if (next_word(&p, w1))
            next_word(&p, w2);
        bool keyword = false;
        // This is a case-sensitive substring test, so an expect word that merely contains SAY, for
        // example, turns the whole line into a keyword line and nothing is sent.
        for (const char *k : g_keywords)
            keyword = keyword || strstr(w1, k) != nullptr;
        if (keyword) {
            keyword_line(r, w1, w2);
            continue;
        }
        if (w1[0] && expect_step(r, w1) != 0)
            return -1;
        if (w2[0])
            send_step(r, w2);
        memset(line, 0, sizeof line);
    }
    return 0;
}

}  // namespace

int lib3g_chat_exit_condition(const char *answer, int len, const char *expect)
{
    (void)len;
    static char out[1024];
    // A non-empty out is the sign of a match and the buffer is static, so text from the previous
    // call must go first.
    memset(out, 0, sizeof out);
    lib3g_reg_exec(answer, "/([ \t]*CONNECT.*[0-9]+)|([ \t]*connect.*[0-9]+)/", out, sizeof out - 1);
    // A CONNECT with a number ends the wait whatever word was expected, so the step does not sit
    // out its time-out.
    if (out[0])
        return 1;
    if (!expect)
        return 0;
    char prog[64];
    lib3g_fmt(prog, sizeof prog, "/%s/", expect);
    lib3g_reg_exec(answer, prog, out, sizeof out - 1);
    return out[0] ? 1 : 0;
}

int lib3g_chat_check_rcvd(const char *answer, const char *abort_list)
{
    if (!answer || !abort_list)
        return 0;
    // strtok_r writes into the string it splits, so it gets a copy. It also skips empty items, so
    // an empty list or a doubled comma matches nothing.
    char list[CHAT_TEXT];
    lib3g_copy(list, abort_list);
    char *save = nullptr;
    for (char *a = strtok_r(list, ",", &save); a; a = strtok_r(nullptr, ",", &save))
        if (strstr(answer, a))
            return -1;
    return 0;
}

int lib3g_chat_file(const char *script, const char *tty, const char *log)
{
    if (!script || !tty)
        return -1;
    chat_run_t r;
    memset(&r, 0, sizeof r);
    r.timeout = 5;
    r.unit = 1;
    r.fd = lib3g_tty_open(tty);
    // Descriptor 0 is refused as well, and closed so that it does not leak.
    if (r.fd <= 0) {
        DBG3G("open %s:%s\n", tty, strerror(errno));
        if (r.fd == 0)
            close(r.fd);
        return -1;
    }
    // Switches the port's settings for the chat. Later exits go through out, where the matching
    // call with 1 is made before the port is closed.
    lib3g_serial_attr_change_for_dongle(r.fd, 0);
    int result = -1;
    FILE *sf = nullptr;
    if (log) {
        r.log = fopen(lib3g_path(log), "w");
        if (!r.log) {
            DBG3G("open log %s:%s\n", log, strerror(errno));
            goto out;
        }
    }
    sf = fopen(lib3g_path(script), "r");
    if (!sf) {
        DBG3G("open script %s:%s\n", script, strerror(errno));
        if (r.log)
            fclose(r.log);
        // Cleared because the code at out would otherwise write to and close the log a second
        // time.
        r.log = nullptr;
        goto out;
    }
    result = play(&r, sf);
    fclose(sf);
out:
    if (r.log) {
        fputs(result == 0 ? "Chat Success!\n" : "Failed\n", r.log);
        fclose(r.log);
    }
    lib3g_serial_attr_change_for_dongle(r.fd, 1);
    close(r.fd);
    return result == 0 ? r.rate : -1;
}
