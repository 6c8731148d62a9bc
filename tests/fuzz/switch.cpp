// The USB mode switch's readers of outside text: usbfs's device list, the
// switch configuration records (lookup, mode, the modem ids they give) and
// the USB-modem driver's id list.
// Input: device list NUL configuration file NUL driver id list.
#include <cstring>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool dirs = [] {
        for (const char *d : {"/proc", "/proc/bus", "/proc/bus/usb"})
            mkdir((root() + d).c_str(), 0755);
        return true;
    }();
    (void)dirs;
    Parts parts(data, size);
    std::string list = parts.next();
    write_part(SWITCH_USB_DEVICES, list);
    write_part(SWITCH_REFERENCE_FILE, parts.next());
    std::string driver = parts.next();

    sw_usb_ids_t found[5];
    int n = search_storage_device(nullptr, found, 5);
    search_usb_ids_from_proc(nullptr, found + 1, 4, sw_intf_is_driverless, 1);
    search_usb_ids_from_proc(list.c_str(), found + 1, 4, sw_intf_is_serial, 1);
    const char *vendor = n > 0 ? found[0].vendor : "12d1";
    const char *product = n > 0 ? found[0].product : "1446";
    if (usb_search_and_product_cfg(SWITCH_REFERENCE_FILE, SWITCH_FILE, vendor, product) == 1)
        switch_mngr_get_switch_mode(nullptr, SWITCH_FILE);

    static sw_id_lists_t ids;
    memset(&ids, 0, sizeof ids);
    find_tty_ids_from_cfg_file(SWITCH_REFERENCE_FILE, &ids);
    check_ids(ids);
    static char text[2 * SW_IDS_LIST_SIZE + 32];
    sw_ids_text(&ids, text, sizeof text);

    memset(&ids, 0, sizeof ids);
    change_id_output_format(driver.c_str(), &ids);
    check_ids(ids);
    return 0;
}
