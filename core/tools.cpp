// Command-line tools over the library: `reg` runs a pattern expression,
// `sg_set` sends one SCSI command block to a SCSI generic device.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "framework/cdmg.h"
#include "lib/eject.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/reg.h"

// Two command-line tools that print their result to stdout and return early when __cdmg_fork
// reports the command as sent. One runs a pattern over a text and prints both with the result; the
// other parses hex bytes, checks the device, sends them as one SCSI command and can then reread
// the partitions.
CDMG_HANDLER(reg)
{
    (void)reply;
    (void)rsize;
    if (__cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) == CDMG_FORK_SENT)
        return 0;
    if (argc < 3)
        return 0;
    static char text[LIB3G_REG_MAX + 1], prog[LIB3G_REG_MAX + 1], res[LIB3G_REG_MAX + 1];
    lib3g_copy(text, argv[1]);
    lib3g_copy(prog, argv[2]);
    memset(res, 0, sizeof res);
    printf("str:\t%s\n", text);
    printf("pattn:\t%s\n", prog);
    lib3g_reg_exec(text, prog, res, LIB3G_REG_MAX);
    printf("ret:\t%s\n", res);
    fflush(stdout);
    return 0;
}

CDMG_HANDLER(sg_set)
{
    (void)reply;
    (void)rsize;
    if (__cdmg_fork(argc, argv, 0, nullptr, nullptr, is_get) == CDMG_FORK_SENT)
        return 0;
    char cmdtext[32] = "";
    cdmg_get_arg(argv, "cmd", cmdtext, sizeof cmdtext);
    unsigned char block[16];
    int len = 0;
    char *save = nullptr;
    // Up to 16 hex bytes are taken, each cut to its low 8 bits: "12,0,1ff" gives 12 00 ff and len
    // 3.
    for (char *p = strtok_r(cmdtext, ",", &save); p && len < (int)sizeof block;
         p = strtok_r(nullptr, ",", &save))
        block[len++] = (unsigned char)(strtoul(p, nullptr, 16) & 0xff);

    char dev[128] = "/dev/sg1";
    if (!cdmg_get_arg(argv, "dev", dev, sizeof dev) || !dev[0])
        lib3g_copy(dev, "/dev/sg1");
    char flag[8];
    int update = cdmg_get_arg(argv, "update_partion", flag, sizeof flag);

    int fd = open(lib3g_path(dev), O_RDWR | O_NONBLOCK);
    // Descriptor 0 counts as a failure as well, but it is open and has to be closed.
    if (fd <= 0) {
        if (fd == 0)
            close(fd);
        printf("open error\n");
        fflush(stdout);
        return -1;
    }
    if (lib3g_sg_version_ok(fd) != 0) {
        printf("not a sg device or old sg driver\n");
        fflush(stdout);
        close(fd);
        return -1;
    }
    int r = 0;
    if (len > 0)
        r = lib3g_scsi_sg_set_cmd(fd, len, block);
    // Only the option's presence counts. Without cmd, r is still 0 and the partitions are reread;
    // after a failed command they are not.
    if (update && r == 0)
        r = lib3g_reread_partitions(fd);
    close(fd);
    if (r != 0)
        return -1;
    printf("OK\n");
    fflush(stdout);
    return 0;
}
