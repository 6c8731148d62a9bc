// The USB device list of usbfs ("/proc/bus/usb/devices"): which devices
// are dongles in storage mode, which show serial interfaces.
//
//   T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480 MxCh= 0
//   P:  Vendor=12d1 ProdID=1446 Rev= 0.00
//   I:* If#= 0 Alt= 0 #EPs= 2 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage
//
// usbfs is gone since Linux 3.5; debugfs shows the same text where it is
// mounted, and otherwise the list is built from /sys/bus/usb/devices with the
// lines read here (T:, P:, and I: with class, subclass, protocol, driver).
//
// Only the first 8192 bytes of the list are examined, cut at the last whole
// line: a line cut in half is never read.
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

#include "lib/diag.h"
#include "lib/fmt.h"
#include "lib/path.h"
#include "lib/util.h"
#include "switch/internal.h"

// Turns the kernel's view of the plugged USB devices into one text list and picks devices out of
// it by their interface lines. The text comes from usbfs, debugfs or a sysfs walk that writes the
// same line format, so one parser serves all three; it walks the lines with a test function, and
// the storage search drops the ids that also show a serial interface. Variant matching does not
// use the list: it finds the device folder in sysfs by its ids and compares the strings there.
// Several functions keep their working buffers in static storage, so they must not run in two
// threads at once.
static const char CELLD_UNIT[] = "celld-switch";

#define SW_USB_COPY "/var/3gppp/.usb_devices"

namespace {

// The class abbreviations of the kernel's list.
const char *class_name(unsigned cls)
{
    // Each name is five characters, padded with spaces where needed. The interface tests further
    // down compare texts such as "Cls=0a(data )" literally, so trimming the padding would stop
    // them matching a list built from sysfs.
    static constexpr struct {
        unsigned cls;
        const char *name;
    } names[] = {{0x00, ">ifc "}, {0x01, "audio"}, {0x02, "comm."}, {0x03, "HID  "},
                 {0x05, "PID  "}, {0x06, "still"}, {0x07, "print"}, {0x08, "stor."},
                 {0x09, "hub  "}, {0x0a, "data "}, {0x0b, "scard"}, {0x0d, "c-sec"},
                 {0x0e, "video"}, {0xe0, "wlcon"}, {0xef, "misc "}, {0xfe, "app. "},
                 {0xff, "vend."}};
    for (const auto &n : names)
        if (n.cls == cls)
            return n.name;
    return "unk. ";
}

int by_name(const void *a, const void *b)
{
    return strcmp(static_cast<const char *>(a), static_cast<const char *>(b));
}

enum { SYS_MAX_NAMES = 64, SYS_NAME_LEN = 64 };

// The entries of dir that are USB devices (no ':') or, with of set, the
// interfaces of device of ("<of>:..."), sorted. Their count.
int list_names(const char *dir, const char *of, char (*names)[SYS_NAME_LEN])
{
    DIR *d = opendir(lib3g_path(dir));
    // The callers loop while the index is below the result, so -1 simply gives them no names; only
    // sw_usb_list_from_sysfs treats it as a failure.
    if (!d)
        return -1;
    int n = 0;
    size_t oflen = of ? strlen(of) : 0;
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        // Names that are too long, or come after the table is full, are passed over rather than
        // cut, since a shortened name would point at no folder.
        if (name[0] == '.' || strlen(name) >= SYS_NAME_LEN || n == SYS_MAX_NAMES)
            continue;
        // The ':' must follow the device name directly: for "1-1", the entry "1-1:1.0" is an
        // interface, while "1-1.2" is another device behind a hub and is left out.
        bool iface = of && !strncmp(name, of, oflen) && name[oflen] == ':';
        if (of ? !iface : strchr(name, ':') != nullptr)
            continue;
        lib3g_copy(names[n++], SYS_NAME_LEN, name);
    }
    closedir(d);
    // readdir gives no fixed order; sorting makes the list, and the device found first for given
    // ids, the same from run to run.
    qsort(names, (size_t)n, SYS_NAME_LEN, by_name);
    return n;
}

}  // namespace

