#include "lib/util.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/reg.h"
#include "lib/signal.h"

static const char CELLD_UNIT[] = "3g-lib-util";

// A full buffer holds 1024 characters, more than the 1002 that __lib3g_script_and_get_ret()
// accepts.
char lib3g_script_cmd[1025];

// ---------------------------------------------------------------- processes

pid_t lib3g_spawn(const char *const argv[], int out_fd, int quiet_err)
{
    if (!argv || !argv[0])
        return -1;
    pid_t pid = fork();
    if (pid < 0) {
        DBG3G("fork %s:%s\n", argv[0], strerror(errno));
        return -1;
    }
    // The parent leaves here; everything below runs in the child and must end in exec or _exit.
    if (pid > 0)
        return pid;
    // dup2 gives a descriptor without close-on-exec, so the program keeps its output. If out_fd is
    // standard output already, nothing needs moving.
    if (out_fd >= 0 && out_fd != STDOUT_FILENO)
        dup2(out_fd, STDOUT_FILENO);
    if (quiet_err) {
        // The real null device: it is not a file of the router's tree.
        int null_fd = open("/dev/null", O_WRONLY);
        if (null_fd >= 0)
            dup2(null_fd, STDERR_FILENO);
    }
    execvp(argv[0], const_cast<char *const *>(argv));
    // Reached only when the exec failed. _exit, unlike exit, neither runs the parent's atexit
    // handlers nor flushes its copied stdio buffers a second time.
    _exit(127);
}

