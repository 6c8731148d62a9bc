// Modem queries: every value the system knows about the SIM, the network and
// the modem's identity comes from one AT key run through at_do_cmd(). This
// file turns the answers into the record's state texts and counters, and
// runs the wait for network registration.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "at/at.h"
#include "core/mngr.h"
#include "core/proc.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/util.h"
#include "modem/internal.h"
#include "modem/modem.h"
#include "param/param.h"

// Asks the modem for SIM state, registration, identity, provider and signal, and stores the
// answers as texts and counters in the modem record. run_query() keeps the engine's result, answer
// and command together for the parsers; run_plain() serves commands where only success matters. A
// device set that brings its own pattern is parsed with it, otherwise the general answer readers
// are used. Codes for the SIM come from the dial parameters, which must be filled beforehand.
// modem_wait_search_nt() repeats the registration query until the network is ready or time runs
// out, and then refreshes the provider. Tasks work on their own record, so they report changes to
// the daemon by command.
static const char CELLD_UNIT[] = "celld-modem";

// The index is the state number, so the order must not change: 1 gives the home network text and 5
// the roaming text. modem_get_reg_info() checks the range before it indexes.
const char *const modem_reg_texts[6] = {
    MODEM_REG_NOT_REGISTERED, MODEM_REG_HOME,    MODEM_REG_SEARCHING,
    MODEM_REG_DENIED,         MODEM_REG_UNKNOWN, MODEM_REG_ROAMING,
};

unsigned (*modem_sleep_hook)(unsigned seconds) = sleep;

static param_t *mdm_par(modem_t *mdm)
{
    return mdm && mdm->mngr ? mdm->mngr->par : nullptr;
}

// The current value of a dial parameter ("" when there is none).
struct par_text_t {
    char s[96];
};

// The text is returned by value, so it does not depend on the parameter object afterwards. Used as
// a temporary, it lives only to the end of the full expression.
static par_text_t par_value(modem_t *mdm, const char *name)
{
    par_text_t v;
    v.s[0] = '\0';
    param_t *par = mdm_par(mdm);
    if (par)
        param_get_item(par, name, v.s, sizeof v.s);
    return v;
}

static void set_out(char **out, char *field)
{
    if (out)
        *out = field;
}

// A query whose value is read from the whole answer (modem/answer.cpp): the
// engine's result, its answer whatever the result, and the command string.
struct query_t {
    int r;
    char answer[AT_CMD_LEN + 1];
    char cmds[AT_CMD_LEN];
};

static int run_query(at_t *at, int key, int extra, query_t *q)
{
    q->r = at_do_cmd(at, key, extra, -1, nullptr, 0);
    // The answer is copied right after the command, because it belongs to the engine's last
    // command and another one would replace it.
    lib3g_copy(q->answer, at_last_answer(at));
    at_get_item(at, key, q->cmds, sizeof q->cmds);
    return q->r;
}

// ---------------------------------------------------------------------------
// Readiness.

int modem_pin_is_ready(modem_t *mdm)
{
    if (!mdm)
        return 0;
    const char *pin = mdm->priv->pininfo;
    // An empty text means the SIM state has not been recorded yet, and that does not count as a
    // block.
    return !pin[0] || strstr(pin, MODEM_PIN_READY) ? 1 : 0;
}

int modem_reg_is_ready(modem_t *mdm)
{
    // Lists what blocks instead of what is ready. Home, roaming, "NETWORK SEARCH IGNORE" and an
    // empty text therefore all count as ready.
    static constexpr const char *not_ready[] = {
        MODEM_REG_NOT_REGISTERED, MODEM_REG_SEARCHING,    MODEM_REG_NOT_FIND,
        MODEM_REG_DENIED,         MODEM_REG_START_SEARCH, MODEM_REG_UNKNOWN,
    };
    if (!mdm)
        return 0;
    for (const char *t : not_ready)
        if (strstr(mdm->priv->reginfo, t))
            return 0;
    return 1;
}

int modem_is_ready(modem_t *mdm)
{
    return mdm && mdm->status == 1 && modem_pin_is_ready(mdm) && modem_reg_is_ready(mdm) ? 1 : 0;
}

