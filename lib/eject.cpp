#include "lib/eject.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <dirent.h>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/util.h"

static const char CELLD_UNIT[] = "3g-lib-eject";

namespace {

// Gives the variadic ioctl a fixed signature, so that it can be held in the function pointer
// below.
int system_ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }

// The order matters: a drive whose medium is locked can refuse the eject, so removal is allowed
// first.
const unsigned char g_eject_seq[3][6] = {
    {0x1e, 0, 0, 0, 0, 0},  // PREVENT ALLOW MEDIUM REMOVAL: allow
    {0x1b, 0, 0, 0, 1, 0},  // START STOP UNIT: start
    {0x1b, 0, 0, 0, 2, 0},  // START STOP UNIT: eject
};

}  // namespace

lib3g_eject_ioctl_t lib3g_eject_ioctl = system_ioctl;

// The sg driver packs its version into one number, 3.5.36 being 30536, so this asks for version
// 3.0.0 or later, the one with the sg_io_hdr_t interface used below.
int lib3g_sg_version_ok(int fd)
{
    int version = 0;
    return lib3g_eject_ioctl(fd, SG_GET_VERSION_NUM, &version) < 0 || version < 30000 ? -1 : 0;
}

int lib3g_reread_partitions(int fd) { return lib3g_eject_ioctl(fd, BLKRRPART, nullptr); }

// Sends one command that moves no data. 0 means that the ioctl was accepted; the SCSI status and
// the sense bytes stay in the local header and are not handed to the caller.
int lib3g_scsi_sg_set_cmd(int fd, int len, const unsigned char *cmd)
{
    unsigned char sense[128];
    memset(sense, 0, sizeof sense);
    sg_io_hdr_t h;
    memset(&h, 0, sizeof h);
    // The sg interface requires this letter in a version 3 header.
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_NONE;
    h.cmd_len = (unsigned char)len;
    h.mx_sb_len = sizeof sense;
    h.dxfer_len = 0;
    h.dxferp = nullptr;
    h.cmdp = const_cast<unsigned char *>(cmd);
    h.sbp = sense;
    // In milliseconds, so a command may take 30 seconds.
    h.timeout = 30000;
    if (lib3g_debug_on(LIB3G_DEBUG_3G)) {
        printf("Send cmd:[");
        for (int i = 0; i < len; i++)
            printf("0x%02x ", cmd[i]);
        printf("]\n");
        fflush(stdout);
    }
    if (lib3g_eject_ioctl(fd, SG_IO, &h) < 0) {
        DBG3G("SG_IO error::%s\n", strerror(errno));
        return -1;
    }
    return 0;
}

int eject_scsi(int fd)
{
    // A failed version check is only logged; the commands are tried anyway and their own result
    // decides.
    if (lib3g_sg_version_ok(fd) != 0)
        DBG3G("not a sg device or old sg driver\n");
    for (const unsigned char *block : g_eject_seq) {
        if (lib3g_scsi_sg_set_cmd(fd, 6, block) != 0) {
            DBG3G("do SG_IO error\n");
            return -1;
        }
    }
    // Makes the kernel look at the device again after the medium has changed. Its result does not
    // affect the return value.
    lib3g_reread_partitions(fd);
    return 0;
}

// Close wins over toggle when both flags are set. Toggle closes the tray only if the drive reports
// it open; any other status, or a failed query, leads to an eject.
void eject_cdrom(int flags, int fd)
{
    unsigned long req = CDROMEJECT;
    if (flags & LIB3G_EJECT_CDROM_CLOSE)
        req = CDROMCLOSETRAY;
    else if ((flags & LIB3G_EJECT_CDROM_TOGGLE) &&
             lib3g_eject_ioctl(fd, CDROM_DRIVE_STATUS, (void *)(long)CDSL_CURRENT) == CDS_TRAY_OPEN)
        req = CDROMCLOSETRAY;
    if (lib3g_eject_ioctl(fd, req, nullptr) < 0)
        DBG3G("do CDROM cmd %d ::%s\n", (int)req, strerror(errno));
}

