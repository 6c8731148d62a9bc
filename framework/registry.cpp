// Command registry, option reading, command-line texts, help.
#include <cstdio>
#include <cstring>

#include "framework/cdmg.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"

// Builds the command table from the CDMG_COMMANDS list and finds, runs and describes commands
// through it. A command line comes in as ready words (cdmg_shell) or as text (cdmg_run_cmd), which
// cdmg_cmd_to_argv splits in place. cdmg_call_cmd then looks up the first word with cdmg_find_cmd
// and calls the handler, which can read its options with cdmg_get_arg. The on-daemon and stop
// flags decide which commands the lookup yields. cdmg_init stores the timer functions, so it has
// to run before cdmg_timer_start can set anything.
static const char CELLD_UNIT[] = "3g-lib-cmd-msg";

static char g_cdmg_rpath_area[CDMG_NCMD][CDMG_RPATH_SIZE];

// The descriptors are written before main() from this table of what tells
// them apart (a third of their size, and a quarter fewer relocations in the
// position-independent program); the magic, the reply-path areas and the
// zeroed state are the same for all.
namespace {
struct cdmg_seed_t {
    const char *name;
    const char *help;
    cdmg_handler_t handler;
    unsigned char run_at_daemon, inner, un_show, is_get, is_asynch;
    unsigned short timeout;
};

#define CDMG_SEED(name, d, i, u, g, a, t, home, help) {#name, help, __cdmg_cmd_##name, d, i, u, g, a, t},
constexpr cdmg_seed_t g_cdmg_seeds[CDMG_NCMD] = {CDMG_COMMANDS(CDMG_SEED)};
#undef CDMG_SEED

struct cdmg_registry_t {
    cdmg_registry_t()
    {
        for (int i = 0; i < CDMG_NCMD; i++) {
            const cdmg_seed_t &s = g_cdmg_seeds[i];
            cdmg_desc_t &d = g_cdmg_desc[i];
            memcpy(d.magic, CDMG_MAGIC, sizeof d.magic);
            d.name = s.name;
            d.help = s.help;
            d.handler = s.handler;
            d.run_at_daemon = s.run_at_daemon;
            d.inner = s.inner;
            d.un_show = s.un_show;
            d.is_get = s.is_get;
            d.rpath = g_cdmg_rpath_area[i];
            d.is_asynch = s.is_asynch;
            d.timeout = s.timeout;
            d.next = i + 1 < CDMG_NCMD ? &d + 1 : nullptr;
        }
    }
};
} // namespace

cdmg_desc_t g_cdmg_desc[CDMG_NCMD];
static cdmg_registry_t g_cdmg_registry;

#define CDMG_DESC_NAME(name, d, i, u, g, a, t, home, help) \
    cdmg_desc_t &__cdmg__desc_##name = g_cdmg_desc[CDMG_IDX_##name];
CDMG_COMMANDS(CDMG_DESC_NAME)
#undef CDMG_DESC_NAME

char g_cdmg_buf[CDMG_BUF_SIZE];
char *g_cdmg_argv[CDMG_ARGV_SIZE];
int g_cdmg_argc;
char g_cdmg_daemon_addr[128];

namespace {
int g_on_daemon;
int g_stop;
cdmg_timer_set_t g_timer_set;
cdmg_timer_del_t g_timer_del;
cdmg_timer_run_t g_timer_run;
const char g_dashes[] = "----------------------------------------------------------";  // 58
}  // namespace

void cdmg_init(cdmg_timer_set_t set, cdmg_timer_del_t del, cdmg_timer_run_t run, const char *path)
{
    g_timer_set = set;
    g_timer_del = del;
    g_timer_run = run;
    if (path)
        lib3g_copy(g_cdmg_daemon_addr, lib3g_path(path));
    cdmg_syslog_init();
}

cdmg_desc_t *cdmg_first(void) { return &g_cdmg_desc[0]; }
cdmg_desc_t *cdmg_last(void) { return &g_cdmg_desc[CDMG_NCMD - 1]; }

