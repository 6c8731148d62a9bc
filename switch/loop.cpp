// The end of a switch loop: a dongle that falls back to its storage
// personality after every switch (a fault of some Huawei and ZTE firmwares)
// is switched at most SW_LOOP_MAX times in SW_LOOP_WINDOW seconds. Then its
// switching stops, the upper module is told "switchfail" once, and `status`
// says so while it stays plugged. Its switches age out of the window, so a
// replug after the window starts afresh; an explicit `usbswitch` forgets
// them at once.
//
// The switches are counted per dongle, its storage ids and USB port
// ("12d1:1446@2-1.3"), in SW_LOOP_FILE: switch tasks come and go, and the
// file (on /var's tmpfs) outlives them, not a reboot. Lines:
//   <ids>@<port> <told> <time> [<time>...]
// with the times in seconds of CLOCK_MONOTONIC, the same in every process.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "framework/notify.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "switch/internal.h"

static const char CELLD_UNIT[] = "celld-switch";

namespace {

long real_clock()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec;
}

struct loop_entry_t {
    char key[SW_LOOP_KEY_SIZE];
    int told;
    int n;
    long t[SW_LOOP_MAX];
};

enum { LOOP_ENTRIES = 8 };
loop_entry_t g_loop[LOOP_ENTRIES];

// The entries of the file, the switches older than the window left out and
// entries without switches dropped. Their count.
int loop_read(long now)
{
    int n = 0;
    FILE *f = fopen(lib3g_path(SW_LOOP_FILE), "r");
    char line[256];
    while (f && n < LOOP_ENTRIES && fgets(line, sizeof line, f)) {
        loop_entry_t &e = g_loop[n];
        memset(&e, 0, sizeof e);
        char *at = line, *end;
        size_t k = strcspn(at, " \n");
        if (!k || k >= sizeof e.key)
            continue;
        memcpy(e.key, at, k);
        at += k;
        e.told = (int)strtol(at, &end, 10);
        for (at = end; e.n < SW_LOOP_MAX; at = end) {
            long t = strtol(at, &end, 10);
            if (end == at)
                break;
            if (t <= now && now - t < SW_LOOP_WINDOW)
                e.t[e.n++] = t;
        }
        if (e.n)
            n++;
    }
    if (f)
        fclose(f);
    return n;
}

void loop_write(int n)
{
    lib3g_path_t tmp = lib3g_pathf("%s.tmp", SW_LOOP_FILE);
    FILE *f = fopen(tmp, "w");
    if (!f)
        return;
    for (int i = 0; i < n; i++) {
        fprintf(f, "%s %d", g_loop[i].key, g_loop[i].told);
        for (int j = 0; j < g_loop[i].n; j++)
            fprintf(f, " %ld", g_loop[i].t[j]);
        fputc('\n', f);
    }
    if (fclose(f) == 0)
        rename(tmp, lib3g_path(SW_LOOP_FILE));
}

}  // namespace

long (*sw_clock_hook)(void) = real_clock;

void sw_loop_key(const char *vendor, const char *product, const char *port, char *key, int size)
{
    lib3g_fmt(key, (size_t)size, "%s:%s@%s", vendor, product, port && port[0] ? port : "-");
}

int sw_loop_take(const char *vendor, const char *product, const char *port, int count)
{
    long now = sw_clock_hook();
    int n = loop_read(now);
    char key[SW_LOOP_KEY_SIZE];
    sw_loop_key(vendor, product, port, key, sizeof key);
    int i = 0;
    while (i < n && strcmp(g_loop[i].key, key))
        i++;
    if (i == n) {
        if (!count)
            return 1;
        if (n == LOOP_ENTRIES)
            memmove(g_loop, g_loop + 1, sizeof g_loop[0] * (size_t)--n), i = n;
        memset(&g_loop[i], 0, sizeof g_loop[i]);
        lib3g_copy(g_loop[i].key, key);
        n++;
    }
    loop_entry_t &e = g_loop[i];
    if (e.n >= SW_LOOP_MAX) {
        if (count && !e.told) {
            DBG3G("%s switched %d times in %d s: falls back to storage, not switched again", key,
                  e.n, SW_LOOP_WINDOW);
            notify_send(NOTIFY_SWITCHFAIL);
            e.told = 1;
            loop_write(n);
        }
        return 0;
    }
    if (count) {
        e.told = 0;
        e.t[e.n++] = now;
        loop_write(n);
    }
    return 1;
}

void switch_loop_forget(void)
{
    remove(lib3g_path(SW_LOOP_FILE));
}

int switch_loop_stopped(void)
{
    int n = loop_read(sw_clock_hook());
    for (int i = 0; i < n; i++) {
        if (!g_loop[i].told || g_loop[i].n < SW_LOOP_MAX)
            continue;
        // Still plugged at that port: "<vendor>:<product>@<port>".
        char vendor[8] = "", product[8] = "", port[SW_LOOP_KEY_SIZE] = "";
        if (sscanf(g_loop[i].key, "%7[^:]:%7[^@]@%63s", vendor, product, port) == 3) {
            char now_at[SW_LOOP_KEY_SIZE];
            sw_device_port(vendor, product, now_at, sizeof now_at);
            if (!strcmp(now_at, port))
                return 1;
        }
    }
    return 0;
}
