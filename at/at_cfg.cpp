// AT configuration files: the AT sections of the device reference files give
// a dongle its own command texts, one set per ids line.
//
//   ;ATStart
//   # comment
//   ;IDS="(12d1,1001),(12d1,1003)"
//   ;AT_GET_CSQ="AT+CSQ"
//   ;ATEnd
//
// Only the first section of a file is read. Values are taken literally
// between the first and the last double quote of the line.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at/at.h"
#include "core/mngr.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/reg.h"
#include "lib/util.h"

static const char CELLD_UNIT[] = "celld-at";

namespace {

constexpr const char *at_cfg_files[] = {
    "/var/3gppp/device_reference_special.txt",
    "/etc/usb_modeswitch.d/device_reference.txt",
};

constexpr int AT_CFG_LINE = 1024;

// 1 when the text matches the pattern expression.
int at_cfg_match(const char *line, const char *pattern)
{
    char out[8] = {0};
    return lib3g_reg_exec(line, pattern, out, sizeof out - 1) == 0 && out[0];
}

// Value between the first and the last double quote; 0 when empty or missing.
int at_cfg_value(const char *line, char *out, size_t size)
{
    const char *first = strchr(line, '"');
    const char *last = strrchr(line, '"');
    if (!first || last <= first + 1)
        return 0;
    size_t n = static_cast<size_t>(last - first - 1);
    if (n >= size)
        n = size - 1;
    memcpy(out, first + 1, n);
    out[n] = '\0';
    return 1;
}

int at_key_of(const char *name)
{
    for (int k = 0; k < AT_TEXT_COUNT; k++)
        if (strcmp(at_func_map[k], name) == 0)
            return k;
    return -1;
}

// Appends a new set with these ids to the end of the list.
at_func_t *at_cfg_new_set(at_t *at, const char *ids)
{
    at_cfg_set_t *node = static_cast<at_cfg_set_t *>(calloc(1, sizeof *node));
    if (!node)
        return nullptr;
    node->set.ids = strdup(ids);
    if (!node->set.ids) {
        free(node);
        return nullptr;
    }
    at_cfg_set_t **tail = &at->priv.cfg;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    return &node->set;
}

} // namespace

int at_cfg_file_ids_is_exist(at_t *at, const char *ids)
{
    char want[AT_CFG_LINE];
    char have[AT_CFG_LINE];
    lib3g_ids_norm(ids, want, sizeof want);
    for (at_cfg_set_t *s = at->priv.cfg; s; s = s->next) {
        if (!s->set.ids)
            return 0;
        lib3g_ids_norm(s->set.ids, have, sizeof have);
        if (strstr(have, want))
            return 1;
    }
    return 0;
}

int __at_cfg_file_read(at_t *at, const char *path)
{
    FILE *f = fopen(lib3g_path(path), "r");
    if (!f)
        return -1;
    char line[AT_CFG_LINE];
    char value[AT_CFG_LINE];
    int inside = 0;
    at_func_t *cur = nullptr;
    while (lib3g_getline(f, line, sizeof line)) {
        if (!inside) {
            inside = at_cfg_match(line, "/^[ \t]*;ATStart/");
            continue;
        }
        if (at_cfg_match(line, "/^[ \t]*;ATEnd/"))
            break;
        if (at_cfg_match(line, "/^[ \t]*#/"))
            continue;
        char key[32] = {0};
        if (lib3g_reg_exec(line, "/^[ \t]*;.*/, /[IA][A-Z_]{0,}/", key, sizeof key - 1) != 0 ||
            !key[0])
            continue;
        if (!at_cfg_value(line, value, sizeof value))
            continue;
        if (key[0] == 'I') {
            cur = nullptr;
            if (at_cfg_file_ids_is_exist(at, value)) {
                DBG3G("%s exist", value);
                continue;
            }
            cur = at_cfg_new_set(at, value);
            continue;
        }
        int k = at_key_of(key);
        if (k < 0 || !cur)
            continue;
        char *text = strdup(value);
        if (!text)
            continue;
        free(cur->cmd[k]);
        cur->cmd[k] = text;
    }
    fclose(f);
    return 0;
}

int at_config_load(at_t *at)
{
    if (!at || !at->mngr || !at->mngr->mdm) {
        DBG3G("can not attach at and the modem");
        return -1;
    }
    if (at->priv.cfg_loaded)
        return 0;
    for (const char *path : at_cfg_files)
        __at_cfg_file_read(at, path);
    at->priv.cfg_loaded = 1;
    at->priv.cmd_loaded = 0;
    at_cmd_load(at);
    return 0;
}

int at_config_free(at_t *at)
{
    if (!at || !at->priv.cfg_loaded)
        return 0;
    at_cfg_set_t *s = at->priv.cfg;
    while (s) {
        at_cfg_set_t *next = s->next;
        at_func_free(&s->set);
        free(s);
        s = next;
    }
    at->priv.cfg = nullptr;
    at->priv.cfg_loaded = 0;
    return 0;
}
