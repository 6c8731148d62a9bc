// The texts celld sends to the upper module, by name: one enumeration, one
// table of the texts, one function that logs and sends them (through
// lib3g_send_mobile_chage_msg). A text with a value ("ipconect=1",
// "ntwchange=<wan>", "linkup dnsserver=<dns1>,<dns2>") is its table text
// followed by the value the caller gives.
#pragma once

enum notify_text_t {
    // The dongle.
    NOTIFY_READY,
    NOTIFY_PINREADY,
    NOTIFY_NEEDPINCODE,
    NOTIFY_HOTUNPLUG,
    NOTIFY_IPCONECT,      // + "1" (the link check was answered) or "0"
    NOTIFY_SWITCHFAIL,    // the dongle falls back to storage after every switch
    // Dialling.
    NOTIFY_AGAINDIAL,
    NOTIFY_DIALFAIL,
    NOTIFY_DIALWAITING,
    NOTIFY_UNDIALOK,
    NOTIFY_LINKUP,        // + "<dns1>,<dns2>"
    NOTIFY_LINKDOWN,
    NOTIFY_DEMANDOK,
    NOTIFY_DEMANDFAIL,
    NOTIFY_DEMANDDOWN,
    // The WAN table.
    NOTIFY_GETCONNS,
    NOTIFY_CONNECTING,
    NOTIFY_DIALING,
    NOTIFY_UNDIALING,
    NOTIFY_DIAL_WAITING,
    NOTIFY_NTWCHANGE,     // + the WAN connection's name
};

// The text of t (without its value).
const char *notify_text(notify_text_t t);
// The text named by name exactly ("ready", ...): 0 and *t, or -1.
int notify_text_of(const char *name, notify_text_t *t);
// Logs and sends t, followed by value when given, to the upper module.
void notify_send(notify_text_t t, const char *value = nullptr);
