// The SIM PIN manager and its four commands.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "at/at.h"
#include "core/mngr.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "framework/upper.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "modem/modem.h"
#include "modem/pin.h"
#include "param/param.h"

// Lets a user enter the SIM PIN, unblock it with the PUK, change it or switch the SIM lock, and
// prints the outcome. PIN_COMMAND wraps the four command functions as handlers, and pin_root()
// supplies the root they work on. The user's options must be loaded into the dial parameters
// before a code is sent, because the modem functions read the codes from there. The SIM and lock
// states are shared through pininfo and lockinfo in the modem record, which the queries rewrite in
// place. After a pause the SIM is read again, and the printed result rests chiefly on that second
// reading.
static const char CELLD_UNIT[] = "celld-pin";

// Returns null when memory runs out. The new manager is not entered in the root here; the caller
// has to store it in mngr->pin.
pin_mngr_t *pin_mngr_new(mngr_t *mngr)
{
    pin_mngr_t *pm = (pin_mngr_t *)calloc(1, sizeof(pin_mngr_t));
    if (!pm)
        return nullptr;
    pm->mngr = mngr;
    // Initialization clears only priv, so the back pointer set just before survives it.
    pin_mngr_init(pm);
    return pm;
}

void pin_mngr_init(pin_mngr_t *pm)
{
    if (pm)
        memset(&pm->priv, 0, sizeof pm->priv);
}

void pin_mngr_free(pin_mngr_t *pm)
{
    if (!pm)
        return;
    // The root's pointer is cleared only when it names this very manager, so freeing a spare one
    // does not detach the one in use.
    if (pm->mngr && pm->mngr->pin == pm)
        pm->mngr->pin = nullptr;
    free(pm);
}

static modem_t *pm_modem(pin_mngr_t *pm)
{
    return pm && pm->mngr ? pm->mngr->mdm : nullptr;
}

static param_t *pm_par(pin_mngr_t *pm)
{
    return pm && pm->mngr ? pm->mngr->par : nullptr;
}

// Results are printed as they are, mostly without a line end.
static void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void say(const char *fmt, ...)
{
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    lib3g_vfmt(buf, sizeof buf, fmt, ap);
    va_end(ap);
    fputs(buf, stdout);
    // Most results have no line end, so a buffered stdout could hold them back; the flush makes
    // them visible at once.
    fflush(stdout);
}

// Queries the SIM on each call and returns the record's own pininfo, not a copy: a later query
// changes the text behind a pointer obtained earlier. The result is -14 for a busy SIM and -1 for
// a failed query. mdm must not be null.
static const char *sim_state(modem_t *mdm, int *result = nullptr)
{
    int r = modem_get_pin_info(mdm, nullptr);
    if (result)
        *result = r;
    return mdm->priv->pininfo;
}

static void settle(void)
{
    modem_sleep_hook(PIN_MNGR_SETTLE);
}

// A parameter's current value; `size` bounds the copy.
static void par_item(pin_mngr_t *pm, const char *name, char *out, int size)
{
    out[0] = '\0';
    if (pm_par(pm))
        param_get_item(pm_par(pm), name, out, size);
}

// Has to run before a code is sent: modem_set_pin() and its siblings take no code argument and
// look it up in these parameters.
static void take_options(pin_mngr_t *pm, int argc, char **argv)
{
    if (pm_par(pm))
        param_get_from_user(pm_par(pm), argc, argv);
}

