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
#include "switch/switch.h"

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
    if (lib3g_sysfs_attr(p->dev_path, "manufacturer", p->manufacturer, sizeof p->manufacturer) < 0)
        DBG3G("read dev manufacturer error path:%s\n", p->dev_path);
    if (lib3g_sysfs_attr(p->dev_path, "product", p->product, sizeof p->product) < 0)
        DBG3G("read dev product error path:%s\n", p->dev_path);
    mdm->idProduct = (int)lib3g_sysfs_hex(p->dev_path, "idProduct", 0);
    mdm->idVendor = (int)lib3g_sysfs_hex(p->dev_path, "idVendor", 0);
    return 0;
}

// ---- which ttys belong to the dongle

namespace {

// The USB device of the last hotplug event ("/sys/devices/.../1-1"), empty
// when the event named none.
char g_modem_usb_dev[256];

// The tty's place in the device tree ("/sys/devices/.../1-1:1.0/ttyUSB0...")
// as its /sys/class/tty link shows it in this kernel's layout; unknown: the
// layout taken when the kernel version cannot be read. Read with readlink():
// the tty name never reaches a shell.
int tty_dev_path(const char *tty, int unknown, char *out, size_t size)
{
    lib3g_path_t link = lib3g_sysfs_tty_links(unknown) ? lib3g_pathf("%s/%s", SYS_CLASS_TTY, tty)
                                                       : lib3g_pathf("%s/%s/device", SYS_CLASS_TTY, tty);
    char target[512];
    ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0)
        return -1;
    target[n] = '\0';
    target[strcspn(target, "\r\n")] = '\0';
    const char *dev = strstr(target, "devices/");
    if (!dev || strstr(dev, "/../"))
        return -1;
    lib3g_fmt(out, size, "/sys/%s", dev);
    return 0;
}

// 1 for the name of a USB interface: "<bus>-<port>[.<port>...]:<config>.<number>"
// ("2-1.3:1.0"); a PCI address ("0000:00:1d.0") is none.
int is_usb_iface(const char *name)
{
    size_t bus = strspn(name, "0123456789");
    if (!bus || name[bus] != '-')
        return 0;
    const char *colon = strchr(name, ':');
    if (!colon || strspn(name + bus + 1, "0123456789.") != (size_t)(colon - name - bus - 1))
        return 0;
    const char *cfg = colon + 1;
    size_t c = strspn(cfg, "0123456789");
    return c && cfg[c] == '.' && cfg[c + 1] && strspn(cfg + c + 1, "0123456789") == strlen(cfg + c + 1);
}

// The USB interface directory in a device-tree path: the path up to its
// last part that names one ("2-1:1.0"). -1 when there is none.
int iface_of(const char *path, char *out, size_t size)
{
    lib3g_copy(out, size, path);
    for (;;) {
        char *slash = strrchr(out, '/');
        if (!slash || slash == out)
            return -1;
        if (is_usb_iface(slash + 1))
            return 0;
        *slash = '\0';
    }
}

// The drivers of USB modem interfaces. A tty of another USB serial driver
// (a GPS on pl2303, a console cable on ftdi_sio or cp210x) is no modem.
int is_modem_driver(const char *driver)
{
    static constexpr const char *names[] = {"option", "qcserial", "sierra", "usbserial_generic",
                                            "usbserial", "cdc_acm", "3g_modem", "user_usb_modem"};
    for (const char *n : names)
        if (!strcmp(driver, n))
            return 1;
    return 0;
}

// The ids of a USB device folder. 0, or -1 (no vendor id: none read).
int dev_ids(const char *dev_dir, unsigned *vid, unsigned *pid)
{
    *vid = lib3g_sysfs_hex(dev_dir, "idVendor", 0);
    *pid = lib3g_sysfs_hex(dev_dir, "idProduct", 0);
    return *vid ? 0 : -1;
}

// 1 when the device's ids are in an id list file ("(VID,PID)", "(VID,*)",
// and with any "(*,*)"); 0 also when the file or the ids cannot be read.
int ids_listed(const char *file, const char *dev_dir, int any)
{
    static char raw[8192], norm[8192];
    memset(raw, 0, sizeof raw);
    if (lib3g_read_file(file, raw, sizeof raw - 1) < 0)
        return 0;
    lib3g_ids_norm(raw, norm, sizeof norm);
    if (any && strstr(norm, "(*,*)"))
        return 1;
    unsigned vid, pid;
    if (dev_ids(dev_dir, &vid, &pid) < 0)
        return 0;
    return lib3g_ids_has(norm, vid, pid, 1);
}

// 1 when a cdc_acm device is known to be a modem (see MODEM_ACM_FILE).
int acm_is_modem(const char *dev_dir)
{
    unsigned vid, pid;
    return ids_listed(MODEM_ACM_FILE, dev_dir, 1) || ids_listed(MODEM_ID_FILE, dev_dir, 0) ||
           (dev_ids(dev_dir, &vid, &pid) == 0 && switch_ids_are_modem(vid, pid));
}

}  // namespace

