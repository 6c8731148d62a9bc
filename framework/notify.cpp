// The texts to the upper module and their one sender.
#include "framework/notify.h"

#include <cstring>

#include "framework/upper.h"
#include "lib/diag.h"
#include "lib/fmt.h"

static const char CELLD_UNIT[] = "3g-lib-msg";

namespace {

// Indexed by notify_text_t, in its order.
constexpr const char *notify_texts[] = {
    "ready",     "pinready",   "needpincode", "hotunplug",        "ipconect=",   "switchfail",
    "againdial", "dialfail",   "dialwaiting", "undialok",         "linkup dnsserver=",
    "linkdown",  "demandok",   "demandfail",  "demanddown",       "getconns",
    "Connecting", "dialing...", "undialing...", "dial waiting...", "ntwchange=",
};
static_assert(sizeof notify_texts / sizeof notify_texts[0] == NOTIFY_NTWCHANGE + 1,
              "one text per notify_text_t");

}  // namespace

const char *notify_text(notify_text_t t)
{
    return notify_texts[t];
}

int notify_text_of(const char *name, notify_text_t *t)
{
    for (size_t i = 0; name && i < sizeof notify_texts / sizeof notify_texts[0]; i++)
        if (!strcmp(name, notify_texts[i])) {
            *t = (notify_text_t)i;
            return 0;
        }
    return -1;
}

void notify_send(notify_text_t t, const char *value)
{
    char text[1024];
    lib3g_fmt(text, sizeof text, "%s%s", notify_texts[t], value ? value : "");
    DBG3G("to the upper module: %s", text);
    lib3g_send_mobile_chage_msg(text);
}
