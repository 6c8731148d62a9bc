// Secrets never reach a diagnostic: command texts are masked before logging.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "framework/cdmg.h"
#include "lib/diag.h"
#include "lib/fmt.h"

static const char CELLD_UNIT[] = "3g-lib-cmd-msg";

namespace {
// The PPP user name is a carrier credential too.
constexpr const char *k_secret_keys[] = {"password", "passwd", "code", "pin", "newpin", "puk", "user",
                                         "username"};

// Length of the "--key" + end that starts at p when key is a secret one, else 0.
size_t secret_option(const char *p, const char *end = "=")
{
    if (p[0] != '-' || p[1] != '-')
        return 0;
    for (const char *k : k_secret_keys) {
        size_t n = strlen(k), e = strlen(end);
        if (strncmp(p + 2, k, n) == 0 && strncmp(p + 2 + n, end, e) == 0)
            return 2 + n + e;
    }
    return 0;
}

// The options read from descriptors: "--key=" and the secret.
char g_from_fd[4][CDMG_SECRET_MAX + 24];
}  // namespace

int cdmg_secrets_from_fds(int argc, char **argv)
{
    size_t used = 0;
    for (int i = 0; i < argc; i++) {
        const char *w = argv[i];
        size_t key = secret_option(w, "-fd=");
        if (!key)
            continue;
        char *end = nullptr;
        long fd = strtol(w + key, &end, 10);
        char *out = used < 4 ? g_from_fd[used] : nullptr;
        if (!out || end == w + key || *end || fd < 0 || fd > 1023) {
            CDMG_LINE("%.*s: needs a descriptor number (at most 4 such options)", (int)key - 1, w);
            return -1;
        }
        // "--key=" then one line of the descriptor, read a byte at a time so
        // that the next option's line stays there; in double quotes when it
        // has blanks, as the option form's value of several words.
        char line[CDMG_SECRET_MAX + 1];
        size_t len = 0;
        char c;
        ssize_t n;
        while ((n = read((int)fd, &c, 1)) == 1 || (n < 0 && errno == EINTR)) {
            if (n < 0 || c == '\r')
                continue;
            if (c == '\n' || len >= CDMG_SECRET_MAX)
                break;
            line[len++] = c;
        }
        line[len] = '\0';
        const char *q = strpbrk(line, " \t") ? "\"" : "";
        lib3g_fmt(out, sizeof g_from_fd[0], "%.*s=%s%s%s", (int)(key - 4), w, q, line, q);
        argv[i] = out;
        used++;
    }
    return 0;
}

void cdmg_mask_secrets(const char *text, char *out, int size)
{
    if (!out || size <= 0)
        return;
    out[0] = '\0';
    if (!text)
        return;
    int o = 0;
    const char *p = text;
    bool word_start = true;
    while (*p && o < size - 1) {
        size_t key = word_start ? secret_option(p) : 0;
        if (key) {
            int n = lib3g_fmt(out + o, (size_t)(size - o), "%.*s***", (int)key, p);
            o += n > 0 ? n : 0;
            p += key;
            // The value runs to the end of the word; a quoted stretch may hold blanks.
            bool quoted = false;
            while (*p && (quoted || (*p != ' ' && *p != '\t' && *p != '\n'))) {
                if (*p == '"')
                    quoted = !quoted;
                p++;
            }
            word_start = false;
            continue;
        }
        word_start = (*p == ' ' || *p == '\t' || *p == '\n');
        out[o++] = *p++;
    }
    out[o < size ? o : size - 1] = '\0';
}
