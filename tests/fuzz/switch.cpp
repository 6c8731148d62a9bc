// The USB mode switch's readers of outside text: usbfs's device list, the
// switch configuration records (lookup, mode, the ids put into a record, the
// sg command section, the printed special file, the modem ids they give)
// and the USB-modem driver's id list (read, extended and written back).
// Input: device list NUL configuration file NUL driver id list.
#include <cstring>

#include "framework/cdmg.h"
#include "framework/handlers.h"
#include "fuzz_root.h"
#include "switch/internal.h"

using namespace fuzzsupport;

namespace {

void write_part(const char *abs, const std::string &s)
{
    put_file(abs, reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

void check_ids(const sw_id_lists_t &ids)
{
    // Aligned lists of four-digit ids, whatever the input.
    if (strlen(ids.vendor) != strlen(ids.product) ||
        (ids.count && strlen(ids.vendor) != 5u * ids.count - 1))
        abort();
}

// The sg device refuses every command: the section reader stops at its
// first command (no pause between commands, no device touched).
int sg_refused(int, char **, char *, int, int) { return -1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool dirs = [] {
        for (const char *d : {"/proc", "/proc/bus", "/proc/bus/usb"})
            mkdir((root() + d).c_str(), 0755);
        put_file("/var/dev/sg0", nullptr, 0);
        g_cdmg_desc[CDMG_IDX_sg_set].handler = sg_refused;
        return true;
    }();
    (void)dirs;
    Parts parts(data, size);
    Text list(parts.next());
    std::string cfg = parts.next();
    Text driver(parts.next());
    write_part(SWITCH_USB_DEVICES, list.p);
    write_part(SWITCH_REFERENCE_FILE, cfg);
    write_part(SWITCH_SPECIAL_FILE, cfg);

    sw_usb_ids_t found[5];
    int n = search_storage_device(nullptr, found, 5);
    search_usb_ids_from_proc(nullptr, found + 1, 4, sw_intf_is_driverless, 1);
    search_usb_ids_from_proc(list.p, found + 1, 4, sw_intf_is_serial, 1);
    sw_usb_ids_t second[2];
    devices_from_second_line(list.p, second, 2, sw_intf_is_serial);
    const char *vendor = n > 0 ? found[0].vendor : "12d1";
    const char *product = n > 0 ? found[0].product : "1446";
    if (usb_search_and_product_cfg(SWITCH_REFERENCE_FILE, SWITCH_FILE, vendor, product) == 1) {
        switch_mngr_get_switch_mode(nullptr, SWITCH_FILE);
        char *argv[] = {const_cast<char *>("switch_by_sg"), const_cast<char *>("--file=" SWITCH_FILE),
                        const_cast<char *>("--dev=/var/dev/sg0"), nullptr};
        __cdmg_cmd_switch_by_sg(3, argv, nullptr, 0, 0);
        if (replace_ids(SWITCH_FILE, "19d2", "0031") == 0)
            output_script(SWITCH_FILE, "19d2", "0031", "19d2", "2000");
    }

    static sw_id_lists_t ids;
    memset(&ids, 0, sizeof ids);
    find_tty_ids_from_cfg_file(SWITCH_REFERENCE_FILE, &ids);
    check_ids(ids);
    static char text[2 * SW_IDS_LIST_SIZE + 32];
    sw_ids_text(&ids, text, sizeof text);

    memset(&ids, 0, sizeof ids);
    change_id_output_format(driver.p, &ids);
    check_ids(ids);
    // The driver's list as the daemon extends it: read from the file, the
    // dongle's pair added, written back.
    write_part(SWITCH_MODEM_ID_FILE, driver.p);
    cat_ids_to_driver(n > 0 && sw_id_is_valid(vendor) ? vendor : "12d1",
                      n > 0 && sw_id_is_valid(product) ? product : "1446");
    return 0;
}
