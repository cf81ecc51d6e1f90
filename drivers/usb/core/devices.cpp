// The devices file (debugfs usb/devices): every device of every bus with
// its descriptors, configurations, interfaces, endpoints and drivers, one
// tagged line per item, made afresh on every read. Its poll reports a
// change after each connect or disconnect.
#include <asm/uaccess.h>
#include <ulvek/debugfs.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/poll.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>

#include "core.h"
#include "hub.h"

namespace {

// Formats the USB device tree as text for a debugfs file and signals changes to its pollers.
// usb_device_read holds usb_bus_list_lock and visits the registered root hubs; usb_device_dump
// formats one device into a temporary block, copies out the part wanted and recurses into the
// children, each under its device lock. The file position is an offset into text that is never
// stored, so a read formats from the beginning and discards what lies before the offset.
// Separately, usbfs_conn_disc_event raises a counter that usb_device_poll compares with the value
// in the file's private_data.
constexpr int kBlock = 8192, kRoom = kBlock - 256;

// Connects and disconnects seen by pollers of the devices file.
struct device_event_record {
    atomic_t count;
    waitqueue_head wait;
};
constinit device_event_record device_event = {ATOMIC_INIT(0), WAITQUEUE_HEAD_INIT(device_event.wait)};

// Class 0 in a device descriptor means that each interface states its own class, hence ">ifc".
const char* class_decode(int c) {
    static constexpr struct {
        int cls;
        const char* name;
    } clas_info[] = {
        {0x00, ">ifc"}, {0x01, "audio"}, {0x02, "comm."}, {0x03, "HID"},   {0x05, "PID"},   {0x06, "still"},
        {0x07, "print"}, {0x08, "stor."}, {0x09, "hub"},  {0x0a, "data"},  {0x0b, "scard"}, {0x0d, "c-sec"},
        {0x0e, "video"}, {0xe0, "wlcon"}, {0xef, "misc"}, {0xfe, "app."},  {0xff, "vend."},
    };
    for (auto& e : clas_info)
        if (e.cls == c) return e.name;
    return "unk.";
}

// Megabits per second, indexed by the same speed numbers as usb_speed_string. An unknown speed (0)
// is shown as 12 and wireless (4) as 480.
const char* speed_word(int s) {
    static constexpr const char* words[] = {"12", "1.5", "12", "480", "480", "5000"};
    return s >= 0 && s < 6 ? words[s] : "??";
}

// A growing text block that stops, marked, when it is nearly full.
struct text {
    char* buf;
    int len = 0;
    bool truncated = false;
    __printf(2, 3) void add(const char* fmt, ...) {
        if (truncated) return;
        // Tested before a line is written, not after. vsnprintf returns the length the line would
        // have had, so len stays inside the block only if one line and the 12-byte mark fit in the
        // 256 bytes kept spare. A new line must stay well below 240 characters, which is why long
        // strings are printed with a limit.
        if (len > kRoom) {
            len += snprintf(buf + len, kBlock - len, "(truncated)\n");
            truncated = true;
            return;
        }
        va_list ap;
        va_start(ap, fmt);
        len += vsnprintf(buf + len, kBlock - len, fmt, ap);
        va_end(ap);
    }
};

// Prints bInterval as a time. A high-speed interrupt endpoint with bInterval 4 gives 1 << 3 = 8
// microframes, times 125 is 1000 us, shown as 1ms; with bInterval 1 it is 125us. At full speed 10
// means 10 frames, shown as 10ms.
void dump_endpoint(text& t, const usb_device* dev, const usb_endpoint_descriptor* d) {
    static constexpr const char* types[] = {"Ctrl", "Isoc", "Bulk", "Int."};
    const bool hs = dev->speed == USB_SPEED_HIGH || dev->speed == USB_SPEED_SUPER;
    const int type = usb_endpoint_type(d);
    const bool in = usb_endpoint_dir_in(d);
    char dir = type == USB_ENDPOINT_XFER_CONTROL ? 'B' : in ? 'I' : 'O';
    unsigned interval = 0;
    // A NAK rate only at high speed; polling intervals in microframes from high speed up.
    const bool high = dev->speed == USB_SPEED_HIGH;
    switch (type) {
    case USB_ENDPOINT_XFER_CONTROL: interval = high ? d->bInterval : 0; break;
    case USB_ENDPOINT_XFER_ISOC: interval = 1u << (d->bInterval ? d->bInterval - 1 : 0); break;
    case USB_ENDPOINT_XFER_BULK: interval = high && !in ? d->bInterval : 0; break;
    case USB_ENDPOINT_XFER_INT:
        interval = hs ? 1u << (d->bInterval ? d->bInterval - 1 : 0) : d->bInterval;
        break;
    }
    interval *= hs ? 125 : 1000;
    char unit = 'u';
    // An interval of 0 also passes this test and is printed as 0ms.
    if (interval % 1000 == 0) {
        unit = 'm';
        interval /= 1000;
    }
    unsigned maxp = usb_endpoint_maxp(d);
    if (dev->speed == USB_SPEED_HIGH) {
        // Bits 11 and 12 hold the additional transactions per microframe, so a value of 2
        // multiplies the packet size by 3. The value 3 is reserved and changes nothing.
        unsigned more = (d->wMaxPacketSize >> 11) & 3;
        if (more == 1 || more == 2) maxp *= more + 1;
    }
    t.add("E:  Ad=%02x(%c) Atr=%02x(%-4s) MxPS=%4u Ivl=%u%cs\n", d->bEndpointAddress, dir, d->bmAttributes,
          types[type], maxp, interval, unit);
}

void dump_device_text(text& t, usb_device* usbdev, usb_bus* bus, int level, int index, int count) {
    int parent_devnum = 0;
    // A parent whose devnum is -1 is shown as 0, like the missing parent of a root hub.
    if (level != 0 && usbdev->parent && usbdev->parent->devnum != -1) parent_devnum = usbdev->parent->devnum;
    t.add("\nT:  Bus=%2.2d Lev=%2.2d Prnt=%2.2d Port=%2.2d Cnt=%2.2d Dev#=%3d Spd=%-4s MxCh=%2d\n", bus->busnum, level,
          parent_devnum, index, count, usbdev->devnum, speed_word(usbdev->speed), usbdev->maxchild);
    if (level == 0) {
        int max = (usbdev->speed == USB_SPEED_HIGH || usbdev->speed == USB_SPEED_SUPER) ? 800 : 900;
        // Adding max / 2 rounds the percentage to the nearest number: 5 of 800 us is (500 + 400) /
        // 800 = 1%.
        t.add("B:  Alloc=%3d/%3d us (%2d%%), #Int=%3d, #Iso=%3d\n", bus->bandwidth_allocated, max,
              (100 * bus->bandwidth_allocated + max / 2) / max, bus->bandwidth_int_reqs, bus->bandwidth_isoc_reqs);
    }
    const usb_device_descriptor& d = usbdev->descriptor;
    t.add("D:  Ver=%2x.%02x Cls=%02x(%-5s) Sub=%02x Prot=%02x MxPS=%2d #Cfgs=%3d\n", d.bcdUSB >> 8, d.bcdUSB & 0xff,
          d.bDeviceClass, class_decode(d.bDeviceClass), d.bDeviceSubClass, d.bDeviceProtocol, d.bMaxPacketSize0,
          d.bNumConfigurations);
    t.add("P:  Vendor=%04x ProdID=%04x Rev=%2x.%02x\n", d.idVendor, d.idProduct, d.bcdDevice >> 8,
          d.bcdDevice & 0xff);
    if (usbdev->manufacturer) t.add("S:  Manufacturer=%.100s\n", usbdev->manufacturer);
    if (usbdev->product) t.add("S:  Product=%.100s\n", usbdev->product);
    if (usbdev->serial) t.add("S:  SerialNumber=%.100s\n", usbdev->serial);
    for (int i = 0; i < d.bNumConfigurations; ++i) {
        // The descriptor can announce configurations while no array exists; each then gets a
        // placeholder line.
        if (!usbdev->config) {
            t.add("(null Cfg. desc.)\n");
            continue;
        }
        usb_config* config = &usbdev->config[i];
        const bool active = config == usbdev->actconfig;
        // bMaxPower counts units of 8 mA at SuperSpeed and 2 mA otherwise, so 250 on a high-speed
        // device is 500 mA.
        const int mult = usbdev->speed == USB_SPEED_SUPER ? 8 : 2;
        t.add("C:%c #Ifs=%2d Cfg#=%2d Atr=%02x MxPwr=%3dmA\n", active ? '*' : ' ', config->desc.bNumInterfaces,
              config->desc.bConfigurationValue, config->desc.bmAttributes, config->desc.bMaxPower * mult);
        // The array is filled from the front, so the first null entry ends it.
        for (int a = 0; a < USB_MAXIADS && config->intf_assoc[a]; ++a) {
            usb_interface_assoc_descriptor* iad = config->intf_assoc[a];
            t.add("A:  FirstIf#=%2d IfCount=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x\n", iad->bFirstInterface,
                  iad->bInterfaceCount, iad->bFunctionClass, class_decode(iad->bFunctionClass),
                  iad->bFunctionSubClass, iad->bFunctionProtocol);
        }
        for (int j = 0; j < config->desc.bNumInterfaces; ++j) {
            usb_intf_altsettings* cache = config->intf_cache[j];
            // Interfaces are looked up only for the active configuration. For the others intf
            // stays null, which leaves the '*' mark and the driver name blank.
            usb_interface* intf = active ? config->interface[j] : nullptr;
            for (unsigned k = 0; cache && k < cache->num_altsetting; ++k) {
                usb_altsetting* alt = &cache->altsetting[k];
                const char* driver = "";
                if (active) driver = intf && intf->dev.driver ? intf->dev.driver->name : "(none)";
                t.add("I:%c If#=%2d Alt=%2d #EPs=%2d Cls=%02x(%-5s) Sub=%02x Prot=%02x Driver=%s\n",
                      intf && intf->cur_altsetting == alt ? '*' : ' ', alt->desc.bInterfaceNumber,
                      alt->desc.bAlternateSetting, alt->desc.bNumEndpoints, alt->desc.bInterfaceClass,
                      class_decode(alt->desc.bInterfaceClass), alt->desc.bInterfaceSubClass,
                      alt->desc.bInterfaceProtocol, driver);
                for (int e = 0; e < alt->desc.bNumEndpoints; ++e) dump_endpoint(t, usbdev, &alt->endpoint[e].desc);
            }
        }
    }
}

// Dumps the device and what hangs below it; the bytes copied or an error.
long usb_device_dump(char** buffer, size_t* nbytes, loff_t* skip_bytes, usb_device* usbdev, usb_bus* bus,
                     int level, int index, int count) {
    // Once the reader's buffer is full, the remaining calls return here without formatting
    // anything.
    if (*nbytes <= 0 || level > 6) return 0;
    text t;
    // Device locks are held here. GFP_NOIO keeps the allocation from starting I/O, which could go
    // to a USB disk and wait for this very path.
    t.buf = static_cast<char*>(kmalloc(kBlock, GFP_NOIO));
    if (!t.buf) return -ENOMEM;
    dump_device_text(t, usbdev, bus, level, index, count);
    long total = 0;
    // With an offset of 500, a first block of 300 bytes is discarded and leaves 200 to skip; a
    // second block of 450 is copied from byte 200 on, 250 bytes at most. Later blocks then start
    // at their beginning.
    if (*skip_bytes < t.len) {
        size_t length = size_t(t.len - *skip_bytes);
        if (length > *nbytes) length = *nbytes;
        if (copy_to_user(*buffer, t.buf + *skip_bytes, length)) {
            kfree(t.buf);
            return -EFAULT;
        }
        *nbytes -= length;
        *buffer += length;
        total = long(length);
        *skip_bytes = 0;
    } else {
        *skip_bytes -= t.len;
    }
    // Freed before the recursion, so a deep tree needs one block at a time and not one per level.
    kfree(t.buf);
    usb_hub* hub = usb_hub_to_struct_hub(usbdev);
    int cnt = 0;
    // hub is null for a device that is not a hub, and the loop then does nothing.
    for (int port = 1; hub && port <= usbdev->maxchild; ++port) {
        usb_device* child = hub->ports[port - 1]->child;
        if (!child) continue;
        usb_lock_device(child);
        // The port is passed counted from 0, while cnt counts just the ports in use from 1:
        // children on ports 2 and 4 are shown as Port=01 Cnt=01 and Port=03 Cnt=02.
        long r = usb_device_dump(buffer, nbytes, skip_bytes, child, bus, level + 1, port - 1, ++cnt);
        usb_unlock_device(child);
        if (r == -EFAULT) return total;
        total += r;
    }
    return total;
}

ssize_t usb_device_read(file* f, char* buf, size_t nbytes, loff_t* ppos) {
    if (*ppos < 0) return -EINVAL;
    if (nbytes <= 0) return 0;
    if (!access_ok(buf, nbytes)) return -EFAULT;
    loff_t skip_bytes = *ppos;
    ssize_t total = 0;
    // Taken before any device lock and held for the whole walk, so the bus list cannot change
    // under the loop.
    mutex_lock(&usb_bus_list_lock);
    usb_bus* bus;
    list_for_each_entry(bus, &usb_bus_list, bus_list) {
        // A root hub that is not there yet or is no longer registered is left out.
        if (!bus->root_hub || !bus_to_hcd(bus)->rh_registered) continue;
        usb_lock_device(bus->root_hub);
        long ret = usb_device_dump(&buf, &nbytes, &skip_bytes, bus->root_hub, bus, 0, 0, 0);
        usb_unlock_device(bus->root_hub);
        if (ret < 0) {
            mutex_unlock(&usb_bus_list_lock);
            return ret;
        }
        *ppos += ret;
        total += ret;
    }
    mutex_unlock(&usb_bus_list_lock);
    (void)f;
    return total;
}

unsigned usb_device_poll(file* f, poll_wait_table* wait) {
    const unsigned seen = static_cast<unsigned>(reinterpret_cast<unsigned long>(f->private_data));
    // Joining the wait queue comes before reading the count; an event between the two would
    // otherwise wake nobody and go unseen.
    poll_wait(f, &device_event.wait, wait);
    const unsigned event_count = unsigned(atomic_read(&device_event.count));
    if (seen != event_count) {
        // Reporting a change also acknowledges it: the next poll stays quiet until the count moves
        // again. Several events since the last poll are reported as one.
        f->private_data = reinterpret_cast<void*>(static_cast<unsigned long>(event_count));
        return POLLIN | POLLRDNORM;
    }
    return 0;
}

// No private data at open: the last count reported starts at 0.
int usb_device_open(inode*, file* f) {
    f->private_data = nullptr;
    return 0;
}

constinit file_operations usb_devices_fops = [] {
    file_operations ops{};
    ops.llseek = usb_device_lseek;
    ops.read = usb_device_read;
    ops.poll = usb_device_poll;
    ops.open = usb_device_open;
    return ops;
}();

}  // namespace

