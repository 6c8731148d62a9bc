// Process, file and system helpers shared by every module.
//
// Paths given to these helpers are the router's own absolute paths
// ("/var/dev/ttyUSB0", "/etc/resolv.conf"); the helpers take them under
// CELLD_ROOT (lib3g_path) when they touch the file system. Paths they hand
// out are of the same, logical kind.
//
// External programs are started through one spawn helper: fork + exec with an
// argument vector, found through PATH; the child exits with 127 when the exec
// fails. Only lib3g_system() and __lib3g_script_and_get_ret() take a shell
// command line, built by our own callers.
#pragma once

#include <cstdio>
#include <sys/types.h>

// ---- Processes ----

// Starts argv[0] (through PATH) with argv. out_fd >= 0 becomes the child's
// standard output; quiet_err sends its standard error to /dev/null.
// Returns the child's pid, or -1 when it cannot be forked.
pid_t lib3g_spawn(const char *const argv[], int out_fd, int quiet_err);
// Spawns and waits: the exit status (127: could not exec), or -1 when the
// child could not be started, was killed, or could not be waited for.
int lib3g_spawn_wait(const char *const argv[]);
// Waits for a spawned child: exit status or -1 (as above).
int lib3g_wait(pid_t pid);
// Spawns argv with its standard output read into out (at most size-1 bytes,
// terminated; the rest is drained) and its standard error thrown away, and
// waits for it. The count read, or -1 when it could not be started.
int lib3g_spawn_read(const char *const argv[], char *out, int size);
// busybox's `ifconfig <if>` text (lib3g_spawn_read gives it):
// 1 when the interface's flags ("UP POINTOPOINT RUNNING ...") include UP.
int lib3g_if_is_up(const char *text);
// The address that follows key ("inet addr:", "P-t-P:") up to the next blank,
// into out (cut to size). 0, or -1 (out empty) when the text has no such
// address.
int lib3g_if_addr(const char *text, const char *key, char *out, size_t size);
// Sends sig to one process. Refuses pids <= 1 (which would name a process
// group, every process, or init): -1.
int lib3g_kill(pid_t pid, int sig);
// Sends sig to pid only while it is a running child of this process: a child
// that has just ended is collected instead, and a pid already collected (which
// may name another process by now) is left alone. 0 when signalled, else -1.
int lib3g_kill_child(pid_t pid, int sig);

// The shared command buffer in which callers build a command line.
extern char lib3g_script_cmd[1025];

// Runs command through "sh -c" in the background: the child's pid, -1 when the
// fork fails, 1 when no command is given. The child is not waited for here.
int lib3g_system(const char *command, int unused);
// Runs "command 2>/dev/null" through the shell and reads at most size bytes
// of its output into out (not terminated). Returns the count read; 0 when
// out is none or size is 0 (output discarded); -1 when size < 0, the command
// is 1003 characters or more, or it cannot be started.
int __lib3g_script_and_get_ret(const char *command, char *out, int size);
// The same with size 8192 (out has room for 8192 bytes and a terminator).
int lib3g_script_and_get_ret(const char *command, char *out);

// Pids of the processes whose command line (arguments joined, blanks removed)
// contains name (blanks removed): a malloc'd list ending with 0; when none is
// found the list is {-1} ({1} for "init"); nullptr when /proc cannot be read.
// The caller frees the list. A process runs when list && list[0] > 0.
int *lib3g_find_pid_by_name(const char *name);

// ---- Kernel and devices ----

// Reads /proc/version ("Linux version 2.6.30 ..."). Each output may be null;
// outputs that cannot be read are left untouched. 0, or -1 when the file
// cannot be read.
int lib3g_get_kernel_ver(int *major, int *minor, int *sublevel, char *release, int release_size);
// 1 when the running kernel is major.minor.sublevel or later (the whole
// version is compared: "6.1.0" is later than "2.6.22"); unknown when
// /proc/version cannot be read.
int lib3g_kernel_at_least(int major, int minor, int sublevel, int unknown);
// 1 when sysfs shows the current tty layout (2.6.22 and later): the
// /sys/class/tty entry is a link into the device tree and holds "dev".
#define lib3g_sysfs_tty_links(unknown) lib3g_kernel_at_least(2, 6, 22, unknown)

// The router's own USB-modem driver.
#define LIB3G_PRIVATE_MODULE "/lib/privat_module/user_usb_modem.ko"
// 1 when the kernel has the module (name with '-' or '_'): /sys/module/<name>.
int lib3g_module_loaded(const char *name);
// The file of module name ("option") in the running kernel's module folder
// /lib/modules/<release>: the flat folder itself (OpenWrt), then
// kernel/drivers/usb/serial/, then the path modules.dep gives, then any
// folder below; compressed files ("option.ko.xz") count. 0 with the path in
// out, -1 when there is none.
int lib3g_find_module(const char *name, char *out, int size);
// Loads the USB serial drivers with insmod, each unless the kernel has it
// already: usbserial, then the router's own USB-modem driver, or where that
// is missing usb_wwan and option. 0, or -1 when insmod could not be started.
int lib3g_install_modules(void);

