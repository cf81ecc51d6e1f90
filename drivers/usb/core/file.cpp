// The USB misc character major: class drivers (hiddev and the like) that
// want a node of their own for an interface take a minor here, and opens
// of that minor reach the driver's file operations.
#include <ulvek/cdev.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>

namespace {

constexpr unsigned USB_MAJOR = 180;
constexpr unsigned MAX_USB_MINORS = 256;

constinit DEFINE_MUTEX(minor_lock);  // guards: usb_minors, usb_class
constinit const file_operations* usb_minors[MAX_USB_MINORS];
constinit class_* usb_class;

int usb_open(inode* i, file* f) {
    mutex_guard guard(&minor_lock);
    const file_operations* fops = usb_minors[iminor(i)];
    if (!fops || !(fops = fops_get(fops))) return -ENODEV;
    replace_fops(f, fops);
    return f->f_op->open ? f->f_op->open(i, f) : 0;
}

const file_operations usb_fops = {
    .llseek = noop_llseek,
    .open = usb_open,
};

char* usb_devnode(device* dev, u16*) {
    const char* fmt = static_cast<const char*>(dev_get_drvdata(dev));
    return fmt ? kasprintf(GFP_KERNEL, fmt, dev_name(dev)) : nullptr;
}

int usb_major_init() {
    int err = __register_chrdev(USB_MAJOR, 0, MAX_USB_MINORS, "usb", &usb_fops);
    if (err) pr_err("unable to get major %d for usb devices\n", USB_MAJOR);
    return err;
}
subsys_initcall(usb_major_init);

}  // namespace

int usb_register_dev(usb_interface* intf, const usb_class_driver* class_driver) {
    if (!class_driver->fops) return -EINVAL;
    if (intf->minor >= 0) return -EADDRINUSE;
    mutex_guard guard(&minor_lock);
    if (!usb_class) {
        class_* cls = class_create(nullptr, "usbmisc");
        if (IS_ERR(cls)) return int(PTR_ERR(cls));
        cls->devnode = usb_devnode;
        usb_class = cls;
    }
    unsigned minor = unsigned(class_driver->minor_base);
    while (minor < MAX_USB_MINORS && usb_minors[minor]) ++minor;
    if (minor >= MAX_USB_MINORS) return -EXFULL;
    // The node's name: the driver's format with the minor's index.
    char name[32];
    snprintf(name, sizeof name, class_driver->name, int(minor - unsigned(class_driver->minor_base)));
    device* dev = device_create(usb_class, &intf->dev, MKDEV(USB_MAJOR, minor),
                                const_cast<char*>(class_driver->nodename), "%s", name);
    if (IS_ERR(dev)) return int(PTR_ERR(dev));
    usb_minors[minor] = class_driver->fops;
    intf->minor = int(minor);
    intf->usb_dev = dev;
    return 0;
}

void usb_deregister_dev(usb_interface* intf, const usb_class_driver*) {
    if (intf->minor < 0) return;
    mutex_guard guard(&minor_lock);
    device_destroy(usb_class, MKDEV(USB_MAJOR, unsigned(intf->minor)));
    usb_minors[intf->minor] = nullptr;
    intf->usb_dev = nullptr;
    intf->minor = -1;
}