int cdmg_is_on_daemon(void) { return g_on_daemon; }
int cdmg_is_stop(void) { return g_stop; }
void cdmg_set_on_daemon(int on) { g_on_daemon = on; }
void cdmg_set_stop(int stop) { g_stop = stop; }

// Returns 0, the value for no timer, when cdmg_init was given no set function.
timer_handle_t cdmg_timer_start(int tick, const char *token, timer_func_t handler, void *data)
{
    return g_timer_set ? g_timer_set(tick, token, handler, data) : 0;
}

void cdmg_timer_stop(timer_handle_t handle)
{
    if (g_timer_del && handle)
        g_timer_del(handle);
}

cdmg_timer_run_t cdmg_timer_runner(void) { return g_timer_run; }
int cdmg_has_timers(void) { return g_timer_set && g_timer_del && g_timer_run; }

// Words a stopped daemon still accepts (prefix comparison).
static int allowed_when_stopped(const char *word)
{
    static const char *const allowed[] = {"start", "stop", "daemon_is_stop", "__cdmg_get_daemon_info",
                                          "daemon_is_start"};
    while (*word == ' ' || *word == '\t')
        word++;
    // The length of the allowed word limits the comparison, so "start" also lets "startup" through
    // to the name lookup.
    for (const char *a : allowed)
        if (strncmp(word, a, strlen(a)) == 0)
            return 1;
    return 0;
}

// Returns the first entry whose name equals word exactly, or none. A null word fails silently,
// while a refusal in the stopped state and an unknown name each write a line.
cdmg_desc_t *cdmg_find_cmd(const char *word, int get_only)
{
    if (!word)
        return nullptr;
    if (g_stop && !allowed_when_stopped(word)) {
        CDMG_LINE("Stop!");
        return nullptr;
    }
    for (cdmg_desc_t *d = cdmg_first(); d && d <= cdmg_last(); d = d + 1) {
        // Inner commands are visible only in the daemon, and get_only hides commands without
        // is_get. Both cases end in the same "No cmd" line as an unknown name.
        if ((!g_on_daemon && d->inner) || (get_only && !d->is_get) || strcmp(d->name, word) != 0)
            continue;
        return d;
    }
    CDMG_LINE("No cmd:%s", word);
    return nullptr;
}

int cdmg_call_cmd(int argc, char **argv)
{
    const char *word = argc > 0 && argv ? argv[0] : nullptr;
    cdmg_desc_t *d = cdmg_find_cmd(word, 0);
    if (!d) {
        printf("'%s' is not the supported sub command!\n", word ? word : "");
        fflush(stdout);
        return -1;
    }
    // A direct call has no reply buffer, so the handler gets null, size 0 and is_get 0.
    return d->handler(argc, argv, nullptr, 0, 0);
}

// The words in g_cdmg_argv point into g_cdmg_buf, so they last only until the next cdmg_run_cmd or
// cdmg_send_cmd, which overwrites that buffer.
int cdmg_run_cmd(const char *cmd, const char *opts)
{
    lib3g_fmt(g_cdmg_buf, sizeof g_cdmg_buf, " %s  %s", cmd, opts ? opts : "");
    if (cdmg_cmd_to_argv(g_cdmg_buf, &g_cdmg_argc, g_cdmg_argv) <= 0)
        return -1;
    return cdmg_call_cmd(g_cdmg_argc, g_cdmg_argv);
}

int cdmg_send_cmd(const char *cmd, const char *opts)
{
    int n = lib3g_fmt(g_cdmg_buf, sizeof g_cdmg_buf, " %s  %s", cmd, opts ? opts : "");
    return cdmg_send_msg_to_daemon(g_cdmg_buf, n);
}

void cdmg_shell(int argc, char **argv)
{
    g_on_daemon = 0;
    if (argc > 1 && cdmg_secrets_from_fds(argc - 1, argv + 1) != 0)
        return;
    if (argc > 1 && strcmp(argv[1], "--help") != 0 && strcmp(argv[1], "-h") != 0) {
        if (!cdmg_get_arg(argv + 1, "help", nullptr, 0)) {
            if (cdmg_call_cmd(argc - 1, argv + 1) != CDMG_RET_HELP)
                return;
        }
        const cdmg_desc_t *d = cdmg_find_cmd(argv[1], 0);
        if (d) {
            char entry[CDMG_HELP_ENTRY_SIZE];
            cdmg_help_entry(d, 0, entry, sizeof entry);
            fputs(entry, stdout);
            fflush(stdout);
            return;
        }
    }
    cdmg_run_cmd("help", "");
}

