// Modem ids for the USB serial driver.
//
// The router's USB-modem module publishes the ids it binds in
// "/proc/usb_modem_id": reading gives a first line and "(vendor,product)"
// groups, writing "idVendor:<vendors> idProduct:<products>" replaces the
// list. `setids` gives it the ids of every record of the switch
// configuration files (a record's target ids, else its default ids);
// cat_ids_to_driver adds a freshly switched modem that no driver took.
//
// Stock kernels have no such file; there the ids go to the option driver's
// "/sys/bus/usb-serial/drivers/option1/new_id", one "VVVV PPPP ff" (vendor,
// product, vendor-specific interface class) per write. Reading it lists the
// ids written so far ("12d1 1001 ff"), and those are not written again. The
// kernel shows one page of that list only (315 lines), so the whole list as
// last seen, with every line written since, is kept in "/var/3gppp/.new_id"
// and read in place of a full page; a list shorter than a page is the whole
// list and replaces the copy (a reloaded driver starts empty).
//
// Every id written is four hexadecimal digits and the two lists always hold
// the same number of ids: a record with a bad id, or one that does not fit,
// is left out whole. A driver list that cannot be read whole is not
// rewritten.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "framework/cdmg.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/reg.h"
#include "lib/util.h"
#include "switch/internal.h"

static const char CELLD_UNIT[] = "celld-switch";

#define SW_IDS_SCRATCH "/var/3gppp/.ids"
#define SW_DRIVER_READ_SIZE (2 * SW_IDS_LIST_SIZE)
#define SW_NEW_ID_COPY "/var/3gppp/.new_id"
#define SW_NEW_ID_PAGE 4096  // what the kernel shows of new_id at most

int sw_id_is_valid(const char *text)
{
    if (!text || strlen(text) != 4)
        return 0;
    for (int i = 0; i < 4; i++)
        if (!isxdigit((unsigned char)text[i]))
            return 0;
    return 1;
}

namespace {

int append_id(char *list, int size, const char *id)
{
    int len = (int)strlen(list);
    int need = len + (len ? 1 : 0) + 4;
    if (need >= size)
        return -1;
    lib3g_fmt(list + len, size - len, "%s%s", len ? "," : "", id);
    return 0;
}

// The next comma-separated item of a list (blanks around it removed).
const char *next_item(const char *at, char *item, int size)
{
    while (*at == ' ' || *at == '\t')
        at++;
    size_t n = strcspn(at, ",");
    size_t end = n;
    while (end && (at[end - 1] == ' ' || at[end - 1] == '\t'))
        end--;
    lib3g_copy(item, (size_t)size < end + 1 ? (size_t)size : end + 1, at);
    return at[n] == ',' ? at + n + 1 : at + n;
}

}  // namespace

int cat_id_to_idbuf(sw_id_lists_t *ids, const char *vendor, const char *products)
{
    if (!sw_id_is_valid(vendor) || !products || !products[0]) {
        DBG3G("bad id (%s,%s) left out", vendor ? vendor : "", products ? products : "");
        return -1;
    }
    char item[SW_ID_SIZE];
    int n = 0;
    for (const char *at = products; *at;) {
        at = next_item(at, item, sizeof item);
        if (!item[0] && !*at)
            break;  // a trailing comma
        if (!sw_id_is_valid(item)) {
            DBG3G("bad id (%s,%s) left out", vendor, item);
            return -1;
        }
        n++;
    }
    size_t vlen = strlen(ids->vendor), plen = strlen(ids->product);
    if (vlen + 5u * n + 1 > sizeof ids->vendor || plen + 5u * n + 1 > sizeof ids->product) {
        DBG3G("id lists full, (%s,%s) left out", vendor, products);
        return -1;
    }
    for (const char *at = products; *at;) {
        at = next_item(at, item, sizeof item);
        if (!item[0])
            break;
        append_id(ids->vendor, sizeof ids->vendor, vendor);
        append_id(ids->product, sizeof ids->product, item);
        ids->count++;
    }
    return 0;
}