// Returns 0 once dev could be opened; how the eject itself went is only logged. The sr0 node is
// made first if it is absent, whichever device is asked for and even when dev is NULL.
int lib3g_eject(const char *dev, int action)
{
    static const char sr0[] = "/var/dev/sr0";
    struct stat st;
    if (stat(lib3g_path(sr0), &st) != 0) {
        lib3g_path_t real = lib3g_path(sr0);
        const char *mk[] = {"mknod", "-m", "600", real, "b", "11", "0", nullptr};
        lib3g_spawn_wait(mk);
        // Success is judged by whether the node now exists, not by the exit status of mknod.
        if (stat(real, &st) != 0) {
            DBG3G("do mknod failse:%s\n", strerror(errno));
            return -1;
        }
    }
    if (!dev)
        return -1;
    // O_NONBLOCK lets a CD-ROM drive be opened even when it holds no medium.
    int fd = open(lib3g_path(dev), O_RDONLY | O_NONBLOCK);
    if (fd < 0) {
        DBG3G("open[%s]:%s\n", dev, strerror(errno));
        return -1;
    }
    if (action == LIB3G_EJECT_SCSI)
        eject_scsi(fd);
    else
        eject_cdrom(action, fd);
    close(fd);
    return 0;
}

// ---------------------------------------------------------------------------
// The SCSI nodes of a USB storage device.

namespace {

// A kernel device name such as "sg1" or "sr0": kind, then digits.
bool is_node_name(const char *name, const char *kind)
{
    size_t k = strlen(kind);
    // At least one digit must follow the kind: "sr0" passes, "sr" and "sg1a" do not. The length
    // limit lets the name fit a 16-byte buffer with its NUL.
    return !strncmp(name, kind, k) && name[k] && strspn(name + k, "0123456789") == strlen(name + k) &&
           strlen(name) < 16;
}

struct scsi_search_t {
    const char *cls, *kind;
    char *found;
    size_t size;
    char *name;
    size_t name_size;
};

int scsi_found(scsi_search_t *s, const char *path, const char *name)
{
    lib3g_copy(s->found, s->size, path);
    lib3g_copy(s->name, s->name_size, name);
    return LIB3G_WALK_FOUND;
}

// In the class folder: the node itself ("sg1").
int scsi_node_visit(void *arg, const char *path, const char *name, const struct stat *)
{
    auto *s = static_cast<scsi_search_t *>(arg);
    return is_node_name(name, s->kind) ? scsi_found(s, path, name) : LIB3G_WALK_PAST;
}

// "<class>:<kind>N" (before 2.6.26), or the folder "<class>" that holds
// "<kind>N" (2.6.26 on); any other folder is searched further.
int scsi_visit(void *arg, const char *path, const char *name, const struct stat *st)
{
    auto *s = static_cast<scsi_search_t *>(arg);
    size_t cl = strlen(s->cls);
    if (!strncmp(name, s->cls, cl) && name[cl] == ':' && is_node_name(name + cl + 1, s->kind))
        return scsi_found(s, path, name + cl + 1);
    if (!S_ISDIR(st->st_mode) || strcmp(name, s->cls))
        return LIB3G_WALK_ON;
    return lib3g_walk(path, 0, scsi_node_visit, s) == 0 ? LIB3G_WALK_FOUND : LIB3G_WALK_PAST;
}

// Below dir (depth folders at most, links not followed), the SCSI node of
// kind: "<class>/<kind>N" (2.6.26 on) or "<class>:<kind>N" (before). 0 with
// its folder and name, -1 when there is none.
int find_scsi_node(const char *dir, const char *cls, const char *kind, int depth, char *found,
                   size_t size, char *name, size_t name_size)
{
    scsi_search_t s = {cls, kind, found, size, name, name_size};
    return lib3g_walk(dir, depth, scsi_visit, &s);
}

}  // namespace

