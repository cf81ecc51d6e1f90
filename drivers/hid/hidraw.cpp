// Raw HID nodes: /dev/hidrawN for every connected HID device. Each open
// file keeps its own ring of received reports, copied unchanged before any
// field processing; writes and feature ioctls go to the device as reports;
// ioctls give the report descriptor, the identity, name and path.
#include <asm/uaccess.h>
#include <ulvek/cdev.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/fs.h>
#include <ulvek/hid.h>
#include <ulvek/init.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/hidraw.h>
#include <ulvek/export.h>

struct hidraw_device {
    unsigned minor;
    int exist;  // guards: minors_lock
    int open;   // guards: minors_lock
    waitqueue_head wait;
    hid_device* hid;  // valid while exist
    device* dev;
    spinlock list_lock;  // guards: list, each reader's head
    list_link list;
};

namespace {

constexpr unsigned HIDRAW_MAX_DEVICES = 64;
constexpr unsigned HIDRAW_BUFFER_SIZE = 64;

struct hidraw_report {
    u8* value;
    unsigned len;
};

struct hidraw_reader {
    hidraw_report buffer[HIDRAW_BUFFER_SIZE];
    unsigned head;  // guards: the device's list_lock
    unsigned tail;  // guards: read_mutex
    fasync_struct* fasync;
    hidraw_device* hidraw;
    list_link node;
    ::mutex read_mutex;
};

constinit DEFINE_MUTEX(minors_lock);  // guards: hidraw_table, every device's exist and open, ioctls and writes
constinit hidraw_device* hidraw_table[HIDRAW_MAX_DEVICES];
constinit unsigned hidraw_major;
constinit class_* hidraw_class;
constinit cdev hidraw_cdev;

bool ring_empty(const hidraw_reader* r) { return read_once(r->head) == r->tail; }

// Drops one reference: the existence one (disconnect) or an open one
// (release). The record goes when both are gone. Caller holds minors_lock.
void drop_ref(hidraw_device* dev, bool exists_ref) {
    if (exists_ref) {
        dev->exist = 0;
        if (dev->open) {
            dev->hid->transport->close(dev->hid);
            wake_up_interruptible(&dev->wait);
        }
        device_destroy(hidraw_class, MKDEV(hidraw_major, dev->minor));
    } else {
        --dev->open;
    }
    if (dev->open) return;
    if (!dev->exist) {
        hidraw_table[dev->minor] = nullptr;
        kfree(dev);
        return;
    }
    // The last opener of a live device.
    if (dev->hid->transport->power) dev->hid->transport->power(dev->hid, PM_HINT_NORMAL);
    dev->hid->transport->close(dev->hid);
}

int hidraw_open(inode* i, file* f) {
    const unsigned minor = iminor(i);
    if (minor >= HIDRAW_MAX_DEVICES) return -ENODEV;
    auto* reader = static_cast<hidraw_reader*>(kzalloc(sizeof(hidraw_reader), GFP_KERNEL));
    if (!reader) return -ENOMEM;
    mutex_guard guard(&minors_lock);
    hidraw_device* dev = hidraw_table[minor];
    if (!dev || !dev->exist) {
        kfree(reader);
        return -ENODEV;
    }
    if (dev->open++ == 0) {
        hid_device* hid = dev->hid;
        int err = hid->transport->power ? hid->transport->power(hid, PM_HINT_FULLON) : 0;
        if (err >= 0) {
            err = hid->transport->open(hid);
            if (err < 0 && hid->transport->power) hid->transport->power(hid, PM_HINT_NORMAL);
        }
        if (err < 0) {
            dev->open--;
            kfree(reader);
            return err;
        }
    }
    reader->hidraw = dev;
    mutex_init(&reader->read_mutex);
    {
        spin_irqsave_guard lock(&dev->list_lock);
        list_add_tail(&reader->node, &dev->list);
    }
    f->private_data = reader;
    ignore_result(nonseekable_open(i, f));
    return 0;
}

int hidraw_release(inode*, file* f) {
    auto* reader = static_cast<hidraw_reader*>(f->private_data);
    hidraw_device* dev = reader->hidraw;
    mutex_guard guard(&minors_lock);
    {
        spin_irqsave_guard lock(&dev->list_lock);
        list_del(&reader->node);
    }
    for (hidraw_report& r : reader->buffer) kfree(r.value);
    kfree(reader);
    drop_ref(dev, false);
    return 0;
}

ssize_t hidraw_read(file* f, char* buf, size_t count, loff_t*) {
    auto* reader = static_cast<hidraw_reader*>(f->private_data);
    hidraw_device* dev = reader->hidraw;
    // A read of nothing takes no report.
    if (!count) return 0;
    mutex_guard guard(&reader->read_mutex);
    while (ring_empty(reader)) {
        if (signal_pending(current)) return -ERESTARTSYS;
        if (!read_once(dev->exist)) return -EIO;
        if (f->f_flags & O_NONBLOCK) return -EAGAIN;
        mutex_unlock(&reader->read_mutex);
        int err = wait_event_interruptible(dev->wait, !ring_empty(reader) || !read_once(dev->exist));
        mutex_lock(&reader->read_mutex);
        if (err) return -ERESTARTSYS;
    }
    smp_rmb();
    hidraw_report* r = &reader->buffer[reader->tail];
    const unsigned len = min(unsigned(count), r->len);
    if (copy_to_user(buf, r->value, len)) return -EFAULT;
    kfree(r->value);
    r->value = nullptr;
    smp_wmb();
    write_once(reader->tail, (reader->tail + 1) % HIDRAW_BUFFER_SIZE);
    return len;
}

unsigned hidraw_poll(file* f, poll_wait_table* wait) {
    auto* reader = static_cast<hidraw_reader*>(f->private_data);
    poll_wait(f, &reader->hidraw->wait, wait);
    if (!ring_empty(reader)) return POLLIN | POLLRDNORM;
    if (!read_once(reader->hidraw->exist)) return POLLERR | POLLHUP;
    return 0;
}

int hidraw_fasync(int fd, file* f, int on) {
    auto* reader = static_cast<hidraw_reader*>(f->private_data);
    return fasync_helper(fd, f, on, &reader->fasync);
}

// The device at the file's minor if it is still there. Caller holds minors_lock.
hidraw_device* live_device(file* f) {
    hidraw_device* dev = hidraw_table[iminor(f->f_inode)];
    return dev && dev->exist ? dev : nullptr;
}

// A report from user space holds its id byte and at least one more. Sent
// reports are refused on the device's name; a fetched feature report on
// the node's.
int check_report_size(size_t count, const device* on) {
    const char* what = count > HID_MAX_BUFFER_SIZE ? "large" : count < 2 ? "short" : nullptr;
    if (!what) return 0;
    if (on) dev_warn(on, "pid %d passed too %s report\n", task_pid_vnr(current), what);
    else pr_warn("hidraw: pid %d passed too %s report\n", task_pid_vnr(current), what);
    return -EINVAL;
}

// Sends an output (write) or feature (ioctl) report. Caller holds minors_lock.
ssize_t send_report(file* f, const char* buf, size_t count, u8 rtype) {
    hidraw_device* dev = live_device(f);
    if (!dev) return -ENODEV;
    hid_device* hid = dev->hid;
    if (int err = check_report_size(count, hid->dev)) return err;
    auto* data = static_cast<u8*>(kmalloc(count, GFP_KERNEL));
    if (!data) return -ENOMEM;
    ssize_t ret;
    if (copy_from_user(data, buf, count)) {
        ret = -EFAULT;
    } else {
        ret = -ENOSYS;
        if (rtype == HID_OUTPUT_REPORT && hid->transport->output_report)
            ret = hid->transport->output_report(hid, data, unsigned(count));
        if (ret == -ENOSYS)
            ret = hid->transport->raw_request ? hid->transport->raw_request(hid, data[0], data, unsigned(count), rtype,
                                                                            HID_REQ_SET_REPORT)
                                              : -ENODEV;
    }
    kfree(data);
    return ret;
}

ssize_t hidraw_write(file* f, const char* buf, size_t count, loff_t*) {
    mutex_guard guard(&minors_lock);
    return send_report(f, buf, count, HID_OUTPUT_REPORT);
}

long get_feature(hidraw_device* dev, char* arg, unsigned size) {
    hid_device* hid = dev->hid;
    if (!hid->transport->raw_request) return -ENODEV;
    if (int err = check_report_size(size, nullptr)) return err;
    auto* data = static_cast<u8*>(kzalloc(size, GFP_KERNEL));
    if (!data) return -ENOMEM;
    long ret;
    u8 id;
    if (copy_from_user(&id, arg, 1)) {
        ret = -EFAULT;
    } else {
        ret = hid->transport->raw_request(hid, id, data, size, HID_FEATURE_REPORT, HID_REQ_GET_REPORT);
        if (ret >= 0) {
            ret = min(unsigned(ret), size);
            if (copy_to_user(arg, data, unsigned(ret))) ret = -EFAULT;
        }
    }
    kfree(data);
    return ret;
}

long copy_text(char* arg, unsigned size, const char* text) {
    const unsigned len = min(unsigned(strlen(text)) + 1, size);
    return copy_to_user(arg, text, len) ? -EFAULT : long(len);
}

long hidraw_ioctl(file* f, unsigned cmd, unsigned long arg) {
    auto* user = reinterpret_cast<char*>(arg);
    mutex_guard guard(&minors_lock);
    hidraw_device* dev = live_device(f);
    if (!dev) return -ENODEV;
    hid_device* hid = dev->hid;
    switch (cmd) {
    case HIDIOCGRDESCSIZE: return put_user(int(hid->rsize), reinterpret_cast<int*>(user)) ? -EFAULT : 0;
    case HIDIOCGRDESC: {
        u32 size;
        if (get_user(size, reinterpret_cast<u32*>(user))) return -EFAULT;
        if (size > HID_MAX_DESCRIPTOR_SIZE - 1) return -EINVAL;
        const unsigned len = min(unsigned(hid->rsize), unsigned(size));
        return copy_to_user(user + offsetof(hidraw_report_descriptor, value), hid->rdesc, len) ? -EFAULT : 0;
    }
    case HIDIOCGRAWINFO: {
        const hidraw_devinfo info = {hid->bus, s16(hid->vendor), s16(hid->product)};
        return copy_to_user(user, &info, sizeof info) ? -EFAULT : 0;
    }
    }
    if (HIDIOC_TYPE(cmd) != 'H') return -EINVAL;
    const unsigned size = HIDIOC_SIZE(cmd);
    if (HIDIOC_NR(cmd) == HIDIOC_NR(HIDIOCSFEATURE(0))) return send_report(f, user, size, HID_FEATURE_REPORT);
    if (HIDIOC_NR(cmd) == HIDIOC_NR(HIDIOCGFEATURE(0))) return get_feature(dev, user, size);
    // The name and the path only go out.
    const bool name = HIDIOC_NR(cmd) == HIDIOC_NR(HIDIOCGRAWNAME(0)), phys = HIDIOC_NR(cmd) == HIDIOC_NR(HIDIOCGRAWPHYS(0));
    if ((name || phys) && HIDIOC_DIR(cmd) != HIDIOC_READ) return -EINVAL;
    if (HIDIOC_DIR(cmd) == HIDIOC_READ) {
        if (name) return copy_text(user, size, hid->name);
        if (phys) return copy_text(user, size, hid->phys);
    }
    return -ENOTTY;
}

const file_operations hidraw_ops = {
    .llseek = noop_llseek,
    .read = hidraw_read,
    .write = hidraw_write,
    .poll = hidraw_poll,
    .unlocked_ioctl = hidraw_ioctl,
    .open = hidraw_open,
    .release = hidraw_release,
    .fasync = hidraw_fasync,
};

int hidraw_init() {
    dev_t dev;
    int err = alloc_chrdev_region(&dev, 0, HIDRAW_MAX_DEVICES, "hidraw");
    if (err < 0) {
        pr_warn("hid: can't get major number\n");
        return err;
    }
    hidraw_major = MAJOR(dev);
    hidraw_class = class_create(nullptr, "hidraw");
    if (IS_ERR(hidraw_class)) {
        err = int(PTR_ERR(hidraw_class));
        unregister_chrdev_region(dev, HIDRAW_MAX_DEVICES);
        return err;
    }
    cdev_init(&hidraw_cdev, &hidraw_ops);
    err = cdev_add(&hidraw_cdev, dev, HIDRAW_MAX_DEVICES);
    if (err < 0) {
        class_destroy(hidraw_class);
        unregister_chrdev_region(dev, HIDRAW_MAX_DEVICES);
        return err;
    }
    pr_info("hidraw: raw HID events driver\n");
    return 0;
}

}  // namespace