int lib3g_wait(pid_t pid)
{
    // The process may have a SIGCHLD handler that collects ended children:
    // signal_waitpid() also finds a child that handler took first.
    int status = 0;
    pid_t r = signal_waitpid(pid, &status);
    // A child that exits with 3 gives 3; one ended by a signal has no exit code and gives -1.
    if (r != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

int lib3g_spawn_wait(const char *const argv[])
{
    pid_t pid = lib3g_spawn(argv, -1, 0);
    return pid < 0 ? -1 : lib3g_wait(pid);
}

int lib3g_kill(pid_t pid, int sig)
{
    if (pid <= 1)
        return -1;
    return kill(pid, sig) == 0 ? 0 : -1;
}

int lib3g_kill_child(pid_t pid, int sig)
{
    int st;
    return pid > 1 && waitpid(pid, &st, WNOHANG) == 0 ? lib3g_kill(pid, sig) : -1;
}

// The result 1 for a missing command cannot be mistaken for a child, since pid 1 is init. To learn
// how the shell ended, pass the returned pid to lib3g_wait().
int lib3g_system(const char *command, int unused)
{
    (void)unused;
    if (!command)
        return 1;
    const char *argv[] = {"sh", "-c", command, nullptr};
    return lib3g_spawn(argv, -1, 0);
}

namespace {

// Reads until size bytes are in or the descriptor ends; the bytes read.
int read_up_to(int fd, char *buf, int size)
{
    // A pipe hands over its data in pieces, so one read may return less than was asked for. A
    // signal such as SIGCHLD only restarts the read; a real error counts as the end, and the bytes
    // read so far are still reported.
    int got = 0;
    while (got < size) {
        ssize_t n = read(fd, buf + got, (size_t)(size - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (int)n;
    }
    return got;
}

}  // namespace

// Only the count comes back, not the exit status: 0 can mean a silent command as well as a failed
// one.
int __lib3g_script_and_get_ret(const char *command, char *out, int size)
{
    if (!command || (out && size < 0))
        return -1;
    // The longest command accepted, 1002 characters, plus the 12 of the redirection and a
    // terminator takes 1015 of the 1025 bytes in line, so the redirection is not cut off.
    if (strlen(command) >= 1003)
        return -1;
    char line[1025];
    // The shell applies the redirection to the last command of the line: with "a; b" only the
    // errors of b are dropped.
    lib3g_fmt(line, sizeof line, "%s 2>/dev/null", command);
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    // The child must not inherit the read end. If it did, its writes would not fail once the
    // parent has closed its side, and it could block on a full pipe for good.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    const char *argv[] = {"sh", "-c", line, nullptr};
    pid_t pid = lib3g_spawn(argv, fds[1], 0);
    // The parent's write end has to go before reading starts; while it is open the pipe has no end
    // and the read would hang after the child is done.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    int got = 0;
    // Reading stops once size bytes are in, and the remaining output is not fetched. A command
    // that writes more finds the pipe closed.
    if (out && size > 0) {
        got = read_up_to(fds[0], out, size);
    } else {
        // With nowhere to store the output it is still read to its end, so the command can finish
        // its writes.
        char sink[512];
        for (;;) {
            ssize_t n = read(fds[0], sink, sizeof sink);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
        }
    }
    // Close before waiting: a child blocked on a full pipe would not exit while this end stays
    // open, and the wait would not return.
    close(fds[0]);
    lib3g_wait(pid);
    return got;
}

// No shell is involved, so arguments reach the program unparsed. A program that cannot be executed
// is not a -1 here: its child exits with 127, and the result is 0 with an empty out.
int lib3g_spawn_read(const char *const argv[], char *out, int size)
{
    if (!out || size <= 0)
        return -1;
    // Cleared before anything can fail, so out is a valid string on the later error returns too.
    out[0] = '\0';
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    pid_t pid = lib3g_spawn(argv, fds[1], 1);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return -1;
    }
    // One byte is kept for the terminator; with size 1 nothing is stored and all output goes to
    // the drain below.
    int got = read_up_to(fds[0], out, size - 1);
    out[got] = '\0';
    char sink[512];
    // Takes the output that did not fit, so that the program runs to its end instead of failing on
    // a closed pipe.
    for (;;) {
        ssize_t n = read(fds[0], sink, sizeof sink);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
    }
    close(fds[0]);
    lib3g_wait(pid);
    return got;
}

int lib3g_if_is_up(const char *text)
{
    // busybox: "UP POINTOPOINT RUNNING ..."; net-tools 2.x lists the flags
    // in bit order, UP first: "flags=4305<UP,POINTOPOINT,RUNNING,...>".
    char match[11] = {0};
    // The blanks on both sides keep a longer word that merely contains UP from counting. The
    // second pattern is tried only if this one left match empty; it accepts
    // "flags=4099<UP,BROADCAST>" but not "flags=4098<BROADCAST>".
    lib3g_reg_exec(text ? text : "", "/[\n\r\t ]UP[\n\t ]/", match, sizeof match - 1);
    if (!match[0])
        lib3g_reg_exec(text ? text : "", "/flags=[0-9]*<UP[,>]/", match, sizeof match - 1);
    return match[0] ? 1 : 0;
}

int lib3g_if_addr(const char *text, const char *key, char *out, size_t size)
{
    if (!out || !size)
        return -1;
    out[0] = '\0';
    // Only the first occurrence of key is looked at, and the address must follow it directly: a
    // blank right after key gives a length of 0 and -1.
    const char *at = text && key && key[0] ? strstr(text, key) : nullptr;
    if (!at)
        return -1;
    at += strlen(key);
    size_t n = strcspn(at, " \t\r\n");
    if (!n)
        return -1;
    lib3g_copy(out, n + 1 < size ? n + 1 : size, at);
    return 0;
}

int lib3g_script_and_get_ret(const char *command, char *out)
{
    return __lib3g_script_and_get_ret(command, out, 8192);
}

namespace {

// Removes every character of set from text, in place.
void strip_chars(char *text, const char *set)
{
    if (!text)
        return;
    // The write position is at or behind the read position throughout, so no unread character is
    // overwritten.
    char *w = text;
    for (const char *r = text; *r; r++)
        if (!strchr(set, *r))
            *w++ = *r;
    *w = '\0';
}

// The arguments in /proc/<pid>/cmdline are separated by NUL bytes, which are dropped: "sh", "-c",
// "x" becomes "sh-cx". The test is for a substring, so "ppp" also finds "pppd". Only the first
// 1024 bytes, up to a newline, are considered; kernel threads have an empty command line and do
// not match.
int cmdline_matches(const char *pid, const char *name)
{
    char path[64];
    lib3g_fmt(path, sizeof path, "/proc/%s/cmdline", pid);
    char raw[1025];
    memset(raw, 0, sizeof raw);
    int fd = open(lib3g_path(path), O_RDONLY);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, raw, 1024);
    close(fd);
    if (n <= 0)
        return 0;
    char joined[1025];
    size_t j = 0;
    for (ssize_t i = 0; i < n && raw[i] != '\n'; i++)
        if (raw[i] != '\0')
            joined[j++] = raw[i];
    joined[j] = '\0';
    strip_chars(joined, " \t");
    return strstr(joined, name) != nullptr;
}

}  // namespace

// An empty name matches each process that has a command line, and the caller's own process is
// listed too if its command line contains name.
int *lib3g_find_pid_by_name(const char *name)
{
    char want[1025];
    lib3g_copy(want, name ? name : "");
    strip_chars(want, " \t");
    DIR *d = opendir(lib3g_path("/proc"));
    if (!d)
        return nullptr;
    int cap = 16, n = 0;
    int *list = (int *)malloc(sizeof(int) * (size_t)cap);
    while (list) {
        struct dirent *e = readdir(d);
        if (!e)
            break;
        if (!isdigit((unsigned char)e->d_name[0]) || !cmdline_matches(e->d_name, want))
            continue;
        // One slot stays free for the ending 0: with room for 16, the list grows once it holds 15
        // pids.
        if (n + 1 >= cap) {
            int *bigger = (int *)realloc(list, sizeof(int) * (size_t)cap * 2);
            // A failed realloc leaves the old block allocated, so it is freed here; the null list
            // then makes the function return nullptr after closedir.
            if (!bigger) {
                free(list);
                list = nullptr;
                break;
            }
            list = bigger;
            cap *= 2;
        }
        list[n++] = atoi(e->d_name);
    }
    closedir(d);
    if (!list)
        return nullptr;
    // The one-entry lists for "none found" have no 0 behind them, so a caller may look at list[0]
    // only in that case.
    if (n > 0)
        list[n] = 0;
    else
        list[0] = strcmp(want, "init") == 0 ? 1 : -1;
    return list;
}

// ---------------------------------------------------------- kernel, devices

int lib3g_get_kernel_ver(int *major, int *minor, int *sublevel, char *release, int release_size)
{
    char buf[128];
    memset(buf, 0, sizeof buf);
    // One byte less than the buffer is read, so the zeroed last byte ends the text.
    if (lib3g_read_file("/proc/version", buf, 127) != 0)
        return -1;
    char *p = buf;
    while (*p && !isdigit((unsigned char)*p))
        p++;
    p[strcspn(p, " ")] = '\0';
    if (release && release_size > 0)
        lib3g_strncpy(release, release_size, p, 0);
    int *outs[3] = {major, minor, sublevel};
    for (int i = 0; i < 3 && *p; i++) {
        int v = (int)strtol(p, nullptr, 10);
        if (outs[i])
            *outs[i] = v;
        if (i == 2)
            break;
        p = strchr(p, '.');
        if (!p)
            break;
        p++;
    }
    return 0;
}

int lib3g_kernel_at_least(int major, int minor, int sublevel, int unknown)
{
    // The -1 shows afterwards whether any number was found; a missing minor or sublevel counts as
    // 0.
    int a = -1, b = 0, c = 0;
    if (lib3g_get_kernel_ver(&a, &b, &c, nullptr, 0) != 0 || a < 0)
        return unknown;
    // A later part decides only when the earlier ones are equal: 2.6.9 against 2.6.22 comes down
    // to 9 >= 22, which is false.
    if (a != major)
        return a > major;
    if (b != minor)
        return b > minor;
    return c >= sublevel;
}

namespace {

// A kernel release as it may appear inside a module path.
bool release_is_plain(const char *r)
{
    // The release becomes one folder name, so it may hold no '/' and may not be a dot entry. Empty
    // is refused as well; that is what lib3g_find_module() has when /proc/version could not be
    // read.
    if (!*r || !strcmp(r, ".") || !strcmp(r, ".."))
        return false;
    for (; *r; r++)
        if (!isalnum((unsigned char)*r) && !strchr("._+-", *r))
            return false;
    return true;
}

int insmod(const char *module_path)
{
    lib3g_path_t real = lib3g_path(module_path);
    const char *argv[] = {"insmod", real, nullptr};
    pid_t pid = lib3g_spawn(argv, -1, 1);
    if (pid < 0)
        return -1;
    // The exit status is dropped: 0 says that insmod was started, not that the kernel took the
    // module. Waiting matters because the next module may need this one.
    lib3g_wait(pid);
    return 0;
}

// The kernel writes module names with '_' where the file may have '-'.
bool same_module_name(const char *a, const char *b, size_t n)
{
    // Both strings must have at least n characters; is_module_file() checks the length before it
    // calls this.
    for (size_t i = 0; i < n; i++) {
        char x = a[i] == '-' ? '_' : a[i], y = b[i] == '-' ? '_' : b[i];
        if (x != y)
            return false;
    }
    return true;
}

// 1 when file (a base name) is the module name: "<name>.ko" or a compressed
// "<name>.ko.<ext>".
bool is_module_file(const char *file, const char *name)
{
    // For "option" n is 6, so "option.ko" ends at index 9 and "option.ko.xz" has a '.' there,
    // while "option.kox" is refused. The length test comes first so that the later comparisons
    // stay inside file.
    size_t n = strlen(name);
    if (strlen(file) < n + 3 || !same_module_name(file, name, n) || strncmp(file + n, ".ko", 3))
        return false;
    return file[n + 3] == '\0' || file[n + 3] == '.';
}

// modules.dep of the module folder: "kernel/drivers/usb/serial/option.ko: ..."
// (paths from the folder, or absolute on old systems).
int module_from_dep(const char *dir, const char *name, char *out, size_t size)
{
    FILE *f = fopen(lib3g_pathf("%s/modules.dep", dir), "r");
    if (!f)
        return -1;
    // Only the text before the colon is used, so losing the tail of a long dependency list does no
    // harm.
    char line[512];
    int found = -1;
    while (found < 0 && lib3g_getline(f, line, sizeof line)) {
        char *colon = strchr(line, ':');
        if (!colon)
            continue;
        *colon = '\0';
        const char *slash = strrchr(line, '/');
        // A path containing ".." is passed over, because it could lead out of the module folder.
        // Whether the file exists is left for the caller to check.
        if (!is_module_file(slash ? slash + 1 : line, name) || strstr(line, ".."))
            continue;
        if (line[0] == '/')
            lib3g_copy(out, size, line);
        else
            lib3g_fmt(out, size, "%s/%s", dir, line);
        found = 0;
    }
    fclose(f);
    return found;
}

struct module_search_t {
    const char *name;
    char *out;
    size_t size;
};

int module_visit(void *arg, const char *path, const char *name, const struct stat *st)
{
    auto *m = static_cast<module_search_t *>(arg);
    if (!S_ISREG(st->st_mode) || !is_module_file(name, m->name))
        return LIB3G_WALK_ON;
    lib3g_copy(m->out, m->size, path);
    return LIB3G_WALK_FOUND;
}

}  // namespace

int lib3g_module_loaded(const char *name)
{
    char sys[64];
    size_t n = strlen(name);
    // An empty name would test /sys/module itself and wrongly count as loaded; a name that does
    // not fit with its terminator is reported as not loaded.
    if (n == 0 || n >= sizeof sys)
        return 0;
    // The loop runs to n inclusive so that the terminator is copied too.
    for (size_t i = 0; i <= n; i++)
        sys[i] = name[i] == '-' ? '_' : name[i];
    return access(lib3g_pathf("/sys/module/%s", sys), F_OK) == 0;
}

int lib3g_find_module(const char *name, char *out, int size)
{
    if (!name || !out || size < 1)
        return -1;
    out[0] = '\0';
    char release[80] = "";
    lib3g_get_kernel_ver(nullptr, nullptr, nullptr, release, sizeof release);
    if (!release_is_plain(release)) {
        DBG3G("odd kernel release [%s], no module folder\n", release);
        return -1;
    }
    char dir[120];
    lib3g_fmt(dir, sizeof dir, "/lib/modules/%s", release);
    // The flat folder (OpenWrt), the serial drivers' place in a kernel tree,
    // modules.dep, and last any folder below.
    const char *const fixed[] = {"%s/%s.ko", "%s/kernel/drivers/usb/serial/%s.ko"};
    for (const char *form : fixed) {
        char path[256];
        lib3g_fmt(path, sizeof path, form, dir, name);
        if (access(lib3g_path(path), F_OK) == 0) {
            lib3g_copy(out, (size_t)size, path);
            return 0;
        }
    }
    if (module_from_dep(dir, name, out, (size_t)size) == 0 && access(lib3g_path(out), F_OK) == 0)
        return 0;
    module_search_t m = {name, out, (size_t)size};
    return lib3g_walk(dir, 8, module_visit, &m);
}

namespace {

// Loads a module unless the kernel has it already. path: its file, or null
// to look for it in the system's module folder. 0, 1 when it is loaded or
// not found (nothing to do), -1 when insmod cannot be started.
int load_module(const char *name, const char *path)
{
    if (lib3g_module_loaded(name)) {
        DBG3G("%s is loaded already\n", name);
        return 1;
    }
    // Declared outside the branch because path may point into it until insmod() is called.
    char found[256];
    if (!path) {
        if (lib3g_find_module(name, found, sizeof found) < 0) {
            DBG3G("no %s module found\n", name);
            return 1;
        }
        path = found;
    } else if (access(lib3g_path(path), F_OK) != 0) {
        return 1;
    }
    return insmod(path);
}

}  // namespace

// insmod, unlike modprobe, does not load what a module depends on, so the order of the calls
// matters: usbserial first, and usb_wwan before option. The results of these two helpers are
// ignored, since a kernel may lack them as separate modules; only the last driver decides the
// return value.
int lib3g_install_modules(void)
{
    load_module("usbserial", nullptr);
    // The router's own USB-modem driver; where it is missing, the kernel's
    // option driver (which needs usb_wwan on 2.6.36 and later).
    if (lib3g_module_loaded("user_usb_modem") || access(lib3g_path(LIB3G_PRIVATE_MODULE), F_OK) == 0)
        return load_module("user_usb_modem", LIB3G_PRIVATE_MODULE) < 0 ? -1 : 0;
    load_module("usb_wwan", nullptr);
    return load_module("option", nullptr) < 0 ? -1 : 0;
}

namespace {

bool tty_name_is_plain(const char *tty)
{
    size_t n = strlen(tty);
    // With 70 characters "/var/dev/" plus the name and terminator fill path[80] in
    // lib3g_mkttynod() exactly. Refusing '/' and the dot entries matters because that path is
    // handed to "rm -rf".
    if (n == 0 || n > 70 || !strcmp(tty, ".") || !strcmp(tty, ".."))
        return false;
    for (; *tty; tty++)
        if (!isalnum((unsigned char)*tty) && !strchr("_-.", *tty))
            return false;
    return true;
}

bool is_char_node(const char *path)
{
    struct stat st;
    return stat(lib3g_path(path), &st) == 0 && S_ISCHR(st.st_mode);
}

}  // namespace

int lib3g_tty_sysdev(const char *tty, int *major, int *minor)
{
    char dev[80];
    memset(dev, 0, sizeof dev);
    char devfile[128];
    lib3g_fmt(devfile, sizeof devfile, "/sys/class/tty/%s/dev", tty);
    if (lib3g_read_file(devfile, dev, 79) != 0)
        return -1;
    dev[strcspn(dev, "\n")] = '\0';
    if (dev[0] == '\0')
        return 0;
    char *colon = strchr(dev, ':');
    if (!colon)
        return -1;
    *colon = '\0';
    *major = (int)strtol(dev, nullptr, 0);
    *minor = (int)strtol(colon + 1, nullptr, 0);
    return 1;
}

int lib3g_mkttynod(const char *tty, char *node, int node_size, int *major, int *minor)
{
    if (!tty || !tty_name_is_plain(tty)) {
        DBG3G("refused tty name [%s]\n", tty ? tty : "");
        return -1;
    }
    char path[80];
    lib3g_fmt(path, sizeof path, "/var/dev/%s", tty);
    lib3g_path_t real = lib3g_path(path);
    const char *rm[] = {"rm", "-rf", real, nullptr};
    lib3g_spawn_wait(rm);

    int ma = 0, mi = 0;
    int r = lib3g_tty_sysdev(tty, &ma, &mi);
    if (r <= 0)
        return r;
    if (major)
        *major = ma;
    if (minor)
        *minor = mi;
    if (node && node_size > 0)
        lib3g_copy(node, (size_t)node_size, path);
    if (is_char_node(path))
        return 0;
    char sma[16], smi[16];
    lib3g_fmt(sma, sizeof sma, "%d", ma);
    lib3g_fmt(smi, sizeof smi, "%d", mi);
    const char *mk[] = {"mknod", "-m", "600", real, "c", sma, smi, nullptr};
    int st = lib3g_spawn_wait(mk);
    if (!is_char_node(path)) {
        DBG3G("mknod %s c %s %s failed (%d)\n", path, sma, smi, st);
        return -1;
    }
    return 0;
}

// -------------------------------------------------------------------- files

int lib3g_read_file(const char *path, char *buf, int size)
{
    if (!path || !buf)
        return -1;
    int fd = open(lib3g_path(path), O_RDONLY);
    if (fd < 0)
        return -1;
    if (size > 0)
        read_up_to(fd, buf, size);
    close(fd);
    return 0;
}

int lib3g_walk(const char *dir, int depth, lib3g_visit_t visit, void *arg)
{
    DIR *d = opendir(lib3g_path(dir));
    if (!d)
        return -1;
    int found = -1;
    char sub[400];
    while (found < 0) {
        struct dirent *e = readdir(d);
        if (!e)
            break;
        if (e->d_name[0] == '.')
            continue;
        lib3g_fmt(sub, sizeof sub, "%s/%s", dir, e->d_name);
        struct stat st;
        if (lstat(lib3g_path(sub), &st) != 0)
            continue;
        int next = visit(arg, sub, e->d_name, &st);
        if (next == LIB3G_WALK_FOUND)
            found = 0;
        else if (next == LIB3G_WALK_ON && S_ISDIR(st.st_mode) && depth > 0)
            found = lib3g_walk(sub, depth - 1, visit, arg);
    }
    closedir(d);
    return found;
}

int lib3g_sysfs_attr(const char *dir, const char *name, char *out, int size)
{
    char path[512];
    lib3g_fmt(path, sizeof path, "%s/%s", dir, name);
    memset(out, 0, (size_t)size);
    if (lib3g_read_file(path, out, size - 1) < 0)
        return -1;
    out[strcspn(out, "\r\n")] = '\0';
    return 0;
}

unsigned lib3g_sysfs_hex(const char *dir, const char *name, unsigned missing)
{
    char text[16];
    if (lib3g_sysfs_attr(dir, name, text, sizeof text) < 0 || !text[0])
        return missing;
    return (unsigned)strtoul(text, nullptr, 16);
}

int lib3g_sysfs_link_name(const char *dir, const char *name, char *out, int size)
{
    char target[512];
    out[0] = '\0';
    ssize_t n = readlink(lib3g_pathf("%s/%s", dir, name), target, sizeof target - 1);
    if (n <= 0)
        return -1;
    target[n] = '\0';
    const char *base = strrchr(target, '/');
    lib3g_copy(out, (size_t)size, base ? base + 1 : target);
    return 0;
}

int lib3g_getline(FILE *f, char *line, int size)
{
    if (!fgets(line, size, f))
        return 0;
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n') {
        line[--n] = '\0';
    } else {
        int c;
        // Skips what did not fit, so the next call starts at a new line and not in the middle of
        // this one.
        while ((c = fgetc(f)) != EOF && c != '\n') {
        }
    }
    // After the LF is gone, "abc\r" becomes "abc". An empty line still returns 1, so callers can
    // tell it from the end of the file.
    if (n && line[n - 1] == '\r')
        line[n - 1] = '\0';
    return 1;
}

int lib3g_file_copy(const char *dst, const char *src)
{
    // Opening dst truncates it, so copying a file onto itself would empty it before the read. The
    // comparison is of the path text only.
    if (!dst || !src || !strcmp(dst, src))
        return 0;
    int out = open(lib3g_path(dst), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0)
        return -1;
    int in = open(lib3g_path(src), O_RDONLY);
    if (in < 0) {
        close(out);
        return -1;
    }
    char *buf = (char *)malloc(8192);
    // Stays -1 if the buffer cannot be allocated. An empty or unreadable src gives 0.
    int written = -1;
    if (buf) {
        ssize_t n = read(in, buf, 8192);
        written = n > 0 ? (int)write(out, buf, (size_t)n) : 0;
        free(buf);
    }
    close(in);
    close(out);
    return written;
}

int lib3g_set_dns(const char *dns1, const char *dns2, FILE *file)
{
    FILE *f = file;
    if (!f) {
        f = fopen(lib3g_path("/etc/resolv.conf"), "w");
        if (!f)
            return -1;
    }
    if (dns1 && *dns1)
        fprintf(f, "nameserver %s\n", dns1);
    if (dns2 && *dns2)
        fprintf(f, "nameserver %s\n", dns2);
    fprintf(f, "domain Home\n");
    // A stream passed in stays open and belongs to the caller; only the one opened here is closed.
    if (!file)
        fclose(f);
    return 0;
}

// --------------------------------------------------------------------- text

char *lib3g_strncpy(char *dst, int dsize, const char *src, int srclen)
{
    if (!dst || !src || dsize < 0)
        return dst;
    // With srclen given, src needs no terminator within that length.
    size_t n = srclen > 0 ? strnlen(src, (size_t)srclen) : strlen(src);
    // Here dst must have room for all n bytes, as nothing limits the copy.
    if (dsize == 0) {
        memcpy(dst, src, n);
        return dst;
    }
    // dst is wiped before src is read, so the two must not overlap. With dsize 4, "option" is cut
    // to "opt" and the last byte stays 0.
    memset(dst, 0, (size_t)dsize);
    if (n > (size_t)dsize - 1)
        n = (size_t)dsize - 1;
    memcpy(dst, src, n);
    return dst;
}

void lib3g_strl2u(char *text)
{
    for (; text && *text; text++)
        if (*text >= 'a' && *text <= 'z')
            *text = (char)(*text - 'a' + 'A');
}

void lib3g_strdelblank(char *text) { strip_chars(text, " \t"); }
void lib3g_strdelCR(char *text) { strip_chars(text, "\r\n"); }

// "(12d1, 1001)" becomes "(12D1,1001)", the form that lib3g_ids_has() compares with.
void lib3g_ids_norm(const char *ids, char *out, size_t size)
{
    if (!out || size == 0)
        return;
    size_t n = 0;
    for (; ids && *ids && n + 1 < size; ids++) {
        char c = *ids;
        if (c == ' ' || c == '\t')
            continue;
        out[n++] = (c >= 'a' && c <= 'z') ? (char)(c - 'a' + 'A') : c;
    }
    out[n] = '\0';
}

int lib3g_ids_has(const char *norm, unsigned vid, unsigned pid, int any_pid)
{
    if (!norm)
        return 0;
    char group[32];
    // The ids are padded to four digits, so 0x5c6 is looked up as "05C6". The parentheses and
    // comma make the match cover whole ids, not parts of longer ones.
    lib3g_fmt(group, sizeof group, "(%04X,%04X)", vid, pid);
    if (strstr(norm, group))
        return 1;
    if (!any_pid)
        return 0;
    lib3g_fmt(group, sizeof group, "(%04X,*)", vid);
    return strstr(norm, group) ? 1 : 0;
}

namespace {

struct at_err_t {
    int code;
    const char *text;
};

// Mobile-equipment error reports (CME ERROR result codes), in search order;
// the last entry is the default.
constexpr at_err_t g_at_errs[LIB3G_AT_ERR_COUNT + 1] = {
    {0, "phone failure"},
    {1, "no connection to phone"},
    {2, "phone-adaptor link reserved"},
    {3, "operation not allowed"},
    {4, "operation not supported"},
    {5, "PH-SIM PIN required"},
    {6, "PH-FSIM PIN required"},
    {7, "PH-FSIM PUK required"},
    {10, "SIM not inserted"},
    {11, "SIM PIN required"},
    {12, "SIM PUK required"},
    {13, "SIM failure"},
    {14, "SIM busy"},
    {15, "SIM wrong"},
    {16, "incorrect password"},
    {17, "SIM PIN2 required"},
    {18, "SIM PUK2 required"},
    {20, "memory full"},
    {21, "invalid index"},
    {22, "not found"},
    {23, "memory failure"},
    {24, "text string too long"},
    {25, "invalid characters in text string"},
    {26, "dial string too long"},
    {27, "invalid characters in dial string"},
    {30, "no network service"},
    {31, "network timeout"},
    {32, "network not allowed - emergency calls only"},
    {40, "network personalisation PIN required"},
    {41, "network personalisation PUK required"},
    {42, "network subset personalisation PIN required"},
    {43, "network subset personalisation PUK required"},
    {44, "service provider personalisation PIN required"},
    {45, "service provider personalisation PUK required"},
    {46, "corporate personalisation PIN required"},
    {47, "corporate personalisation PUK required"},
    {100, "unknown"},
    {103, "Illegal MS (#3)"},
    {106, "Illegal ME (#6)"},
    {107, "GPRS services not allowed (#7)"},
    {111, "PLMN not allowed (#11)"},
    {112, "Location area not allowed (#12)"},
    {113, "Roaming not allowed in this location area (#13)"},
    {132, "service option not supported (#32)"},
    {133, "requested service option not subscribed (#33)"},
    {134, "service option temporarily out of order (#34)"},
    {149, "PDP authentication failure"},
    {150, "invalid mobile class"},
    {148, "unspecified GPRS error"},
    {999, "unknown error"},
};

// These two checks tie the table to LIB3G_AT_ERR_COUNT: one entry too many does not compile, and
// one too few leaves a zeroed last entry whose code is not 999.
static_assert(g_at_errs[LIB3G_AT_ERR_COUNT - 1].code == 148, "error table order");
static_assert(g_at_errs[LIB3G_AT_ERR_COUNT].code == 999, "error table default entry");

void normalise(char *text)
{
    strip_chars(text, " \t\r\n");
    lib3g_strl2u(text);
}

}  // namespace

// The text returned is a constant of the table and must not be freed or changed.
const char *lib3g_at_strerror(const char *answer, int *code)
{
    if (!answer) {
        if (code)
            *code = -1;
        return nullptr;
    }
    char value[80];
    lib3g_copy(value, answer);
    const char *e = strstr(value, "ERROR:");
    // "+CME ERROR: 10" leaves " 10", whose blank atoi skips; an answer without "ERROR:" is taken
    // as the value itself.
    const char *v = e ? strchr(e, ':') + 1 : value;
    const at_err_t *hit = &g_at_errs[LIB3G_AT_ERR_COUNT];
    int num = atoi(v);
    // Words such as "SIM busy" give 0 from atoi and go to the comparison by text. There both sides
    // lose their blanks and are upper-cased, so spacing and case do not matter.
    if (num != 0) {
        for (int i = 0; i < LIB3G_AT_ERR_COUNT; i++)
            if (g_at_errs[i].code == num) {
                hit = &g_at_errs[i];
                break;
            }
    } else {
        char want[80];
        lib3g_copy(want, v);
        normalise(want);
        for (int i = 0; i < LIB3G_AT_ERR_COUNT; i++) {
            char t[80];
            lib3g_copy(t, g_at_errs[i].text);
            normalise(t);
            if (!strcmp(t, want)) {
                hit = &g_at_errs[i];
                break;
            }
        }
    }
    if (code)
        *code = hit->code;
    return hit->text;
}

void lib3g_at_ret_print(const char *text)
{
    int fd = lib3g_console_fd();
    if (fd < 0 || !text)
        return;
    char buf[2100];
    size_t n = 0;
    buf[n++] = '[';
    // On entry n is at most 2095; an escape makes it 2097, and the bracket and newline 2099,
    // within the 2100 bytes. Longer text is cut but still gets its closing bracket.
    for (const char *p = text; *p && n < sizeof buf - 4; p++) {
        const char *esc = *p == '\r' ? "\\r" : *p == '\n' ? "\\n" : *p == '\t' ? "\\t" : nullptr;
        if (esc) {
            buf[n++] = esc[0];
            buf[n++] = esc[1];
        } else {
            buf[n++] = *p;
        }
    }
    buf[n++] = ']';
    buf[n++] = '\n';
    // The line goes out in one write, so its parts are not sent separately; n gives the length,
    // and no terminator is needed.
    ssize_t w = write(fd, buf, n);
    (void)w;
}
