// Modem answers as devices really send them: the value of a query is read
// from the answer line of the command sent, whatever else the modem mixes in
// (the echo of the command, vendor status lines such as "^MODE:0,0" or
// "^RSSI:15", unsolicited "+CREG: 2" reports, a missing final "OK").
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "lib/fmt.h"
#include "lib/serial.h"
#include "modem/internal.h"

namespace {

constexpr size_t LINE_MAX_CHARS = 128;
constexpr int LINES_MAX = 32;

struct answer_line_t {
    char text[LINE_MAX_CHARS + 1];
    bool solicited;  // carried the command's prefix, removed from text
};

struct answer_t {
    int n;
    answer_line_t line[LINES_MAX];
};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The prefix of the answer line of cmd: "+CREG:" for "AT+CREG?", "+CLCK:"
// for "at+clck=...", "^CPIN:" for "AT^CPIN?". cmd is the last command of a
// ";"-separated string, without its wait suffix.
void answer_prefix(const char *cmds, char *cmd, size_t cmd_size, char *prefix, size_t size)
{
    const char *last = cmds;
    for (const char *p = cmds; *p; p++)
        if (*p == ';' && p[1])
            last = p + 1;
    size_t n = strcspn(last, ";<");
    lib3g_copy(cmd, n + 1 < cmd_size ? n + 1 : cmd_size, last);
    n = strlen(cmd);
    while (n > 0 && is_blank(cmd[n - 1]))
        cmd[--n] = '\0';
    const char *p = cmd;
    while (is_blank(*p))
        p++;
    if (strncasecmp(p, "AT", 2) == 0)
        p += 2;
    size_t k = 0;
    for (; *p && *p != '?' && *p != '=' && k + 2 < size; p++)
        prefix[k++] = (char)toupper((unsigned char)*p);
    prefix[k++] = ':';
    prefix[k] = '\0';
}

// A status line the modem sends on its own: "^MODE:0,0", "+CREG: 2",
// "*EMRDY: 1", "_OSIGQ: 3,0", "$QCSIMSTAT: 1", "RING".
bool is_unsolicited(const char *line)
{
    return strchr("+^*_$%#!@", line[0]) || !strcmp(line, "RING");
}

// Splits the complete lines of the answer (each ended by CR or LF) up to
// the final result code, dropping the echo of cmd and empty lines.
void answer_split(const char *answer, const char *cmds, answer_t *a)
{
    char cmd[LINE_MAX_CHARS + 1], prefix[LINE_MAX_CHARS + 1];
    answer_prefix(cmds, cmd, sizeof cmd, prefix, sizeof prefix);
    const char *echo = cmd;
    while (is_blank(*echo))
        echo++;
    size_t plen = strlen(prefix);
    a->n = 0;
    for (const char *p = answer; *p && a->n < LINES_MAX;) {
        size_t len = strcspn(p, "\r\n");
        if (!p[len])
            break;  // an unfinished line is no answer
        const char *s = p, *e = p + len;
        p = e + 1;
        while (s < e && is_blank(*s))
            s++;
        while (e > s && is_blank(e[-1]))
            e--;
        if (s == e)
            continue;
        answer_line_t &l = a->line[a->n];
        size_t n = (size_t)(e - s);
        lib3g_copy(l.text, n + 1 < sizeof l.text ? n + 1 : sizeof l.text, s);
        if (lib3g_at_final_line(l.text, (int)strlen(l.text)))
            break;
        if (!strcasecmp(l.text, echo))
            continue;
        l.solicited = plen > 1 && !strncasecmp(l.text, prefix, plen);
        if (l.solicited) {
            const char *v = l.text + plen;
            while (is_blank(*v))
                v++;
            memmove(l.text, v, strlen(v) + 1);
        }
        a->n++;
    }
}

// Field i of a comma-separated value, blanks and surrounding quotes removed;
// *quoted tells whether it was quoted.
bool answer_field(const char *text, int i, char *out, size_t size, bool *quoted = nullptr)
{
    const char *p = text;
    for (bool quoted = false; i > 0 && *p; p++) {
        if (*p == '"')
            quoted = !quoted;
        else if (*p == ',' && !quoted)
            i--;
    }
    if (i > 0)
        return false;
    while (is_blank(*p))
        p++;
    size_t n = 0;
    if (quoted)
        *quoted = *p == '"';
    if (*p == '"') {
        const char *q = strchr(p + 1, '"');
        n = q ? (size_t)(q - p - 1) : strlen(p + 1);
        p++;
    } else {
        n = strcspn(p, ",");
        while (n > 0 && is_blank(p[n - 1]))
            n--;
    }
    lib3g_copy(out, n + 1 < size ? n + 1 : size, p);
    return true;
}

// A decimal number written only with digits ("002" is 2); -1 otherwise.
long answer_number(const char *text)
{
    return lib3g_decimal(text);
}

bool all_digits(const char *text)
{
    return text[0] && strspn(text, "0123456789") == strlen(text);
}

// The first line that answers the command: its own answer line, or a plain
// information line.
const answer_line_t *answer_info(const answer_t &a)
{
    for (int i = 0; i < a.n; i++)
        if (a.line[i].solicited || !is_unsolicited(a.line[i].text))
            return &a.line[i];
    return nullptr;
}

}  // namespace

