// The dongle filter: the daemon's policy that decides which dongles (by USB
// ids) and which networks (by operator code or network type) may be used.
// It lives as long as the daemon and is not saved.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/mngr.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/util.h"
#include "modem/internal.h"
#include "modem/modem.h"

// Holds one policy record in memory, changes or prints it on command, and judges a dongle against
// it. Three rules each compare one list of the record with the dongle; modem_filter_is_allow
// merges their verdicts and applies the allow or prohibit action last. A rule that leaves its
// verdict at -1 has no opinion, which is how an empty list switches a rule off. dongle_filter
// changes the record only in the daemon process.
static const char CELLD_UNIT[] = "celld-modem";

// With all lists empty no rule gives a verdict, so until a message sets one each dongle is
// allowed.
modem_filter_t g_modem_filter = {MODEM_FILTER_ACTION_ALLOW, "", "", ""};

// The root's modem when it is set up, else none: the network rules apply
// only to a found modem.
static modem_t *found_modem(void)
{
    // modem_search asks the filter before it sets status to 1, so for the root's modem only the
    // ids rule can decide during the search.
    return mn && mn->mdm && mn->mdm->status == 1 ? mn->mdm : nullptr;
}

void modem_filter_for_ids(const char *vendor, const char *product, int *verdict)
{
    const modem_filter_t &f = g_modem_filter;
    if (!vendor || !product || !vendor[0] || !product[0] || !f.ids[0])
        return;
    // Both ids are read as hex without needing "0x": "1a2b" gives 0x1a2b.
    unsigned vid = (unsigned)strtoul(vendor, nullptr, 16);
    unsigned pid = (unsigned)strtoul(product, nullptr, 16);
    *verdict = lib3g_ids_has(f.ids, vid, pid, 1);
}

void modem_filter_for_network(const char *vendor, const char *product, int *verdict)
{
    (void)vendor; (void)product;
    modem_t *mdm = found_modem();
    // An empty provider_code has to stop here: strstr finds an empty string in any text and would
    // report a match.
    if (!mdm || !g_modem_filter.provider[0] || !mdm->priv->provider_code[0])
        return;
    *verdict = strstr(g_modem_filter.provider, mdm->priv->provider_code) ? 1 : 0;
}

void modem_filter_for_nettype(const char *vendor, const char *product, int *verdict)
{
    (void)vendor; (void)product;
    modem_t *mdm = found_modem();
    if (!mdm || !g_modem_filter.nettype[0] || !mdm->priv->nt[0])
        return;
    *verdict = strstr(g_modem_filter.nettype, mdm->priv->nt) ? 1 : 0;
}

int modem_filter_is_allow(const char *vendor, const char *product)
{
    typedef void (*rule_t)(const char *, const char *, int *);
    static constexpr rule_t rules[] = {
        modem_filter_for_ids, modem_filter_for_network, modem_filter_for_nettype,
    };
    int verdict = -1;
    for (rule_t rule : rules) {
        if (verdict == 0)
            break;
        int r = -1;
        rule(vendor, product, &r);
        if (r == -1)
            continue;
        // The first opinion is taken as it is; after that only a 0 can change it, so all rules
        // with an opinion must match. Verdicts 1, -1, 0 give 0.
        if (verdict == -1)
            verdict = r;
        else if (r == 0)
            verdict = 0;
    }
    // Without any opinion the dongle is allowed, even when the action is prohibit.
    if (verdict == -1)
        return 1;
    // Prohibit swaps the result: a full match is refused, and a dongle that fails one rule is
    // allowed.
    bool prohibit = g_modem_filter.action == MODEM_FILTER_ACTION_PROHIBIT;
    if (verdict == 1)
        return prohibit ? 0 : 1;
    return prohibit ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Commands.

// Applies the options of a dongle_filter message to the policy.
static void filter_update(char **argv)
{
    modem_filter_t &f = g_modem_filter;
    char v[64];
    if (cdmg_get_arg(argv, "action", v, 15) > 0) {
        if (!strcmp(v, "allow"))
            f.action = MODEM_FILTER_ACTION_ALLOW;
        else if (!strcmp(v, "prohibit"))
            f.action = MODEM_FILTER_ACTION_PROHIBIT;
    }
    if (cdmg_get_arg(argv, "nettype", v, 15) > 0) {
        static constexpr const char *types[] = {"WCDMA", "EVDO", "TDCDMA", "GPRS"};
        // Cleared before the comparison, so an empty or unknown type removes the rule instead of
        // keeping the old value.
        f.nettype[0] = '\0';
        for (const char *t : types)
            if (!strcmp(v, t))
                lib3g_copy(f.nettype, v);
    }
    if (cdmg_get_arg(argv, "provider", v, 63) > 0) {
        f.provider[0] = '\0';
        if (v[0])
            lib3g_copy(f.provider, v);
    }
    char *ids = (char *)malloc(800);
    // The options above are already applied at this point; only the ids keep their old value.
    if (!ids) {
        DBG3G("mallocl error:%s\n", "ids");
        return;
    }
    if (cdmg_get_arg(argv, "ids", ids, 800) > 0) {
        f.ids[0] = '\0';
        if (ids[0]) {
            lib3g_strl2u(ids);
            lib3g_strdelblank(ids);
            lib3g_strdelCR(ids);
            lib3g_copy(f.ids, ids);
        }
    }
    free(ids);
}

static int filter_info_text(int argc, char **argv, char *out, int size)
{
    (void)argc; (void)argv;
    if (!out || size <= 0)
        return 0;
    const modem_filter_t &f = g_modem_filter;
    int n = lib3g_fmt(out, (size_t)size, "Filter Info:\n action=%s\n ids:%s\n nettype:%s\n provider:%s\n",
                      f.action == MODEM_FILTER_ACTION_PROHIBIT ? "MODEM_FILTER_ACTION_PROHIBIT"
                                                               : "MODEM_FILTER_ACTION_ALLOW",
                      f.ids, f.nettype, f.provider);
    return n + 1;
}

CDMG_HANDLER(modem_dongle_filter_info)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, filter_info_text);
}

CDMG_HANDLER(dongle_filter)
{
    char show[16];
    // A command-line process has its own copy of the record, so it asks for the daemon's text
    // instead of printing its own. "show=0" falls through to the update.
    if (!cdmg_is_on_daemon() && cdmg_get_arg(argv, "show", show, sizeof show) > 0 &&
        show[0] != '0') {
        lib3g_fmt(g_cdmg_buf, sizeof g_cdmg_buf, " %s  %s", "modem_dongle_filter_info", "");
        if (cdmg_cmd_to_argv(g_cdmg_buf, &g_cdmg_argc, g_cdmg_argv) > 0) {
            char *got = nullptr;
            if (cdmg_get_act(g_cdmg_argc, g_cdmg_argv, 0, &got, 1, 0) > 0 && got)
                fputs(got, stdout);
            free(got);
        }
        return 0;
    }
    if (modem_cmd_on_daemon(argc, argv, reply, rsize, is_get))
        filter_update(argv);
    return 0;
}