// ---- options

static int names_option(const char *w, const char *key, size_t klen)
{
    // Reading w[2 + klen] stays inside the word, because strncmp has just matched klen characters
    // before it.
    if (w[0] == '-' && w[1] == '-' && strncmp(w + 2, key, klen) == 0 && w[2 + klen] == '\0')
        return 1;
    if (klen == 1 && w[0] == '-' && w[1] == key[0] && w[2] == '\0')
        return 1;
    for (const char *p = strstr(w, "--"); p; p = strstr(p + 1, "--"))
        if (strncmp(p + 2, key, klen) == 0 && p[2 + klen] == '=')
            return 1;
    return 0;
}

// An option scan stops at a null, empty or newline word, and also at one that starts with a blank.
static int word_ends_scan(const char *w)
{
    return !w || w[0] == '\0' || w[0] == '\n' || w[0] == ' ';
}

// Returns 1 when the option is present, even without a value, and 0 otherwise. val is emptied
// first, so a caller may use it without checking the result.
int cdmg_get_arg(char **argv, const char *key, char *val, int size)
{
    if (val && size > 0)
        val[0] = '\0';
    if (!argv || !key || !key[0])
        return 0;
    size_t klen = strlen(key);
    int i = 0;
    for (; !word_ends_scan(argv[i]); i++)
        if (names_option(argv[i], key, klen))
            break;
    if (word_ends_scan(argv[i]))
        return 0;
    const char *eq = strchr(argv[i], '=');
    if (!val || size <= 0 || !eq)
        return 1;
    int n = 0, quoted = 0;
    const char *p = eq + 1;
    for (;;) {
        for (; *p; p++) {
            // Keeps the last byte for the NUL; a longer value is cut, not refused.
            if (n >= size - 1)
                goto done;
            if (*p == '"') {
                if (quoted)
                    goto done;
                quoted = 1;
                continue;
            }
            val[n++] = *p;
        }
        // An open quote carries the value into the next word, joined by one blank. The words
        // --a="x and y" thus give x y, and the closing quote ends the value.
        if (!quoted || word_ends_scan(argv[i + 1]))
            break;
        p = argv[++i];
        if (n < size - 1)
            val[n++] = ' ';
    }
done:
    val[n] = '\0';
    return 1;
}

// ---- command texts

int cdmg_cmd_to_argv(char *text, int *argc, char **argv)
{
    int n = 0;
    char *p = text;
    argv[0] = nullptr;
    if (argc)
        *argc = 0;
    while (p && *p) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (*p == '\0' || *p == '\n')
            break;
        // The last slot is kept for the closing null pointer. On overflow *argc is still 0 from
        // above, so the caller sees no words at all.
        if (n >= CDMG_ARGV_SIZE - 1) {
            CDMG_LINE("Too many words in a command line (at most %d)", CDMG_ARGV_SIZE - 1);
            argv[0] = nullptr;
            return -1;
        }
        argv[n++] = p;
        int quoted = 0, end = 0;
        for (; *p; p++) {
            // Quotes stay in the word and only keep blanks from splitting it: timer --token="a b"
            // gives two words, and cdmg_get_arg strips the quotes later.
            if (*p == '"')
                quoted = !quoted;
            else if (*p == '\n') {
                // A newline ends the command even inside quotes, and the text after it is ignored.
                end = 1;
                break;
            } else if (!quoted && (*p == ' ' || *p == '\t'))
                break;
        }
        if (*p) {
            *p++ = '\0';
        }
        if (end)
            break;
    }
    argv[n] = nullptr;
    if (argc)
        *argc = n;
    return n;
}

