// The modem record and its discovery: walk /sys/class/tty, create a node for
// every USB serial tty, keep the ttys that answer AT, read the identity of the
// USB device behind the first of them, ask the dongle filter, then choose the
// control port and point the AT engine at it.
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <new>
#include <unistd.h>

#include "at/at.h"
#include "core/mngr.h"
#include "framework/cdmg.h"
#include "framework/upper.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/serial.h"
#include "lib/util.h"
#include "modem/internal.h"
#include "modem/modem.h"

static const char CELLD_UNIT[] = "celld-modem";

#define SYS_CLASS_TTY "/sys/class/tty"

at_t *mdm_at(modem_t *mdm) { return mdm && mdm->mngr ? mdm->mngr->at : nullptr; }

modem_t *modem_new(mngr_t *mngr)
{
    modem_t *mdm = (modem_t *)calloc(1, sizeof(modem_t));
    if (!mdm)
        return nullptr;
    mdm->mngr = mngr;
    mdm->priv = &mdm->blk;
    modem_init(mdm);
    return mdm;
}

void modem_init(modem_t *mdm)
{
    if (!mdm)
        return;
    mngr_t *mngr = mdm->mngr;
    memset(mdm, 0, sizeof *mdm);
    mdm->mngr = mngr;
    mdm->priv = &mdm->blk;
}

void modem_free(modem_t *mdm)
{
    if (!mdm)
        return;
    if (mdm->mngr && mdm->mngr->mdm == mdm)
        mdm->mngr->mdm = nullptr;
    free(mdm);
}

int modem_valid_check(modem_t *mdm)
{
    if (!mdm || !mdm->mngr) {
        DBG3G("no mngr\n");
        return -1;
    }
    if (!mdm->mngr->at) {
        DBG3G("modem no at\n");
        return -1;
    }
    if (!mdm->mngr->par) {
        DBG3G("modem no param\n");
        return -1;
    }
    return 0;
}

// Reads a small sysfs attribute of the device into buf (cleared), cut at the
// first line feed. -1 when it cannot be read.
static int read_attr(const char *dev_path, const char *name, char *buf, int size)
{
    memset(buf, 0, size);
    char abs[512];
    lib3g_fmt(abs, sizeof abs, "%s/%s", dev_path, name);
    if (lib3g_read_file(abs, buf, size - 1) < 0)
        return -1;
    char *lf = strchr(buf, '\n');
    if (lf)
        *lf = '\0';
    return 0;
}

static int read_hex_id(const char *dev_path, const char *name)
{
    char raw[12];
    if (read_attr(dev_path, name, raw, sizeof raw) < 0)
        return 0;
    char hex[16];
    lib3g_fmt(hex, sizeof hex, "0x%s", raw);
    return (int)strtol(hex, nullptr, 16);
}

// The first answering tty gives the default control port, the numbers and the
// USB device. -1 when its device directory cannot be found.
static int examine_first_tty(modem_t *mdm, const char *name, const char *node, int major,
                             int minor)
{
    modem_priv_t *p = mdm->priv;
    lib3g_copy(p->ctrl_tty, node);
    p->major = major;
    p->minor = minor;
    if (modem_get_attr_dir(name, p->dev_path, 255) < 0)
        return -1;
    if (read_attr(p->dev_path, "manufacturer", p->manufacturer, sizeof p->manufacturer) < 0)
        DBG3G("read dev manufacturer error path:%s\n", p->dev_path);
    if (read_attr(p->dev_path, "product", p->product, sizeof p->product) < 0)
        DBG3G("read dev product error path:%s\n", p->dev_path);
    mdm->idProduct = read_hex_id(p->dev_path, "idProduct");
    mdm->idVendor = read_hex_id(p->dev_path, "idVendor");
    return 0;
}

// Scans the ttys; 0 when at least one answers AT and its device was found.
static int scan_ttys(modem_t *mdm)
{
    DIR *dir = opendir(lib3g_path(SYS_CLASS_TTY));
    if (!dir) {
        DBG3G("Is the modem usb_serial.ko not install? Can not open %s\n", SYS_CLASS_TTY);
        return -1;
    }
    int result = -1;
    int count = 0;
    struct dirent *de;
    while ((de = readdir(dir)) != nullptr) {
        const char *name = de->d_name;
        if (!strcmp(name, ".") || !strcmp(name, ".."))
            continue;
        if (!strstr(name, "USB") && !strstr(name, "ACM"))
            continue;
        char node[MODEM_TTY_LEN];
        lib3g_fmt(node, sizeof node, "/var/dev/%s", name);
        int major = 0, minor = 0;
        char made[MODEM_TTY_LEN];
        lib3g_mkttynod(name, made, sizeof made, &major, &minor);
        if (!lib3g_is_support_at_cmd(node)) {
            DBG3G("%s not support AT\n", node);
            continue;
        }
        result = 0;
        if (count < MODEM_TTY_CACHE_NUM)
            lib3g_copy(mdm->priv->tty_cache[count], node);
        count++;
        if (count > 1)
            continue;
        if (examine_first_tty(mdm, name, node, major, minor) < 0) {
            result = -1;
            break;
        }
    }
    closedir(dir);
    return result;
}