int modem_set_reg_info(modem_t *mdm, const char *text)
{
    if (mdm)
        lib3g_copy(mdm->priv->reginfo, text);
    return 0;
}

int modem_set_pin_info(modem_t *mdm, const char *text)
{
    if (mdm)
        lib3g_copy(mdm->priv->pininfo, text);
    return 0;
}

// ---------------------------------------------------------------------------
// Registration and SIM state.

int modem_get_reg_info(modem_t *mdm, char **out)
{
    if (!mdm || mdm->status != 1)
        return -1;
    at_t *at = mdm_at(mdm);
    if (!at)
        return -1;
    if (!at_item_get_and_check_exist(at, AT_GET_REG, nullptr, 0)) {
        // A device without a registration command gets a text that modem_reg_is_ready() accepts,
        // so it is not held back by a state it cannot report.
        lib3g_copy(mdm->priv->reginfo, MODEM_REG_IGNORE);
    } else {
        query_t q;
        // On failure reginfo keeps its old text. modem_wait_search_nt() empties the field
        // beforehand in order to notice this.
        if (run_query(at, AT_GET_REG, 1, &q) < 0)
            return -1;
        int stat = -1;
        if (at_item_is_device(at, AT_GET_REG_PATTN)) {
            char w[4] = {0};
            at_parse(at, AT_GET_REG_PATTN, q.answer, w, 3);
            // The first character decides: "5" gives 5, while "7" or an empty result gives -1.
            // With -1 the recorded text stays as it was, yet the function still returns 0.
            stat = w[0] >= '0' && w[0] <= '5' ? w[0] - '0' : -1;
        } else {
            stat = modem_answer_reg(q.answer, q.cmds);
        }
        if (stat >= 0 && stat <= 5)
            lib3g_copy(mdm->priv->reginfo, modem_reg_texts[stat]);
    }
    set_out(out, mdm->priv->reginfo);
    return 0;
}

// Translates an error answer or a SIM state into one of the pininfo texts, first by wording and
// then by number. An answer it does not recognize leaves pininfo unchanged. The "PH-" case must
// come first, because "PH-SIM PIN" also contains "SIM PIN" and would lose its detail.
void modem_proccess_at_error(modem_t *mdm, const char *answer)
{
    if (!mdm || !answer)
        return;
    char *pin = mdm->priv->pininfo;
    // A SIM or modem locked to a network, provider or phone ("PH-NET PIN",
    // "PH-SIM PUK", ...) waits for its code as a locked SIM does.
    if (const char *ph = strstr(answer, "PH-")) {
        char state[24];
        // Cuts at the line end: for "PH-NET PIN" followed by a line break n is 10, the copy gets
        // size 11 with the terminator, and the text becomes "NEED PIN CODE! (PH-NET PIN)".
        size_t n = strcspn(ph, "\r\n");
        lib3g_copy(state, n + 1 < sizeof state ? n + 1 : sizeof state, ph);
        lib3g_fmt(pin, sizeof mdm->priv->pininfo, "%s (%s)",
                  strstr(state, "PUK") ? MODEM_PIN_NEED_PUK : MODEM_PIN_NEED_PIN, state);
        return;
    }
    if (strstr(answer, "SIM PIN")) {
        lib3g_copy(mdm->priv->pininfo, MODEM_PIN_NEED_PIN);
        return;
    }
    if (strstr(answer, "SIM PUK")) {
        lib3g_copy(mdm->priv->pininfo, MODEM_PIN_NEED_PUK);
        return;
    }
    if (strstr(answer, "failure")) {
        lib3g_copy(mdm->priv->pininfo, MODEM_PIN_NO_SIM);
        return;
    }
    // Text without a leading number, and the number 0, carry no error code to translate.
    if (atoi(answer) == 0)
        return;
    int code = 0;
    lib3g_at_strerror(answer, &code);
    // Codes 11 and 12 ask for the PIN and the PUK, while 10 and 13 to 18 are recorded as no usable
    // card. That includes 14, a busy SIM, so the text may be out of date shortly afterwards.
    if (code == 10 || (code >= 13 && code <= 18))
        lib3g_copy(pin, sizeof mdm->priv->pininfo, MODEM_PIN_NO_SIM);
    else if (code == 11)
        lib3g_copy(pin, sizeof mdm->priv->pininfo, MODEM_PIN_NEED_PIN);
    else if (code == 12)
        lib3g_copy(pin, sizeof mdm->priv->pininfo, MODEM_PIN_NEED_PUK);
}