int modem_answer_reg(const char *answer, const char *cmd)
{
    answer_t a;
    answer_split(answer, cmd, &a);
    long stat = -1;
    char n[16], s[16];
    bool quoted = false;
    // "+CREG: <n>,<stat>[,<lac>,<ci>]"; the unsolicited report is
    // "+CREG: <stat>[,"<lac>","<ci>"]" and has no second number. The last
    // answer line before the final result counts.
    for (int i = 0; i < a.n; i++)
        if (a.line[i].solicited && answer_field(a.line[i].text, 0, n, sizeof n) &&
            answer_field(a.line[i].text, 1, s, sizeof s, &quoted) && !quoted &&
            answer_number(n) >= 0 && answer_number(s) >= 0)
            stat = answer_number(s);
    return (int)stat;
}

int modem_answer_text(const char *answer, const char *cmd, char *out, size_t size)
{
    answer_t a;
    answer_split(answer, cmd, &a);
    const answer_line_t *l = answer_info(a);
    if (!l || size == 0)
        return -1;
    const char *t = l->text;
    size_t n = strlen(t);
    if (n >= 2 && t[0] == '"' && t[n - 1] == '"') {
        t++;
        n -= 2;
    }
    if (n == 0)
        return -1;
    lib3g_copy(out, n + 1 < size ? n + 1 : size, t);
    return 0;
}

int modem_answer_ident(const char *answer, const char *cmd, char *out, size_t size)
{
    char line[LINE_MAX_CHARS + 1];
    if (modem_answer_text(answer, cmd, line, sizeof line) < 0)
        return -1;
    const char *p = line;
    // A label of letters ("IMEI: ", "MEID: ") is not the identifier.
    size_t label = strspn(p, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");
    if (label > 0 && p[label] == ':')
        p += label + 1;
    p += strspn(p, " \t\"");
    size_t n = strcspn(p, ",:; \t\"");
    if (n == 0 || size == 0)
        return -1;
    lib3g_copy(out, n + 1 < size ? n + 1 : size, p);
    return 0;
}

int modem_answer_pin(const char *answer, const char *cmd, char *out, size_t size)
{
    answer_t a;
    answer_split(answer, cmd, &a);
    for (int i = 0; i < a.n; i++)
        if (a.line[i].solicited && a.line[i].text[0] && size > 0) {
            lib3g_copy(out, size, a.line[i].text);
            return 0;
        }
    return -1;
}

int modem_answer_operator(const char *answer, const char *cmd, char *out, size_t size)
{
    answer_t a;
    answer_split(answer, cmd, &a);
    char f[LINE_MAX_CHARS + 1];
    for (int i = 0; i < a.n; i++) {
        const answer_line_t &l = a.line[i];
        // "+COPS: <mode>,<format>,"<oper>"[,<AcT>]": MCC and a 2- or 3-digit MNC.
        if (l.solicited && answer_field(l.text, 2, f, sizeof f)) {
            size_t n = strlen(f);
            if (all_digits(f) && (n == 5 || n == 6) && size > 0) {
                lib3g_copy(out, size, f);
                return 0;
            }
            return -1;
        }
        // An IMSI ("AT+CIMI" for CDMA networks): MCC and a 2-digit MNC.
        if ((l.solicited || !is_unsolicited(l.text)) && answer_field(l.text, 0, f, sizeof f) &&
            all_digits(f) && strlen(f) >= 5 && size > 0) {
            lib3g_copy(out, size < 6 ? size : 6, f);
            return 0;
        }
    }
    return -1;
}

int modem_answer_csq(const char *answer, const char *cmd, char *rssi, size_t rssi_size, char *ber,
                     size_t ber_size)
{
    answer_t a;
    answer_split(answer, cmd, &a);
    for (int i = 0; i < a.n; i++)
        if (a.line[i].solicited && answer_field(a.line[i].text, 0, rssi, rssi_size) &&
            answer_field(a.line[i].text, 1, ber, ber_size) && rssi[0] && ber[0])
            return 0;
    return -1;
}
