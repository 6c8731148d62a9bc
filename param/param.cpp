// Dial parameters: named items over shared storage, provider defaults,
// placeholder substitution and the text shown by info/default.
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/mngr.h"
#include "framework/cdmg.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/reg.h"
#include "modem/modem.h"
#include "param/param.h"

// Holds the values of a dial in one param_t and reaches them by item name. param_init builds the
// name table, whose pointers lead into the same object; param_get_from_user writes command options
// through it, and param_replace_var reads it to complete script text. Options must be read before
// param_get, which fills just the values still empty from the provider record; param_get_default
// overwrites them instead. Both take the record that modem_search_provider picks.
static const char CELLD_UNIT[] = "celld-parameter";

namespace {

struct param_item_def_t {
    const char *name;
    // An offset and not a pointer, because one constant table serves every param_t; param_init
    // adds the address of the object.
    size_t offset; // of the storage in param_t
    int size;      // storage size, NUL included
};

// sizeof does not evaluate its operand, so the null pointer is not dereferenced; for val.apn the
// size comes out as 80.
#define PARAM_ITEM(name, member) \
    { name, offsetof(param_t, member), static_cast<int>(sizeof(static_cast<param_t *>(nullptr)->member)) }

// Order matters: options are read in this order, so a later item that
// shares storage with an earlier one wins.
constexpr param_item_def_t param_items[] = {
    PARAM_ITEM("apn", val.apn),
    PARAM_ITEM("demand", val.demand),
    PARAM_ITEM("dialdelay", val.dialdelay),
    PARAM_ITEM("idle_t", val.idle),
    PARAM_ITEM("username", val.username),
    PARAM_ITEM("password", val.password),
    PARAM_ITEM("pin", val.pin),
    PARAM_ITEM("puk", val.puk),
    PARAM_ITEM("newpin", val.newpin),
    PARAM_ITEM("nt", nt),
    PARAM_ITEM("number", val.number),
    PARAM_ITEM("code", val.pin),
    PARAM_ITEM("enable", val.lock),
    PARAM_ITEM("lock", val.lock),
    PARAM_ITEM("idle", val.idle),
    PARAM_ITEM("net", nt),
    PARAM_ITEM("user", val.username),
    PARAM_ITEM("mtu", val.mtu),
};
// Strictly less, so at least one zeroed entry remains as the end mark that the item loops stop at.
// Now 18 of 35 entries are used.
static_assert(sizeof param_items / sizeof param_items[0] < PARAM_ITEM_MAX, "item table too small");

#undef PARAM_ITEM

// Placeholders in the order they are replaced, with their items.
constexpr struct {
    const char *placeholder;
    const char *item;
} param_vars[] = {
    {"@apn@", "apn"},   {"@number@", "number"}, {"@username@", "username"},
    {"@password@", "password"}, {"@pin@", "pin"}, {"@puk@", "puk"},
    {"@lock@", "lock"}, {"@newpin@", "newpin"},
};

// The result points into `par` and must not be used after param_free.
const param_item_t *param_find(const param_t *par, const char *name)
{
    for (const param_item_t &it : par->items) {
        if (!it.name[0])
            break;
        if (strcmp(it.name, name) == 0)
            return &it;
    }
    return nullptr;
}

// A value that would end the command line or the script line it is put into.
bool param_has_control(const char *value)
{
    // Without the cast, a byte such as 0xC3 would be negative where char is signed and would count
    // as a control character; as unsigned it is 195 and passes.
    for (; *value; value++)
        if (static_cast<unsigned char>(*value) < 0x20 || *value == 0x7f)
            return true;
    return false;
}

modem_t *param_modem(param_t *par) { return par->mngr ? par->mngr->mdm : nullptr; }

} // namespace

param_t *param_new(mngr_t *mngr)
{
    param_t *par = static_cast<param_t *>(calloc(1, sizeof(param_t)));
    if (!par)
        return nullptr;
    par->mngr = mngr;
    param_init(par);
    return par;
}