// The PIN and a second code (puk, newpin) are given; else says which one is
// missing.
static bool codes_given(pin_mngr_t *pm, const char *second, const char *missing)
{
    // One buffer serves both codes in turn, since only their presence is tested here.
    char v[16];
    par_item(pm, "pin", v, sizeof v);
    if (!v[0]) {
        say("no pin code!");
        return false;
    }
    par_item(pm, second, v, sizeof v);
    if (!v[0]) {
        say("%s", missing);
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------

int pin_mngr_needs_set_pin(pin_mngr_t *pm)
{
    // A busy SIM (still starting) is asked again after a pause.
    int r = 0;
    const char *state = sim_state(pm_modem(pm), &r);
    for (int i = 0; i < 3 && r == -14; i++) {
        settle();
        state = sim_state(pm_modem(pm), &r);
    }
    if (strstr(state, MODEM_PIN_READY)) {
        say("%s:needn't enter pin code!", state);
        return 0;
    }
    if (strstr(state, MODEM_PIN_NEED_PUK)) {
        say("%s:please enter puk code!\n", state);
        return 0;
    }
    if (strstr(state, MODEM_PIN_NO_SIM)) {
        say("%s\n", state);
        return 0;
    }
    // A state that could not be read (no answer, an error the SIM states do
    // not name) is no request for the PIN: a code sent blindly costs a try.
    if (!strstr(state, MODEM_PIN_NEED_PIN)) {
        if (state[0])
            say("%s:no code sent!", state);
        else
            say("SIM STATE UNKNOWN: no code sent!");
        return 0;
    }
    return 1;
}

// The tries left are a number, "unknown" when the modem cannot tell.
struct tries_text_t {
    char s[12];
};

static tries_text_t tries_text(int n)
{
    tries_text_t t;
    if (n < 0)
        lib3g_copy(t.s, "unknown");
    else
        lib3g_fmt(t.s, sizeof t.s, "%d", n);
    return t;
}

// Whether a PIN may be sent with `left` tries left (what the PIN query
// read): never with the tries unknown or with the last one, unless the
// caller asked for it with --lasttry=1; says why when not.
static bool pin_try_allowed(int left, char **argv)
{
    if (left >= 2)
        return true;
    char v[4] = "";
    cdmg_get_arg(argv, "lasttry", v, sizeof v);
    if (left != 0 && v[0] == '1')
        return true;
    if (left < 0)
        say("PIN TRIES UNKNOWN: no code sent (--lasttry=1 sends it)!");
    else
        say("PIN CODE ERROR: %d try left, no code sent (--lasttry=1 sends it)!", left);
    return false;
}

int pin_mngr_set_pin(pin_mngr_t *pm, int argc, char **argv)
{
    modem_t *mdm = pm_modem(pm);
    if (!mdm || modem_search(mdm) < 0)
        return -1;
    if (!pin_mngr_needs_set_pin(pm))
        return 0;
    char code[10] = "";
    cdmg_get_arg(argv, "code", code, sizeof code);
    if (!code[0]) {
        say("NO CODE!");
        return 0;
    }
    if (!pin_try_allowed(modem_set_pin_retry_t(mdm), argv))
        return 0;
    take_options(pm, argc, argv);
    modem_set_pin(mdm);
    const char *state = mdm->priv->pininfo;
    for (int i = 0; i < 4; i++) {
        settle();
        int r = 0;
        state = sim_state(mdm, &r);
        if (r != -14)
            break;
        DBG3G("sim busy, again\n");
    }
    if (strstr(state, MODEM_PIN_READY)) {
        cdmg_send_cmd("pinready", "");
        say("OK");
    } else if (strstr(state, MODEM_PIN_NEED_PUK)) {
        say("%s", MODEM_PIN_NEED_PUK);
    } else {
        say("PIN CODE ERROR: you have %s chage(s) to retry!",
            tries_text(modem_set_pin_retry_t(mdm)).s);
    }
    return 0;
}

// Finds the modem and reads its SIM state. -1 without a modem; 0 when there
// is no SIM card (the state is printed); 1 to go on.
static int sim_with_card(pin_mngr_t *pm, modem_t **mdm, const char **state)
{
    *mdm = pm_modem(pm);
    *state = "";
    // Both outputs are already set at this point, so a caller that gets -1 still holds a defined
    // state text.
    if (!*mdm || modem_search(*mdm) < 0)
        return -1;
    *state = sim_state(*mdm);
    if (strstr(*state, MODEM_PIN_NO_SIM)) {
        say("%s\n", *state);
        return 0;
    }
    return 1;
}

int pin_mngr_set_puk(pin_mngr_t *pm, int argc, char **argv)
{
    modem_t *mdm;
    const char *state;
    int ready = sim_with_card(pm, &mdm, &state);
    if (ready <= 0)
        return ready;
    if (!strstr(state, MODEM_PIN_NEED_PUK)) {
        say("%s:do not allow enter puk!\n", state);
        return 0;
    }
    take_options(pm, argc, argv);
    if (!codes_given(pm, "puk", "no puk code!"))
        return 0;
    modem_set_puk(mdm);
    settle();
    state = sim_state(mdm);
    if (strstr(state, MODEM_PIN_READY)) {
        lib3g_send_mobile_msg(CDMG_DAEMON_PATH, "pukready");
        say("OK");
    } else {
        say("PUK CODE ERROR: you have %s chage(s) to retry!",
            tries_text(modem_set_puk_retry_t(mdm)).s);
    }
    return 0;
}

int pin_mngr_chg_pin(pin_mngr_t *pm, int argc, char **argv)
{
    modem_t *mdm;
    const char *state;
    int ready = sim_with_card(pm, &mdm, &state);
    if (ready <= 0)
        return ready;
    if (strstr(state, MODEM_PIN_NEED_PUK)) {
        say("%s:need enter puk code!\n", state);
        return 0;
    }
    take_options(pm, argc, argv);
    if (!codes_given(pm, "newpin", "no new pin  code!"))
        return 0;
    if (!pin_try_allowed(modem_chg_pin_retry_t(mdm), argv))
        return 0;
    int changed = modem_chg_pin(mdm);
    settle();
    state = sim_state(mdm);
    if (strstr(state, MODEM_PIN_NEED_PUK)) {
        say("%s:you need enter puk code!\n", state);
        return 0;
    }
    // The change's own answer decides; a modem that cannot tell the tries
    // left does not turn a done change into an error.
    bool refused = changed != 0 || strstr(at_last_answer(pm->mngr->at), "ERROR");
    int left = modem_chg_pin_retry_t(mdm);
    if (!refused && (left == 3 || left < 0))
        say("OK");
    else
        say("PIN CODE ERROR: you have %s chage(s) to retry!", tries_text(left).s);
    return 0;
}

// ---------------------------------------------------------------------------
// Lock.

// The lock state asked for ("1" on, "0" off) matches the SIM's.
static bool lock_state_is(modem_t *mdm, const char *want)
{
    const char *state = mdm->priv->lockinfo;
    // Only the first character of want is looked at. With "lock enable" stored, "1" matches and
    // "0" does not; an unknown lock state or another value matches nothing.
    return (strstr(state, MODEM_LOCK_ENABLE) && want[0] == '1') ||
           (strstr(state, MODEM_LOCK_DISABLE) && want[0] == '0');
}

int pin_mngr_need_to_set_lock(pin_mngr_t *pm)
{
    modem_t *mdm = pm_modem(pm);
    char *known = nullptr;
    // The pointer is tested instead of the return value: modem_get_lock_info() also returns 0 for
    // an answer that is neither "0" nor "1", and then leaves the pointer null.
    modem_get_lock_info(mdm, &known);
    if (!known) {
        // Without the SIM's lock state nothing can be shown or compared:
        // send nothing.
        say("action not success!");
        return 0;
    }
    char lock[4], pin[16];
    par_item(pm, "lock", lock, sizeof lock);
    par_item(pm, "pin", pin, sizeof pin);
    // Without a lock value the command is a plain question, answered with the current state.
    if (!lock[0]) {
        say("%s", mdm->priv->lockinfo);
        return 0;
    }
    // The wanted state already holds, so no PIN is sent and no try is put at risk.
    if (lock_state_is(mdm, lock)) {
        say("OK");
        return 0;
    }
    if ((lock[0] == '1' || lock[0] == '0') && !pin[0]) {
        say("NO  PIN CODE!");
        return 0;
    }
    return 1;
}

int pin_mngr_lock_setting_is_no_ok(pin_mngr_t *pm)
{
    modem_t *mdm = pm_modem(pm);
    if (strstr(sim_state(mdm), MODEM_PIN_NEED_PUK)) {
        say("PUK CODE ERROR:you must enter puk code!");
        return 0;
    }
    // A failed query leaves the old lockinfo, which did not match the wanted state before the
    // command, so it cannot pass for success.
    modem_get_lock_info(mdm, nullptr);
    char lock[4];
    par_item(pm, "lock", lock, sizeof lock);
    if (lock_state_is(mdm, lock)) {
        say("OK");
        return 0;
    }
    return 1;
}

void pin_mngr_show_remain_setting_time(pin_mngr_t *pm, const char *type)
{
    modem_t *mdm = pm_modem(pm);
    int n = -1;
    if (strstr(type, "cpin"))
        n = modem_chg_pin_retry_t(mdm);
    else if (strstr(type, "pin"))
        n = modem_set_pin_retry_t(mdm);
    else if (strstr(type, "puk"))
        n = modem_set_puk_retry_t(mdm);
    else if (strstr(type, "lock"))
        n = modem_set_lock_retry_t(mdm);
    else {
        say("-1");  // no such type
        return;
    }
    say("%s", tries_text(n).s);
}

int pin_mngr_lock(pin_mngr_t *pm, int argc, char **argv)
{
    modem_t *mdm = pm_modem(pm);
    if (!mdm || modem_search(mdm) < 0) {
        say("NO USB CARD");
        return 0;
    }
    char v[16];
    if (cdmg_get_arg(argv, "time", v, sizeof v) > 0) {
        char type[10] = "pin";
        if (cdmg_get_arg(argv, "type", v, sizeof type) > 0)
            lib3g_copy(type, v);
        pin_mngr_show_remain_setting_time(pm, type);
        return 0;
    }
    const char *state = sim_state(mdm);
    if (!strstr(state, MODEM_PIN_READY)) {
        say("%s", state);
        return 0;
    }
    if (pm_par(pm))
        param_init(pm_par(pm));
    take_options(pm, argc, argv);
    if (!pin_mngr_need_to_set_lock(pm))
        return 0;
    if (!pin_try_allowed(modem_set_lock_retry_t(mdm), argv))
        return 0;
    modem_set_lock(mdm);
    settle();
    if (!pin_mngr_lock_setting_is_no_ok(pm))
        return 0;
    int left = modem_set_lock_retry_t(mdm);
    if (left == -1)
        say("action not success!");
    else
        say("PIN CODE ERROR:you have %d chages(s) to retry!", left);
    return 0;
}

// ---------------------------------------------------------------------------
// Commands: all run in the calling process with a root holding modem, AT
// engine, parameters and PIN manager. Never in the daemon's loop: they would
// talk to the SIM meanwhile and rewrite the daemon's own modem record.

static pin_mngr_t *pin_root(void)
{
    // Codes go only to the dongle the daemon examined.
    modem_keep_to_examined();
    mngr_start(&mn, 0x0f);
    if (!mn || !mn->pin || !mn->mdm || !mn->at || !mn->par) {
        DBG3G("no root or sub-object for the PIN manager\n");
        return nullptr;
    }
    return mn->pin;
}

#define PIN_COMMAND(name, func)                          \
    CDMG_HANDLER(name)                                   \
    {                                                    \
        (void)reply; (void)rsize; (void)is_get;          \
        if (cdmg_is_daemon_loop()) {                     \
            DBG3G(#name ": not in the daemon\n");        \
            return 0;                                    \
        }                                                \
        pin_mngr_t *pm = pin_root();                     \
        if (pm)                                          \
            func(pm, argc, argv);                        \
        return 0;                                        \
    }

PIN_COMMAND(pin, pin_mngr_set_pin)
PIN_COMMAND(puk, pin_mngr_set_puk)
PIN_COMMAND(cpin, pin_mngr_chg_pin)
PIN_COMMAND(lock, pin_mngr_lock)