int modem_get_pin_info(modem_t *mdm, char **out)
{
    if (!mdm)
        return -1;
    char w[81] = {0};
    at_t *at = mdm_at(mdm);
    query_t q;
    // Preset to failure so that a missing AT engine ends in the same branch as a failed query; the
    // rest of q is not read in that case.
    q.r = -1;
    if (at)
        run_query(at, AT_GET_PIN, 1, &q);
    // A complete "+CPIN: <state>" line is an answer, final "OK" or not; error
    // answers and device patterns go through the key's pattern.
    bool line = at && !at_item_is_device(at, AT_GET_PIN_PATTN) &&
                modem_answer_pin(q.answer, q.cmds, w, sizeof w) == 0;
    // A failed command is accepted when a complete state line was found. Only without both is the
    // card reported as missing.
    if (!line && q.r < 0) {
        lib3g_copy(mdm->priv->pininfo, MODEM_PIN_NO_SIM);
        set_out(out, mdm->priv->pininfo);
        return -1;
    }
    if (!line)
        at_parse(at, AT_GET_PIN_PATTN, q.answer, w, 80);
    if (strstr(w, "READY"))
        lib3g_copy(mdm->priv->pininfo, MODEM_PIN_READY);
    else
        modem_proccess_at_error(mdm, w);
    set_out(out, mdm->priv->pininfo);
    int code = 0;
    lib3g_at_strerror(w, &code);
    // The busy SIM gets a result of its own because its state text looks like a missing card.
    // pin_mngr_set_pin() reads again on -14.
    return code == 14 ? -14 : 0;
}

int modem_get_lock_info(modem_t *mdm, char **out)
{
    at_t *at = mdm_at(mdm);
    if (!at)
        return -1;
    char w[4] = {0};
    if (at_do_cmd(at, AT_GET_LOCK, 1, AT_GET_LOCK_PATTN, w, 3) < 0)
        return -1;
    // Only an exact "0" or "1" is a lock state. Any other answer returns 0 but touches neither
    // lockinfo nor *out, so a caller can preset its pointer to null and test it.
    if (!strcmp(w, "0"))
        lib3g_copy(mdm->priv->lockinfo, MODEM_LOCK_DISABLE);
    else if (!strcmp(w, "1"))
        lib3g_copy(mdm->priv->lockinfo, MODEM_LOCK_ENABLE);
    else
        return 0;
    set_out(out, mdm->priv->lockinfo);
    return 0;
}

// ---------------------------------------------------------------------------
// Retry counters: the decimal value of the key's answer, 0 without one.

static int read_counter(modem_t *mdm, int key, int pattn)
{
    at_t *at = mdm_at(mdm);
    if (!at)
        return 0;
    char w[11] = {0};
    at_do_cmd(at, key, 1, pattn, w, 10);
    return atoi(w);
}

// This and the next three functions only read how many tries are left. They hand no code to the
// SIM and leave the counters in the record alone.
int modem_set_pin_retry_t(modem_t *mdm)
{
    return read_counter(mdm, AT_SET_PIN_RETRY_T, AT_SET_PIN_RETRY_T_PATTN);
}

int modem_set_puk_retry_t(modem_t *mdm)
{
    return read_counter(mdm, AT_SET_PUK_RETRY_T, AT_SET_PUK_RETRY_T_PATTN);
}

int modem_chg_pin_retry_t(modem_t *mdm)
{
    return read_counter(mdm, AT_CHG_RETRY_T, AT_CHG_RETRY_T_PATTN);
}

int modem_set_lock_retry_t(modem_t *mdm)
{
    return read_counter(mdm, AT_SET_LOCK_RETRY_T, AT_SET_LOCK_RETRY_T_PATTN);
}