// Fails only when the device folder cannot be opened; with no usable device in it the result is an
// empty text and 0.
int sw_usb_list_from_sysfs(char *buf, int size)
{
    static char devs[SYS_MAX_NAMES][SYS_NAME_LEN], ifs[SYS_MAX_NAMES][SYS_NAME_LEN];
    int nd = list_names(SWITCH_USB_SYSFS, nullptr, devs);
    if (nd < 0)
        return -1;
    buf[0] = '\0';
    for (int i = 0; i < nd; i++) {
        char dev[200];
        lib3g_fmt(dev, sizeof dev, "%s/%s", SWITCH_USB_SYSFS, devs[i]);
        char vid[16], pid[16], bus[8], num[8], spd[16];
        lib3g_sysfs_attr(dev, "idVendor", vid, sizeof vid);
        lib3g_sysfs_attr(dev, "idProduct", pid, sizeof pid);
        // An entry without ids must not reach the list: get_ids_from_proc_line rejects an empty
        // id, and the search then gives up on every device after it.
        if (!vid[0] || !pid[0])
            continue;
        lib3g_sysfs_attr(dev, "busnum", bus, sizeof bus);
        lib3g_sysfs_attr(dev, "devnum", num, sizeof num);
        lib3g_sysfs_attr(dev, "speed", spd, sizeof spd);
        char line[300];
        // Lev, Prnt, Port and Cnt are fixed at zero because the parser uses a T: line only as the
        // start of a new device.
        lib3g_fmt(line, sizeof line, "T:  Bus=%02d Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=%3d Spd=%-4s MxCh= 0\n",
                  atoi(bus), atoi(num), spd[0] ? spd : "480");
        lib3g_fmt_append(line, sizeof line, "P:  Vendor=%s ProdID=%s Rev= 0.00\n", vid, pid);
        int ni = list_names(dev, devs[i], ifs);
        for (int k = 0; k < ni; k++) {
            char in[300], cls[8], sub[8], prot[8], num_if[8], eps[8], drv[64];
            lib3g_fmt(in, sizeof in, "%s/%s", dev, ifs[k]);
            lib3g_sysfs_attr(in, "bInterfaceClass", cls, sizeof cls);
            lib3g_sysfs_attr(in, "bInterfaceSubClass", sub, sizeof sub);
            lib3g_sysfs_attr(in, "bInterfaceProtocol", prot, sizeof prot);
            lib3g_sysfs_attr(in, "bInterfaceNumber", num_if, sizeof num_if);
            lib3g_sysfs_attr(in, "bNumEndpoints", eps, sizeof eps);
            // An interface without a driver link gets the same "(none)" the kernel's list shows;
            // sw_intf_is_serial and sw_intf_is_driverless look for exactly that text.
            if (lib3g_sysfs_link_name(in, "driver", drv, sizeof drv) < 0)
                lib3g_copy(drv, "(none)");
            lib3g_fmt_append(line, sizeof line,
                             "I:* If#=%2d Alt= 0 #EPs=%2d Cls=%s(%s) Sub=%s Prot=%s Driver=%s\n",
                             (int)strtol(num_if, nullptr, 16), (int)strtol(eps, nullptr, 16), cls,
                             class_name((unsigned)strtol(cls, nullptr, 16)), sub, prot, drv);
        }
        if (strlen(buf) + strlen(line) >= (size_t)size)
            break;  // only whole devices
        strcat(buf, line);
    }
    return 0;
}

