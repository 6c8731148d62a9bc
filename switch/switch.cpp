// Switching dongles from storage mode to modem mode.
//
// For each dongle to switch: look its default ids up in the switch
// configuration files, write the record to the switch file and run the
// record's method in a child with a time limit; a dongle still in storage
// mode afterwards gets the built-in default methods, and a modem that no
// driver took has its ids handed to the serial driver.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/mngr.h"
#include "core/proc.h"
#include "framework/cdmg.h"
#include "lib/diag.h"
#include "lib/eject.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/reg.h"
#include "lib/util.h"
#include "modem/modem.h"
#include "switch/internal.h"

// Carries a switch from the choice of a dongle to a child process with a time limit.
// switch_mngr_switch_for_modem puts each dongle through the filter and the loop count;
// switch_device then runs the command __usbswitch, whose handler calls switch_mngr_switch, and
// do_switch starts the method. Two things are shared on the way and must be set before the child
// starts: SWITCH_FILE, which holds the record, and g_sw_target, which names the dongle.
// switch_mngr_switch_fixup goes straight to __do_switch with methods of its own.
static const char CELLD_UNIT[] = "celld-switch";

namespace {
unsigned real_sleep(unsigned seconds)
{
    cdmg_sleep_ms(1000L * seconds);
    return 0;
}
}  // namespace

unsigned (*sw_sleep_hook)(unsigned seconds) = real_sleep;

switch_mngr_t *switch_mngr_new(mngr_t *root)
{
    switch_mngr_t *sw = static_cast<switch_mngr_t *>(calloc(1, sizeof(switch_mngr_t)));
    if (!sw)
        return nullptr;
    sw->mngr = root;
    switch_mngr_init(sw);
    return sw;
}

void switch_mngr_init(switch_mngr_t *sw)
{
    if (!sw)
        return;
    mngr_t *root = sw->mngr;
    memset(sw, 0, sizeof *sw);
    sw->mngr = root;
}

// Clears the root's pointer if it leads to this object, so that it does not dangle; a different
// switch object set there is left alone.
void switch_mngr_free(switch_mngr_t *sw)
{
    if (!sw)
        return;
    if (sw->mngr && sw->mngr->sw == sw)
        sw->mngr->sw = nullptr;
    free(sw);
}

// ---------------------------------------------------------------------------
// Methods and their time limits.