int modem_get_lock_retry_time(modem_t *mdm, const char *which, int refresh)
{
    if (!mdm)
        return -1;
    modem_priv_t *p = mdm->priv;
    // With refresh the four counters are asked from the modem, otherwise the values stored last
    // are used without any AT traffic. A null which can be used to refresh alone; the result is
    // then -1, as for an unknown name.
    if (refresh) {
        p->pin_retry = modem_set_pin_retry_t(mdm);
        p->puk_retry = modem_set_puk_retry_t(mdm);
        p->chg_pin_retry = modem_chg_pin_retry_t(mdm);
        p->lock_retry = modem_set_lock_retry_t(mdm);
    }
    if (!which)
        return -1;
    if (!strcmp(which, "pin"))
        return p->pin_retry;
    if (!strcmp(which, "puk"))
        return p->puk_retry;
    if (!strcmp(which, "pin_change"))
        return p->chg_pin_retry;
    if (!strcmp(which, "lock_change"))
        return p->lock_retry;
    return -1;
}

// ---------------------------------------------------------------------------
// Commands that hand codes to the SIM. The codes reach the command texts
// through the dial parameters' placeholders; they are never logged.

static int run_plain(modem_t *mdm, int key, int extra)
{
    at_t *at = mdm_at(mdm);
    return at ? at_do_cmd(at, key, extra, -1, nullptr, 0) : -1;
}

int modem_set_pin(modem_t *mdm)
{
    // Stops before a command with an empty code would reach the SIM. The function returns 0 in
    // either case, so the caller has to read the SIM state to learn the outcome.
    if (!par_value(mdm, "pin").s[0]) {
        DBG3G("no pin code\n");
        return 0;
    }
    run_plain(mdm, AT_SET_PIN, 0);
    return 0;
}

int modem_set_puk(modem_t *mdm)
{
    // Both are needed: "pin" holds the new PIN that replaces the blocked one.
    if (!par_value(mdm, "puk").s[0] || !par_value(mdm, "pin").s[0]) {
        DBG3G("no puk code or no pin\n");
        return 0;
    }
    run_plain(mdm, AT_SET_PUK, 0);
    return 0;
}

int modem_set_lock(modem_t *mdm)
{
    // Kept in a local variable because lock points into it; a temporary would be gone after this
    // statement.
    par_text_t lockv = par_value(mdm, "lock");
    const char *lock = lockv.s;
    if ((lock[0] != '0' && lock[0] != '1') || !par_value(mdm, "pin").s[0]) {
        DBG3G("param error:lock=%s\n", lock);
        return 0;
    }
    return run_plain(mdm, AT_SET_LOCK, 0);
}

int modem_chg_pin(modem_t *mdm)
{
    if (!par_value(mdm, "pin").s[0] || !par_value(mdm, "newpin").s[0]) {
        DBG3G("pin change: old or new code missing\n");
        return 0;
    }
    // Returns the engine's result, but a missing code above returns 0 as well. pin_mngr_chg_pin()
    // therefore checks both codes before it takes 0 for success.
    return run_plain(mdm, AT_CHG_PIN, 0);
}

int modem_set_cmee_to_numeric(modem_t *mdm)
{
    return run_plain(mdm, AT_SET_CMEE_TO_NUM_MODE, 0);
}

int modem_set_network_mode(modem_t *mdm)
{
    run_plain(mdm, AT_SET_NETWORK_MODE, 0);
    return 0;
}

int modem_search_init(modem_t *mdm)
{
    return run_plain(mdm, AT_SEARCH_INIT, 1);
}

int modem_hangup(modem_t *mdm)
{
    at_t *at = mdm_at(mdm);
    if (!at)
        return -1;
    // The engine may have been pointed at another port in the meantime, so the control port is set
    // again before hanging up.
    at_set_tty(at, mdm->priv->ctrl_tty);
    return at_do_cmd(at, AT_HANGUP, 1, -1, nullptr, 0);
}

// ---------------------------------------------------------------------------
// Identity.

typedef int (*answer_fn_t)(const char *answer, const char *cmds, char *out, size_t size);

