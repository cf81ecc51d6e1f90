// Usage nodes of USB HID devices (/dev/usb/hiddevN) for devices that are
// not only keyboards, mice and the like: a stream of usage values and
// report markers per open file, and ioctls that query the device's
// collections, reports and fields, read and set usage values and move
// whole reports.
#include <asm/uaccess.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/fs.h>
#include <ulvek/hid.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>
#include <ulvek/vmalloc.h>
#include <ulvek/wait.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/hiddev.h>
#include <uapi/ulvek/hidraw.h>

#include "usbhid.h"
#include <ulvek/export.h>

struct hiddev {
    int exist;               // guards: existancelock
    int open;                // guards: existancelock
    ::mutex existancelock;   // also serialises every ioctl
    waitqueue_head wait;
    hid_device* hid;         // valid while exist
    list_link list;          // guards: list_lock
    spinlock list_lock;      // guards: list, each file's head
    int minor;
};

namespace {

constexpr unsigned HIDDEV_MINOR_BASE = 96;
constexpr unsigned HIDDEV_MINORS = 16;
constexpr unsigned HIDDEV_BUFFER_SIZE = 2048;

struct hiddev_list {
    hiddev_usage_ref buffer[HIDDEV_BUFFER_SIZE];
    unsigned head;  // guards: the device's list_lock
    unsigned tail;  // guards: thread_lock
    int flags;
    fasync_struct* fasync;
    ::hiddev* hiddev;
    list_link node;
    ::mutex thread_lock;
};

// Opens find their device by minor here; entries come and go with the
// nodes, under the USB misc major's lock that opens run under.
constinit DEFINE_MUTEX(table_lock);  // guards: hiddev_table
constinit hiddev* hiddev_table[HIDDEV_MINORS];

bool ring_empty(const hiddev_list* l) { return read_once(l->head) == l->tail; }

u32 user_type(unsigned hid_type) { return hid_type < HID_REPORT_TYPES ? hid_type + 1 : 0; }

void hiddev_send_event(hiddev* hd, const hiddev_usage_ref* uref) {
    {
        spin_irqsave_guard lock(&hd->list_lock);
        hiddev_list* l;
        list_for_each_entry(l, &hd->list, node) {
            if (uref->field_index == HID_FIELD_INDEX_NONE && !(l->flags & HIDDEV_FLAG_REPORT)) continue;
            // A full ring drops the newest entry rather than wrapping
            // onto its own tail, which would lose every pending one.
            const unsigned next = (l->head + 1) % HIDDEV_BUFFER_SIZE;
            if (next == read_once(l->tail)) continue;
            l->buffer[l->head] = *uref;
            smp_wmb();
            write_once(l->head, next);
            kill_fasync(&l->fasync, SIGIO, POLL_IN);
        }
    }
    wake_up_interruptible(&hd->wait);
}

int hiddev_open(inode* i, file* f) {
    const unsigned n = iminor(i) - HIDDEV_MINOR_BASE;
    auto* l = static_cast<hiddev_list*>(vzalloc(sizeof(hiddev_list)));
    if (!l) return -ENOMEM;
    mutex_init(&l->thread_lock);
    hiddev* hd = nullptr;
    {
        mutex_guard guard(&table_lock);
        if (n < HIDDEV_MINORS) hd = hiddev_table[n];
        if (!hd) {
            vfree(l);
            return -ENODEV;
        }
        mutex_lock(&hd->existancelock);
    }
    int err = 0;
    if (!hd->exist) {
        err = -ENODEV;
    } else if (hd->open++ == 0) {
        if (usbhid_get_power(hd->hid) < 0) {
            hd->open--;
            err = -EIO;
        } else {
            err = usbhid_open(hd->hid);
            if (err) {
                usbhid_put_power(hd->hid);
                hd->open--;
            }
        }
    }
    mutex_unlock(&hd->existancelock);
    if (err) {
        vfree(l);
        return err;
    }
    l->hiddev = hd;
    {
        spin_irqsave_guard lock(&hd->list_lock);
        list_add_tail(&l->node, &hd->list);
    }
    f->private_data = l;
    ignore_result(nonseekable_open(i, f));
    return 0;
}

int hiddev_release(inode*, file* f) {
    auto* l = static_cast<hiddev_list*>(f->private_data);
    hiddev* hd = l->hiddev;
    {
        spin_irqsave_guard lock(&hd->list_lock);
        list_del(&l->node);
    }
    mutex_lock(&hd->existancelock);
    bool free_it = false;
    if (--hd->open == 0) {
        if (hd->exist) {
            usbhid_close(hd->hid);
            usbhid_put_power(hd->hid);
        } else {
            free_it = true;
        }
    }
    mutex_unlock(&hd->existancelock);
    if (free_it) kfree(hd);
    vfree(l);
    return 0;
}

ssize_t hiddev_read(file* f, char* buf, size_t count, loff_t*) {
    auto* l = static_cast<hiddev_list*>(f->private_data);
    hiddev* hd = l->hiddev;
    const bool uref = l->flags & HIDDEV_FLAG_UREF;
    const size_t rec = uref ? sizeof(hiddev_usage_ref) : sizeof(hiddev_event);
    if (count < rec) return 0;
    if (mutex_lock_interruptible(&l->thread_lock)) return -ERESTARTSYS;
    ssize_t done = 0;
    while (!done) {
        while (ring_empty(l)) {
            if (signal_pending(current)) {
                done = -ERESTARTSYS;
                break;
            }
            if (!read_once(hd->exist)) {
                done = -EIO;
                break;
            }
            if (f->f_flags & O_NONBLOCK) {
                done = -EAGAIN;
                break;
            }
            mutex_unlock(&l->thread_lock);
            int err = wait_event_interruptible(hd->wait, !ring_empty(l) || !read_once(hd->exist));
            if (err) return -ERESTARTSYS;
            if (mutex_lock_interruptible(&l->thread_lock)) return -EINTR;
        }
        if (done) break;
        smp_rmb();
        while (!ring_empty(l) && size_t(done) + rec <= count) {
            const hiddev_usage_ref* e = &l->buffer[l->tail];
            if (!uref) {
                if (e->field_index != HID_FIELD_INDEX_NONE) {
                    const hiddev_event ev = {e->usage_code, e->value};
                    if (copy_to_user(buf + done, &ev, sizeof ev)) {
                        done = -EFAULT;
                        break;
                    }
                    done += sizeof ev;
                }
            } else if (e->field_index != HID_FIELD_INDEX_NONE || (l->flags & HIDDEV_FLAG_REPORT)) {
                if (copy_to_user(buf + done, e, sizeof *e)) {
                    done = -EFAULT;
                    break;
                }
                done += sizeof *e;
            }
            write_once(l->tail, (l->tail + 1) % HIDDEV_BUFFER_SIZE);
        }
    }
    mutex_unlock(&l->thread_lock);
    return done;
}

unsigned hiddev_poll(file* f, poll_wait_table* wait) {
    auto* l = static_cast<hiddev_list*>(f->private_data);
    poll_wait(f, &l->hiddev->wait, wait);
    if (!ring_empty(l)) return POLLIN | POLLRDNORM;
    if (!read_once(l->hiddev->exist)) return POLLERR | POLLHUP;
    return 0;
}

ssize_t hiddev_write(file*, const char*, size_t, loff_t*) { return -EINVAL; }

int hiddev_fasync(int fd, file* f, int on) {
    auto* l = static_cast<hiddev_list*>(f->private_data);
    return fasync_helper(fd, f, on, &l->fasync);
}

// The report a (user type, id with selector) pair names, rewriting the id
// for the first and next selectors; null when there is none.
hid_report* hiddev_lookup_report(hid_device* hid, hiddev_report_info* rinfo) {
    if (rinfo->report_type < HID_REPORT_TYPE_INPUT || rinfo->report_type > HID_REPORT_TYPE_FEATURE) return nullptr;
    hid_report_list* re = &hid->report_lists[rinfo->report_type - 1];
    const u32 flags = rinfo->report_id & ~HID_REPORT_ID_MASK;
    const u32 id = rinfo->report_id & HID_REPORT_ID_MASK;
    hid_report* report;
    switch (flags) {
    case 0: return re->by_id[id];
    case HID_REPORT_ID_FIRST:
        if (list_empty(&re->report_list)) return nullptr;
        report = list_entry(re->report_list.next, hid_report, list);
        break;
    case HID_REPORT_ID_NEXT:
        report = re->by_id[id];
        if (!report || report->list.next == &re->report_list) return nullptr;
        report = list_entry(report->list.next, hid_report, list);
        break;
    default: return nullptr;
    }
    rinfo->report_id = report->id;
    return report;
}

// The usage value requests.
long hiddev_ioctl_usage(hiddev* hd, unsigned cmd, char* user) {
    hid_device* hid = hd->hid;
    const bool multi = cmd == HIDIOCGUSAGES || cmd == HIDIOCSUSAGES;
    auto* um = static_cast<hiddev_usage_ref_multi*>(kmalloc(sizeof(hiddev_usage_ref_multi), GFP_KERNEL));
    if (!um) return -ENOMEM;
    hiddev_usage_ref* uref = &um->uref;
    long ret = -EINVAL;
    hid_report* report;
    hid_field* field = nullptr;
    if (copy_from_user(um, user, multi ? sizeof *um : sizeof *uref)) {
        ret = -EFAULT;
        goto out;
    }
    if (cmd == HIDIOCGUCODE) {
        hiddev_report_info rinfo = {uref->report_type, uref->report_id, 0};
        if (!(report = hiddev_lookup_report(hid, &rinfo)) || uref->field_index >= report->field_count) goto out;
        field = report->field[uref->field_index];
        if (uref->usage_index >= field->maxusage) goto out;
        uref->usage_code = field->usage[uref->usage_index].hid;
        ret = copy_to_user(user, uref, sizeof *uref) ? -EFAULT : 0;
        goto out;
    }
    if (cmd != HIDIOCGUSAGE && cmd != HIDIOCGUSAGES && uref->report_type == HID_REPORT_TYPE_INPUT) goto out;
    if (uref->report_id == HID_REPORT_ID_UNKNOWN) {
        if (uref->report_type < HID_REPORT_TYPE_INPUT || uref->report_type > HID_REPORT_TYPE_FEATURE) goto out;
        hid_report_list* re = &hid->report_lists[uref->report_type - 1];
        list_for_each_entry(report, &re->report_list, list) {
            for (unsigned i = 0; i < report->field_count; ++i) {
                hid_field* fl = report->field[i];
                for (unsigned j = 0; j < fl->maxusage; ++j) {
                    if (fl->usage[j].hid != uref->usage_code) continue;
                    uref->report_id = report->id;
                    uref->field_index = i;
                    uref->usage_index = j;
                    field = fl;
                    goto found;
                }
            }
        }
        goto out;
    } else {
        hiddev_report_info rinfo = {uref->report_type, uref->report_id, 0};
        if (!(report = hiddev_lookup_report(hid, &rinfo)) || uref->field_index >= report->field_count) goto out;
        field = report->field[uref->field_index];
    }
found:
    // Bounds hold however the field was found.
    if (cmd == HIDIOCGCOLLECTIONINDEX) {
        if (uref->usage_index >= field->maxusage) goto out;
    } else if (uref->usage_index >= field->report_count) {
        goto out;
    }
    if (multi && (um->num_values > HID_MAX_MULTI_USAGES || uref->usage_index + um->num_values > field->report_count))
        goto out;
    switch (cmd) {
    case HIDIOCGUSAGE:
        uref->value = field->value[uref->usage_index];
        ret = copy_to_user(user, uref, sizeof *uref) ? -EFAULT : 0;
        break;
    case HIDIOCSUSAGE:
        field->value[uref->usage_index] = uref->value;
        ret = 0;
        break;
    case HIDIOCGCOLLECTIONINDEX: ret = long(field->usage[uref->usage_index].collection_index); break;
    case HIDIOCGUSAGES:
        for (unsigned i = 0; i < um->num_values; ++i) um->values[i] = field->value[uref->usage_index + i];
        ret = copy_to_user(user, um, sizeof *um) ? -EFAULT : 0;
        break;
    case HIDIOCSUSAGES:
        for (unsigned i = 0; i < um->num_values; ++i) field->value[uref->usage_index + i] = um->values[i];
        ret = 0;
        break;
    }
out:
    kfree(um);
    return ret;
}

long copy_text(char* user, unsigned len, const char* text) {
    len = min(len, unsigned(strlen(text)) + 1);
    return copy_to_user(user, text, len) ? -EFAULT : long(len);
}

long get_string(hiddev* hd, char* user) {
    s32 index;
    if (get_user(index, reinterpret_cast<s32*>(user))) return -EFAULT;
    char* buf = static_cast<char*>(kmalloc(HID_STRING_SIZE, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    usb_device* udev = interface_to_usbdev(usbhid_interface(hd->hid));
    int len = index > 0 && index < 256 ? usb_string(udev, index, buf, HID_STRING_SIZE - 1) : -EINVAL;
    long ret = len < 0 ? -EINVAL : len;
    if (len >= 0 && copy_to_user(user + offsetof(hiddev_string_descriptor, value), buf, unsigned(len) + 1))
        ret = -EFAULT;
    kfree(buf);
    return ret;
}

long ioctl_locked(file* f, hiddev* hd, unsigned cmd, unsigned long arg) {
    auto* l = static_cast<hiddev_list*>(f->private_data);
    auto* user = reinterpret_cast<char*>(arg);
    hid_device* hid = hd->hid;
    switch (cmd) {
    case HIDIOCGVERSION: return put_user(HID_VERSION, reinterpret_cast<int*>(user)) ? -EFAULT : 0;
    case HIDIOCAPPLICATION: {
        if (arg >= hid->application_count) return -EINVAL;
        unsigned n = 0;
        for (unsigned i = 0; i < hid->collection_count; ++i) {
            if (hid->collection[i].type != HID_COLLECTION_APPLICATION) continue;
            if (n++ == arg) return long(hid->collection[i].usage);
        }
        return -EINVAL;
    }
    case HIDIOCGDEVINFO: {
        usb_interface* intf = usbhid_interface(hid);
        usb_device* udev = interface_to_usbdev(intf);
        const hiddev_devinfo info = {
            3, u32(udev->bus->busnum), u32(udev->devnum), usbhid_ifnum(hid), s16(udev->descriptor.idVendor),
            s16(udev->descriptor.idProduct), s16(udev->descriptor.bcdDevice), 0, hid->application_count,
        };
        return copy_to_user(user, &info, sizeof info) ? -EFAULT : 0;
    }
    case HIDIOCGSTRING: return get_string(hd, user);
    case HIDIOCINITREPORT: usbhid_init_reports(hid); return 0;
    case HIDIOCGFLAG: return put_user(l->flags, reinterpret_cast<int*>(user)) ? -EFAULT : 0;
    case HIDIOCSFLAG: {
        int flags;
        if (get_user(flags, reinterpret_cast<int*>(user))) return -EFAULT;
        if ((flags & ~HIDDEV_FLAGS) || ((flags & HIDDEV_FLAG_REPORT) && !(flags & HIDDEV_FLAG_UREF))) return -EINVAL;
        l->flags = flags;
        return 0;
    }
    case HIDIOCGREPORT:
    case HIDIOCSREPORT: {
        hiddev_report_info rinfo;
        if (copy_from_user(&rinfo, user, sizeof rinfo)) return -EFAULT;
        const bool get = cmd == HIDIOCGREPORT;
        if (rinfo.report_type == (get ? HID_REPORT_TYPE_OUTPUT : HID_REPORT_TYPE_INPUT)) return -EINVAL;
        hid_report* report = hiddev_lookup_report(hid, &rinfo);
        if (!report) return -EINVAL;
        hid->transport->request(hid, report, get ? HID_REQ_GET_REPORT : HID_REQ_SET_REPORT);
        if (hid->transport->wait) (void)hid->transport->wait(hid);
        return 0;
    }
    case HIDIOCGREPORTINFO: {
        hiddev_report_info rinfo;
        if (copy_from_user(&rinfo, user, sizeof rinfo)) return -EFAULT;
        hid_report* report = hiddev_lookup_report(hid, &rinfo);
        if (!report) return -EINVAL;
        rinfo.num_fields = report->field_count;
        return copy_to_user(user, &rinfo, sizeof rinfo) ? -EFAULT : 0;
    }
    case HIDIOCGFIELDINFO: {
        hiddev_field_info finfo;
        if (copy_from_user(&finfo, user, sizeof finfo)) return -EFAULT;
        hiddev_report_info rinfo = {finfo.report_type, finfo.report_id, 0};
        hid_report* report = hiddev_lookup_report(hid, &rinfo);
        if (!report || finfo.field_index >= report->field_count) return -EINVAL;
        const hid_field* field = report->field[finfo.field_index];
        // The record names the field asked for (not its last value slot).
        finfo = {
            finfo.report_type, rinfo.report_id, finfo.field_index, field->maxusage, field->flags,
            field->physical, field->logical, field->application, field->logical_minimum,
            field->logical_maximum, field->physical_minimum, field->physical_maximum,
            u32(field->unit_exponent), field->unit,
        };
        return copy_to_user(user, &finfo, sizeof finfo) ? -EFAULT : 0;
    }
    case HIDIOCGCOLLECTIONINFO: {
        hiddev_collection_info cinfo;
        if (copy_from_user(&cinfo, user, sizeof cinfo)) return -EFAULT;
        if (cinfo.index >= hid->collection_count) return -EINVAL;
        const hid_collection& c = hid->collection[cinfo.index];
        cinfo.type = c.type;
        cinfo.usage = c.usage;
        cinfo.level = c.level;
        return copy_to_user(user, &cinfo, sizeof cinfo) ? -EFAULT : 0;
    }
    case HIDIOCGUSAGE:
    case HIDIOCSUSAGE:
    case HIDIOCGUCODE:
    case HIDIOCGCOLLECTIONINDEX:
    case HIDIOCGUSAGES:
    case HIDIOCSUSAGES: return hiddev_ioctl_usage(hd, cmd, user);
    }
    if (HIDIOC_TYPE(cmd) == 'H' && HIDIOC_DIR(cmd) == HIDIOC_READ) {
        const unsigned len = HIDIOC_SIZE(cmd);
        if (cmd == HIDIOCGNAME(len)) return copy_text(user, len, hid->name);
        if (cmd == HIDIOCGPHYS(len)) return copy_text(user, len, hid->phys);
    }
    return -EINVAL;
}

long hiddev_ioctl(file* f, unsigned cmd, unsigned long arg) {
    auto* l = static_cast<hiddev_list*>(f->private_data);
    hiddev* hd = l->hiddev;
    mutex_guard guard(&hd->existancelock);
    if (!hd->exist) return -ENODEV;
    return ioctl_locked(f, hd, cmd, arg);
}

const file_operations hiddev_fops = {
    .llseek = noop_llseek,
    .read = hiddev_read,
    .write = hiddev_write,
    .poll = hiddev_poll,
    .unlocked_ioctl = hiddev_ioctl,
    .open = hiddev_open,
    .release = hiddev_release,
    .fasync = hiddev_fasync,
};

char* hiddev_devnode(device* dev, u16*) { return kasprintf(GFP_KERNEL, "usb/%s", dev_name(dev)); }

const usb_class_driver hiddev_class = {
    .name = "hiddev%d",
    .devnode = hiddev_devnode,
    .fops = &hiddev_fops,
    .minor_base = HIDDEV_MINOR_BASE,
};

// Applications the input layer serves: such devices get no usage node.
bool input_application(unsigned usage) {
    return (usage >= 0x00010000 && usage <= 0x00010008) || usage == 0x00010080 || usage == 0x000c0001 ||
           (usage >= 0x000d0002 && usage <= 0x000d0006);
}

}  // namespace

int hiddev_connect(hid_device* hid, unsigned force) {
    if (!force) {
        unsigned i = 0;
        for (; i < hid->collection_count; ++i)
            if (hid->collection[i].type == HID_COLLECTION_APPLICATION && !input_application(hid->collection[i].usage))
                break;
        if (i == hid->collection_count) return -1;
    }
    auto* hd = static_cast<hiddev*>(kzalloc(sizeof(hiddev), GFP_KERNEL));
    if (!hd) return -1;
    init_waitqueue_head(&hd->wait);
    INIT_LIST_HEAD(&hd->list);
    spin_lock_init(&hd->list_lock);
    mutex_init(&hd->existancelock);
    hd->hid = hid;
    hd->exist = 1;
    hid->hiddev = hd;
    usb_interface* intf = usbhid_interface(hid);
    int err = usb_register_dev(intf, &hiddev_class);
    if (!err && unsigned(intf->minor) - HIDDEV_MINOR_BASE >= HIDDEV_MINORS) {
        usb_deregister_dev(intf, &hiddev_class);
        err = -EXFULL;
    }
    if (err) {
        dev_err(&intf->dev, "Not able to get a minor for this device\n");
        hid->hiddev = nullptr;
        kfree(hd);
        return -1;
    }
    hd->minor = intf->minor;
    hid->minor = intf->minor - int(HIDDEV_MINOR_BASE);
    mutex_guard guard(&table_lock);
    hiddev_table[hid->minor] = hd;
    return 0;
}

void hiddev_disconnect(hid_device* hid) {
    hiddev* hd = hid->hiddev;
    if (!hd) return;
    usb_deregister_dev(usbhid_interface(hid), &hiddev_class);
    {
        mutex_guard guard(&table_lock);
        hiddev_table[hd->minor - int(HIDDEV_MINOR_BASE)] = nullptr;
    }
    hid->hiddev = nullptr;
    mutex_lock(&hd->existancelock);
    hd->exist = 0;
    const bool opened = hd->open;
    if (opened) {
        usbhid_close(hid);
        wake_up_interruptible(&hd->wait);
    }
    mutex_unlock(&hd->existancelock);
    if (!opened) kfree(hd);
}

void hiddev_hid_event(hid_device* hid, hid_field* field, hid_usage* usage, s32 value) {
    if (!hid->hiddev) return;
    const hiddev_usage_ref uref = {
        user_type(field->report_type), field->report->id, field->index, unsigned(usage - field->usage), usage->hid,
        value,
    };
    hiddev_send_event(hid->hiddev, &uref);
}
EXPORT_SYMBOL(hiddev_hid_event);

void hiddev_report_event(hid_device* hid, hid_report* report) {
    if (!hid->hiddev) return;
    const hiddev_usage_ref uref = {user_type(report->type), report->id, HID_FIELD_INDEX_NONE, 0, 0, 0};
    hiddev_send_event(hid->hiddev, &uref);
}
