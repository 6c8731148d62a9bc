// AT command sets: the built-in sets, the three slots of the engine and the
// lookup of a key's text.
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "at/at.h"
#include "at/internal.h"
#include "core/mngr.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/util.h"
#include "modem/modem.h"
#include "param/param.h"

// Decides which text a command key stands for and owns the copies behind that answer. The first
// lookup reads the configuration files and fills the device and general slots; later ones just
// search the slots. The network-type slot is filled apart from that, by at_init_nt. Two loaded
// flags in the engine guard this lazy loading, and clearing the command flag makes the next lookup
// choose the sets again for the modem then present.
[[maybe_unused]] static const char CELLD_UNIT[] = "celld-at";

namespace {

// A built-in command set.
struct at_builtin_t {
    const char *name;
    const char *nt;
    const char *cmd[AT_TEXT_COUNT];
};

// Only keys that differ from the general set are given; the rest stay null and fall through to it.
// AT_GET_PRVDR asks for the IMSI here, and the general pattern takes its first five digits:
// "460031234567890" gives "46003".
constexpr at_builtin_t at_default_set(const char *nt)
{
    at_builtin_t s{"default", nt, {}};
    s.cmd[AT_CONFIG] = "AT&FE0V1X1&D2&C1S0=0";
    s.cmd[AT_GET_PRVDR] = "AT+CIMI";
    return s;
}

constexpr at_builtin_t at_general_set()
{
    at_builtin_t s{"general", "WCDMA", {}};
    s.cmd[AT_CONFIG] = "AT&FE0V1X1&D2&C1S0=0;AT+CGDCONT=1,\"IP\",\"@apn@\",,0,0";
    s.cmd[AT_DIAL] = "ATDT@number@";
    s.cmd[AT_HANGUP] = "ATH";
    s.cmd[AT_END] = "CONNECT";
    s.cmd[AT_GET_PRVDR] = "AT+COPS=0,2;AT+COPS?";
    s.cmd[AT_GET_PRVDR_PATTN] = "/[0-9]{5}/";
    s.cmd[AT_PHONE_INIT] = " ";
    s.cmd[AT_SET_NETWORK_MODE] = "AT+COPS=0,2";
    s.cmd[AT_GET_REG] = "AT+CREG=0;AT+CREG?";
    // Reduces the state to one digit: "+CREG: 0,1" gives ",1", then "1", while a state of several
    // digits becomes "9".
    s.cmd[AT_GET_REG_PATTN] =
        "/[:\n\r ][^,]*,[^,\n\r]*/,/,[^,]*/, /[^ \t,]{1,}/, s/[^0-9]/9/, s/[0-9]{2,}/9/";
    s.cmd[AT_GET_CSQ] = "AT+CSQ";
    // An answer line "+CSQ: 20,99" gives 20 here, the number before the comma, and 99 with the BER
    // pattern, the number after it.
    s.cmd[AT_GET_CSQ_RSSI_PATTN] = "/[\n\r][^\n\r]{1,}[\n\r]/, s/[^0-9]*//,s/,.*//";
    s.cmd[AT_GET_CSQ_BER_PATTN] = "/[\n\r][^\n\r]{1,}[\n\r]/, s/[^0-9]*//, s/.*,//, /[0-9]{1,}/";
    s.cmd[AT_GET_ID] = "AT+CGMM";
    s.cmd[AT_GET_ID_PATTN] = "/[\r\n][a-zA-Z0-9]{1,}[\r\n]/,/[^\n\r]{1,}/";
    s.cmd[AT_GET_IMEI] = "AT+CGSN";
    s.cmd[AT_GET_IMEI_PATTN] = "/[\n\r][^\n\r]{1,}[\n\r]/,/[\n\r: ][^\n\r :]{1,}[\n\r]/,"
                               "/[\n\r: ][^\n\r :]{1,}/, /[^\n\r]{1,}/";
    s.cmd[AT_GET_CHARGE] = "AT+CAOC=0";
    s.cmd[AT_GET_CHARGE_PATTN] = "/[\n\r][^\n\r]{1,}[\n\r]/, /[0-9]{1,}/";
    s.cmd[AT_GET_PIN] = "AT+CPIN?";
    s.cmd[AT_GET_PIN_PATTN] = "s/.*:[ ]*//, /[^ ][^\n\r]*/";
    s.cmd[AT_SET_PIN] = "AT+CPIN=\"@pin@\"";
    s.cmd[AT_SET_PIN_RETRY_T] = "AT^CPIN?";
    // The retry patterns read different fields of the same list: for "^CPIN: SIM PIN,1,2,3,4" this
    // one gives 1, the PUK pattern 2, and the change and lock patterns 3. An empty first field is
    // read as 3.
    s.cmd[AT_SET_PIN_RETRY_T_PATTN] = "/,[^\n]*[\n]/, s/,,/,3,/,  s/,//,   s/,.*//";
    s.cmd[AT_SET_CMEE_TO_NUM_MODE] = "AT+CMEE=1";
    s.cmd[AT_CHG_PIN] = "AT+CPWD=\"SC\",\"@pin@\",\"@newpin@\"";
    s.cmd[AT_CHG_RETRY_T] = "AT^CPIN?";
    s.cmd[AT_CHG_RETRY_T_PATTN] = "/,[^\n]*[\n]/, s/,[^,]*,[^,]*,//,   s/,.*//";
    s.cmd[AT_SET_PUK] = "AT+CPIN=\"@puk@\",\"@pin@\"";
    s.cmd[AT_SET_PUK_RETRY_T] = "AT^CPIN?";
    s.cmd[AT_SET_PUK_RETRY_T_PATTN] = "/,[^\n]*[\n]/,  s/,[^,]*,//,   s/,.*//";
    s.cmd[AT_SET_LOCK] = "AT+CLCK=\"SC\",@lock@,\"@pin@\"";
    s.cmd[AT_SET_LOCK_RETRY_T] = "AT^CPIN?";
    s.cmd[AT_SET_LOCK_RETRY_T_PATTN] = "/,[^\n]*[\n]/, s/,[^,]*,[^,]*,//,   s/,.*//";
    s.cmd[AT_GET_LOCK] = "at+clck=\"SC\",2";
    s.cmd[AT_GET_LOCK_PATTN] = "/[\n\r][^\n\r]{1,}[\n\r]/, /[0-9]/";
    s.cmd[AT_GET_IMSI] = "AT+CIMI";
    s.cmd[AT_GET_IMSI_PATTN] = "/[\n\r][^\n\r]{1,}[\n\r]/,/[0-9]{1,}/";
    return s;
}

constexpr at_builtin_t atfuncs[] = {
    at_default_set("CDMA2000"),
    at_default_set("EVDO"),
    at_general_set(),
};

// Owned copy of at most max characters of src, or null.
char *at_dup(const char *src, size_t max)
{
    size_t n = strnlen(src, max);
    char *p = static_cast<char *>(malloc(n + 1));
    if (!p)
        return nullptr;
    memcpy(p, src, n);
    p[n] = '\0';
    return p;
}

// Frees what the slot held, so dst must be zeroed or filled by an earlier copy, and the source
// must not be dst itself. A text that cannot be allocated stays null and looks absent.
void at_func_copy(at_func_t *dst, const char *name, const char *ids, const char *nt,
                  const char *const *cmd)
{
    lib3g_copy(dst->name, name);
    lib3g_copy(dst->nt, nt);
    free(dst->ids);
    dst->ids = (ids && ids[0]) ? at_dup(ids, strlen(ids)) : nullptr;
    for (int k = 0; k < AT_TEXT_COUNT; k++) {
        free(dst->cmd[k]);
        dst->cmd[k] = cmd[k] ? at_dup(cmd[k], AT_CMD_LEN - 1) : nullptr;
    }
}

void at_func_from_builtin(at_func_t *dst, const at_builtin_t &b)
{
    at_func_copy(dst, b.name, nullptr, b.nt, b.cmd);
}

// Device slot: the first file set whose ids contain the device's ids.
void at_special_find(at_t *at)
{
    int vid = 0, pid = 0;
    if (modem_get_serial_id(at_modem(at), &vid, &pid) != 0)
        return;
    unsigned v = static_cast<unsigned>(vid) & 0xffff, p = static_cast<unsigned>(pid) & 0xffff;
    char norm[1024];
    // The first match wins. The list keeps the order of reading, so a set from
    // device_reference_special.txt beats one for the same ids in device_reference.txt.
    for (at_cfg_set_t *s = at->priv.cfg; s; s = s->next) {
        if (!s->set.ids || !s->set.ids[0])
            continue;
        lib3g_ids_norm(s->set.ids, norm, sizeof norm);
        if (lib3g_ids_has(norm, v, p, 0)) {
            at_func_mv(&at->priv.dev, &s->set);
            return;
        }
    }
}

const char *at_slot_text(const at_t *at, int key)
{
    const at_func_t *slots[] = {&at->priv.dev, &at->priv.nt, &at->priv.general};
    // A blank text in an earlier slot still wins, so a device set can switch off a built-in
    // command with " ".
    for (const at_func_t *s : slots)
        if (s->cmd[key])
            return s->cmd[key];
    return nullptr;
}

} // namespace

