// A USB dongle's entries in a fake sysfs inside the sandbox root, with the
// kernel version that decides their layout:
//   before 2.6.22  /sys/class/tty/<tty>/dev, /sys/class/tty/<tty>/device
//                  linking to the tty under its interface, and the endpoints
//                  as "usb_endpoint:<name>" entries of the interface;
//   2.6.22 on      /sys/class/tty/<tty> linking to <interface>/<tty>/tty/<tty>
//                  (which holds "dev"), the endpoints in <interface>/usb_endpoint/.
// Interface i of the device is 1-1:1.<i>, with one endpoint ep8<i+1>.
//
// FakeSysfs::LINUX_6_1 gives what Debian's 6.1 kernel shows instead: the
// device 2-1 under a PCI host controller, linked from /sys/bus/usb/devices
// with its attributes (idVendor, busnum, speed, ...); interfaces 2-1:1.<i>
// with class, subclass, protocol, number, a `driver` link and "ep_<addr>"
// endpoint folders (bEndpointAddress, type, direction, ...); the usb-serial
// port <interface>/<tty> (driver option1) holding tty/<tty>/dev; no usbfs
// device list; option1's new_id. Other devices (a USB disk, a GPS) are added
// with their own bus names.
#pragma once

#include <string>
#include <vector>

#include "support/sandbox.h"

class FakeSysfs {
public:
    static constexpr int LINUX_6_1 = 601;  // "sublevel" of the current layout

    // The device's folder (under /sys/devices).
    static std::string device(int sublevel = 30, const std::string &bus = "")
    {
        if (sublevel == LINUX_6_1)
            return "/sys/devices/pci0000:00/0000:00:1d.0/usb2/" + (bus.empty() ? "2-1" : bus);
        return "/sys/devices/platform/ehci/usb1/1-1";
    }
    static std::string iface(int i, int sublevel = 30, const std::string &bus = "")
    {
        std::string b = bus.empty() ? (sublevel == LINUX_6_1 ? "2-1" : "1-1") : bus;
        return device(sublevel, bus) + "/" + b + ":1." + std::to_string(i);
    }

    FakeSysfs(const Sandbox &sb, int sublevel) : sb_(sb), sublevel_(sublevel)
    {
        if (modern())
            sb.write("/proc/version", "Linux version 6.1.0-18-amd64 (debian-kernel@lists.debian.org) "
                                      "(gcc-12 (Debian 12.2.0-14) 12.2.0) #1 SMP PREEMPT_DYNAMIC\n");
        else
            sb.write("/proc/version", "Linux version 2.6." + std::to_string(sublevel) + " (fake) #1\n");
        sb.mkdirs("/sys/class/tty");
        if (modern()) {
            sb.mkdirs("/sys/bus/usb/drivers/option");
            sb.mkdirs("/sys/bus/usb/drivers/usb-storage");
            sb.write("/sys/bus/usb-serial/drivers/option1/new_id", "");
        }
    }

    bool modern() const { return sublevel_ == LINUX_6_1; }

    // The device's identity files (values as the kernel writes them, "12d1\n").
    void ids(const std::string &vid, const std::string &pid, const std::string &bus = "") const
    {
        std::string d = device(sublevel_, bus);
        sb_.write(d + "/manufacturer", "HUAWEI Technologies\n");
        sb_.write(d + "/product", "HUAWEI Mobile\n");
        sb_.write(d + "/idVendor", vid);
        sb_.write(d + "/idProduct", pid);
        if (!modern())
            return;
        std::string name = d.substr(d.rfind('/') + 1);
        sb_.write(d + "/busnum", "2\n");
        sb_.write(d + "/devnum", std::to_string(2 + (int)name.size() % 7) + "\n");
        sb_.write(d + "/bNumInterfaces", " 3\n");
        sb_.write(d + "/serial", "0123456789\n");
        sb_.write(d + "/speed", "480\n");
        link_abs("/sys/bus/usb/devices/" + name, d);
    }