int lib3g_usb_scsi_dev(const char *vendor, const char *product, const char *kind, char *name,
                       int name_size, int *major, int *minor)
{
    if (!vendor || !product || !kind || !name || name_size < 1)
        return -1;
    name[0] = '\0';
    const char *cls = !strcmp(kind, "sg") ? "scsi_generic" : !strcmp(kind, "sr") ? "block" : nullptr;
    if (!cls)
        return -1;
    unsigned vid = (unsigned)strtoul(vendor, nullptr, 16), pid = (unsigned)strtoul(product, nullptr, 16);
    DIR *d = opendir(lib3g_path(LIB3G_USB_SYSFS));
    if (!d)
        return -1;
    int r = -1;
    while (r < 0) {
        struct dirent *e = readdir(d);
        if (!e)
            break;
        if (e->d_name[0] == '.' || strchr(e->d_name, ':'))
            continue;
        char dev[300];
        lib3g_fmt(dev, sizeof dev, "%s/%s", LIB3G_USB_SYSFS, e->d_name);
        if (lib3g_sysfs_hex(dev, "idVendor", 0x10000) != vid || lib3g_sysfs_hex(dev, "idProduct", 0x10000) != pid)
            continue;
        // Its interfaces ("1-1:1.0") hold host<N>/target<N>:0:0/<N>:0:0:0.
        DIR *ifs = opendir(lib3g_path(dev));
        size_t len = strlen(e->d_name);
        while (ifs && r < 0) {
            struct dirent *i = readdir(ifs);
            if (!i)
                break;
            if (strncmp(i->d_name, e->d_name, len) || i->d_name[len] != ':')
                continue;
            char iface[400], found[512];
            lib3g_fmt(iface, sizeof iface, "%s/%s", dev, i->d_name);
            if (find_scsi_node(iface, cls, kind, 3, found, sizeof found, name, (size_t)name_size) < 0)
                continue;
            char numbers[32] = "";
            char path[540];
            lib3g_fmt(path, sizeof path, "%s/dev", found);
            int a = -1, b = -1;
            if (lib3g_read_file(path, numbers, sizeof numbers - 1) == 0 &&
                sscanf(numbers, "%d:%d", &a, &b) == 2 && a >= 0 && b >= 0) {
                *major = a;
                *minor = b;
                r = 0;
            }
        }
        if (ifs)
            closedir(ifs);
    }
    closedir(d);
    if (r < 0)
        name[0] = '\0';
    return r;
}

int lib3g_usb_scsi_node(const char *vendor, const char *product, const char *kind, char *node,
                        int node_size)
{
    char name[16];
    int major = 0, minor = 0;
    if (!node || node_size < 1 || lib3g_usb_scsi_dev(vendor, product, kind, name, sizeof name, &major, &minor) < 0)
        return -1;
    lib3g_fmt(node, (size_t)node_size, "/var/dev/%s", name);
    lib3g_path_t real = lib3g_path(node);
    char ma[12], mi[12];
    lib3g_fmt(ma, sizeof ma, "%d", major);
    lib3g_fmt(mi, sizeof mi, "%d", minor);
    // A node of that name from another device may be left over: made anew.
    unlink(real);
    // sg nodes are character devices and sr nodes block devices. For sg1 with numbers 21:1 the
    // arguments end in c 21 1.
    const char *mk[] = {"mknod", "-m", "600", real, kind[1] == 'g' ? "c" : "b", ma, mi, nullptr};
    lib3g_spawn_wait(mk);
    struct stat st;
    // The old node was unlinked above, so a node found here is the new one.
    if (stat(real, &st) != 0) {
        DBG3G("could not make %s\n", node);
        return -1;
    }
    return 0;
}