// Copies in spite of the name: src keeps its texts, so the configuration list can be freed while
// the slot stays valid.
void at_func_mv(at_func_t *dst, const at_func_t *src)
{
    at_func_copy(dst, src->name, src->ids, src->nt, src->cmd);
}

void at_func_free(at_func_t *set)
{
    for (char *&c : set->cmd) {
        free(c);
        c = nullptr;
    }
    free(set->ids);
    set->ids = nullptr;
}

int at_cmd_load(at_t *at)
{
    modem_t *mdm = at_modem(at);
    if (!mdm || mdm->status != 1)
        return -1;
    if (at->priv.cmd_loaded)
        return 0;
    at_func_free(&at->priv.dev);
    at_func_free(&at->priv.general);
    memset(&at->priv.dev, 0, sizeof at->priv.dev);
    memset(&at->priv.general, 0, sizeof at->priv.general);
    at_special_find(at);
    for (const at_builtin_t &b : atfuncs)
        if (strcmp(b.name, "general") == 0) {
            at_func_from_builtin(&at->priv.general, b);
            break;
        }
    // Set before at_set_delay, which looks up a key and comes back here; with the flag still 0 the
    // two would call each other without end.
    at->priv.cmd_loaded = 1;
    at_set_delay(at);
    return 0;
}