// Rebuilds a command text without the -s and -d words: timer, -s, --time=5 becomes "  timer
// --time=5". Returns 0 when nothing was appended.
int cdmg_argv_to_cmd(int argc, char **argv, char *buf, int size)
{
    if (!buf || size <= 0)
        return -1;
    buf[0] = '\0';
    int n = 0;
    for (int i = 0; i < argc && argv[i]; i++) {
        if (strcmp(argv[i], "-s") == 0 || strcmp(argv[i], "-d") == 0)
            continue;
        n = lib3g_fmt_append(buf, size, "  %s", argv[i]);
    }
    return n;
}

// ---- help

// Appends one "   %s\n" (or "   %s-\n") line when it fits; 0 when it did not.
static int help_put(char *buf, int size, int *len, const char *s, int n, int cut)
{
    // Counts three blanks, the text, the dash if any and the newline: 10 characters with a dash
    // need 15. The NUL is kept free by comparing with size - 1.
    int need = 3 + n + (cut ? 1 : 0) + 1;
    if (*len + need > size - 1)
        return 0;
    *len += lib3g_fmt(buf + *len, size - *len, "   %.*s%s\n", n, s, cut ? "-" : "");
    return 1;
}

int cdmg_help_entry(const cdmg_desc_t *d, int all, char *buf, int size)
{
    // The smallest useful result is a newline and its NUL, hence two bytes.
    if (!buf || size < 2)
        return 0;
    int len = lib3g_fmt(buf, size, "%s", d->name);
    if (all) {
        if (d->inner)
            len = lib3g_fmt_append(buf, size, "  inner");
        if (d->run_at_daemon)
            len = lib3g_fmt_append(buf, size, "  run_at_daemon");
        if (d->un_show)
            len = lib3g_fmt_append(buf, size, "  un_show");
        if (d->is_get) {
            len = lib3g_fmt_append(buf, size, "  is_get");
            if (d->is_asynch)
                len = lib3g_fmt_append(buf, size, "  is_asynch  timeout: %d", d->timeout);
        }
    }
    len = lib3g_fmt_append(buf, size, "\n");
    const char *p = d->help ? d->help : "";
    while (*p) {
        int n = (int)strcspn(p, "\r\n");
        const char *line = p;
        p += n;
        // A CR and LF pair in either order counts as one line end, so it does not yield an extra
        // empty line.
        if (p[0] == '\n' && p[1] == '\r')
            p += 2;
        else if (p[0] == '\r' && p[1] == '\n')
            p += 2;
        else if (*p)
            p++;
        int ok = 1;
        // The body runs once even for n = 0, which keeps empty help lines in the output.
        do {
            int piece = n > CDMG_HELP_PIECE ? CDMG_HELP_PIECE : n;
            // A dash marks a break only when more text follows and the piece does not already end
            // in a blank.
            int cut = n > CDMG_HELP_PIECE && line[piece - 1] != ' ';
            ok = help_put(buf, size, &len, line, piece, cut);
            line += piece;
            n -= piece;
        } while (ok && n > 0);
        if (!ok)
            break;
    }
    // A text that filled the buffer still ends in a newline: it is added if there is room,
    // otherwise it replaces the last character.
    if (len > 0 && buf[len - 1] != '\n') {
        if (len < size - 1)
            len++;
        buf[len - 1] = '\n';
        buf[len] = '\0';
    }
    return len;
}

CDMG_HANDLER(help)
{
    (void)reply; (void)rsize;
    if (__cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) == CDMG_FORK_SENT)
        return 0;
    int all = cdmg_get_arg(argv, "all", nullptr, 0);
    puts("\nSupport the following commands:\nName\tinfo\n");
    puts(g_dashes);
    char entry[CDMG_HELP_ENTRY_SIZE];
    for (const cdmg_desc_t *d = cdmg_first(); d && d <= cdmg_last(); d = d + 1) {
        // Without --all, inner and un_show commands are left out of the list.
        if (!all && (d->inner || d->un_show))
            continue;
        cdmg_help_entry(d, all, entry, sizeof entry);
        fputs(entry, stdout);
    }
    puts(g_dashes);
    fflush(stdout);
    return 0;
}