    // The tty of interface i with its device numbers ("188:0\n") and the
    // interface's endpoint of ep_type ("Interrupt", "Bulk"). On the current
    // layout the interface is bound to driver ("option", "pl2303", ...).
    void tty(int i, const std::string &name, const std::string &numbers, const std::string &ep_type,
             const std::string &driver = "option", const std::string &bus = "") const
    {
        if (modern()) {
            std::string in = interface(i, bus, "ff", "ff", "ff", driver);
            endpoint(in, "01", "Bulk", "out");
            endpoint(in, "82", "Bulk", "in");
            endpoint(in, "8" + std::to_string(3 + i), ep_type, "in");
            std::string port = in + "/" + name;
            sb_.write(port + "/tty/" + name + "/dev", numbers);
            link_abs(port + "/tty/" + name + "/device", port);
            std::string serial = driver == "option" ? "option1" : driver;
            sb_.mkdirs("/sys/bus/usb-serial/drivers/" + serial);
            link_abs(port + "/driver", "/sys/bus/usb-serial/drivers/" + serial);
            link_abs("/sys/class/tty/" + name, port + "/tty/" + name);
            return;
        }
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

    // Current layout: a usb-storage interface i with SCSI host `host` and
    // its SCSI generic node sg<sg> (21:<sg>) and, when sr >= 0, its CD-ROM
    // sr<sr> (11:<sr>).
    void storage(int i, int host, int sg, int sr, const std::string &bus = "") const
    {
        std::string in = interface(i, bus, "08", "06", "50", "usb-storage");
        endpoint(in, "01", "Bulk", "out");
        endpoint(in, "81", "Bulk", "in");
        std::string h = std::to_string(host);
        std::string lun = in + "/host" + h + "/target" + h + ":0:0/" + h + ":0:0:0";
        sb_.write(in + "/host" + h + "/scsi_host/host" + h + "/unique_id", "1\n");
        sb_.write(lun + "/vendor", "HUAWEI  \n");
        sb_.write(lun + "/scsi_generic/sg" + std::to_string(sg) + "/dev", "21:" + std::to_string(sg) + "\n");
        if (sr >= 0)
            sb_.write(lun + "/block/sr" + std::to_string(sr) + "/dev", "11:" + std::to_string(sr) + "\n");
    }

private:
    // A symlink at abs pointing at target, written relative as sysfs does.
    void link_abs(const std::string &abs, const std::string &target) const
    {
        std::vector<std::string> a = parts(abs), t = parts(target);
        a.pop_back();  // the link's own name
        size_t k = 0;
        while (k < a.size() && k < t.size() && a[k] == t[k])
            k++;
        std::string rel;
        for (size_t j = k; j < a.size(); j++)
            rel += "../";
        for (size_t j = k; j < t.size(); j++)
            rel += t[j] + (j + 1 < t.size() ? "/" : "");
        sb_.link(abs, rel);
    }

    static std::vector<std::string> parts(const std::string &p)
    {
        std::vector<std::string> out;
        size_t i = 1;
        while (i <= p.size()) {
            size_t j = p.find('/', i);
            if (j == std::string::npos)
                j = p.size();
            out.push_back(p.substr(i, j - i));
            i = j + 1;
        }
        return out;
    }

    std::string interface(int i, const std::string &bus, const std::string &cls, const std::string &sub,
                          const std::string &prot, const std::string &driver) const
    {
        std::string in = iface(i, sublevel_, bus);
        sb_.write(in + "/bInterfaceClass", cls + "\n");
        sb_.write(in + "/bInterfaceSubClass", sub + "\n");
        sb_.write(in + "/bInterfaceProtocol", prot + "\n");
        sb_.write(in + "/bInterfaceNumber", (i < 10 ? "0" : "") + std::to_string(i) + "\n");
        sb_.write(in + "/bAlternateSetting", " 0\n");
        sb_.write(in + "/bNumEndpoints", "03\n");
        if (!driver.empty()) {
            sb_.mkdirs("/sys/bus/usb/drivers/" + driver);
            link_abs(in + "/driver", "/sys/bus/usb/drivers/" + driver);
        }
        link_abs("/sys/bus/usb/devices/" + in.substr(in.rfind('/') + 1), in);
        return in;
    }

    void endpoint(const std::string &in, const std::string &addr, const std::string &type,
                  const std::string &dir) const
    {
        std::string ep = in + "/ep_" + addr;
        sb_.write(ep + "/bEndpointAddress", addr + "\n");
        sb_.write(ep + "/bmAttributes", std::string(type == "Interrupt" ? "03" : "02") + "\n");
        sb_.write(ep + "/type", type + "\n");
        sb_.write(ep + "/direction", dir + "\n");
        sb_.write(ep + "/wMaxPacketSize", "0200\n");
        sb_.write(ep + "/interval", "0ms\n");
    }

    const Sandbox &sb_;
    int sublevel_;
};