int sw_usb_list_read(char *buf, int size)
{
    if (!buf || size < 2)
        return -1;
    // Reads at most size - 1 bytes; as the whole buffer is zeroed first, the text stays terminated
    // even when the read fills all of want.
    int want = size - 1 < SW_USB_LIST_SIZE ? size - 1 : SW_USB_LIST_SIZE;
    memset(buf, 0, size);
    // The sources are tried in order and a later one is used only when the earlier read fails. The
    // sysfs builder counts the terminator in its size, hence want + 1.
    if (lib3g_read_file(SWITCH_USB_DEVICES, buf, want) < 0 &&
        lib3g_read_file(SWITCH_USB_DEVICES_DEBUGFS, buf, want) < 0 &&
        sw_usb_list_from_sysfs(buf, want + 1) < 0) {
        DBG3G("can not read %s, %s or %s", SWITCH_USB_DEVICES, SWITCH_USB_DEVICES_DEBUGFS,
              SWITCH_USB_SYSFS);
        return -1;
    }
    int n = (int)strlen(buf);
    // Only a completely filled buffer can have been cut short. Everything after its last newline
    // is dropped, and with no newline at all the list becomes empty.
    if (n == want && buf[n - 1] != '\n') {
        char *last = strrchr(buf, '\n');
        *(last ? last + 1 : buf) = '\0';
    }
    if (lib3g_debug_on(LIB3G_DEBUG_3G)) {
        FILE *f = fopen(lib3g_path(SW_USB_COPY), "w");
        if (f) {
            fputs(buf, f);
            fclose(f);
        }
    }
    return 0;
}

// Goes by position, not by field name: the texts after the first and second '=' are taken, so "P:
// Vendor=12d1 ProdID=1446 Rev= 0.00" gives "12d1" and "1446". Both results are stored only after
// both passed the length checks, so on failure both are empty.
int get_ids_from_proc_line(const char *line, char *vendor, char *product)
{
    vendor[0] = product[0] = '\0';
    const char *v = strchr(line, '=');
    if (!v)
        return -1;
    v++;
    size_t vn = strcspn(v, " \t\r\n");
    const char *p = strchr(v + vn, '=');
    if (!p || vn == 0 || vn >= SW_ID_SIZE)
        return -1;
    p++;
    size_t pn = strcspn(p, " \t\r\n");
    if (pn == 0 || pn >= SW_ID_SIZE)
        return -1;
    memcpy(vendor, v, vn);
    vendor[vn] = '\0';
    memcpy(product, p, pn);
    product[pn] = '\0';
    return 0;
}

// Returns how many devices have at least min_count interfaces passing the test. That can be more
// than max: the surplus is counted but not stored, so callers must limit the result before
// indexing out. A null out only counts, and a null list reads the current one.
int search_usb_ids_from_proc(const char *list, sw_usb_ids_t *out, int max, sw_intf_test_t test,
                             int min_count)
{
    static char snapshot[SW_USB_LIST_SIZE + 1];
    if (!list) {
        if (sw_usb_list_read(snapshot, sizeof snapshot) < 0)
            return 0;
        list = snapshot;
    }
    char vendor[SW_ID_SIZE] = "", product[SW_ID_SIZE] = "";
    int count = 0, found = 0;
    char line[512];
    for (const char *at = list; *at;) {
        size_t n = strcspn(at, "\n");
        // A line longer than the buffer is cut, but the position moves on by its full length, so
        // its tail is not taken for a new line.
        lib3g_copy(line, sizeof line < n + 1 ? sizeof line : n + 1, at);
        at += n + (at[n] == '\n');
        if (!strncmp(line, "T:", 2)) {
            vendor[0] = product[0] = '\0';
            count = 0;
        } else if (!strncmp(line, "P:", 2)) {
            if (get_ids_from_proc_line(line, vendor, product) < 0) {
                DBG3G("file format error");
                break;
            }
            // The order of conditions matters: count grows only for an interface that passes the
            // test. With min_count 2, the first such line raises it to 1 and the second reports
            // the device.
            count = 0;
        } else if (!strncmp(line, "I:", 2) && vendor[0] && test(line) && ++count >= min_count) {
            if (out && found < max) {
                lib3g_copy(out[found].vendor, vendor);
                lib3g_copy(out[found].product, product);
            }
            found++;
            // Clearing the ids makes the remaining interfaces of this device fail the vendor[0]
            // check, so a device is reported once however many of its interfaces match.
            vendor[0] = product[0] = '\0';
        }
    }
    return found;
}

// A storage interface, bound or not: a usb_modeswitch run that detached
// usb-storage without switching leaves it driverless, and that dongle still
// needs the retry and the fall-backs.
int sw_intf_is_storage(const char *line)
{
    return strstr(line, "usb-storage") || strstr(line, "Cls=08(stor.)");
}