// An identity field: read from the answer (extract), or with the key's
// pattern when there is no extract or the device set brings its own pattern.
// Unchanged when the query fails or the answer has no value.
static int query_field(modem_t *mdm, int key, int extra, int pattn, char *field, int size,
                       char **out, answer_fn_t extract)
{
    at_t *at = mdm_at(mdm);
    query_t q;
    int r = at ? run_query(at, key, extra, &q) : -1;
    // The extracted value goes through v first, so an answer without a value leaves the field as
    // it was.
    char v[AT_CMD_LEN + 1];
    if (r == 0 && !at_item_get_and_check_exist(at, key, nullptr, 0))
        field[0] = '\0';  // no command for this device: no value
    else if (r == 0 && (!extract || at_item_is_device(at, pattn)))
        at_parse(at, pattn, q.answer, field, size - 1);
    else if (r == 0 && extract(q.answer, q.cmds, v, sizeof v) == 0)
        lib3g_copy(field, (size_t)size, v);
    field[size - 1] = '\0';  // a longer answer is cut, never left unterminated
    set_out(out, field);
    // A 0 says that the command ran, not that a value was found; callers that need one test the
    // field itself, as modem_get_prd() does with the IMSI.
    return r;
}

int modem_get_imsi(modem_t *mdm, char **out)
{
    if (!mdm)
        return -1;
    modem_priv_t *p = mdm->priv;
    // An IMSI has at most 15 digits, which together with the terminator exactly fill the 16 bytes
    // of the field.
    return query_field(mdm, AT_GET_IMSI, 0, AT_GET_IMSI_PATTN, p->imsi, sizeof p->imsi, out,
                       modem_answer_ident);
}

int modem_get_imei(modem_t *mdm, char **out)
{
    if (!mdm)
        return -1;
    modem_priv_t *p = mdm->priv;
    return query_field(mdm, AT_GET_IMEI, 0, AT_GET_IMEI_PATTN, p->imei, sizeof p->imei, out,
                       modem_answer_ident);
}

int modem_get_id(modem_t *mdm, char **out)
{
    if (!mdm)
        return -1;
    return query_field(mdm, AT_GET_ID, 1, AT_GET_ID_PATTN, mdm->priv->identify, 32, out,
                       modem_answer_text);
}

int modem_get_charge(modem_t *mdm, char **out)
{
    if (!mdm)
        return -1;
    modem_priv_t *p = mdm->priv;
    // Without an extract function the charge is read with the key's pattern on any device.
    return query_field(mdm, AT_GET_CHARGE, 0, AT_GET_CHARGE_PATTN, p->charge, sizeof p->charge,
                       out, nullptr);
}

// ---------------------------------------------------------------------------
// Provider and network type.

void modem_nt_from_provider(modem_t *mdm)
{
    modem_priv_t *p = mdm->priv;
    // A network type already known is never overwritten; a caller that wants it derived anew has
    // to empty nt first.
    if (p->nt[0] || !p->provider_code[0])
        return;
    const provider_t *rows = param_provider_table();
    for (int i = 0; rows && i < PROVIDER_OPERATORS; i++) {
        // Searches for the provider code inside the row's code text, not the other way round, and
        // the first matching row wins.
        if (strstr(rows[i].code, p->provider_code)) {
            lib3g_copy(p->nt, rows[i].nt);
            return;
        }
    }
}

int modem_get_prd(modem_t *mdm, char **out)
{
    if (!mdm)
        return -1;
    modem_priv_t *p = mdm->priv;
    int r = 0;
    if (modem_reg_is_ready(mdm)) {
        // The operator is asked only once while its code is known; the IMSI serves as fallback
        // when the query brought nothing.
        if (!p->provider_code[0]) {
            r = query_field(mdm, AT_GET_PRVDR, 1, AT_GET_PRVDR_PATTN, p->provider_code,
                            sizeof p->provider_code, nullptr, modem_answer_operator);
            if (r == 0)
                modem_nt_from_provider(mdm);
        }
        if (!p->provider_code[0]) {
            modem_get_imsi(mdm, nullptr);
            if (p->imsi[0]) {
                // Size 6 leaves five digits and the terminator: country code plus a two-digit
                // network code. "001010123456789" gives "00101".
                lib3g_copy(p->provider_code, 6, p->imsi);
                // Emptied because modem_nt_from_provider() keeps an existing type, which need not
                // belong to the code just derived.
                p->nt[0] = '\0';
                modem_nt_from_provider(mdm);
            }
        }
    }
    // The two TABs are not empty, so later calls do not ask again until the field is cleared, as
    // modem_wait_search_nt() does.
    if (!p->provider_code[0])
        lib3g_copy(p->provider_code, "\t\t");
    set_out(out, p->provider_code);
    return r;
}