subsys_initcall(hidraw_init);

extern "C" int hidraw_connect(hid_device* hid) {
    if (!hidraw_class) return -ENODEV;
    auto* dev = static_cast<hidraw_device*>(kzalloc(sizeof(hidraw_device), GFP_KERNEL));
    if (!dev) return -ENOMEM;
    mutex_guard guard(&minors_lock);
    unsigned minor = 0;
    while (minor < HIDRAW_MAX_DEVICES && hidraw_table[minor]) ++minor;
    if (minor == HIDRAW_MAX_DEVICES) {
        kfree(dev);
        return -EINVAL;
    }
    device* d = device_create(hidraw_class, hid->dev, MKDEV(hidraw_major, minor), nullptr, "%s%d", "hidraw", minor);
    if (IS_ERR(d)) {
        kfree(dev);
        return int(PTR_ERR(d));
    }
    init_waitqueue_head(&dev->wait);
    spin_lock_init(&dev->list_lock);
    INIT_LIST_HEAD(&dev->list);
    dev->hid = hid;
    dev->minor = minor;
    dev->dev = d;
    dev->exist = 1;
    hidraw_table[minor] = dev;
    hid->hidraw = dev;
    return 0;
}
EXPORT_SYMBOL(hidraw_connect);

unsigned hidraw_minor(const hid_device* hid) { return hid->hidraw ? hid->hidraw->minor : 0; }

