// The registry of screen drivers as the "vtconsole" class shows it: one
// device "vtconN" per registered driver with its "name" and "bind". The
// built-in dummy console is the only driver and is bound to every console.
#include <asm/page.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/init.h>
#include <ulvek/kstrtox.h>
#include <ulvek/printk.h>
#include <ulvek/vt_kern.h>

namespace {

constinit class_* vtconsole_class;

long bind_show(device*, device_attr*, char* buf) {
    // The dummy console is bound to every console.
    return scnprintf(buf, PAGE_SIZE, "%i\n", 1);
}

// Written numbers are parsed and ignored: there is no other driver to
// bind to.
long bind_store(device*, device_attr*, const char* buf, size_t count) {
    unsigned long ignored;
    ignore_result(kstrtoul(buf, 0, &ignored));
    return static_cast<long>(count);
}

long name_show(device*, device_attr*, char* buf) {
    return scnprintf(buf, PAGE_SIZE, "%s %s\n", "(S)", conswitchp->startup());
}

device_attr dev_attr_bind = {{"bind", 0644}, bind_show, bind_store};
device_attr dev_attr_name = {{"name", 0444}, name_show, nullptr};

int vtconsole_class_init() {
    class_* cls = class_create(nullptr, "vtconsole");
    if (IS_ERR(cls)) {
        pr_warn("Unable to create vt console class; errno = %ld\n", PTR_ERR(cls));
        return 0;
    }
    vtconsole_class = cls;
    device* dev = device_create(vtconsole_class, nullptr, MKDEV(0, 0), nullptr, "vtcon%i", 0);
    if (IS_ERR(dev)) {
        pr_warn("Unable to create device for %s; errno = %ld\n", conswitchp->startup(), PTR_ERR(dev));
        return 0;
    }
    if (device_create_file(dev, &dev_attr_bind) || device_create_file(dev, &dev_attr_name)) {
        device_remove_file(dev, &dev_attr_bind);
        device_remove_file(dev, &dev_attr_name);
    }
    return 0;
}
postcore_initcall(vtconsole_class_init);

}  // namespace