void param_init(param_t *par)
{
    if (!par)
        return;
    // The back pointer has to be saved across the memset, which wipes the values, the network type
    // and the item table.
    mngr_t *mngr = par->mngr;
    memset(par, 0, sizeof *par);
    par->mngr = mngr;
    int i = 0;
    for (const param_item_def_t &d : param_items) {
        param_item_t &it = par->items[i++];
        lib3g_copy(it.name, d.name);
        // Items with the same offset get the same address: "pin" and "code" both lead to val.pin.
        // As these are addresses inside this object, a plain copy of a param_t would still point
        // into the original.
        it.value = reinterpret_cast<char *>(par) + d.offset;
        it.size = d.size;
    }
}

void param_free(param_t *par)
{
    if (!par)
        return;
    // The root may hold a different param_t by now, so its pointer is cleared just when it refers
    // to this one.
    if (par->mngr && par->mngr->par == par)
        par->mngr->par = nullptr;
    free(par);
}

int param_get_from_user(param_t *par, int argc, char **argv)
{
    (void)argc;
    if (!par || !argv)
        return 0;
    for (param_item_t &it : par->items) {
        if (!it.name[0])
            break;
        char value[128];
        // A missing option leaves the storage alone, which matters for shared items: with
        // --idle_t=60 and no --idle the value stays 60, and with --idle=90 as well it ends as 90.
        if (cdmg_get_arg(argv, it.name, value, sizeof value) == 1)
            lib3g_copy(it.value, it.size, value);
    }
    return 0;
}

int param_get_item(param_t *par, const char *name, char *out, int size)
{
    if (!out || size <= 0)
        return 0;
    // Cleared first, so an unknown name or a null `par` yields an empty string. The return value
    // is 0 in these cases too and cannot tell them from an empty value.
    out[0] = '\0';
    const param_item_t *it = par ? param_find(par, name) : nullptr;
    if (it)
        lib3g_copy(out, size, it->value);
    return 0;
}

int modem_search_provider(modem_t *mdm, const provider_t **rec)
{
    const provider_t *tab = param_provider_table();
    const char *code = mdm ? mdm->priv->provider_code : "";
    int vid = mdm ? mdm->idVendor : 0;
    int pid = mdm ? mdm->idProduct : 0;
    const provider_t *found = nullptr;
    // Three passes run from the closest match to the loosest: code with both USB ids, code alone,
    // ids alone. The `!found` condition skips the later ones after a hit. The built-in operator
    // rows carry -1 as ids, compared here as a plain number, so a modem with real ids and code
    // 46001 is matched by the second pass.
    for (int i = 0; i < PROVIDER_OPERATORS && !found; i++)
        if (strcmp(tab[i].code, code) == 0 && tab[i].vendor_id == vid && tab[i].product_id == pid)
            found = &tab[i];
    for (int i = 0; i < PROVIDER_OPERATORS && !found; i++)
        if (strcmp(tab[i].code, code) == 0)
            found = &tab[i];
    for (int i = 0; i < PROVIDER_OPERATORS && !found; i++)
        if (tab[i].vendor_id == vid && tab[i].product_id == pid)
            found = &tab[i];
    // The default record sits at index 40, just past the 40 records searched. Callers in this file
    // ignore the result and rely on *rec being set.
    if (rec)
        *rec = found ? found : &tab[PROVIDER_COUNT - 1];
    return found ? 0 : -1;
}

int param_get(param_t *par)
{
    if (!par)
        return 0;
    modem_t *mdm = param_modem(par);
    if (mdm)
        modem_fix_nt(mdm);
    const provider_t *rec = nullptr;
    modem_search_provider(mdm, &rec);
    // A CDMA or EVDO modem whose operator no row names (its network type
    // from what it says of itself) dials the CDMA number, not "*99#".
    const char *number = rec->number;
    if (mdm && !strcmp(rec->code, "default") &&
        (!strcmp(mdm->priv->nt, "CDMA2000") || !strcmp(mdm->priv->nt, "EVDO")))
        number = "#777";
    struct {
        char *value;
        size_t size;
        const char *from;
    } fill[] = {
        {par->val.apn, sizeof par->val.apn, rec->apn},
        {par->val.number, sizeof par->val.number, number},
        {par->val.username, sizeof par->val.username, rec->user},
        {par->val.password, sizeof par->val.password, rec->password},
    };
    for (auto &f : fill)
        if (!f.value[0] && f.from[0])
            lib3g_copy(f.value, f.size, f.from);
    return 0;
}