int modem_tty_is_dongle(const char *tty)
{
    char path[512], iface[512], dev[512];
    if (tty_dev_path(tty, 1, path, sizeof path) < 0 || iface_of(path, iface, sizeof iface) < 0) {
        // Not under a USB interface as far as this kernel shows: nothing to
        // tell it apart by.
        return !g_modem_usb_dev[0];
    }
    lib3g_copy(dev, sizeof dev, iface);
    *strrchr(dev, '/') = '\0';
    size_t want = strlen(g_modem_usb_dev);
    if (want && (strncmp(dev, g_modem_usb_dev, want) != 0 || (dev[want] && dev[want] != '/'))) {
        DBG3G("%s is not on the plugged device %s\n", tty, g_modem_usb_dev);
        return 0;
    }
    if (ids_listed(MODEM_EXCLUDE_FILE, dev, 0)) {
        DBG3G("%s: the device's ids are excluded\n", tty);
        return 0;
    }
    char base[256];
    if (lib3g_sysfs_link_name(iface, "driver", base, sizeof base) < 0)
        return 1;  // no driver shown (old kernels): as before, probed
    if (!is_modem_driver(base)) {
        DBG3G("%s belongs to driver %s, no modem\n", tty, base);
        return 0;
    }
    if (!strcmp(base, "cdc_acm") && !acm_is_modem(dev)) {
        DBG3G("%s: cdc_acm device not known as a modem\n", tty);
        return 0;
    }
    return 1;
}

int modem_set_usb_device(const char *devpath)
{
    g_modem_usb_dev[0] = '\0';
    if (!devpath || !devpath[0])
        return 0;
    // The kernel's DEVPATH leaves out the mount point of sysfs.
    char path[256];
    lib3g_fmt(path, sizeof path, "%s%s", strncmp(devpath, "/sys/", 5) ? "/sys" : "", devpath);
    size_t n = strlen(path);
    while (n > 1 && path[n - 1] == '/')
        path[--n] = '\0';
    if (strstr(path, "/..") || strncmp(path, "/sys/devices/", 13) || strlen(devpath) >= 240) {
        DBG3G("refused devpath %s\n", devpath);
        return -1;
    }
    // A path at or below an interface (".../2-1:1.0/ttyUSB0/tty/ttyUSB0")
    // stands for the interface's device.
    char iface[256];
    if (iface_of(path, iface, sizeof iface) == 0) {
        *strrchr(iface, '/') = '\0';
        lib3g_copy(path, iface);
    }
    lib3g_copy(g_modem_usb_dev, path);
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
        if (!modem_tty_is_dongle(name))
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
    // Product id 0000 is a real one (Alcatel's X200 switches to 1bbb:0000);
    // vendor 0000 is never given out.
    if (scan_ttys(mdm) == 0 && mdm->idVendor) {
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
    char search[512];
    if (tty_dev_path(tty, 1, search, sizeof search) < 0)
        return -1;
    const size_t devices_end = strlen("/sys/devices");
    for (;;) {
        if (access(lib3g_pathf("%s/manufacturer", search), F_OK) == 0) {
            lib3g_copy(out, (size_t)size, search);
            return 0;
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

// 1 when an entry of dir whose name starts with prefix ("" for all) is an
// interrupt endpoint; 0 otherwise, also when dir is missing.
int dir_has_int_ep(const char *dir, const char *prefix)
{
    DIR *d = opendir(lib3g_path(dir));
    if (!d)
        return 0;
    int found = 0;
    size_t n = strlen(prefix);
    while (struct dirent *e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, ".."))
            continue;
        if (!strncmp(e->d_name, prefix, n) && endpoint_is_interrupt(dir, e->d_name)) {
            found = 1;
            break;
        }
    }
    closedir(d);
    return found;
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
    // Before 2.6.22 the tty's device is the port below the interface and
    // the endpoints are "usb_endpoint:<name>" entries of the interface. Since
    // then the interface shows "ep_<address>" folders (2.6.24 on, the only
    // kind since 2.6.32) and, up to 2.6.31, a "usb_endpoint" folder.
    int links = lib3g_sysfs_tty_links(0);
    char path[512];
    if (tty_dev_path(tty, 0, path, sizeof path) != 0)
        return 0;
    char iface[512];
    if (links) {
        if (iface_of(path, iface, sizeof iface) != 0)
            return 0;
    } else {
        lib3g_fmt(iface, sizeof iface, "%s/..", path);
    }
    // Only the interface's own folder going away means the dongle has left;
    // an endpoint folder this kernel does not have is no unplug.
    DIR *d = opendir(lib3g_path(iface));
    if (!d) {
        DBG3G("%s is gone, the dongle has left\n", iface);
        lib3g_send_mobile_msg(CDMG_DAEMON_PATH, "hotunplug");
        return 0;
    }
    closedir(d);
    if (!links)
        return dir_has_int_ep(iface, "usb_endpoint:");
    char old[560];
    lib3g_fmt(old, sizeof old, "%s/usb_endpoint", iface);
    return dir_has_int_ep(iface, "ep_") || dir_has_int_ep(old, "");
}