// A known serial driver decides at once. Otherwise a vendor-class interface counts only while
// driverless, a communication one when driverless, bound to cdc_acm or of subclass 02, and a data
// one only under cdc_acm.
int sw_intf_is_serial(const char *line)
{
    if (strstr(line, "3g_modem") || strstr(line, "usbserial_generic") || strstr(line, "option"))
        return 1;
    int none = strstr(line, "Driver=(none)") != nullptr;
    int acm = strstr(line, "Driver=cdc_acm") != nullptr;
    if (strstr(line, "Cls=ff(vend.)"))
        return none;
    if (strstr(line, "Cls=02(comm.)"))
        return none || acm || strstr(line, "Sub=02") != nullptr;
    if (strstr(line, "Cls=0a(data )"))
        return acm;
    return 0;
}

// Narrower than sw_intf_is_serial: an interface that already has a driver does not pass, whatever
// its class.
int sw_intf_is_driverless(const char *line)
{
    return strstr(line, "Driver=(none)") &&
           (strstr(line, "Cls=ff(vend.)") || strstr(line, "Cls=02(comm.)") ||
            strstr(line, "Cls=0a(data )"));
}

// Lists devices that show storage and no serial interface, so a switched modem that keeps a
// storage interface is not taken for one still to be switched. Returns the number kept, which may
// exceed what fitted in out.
int search_storage_device(const char *list, sw_usb_ids_t *out, int max)
{
    static char snapshot[SW_USB_LIST_SIZE + 1];
    // The list is read once here and handed to both searches, so they compare the same moment even
    // if a dongle re-enumerates meanwhile.
    if (!list) {
        if (sw_usb_list_read(snapshot, sizeof snapshot) < 0) {
            if (out && max > 0)
                out[0].vendor[0] = out[0].product[0] = '\0';
            return 0;
        }
        list = snapshot;
    }
    enum { N = 16 };
    sw_usb_ids_t storage[N], serial[N];
    int ns = search_usb_ids_from_proc(list, storage, N, sw_intf_is_storage, 1);
    int nr = search_usb_ids_from_proc(list, serial, N, sw_intf_is_serial, 1);
    // The searches return totals that may be above N, while only N entries were filled.
    ns = ns < N ? ns : N;
    nr = nr < N ? nr : N;
    int kept = 0;
    for (int i = 0; i < ns; i++) {
        bool has_serial = false;
        for (int j = 0; j < nr && !has_serial; j++)
            has_serial = !strcmp(storage[i].vendor, serial[j].vendor) &&
                         !strcmp(storage[i].product, serial[j].product);
        if (!has_serial)
            storage[kept++] = storage[i];
    }
    if (out && max > 0) {
        // One place is kept for the closing entry with empty ids. With max 4 and 5 devices kept,
        // three are copied, out[3] ends the list and 5 is returned.
        int copy = kept < max - 1 ? kept : max - 1;
        for (int i = 0; i < copy; i++)
            out[i] = storage[i];
        out[copy].vendor[0] = out[copy].product[0] = '\0';
    }
    return kept;
}

// ---------------------------------------------------------------------------
// Variant records: the device's strings.