int param_get_default(param_t *par)
{
    if (!par)
        return 0;
    modem_t *mdm = param_modem(par);
    if (mdm)
        modem_get_prd(mdm, nullptr);
    const provider_t *rec = nullptr;
    modem_search_provider(mdm, &rec);
    // Copied even when the record's field is empty, so a user name or password from an earlier
    // setup does not survive.
    lib3g_copy(par->val.apn, rec->apn);
    lib3g_copy(par->val.number, rec->number);
    lib3g_copy(par->val.username, rec->user);
    lib3g_copy(par->val.password, rec->password);
    lib3g_copy(par->nt, rec->nt);
    return 0;
}

int param_replace_var(param_t *par, char *text, int size)
{
    if (!par || !text || size <= 1)
        return 0;
    // Ends the text inside the buffer before it is searched, at the cost of the last byte if the
    // buffer was full.
    text[size - 1] = '\0';
    for (const auto &v : param_vars) {
        const param_item_t *it = param_find(par, v.item);
        const char *value = it ? it->value : "";
        if (param_has_control(value)) {
            DBG3G("the value of %s holds a control character: %s left in place", v.item,
                  v.placeholder);
            continue;
        }
        // The longest program is "s/", a 10-character placeholder, "/", a 79-character value and
        // "/": 93 characters plus the NUL, which fits.
        char prog[128];
        lib3g_fmt(prog, sizeof prog, "s/%s/%s/", v.placeholder, value);
        // Input and output are the same buffer, so each round works on the result of the one
        // before.
        lib3g_reg_exec(text, prog, text, size - 1);
    }
    return 0;
}

void param_show(param_t *par)
{
    if (!par)
        return;
    const param_val_t &v = par->val;
    printf("#######    dial param #########################\n");
    printf("apn=%s\n", v.apn[0] ? v.apn : "none");
    printf("number=%s\n", v.number[0] ? v.number : "none");
    // The mask has a fixed width, so it does not give away the length of the value.
    printf("username=%s\n", v.username[0] ? "********" : "none");
    printf("password=%s\n", v.password[0] ? "********" : "none");
    printf("nettype=%s\n", par->nt[0] ? par->nt : "none");
    printf("idle=%s\n", v.idle);
}

int param_show_default(param_t *par, char *buf, int size)
{
    if (!par || !buf || size <= 0)
        return 0;
    const param_val_t &v = par->val;
    // Text is appended, so `buf` must already hold a terminated string, and what it holds is kept.
    lib3g_fmt_append(buf, size, "apn:%s\n", v.apn);
    lib3g_fmt_append(buf, size, "number:%s\n", v.number);
    lib3g_fmt_append(buf, size, "user:%s\n", v.username);
    lib3g_fmt_append(buf, size, "password:%s\n", v.password);
    lib3g_fmt_append(buf, size, "nettype:%s\n", par->nt);
    // From here on the values are fixed text and do not follow what `par` holds.
    lib3g_fmt_append(buf, size, "dialdelay:10\n");
    lib3g_fmt_append(buf, size, "defaultwan:dsl\n");
    lib3g_fmt_append(buf, size, "idle:0\n");
    lib3g_fmt_append(buf, size, "autodial:0\n");
    lib3g_fmt_append(buf, size, "demand:0\n");
    lib3g_fmt_append(buf, size, "hotplugdelay:%d\n", 20);
    lib3g_fmt_append(buf, size, "switchdelay:%d\n", 20);
    return 0;
}

int param_for_hotplug_notify(int value)
{
    // A nonzero value is handed back with the parameters untouched; zero resets the shared
    // parameters, which drops the options read so far.
    if (value)
        return value;
    if (mn && mn->par)
        param_init(mn->par);
    return 0;
}
