// The USB mode switch: record lookup, the device list, the modem ids for the
// serial driver, and the methods' time limits.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <scsi/sg.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "framework/handlers.h"
#include "lib/eject.h"
#include "support/sandbox.h"
#include "support/sysfs.h"
#include "switch/internal.h"

namespace {

// Drives the mode switch through a scratch root, from record lookup to the commands sent to a
// device. A lookup copies one record into the switch file, and the mode read back from that file
// selects the method do_switch runs in a child process. Device searches parse list text given by
// the caller, or read the list themselves when given a null pointer. Modem ids gathered from the
// records end up in a driver's id file. The sandbox has to be built before code that opens the
// program's paths, and the eject tests replace the global ioctl pointer for the length of one
// do_switch call.
const char REF[] = "/etc/usb_modeswitch.d/device_reference.txt";

// Records in the reference format, with the faults the reader must survive.
const char RECORDS[] =
    "# a record whose default vendor is unknown never matches\n"
    ";DefaultVendor= 0x0000\n"
    ";DefaultProduct= 0x0000\n"
    ";TargetVendor=  0x1111\n"
    ";TargetProduct= 0x2222\n"
    "\n"
    "# two vendors in a row: the record is dropped\n"
    ";DefaultVendor= 0x05c6\n"
    ";DefaultVendor= 0x05c6\n"
    ";MessageContent=\"dropped\"\n"
    "\n"
    "########################################################\n"
    "# Huawei E1550\n"
    ";MessageEndpoint=0x01 before the default ids: dropped\n"
    ";DefaultVendor=  0x12d1\n"
    ";DefaultProduct= 0x1446\n"
    ";TargetVendor=   0x12d1\n"
    ";TargetProductList=\"1001,1003\"\n"
    "   ;MessageContent=\"55534243123456780000000000000011060000000000000000000000000000\"\n"
    "# ZTE, by eject\n"
    ";DefaultProduct= 0x2000\n"
    ";DefaultVendor= 0x19d2\n"
    ";SwitchMode=SWITCH_MODE_SG\n"
    ";Do_eject=1\n"
    ";DefaultVendor= 0x1e0e\n"
    ";DefaultProduct= 0xf000\n"
    ";SwitchMode=SWITCH_MODE_SG\n"
    ";SgCmdStart\n"
    ";\"0x55, 0x53, 0x42\"\n"
    ";SgCmdEnd\n";

// The default ids come out normalised and vendor first, even for 19d2:2000, whose record names the
// product first. Other lines lose their indentation and leading semicolon but keep their inner
// spacing, as in "TargetVendor=   0x12d1".
TEST(SwitchRecords, LookupWritesExactlyTheMatchingRecord)
{
    Sandbox sb;
    sb.write(REF, RECORDS);
    struct Case {
        const char *vendor, *product;
        int found;
        // A null file means the contents are not compared, as for 1e0e:f000, where the mode is
        // still checked.
        const char *file;  // the switch file afterwards
        int mode;
    } cases[] = {
        {"12d1", "1446", 1,
         "DefaultVendor=0x12d1\nDefaultProduct=0x1446\nTargetVendor=   0x12d1\n"
         "TargetProductList=\"1001,1003\"\n"
         "MessageContent=\"55534243123456780000000000000011060000000000000000000000000000\"\n",
         SWITCH_MODE_NORMAL},
        {"19d2", "2000", 1,
         "DefaultVendor=0x19d2\nDefaultProduct=0x2000\nSwitchMode=SWITCH_MODE_SG\nDo_eject=1\n",
         SWITCH_MODE_EJECT},
        {"1e0e", "f000", 1, nullptr, SWITCH_MODE_SG},
        {"0000", "0000", 0, nullptr, 0},
        {"05c6", "1000", 0, nullptr, 0},
        {"12D1", "1446", 0, nullptr, 0},  // an exact comparison of the texts
    };
    for (const Case &c : cases) {
        // Removes the previous case's result; otherwise a failed lookup would find that file and
        // the "<missing>" check would fail.
        unlink(sb.path(SWITCH_FILE).c_str());
        EXPECT_EQ(usb_search_and_product_cfg(REF, SWITCH_FILE, c.vendor, c.product), c.found)
            << c.vendor << ":" << c.product;
        if (!c.found) {
            EXPECT_EQ(sb.read(SWITCH_FILE), "<missing>");
            continue;
        }
        if (c.file) {
            EXPECT_EQ(sb.read(SWITCH_FILE), c.file);
        }
        // The mode comes from the file just written, not from the lookup. For 19d2 the text says
        // SWITCH_MODE_SG, but Do_eject=1 takes precedence and gives SWITCH_MODE_EJECT.
        EXPECT_EQ(switch_mngr_get_switch_mode(nullptr, SWITCH_FILE), c.mode) << c.vendor;
    }
}

// Variant records, in the order usb_modeswitch's dispatcher tries them (the
// plain record last), chosen by the plugged device's strings.
TEST(SwitchRecords, VariantsAreChosenByTheDevicesStrings)
{
    Sandbox sb;
    sb.write(REF, ";DefaultVendor= 0x05c6\n;DefaultProduct= 0x1000\n;Variant= uMa=Qualcomm\n"
                  ";StandardEject= 1\n"
                  ";DefaultVendor= 0x05c6\n;DefaultProduct= 0x1000\n;Variant= uMa=Option\n"
                  ";MessageContent= \"55534243\"\n"
                  ";DefaultVendor= 0x05c6\n;DefaultProduct= 0x1000\n;Variant= sVe=GT\n"
                  ";MessageContent= \"5553424312345678\"\n"
                  ";DefaultVendor= 0x0408\n;DefaultProduct= 0xf000\n"
                  ";Variant= uMa=Yota:uPr=Mass_Storage\n;StandardEject= 1\n"
                  ";DefaultVendor= 0x0408\n;DefaultProduct= 0xf000\n;QuantaMode= 1\n");
    const std::string head[] = {"DefaultVendor=0x05c6\nDefaultProduct=0x1000\n",
                                "DefaultVendor=0x0408\nDefaultProduct=0xf000\n"};
    // Nothing plugged: only a plain record fits.
    EXPECT_EQ(usb_search_and_product_cfg(REF, SWITCH_FILE, "05c6", "1000"), 0);
    EXPECT_EQ(usb_search_and_product_cfg(REF, SWITCH_FILE, "0408", "f000"), 1);
    EXPECT_EQ(sb.read(SWITCH_FILE), head[1] + "QuantaMode= 1\n");
    std::string records = sb.read(REF);
    struct Case {
        const char *vendor, *product, *manufacturer, *name, *scsi;
        const char *settings;  // nullptr: no record fits
    } cases[] = {
        {"05c6", "1000", "Qualcomm, Incorporated", "USB MMC Storage", "Qualcomm", "StandardEject= 1\n"},
        {"05c6", "1000", "Option N.V.", "Globetrotter", "Qualcomm", "MessageContent= \"55534243\"\n"},
        {"05c6", "1000", "Samsung", "GT-B3730", "GT-B3730", "MessageContent= \"5553424312345678\"\n"},
        {"05c6", "1000", "qualcomm", "Modem", "Modem", nullptr},  // case counts
        {"0408", "f000", "Yota Devices", "Yota Mass Storage", "Yota", "StandardEject= 1\n"},
        {"0408", "f000", "Yota Devices", "Modem", "Yota", "QuantaMode= 1\n"},
        {"0408", "f000", "Quanta", "Mass Storage", "Quanta", "QuantaMode= 1\n"},
    };
    for (const Case &c : cases) {
        Sandbox dev;
        dev.write(REF, records);
        FakeSysfs sys(dev, FakeSysfs::LINUX_6_1);
        sys.ids(std::string(c.vendor) + "\n", std::string(c.product) + "\n");
        sys.storage(0, 0, 0, 0);
        dev.write(FakeSysfs::device(FakeSysfs::LINUX_6_1) + "/manufacturer", std::string(c.manufacturer) + "\n");
        dev.write(FakeSysfs::device(FakeSysfs::LINUX_6_1) + "/product", std::string(c.name) + "\n");
        dev.write(FakeSysfs::iface(0, FakeSysfs::LINUX_6_1) + "/host0/target0:0:0/0:0:0:0/vendor",
                  std::string(c.scsi) + "\n");
        EXPECT_EQ(usb_search_and_product_cfg(REF, SWITCH_FILE, c.vendor, c.product), c.settings ? 1 : 0)
            << c.manufacturer << "/" << c.name;
        EXPECT_EQ(dev.read(SWITCH_FILE),
                  c.settings ? head[c.vendor[1] == '4'] + c.settings : std::string("<missing>"))
            << c.manufacturer << "/" << c.name;
    }
}

// A device list as usbfs shows it.
std::string device(const char *vendor, const char *product,
                   std::initializer_list<const char *> interfaces)
{
    std::string s = "T:  Bus=01 Lev=01 Prnt=01 Port=00 Cnt=01 Dev#=  2 Spd=480 MxCh= 0\n";
    s += std::string("P:  Vendor=") + vendor + " ProdID=" + product + " Rev= 0.00\n";
    // Interface lines differ only in the text passed in: the number stays 0 whatever the position,
    // so the searches tested here must work from class and driver.
    for (const char *i : interfaces)
        s += std::string("I:* If#= 0 Alt= 0 #EPs= 2 ") + i + "\n";
    return s;
}

const char STOR[] = "Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage";
const char OPTION[] = "Cls=ff(vend.) Sub=ff Prot=ff Driver=option";
const char BARE[] = "Cls=ff(vend.) Sub=ff Prot=ff Driver=(none)";

TEST(SwitchDevices, StorageDonglesLeaveOutThoseShowingSerialPorts)
{
    std::string list = device("1d6b", "0002", {"Cls=09(hub  ) Sub=00 Prot=00 Driver=hub"}) +
                       device("12d1", "1446", {STOR}) +
                       device("19d2", "2000", {STOR, OPTION}) +
                       device("1e0e", "f000", {"Cls=08(stor.) Sub=06 Prot=50 Driver=(none)"}) +
                       device("0af0", "6971", {"Cls=0a(data ) Sub=00 Prot=00 Driver=(none)", STOR}) +
                       device("1c9e", "9603", {BARE});
    // 1e0e:f000's storage was detached by a usb_modeswitch run that did not
    // switch it: still a dongle in storage mode.
    sw_usb_ids_t out[5];
    EXPECT_EQ(search_storage_device(list.c_str(), out, 5), 3);
    EXPECT_STREQ(out[0].vendor, "12d1");
    EXPECT_STREQ(out[0].product, "1446");
    EXPECT_STREQ(out[1].vendor, "1e0e");
    EXPECT_STREQ(out[2].vendor, "0af0");
    EXPECT_STREQ(out[3].vendor, "");
    // A list of size 2 holds one dongle and the end mark.
    EXPECT_EQ(search_storage_device(list.c_str(), out, 2), 3);
    EXPECT_STREQ(out[1].vendor, "");
    EXPECT_EQ(search_usb_ids_from_proc(list.c_str(), out, 5, sw_intf_is_driverless, 1), 2);
    EXPECT_STREQ(out[0].product, "6971");
    EXPECT_STREQ(out[1].product, "9603");
}

TEST(SwitchDevices, OnlyWholeLinesOfTheFirst8192BytesAreRead)
{
    Sandbox sb;
    std::string list;
    // A hub block is 170 bytes, so the loop stops after 46 blocks at 7820 bytes, leaving room for
    // the padding line.
    while (list.size() < 7800)
        list += device("1d6b", "0002", {"Cls=09(hub  ) Sub=00 Prot=00 Driver=hub"});
    // A storage device whose interface line is cut at byte 8192 right after
    // its class: half a line would count as a storage interface.
    std::string dev = device("12d1", "1446", {STOR});
    // Bytes of the device text up to and including the class: 66 for the T line, 38 for the P line
    // and 39 of the interface line, 143 together.
    size_t cut = dev.find("Cls=08(stor.)") + strlen("Cls=08(stor.)");
    // The 5 is for "S:  " and the newline. 8192 - 143 - 7820 - 5 gives 224 x's, so the class ends
    // exactly on the last byte read.
    list += "S:  " + std::string(8192 - cut - list.size() - 5, 'x') + "\n";
    list += dev;
    // Guards the arithmetic above: if the text of device() changes length, the test stops here
    // instead of passing without testing the cut.
    ASSERT_EQ(list.substr(8192 - 13, 13), "Cls=08(stor.)");
    sb.write(SWITCH_USB_DEVICES, list);
    static char snap[SW_USB_LIST_SIZE + 1];
    ASSERT_EQ(sw_usb_list_read(snap, sizeof snap), 0);
    // The snapshot ends at a line end, so the cut interface line was dropped whole.
    EXPECT_EQ(snap[strlen(snap) - 1], '\n');
    sw_usb_ids_t out[5];
    // A null list makes the search read the sandbox's device list. The dongle's vendor line is
    // complete, but without an interface line it does not count as storage.
    EXPECT_EQ(search_storage_device(nullptr, out, 5), 0);
}

// No usbfs (Linux 3.5 on): debugfs's copy of the list where it is mounted,
// else the same facts from /sys/bus/usb/devices.
TEST(SwitchDevices, CurrentKernelsListFromDebugfsOrSysfs)
{
    Sandbox sb;
    FakeSysfs sys(sb, FakeSysfs::LINUX_6_1);
    sys.ids("12d1\n", "1446\n", "2-1");  // a dongle in storage mode
    sys.storage(0, 0, 0, 0, "2-1");
    sys.ids("19d2\n", "0031\n", "2-2");  // a modem, one port without driver
    sys.tty(0, "ttyUSB0", "188:0\n", "Bulk", "option", "2-2");
    // An empty driver name leaves out the interface's driver link, which the list then shows as
    // "(none)".
    sys.tty(1, "ttyUSB1", "188:1\n", "Interrupt", "", "2-2");
    sys.ids("0781\n", "5567\n", "2-3");  // a USB disk
    // With sr at -1 the disk gets an sg node but no CD-ROM node.
    sys.storage(0, 1, 1, -1, "2-3");
    // Has to follow sys.tty, which writes class ff for this interface and would overwrite the 02.
    sb.write(FakeSysfs::iface(1, FakeSysfs::LINUX_6_1, "2-2") + "/bInterfaceClass", "02\n");

    static char list[SW_USB_LIST_SIZE + 1];
    ASSERT_EQ(sw_usb_list_read(list, sizeof list), 0);
    // Devices follow the order of their bus names. Dev# is 5 for the three of them because the
    // fake derives it from the name's length: 2 + 3 % 7.
    EXPECT_EQ(std::string(list),
              "T:  Bus=02 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  5 Spd=480  MxCh= 0\n"
              "P:  Vendor=12d1 ProdID=1446 Rev= 0.00\n"
              "I:* If#= 0 Alt= 0 #EPs= 3 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n"
              "T:  Bus=02 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  5 Spd=480  MxCh= 0\n"
              "P:  Vendor=19d2 ProdID=0031 Rev= 0.00\n"
              "I:* If#= 0 Alt= 0 #EPs= 3 Cls=ff(vend.) Sub=ff Prot=ff Driver=option\n"
              "I:* If#= 1 Alt= 0 #EPs= 3 Cls=02(comm.) Sub=ff Prot=ff Driver=(none)\n"
              "T:  Bus=02 Lev=00 Prnt=00 Port=00 Cnt=00 Dev#=  5 Spd=480  MxCh= 0\n"
              "P:  Vendor=0781 ProdID=5567 Rev= 0.00\n"
              "I:* If#= 0 Alt= 0 #EPs= 3 Cls=08(stor.) Sub=06 Prot=50 Driver=usb-storage\n");
    sw_usb_ids_t out[5];
    // The USB disk counts as well: the search goes by interface class and driver, not by whether a
    // switch record exists for the device.
    EXPECT_EQ(search_storage_device(nullptr, out, 5), 2);
    EXPECT_STREQ(out[0].product, "1446");
    EXPECT_STREQ(out[1].product, "5567");
    EXPECT_EQ(search_usb_ids_from_proc(nullptr, out, 5, sw_intf_is_driverless, 1), 1);
    EXPECT_STREQ(out[0].product, "0031");

    // A list that does not fit holds whole devices only.
    ASSERT_EQ(sw_usb_list_from_sysfs(list, 200), 0);
    // The first device's block takes 179 bytes, so a size of 200 has no room for the second. The
    // call still returns 0, so a shortened list is not reported as an error.
    EXPECT_EQ(std::string(list).find("0031"), std::string::npos);
    EXPECT_EQ(list[strlen(list) - 1], '\n');

    // The sysfs entries are still there, yet one device is found instead of two: debugfs replaces
    // sysfs and the two are not merged.
    sb.write(SWITCH_USB_DEVICES_DEBUGFS, device("1e0e", "f000", {STOR}));
    EXPECT_EQ(search_storage_device(nullptr, out, 5), 1);
    EXPECT_STREQ(out[0].vendor, "1e0e");
    // The usbfs list in turn wins over debugfs. Each search with a null list reads afresh, so the
    // new file takes effect at once.
    sb.write(SWITCH_USB_DEVICES, device("0af0", "6971", {STOR}));
    EXPECT_EQ(search_storage_device(nullptr, out, 5), 1);
    EXPECT_STREQ(out[0].vendor, "0af0");
}

TEST(SwitchIds, ListsStayAlignedAndHoldOnlyFourHexDigits)
{
    sw_id_lists_t ids;
    // cat_id_to_idbuf appends to what the lists hold, so they must start out empty.
    memset(&ids, 0, sizeof ids);
    // The vendor is repeated for each product, so entry n of one list belongs to entry n of the
    // other. One trailing comma is accepted.
    EXPECT_EQ(cat_id_to_idbuf(&ids, "12d1", "1001,1003,"), 0);
    EXPECT_EQ(cat_id_to_idbuf(&ids, "19d2", "2000"), 0);
    for (const char *bad : {"20000", "", "12d1,xyz", "1001,,1003"})
        EXPECT_EQ(cat_id_to_idbuf(&ids, "19d2", bad), -1) << bad;
    EXPECT_EQ(cat_id_to_idbuf(&ids, "19d2 ", "2000"), -1);
    // The refused calls left nothing behind, not even the valid first half of "12d1,xyz".
    EXPECT_STREQ(ids.vendor, "12d1,12d1,19d2");
    EXPECT_STREQ(ids.product, "1001,1003,2000");
    char text[128];
    EXPECT_GT(sw_ids_text(&ids, text, sizeof text), 0);
    EXPECT_STREQ(text, "idVendor:12d1,12d1,19d2 idProduct:1001,1003,2000");
    // Full lists take no further record, not even half of one.
    while (cat_id_to_idbuf(&ids, "abcd", "0001") == 0) {
    }
    // Ids have four digits on both sides, so equal lengths mean equal counts and the pairs still
    // line up.
    EXPECT_EQ(strlen(ids.vendor), strlen(ids.product));
    EXPECT_EQ(cat_id_to_idbuf(&ids, "abcd", "0001,0002"), -1);
}

TEST(SwitchIds, SetidsGathersBothFiles)
{
    Sandbox sb;
    // The presence of this file, even empty, sends the ids here instead of to option1's new_id.
    sb.write(SWITCH_MODEM_ID_FILE, "");
    // Found first on PATH, this script keeps the command from loading a real kernel module.
    sb.tool("insmod", "#!/bin/sh\nexit 0\n");
    sb.write(REF, RECORDS);
    // The special file's only record is closed by the line that opens the
    // next; that line alone gives the next record its default vendor.
    sb.write(SWITCH_SPECIAL_FILE,
             ";DefaultVendor= 0x0af0\n;DefaultProduct= 0x6971\n"
             ";DefaultVendor= 0x1c9e\n;DefaultProduct= 0x1001\n;TargetVendor=  0x1c9e\n");
    char *argv[] = {const_cast<char *>("setids"), nullptr};
    EXPECT_EQ(__cdmg_cmd_setids(1, argv, nullptr, 0, 0), 0);
    // The special file's ids come first. Target ids are used where a record has them, else the
    // default ones: 1c9e has a target vendor but takes product 1001 from its defaults. The first
    // reference record contributes 1111:2222 although no lookup can match it, while the dropped
    // 05c6 record adds nothing.
    EXPECT_EQ(sb.read(SWITCH_MODEM_ID_FILE),
              "idVendor:0af0,1c9e,1111,12d1,12d1,19d2,1e0e "
              "idProduct:6971,1001,2222,1001,1003,2000,f000");
}

TEST(SwitchIds, DriverListIsRewrittenOnlyWhenReadWhole)
{
    Sandbox sb;
    // The driver shows its ids as pairs in brackets but takes them as two parallel lists, so
    // adding one id means reading the pairs, appending and writing the lot back.
    sb.write(SWITCH_MODEM_ID_FILE, "usb modem ids:\n(12d1,1001)(19d2,2000)\n");
    EXPECT_EQ(cat_ids_to_driver("1e0e", "9000"), 0);
    EXPECT_EQ(sb.read(SWITCH_MODEM_ID_FILE), "idVendor:12d1,19d2,1e0e idProduct:1001,2000,9000");
    // A pair without a product, a pair without its closing bracket, and a text too long for the
    // read buffer, with its pair after the spaces.
    struct Case {
        std::string text;
    } unreadable[] = {
        {"usb modem ids:\n(12d1,1001)(19d2)\n"},
        {"usb modem ids:\n(12d1,1001)(19d2,2000\n"},
        {"usb modem ids:\n" + std::string(2 * SW_IDS_LIST_SIZE, ' ') + "(12d1,1001)\n"},
    };
    for (const Case &c : unreadable) {
        sb.write(SWITCH_MODEM_ID_FILE, c.text);
        EXPECT_EQ(cat_ids_to_driver("1e0e", "9000"), -1);
        // The file must stay byte for byte the same: writing back a partly read list would lose
        // the ids that were missed.
        EXPECT_EQ(sb.read(SWITCH_MODEM_ID_FILE), c.text);
    }
    EXPECT_EQ(cat_ids_to_driver("1e0e", "90000"), -1);
}

// Stock kernels: the ids go to option1's new_id, one write per pair, each
// pair once.
TEST(SwitchIds, WithoutTheRoutersDriverTheIdsGoToNewId)
{
    Sandbox sb;
    FakeSysfs sys(sb, FakeSysfs::LINUX_6_1);
    sb.tool("insmod", "#!/bin/sh\nexit 0\n");
    sb.write(SWITCH_NEW_ID_FILE, "12d1 1001 ff\n");
    EXPECT_EQ(cat_ids_to_driver("12D1", "1001"), 0);
    EXPECT_EQ(cat_ids_to_driver("19d2", "0031"), 0);
    EXPECT_EQ(cat_ids_to_driver("19d2", "031"), -1);
    EXPECT_EQ(sb.read(SWITCH_NEW_ID_FILE), "12d1 1001 ff\n19d2 0031 ff\n");
    EXPECT_EQ(sb.read(SWITCH_MODEM_ID_FILE), "<missing>");

    sb.write(REF, RECORDS);
    char *argv[] = {const_cast<char *>("setids"), nullptr};
    EXPECT_EQ(__cdmg_cmd_setids(1, argv, nullptr, 0, 0), 0);
    EXPECT_EQ(sb.read(SWITCH_NEW_ID_FILE), "12d1 1001 ff\n19d2 0031 ff\n"
                                           "1111 2222 ff\n12d1 1003 ff\n19d2 2000 ff\n1e0e f000 ff\n");

    // The kernel shows one page of the list: 315 whole lines and a cut one.
    // The ids past it were written before and are not written again.
    std::string many;
    for (int i = 0; i < 400; i++) {
        char rec[80];
        snprintf(rec, sizeof rec, ";DefaultVendor= 0x%04x\n;DefaultProduct= 0x%04x\n", 0x2000 + i, i + 1);
        many += rec;
    }
    sb.write(REF, many);
    sb.write(SWITCH_NEW_ID_FILE, "");
    EXPECT_EQ(__cdmg_cmd_setids(1, argv, nullptr, 0, 0), 0);
    std::string all = sb.read(SWITCH_NEW_ID_FILE);
    ASSERT_EQ(all.size(), 400u * 13);
    sb.write(SWITCH_NEW_ID_FILE, all.substr(0, 4095));
    EXPECT_EQ(__cdmg_cmd_setids(1, argv, nullptr, 0, 0), 0);
    EXPECT_EQ(sb.read(SWITCH_NEW_ID_FILE).size(), 4095u);
    // A reloaded driver lists nothing: every id is written afresh.
    sb.write(SWITCH_NEW_ID_FILE, "");
    EXPECT_EQ(__cdmg_cmd_setids(1, argv, nullptr, 0, 0), 0);
    EXPECT_EQ(sb.read(SWITCH_NEW_ID_FILE), all);

    // No option driver loaded: nothing to write to.
    unlink(sb.path(SWITCH_NEW_ID_FILE).c_str());
    EXPECT_EQ(cat_ids_to_driver("1e0e", "9000"), -1);
    EXPECT_EQ(sb.read(SWITCH_NEW_ID_FILE), "<missing>");
}

long g_now = 1000;
long fake_clock() { return g_now; }

// A dongle that falls back to storage after every switch is switched three
// times in ten minutes, then left alone (told once); the count is per
// storage ids and port, ages out of the window, and is forgotten on demand.
TEST(SwitchLoop, ADongleSwitchedThreeTimesInTheWindowIsLeftAlone)
{
    Sandbox sb;
    FakeSysfs sys(sb, FakeSysfs::LINUX_6_1);
    sys.ids("12d1\n", "1446\n", "2-1");
    sys.storage(0, 0, 0, 0, "2-1");
    long (*saved)(void) = sw_clock_hook;
    sw_clock_hook = fake_clock;
    char port[SW_LOOP_KEY_SIZE];
    sw_device_port("12d1", "1446", port, sizeof port);
    EXPECT_STREQ(port, "2-1");
    for (int i = 0; i < 3; i++, g_now += 60)
        EXPECT_EQ(sw_loop_take("12d1", "1446", "2-1", 1), 1) << i;
    EXPECT_EQ(switch_loop_stopped(), 0);
    EXPECT_EQ(sw_loop_take("12d1", "1446", "2-1", 0), 0);
    EXPECT_EQ(sw_loop_take("12d1", "1446", "2-1", 1), 0);
    EXPECT_EQ(sw_loop_take("12d1", "1446", "2-1", 1), 0);
    EXPECT_EQ(switch_loop_stopped(), 1);
    // Another port, other ids: counted apart.
    EXPECT_EQ(sw_loop_take("12d1", "1446", "2-2", 1), 1);
    EXPECT_EQ(sw_loop_take("19d2", "2000", "2-1", 1), 1);
    // The first switch leaves the window: one more.
    g_now = 1000 + 600;
    EXPECT_EQ(sw_loop_take("12d1", "1446", "2-1", 1), 1);
    EXPECT_EQ(sw_loop_take("12d1", "1446", "2-1", 1), 0);
    // Unplugged: status no longer says so.
    sb.write(FakeSysfs::device(FakeSysfs::LINUX_6_1, "2-1") + "/idProduct", "1001\n");
    EXPECT_EQ(switch_loop_stopped(), 0);
    switch_loop_forget();
    EXPECT_EQ(sw_loop_take("12d1", "1446", "2-1", 1), 1);
    // A damaged file counts nothing.
    sb.write(SW_LOOP_FILE, "garbage\n\n12d1:1446@2-1 x y z\n");
    EXPECT_EQ(sw_loop_take("12d1", "1446", "2-1", 1), 1);
    sw_clock_hook = saved;
}

void sleeps_long(const char *)
{
    signal(SIGTERM, SIG_IGN);  // a method that even ignores SIGTERM
    // Far longer than the four seconds the test allows, so returning in time proves the child was
    // killed.
    sleep(30);
}

void ends_at_once(const char *) {}

TEST(SwitchMethods, AnOverrunMethodIsEndedAndReapedBeforeTheNextStarts)
{
    time_t t0 = time(nullptr);
    // The limit is one second; the bound below leaves slack for the step from SIGTERM to a signal
    // that cannot be ignored.
    EXPECT_EQ(__do_switch(1, sleeps_long, nullptr), -1);
    EXPECT_LE(time(nullptr) - t0, 4);
    errno = 0;
    // With WNOHANG a running child would give 0 and an unreaped one its pid, so -1 with ECHILD is
    // the one result that proves none is left.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child left behind
    EXPECT_EQ(errno, ECHILD);
    EXPECT_EQ(__do_switch(5, ends_at_once, nullptr), 0);
}

// The eject method runs in a child; the stand-in driver writes every command
// block it is handed to a file the test reads.
std::string g_blocks_path;

// Runs in the child, where changes to variables are lost to the test, so results go to files. They
// are opened in append mode and closed on every call, which keeps the order of the commands and
// leaves nothing unflushed when the child ends.
int recording_ioctl(int fd, unsigned long req, void *arg)
{
    if (req == SG_IO) {
        const sg_io_hdr_t *h = static_cast<const sg_io_hdr_t *>(arg);
        FILE *f = fopen(g_blocks_path.c_str(), "a");
        for (int i = 0; f && i < h->cmd_len; i++)
            fprintf(f, i ? " %02x" : "%02x", h->cmdp[i]);
        if (f) {
            fputc('\n', f);
            fclose(f);
        }
        // The node the command went to.
        char link[64], node[512];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        // readlink adds no terminating zero, so the length is kept and passed to the print below.
        ssize_t n = readlink(link, node, sizeof node - 1);
        FILE *d = fopen((g_blocks_path + ".dev").c_str(), "a");
        if (d && n > 0)
            fprintf(d, "%.*s\n", (int)n, node);
        if (d)
            fclose(d);
    }
    // Other requests succeed too, without a record.
    return 0;
}

TEST(SwitchMethods, AnEjectRecordSendsTheScsiEjectSequence)
{
    Sandbox sb;
    sb.write(REF, RECORDS);
    // An ordinary file is enough for the method to open, since the ioctl is replaced.
    sb.write("/var/dev/sr0", "");
    g_blocks_path = sb.path("/blocks");
    lib3g_eject_ioctl_t saved = lib3g_eject_ioctl;
    // Must be set before do_switch, because the child inherits the pointer and g_blocks_path when
    // it is forked.
    lib3g_eject_ioctl = recording_ioctl;
    ASSERT_EQ(usb_search_and_product_cfg(REF, SWITCH_FILE, "19d2", "2000"), 1);
    EXPECT_EQ(do_switch(nullptr, SWITCH_FILE), 0);
    lib3g_eject_ioctl = saved;
    // One line per command block, in the order sent.
    EXPECT_EQ(sb.read("/blocks"),
              "1e 00 00 00 00 00\n1b 00 00 00 01 00\n1b 00 00 00 02 00\n");
}

// The eject goes to the switched dongle's own CD-ROM, not to sr0 of a DVD
// drive plugged before it; an SG record gets the dongle's sg node.
TEST(SwitchMethods, TheDonglesOwnScsiNodes)
{
    Sandbox sb;
    FakeSysfs sys(sb, FakeSysfs::LINUX_6_1);
    sys.ids("0e8d\n", "1806\n", "2-3");
    // Host 0 with sg0 and sr0 belongs to the DVD drive; the dongle below gets host 1 with sg1 and
    // sr1, so picking the first node found would hit the wrong device.
    sys.storage(0, 0, 0, 0, "2-3");
    sys.ids("19d2\n", "2000\n", "2-1");
    sys.storage(0, 1, 1, 1, "2-1");
    // Logs its arguments and creates an empty file at the third one, the node's path after "-m
    // 600". A real mknod would need root rights.
    sb.tool("mknod", "#!/bin/sh\necho \"$@\" >> \"$CELLD_ROOT/mknod.log\"\n: > \"$3\"\n");
    sb.write(REF, RECORDS);
    sb.write("/var/dev/sr0", "");  // the DVD drive's, left by an earlier eject
    g_blocks_path = sb.path("/blocks");
    lib3g_eject_ioctl_t saved = lib3g_eject_ioctl;
    lib3g_eject_ioctl = recording_ioctl;
    ASSERT_EQ(usb_search_and_product_cfg(REF, SWITCH_FILE, "19d2", "2000"), 1);
    // Names the device whose SCSI nodes are looked up in sysfs; the switch file alone does not
    // lead to them.
    sw_set_target("19d2", "2000");
    EXPECT_EQ(do_switch(nullptr, SWITCH_FILE), 0);
    lib3g_eject_ioctl = saved;
    // One node is made, with the numbers 11:1 from the dongle's own dev file. The existing sr0 is
    // neither reused nor recreated.
    EXPECT_EQ(sb.read("/mknod.log"), "-m 600 " + sb.path("/var/dev/sr1") + " b 11 1\n");
    EXPECT_EQ(sb.read("/blocks"), "1e 00 00 00 00 00\n1b 00 00 00 01 00\n1b 00 00 00 02 00\n");
    std::string sr1 = sb.path("/var/dev/sr1") + "\n";
    // Three commands were sent and each went to sr1, so the DVD drive received none.
    EXPECT_EQ(sb.read("/blocks.dev"), sr1 + sr1 + sr1);
}

}  // namespace
