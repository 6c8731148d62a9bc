#include "lib/reg.h"

#include <cstdio>
#include <cstring>
#include <regex.h>

#include "lib/diag.h"
#include "lib/fmt.h"

static const char CELLD_UNIT[] = "3g-lib-util";

namespace {

enum reg_mode_t { REG_STEP_MATCH, REG_STEP_SUBST };

struct reg_step_t {
    reg_mode_t mode;
    char re[LIB3G_REG_MAX + 1];
    char repl[LIB3G_REG_MAX + 1];
};

enum reg_parse_t { REG_PARSE_STEP, REG_PARSE_END, REG_PARSE_FORMAT };

inline bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads a field up to (not including) the next '/', keeping at most
// LIB3G_REG_MAX characters. Returns the position of the '/' or nullptr at the
// end of the text.
const char *read_field(const char *p, char *dst)
{
    size_t n = 0;
    for (; *p && *p != '/'; p++)
        if (n < LIB3G_REG_MAX)
            dst[n++] = *p;
    dst[n] = '\0';
    return *p == '/' ? p : nullptr;
}

// Parses the step at *pp together with the separator after it. On
// REG_PARSE_STEP *pp points past the separator; on REG_PARSE_FORMAT it points
// where the malformed part begins.
reg_parse_t parse_step(const char **pp, bool first, reg_step_t *st)
{
    const char *p = *pp;
    while (is_blank(*p))
        p++;
    if (*p == '\0') {
        if (first)
            return REG_PARSE_FORMAT;
        return REG_PARSE_END;
    }
    *pp = p;
    st->mode = REG_STEP_MATCH;
    st->repl[0] = '\0';
    if (*p == 'm' || *p == 's') {
        st->mode = *p == 's' ? REG_STEP_SUBST : REG_STEP_MATCH;
        p++;
    }
    if (*p != '/')
        return REG_PARSE_FORMAT;
    p = read_field(p + 1, st->re);
    if (!p)
        return REG_PARSE_FORMAT;
    if (st->mode == REG_STEP_SUBST) {
        p = read_field(p + 1, st->repl);
        if (!p)
            return REG_PARSE_FORMAT;
    }
    p++;
    while (is_blank(*p))
        p++;
    if (*p == ',')
        p++;
    else if (*p != '\0')
        return REG_PARSE_FORMAT;
    *pp = p;
    return REG_PARSE_STEP;
}

// Guard against expressions the regular expression library cannot compile
// (or search with) in bounded time. Programs come from outside (the AT
// sections and switch records of the device reference files), and a step that
// runs for minutes holds the modem until its task is killed. Refused:
//  - adjacent repetition operators ("a**", "\+++", "()++++", "a{2}*"):
//    undefined in POSIX, and each one copies everything before it;
//  - back-references ("\1"): the search backtracks, exponential in the text;
//  - an anchor ("^", "$", "\b", "\B", "\<", "\>", "\`", "\'") in a repeated
//    part that can match the empty text ("($)+", "(\b|a)*", "(a*\b){2}"),
//    and more than REG_ANCHOR_MAX anchors: the library follows every chain of
//    empty transitions through anchors and their conditions, exponential in
//    their number ("(\b)+" eight times, or "a*\b" forty times, take minutes);
//  - an automaton of more than REG_COST_MAX copies of the expression's atoms.
//    The library copies what a repetition repeats ("x{n,m}" m times, "x+"
//    twice), so repetitions of repetitions grow exponentially: "((a+)+)+..."
//    of a hundred characters asks for gigabytes. Copies of a part that can
//    match the empty text are chained by empty transitions, whose closure the
//    library computes in the square of their number: such a repetition counts
//    squared. Real patterns stay below a hundred copies and two anchors.
constexpr unsigned long REG_COST_MAX = 4096;
constexpr unsigned REG_ANCHOR_MAX = 16;

unsigned long cost_add(unsigned long a, unsigned long b)
{
    return a + b > REG_COST_MAX ? REG_COST_MAX + 1 : a + b;
}

unsigned long cost_mul(unsigned long a, unsigned long b)
{
    return b && a > (REG_COST_MAX + 1) / b ? REG_COST_MAX + 1 : cost_add(0, a * b);
}

// Skips a bracket expression ("[^]a-z[:digit:]]") starting at its "[".
const char *skip_bracket(const char *p)
{
    p++;
    if (*p == '^')
        p++;
    if (*p == ']')
        p++;
    while (*p && *p != ']') {
        if (*p == '[' && (p[1] == ':' || p[1] == '.' || p[1] == '=')) {
            const char *e = strchr(p + 2, p[1]);
            while (e && e[1] != ']')
                e = strchr(e + 1, p[1]);
            p = e ? e + 2 : p + 1;
            continue;
        }
        p++;
    }
    return *p ? p + 1 : p;
}

// A repetition operator at p.
struct reg_rep_t {
    unsigned long count;  // copies the library makes
    bool zero;            // admits zero times
    bool repeats;         // may take the part twice or more
};

// A repetition operator at p ("*", "?", "+", "{n}", "{n,}", "{,m}", "{,}",
// "{n,m}"): its end, or nullptr when p holds none.
const char *repetition(const char *p, reg_rep_t *r)
{
    *r = {1, *p == '*' || *p == '?', *p == '*' || *p == '+'};
    if (*p == '*' || *p == '?')
        return p + 1;
    if (*p == '+') {
        r->count = 2;
        return p + 1;
    }
    if (*p != '{')
        return nullptr;
    unsigned long n[2] = {0, 0};
    bool digits[2] = {false, false};
    int i = 0;
    for (p++; *p; p++) {
        if (*p >= '0' && *p <= '9') {
            n[i] = cost_add(cost_mul(n[i], 10), (unsigned long)(*p - '0'));
            digits[i] = true;
        } else if (*p == ',' && i == 0) {
            i = 1;
        } else {
            break;
        }
    }
    if (*p != '}' || (i == 0 && !digits[0]))
        return nullptr;
    bool open = i == 1 && !digits[1];  // "{n,}"
    unsigned long most = i == 0 ? n[0] : (n[0] > n[1] ? n[0] : n[1]);
    r->count = cost_add(most, 1);
    r->zero = n[0] == 0;
    r->repeats = open || (i == 0 ? n[0] : n[1]) >= 2;
    return p + 1;
}

// An anchor at p: its length (0: none).
int anchor_len(const char *p)
{
    if (*p == '^' || *p == '$')
        return 1;
    if (*p == '\\' && p[1] && strchr("bB<>`'", p[1]))
        return 2;
    return 0;
}

struct reg_scan_t {
    unsigned anchors;  // anchors seen so far
    bool refused;      // a shape the library cannot handle in bounded time
};

// Copies of atoms the expression at *pp makes, up to the ")" that closes
// its group or the end. *empty tells whether it can match the empty text,
// *anchored whether it holds an anchor.
unsigned long reg_cost(const char **pp, bool *empty, bool *anchored, reg_scan_t *sc)
{
    const char *p = *pp;
    unsigned long total = 0;
    bool branch_empty = true;
    *empty = false;
    *anchored = false;
    while (*p && *p != ')' && !sc->refused) {
        if (*p == '|') {
            *empty = *empty || branch_empty;
            branch_empty = true;
            p++;
            continue;
        }
        unsigned long item = 1;
        bool item_empty = false, item_anchored = false;
        if (*p == '(') {
            p++;
            item = cost_add(reg_cost(&p, &item_empty, &item_anchored, sc), 1);
            if (*p == ')')
                p++;
        } else if (int n = anchor_len(p)) {
            item_empty = item_anchored = true;
            sc->refused = ++sc->anchors > REG_ANCHOR_MAX;
            p += n;
        } else if (*p == '[') {
            p = skip_bracket(p);
        } else if (*p == '\\' && p[1]) {
            sc->refused = p[1] >= '1' && p[1] <= '9';
            p += 2;
        } else {
            p++;
        }
        reg_rep_t r;
        if (const char *e = repetition(p, &r)) {
            p = e;
            reg_rep_t again;
            if (repetition(p, &again) || (r.repeats && item_empty && item_anchored))
                sc->refused = true;
            item = cost_mul(item, item_empty ? cost_mul(r.count, r.count) : r.count);
            item_empty = item_empty || r.zero;
        }
        branch_empty = branch_empty && item_empty;
        *anchored = *anchored || item_anchored;
        total = cost_add(total, item);
    }
    *empty = *empty || branch_empty;
    *pp = p;
    return sc->refused ? REG_COST_MAX + 1 : total;
}

// 1 when the library could not compile or search the expression in bounded
// time (above).
bool reg_too_hard(const char *re)
{
    reg_scan_t sc = {0, false};
    unsigned long total = 0;
    bool empty, anchored;
    for (const char *p = re; *p && total <= REG_COST_MAX;) {
        total = cost_add(total, reg_cost(&p, &empty, &anchored, &sc));
        if (*p == ')')
            p++;
    }
    return total > REG_COST_MAX;
}

// Runs one step over work. Returns 1 when the step matched, 0 when it did
// not (or matched only the empty string), -1 when the expression is bad.
int run_step(const reg_step_t *st, char *work)
{
    regex_t re;
    if (reg_too_hard(st->re) || regcomp(&re, st->re, REG_EXTENDED) != 0) {
        DBG3G("reg expression error:[%s]\n", st->re);
        return -1;
    }
    regmatch_t m;
    int found = regexec(&re, work, 1, &m, 0) == 0 && m.rm_eo > m.rm_so;
    regfree(&re);
    if (!found)
        return 0;
    size_t so = (size_t)m.rm_so, eo = (size_t)m.rm_eo;
    if (st->mode == REG_STEP_MATCH) {
        memmove(work, work + so, eo - so);
        work[eo - so] = '\0';
        return 1;
    }
    char tail[LIB3G_REG_MAX + 1];
    lib3g_copy(tail, work + eo);
    work[so] = '\0';
    lib3g_fmt_append(work, LIB3G_REG_MAX + 1, "%s%s", st->repl, tail);
    return 1;
}

void deliver(const char *work, char *out, int outsize)
{
    size_t len = strlen(work);
    if (outsize <= 0) {
        memcpy(out, work, len + 1);
        return;
    }
    size_t n = len < (size_t)outsize ? len : (size_t)outsize;
    memcpy(out, work, n);
    if (n < (size_t)outsize)
        out[n] = '\0';
}

}  // namespace

int lib3g_reg_exec(const char *input, const char *program, char *out, int outsize)
{
    static reg_step_t st;  // two 2 KiB fields: kept off the stack
    char work[LIB3G_REG_MAX + 1];
    lib3g_copy(work, input ? input : "");
    const char *p = program ? program : "";
    for (bool first = true;; first = false) {
        reg_parse_t r = parse_step(&p, first, &st);
        if (r == REG_PARSE_END)
            break;
        if (r == REG_PARSE_FORMAT) {
            DBG3G("reg format err:[%s]\n", p);
            break;
        }
        int m = run_step(&st, work);
        if (m < 0)
            return -1;
        if (m == 0 && st.mode == REG_STEP_MATCH)
            return 0;
    }
    if (out)
        deliver(work, out, outsize);
    return 0;
}