namespace {

// The first entry of dir whose name starts with prefix (a digit for ""),
// as dir/name into out. 0 or -1.
int first_entry(const char *dir, const char *prefix, char *out, size_t size)
{
    DIR *d = opendir(lib3g_path(dir));
    if (!d)
        return -1;
    int r = -1;
    size_t n = strlen(prefix);
    while (struct dirent *e = readdir(d)) {
        const char *name = e->d_name;
        // With an empty prefix the entry must start with a digit and hold a ':', which fits a SCSI
        // address such as "0:0:0:0" and passes over the other entries of the target folder.
        if (n ? !strncmp(name, prefix, n) : (name[0] >= '0' && name[0] <= '9' && strchr(name, ':'))) {
            lib3g_fmt(out, size, "%s/%s", dir, name);
            r = 0;
            break;
        }
    }
    closedir(d);
    return r;
}

// The USB device folder of these ids; "" when none is plugged.
void device_of(const char *vendor, const char *product, char *out, size_t size)
{
    static char devs[SYS_MAX_NAMES][SYS_NAME_LEN];
    out[0] = '\0';
    int nd = list_names(SWITCH_USB_SYSFS, nullptr, devs);
    // Ids are compared as hexadecimal numbers, so letter case and leading zeros do not matter.
    long v = strtol(vendor, nullptr, 16), p = strtol(product, nullptr, 16);
    for (int i = 0; i < nd && !out[0]; i++) {
        char dev[200], id[16];
        lib3g_fmt(dev, sizeof dev, "%s/%s", SWITCH_USB_SYSFS, devs[i]);
        lib3g_sysfs_attr(dev, "idVendor", id, sizeof id);
        if (!id[0] || strtol(id, nullptr, 16) != v)
            continue;
        lib3g_sysfs_attr(dev, "idProduct", id, sizeof id);
        if (id[0] && strtol(id, nullptr, 16) == p)
            lib3g_copy(out, size, dev);
    }
}

// The device string a variant key names ("uMa" manufacturer, ...).
void device_string(const char *dev, const char *key, char *out, size_t size)
{
    static constexpr struct {
        const char *key, *name;
    } keys[] = {{"uMa", "manufacturer"}, {"uPr", "product"}, {"uSe", "serial"},
                {"sVe", "vendor"},       {"sMo", "model"},   {"sRe", "rev"}};
    out[0] = '\0';
    for (const auto &k : keys) {
        if (strcmp(k.key, key))
            continue;
        char dir[400];
        lib3g_copy(dir, dev);
        // The SCSI strings sit in the storage's <intf>/host*/target*/<h:c:t:l>.
        static constexpr const char *steps[] = {nullptr, "host", "target", ""};
        for (const char *step : steps) {
            if (key[0] == 'u')
                break;
            char next[400];
            const char *base = strrchr(dir, '/');
            char intf[80];
            lib3g_fmt(intf, sizeof intf, "%s:", base ? base + 1 : dir);
            if (first_entry(dir, step ? step : intf, next, sizeof next) < 0)
                return;
            lib3g_copy(dir, next);
        }
        lib3g_sysfs_attr(dir, k.name, out, (int)size);
    }
}

// One "key=text" of a variant against the device.
bool token_fits(const char *dev, const char *token)
{
    const char *eq = strchr(token, '=');
    // The key must be exactly three characters. An empty text is refused because strstr finds an
    // empty string in everything, which would make the token fit any device.
    if (!eq || eq - token != 3 || !eq[1])
        return false;
    char key[4], want[SW_ID_SIZE], have[SW_ID_SIZE];
    lib3g_copy(key, sizeof key, token);
    lib3g_copy(want, eq + 1);
    device_string(dev, key, have, sizeof have);
    if (strstr(have, want))
        return true;
    // The text is tried as written first, then with each '_' as a space, so "Mass_Storage" also
    // fits a device string containing "Mass Storage".
    for (char *c = want; *c; c++)
        if (*c == '_')
            *c = ' ';
    return strstr(have, want) != nullptr;
}

}  // namespace

// Gives the last part of the sysfs path, such as "1-1", which names the port and not the dongle's
// ids; empty when no such device is plugged.
void sw_device_port(const char *vendor, const char *product, char *out, int size)
{
    char dev[200];
    device_of(vendor, product, dev, sizeof dev);
    const char *base = strrchr(dev, '/');
    lib3g_copy(out, (size_t)size, base ? base + 1 : "");
}

// An empty variant fits without looking at the device. Otherwise the device must be plugged and
// every "key=text" between the ':' signs must fit; the first that does not ends the check.
int sw_variant_fits(const char *variant, const char *vendor, const char *product)
{
    if (!variant || !variant[0])
        return 1;
    char dev[200];
    device_of(vendor, product, dev, sizeof dev);
    if (!dev[0])
        return 0;
    char token[SW_ID_SIZE];
    for (const char *at = variant; *at;) {
        size_t n = strcspn(at, ":");
        lib3g_copy(token, sizeof token < n + 1 ? sizeof token : n + 1, at);
        if (!token_fits(dev, token))
            return 0;
        at += n + (at[n] == ':');
    }
    return 1;
}