// The numbers /sys/class/tty/<tty>/dev gives: 1, 0 when the file is empty, -1
// when it is missing or not "major:minor".
int lib3g_tty_sysdev(const char *tty, int *major, int *minor);
// Creates the character node "/var/dev/<tty>" for a tty of /sys/class/tty with
// the numbers of its "dev" file, after removing whatever had that name. The
// node is owner-only (0600): only root may talk to the modem.
// tty must be a plain name (letters, digits, '_', '-', '.'; not "." or "..";
// at most 70 characters). node (node_size bytes) receives the node's path.
// Returns 0 when the node exists afterwards (also when "dev" is empty: then
// nothing is created), -1 otherwise.
int lib3g_mkttynod(const char *tty, char *node, int node_size, int *major, int *minor);

// ---- Files ----

// Reads at most size bytes of path into buf (not terminated). 0, or -1 when
// the file cannot be opened.
int lib3g_read_file(const char *path, char *buf, int size);
// Walks the folder dir depth first, links not followed, at most depth
// folders down; entries whose names start with '.' are left out. visit is
// called with each entry's path, name and lstat() and returns
// LIB3G_WALK_FOUND to end the walk, LIB3G_WALK_ON to go on (into the entry
// when it is a folder and depth allows) or LIB3G_WALK_PAST to go on without
// entering it. 0 when a visit found, -1 otherwise (also when dir is missing).
enum { LIB3G_WALK_FOUND = 0, LIB3G_WALK_ON = 1, LIB3G_WALK_PAST = 2 };
struct stat;
typedef int (*lib3g_visit_t)(void *arg, const char *path, const char *name, const struct stat *st);
int lib3g_walk(const char *dir, int depth, lib3g_visit_t visit, void *arg);
// A small attribute of a sysfs folder ("<dir>/<name>"), cut at its line end,
// at most size-1 characters, always terminated. 0, or -1 (out empty) when
// it cannot be read.
int lib3g_sysfs_attr(const char *dir, const char *name, char *out, int size);
// A hexadecimal attribute ("12d1"); missing when it is unreadable or empty.
unsigned lib3g_sysfs_hex(const char *dir, const char *name, unsigned missing);
// The base name of the target of the link "<dir>/<name>" ("option" of
// ".../drivers/option"). 0, or -1 (out empty) when there is no link.
int lib3g_sysfs_link_name(const char *dir, const char *name, char *out, int size);
// Copies the first 8192 bytes of src to dst (truncated). Bytes written; 0 when
// a path is missing or both are equal; -1 when either cannot be opened.
int lib3g_file_copy(const char *dst, const char *src);
// Reads one line of a text file without its line end (LF or CR LF): at most
// size-1 characters, the rest of a longer line is dropped. 0 at the end.
int lib3g_getline(FILE *f, char *line, int size);
// Writes "nameserver %s\n" for each non-empty server, then "domain Home\n", to
// file, or when file is null to /etc/resolv.conf (truncated). 0 or -1.
int lib3g_set_dns(const char *dns1, const char *dns2, FILE *file);

// ---- Text ----

// srclen 0 means all of src. dsize > 0: dst is cleared and receives at most
// dsize-1 characters and a terminator; dsize 0: copied without clearing and
// without a terminator of its own. Returns dst.
char *lib3g_strncpy(char *dst, int dsize, const char *src, int srclen);
void lib3g_strl2u(char *text);      // a-z to A-Z in place
void lib3g_strdelblank(char *text); // removes spaces and tabs in place
void lib3g_strdelCR(char *text);    // removes CR and LF in place

// USB id lists "(VID,PID)(VID,PID)..." as configuration files and options give
// them: hexadecimal ids in any case, blanks anywhere.
// The list with spaces and tabs removed and letters upper-cased, at most
// size-1 characters, always terminated.
void lib3g_ids_norm(const char *ids, char *out, size_t size);
// 1 when a normalised list holds "(VID,PID)" of these ids (upper-case hex, at
// least four digits each) or, with any_pid, "(VID,*)"; else 0.
int lib3g_ids_has(const char *norm, unsigned vid, unsigned pid, int any_pid);

// Mobile-equipment error of an answer ("+CME ERROR: 10", "+CME ERROR: SIM
// busy"): its text of the error table, and its code in *code (999 "unknown
// error" when not in the table). No answer: nullptr and code -1.
const char *lib3g_at_strerror(const char *answer, int *code);
// Writes "[text]\n" on the console with CR, LF and TAB shown as \r, \n, \t.
void lib3g_at_ret_print(const char *text);

// Number of entries of the error table, the default entry excluded.
#define LIB3G_AT_ERR_COUNT 49