int modem_get_nt(modem_t *mdm, char **out)
{
    if (!mdm)
        return -1;
    if (mdm->status != 1)
        modem_search(mdm);
    modem_get_prd(mdm, nullptr);
    set_out(out, mdm->priv->nt);
    return 0;
}

int modem_fix_nt(modem_t *mdm)
{
    param_t *par = mdm_par(mdm);
    if (!mdm || !par)
        return 0;
    // Works in both directions: a type found by the modem replaces the dial parameter, and without
    // one the parameter fills the record.
    if (mdm->priv->nt[0])
        lib3g_copy(par->nt, mdm->priv->nt);
    else
        lib3g_copy(mdm->priv->nt, par->nt);
    return 0;
}

// ---------------------------------------------------------------------------
// Signal.

static long long literal_value(const char *text)
{
    long long v = strtoll(text, nullptr, 0);
    // Limits huge input before the arithmetic: at the upper bound 1073741823 the dBm formula gives
    // 2147483533, which still fits a 32-bit long.
    if (v > INT_MAX / 2)
        v = INT_MAX / 2;
    if (v < INT_MIN / 2)
        v = INT_MIN / 2;
    return v;
}

void modem_csq_texts(const char *rssi_in, const char *ber_in, modem_csq_t *csq)
{
    long long rssi = literal_value(rssi_in);
    // 99 is the modem's value for "not known" and must not enter the formula. Otherwise 0 gives
    // -113dBm and 31 gives -51dBm.
    if (rssi == 99)
        lib3g_copy(csq->rssi, "unknown");
    else
        lib3g_fmt(csq->rssi, sizeof csq->rssi, "%lddBm", (long)(2 * rssi - 113));
    long long ber = literal_value(ber_in);
    if (ber == 99)
        lib3g_copy(csq->ber, "unknown");
    else
        lib3g_fmt(csq->ber, sizeof csq->ber, "%ld", (long)ber);
}

int modem_get_csq(modem_t *mdm, char **out)
{
    at_t *at = mdm_at(mdm);
    if (!at)
        return -1;
    char w[129] = {0};
    // AT_INIT holds no pattern: the whole answer is delivered.
    if (at_do_cmd(at, AT_GET_CSQ, 0, AT_INIT, w, 128) < 0)
        return -1;
    char rssi[81] = {0};
    char ber[33] = {0};
    char cmds[AT_CMD_LEN];
    at_get_item(at, AT_GET_CSQ, cmds, sizeof cmds);
    if (at_item_is_device(at, AT_GET_CSQ_RSSI_PATTN) || at_item_is_device(at, AT_GET_CSQ_BER_PATTN) ||
        modem_answer_csq(w, cmds, rssi, sizeof rssi, ber, sizeof ber) < 0) {
        // The general reader may have filled one of the two before it failed, so both are cleared
        // before the patterns are applied.
        rssi[0] = ber[0] = '\0';
        at_parse(at, AT_GET_CSQ_RSSI_PATTN, w, rssi, 80);
        at_parse(at, AT_GET_CSQ_BER_PATTN, w, ber, 32);
    }
    // Both values are needed. If one is missing, the record keeps its last signal texts and *out
    // is not set, although the result is 0.
    if (!rssi[0] || !ber[0])
        return 0;
    modem_csq_texts(rssi, ber, &mdm->priv->csq);
    // The caller gets only the rssi text; the ber text has to be read from the record.
    set_out(out, mdm->priv->csq.rssi);
    return 0;
}

// ---------------------------------------------------------------------------
// Registration wait: polls at 0, 5, 15, 30, 50 and 75 seconds and gives up 30
// seconds later; every change of the state restarts the sequence and is
// mirrored to the daemon.