namespace {

// The usb_modeswitch method: the child becomes usb_modeswitch, its output
// on the console.
void method_usb_modeswitch(const char *file)
{
    lib3g_path_t real = lib3g_path(file ? file : SWITCH_FILE);
    int fd = lib3g_console_fd();
    if (fd >= 0) {
        dup2(fd, STDIN_FILENO);
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
    }
    const char *argv[6];
    int n = 0;
    argv[n++] = "usb_modeswitch";
    if (!lib3g_debug_on(LIB3G_DEBUG_3G))
        argv[n++] = "-Q";
    argv[n++] = "-c";
    argv[n++] = real;
    argv[n] = nullptr;
    execvp(argv[0], const_cast<char *const *>(argv));
    DBG3G("could not exec %s", argv[0]);
    // Reached only when execvp fails. _exit skips the exit handlers and stdio buffers that the
    // child copied from its parent.
    _exit(99);
}

// The dongle being switched: its own CD-ROM and SCSI generic nodes are
// taken from sysfs, so that a USB disk or a second CD-ROM on the router is
// never sent the switch. Without them (sysfs shows none) the first of each
// is taken, as on the old router.
sw_usb_ids_t g_sw_target;

void method_eject(const char *file)
{
    (void)file;
    char node[64];
    if (lib3g_usb_scsi_node(g_sw_target.vendor, g_sw_target.product, "sr", node, sizeof node) < 0)
        lib3g_copy(node, "/var/dev/sr0");
    DBG3G("eject %s", node);
    lib3g_eject(node, LIB3G_EJECT_SCSI);
}

void method_sg(const char *file)
{
    char opts[200];
    lib3g_fmt(opts, sizeof opts, "--file=%s", file ? file : SWITCH_FILE);
    char node[64];
    if (lib3g_usb_scsi_node(g_sw_target.vendor, g_sw_target.product, "sg", node, sizeof node) == 0)
        lib3g_fmt_append(opts, sizeof opts, " --dev=%s", node);
    cdmg_run_cmd("switch_by_sg", opts);
}

struct mode_method_t {
    sw_method_t method;
    int limit_s;
};

// Indexed by mode, so the order must follow the SWITCH_MODE_ values; do_switch brings a mode
// outside the table back to SWITCH_MODE_NORMAL.
constexpr mode_method_t mode_methods[] = {
    {method_usb_modeswitch, 7},  // SWITCH_MODE_NORMAL
    {method_eject, 5},           // SWITCH_MODE_EJECT
    {method_sg, 5},              // SWITCH_MODE_SG
};

// The child's end, without the SIGCHLD handler taking it away: 1 ended
// (and reaped), 0 still running.
int child_ended(int pid)
{
    int st;
    int r = waitpid(pid, &st, WNOHANG);
    // ECHILD means that there is no such child left to wait for, so it counts as ended. After any
    // other error the caller goes on polling until its limit.
    return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

// Returns 0 when the child ended in time, whatever its exit status, and -1 when it could not be
// started or had to be stopped. Whether the dongle really switched is for the callers to find out.
int __do_switch(int limit_s, sw_method_t method, const char *file)
{
    // SIGCHLD stays blocked while the method runs, so that this function
    // and not the handler collects the child.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGCHLD);
    sigprocmask(SIG_BLOCK, &block, &old);
    int pid = mngr_task_start(nullptr);
    if (pid < 0) {
        DBG3G("can not create sub process");
        sigprocmask(SIG_SETMASK, &old, nullptr);
        return -1;
    }
    if (pid == 0) {
        // The child restores the old mask first, because a program started by exec inherits it and
        // would run with SIGCHLD blocked.
        sigprocmask(SIG_SETMASK, &old, nullptr);
        method(file);
        _exit(0);
    }
    int ended = 0;
    // Looks every 50 ms: a limit of 7 s makes 140 sleeps, with one last look after them.
    for (long waited = 0; !(ended = child_ended(pid)) && waited < 1000L * limit_s; waited += 50)
        cdmg_sleep_ms(50);
    if (!ended) {
        DBG3G("switching time out kill it");
        lib3g_kill(pid, SIGTERM);
        // After SIGTERM the child has 20 rounds of 50 ms, one second, to end. After SIGKILL the
        // blocking waitpid reaps it, so no zombie stays behind.
        for (int i = 0; i < 20 && !(ended = child_ended(pid)); i++)
            cdmg_sleep_ms(50);
        if (!ended) {
            lib3g_kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        // A child that ended on SIGTERM has set this to 1, but it ran out of time, so the result
        // must still be -1.
        ended = 0;
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return ended ? 0 : -1;
}

// Call it before __do_switch: the child works on its own copy of g_sw_target, taken when it
// starts. Null ids become empty texts.
void sw_set_target(const char *vendor, const char *product)
{
    lib3g_copy(g_sw_target.vendor, vendor ? vendor : "");
    lib3g_copy(g_sw_target.product, product ? product : "");
}

int do_switch(switch_mngr_t *sw, const char *switch_file)
{
    int mode = switch_mngr_get_switch_mode(sw, switch_file);
    if (mode < 0 || mode > SWITCH_MODE_SG)
        mode = SWITCH_MODE_NORMAL;
    DBG3G("switch %s by mode %d", switch_file, mode);
    return __do_switch(mode_methods[mode].limit_s, mode_methods[mode].method, switch_file);
}

// ---------------------------------------------------------------------------
// One dongle.

int switch_mngr_switch(switch_mngr_t *sw, int argc, char **argv)
{
    (void)argc;
    char vid[SW_ID_SIZE], pid[SW_ID_SIZE];
    if (!cdmg_get_arg(argv, "vid", vid, sizeof vid) || !cdmg_get_arg(argv, "pid", pid, sizeof pid))
        return 0;
    // The special file is asked first, and a match there keeps the reference file from replacing
    // the record in SWITCH_FILE.
    static constexpr const char *files[] = {SWITCH_SPECIAL_FILE, SWITCH_REFERENCE_FILE};
    bool found = false;
    for (const char *cfg : files)
        if (!found && usb_search_and_product_cfg(cfg, SWITCH_FILE, vid, pid) == 1)
            found = true;
    if (!found) {
        DBG3G("can not find cfg idV=%s, idP=%s at file %s", vid, pid, SWITCH_REFERENCE_FILE);
        return 0;
    }
    sw_set_target(vid, pid);
    do_switch(sw, SWITCH_FILE);
    return 0;
}

// Returns 0 only when the modem search finds a modem with these same ids. Without a modem object
// or a find the answer is 1, so switching goes ahead. The ids are compared as numbers: "12D1" and
// "12d1" are both 4817.
int is_need_switch(mngr_t *root, const char *vendor, const char *product)
{
    modem_t *mdm = root ? root->mdm : nullptr;
    if (!mdm || modem_search(mdm) < 0)
        return 1;
    if (mdm->idVendor == (int)strtol(vendor, nullptr, 16) &&
        mdm->idProduct == (int)strtol(product, nullptr, 16)) {
        DBG3G("USB dongle been supported!!,  not need to check");
        return 0;
    }
    return 1;
}

// Makes at most two tries. Each waits 3 s after the command and ends the loop if no storage device
// is left. Otherwise is_need_switch is asked again, and the second try starts 2 s later.
void switch_device(mngr_t *root, const char *vendor, const char *product)
{
    for (int attempt = 0; attempt < 2 && is_need_switch(root, vendor, product); attempt++) {
        if (attempt)
            sw_sleep_hook(2);
        char opts[2 * SW_ID_SIZE + 16];
        lib3g_fmt(opts, sizeof opts, "--vid=%s --pid=%s", vendor, product);
        cdmg_run_cmd("__usbswitch", opts);
        sw_sleep_hook(3);
        if (search_storage_device(nullptr, nullptr, 0) == 0)
            break;
    }
}

namespace {

// An id text of a device: one to four hexadecimal digits.
int id_is_plain(const char *id)
{
    size_t n = strlen(id);
    return n >= 1 && n <= 4 && strspn(id, "0123456789abcdefABCDEF") == n;
}

// Reads the USB device's ids from the sysfs path of one of its interfaces,
// and its port ("2-1.3"). 0, or -1 (nothing to switch).
int ids_from_devpath(const char *devpath, sw_usb_ids_t *ids, char *port, int port_size)
{
    // From "/devices/x/usb2/2-1/2-1.3/2-1.3:1.0" the match keeps all up to the colon, and the
    // substitution takes "2-1.3:" away. That leaves "/devices/x/usb2/2-1/2-1.3/", the directory of
    // the device itself, where the id files are.
    char dir[256] = "";
    if (lib3g_reg_exec(devpath, "/.*usb[0-9][^:]*:/, s/[0-9]-[0-9.]{1,}://", dir,
                       sizeof dir - 1) != 0 || !dir[0]) {
        DBG3G("no usb device in %s", devpath);
        return -1;
    }
    char abs[300];
    // The kernel's DEVPATH leaves out the mount point of sysfs.
    lib3g_fmt(abs, sizeof abs, "%s%s", strncmp(dir, "/sys/", 5) ? "/sys" : "", dir);
    // "/../" could lead the reads to another directory, and the next steps count on a final "/".
    if (strstr(abs, "/../") || abs[strlen(abs) - 1] != '/') {
        DBG3G("refused devpath %s", devpath);
        return -1;
    }
    // The final "/" is cut so that strrchr finds the last name, "2-1.3", as the port. It is put
    // back for the attribute paths; strcat has room, since it refills the same byte.
    abs[strlen(abs) - 1] = '\0';
    lib3g_copy(port, (size_t)port_size, strrchr(abs, '/') + 1);
    strcat(abs, "/");
    static constexpr struct {
        const char *name;
        int size;
    } attrs[] = {{"idProduct", 10}, {"idVendor", 128}};
    for (const auto &a : attrs) {
        char path[320];
        lib3g_fmt(path, sizeof path, "%s%s", abs, a.name);
        char *out = a.name[2] == 'P' ? ids->product : ids->vendor;
        memset(out, 0, SW_ID_SIZE);
        if (lib3g_read_file(path, out, a.size) < 0) {
            DBG3G("no %s", path);
            return -1;
        }
        // sysfs ends the value with a newline, which id_is_plain would refuse.
        out[strcspn(out, "\r\n")] = '\0';
        if (!out[0]) {
            DBG3G("%s is blank", path);
            return -1;
        }
        if (!id_is_plain(out)) {
            DBG3G("%s is not an id", path);
            return -1;
        }
    }
    return 0;
}

}  // namespace

int switch_mngr_switch_for_modem(switch_mngr_t *sw, int argc, char **argv)
{
    (void)argc;
    if (!sw)
        return 0;
    enum { N = 5 };
    sw_usb_ids_t list[N];
    memset(list, 0, sizeof list);
    char devpath[128], port[SW_LOOP_KEY_SIZE] = "";
    bool given = cdmg_get_arg(argv, "devpath", devpath, sizeof devpath);
    // A given devpath names one dongle and its port. Without it up to five storage devices are
    // taken, and the loop looks up the port of each.
    if (given) {
        if (ids_from_devpath(devpath, &list[0], port, sizeof port) < 0)
            return 0;
    } else if (search_storage_device(nullptr, list, N) == 0) {
        DBG3G("no usb storage device");
        return 0;
    }
    for (int i = 0; i < N && list[i].vendor[0]; i++) {
        DBG3G("FILTER:Check filter at switch for:(%s,%s)", list[i].vendor, list[i].product);
        if (!given)
            sw_device_port(list[i].vendor, list[i].product, port, sizeof port);
        // The order matters: sw_loop_take with 1 records a switch, so a dongle that the filter
        // refuses must not get that far.
        if (!modem_filter_is_allow(list[i].vendor, list[i].product))
            DBG3G("We do not support this dongle:(0x%s,0x%s)", list[i].vendor, list[i].product);
        else if (sw_loop_take(list[i].vendor, list[i].product, port, 1))
            switch_device(sw->mngr, list[i].vendor, list[i].product);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// Fall-backs.

void switch_def_method_huawei(const char *ignored)
{
    (void)ignored;
    sw_usb_ids_t first[2];
    if (search_storage_device(nullptr, first, 2) == 0 || strtol(first[0].vendor, nullptr, 16) != 0x12d1)
        return;
    lib3g_path_t tmp = lib3g_pathf("%s.tmp", SWITCH_FILE);
    FILE *f = fopen(tmp, "w");
    if (!f)
        return;
    fprintf(f, "DefaultVendor=  0x%s\nDefaultProduct=  0x%s\n", first[0].vendor, first[0].product);
    fputs("MessageContent=\"55534243123456780000000000000011060000003000000000000000000000\"\n", f);
    if (fclose(f) != 0 || rename(tmp, lib3g_path(SWITCH_FILE)) != 0)
        return;
    // This method already runs in a child of __do_switch and starts a second one. The inner limit
    // of 5 s and up to 1 s for stopping stay below the outer 7 s, so the inner child is normally
    // collected before the outer one is stopped.
    __do_switch(5, method_usb_modeswitch, SWITCH_FILE);
}

// Tries the built-in methods in turn on the first storage device found. The search is repeated
// each round, so the loop ends once no storage device is left. However the loop ends, the last
// step still runs and hands the ids of a driverless modem to cat_ids_to_driver.
void switch_mngr_switch_fixup(switch_mngr_t *sw)
{
    (void)sw;
    static constexpr mode_method_t defaults[] = {
        {switch_def_method_huawei, 7},
        {method_eject, 2},
    };
    for (size_t i = 0; i < sizeof defaults / sizeof defaults[0]; i++) {
        sw_usb_ids_t first[2];
        char port[SW_LOOP_KEY_SIZE];
        if (search_storage_device(nullptr, first, 2) == 0 ||
            !modem_filter_is_allow(first[0].vendor, first[0].product))
            break;
        sw_device_port(first[0].vendor, first[0].product, port, sizeof port);
        // Asks with 0, so these tries are not added to the dongle's count.
        if (!sw_loop_take(first[0].vendor, first[0].product, port, 0))
            break;  // a looping dongle: its switching was stopped
        if (i)
            sw_sleep_hook(3);
        sw_set_target(first[0].vendor, first[0].product);
        __do_switch(defaults[i].limit_s, defaults[i].method, nullptr);
        sw_sleep_hook(2);
    }
    sw_usb_ids_t modem[2];
    if (search_usb_ids_from_proc(nullptr, modem, 2, sw_intf_is_driverless, 1) > 0)
        cat_ids_to_driver(modem[0].vendor, modem[0].product);
}

// ---------------------------------------------------------------------------
// Commands.

CDMG_HANDLER(__usbswitch)
{
    (void)reply; (void)rsize; (void)is_get;
    if (mngr_start(&mn, MNGR_SUB_MDM | MNGR_SUB_SW) < 0)
        return -1;
    if (!mn->sw) {
        DBG3G("no switch object");
        return -1;
    }
    return switch_mngr_switch(mn->sw, argc, argv);
}

namespace {

// The quoted command texts between SgCmdStart and SgCmdEnd. -1 when the
// section is not closed or a command failed.
int sg_section(FILE *f, const char *dev)
{
    char line[SW_LINE_SIZE], cmd[SW_LINE_SIZE];
    // last starts at -1, so a closed section without commands fails as well.
    int opened = 0, closed = 0, last = -1, sent = 0;
    while (!closed && lib3g_getline(f, line, sizeof line)) {
        char probe[8] = "";
        lib3g_reg_exec(line, "/^[ \t]{1,}#.*/", probe, sizeof probe - 1);
        if (probe[0])
            continue;
        if (strstr(line, "SgCmdStart")) {
            opened = 1;
            continue;
        }
        if (strstr(line, "SgCmdEnd")) {
            // An SgCmdEnd before any SgCmdStart is passed over, since opened is still 0 then.
            closed = opened;
            continue;
        }
        if (!opened)
            continue;
        memset(cmd, 0, sizeof cmd);
        if (lib3g_reg_exec(line, "/\".*\"/, /[^\"]{1,}/", cmd, sizeof cmd - 1) != 0 || !cmd[0] ||
            !strchr(line, '"'))
            continue;
        lib3g_strdelblank(cmd);
        // The text becomes part of an option string, where a blank could start another option, so
        // only hexadecimal digits, x and commas may pass.
        if (strspn(cmd, "0123456789abcdefABCDEFxX,") != strlen(cmd)) {
            DBG3G("bad sg command [%s]", cmd);
            return -1;
        }
        // sent is 0 at the first command, so the 100 ms pause falls only between commands.
        if (sent++)
            cdmg_sleep_ms(100);
        char opts[SW_LINE_SIZE + 128];
        lib3g_fmt(opts, sizeof opts, "--dev=%s --cmd=%s", dev, cmd);
        last = cdmg_run_cmd("sg_set", opts);
        if (last < 0) {
            DBG3G("Error");
            return -1;
        }
    }
    return opened && closed && last == 0 ? 0 : -1;
}

}  // namespace

CDMG_HANDLER(switch_by_sg)
{
    (void)argc; (void)reply; (void)rsize; (void)is_get;
    char file[80] = "", dev[80] = "";
    cdmg_get_arg(argv, "file", file, sizeof file);
    FILE *f = file[0] ? fopen(lib3g_path(file), "r") : nullptr;
    if (!f) {
        puts("No configure file");
        fflush(stdout);
        return -1;
    }
    cdmg_get_arg(argv, "dev", dev, sizeof dev);
    if (!dev[0] || access(lib3g_path(dev), F_OK) != 0)
        lib3g_copy(dev, "/var/dev/sg0");
    // Only /var/dev/sg0 can be missing at this point, because a given node that does not exist was
    // replaced by it above. It is made with mode 600, after its directory.
    if (access(lib3g_path(dev), F_OK) != 0) {
        cdmg_private_dir(lib3g_path("/var/dev"));
        lib3g_path_t real = lib3g_path(dev);
        const char *mk[] = {"mknod", "-m", "600", real, "c", "21", "0", nullptr};
        lib3g_spawn_wait(mk);
    }
    int r = sg_section(f, dev);
    fclose(f);
    // The partition update runs only after the whole section went through, and its result becomes
    // the handler's.
    if (r == 0) {
        char opts[128];
        lib3g_fmt(opts, sizeof opts, "--dev=%s  --update_partion", dev);
        r = cdmg_run_cmd("sg_set", opts);
    }
    return r;
}