void at_cmd_free(at_t *at)
{
    if (!at || !at->priv.cmd_loaded)
        return;
    at_func_t *slots[] = {&at->priv.dev, &at->priv.nt, &at->priv.general};
    for (at_func_t *s : slots) {
        at_func_free(s);
        memset(s, 0, sizeof *s);
    }
    at->priv.cmd_loaded = 0;
    at->priv.delay = 0;
    at->priv.last = 0;
}

int at_get_item(at_t *at, int key, char *buf, int size)
{
    if (!buf || size <= 0)
        return 0;
    memset(buf, 0, size < AT_CMD_LEN ? size : AT_CMD_LEN);
    if (!at || key < 0 || key >= AT_TEXT_COUNT)
        return 0;
    at_config_load(at);
    // Needed besides the call above, which loads the slots only when it reads the files: after
    // at_cmd_free this one refills them.
    at_cmd_load(at);
    const char *text = at_slot_text(at, key);
    if (text)
        lib3g_copy(buf, size, text);
    return 0;
}

int at_item_is_device(at_t *at, int key)
{
    if (!at || key < 0 || key >= AT_TEXT_COUNT)
        return 0;
    at_config_load(at);
    at_cmd_load(at);
    return at->priv.dev.cmd[key] ? 1 : 0;
}

int at_item_get_and_check_exist(at_t *at, int key, char *buf, int size)
{
    char text[AT_CMD_LEN + 1];
    at_get_item(at, key, text, sizeof text);
    if (text[0] && buf && size > 0)
        lib3g_copy(buf, size, text);
    for (const char *p = text; *p; p++)
        if (*p != ' ' && *p != '\t')
            return 1;
    return 0;
}

// No built-in set has an AT_CMD_DELAY text, so the delay is 0 unless the device set gives one.
void at_set_delay(at_t *at)
{
    char text[AT_CMD_LEN];
    at_get_item(at, AT_CMD_DELAY, text, sizeof text);
    at->priv.delay = text[0] ? atoi(text) : 0;
}

void at_init_nt(at_t *at)
{
    if (!at)
        return;
    // Emptied first, so a network type without a default set, such as WCDMA, falls back to the
    // general texts instead of those of the previous dial.
    at_func_free(&at->priv.nt);
    memset(&at->priv.nt, 0, sizeof at->priv.nt);
    char *nt = nullptr;
    if (modem_get_nt(at_modem(at), &nt) != 0 || !nt)
        return;
    for (const at_builtin_t &b : atfuncs)
        if (strcmp(b.name, "default") == 0 && strcmp(b.nt, nt) == 0) {
            at_func_from_builtin(&at->priv.nt, b);
            return;
        }
}

int at_replace_var(at_t *at, char *cmd, int size)
{
    if (!at || !at->mngr || !at->mngr->par)
        return -1;
    return param_replace_var(at->mngr->par, cmd, size);
}

static void at_free_slots(at_t *at)
{
    at_func_t *slots[] = {&at->priv.dev, &at->priv.nt, &at->priv.general};
    for (at_func_t *s : slots)
        at_func_free(s);
    at_config_free(at);
    if (at->priv.fd > 0)
        close(at->priv.fd);
}

at_t *at_new(mngr_t *mngr)
{
    at_t *at = static_cast<at_t *>(calloc(1, sizeof(at_t)));
    if (!at)
        return nullptr;
    at->mngr = mngr;
    at_init(at);
    return at;
}

// Releases what the engine holds before zeroing it, so it also serves as a reset. It needs zeroed
// memory or a live engine, which is why at_new uses calloc.
void at_init(at_t *at)
{
    if (!at)
        return;
    at_free_slots(at);
    memset(&at->priv, 0, sizeof at->priv);
}

void at_free(at_t *at)
{
    if (!at)
        return;
    at_free_slots(at);
    // The root's pointer is cleared only when it names this engine, so freeing another instance
    // leaves it alone.
    if (at->mngr && at->mngr->at == at)
        at->mngr->at = nullptr;
    free(at);
}