namespace {

// One record of a configuration file as setids sees it.
struct ids_record_t {
    char vendor[SW_ID_SIZE];
    char product[SW_ID_SIZE];
    char tvendor[SW_ID_SIZE];
    char tproducts[SW_LINE_SIZE];
    int tvendor_taken;
    int tproduct_taken;
};

int is_absent(const char *id)
{
    return !id[0] || !strcmp(id, "0000");
}

void close_record(ids_record_t *r, sw_id_lists_t *ids)
{
    if (r->tvendor[0] && r->tproducts[0])
        cat_id_to_idbuf(ids, r->tvendor, r->tproducts);
    else if (!is_absent(r->vendor) && !is_absent(r->product))
        cat_id_to_idbuf(ids, r->vendor, r->product);
    memset(r, 0, sizeof *r);
}

void take_target(ids_record_t *r, const char *line)
{
    char value[SW_LINE_SIZE] = "";
    if (strstr(line, "TargetVendor") && !r->tvendor_taken) {
        lib3g_reg_exec(line, "s/.*=[ ]{1,}0x//, s/[\n\r]*//, /[0-9a-fA-F]*/", value,
                       SW_ID_SIZE - 1);
        lib3g_copy(r->tvendor, value);
        r->tvendor_taken = 1;
    } else if (strstr(line, "TargetProductList") && !r->tproduct_taken) {
        lib3g_reg_exec(line, "/\".*\"/, /[0-9a-zA-Z].*[0-9a-zA-Z]/, s/[\n\r]*//", value,
                       sizeof value - 1);
        lib3g_copy(r->tproducts, value);
        r->tproduct_taken = 1;
        r->tvendor_taken = 1;
    } else if (strstr(line, "TargetProduct") && !r->tproduct_taken) {
        lib3g_reg_exec(line, "s/.*=[ ]{1,}0x//, s/[\n\r]*//, /[0-9a-fA-F]*/", value,
                       SW_ID_SIZE - 1);
        lib3g_copy(r->tproducts, value);
        r->tproduct_taken = 1;
    }
}

}  // namespace

int find_tty_ids_from_cfg_file(const char *cfg_file, sw_id_lists_t *ids)
{
    FILE *f = fopen(lib3g_path(cfg_file), "r");
    if (!f)
        return 0;
    static char line[SW_LINE_SIZE], value[SW_LINE_SIZE];
    ids_record_t rec;
    memset(&rec, 0, sizeof rec);
    int have_v = 0, have_p = 0;
    while (lib3g_getline(f, line, sizeof line)) {
        sw_line_t kind = sw_classify_line(line, value);
        if (kind == SW_LINE_VENDOR || kind == SW_LINE_PRODUCT) {
            if (have_v && have_p) {
                close_record(&rec, ids);
                have_v = have_p = 0;
            }
            if (kind == SW_LINE_VENDOR) {
                lib3g_copy(rec.vendor, value);
                have_v = 1;
            } else {
                lib3g_copy(rec.product, value);
                have_p = 1;
            }
        } else if (kind == SW_LINE_CONFIG && have_v && have_p) {
            take_target(&rec, line);
        }
    }
    if (have_v && have_p)
        close_record(&rec, ids);
    fclose(f);
    return 0;
}

