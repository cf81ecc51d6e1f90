// The USB misc character major: class drivers (hiddev and the like) that
// want a node of their own for an interface take a minor here, and opens
// of that minor reach the driver's file operations.
#include <ulvek/cdev.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/rwsem.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>

#include "core.h"

namespace {

constexpr unsigned USB_MAJOR = 180;
constexpr unsigned MAX_USB_MINORS = 256;

// Opens read the table; registrations change it and the class.
constinit DECLARE_RWSEM(minor_rwsem);  // guards: usb_minors, usb_class
constinit const file_operations* usb_minors[MAX_USB_MINORS];

// The "usbmisc" class lives while some interface holds a minor.
struct usb_class_ref {
    unsigned count;
    class_* cls;
};
constinit usb_class_ref* usb_class;

int usb_open(inode* i, file* f) {
    rwsem_read_guard guard(&minor_rwsem);
    const file_operations* fops = usb_minors[iminor(i)];
    if (!fops || !(fops = fops_get(fops))) return -ENODEV;
    replace_fops(f, fops);
    return f->f_op->open ? f->f_op->open(i, f) : -ENODEV;
}

const file_operations usb_fops = {
    .llseek = noop_llseek,
    .open = usb_open,
};

// The class device's data is the class driver that registered it.
char* usb_devnode(device* dev, u16* mode) {
    const auto* drv = static_cast<const usb_class_driver*>(dev_get_drvdata(dev));
    return drv && drv->devnode ? drv->devnode(dev, mode) : nullptr;
}

// Caller holds minor_rwsem for writing.
int init_usb_class() {
    if (usb_class) {
        ++usb_class->count;
        return 0;
    }
    auto* ref = static_cast<usb_class_ref*>(kzalloc(sizeof(usb_class_ref), GFP_KERNEL));
    if (!ref) return -ENOMEM;
    class_* cls = class_create(nullptr, "usbmisc");
    if (IS_ERR(cls)) {
        pr_err("class_create failed for usb devices\n");
        kfree(ref);
        return int(PTR_ERR(cls));
    }
    cls->devnode = usb_devnode;
    ref->count = 1;
    ref->cls = cls;
    usb_class = ref;
    return 0;
}

// Caller holds minor_rwsem for writing.
void release_usb_class() {
    if (--usb_class->count) return;
    class_destroy(usb_class->cls);
    kfree(usb_class);
    usb_class = nullptr;
}

}  // namespace

int usb_major_init() {
    int err = __register_chrdev(USB_MAJOR, 0, MAX_USB_MINORS, "usb", &usb_fops);
    if (err) pr_err("Unable to get major %d for usb devices\n", USB_MAJOR);
    return err;
}

void usb_major_cleanup() { __unregister_chrdev(USB_MAJOR, 0, MAX_USB_MINORS, "usb"); }

int usb_register_dev(usb_interface* intf, const usb_class_driver* class_driver) {
    if (!class_driver->fops) return -EINVAL;
    if (intf->minor >= 0) return -EADDRINUSE;
    rwsem_write_guard guard(&minor_rwsem);
    int error = init_usb_class();
    if (error) return error;
    unsigned minor = unsigned(class_driver->minor_base);
    while (minor < MAX_USB_MINORS && usb_minors[minor]) ++minor;
    if (minor >= MAX_USB_MINORS) {
        release_usb_class();
        return -EXFULL;
    }
    // The node's name: the driver's format with the minor's index; the
    // class device takes what follows a last '/'.
    char name[20];
    snprintf(name, sizeof name, class_driver->name, int(minor - unsigned(class_driver->minor_base)));
    const char* temp = strrchr(name, '/');
    temp = temp && temp[1] ? temp + 1 : name;
    device* dev = device_create(usb_class->cls, &intf->dev, MKDEV(USB_MAJOR, minor),
                                const_cast<usb_class_driver*>(class_driver), "%s", temp);
    if (IS_ERR(dev)) {
        release_usb_class();
        return int(PTR_ERR(dev));
    }
    usb_minors[minor] = class_driver->fops;
    intf->minor = int(minor);
    intf->usb_dev = dev;
    return 0;
}

void usb_deregister_dev(usb_interface* intf, const usb_class_driver*) {
    if (intf->minor < 0) return;
    rwsem_write_guard guard(&minor_rwsem);
    usb_minors[intf->minor] = nullptr;
    device_destroy(usb_class->cls, MKDEV(USB_MAJOR, unsigned(intf->minor)));
    intf->usb_dev = nullptr;
    intf->minor = -1;
    release_usb_class();
}
