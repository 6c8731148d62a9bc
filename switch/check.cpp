// `switchcheck`: finds a working switch record for a dongle that has none.
//
// With the daemon paused, the records of the shipped reference file are
// tried one after the other as templates: each record's method is applied
// with the record's default ids replaced by the dongle's, and the operator
// re-plugs the dongle between tries. When a try makes serial interfaces
// appear, a complete new special configuration file is printed for the
// operator to save as /var/3gppp/device_reference_special.txt.
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <unistd.h>

#include "core/mngr.h"
#include "framework/cdmg.h"
#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/util.h"
#include "switch/internal.h"

// Control runs from the switchcheck handler, which stops the daemon around its work, into
// switch_mngr_check, which branches on whether a dongle in storage mode is present. If one is,
// check_for_template_file walks a configuration file; if not, a device whose interfaces have no
// driver gets a record made up on the spot. The tries share one switch file: a record is written
// to it, replace_ids patches it, do_switch applies it and output_script prints it. That order
// matters, because each new record overwrites the last.
static const char CELLD_UNIT[] = "celld-switch";

namespace {

void say(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void say(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprintf(fmt, ap);
    va_end(ap);
    // Progress dots and prompts may lack a newline, so without the flush they could sit in the
    // buffer while the caller sleeps.
    fflush(stdout);
}

void now_text(char *buf, size_t size)
{
    time_t t = time(nullptr);
    struct tm tm;
    // strftime returns 0 when the text does not fit and leaves the buffer undefined, so both
    // failures end in an empty string.
    if (!localtime_r(&t, &tm) || !strftime(buf, size, "%a %b %e %H:%M:%S %Z %Y", &tm))
        lib3g_copy(buf, size, "");
}

// Part 1 of the printed file: the AT section of the special file, from its
// first "ATStart" line through its first "ATEnd" line.
void print_at_section(void)
{
    FILE *f = fopen(lib3g_path(SWITCH_SPECIAL_FILE), "r");
    if (!f)
        return;
    char line[SW_LINE_SIZE];
    int inside = 0;
    while (fgets(line, sizeof line, f)) {
        // The start test comes before the print and the end test after it, so both marker lines
        // are printed. Without an "ATEnd" line the copy runs to the end of the file.
        if (!inside && strstr(line, "ATStart"))
            inside = 1;
        if (inside)
            fputs(line, stdout);
        if (inside && strstr(line, "ATEnd"))
            break;
    }
    fclose(f);
}

// Part 4: the records of the special file, from its first ";DefaultVendor".
void print_special_records(void)
{
    FILE *f = fopen(lib3g_path(SWITCH_SPECIAL_FILE), "r");
    if (!f)
        return;
    char line[SW_LINE_SIZE];
    int inside = 0;
    while (fgets(line, sizeof line, f)) {
        inside = inside || strstr(line, ";DefaultVendor") != nullptr;
        if (inside)
            fputs(line, stdout);
    }
    fclose(f);
}

void print_stamp(void)
{
    char date[64];
    now_text(date, sizeof date);
    say("#new switch configure add at %s\n", date);
}

int line_has_none(const char *line)
{
    return strstr(line, "none") != nullptr;
}

// An unreadable device list counts as no dongle. *first is written only when something was found,
// so callers must check the count before using it.
int count_storage(sw_usb_ids_t *first)
{
    static char list[SW_USB_LIST_SIZE + 1];
    if (sw_usb_list_read(list, sizeof list) < 0)
        return 0;
    sw_usb_ids_t ids[5];
    int n = search_storage_device(list, ids, 5);
    if (first && n > 0)
        *first = ids[0];
    return n;
}

}  // namespace

// The matching-line count is not reset at a "T:" line, so it spans devices. If device A has one
// matching line and B has two, A brings the count to 1 and is skipped, while B's first line makes
// it 2 and B is taken; the taken flag then keeps B's second line from adding it again.
int devices_from_second_line(const char *list, sw_usb_ids_t *out, int max,
                             int (*test)(const char *line))
{
    char vendor[SW_ID_SIZE] = "", product[SW_ID_SIZE] = "", line[512];
    int lines = 0, found = 0, taken = 0;
    for (const char *at = list; *at;) {
        size_t n = strcspn(at, "\n");
        lib3g_copy(line, n + 1 < sizeof line ? n + 1 : sizeof line, at);
        // Steps over the newline only if there is one, so a last line without it lands on the
        // terminator and ends the loop.
        at += n + (at[n] == '\n');
        if (!strncmp(line, "T:", 2)) {
            vendor[0] = product[0] = '\0';
            taken = 0;
        } else if (!strncmp(line, "P:", 2)) {
            get_ids_from_proc_line(line, vendor, product);
        } else if (!strncmp(line, "I:", 2) && test(line) && ++lines >= 2 && !taken && vendor[0]) {
            if (found < max) {
                lib3g_copy(out[found].vendor, vendor);
                lib3g_copy(out[found].product, product);
            }
            found++;
            taken = 1;
        }
    }
    return found;
}

int replace_ids(const char *switch_file, const char *vendor, const char *product)
{
    // Exactly four bytes of each id are copied below, so other lengths must be refused here.
    if (!sw_id_is_valid(vendor) || !sw_id_is_valid(product))
        return -1;
    char text[4097] = "";
    if (lib3g_read_file(switch_file, text, sizeof text - 1) < 0)
        return -1;
    int len = (int)strlen(text);
    char *dv = strstr(text, "DefaultVendor");
    if (!dv) {
        DBG3G("switch file error. no DefaultVendor");
        say("%s", text);
        return -1;
    }
    char *x = strstr(dv, "0x") ? strstr(dv, "0x") : strstr(dv, "0X");
    if (x)
        for (x += 2; *x == ' ' || *x == '\t'; x++) {
        }
    char *dp = strstr(text, "DefaultProduct");
    char *y = dp ? (strstr(dp, "0x") ? strstr(dp, "0x") : strstr(dp, "0X")) : nullptr;
    if (y)
        y += 2;
    // Four characters must remain after each prefix; otherwise the copy would overwrite the
    // terminator or run past the text.
    if (!x || x + 4 > text + len || !dp || !y || y + 4 > text + len) {
        DBG3G(dp ? "switch file error, pls check" : "switch file error. no DefaultProduct");
        say("%s", text);
        return -1;
    }
    // The digits are overwritten in place, so the length taken earlier still holds for the write.
    memcpy(x, vendor, 4);
    memcpy(y, product, 4);
    FILE *f = fopen(lib3g_path(switch_file), "w");
    if (!f)
        return -1;
    fwrite(text, 1, (size_t)len, f);
    // Buffered text may reach the file only at fclose, so its result decides success.
    return fclose(f) == 0 ? 0 : -1;
}

void output_script(const char *switch_file, const char *dvendor, const char *dproduct,
                   const char *tvendor, const char *tproduct)
{
    int keeps_ids = !strcmp(dvendor, tvendor) && !strcmp(dproduct, tproduct);
    print_at_section();
    print_stamp();
    FILE *f = fopen(lib3g_path(switch_file), "r");
    char line[SW_LINE_SIZE];
    int tv_done = 0, tp_done = 0;
    while (f && lib3g_getline(f, line, sizeof line)) {
        // Only the first line of each target key is replaced. "TargetProduct" also matches a
        // "TargetProductList" line, so a whole list gives way to the single id seen after the
        // switch.
        if (!keeps_ids && !tv_done && strstr(line, "TargetVendor")) {
            say(";TargetVendor= 0x%s\n", tvendor);
            tv_done = 1;
        } else if (!keeps_ids && !tp_done && strstr(line, "TargetProduct")) {
            say(";TargetProduct= 0x%s\n", tproduct);
            tp_done = 1;
        } else {
            say(";%s\n", line);
        }
    }
    if (f)
        fclose(f);
    // A record that had no target lines gets them appended, but only when the switch changed the
    // ids.
    if (!keeps_ids && !tv_done)
        say(";TargetVendor= 0x%s\n", tvendor);
    if (!keeps_ids && !tp_done)
        say(";TargetProduct= 0x%s\n", tproduct);
    print_special_records();
}

int check_for_template_file(switch_mngr_t *sw, const char *cfg_file, const char *vendor,
                            const char *product)
{
    sw_cfg_reader_t rd;
    if (sw_cfg_open(&rd, cfg_file) < 0)
        return -1;
    static char list[SW_USB_LIST_SIZE + 1];
    int result = -1;
    // Waiting for the dongle consumes no record, since the reader advances only once the expected
    // ids are back in storage mode. The wait has no time limit.
    for (;;) {
        sw_usb_ids_t first;
        memset(&first, 0, sizeof first);
        int n = count_storage(&first);
        // Waits until two counts a second apart agree, for at most 11 rounds. Counts of 0, 1, 1
        // settle on 1 after two seconds.
        for (int i = 0; i < 11; i++) {
            sw_sleep_hook(1);
            int again = count_storage(&first);
            if (again == n)
                break;
            n = again;
        }
        if (n == 0 || strcmp(first.vendor, vendor) || strcmp(first.product, product)) {
            say("*****Please unplug the dongle and plug it again!!!(Checking %d time(s))\n",
                sw->check_num);
            sw_sleep_hook(2);
            continue;
        }
        char v[SW_ID_SIZE], p[SW_ID_SIZE];
        int r = get_next_recorder_from_cfg_file(&rd, SWITCH_FILE, v, p);
        if (r == 0)
            break;
        // A malformed record is dropped without raising the try number, and the dongle need not be
        // re-plugged because nothing was sent to it.
        if (r < 0 || replace_ids(SWITCH_FILE, vendor, product) < 0)
            continue;
        sw->check_num++;
        say("Start to check(%d time(s))...", sw->check_num);
        do_switch(sw, SWITCH_FILE);
        sw_usb_ids_t found[2];
        int got = 0;
        // The list is read up to four times, with five one-second dots after each miss, so a slow
        // device has about 15 seconds to appear before the last reading.
        for (int i = 0; i < 4 && !got; i++) {
            if (sw_usb_list_read(list, sizeof list) == 0)
                got = devices_from_second_line(list, found, 2, sw_intf_is_serial);
            for (int k = 0; k < 5 && !got; k++) {
                say(".");
                sw_sleep_hook(1);
            }
        }
        if (!got) {
            say("Failed, try again!!!\n");
            continue;
        }
        say("OK!!!\n\n#Success!!! Please copy the following content to a txt format file. Then "
            "upload that file to \n#the CPE, and reboot.\n\n\n\n");
        output_script(SWITCH_FILE, vendor, product, found[0].vendor, found[0].product);
        say("\n\n\n");
        result = 0;
        break;
    }
    sw_cfg_close(&rd);
    return result;
}

void switch_mngr_check(switch_mngr_t *sw)
{
    static char list[SW_USB_LIST_SIZE + 1];
    sw_usb_ids_t first;
    // A count of 0 leaves the ids unset; they are used only past this block.
    if (count_storage(&first) == 0) {
        sw_usb_ids_t found[2];
        if (sw_usb_list_read(list, sizeof list) == 0 &&
            devices_from_second_line(list, found, 2, line_has_none) > 0) {
            char date[64];
            now_text(date, sizeof date);
            say("\n\n#Find serial device switched!\n#Please copy the following content to a txt "
                "format file. Then upload that file to \n#the CPE, and reboot.\n\n\n");
            print_at_section();
            // The storage ids are unknown here, so the defaults are zeros; setids takes the target
            // ids of such a record.
            say("#new switch configure add at %s\n;DefaultVendor=  0x0000\n;DefaultProduct= 0x0000\n"
                ";TargetVendor=   0x%s\n;TargetProduct=  0x%s\n",
                date, found[0].vendor, found[0].product);
            print_special_records();
            say("\n\n\n#Done!\n\n");
        } else {
            say("No unsupported usb dongle");
        }
        return;
    }
    if (!is_need_switch(sw->mngr, first.vendor, first.product))
        return;
    // The special file is tried only after the reference file yields nothing, and the try number
    // carries on across both.
    if (check_for_template_file(sw, SWITCH_REFERENCE_FILE, first.vendor, first.product) < 0 &&
        check_for_template_file(sw, SWITCH_SPECIAL_FILE, first.vendor, first.product) < 0)
        say("Sorry!! can not get a valid configure for this usb dongle");
}

// ---------------------------------------------------------------------------
// The command. The daemon stays paused while the check runs; it is resumed on
// every way out, an interruption included.

namespace {

void resume_daemon(void)
{
    static const char text[] = " start  ";
    cdmg_send_msg_to_daemon(text, (int)sizeof text - 1);
}

void on_interrupt(int sig)
{
    resume_daemon();
    // _exit skips exit handlers and stdio flushing, which must not run inside a signal handler.
    // The status follows the shell convention: SIGINT, signal 2, gives 130.
    _exit(128 + sig);
}

// This array also sizes the saved actions and bounds both loops, so a signal added here is
// installed and restored too.
constexpr int check_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

}  // namespace

CDMG_HANDLER(switchcheck)
{
    (void)argc; (void)argv; (void)reply; (void)rsize; (void)is_get;
    // The check depends on pausing the daemon, so inside the daemon it only writes a refusal to
    // the console.
    if (cdmg_is_on_daemon()) {
        int fd = lib3g_console_fd();
        static const char line[] = "can not run on diald!\n";
        if (fd >= 0 && write(fd, line, sizeof line - 1) < 0)
            return 0;
        return 0;
    }
    if (mngr_start(&mn, MNGR_SUB_MDM | MNGR_SUB_SW) < 0 || !mn->sw) {
        DBG3G("no switch object");
        return -1;
    }
    cdmg_run_cmd("undial", "");
    struct sigaction old[sizeof check_signals / sizeof check_signals[0]];
    // The handlers go in before "stop" and come out after "start", so an interruption in between
    // still resumes the daemon.
    for (size_t i = 0; i < sizeof check_signals / sizeof check_signals[0]; i++) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = on_interrupt;
        sigemptyset(&sa.sa_mask);
        sigaction(check_signals[i], &sa, &old[i]);
    }
    cdmg_run_cmd("stop", "");
    switch_mngr_check(mn->sw);
    cdmg_run_cmd("start", "");
    for (size_t i = 0; i < sizeof check_signals / sizeof check_signals[0]; i++)
        sigaction(check_signals[i], &old[i], nullptr);
    return 0;
}
