// Secrets never reach a diagnostic: command texts are masked before logging.
#include <cstring>

#include "framework/cdmg.h"
#include "lib/fmt.h"

namespace {
// The PPP user name is a carrier credential too.
constexpr const char *k_secret_keys[] = {"password", "passwd", "code", "pin", "newpin", "puk", "user",
                                         "username"};

// Length of the "--key=" that starts at p when key is a secret one, else 0.
size_t secret_option(const char *p)
{
    if (p[0] != '-' || p[1] != '-')
        return 0;
    for (const char *k : k_secret_keys) {
        size_t n = strlen(k);
        if (strncmp(p + 2, k, n) == 0 && p[2 + n] == '=')
            return 2 + n + 1;
    }
    return 0;
}
}  // namespace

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