void hidraw_disconnect(hid_device* hid) {
    hidraw_device* dev = hid->hidraw;
    if (!dev) return;
    mutex_guard guard(&minors_lock);
    hid->hidraw = nullptr;
    drop_ref(dev, true);
}
EXPORT_SYMBOL(hidraw_disconnect);

int hidraw_report_event(hid_device* hid, const u8* data, unsigned size) {
    hidraw_device* dev = hid->hidraw;
    if (!dev) return 0;
    int ret = 0;
    {
        spin_irqsave_guard lock(&dev->list_lock);
        hidraw_reader* reader;
        list_for_each_entry(reader, &dev->list, node) {
            const unsigned next = (reader->head + 1) % HIDRAW_BUFFER_SIZE;
            if (next == read_once(reader->tail)) continue;  // full: lost for this reader alone
            u8* copy = static_cast<u8*>(kmemdup(data, size, GFP_ATOMIC));
            if (!copy) {
                ret = -ENOMEM;
                break;
            }
            reader->buffer[reader->head] = {copy, size};
            smp_wmb();
            write_once(reader->head, next);
            kill_fasync(&reader->fasync, SIGIO, POLL_IN);
        }
    }
    wake_up_interruptible(&dev->wait);
    return ret;
}
EXPORT_SYMBOL(hidraw_report_event);
