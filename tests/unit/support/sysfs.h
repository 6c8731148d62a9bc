// A USB dongle's entries in a fake sysfs inside the sandbox root, with the
// kernel version that decides their layout:
//   before 2.6.22  /sys/class/tty/<tty>/dev, /sys/class/tty/<tty>/device
//                  linking to the tty under its interface, and the endpoints
//                  as "usb_endpoint:<name>" entries of the interface;
//   2.6.22 on      /sys/class/tty/<tty> linking to <interface>/<tty>/tty/<tty>
//                  (which holds "dev"), the endpoints in <interface>/usb_endpoint/.
// Interface i of the device is 1-1:1.<i>, with one endpoint ep8<i+1>.
#pragma once

#include <string>

#include "support/sandbox.h"

class FakeSysfs {
public:
    // The device's folder (under /sys/devices).
    static std::string device() { return "/sys/devices/platform/ehci/usb1/1-1"; }
    static std::string iface(int i) { return device() + "/1-1:1." + std::to_string(i); }

    FakeSysfs(const Sandbox &sb, int sublevel) : sb_(sb), sublevel_(sublevel)
    {
        sb.write("/proc/version", "Linux version 2.6." + std::to_string(sublevel) + " (fake) #1\n");
        sb.mkdirs("/sys/class/tty");
    }

    // The device's identity files (values as the kernel writes them, "12d1\n").
    void ids(const std::string &vid, const std::string &pid) const
    {
        sb_.write(device() + "/manufacturer", "HUAWEI Technologies\n");
        sb_.write(device() + "/product", "HUAWEI Mobile\n");
        sb_.write(device() + "/idVendor", vid);
        sb_.write(device() + "/idProduct", pid);
    }

    // The tty of interface i with its device numbers ("188:0\n") and the
    // interface's endpoint of ep_type ("Interrupt", "Bulk").
    void tty(int i, const std::string &name, const std::string &numbers, const std::string &ep_type) const
    {
        std::string rel = "devices/platform/ehci/usb1/1-1/1-1:1." + std::to_string(i) + "/" + name;
        std::string ep = "usbdev1.2-ep8" + std::to_string(i + 1);
        if (sublevel_ < 22) {
            sb_.write("/sys/class/tty/" + name + "/dev", numbers);
            sb_.link("/sys/class/tty/" + name + "/device", "../../../" + rel);
            sb_.mkdirs(iface(i) + "/" + name);
            sb_.write(iface(i) + "/usb_endpoint:" + ep + "/type", ep_type + "\n");
        } else {
            sb_.write(iface(i) + "/" + name + "/tty/" + name + "/dev", numbers);
            sb_.link("/sys/class/tty/" + name, "../../" + rel + "/tty/" + name);
            sb_.write(iface(i) + "/usb_endpoint/" + ep + "/type", ep_type + "\n");
        }
    }

private:
    const Sandbox &sb_;
    int sublevel_;
};