int sw_ids_text(const sw_id_lists_t *ids, char *out, int size)
{
    if (!ids->count) {
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    int n = lib3g_fmt(out, size, "idVendor:%s idProduct:%s", ids->vendor, ids->product);
    return n == (int)(strlen(ids->vendor) + strlen(ids->product) + 20) ? n : -1;
}

int change_id_output_format(const char *text, sw_id_lists_t *ids)
{
    const char *at = strchr(text, '\n');
    if (!at)
        return 0;  // only the first line: an empty list
    char group[64];
    while ((at = strchr(at, '(')) != nullptr) {
        const char *end = strchr(at, ')');
        if (!end || end - at >= (int)sizeof group)
            return -1;
        lib3g_copy(group, (size_t)(end - at), at + 1);
        at = end + 1;
        char *comma = strchr(group, ',');
        if (!comma)
            return -1;
        *comma = '\0';
        if (cat_id_to_idbuf(ids, group, comma + 1) < 0)
            return -1;
    }
    return 0;
}

namespace {

// Writes the text to the driver's list in one write. 0 or -1.
int write_driver(const char *text, int len)
{
    int fd = open(lib3g_path(SWITCH_MODEM_ID_FILE), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        DBG3G("can not open %s", SWITCH_MODEM_ID_FILE);
        return -1;
    }
    ssize_t w = write(fd, text, (size_t)len);
    close(fd);
    return w == len ? 0 : -1;
}

void keep_copy(const char *mode, const char *text)
{
    FILE *f = fopen(lib3g_path(SW_NEW_ID_COPY), mode);
    if (f) {
        fputs(text, f);
        fclose(f);
    }
}

// Writes the pairs not listed yet to new_id, each in a write of its own.
// 0, or -1 when new_id cannot be read or a write failed.
int write_new_ids(const sw_id_lists_t *ids)
{
    static char listed[SW_DRIVER_READ_SIZE + 1];
    memset(listed, 0, sizeof listed);
    if (lib3g_read_file(SWITCH_NEW_ID_FILE, listed, SW_DRIVER_READ_SIZE) < 0) {
        DBG3G("no %s: is the option driver loaded?", SWITCH_NEW_ID_FILE);
        return -1;
    }
    // A full page ends in a line cut short: the rest is in the copy.
    static char copy[SW_DRIVER_READ_SIZE + 1];
    memset(copy, 0, sizeof copy);
    bool full = strlen(listed) > SW_NEW_ID_PAGE - 16;
    if (full && lib3g_read_file(SW_NEW_ID_COPY, copy, SW_DRIVER_READ_SIZE) == 0 &&
        strlen(copy) > strlen(listed))
        memcpy(listed, copy, sizeof listed);
    else
        keep_copy("w", listed);
    lib3g_strl2u(listed);
    int r = 0;
    for (int i = 0; i < ids->count; i++) {
        char pair[16];
        lib3g_fmt(pair, sizeof pair, "%.4s %.4s", ids->vendor + 5 * i, ids->product + 5 * i);
        lib3g_strl2u(pair);
        bool seen = false;
        for (const char *at = listed; !seen && (at = strstr(at, pair)) != nullptr; at++)
            seen = (at == listed || at[-1] == '\n') && (at[9] == ' ' || at[9] == '\n' || !at[9]);
        if (seen)
            continue;
        char line[24];
        int n = lib3g_fmt(line, sizeof line, "%.4s %.4s ff\n", ids->vendor + 5 * i, ids->product + 5 * i);
        int fd = open(lib3g_path(SWITCH_NEW_ID_FILE), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0 || write(fd, line, (size_t)n) != n) {
            DBG3G("the driver refused %s", pair);
            r = -1;
        } else {
            keep_copy("a", line);
        }
        if (fd >= 0)
            close(fd);
    }
    return r;
}

// 1 when the router's USB-modem driver is there to take the ids.
bool has_proc_driver() { return access(lib3g_path(SWITCH_MODEM_ID_FILE), F_OK) == 0; }

int has_pair(const sw_id_lists_t *ids, const char *vendor, const char *product)
{
    for (int i = 0; i < ids->count; i++)
        if (!strncasecmp(ids->vendor + 5 * i, vendor, 4) &&
            !strncasecmp(ids->product + 5 * i, product, 4))
            return 1;
    return 0;
}

}  // namespace

int cat_ids_to_driver(const char *vendor, const char *product)
{
    if (!sw_id_is_valid(vendor) || !sw_id_is_valid(product)) {
        DBG3G("bad id (%s,%s), nothing written", vendor ? vendor : "", product ? product : "");
        return -1;
    }
    if (!has_proc_driver()) {
        static sw_id_lists_t one;
        memset(&one, 0, sizeof one);
        return cat_id_to_idbuf(&one, vendor, product) == 0 ? write_new_ids(&one) : -1;
    }
    static char text[SW_DRIVER_READ_SIZE + 1];
    memset(text, 0, sizeof text);
    int fd = open(lib3g_path(SWITCH_MODEM_ID_FILE), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        DBG3G("can not open %s", SWITCH_MODEM_ID_FILE);
        return -1;
    }
    int got = 0;
    ssize_t r;
    while (got < SW_DRIVER_READ_SIZE &&
           (r = read(fd, text + got, (size_t)(SW_DRIVER_READ_SIZE - got))) > 0)
        got += (int)r;
    char extra;
    bool more = got == SW_DRIVER_READ_SIZE && read(fd, &extra, 1) > 0;
    close(fd);
    static sw_id_lists_t ids;
    memset(&ids, 0, sizeof ids);
    if (more || change_id_output_format(text, &ids) < 0) {
        DBG3G("the driver's id list can not be read whole, nothing written");
        return -1;
    }
    if (has_pair(&ids, vendor, product))
        return 0;
    if (cat_id_to_idbuf(&ids, vendor, product) < 0)
        return -1;
    static char out[2 * SW_IDS_LIST_SIZE + 32];
    int n = sw_ids_text(&ids, out, sizeof out);
    return n > 0 ? write_driver(out, n) : -1;
}

int switch_ids_are_modem(unsigned vendor, unsigned product)
{
    static sw_id_lists_t ids;
    memset(&ids, 0, sizeof ids);
    find_tty_ids_from_cfg_file(SWITCH_SPECIAL_FILE, &ids);
    find_tty_ids_from_cfg_file(SWITCH_REFERENCE_FILE, &ids);
    char v[8], p[8];
    lib3g_fmt(v, sizeof v, "%04x", vendor);
    lib3g_fmt(p, sizeof p, "%04x", product);
    return has_pair(&ids, v, p);
}

CDMG_HANDLER(setids)
{
    (void)argc; (void)argv; (void)reply; (void)rsize; (void)is_get;
    static sw_id_lists_t ids;
    memset(&ids, 0, sizeof ids);
    find_tty_ids_from_cfg_file(SWITCH_SPECIAL_FILE, &ids);
    find_tty_ids_from_cfg_file(SWITCH_REFERENCE_FILE, &ids);
    static char text[2 * SW_IDS_LIST_SIZE + 32];
    int n = sw_ids_text(&ids, text, sizeof text);
    if (lib3g_debug_on(LIB3G_DEBUG_3G)) {
        FILE *f = fopen(lib3g_path(SW_IDS_SCRATCH), "w");
        if (f) {
            fputs(text, f);
            fclose(f);
        }
    }
    lib3g_install_modules();
    if (!has_proc_driver())
        write_new_ids(&ids);
    else if (n > 0)
        write_driver(text, n);
    return 0;
}
