// Reporting commands and pppd's ip-up/ip-down hooks: `status`, `default`,
// `eject`, `ifname`, `localip`, `remoteip`, `wanup`, `ipup`, `ipdown`.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "core/mngr.h"
#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "framework/upper.h"
#include "lib/diag.h"
#include "lib/eject.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/util.h"
#include "modem/modem.h"
#include "param/param.h"
#include "wan/wan.h"

static const char CELLD_UNIT[] = "celld-comm";

#define REPORT_DNS_FILE "/var/3gppp/dns"

namespace {

// 1 when text is a dotted IPv4 address ("a.b.c.d", each 0-255).
int is_ipv4(const char *text)
{
    if (!text || !text[0])
        return 0;
    const char *p = text;
    for (int part = 0; part < 4; part++) {
        if (part > 0 && *p++ != '.')
            return 0;
        int digits = 0, value = 0;
        for (; *p >= '0' && *p <= '9' && digits < 4; p++, digits++)
            value = value * 10 + (*p - '0');
        if (digits == 0 || digits > 3 || value > 255)
            return 0;
    }
    return *p == '\0';
}

// The status text: the WAN side's word for the 3G link when it has one of its
// own ("dialing...", "Connecting", ...), else the modem's status.
const char *const g_wan_status_words[] = {"CONNECTTED", "dialing...", "undialing...", "Connecting",
                                          "dial waiting..."};

int comm_show_status(int argc, char **argv, char *out, int size)
{
    (void)argc; (void)argv;
    modem_t *mdm = mn ? mn->mdm : nullptr;
    int n = wan_show_status(mdm, out, size);
    bool wan_word = false;
    if (n > 0)
        for (const char *w : g_wan_status_words)
            if (strstr(out, w))
                wan_word = true;
    if (!wan_word) {
        out[0] = '\0';
        if (mdm)
            modem_show_status(mdm, out, size);
        else
            lib3g_copy(out, (size_t)size, "NO USB CARD");
    }
    return (int)strlen(out) + 1;
}

int default_text(int argc, char **argv, char *out, int size)
{
    (void)argc; (void)argv;
    if (!mn || !mn->par)
        return 1;
    param_get_default(mn->par);
    param_show_default(mn->par, out, size);
    return (int)strlen(out) + 1;
}

// 1 when an executable "ifconfig" is in one of PATH's folders.
int ifconfig_on_path(void)
{
    const char *path = getenv("PATH");
    while (path && *path) {
        size_t n = strcspn(path, ":");
        char file[512];
        // A folder too long for the name is skipped, never cut.
        if (n > 0 && n + sizeof "/ifconfig" <= sizeof file) {
            lib3g_fmt(file, sizeof file, "%.*s/ifconfig", (int)n, path);
            if (access(file, X_OK) == 0)
                return 1;
        }
        path += n + (path[n] == ':');
    }
    return 0;
}

// The address that follows key in `ifconfig <g_3g_ifname>` (busybox's
// "inet addr:" and "P-t-P:"), printed without a newline; "-----" and -1
// when there is none. ifconfig is looked for in PATH, then in /sbin: a
// caller whose PATH lacks /sbin (a web page's CGI, cron) still finds it.
int print_if_addr(const char *key)
{
    lib3g_path_t sbin = lib3g_path("/sbin/ifconfig");
    const char *argv[] = {ifconfig_on_path() ? "ifconfig" : sbin.c_str(), g_3g_ifname, nullptr};
    char text[2049], addr[64];
    int r = -1;
    if (lib3g_spawn_read(argv, text, sizeof text) > 0)
        r = lib3g_if_addr(text, key, addr, sizeof addr);
    printf("%s", r == 0 ? addr : "-----");
    fflush(stdout);
    return r;
}

}  // namespace

CDMG_HANDLER(status)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, comm_show_status);
}

CDMG_HANDLER(default)
{
    return cdmg_get_shape(argc, argv, reply, rsize, is_get, default_text);
}

CDMG_HANDLER(eject)
{
    (void)argc; (void)reply; (void)rsize; (void)is_get;
    char dev[80];
    if (!cdmg_get_arg(argv, "dev", dev, sizeof dev) || !dev[0])
        lib3g_copy(dev, "/var/dev/sr0");
    char action[2];
    cdmg_get_arg(argv, "action", action, sizeof action);
    int mode = !strcmp(action, "0") ? LIB3G_EJECT_SCSI
               : !strcmp(action, "1") ? LIB3G_EJECT_CDROM_TOGGLE
                                      : LIB3G_EJECT_CDROM_CLOSE;
    return lib3g_eject(dev, mode);
}

CDMG_HANDLER(ifname)
{
    (void)argc; (void)argv; (void)reply; (void)rsize; (void)is_get;
    printf("%s", g_3g_ifname);
    fflush(stdout);
    return 0;
}

CDMG_HANDLER(localip)
{
    (void)argc; (void)argv; (void)reply; (void)rsize; (void)is_get;
    return print_if_addr("inet addr:");
}

CDMG_HANDLER(remoteip)
{
    (void)argc; (void)argv; (void)reply; (void)rsize; (void)is_get;
    return print_if_addr("P-t-P:");
}

CDMG_HANDLER(wanup)
{
    (void)argc; (void)argv; (void)reply; (void)rsize; (void)is_get;
    return 0;
}

// Run by pppd's ip-up script: records the link's DNS servers and tells the
// daemon that the link is up. The servers come from the options or from
// pppd's environment (DNS1, DNS2 with "usepeerdns"); anything but a dotted
// IPv4 address is dropped, so no value reaches a file or a command text
// where it could add lines or options.
CDMG_HANDLER(ipup)
{
    (void)argc; (void)reply; (void)rsize; (void)is_get;
    // pppd's script runs it (it waits for the link to settle); sent to the
    // daemon, it would hold the loop.
    if (cdmg_is_daemon_loop()) {
        CDMG_LINE("ipup: not in the daemon's loop");
        return 0;
    }
    cdmg_private_dir(lib3g_path("/var/3gppp/"));
    char dns[2][80];
    const char *keys[2] = {"dns1", "dns2"};
    const char *envs[2] = {"DNS1", "DNS2"};
    for (int i = 0; i < 2; i++) {
        if (!cdmg_get_arg(argv, keys[i], dns[i], sizeof dns[i])) {
            const char *e = getenv(envs[i]);
            lib3g_copy(dns[i], e ? e : "");
        }
        if (!is_ipv4(dns[i])) {
            if (dns[i][0])
                DBG3G("%s is not an IPv4 address: dropped\n", keys[i]);
            dns[i][0] = '\0';
        }
    }
    cdmg_sleep_ms(2000);
    FILE *f = fopen(lib3g_path(REPORT_DNS_FILE), "w");
    if (f) {
        lib3g_set_dns(dns[0], dns[1], f);
        fclose(f);
    } else {
        DBG3G("can not open %s\n", REPORT_DNS_FILE);
    }
    char opts[128];
    lib3g_fmt(opts, sizeof opts, "--dns1=%s --dns2=%s --sessid=123", dns[0], dns[1]);
    cdmg_send_cmd("linkup", opts);
    return 0;
}

CDMG_HANDLER(ipdown)
{
    (void)argc; (void)argv; (void)reply; (void)rsize; (void)is_get;
    cdmg_send_cmd("linkdown", "");
    return 0;
}