int modem_search(modem_t *mdm)
{
    if (!mdm)
        return -1;
    if (mdm->status == 1)
        return 0;
    if (scan_ttys(mdm) == 0 && mdm->idVendor && mdm->idProduct) {
        char vid[16], pid[16];
        lib3g_fmt(vid, sizeof vid, "%04x", (unsigned)mdm->idVendor);
        lib3g_fmt(pid, sizeof pid, "%04x", (unsigned)mdm->idProduct);
        if (!modem_filter_is_allow(vid, pid)) {
            DBG3G("We do not support this dongle:(%s,%s)\n", vid, pid);
            modem_init(mdm);
            return -1;
        }
        mdm->status = 1;
        modem_select_ctrl_tty(mdm);
        if (mdm->mngr && mdm->mngr->at)
            at_set_tty(mdm->mngr->at, mdm->priv->ctrl_tty);
        modem_phone_init(mdm);
        return 0;
    }
    DBG3G("modem init fail, reset modem info\n");
    modem_init(mdm);
    return -1;
}

int modem_get_attr_dir(const char *tty, char *out, int size)
{
    if (!tty || !out || size < 1) {
        DBG3G("param error\n");
        return -1;
    }
    memset(out, 0, size);
    int sublevel = 30;
    lib3g_get_kernel_ver(nullptr, nullptr, &sublevel, nullptr, 0);

    char link[128];
    if (sublevel < 22)
        lib3g_fmt(link, sizeof link, "%s/%s/device", SYS_CLASS_TTY, tty);
    else
        lib3g_fmt(link, sizeof link, "%s/%s", SYS_CLASS_TTY, tty);
    char target[128];
    ssize_t n = readlink(lib3g_path(link), target, sizeof target - 1);
    if (n < 0)
        return -1;
    target[n] = '\0';
    const char *dev = strstr(target, "devices");
    if (!dev)
        return -1;

    char search[127];
    lib3g_fmt(search, sizeof search, "/sys/%s", dev);
    const size_t devices_end = strlen("/sys/devices");
    for (;;) {
        DIR *d = opendir(lib3g_path(search));
        if (d) {
            bool found = false;
            struct dirent *de;
            while (!found && (de = readdir(d)) != nullptr)
                found = strcmp(de->d_name, "manufacturer") == 0;
            closedir(d);
            if (found) {
                lib3g_copy(out, (size_t)size, search);
                return 0;
            }
        }
        char *slash = strrchr(search, '/');
        if (!slash)
            return -1;
        if ((size_t)(slash - search) <= devices_end) {
            DBG3G("end, not find\n");
            return -1;
        }
        *slash = '\0';
    }
}

int modem_is_exist_tty(modem_t *mdm)
{
    if (!mdm)
        return 0;
    for (const char *entry : mdm->priv->tty_cache) {
        const char *part = strstr(entry, "tty");
        if (!part)
            return 0;
        if (access(lib3g_pathf("%s/%s", SYS_CLASS_TTY, part), F_OK) == 0 &&
            lib3g_is_support_at_cmd(entry))
            return 1;
    }
    return 0;
}

int modem_phone_init(modem_t *mdm)
{
    if (mdm && mdm->mngr && mdm->mngr->at)
        at_do_cmd(mdm->mngr->at, AT_PHONE_INIT, 0, -1, nullptr, 0);
    return 0;
}

int modem_get_serial_id(modem_t *mdm, int *vendor, int *product)
{
    if (!mdm)
        return -1;
    if (mdm->status != 1)
        modem_search(mdm);
    if (vendor)
        *vendor = mdm->idVendor;
    if (product)
        *product = mdm->idProduct;
    return 0;
}

// ---- interrupt endpoint of a port

namespace {

// The link target of the tty's sysfs entry, from its first '.', cut at the
// first line end. Read with readlink(): the tty name never reaches a shell.
int tty_link_target(const char *tty, int sublevel, char *out, size_t size)
{
    lib3g_path_t link = sublevel < 22 ? lib3g_pathf("/sys/class/tty/%s/device", tty)
                                      : lib3g_pathf("/sys/class/tty/%s", tty);
    char target[512];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return -1;
    target[n] = '\0';
    const char *dot = strchr(target, '.');
    if (!dot)
        return -1;
    lib3g_copy(out, size, dot);
    out[strcspn(out, "\n\r")] = '\0';
    return 0;
}

int endpoint_is_interrupt(const char *dir, const char *entry)
{
    char type[13];
    memset(type, 0, sizeof type);
    char path[900];
    lib3g_fmt(path, sizeof path, "%s/%s/type", dir, entry);
    if (lib3g_read_file(path, type, 12) != 0)
        return 0;
    return strstr(type, "Interrupt") != nullptr;
}

}  // namespace

int lib3g_have_int_ep(const char *tty_path)
{
    if (!tty_path)
        return 0;
    const char *slash = strrchr(tty_path, '/');
    if (!slash)
        return 0;
    const char *tty = slash + 1;
    int major = 0, minor = 0, sublevel = 0;
    lib3g_get_kernel_ver(&major, &minor, &sublevel, nullptr, 0);

    char target[512];
    if (tty_link_target(tty, sublevel, target, sizeof target) != 0)
        return 0;

    // Endpoint directory. It is not cut to a fixed width: a cut path would
    // name a missing directory and be taken for an unplug.
    char epdir[600];
    if (sublevel < 22) {
        const char *dev = strstr(target, "devices");
        if (!dev)
            return 0;
        lib3g_fmt(epdir, sizeof epdir, "/sys/%s/..", dev);
    } else {
        lib3g_fmt(epdir, sizeof epdir, "/sys/class/tty/%s/../../../usb_endpoint", target);
    }

    DIR *d = opendir(lib3g_path(epdir));
    if (!d) {
        DBG3G("%s is gone, the dongle has left\n", epdir);
        lib3g_send_mobile_msg(CDMG_DAEMON_PATH, "hotunplug");
        return 0;
    }
    int found = 0;
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        if (sublevel < 22 && !strstr(e->d_name, "usb_endpoint:"))
            continue;
        if (endpoint_is_interrupt(epdir, e->d_name)) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
}