// The text has no end one could seek from.
loff_t usb_device_lseek(file* f, loff_t offset, int orig) {
    inode* ino = file_inode(f);
    // Keeps two seeks on the same inode from mixing their updates of the position.
    mutex_guard guard(&ino->i_mutex);
    switch (orig) {
    case SEEK_SET: return f->f_pos = offset;
    case SEEK_CUR: return f->f_pos += offset;
    default: return -EINVAL;
    }
}

void usbfs_conn_disc_event() {
    // Raised before the wake-up, so that a woken poller finds a count that differs from its own.
    atomic_add(2, &device_event.count);
    wake_up(&device_event.wait);
}

int usb_devices_event_count() { return atomic_read(&device_event.count); }

// The USB debugfs root: the devices file, and the host controller
// drivers' directories.
dentry* usb_debug_root;

// debugfs may answer with an error pointer or null, and both become -ENOENT. usb_debug_root is set
// only when the directory and the file exist; a directory without its file is removed again.
int usb_devices_debugfs_init() {
    dentry* root = debugfs_create_dir("usb", nullptr);
    if (IS_ERR_OR_NULL(root)) return -ENOENT;
    dentry* f = debugfs_create_file("devices", 0444, root, nullptr, &usb_devices_fops);
    if (IS_ERR_OR_NULL(f)) {
        debugfs_remove_recursive(root);
        return -ENOENT;
    }
    usb_debug_root = root;
    return 0;
}

void usb_debugfs_cleanup() {
    // Also removes whatever else was created below the directory.
    debugfs_remove_recursive(usb_debug_root);
    usb_debug_root = nullptr;
}