int modem_wait_search_nt(modem_t *mdm)
{
    if (!mdm)
        return 0;
    modem_priv_t *p = mdm->priv;
    char last[sizeof p->reginfo] = "";
    int n = 0;
    for (;;) {
        // Cleared before each poll because a failed query leaves the field alone; only this way
        // does an empty text afterwards mean an error.
        p->reginfo[0] = '\0';
        modem_get_reg_info(mdm, nullptr);
        if (!p->reginfo[0]) {
            DBG3G("get register info error\n");
            break;
        }
        if (modem_reg_is_ready(mdm))
            break;
        // last starts empty, so the first state that is not ready is reported to the daemon too.
        // Setting n back to 0 gives a modem that makes progress the full waiting time again.
        if (strcmp(p->reginfo, last)) {
            char opts[128];
            lib3g_fmt(opts, sizeof opts, "--reginfo=\"%s\" ", p->reginfo);
            cdmg_send_cmd("modem_search_nt_change", opts);
            n = 0;
            lib3g_copy(last, p->reginfo);
        }
        // The pauses are 5, 10, 15, 20, 25 and 30 seconds, 105 in total while the state stays the
        // same. The loop ends after the sixth pause without another query.
        modem_sleep_hook(5 * (n + 1));
        if (++n == 6)
            break;
    }
    // Only a search still going on becomes "not found"; a denied or unregistered state keeps its
    // own text for the user.
    if (strstr(p->reginfo, MODEM_REG_SEARCHING) || strstr(p->reginfo, MODEM_REG_START_SEARCH))
        lib3g_copy(p->reginfo, MODEM_REG_NOT_FIND);
    // Forces modem_get_prd() to ask again, since a code or the TAB placeholder from before the
    // wait would stop it.
    p->provider_code[0] = '\0';
    modem_get_prd(mdm, nullptr);
    return 0;
}

CDMG_HANDLER(modem_search_nt_change)
{
    if (!modem_cmd_on_daemon(argc, argv, reply, rsize, is_get))
        return 0;
    // The hotplug task's network search reports a change of registration:
    // only while that task runs, and only a registration text the modem
    // can have (anything else would make a ready modem look unregistered).
    static const char *const known[] = {MODEM_REG_NOT_REGISTERED, MODEM_REG_HOME, MODEM_REG_SEARCHING,
                                        MODEM_REG_DENIED, MODEM_REG_UNKNOWN, MODEM_REG_ROAMING,
                                        MODEM_REG_IGNORE, MODEM_REG_START_SEARCH, MODEM_REG_NOT_FIND};
    char reg[64] = "";
    if (cdmg_get_arg(argv, "reginfo", reg, sizeof reg) <= 0 || !mn || !mn->mdm || !mn->do_hotplug)
        return 0;
    // The whole text must match, unlike the substring tests elsewhere, so a known text with
    // additions is ignored as well.
    for (const char *k : known)
        if (!strcmp(reg, k)) {
            modem_set_reg_info(mn->mdm, reg);
            return 0;
        }
    DBG3G("registration text not known: ignored\n");
    return 0;
}

// ---------------------------------------------------------------------------
// Asynchronous hang-up, in a task of the daemon.

int asyn_modem_hangup(modem_t *mdm)
{
    if (!mdm || !mdm->mngr || !mdm->mngr->is_daemon)
        return 0;
    if (mdm->priv->hangup_busy)
        return 1;
    mdm->priv->hangup_busy = 1;
    int pid = mngr_task_start(nullptr);
    if (pid == 0) {
        modem_hangup(mdm);
        mngr_task_end("asyn_modem_hangup_end", "");
    }
    if (pid < 0) {
        // No task will ever send the end command: do not stay busy for good.
        mdm->priv->hangup_busy = 0;
        return 0;
    }
    return pid;
}

CDMG_HANDLER(asyn_modem_hangup_end)
{
    if (!modem_cmd_on_daemon(argc, argv, reply, rsize, is_get))
        return 0;
    // Runs on the daemon's own record and makes the next hang-up request possible.
    if (mn && mn->mdm)
        mn->mdm->priv->hangup_busy = 0;
    return 0;
}
