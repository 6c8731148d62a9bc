// The pppd options file /var/3gppp/pppd.cfg. It can hold the PPP password,
// so it is created readable and writable by its owner only.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/mngr.h"
#include "core/proc.h"
#include "framework/cdmg.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/serial.h"
#include "lib/util.h"
#include "modem/modem.h"
#include "param/param.h"

static const char CELLD_UNIT[] = "celld-parameter";

// Set at build time (CELLD_PPP_SCRIPTS) for systems where the global
// /etc/ppp/ip-up belongs to someone else (OpenWrt's netifd).
#ifndef CELLD_PPP_SCRIPTS
#define CELLD_PPP_SCRIPTS ""
#endif
const char *g_param_ppp_scripts = CELLD_PPP_SCRIPTS;

namespace {

constexpr int PPPD_CFG_MAX = 4096;

// A pppd option word: written as it is when it holds only characters that
// pppd reads back unchanged, else double-quoted with backslash escapes, so
// that no value can end the line or add an option.
void pppd_word(char *buf, int size, const char *value)
{
    bool plain = value[0] != '\0';
    for (const char *p = value; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c >= 0x7f || c == '"' || c == '\'' || c == '\\' || c == '#')
            plain = false;
    }
    if (plain) {
        lib3g_fmt_append(buf, size, "%s", value);
        return;
    }
    lib3g_fmt_append(buf, size, "\"");
    for (const char *p = value; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\')
            lib3g_fmt_append(buf, size, "\\%c", c);
        else if (c < ' ' || c == 0x7f)
            lib3g_fmt_append(buf, size, "\\%03o", c);
        else
            lib3g_fmt_append(buf, size, "%c", c);
    }
    lib3g_fmt_append(buf, size, "\"");
}

} // namespace

int param_product_pppd_cfg(param_t *par, int chat_in_pppd)
{
    if (!par)
        return 0;
    bool debug = lib3g_debug_on(LIB3G_DEBUG_3G);
    const char *chat_opts = debug ? " -v -s" : " ";
    int idle = atoi(par->val.idle);
    if (idle < 0)
        idle = 3600;
    if (cdmg_private_dir(lib3g_path("/var/3gppp")) != 0)
        return -1;  // the password is never written where others may reach it
    cdmg_own_dir(lib3g_path("/var/lock"));  // pppd's lock files

    lib3g_path_t path = lib3g_path("/var/3gppp/pppd.cfg");
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0600);
    if (fd < 0) {
        DBG3G("open %s: %s", path.c_str(), strerror(errno));
        return -1;
    }
    fchmod(fd, 0600);

    char *port = nullptr;
    modem_t *mdm = par->mngr ? par->mngr->mdm : nullptr;
    if (mdm)
        modem_get_ip_port(mdm, &port);
    const char *ip_tty = port ? port : "";
    // pppd opens it as root: only the modem's own node is named.
    if (ip_tty[0] && !lib3g_tty_node_ok(-1, ip_tty)) {
        DBG3G("refused data port %s: not the character device the kernel names", ip_tty);
        close(fd);
        unlink(path);
        return -1;
    }
    bool demand = strcmp(par->val.demand, "1") == 0;

    char *buf = static_cast<char *>(calloc(1, PPPD_CFG_MAX));
    if (!buf) {
        close(fd);
        unlink(path);
        return -1;
    }
    lib3g_fmt_append(buf, PPPD_CFG_MAX, "name %s\n", "none");
    lib3g_fmt_append(buf, PPPD_CFG_MAX, "ipcp-accept-remote\n");
    lib3g_fmt_append(buf, PPPD_CFG_MAX, "ipcp-accept-local\n");
    if (par->val.username[0]) {
        lib3g_fmt_append(buf, PPPD_CFG_MAX, "user ");
        pppd_word(buf, PPPD_CFG_MAX, par->val.username);
        lib3g_fmt_append(buf, PPPD_CFG_MAX, "\n");
    }
    if (par->val.password[0]) {
        lib3g_fmt_append(buf, PPPD_CFG_MAX, "password ");
        pppd_word(buf, PPPD_CFG_MAX, par->val.password);
        lib3g_fmt_append(buf, PPPD_CFG_MAX, "\n");
    }
    if (demand)
        lib3g_fmt_append(buf, PPPD_CFG_MAX, "demand\ndefaultroute\n");
    if (chat_in_pppd) {
        if (daemon_is_running())
            lib3g_fmt_append(buf, PPPD_CFG_MAX, "connect \"celld connect_ext_chat --tty=%s\"\n",
                             ip_tty);
        else
            lib3g_fmt_append(buf, PPPD_CFG_MAX, "connect \"chat -f %s%s\"\n",
                             lib3g_path("/var/3gppp/chat.script").c_str(), chat_opts);
    } else {
        lib3g_fmt_append(buf, PPPD_CFG_MAX, "%sconnect \"celld connect\"\n", demand ? "" : "#");
    }
    lib3g_fmt_append(buf, PPPD_CFG_MAX, "noipdefault 1\n");
    lib3g_fmt_append(buf, PPPD_CFG_MAX, "0.0.0.0:10.10.99.99\n");
    if (idle > 0)
        lib3g_fmt_append(buf, PPPD_CFG_MAX, "idle %d\n", idle);
    lib3g_fmt_append(buf, PPPD_CFG_MAX, "lock\nnovj\nnovjccomp\n");
    // The carrier never authenticates itself, and pppd asks it to by default
    // where the system has a default route (a router whose DSL link is up)
    // or /etc/ppp/options says "auth" (Debian's does).
    lib3g_fmt_append(buf, PPPD_CFG_MAX, "noauth\n");
    if (debug)
        lib3g_fmt_append(buf, PPPD_CFG_MAX, "logfile   %s\n", lib3g_path("/dev/console").c_str());
    lib3g_fmt_append(buf, PPPD_CFG_MAX, "usepeerdns\n");
    if (g_param_ppp_scripts && g_param_ppp_scripts[0]) {
        lib3g_fmt_append(buf, PPPD_CFG_MAX, "ip-up-script ");
        pppd_word(buf, PPPD_CFG_MAX, lib3g_pathf("%s/ip-up", g_param_ppp_scripts));
        lib3g_fmt_append(buf, PPPD_CFG_MAX, "\nip-down-script ");
        pppd_word(buf, PPPD_CFG_MAX, lib3g_pathf("%s/ip-down", g_param_ppp_scripts));
        lib3g_fmt_append(buf, PPPD_CFG_MAX, "\n");
    }
    lib3g_fmt_append(buf, PPPD_CFG_MAX, "ifname ppp3g0\n");
    lib3g_fmt_append(buf, PPPD_CFG_MAX, "%s\n", ip_tty);

    size_t len = strlen(buf);
    ssize_t n;
    while ((n = write(fd, buf, len)) < 0 && errno == EINTR) {
    }
    int ok = n == static_cast<ssize_t>(len);
    if (!ok)
        DBG3G("write %s: %s", path.c_str(), n < 0 ? strerror(errno) : "short write");
    free(buf);
    if (close(fd) != 0)
        ok = 0;
    if (!ok) {
        // A cut options file must never reach pppd.
        unlink(path);
        return -1;
    }
    return 0;
}
