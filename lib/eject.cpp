#include "lib/eject.h"

#include <cerrno>
#include <climits>
#include <cstdio>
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

int system_ioctl(int fd, unsigned long request, void *arg) { return ioctl(fd, request, arg); }

const unsigned char g_eject_seq[3][6] = {
    {0x1e, 0, 0, 0, 0, 0},  // PREVENT ALLOW MEDIUM REMOVAL: allow
    {0x1b, 0, 0, 0, 1, 0},  // START STOP UNIT: start
    {0x1b, 0, 0, 0, 2, 0},  // START STOP UNIT: eject
};

}  // namespace

lib3g_eject_ioctl_t lib3g_eject_ioctl = system_ioctl;

int lib3g_sg_version_ok(int fd)
{
    int version = 0;
    return lib3g_eject_ioctl(fd, SG_GET_VERSION_NUM, &version) < 0 || version < 30000 ? -1 : 0;
}

int lib3g_reread_partitions(int fd) { return lib3g_eject_ioctl(fd, BLKRRPART, nullptr); }

int lib3g_scsi_sg_set_cmd(int fd, int len, const unsigned char *cmd)
{
    unsigned char sense[128];
    memset(sense, 0, sizeof sense);
    sg_io_hdr_t h;
    memset(&h, 0, sizeof h);
    h.interface_id = 'S';
    h.dxfer_direction = SG_DXFER_NONE;
    h.cmd_len = (unsigned char)len;
    h.mx_sb_len = sizeof sense;
    h.dxfer_len = 0;
    h.dxferp = nullptr;
    h.cmdp = const_cast<unsigned char *>(cmd);
    h.sbp = sense;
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
    if (lib3g_sg_version_ok(fd) != 0)
        DBG3G("not a sg device or old sg driver\n");
    for (const unsigned char *block : g_eject_seq) {
        if (lib3g_scsi_sg_set_cmd(fd, 6, block) != 0) {
            DBG3G("do SG_IO error\n");
            return -1;
        }
    }
    lib3g_reread_partitions(fd);
    return 0;
}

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

int lib3g_eject(const char *dev, int action)
{
    static const char sr0[] = "/var/dev/sr0";
    struct stat st;
    if (stat(lib3g_path(sr0), &st) != 0) {
        lib3g_path_t real = lib3g_path(sr0);
        const char *mk[] = {"mknod", "-m", "600", real, "b", "11", "0", nullptr};
        lib3g_spawn_wait(mk);
        if (stat(real, &st) != 0) {
            DBG3G("do mknod failse:%s\n", strerror(errno));
            return -1;
        }
    }
    if (!dev)
        return -1;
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
