// USB devices as objects of the "usb" bus: allocation with their names and
// port paths, device numbers on their bus, the device states, the device
// nodes and uevents, and the start of the USB core.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/params.h>
#include <ulvek/moduleparam.h>
#include <ulvek/pm.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/usb.h>

#include "core.h"
#include "hub.h"

// Guards: the state of every USB device and the hubs' child pointers.
DEFINE_SPINLOCK(device_state_lock);

namespace {

// Set through core_param and read-only in sysfs. The host drivers ask for it through
// usb_disabled() and return -ENODEV from their init and probe when it is set.
bool nousb;
core_param(nousb, nousb, bool, 0444);

// usb_alloc_dev() copies this into each new device, times 1000 for milliseconds, so the default
// becomes 2000. A later write to the parameter does not by itself change devices that already
// exist.
int usb_autosuspend_delay = 2;  // seconds
module_param_prefixed(usbcore, autosuspend, usb_autosuspend_delay, int, 0644);

constexpr u32 kRemoteWakeup = 0x20;  // bmAttributes of a configuration

// Bus 1 and device 5 give BUSNUM=001 and DEVNUM=005, padded the same way as the node name from
// usb_devnode(), so the two can be matched as text.
int usb_dev_uevent(device* dev, kobj_uevent_env* env) {
    usb_device* udev = container_of(dev, usb_device, dev);
    if (add_uevent_var(env, "BUSNUM=%03d", udev->bus->busnum)) return -ENOMEM;
    if (add_uevent_var(env, "DEVNUM=%03d", udev->devnum)) return -ENOMEM;
    return 0;
}

// The string is newly allocated and belongs to the caller; it is null if the allocation fails. Bus
// 1 and device 5 give "bus/usb/001/005".
char* usb_devnode(device* dev, u16*, u32*, u32*) {
    usb_device* udev = container_of(dev, usb_device, dev);
    return kasprintf(GFP_KERNEL, "bus/usb/%03d/%03d", udev->bus->busnum, udev->devnum);
}

// Runs when the last reference to the device is dropped. Everything here is reached through udev,
// so the record itself has to be freed last.
void usb_release_dev(device* dev) {
    usb_device* udev = container_of(dev, usb_device, dev);
    usb_destroy_configuration(udev);
    if (udev->bos) {
        kfree(udev->bos->desc);
        kfree(udev->bos);
    }
    // Pairs with usb_get_hcd() in usb_alloc_dev(). It is the last use of udev->bus, since this put
    // may free the controller record that the bus belongs to.
    usb_put_hcd(bus_to_hcd(udev->bus));
    kfree(udev->product);
    kfree(udev->manufacturer);
    kfree(udev->serial);
    kfree(udev);
}

}  // namespace

constinit const device_type usb_device_type = {
    "usb_device", usb_device_groups, usb_dev_uevent, usb_devnode, usb_release_dev, &usb_device_pm_ops,
};

bool usb_disabled() { return nousb; }

int usb_get_current_frame_number(usb_device* dev) { return usb_hcd_get_frame_number(dev); }

// A null parent means a root hub. On success the caller owns the one reference from
// device_initialize() and gives it back with usb_put_dev(). The device has no number yet: devnum
// stays 0 until usb_choose_devnum().
usb_device* usb_alloc_dev(usb_device* parent, usb_bus* bus, unsigned port1) {
    auto* udev = static_cast<usb_device*>(kzalloc(sizeof(usb_device), GFP_KERNEL));
    if (!udev) return nullptr;
    // The device holds its controller record for as long as it lives: an
    // opener may keep it past the controller's removal.
    usb_hcd* hcd = usb_get_hcd(bus_to_hcd(bus));
    // The controller's hook is asked only for devices below a root hub. The embedded device is not
    // initialised yet, so a refusal is undone by hand instead of through put_device().
    if (parent && hcd->driver->alloc_dev && !hcd->driver->alloc_dev(hcd, udev)) {
        usb_put_hcd(hcd);
        kfree(udev);
        return nullptr;
    }
    device_initialize(&udev->dev);
    udev->dev.bus = &usb_bus_type;
    udev->dev.type = &usb_device_type;
    udev->dev.dma_mask = bus->controller->dma_mask;
    udev->dev.coherent_dma_mask = bus->controller->coherent_dma_mask;
    udev->state = USB_STATE_ATTACHED;
    udev->lpm_disable_count = 1;
    udev->ep0.desc.bLength = USB_DT_ENDPOINT_SIZE;
    udev->ep0.desc.bDescriptorType = USB_DT_ENDPOINT;
    INIT_LIST_HEAD(&udev->ep0.urb_list);
    udev->ep0.enabled = 1;
    // Endpoint 0 carries both directions, so both tables point to the single ep0 record.
    udev->ep_in[0] = udev->ep_out[0] = &udev->ep0;
    INIT_LIST_HEAD(&udev->filelist);
    udev->can_submit = 1;

    int rc;
    if (!parent) {
        strlcpy(udev->devpath, "0", sizeof udev->devpath);
        udev->dev.parent = bus->controller;
        rc = dev_set_name(&udev->dev, "usb%d", bus->busnum);
        udev->authorized = 1;
    } else {
        // The path "0" marks the parent as a root hub, whose own path is left out of its
        // children's names. Port 1 on bus 2 is "2-1", and port 4 of a hub plugged in there is
        // "2-1.4".
        if (parent->devpath[0] == '0' && !parent->devpath[1]) {
            snprintf(udev->devpath, sizeof udev->devpath, "%d", port1);
        } else {
            // With a parent at level 2 whose route is 0x3, port 4 gives 0x3 + (4 << 4) = 0x43. A
            // device directly on the root hub keeps the zero route from kzalloc().
            snprintf(udev->devpath, sizeof udev->devpath, "%s.%d", parent->devpath, port1);
            // Four bits per tier below the root port, each capped at 15.
            udev->route = parent->route + ((port1 < 15 ? port1 : 15) << ((parent->level - 1) * 4));
        }
        udev->dev.parent = &parent->dev;
        rc = dev_set_name(&udev->dev, "%d-%s", bus->busnum, udev->devpath);
        udev->authorized = hcd->authorized_default;
    }
    if (rc) {
        put_device(&udev->dev);
        return nullptr;
    }
    udev->portnum = u8(port1);
    udev->bus = bus;
    udev->parent = parent;
    pm_runtime_set_autosuspend_delay(&udev->dev, usb_autosuspend_delay * 1000);
    udev->connect_time = jiffies;
    // Kept so that adding the current jiffies yields the time spent active; usb_set_device_state()
    // adjusts it at each suspend and resume.
    udev->active_duration = -jiffies;
    return udev;
}

// Returns its argument, null included, so a caller can take the reference and store the pointer in
// one expression.
usb_device* usb_get_dev(usb_device* udev) {
    if (udev) get_device(&udev->dev);
    return udev;
}

void usb_put_dev(usb_device* udev) {
    if (udev) put_device(&udev->dev);
}

usb_interface* usb_get_intf(usb_interface* intf) {
    if (intf) get_device(&intf->dev);
    return intf;
}

void usb_put_intf(usb_interface* intf) {
    if (intf) put_device(&intf->dev);
}

// Returns null when no interface bound to drv has this minor. The result carries no reference of
// its own, so it is good only while the interface stays bound.
usb_interface* usb_find_interface(usb_driver* drv, int minor) {
    struct key {
        device_driver* drv;
        int minor;
    } k = {&drv->drvwrap.driver, minor};
    // The bus holds whole devices as well as interfaces, so the type test must come before
    // to_usb_interface() is applied.
    device* dev = bus_find_device(&usb_bus_type, nullptr, &k, [](device* d, void* data) {
        auto* want = static_cast<key*>(data);
        return int(is_usb_interface(d) && d->driver == want->drv && to_usb_interface(d)->minor == want->minor);
    });
    put_device(dev);  // bound interfaces go only through their driver, which is asking
    return dev ? to_usb_interface(dev) : nullptr;
}

// The state changes under device_state_lock, while the wakeup setting is only worked out there and
// applied after the unlock: -1 leaves it alone, 0 or 1 sets it.
void usb_set_device_state(usb_device* udev, usb_device_state new_state) {
    int wakeup = -1;
    {
        unsigned long flags;
        spin_lock_irqsave(&device_state_lock, flags);
        const usb_device_state old = udev->state;
        if (old == USB_STATE_NOTATTACHED) {
            // Final: nothing changes it any more.
        } else if (new_state == USB_STATE_NOTATTACHED) {
            // The whole subtree, before anything below is disconnected:
            // nothing there may still submit.
            auto mark = [](auto& self, usb_device* d) -> void {
                // Children are marked before their hub, with the recursion as deep as the hubs are
                // nested. The child pointers stay valid because the same lock guards them.
                if (usb_hub* hub = usb_hub_to_struct_hub(d))
                    for (int i = 0; i < d->maxchild; ++i)
                        if (usb_device* child = hub->ports[i]->child) self(self, child);
                if (d->state == USB_STATE_SUSPENDED) d->active_duration -= jiffies;
                d->state = USB_STATE_NOTATTACHED;
            };
            mark(mark, udev);
        } else {
            // Suspend and resume keep the wakeup capability, and a root hub's is not touched here.
            // Other changes clear it, except that entering the configured state takes it from the
            // active configuration.
            if (udev->parent && old != USB_STATE_SUSPENDED && new_state != USB_STATE_SUSPENDED) {
                wakeup = 0;
                if (new_state == USB_STATE_CONFIGURED && udev->actconfig &&
                    !(udev->quirks & usb_quirk::ignore_remote_wakeup))
                    wakeup = (udev->actconfig->desc.bmAttributes & kRemoteWakeup) ? 1 : 0;
            }
            // Connected at jiffies 1000, the counter is -1000; a suspend at 1500 makes it 500, a
            // resume at 1800 makes it -1300. At 2000, adding jiffies gives 700, which is 500 + 200
            // active.
            if (old == USB_STATE_SUSPENDED && new_state != USB_STATE_SUSPENDED) udev->active_duration -= jiffies;
            else if (new_state == USB_STATE_SUSPENDED && old != USB_STATE_SUSPENDED) udev->active_duration += jiffies;
            udev->state = new_state;
        }
        spin_unlock_irqrestore(&device_state_lock, flags);
    }
    if (wakeup >= 0) device_set_wakeup_capable(&udev->dev, wakeup);
}

namespace {

struct each_dev_arg {
    void* data;
    int (*fn)(usb_device*, void*);
};

// Interfaces are skipped with 0 so that the walk goes on; a nonzero result from fn is handed back
// and ends it.
int each_dev_helper(device* dev, void* data) {
    if (!is_usb_device(dev)) return 0;
    auto* arg = static_cast<each_dev_arg*>(data);
    return arg->fn(to_usb_device(dev), arg->data);
}

}  // namespace

// The argument record can live on this stack because the walk is finished when bus_for_each_dev()
// returns.
int usb_for_each_dev(void* data, int (*fn)(usb_device*, void*)) {
    each_dev_arg arg = {data, fn};
    return bus_for_each_dev(&usb_bus_type, nullptr, &arg, each_dev_helper);
}

// Searches from devnum_next to 127, then from 1, so a number just released is not reused at once.
// No lock is taken here, so callers must keep two searches on one bus apart.
void usb_choose_devnum(usb_device* udev) {
    usb_bus* bus = udev->bus;
    auto in_use = [bus](int n) { return bus->devmap[n / 32] & (1u << (n % 32)); };
    int devnum = 0;
    for (int n = bus->devnum_next; n < 128 && !devnum; ++n)
        if (n >= 1 && !in_use(n)) devnum = n;
    for (int n = 1; n < 128 && !devnum; ++n)
        if (!in_use(n)) devnum = n;
    if (!devnum) return;  // every number is taken: the device stays at 0
    bus->devnum_next = devnum >= 127 ? 1 : devnum + 1;
    // Number 37 is bit 5 of word 1 in devmap.
    bus->devmap[devnum / 32] |= 1u << (devnum % 32);
    udev->devnum = devnum;
}

// Setting devnum to -1 makes a second call harmless; a device that got no number, still at 0, is
// skipped too.
void usb_release_devnum(usb_device* udev) {
    if (udev->devnum > 0) {
        udev->bus->devmap[udev->devnum / 32] &= ~(1u << (udev->devnum % 32));
        udev->devnum = -1;
    }
}

// The result points into the configuration's interface cache, so it lives no longer than config. A
// null config or an unknown number gives null.
usb_altsetting* usb_find_alt_setting(usb_config* config, unsigned iface_num, unsigned alt_num) {
    if (!config) return nullptr;
    usb_intf_altsettings* intf_cache = nullptr;
    for (int i = 0; i < config->desc.bNumInterfaces; ++i) {
        usb_intf_altsettings* c = config->intf_cache[i];
        // Looking at the first setting is enough, since all alternate settings of an interface
        // carry the same interface number.
        if (c && c->num_altsetting && c->altsetting[0].desc.bInterfaceNumber == iface_num) {
            intf_cache = c;
            break;
        }
    }
    if (!intf_cache) return nullptr;
    for (unsigned i = 0; i < intf_cache->num_altsetting; ++i)
        if (intf_cache->altsetting[i].desc.bAlternateSetting == alt_num) return &intf_cache->altsetting[i];
    printk(KERN_DEBUG "Did not find alt setting %u for intf %u, config %u\n", alt_num, iface_num,
           config->desc.bConfigurationValue);
    return nullptr;
}

// Walks a buffer of back-to-back descriptors and points *ptr at the first one of the wanted type,
// inside the buffer. On -1, *ptr is left untouched.
int __usb_get_extra_descriptor(u8* buffer, unsigned size, u8 type, void** ptr) {
    while (size >= sizeof(usb_descriptor_header)) {
        auto* h = reinterpret_cast<usb_descriptor_header*>(buffer);
        // A length of 0 would keep the loop on the same spot for ever, and 1 would step into the
        // middle of a header.
        if (h->bLength < 2) {
            printk(KERN_ERR "%s: bogus descriptor, type %d length %d\n", "usbcore", h->bDescriptorType, h->bLength);
            return -1;
        }
        if (h->bDescriptorType == type) {
            *ptr = h;
            return 0;
        }
        buffer += h->bLength;
        // Clamped so that the unsigned size cannot wrap: with 9 bytes left, a length of 7 leaves
        // 2, and a length of 12 leaves 0 and ends the walk.
        size -= h->bLength < size ? h->bLength : size;
    }
    return -1;
}

// The USB core at start-up: the bus first, so that the host controllers
// and interface drivers that register later find it; a failed step
// undoes the earlier ones.
static int __init usb_init() {
    // Returns success although nothing is registered; the host drivers check usb_disabled() for
    // themselves.
    if (usb_disabled()) {
        pr_info("%s: USB support disabled\n", "usbcore");
        return 0;
    }
    usb_init_pool_max();
    int rc = usb_devices_debugfs_init();
    if (rc) return rc;
    rc = bus_register(&usb_bus_type);
    if (rc) goto out_debugfs;
    rc = usb_major_init();
    if (rc) goto out_bus;
    rc = usb_devio_init();
    if (rc) goto out_major;
    rc = usb_hub_init();
    if (rc) goto out_devio;
    rc = usb_register_device_driver(&usb_generic_driver, nullptr);
    if (!rc) return 0;
    usb_hub_cleanup();
out_devio:
    usb_devio_cleanup();
out_major:
    usb_major_cleanup();
out_bus:
    bus_unregister(&usb_bus_type);
out_debugfs:
    usb_debugfs_cleanup();
    return rc;
}
subsys_initcall(usb_init);

// Returns 0 with the device mutex held, which the caller must release; on an error it is not held.
// iface may be null, and then only the device's state is checked.
int usb_lock_device_for_reset(usb_device* udev, const usb_interface* iface) {
    auto gone = [&]() -> int {
        if (udev->state == USB_STATE_NOTATTACHED) return -ENODEV;
        if (udev->state == USB_STATE_SUSPENDED) return -EHOSTUNREACH;
        if (iface && (iface->condition == USB_INTERFACE_UNBINDING || iface->condition == USB_INTERFACE_UNBOUND))
            return -EINTR;
        return 0;
    };
    // A disconnect may hold the lock while it waits for the resetter: never
    // wait for it longer than a second.
    unsigned long jiffies_expire = jiffies + HZ;
    for (;;) {
        // Checked before each attempt, so a caller whose interface is being unbound gets -EINTR
        // instead of waiting for a lock that the unbinding may hold.
        if (int rc = gone()) return rc;
        if (mutex_trylock(&udev->dev.mutex)) return 0;
        if (time_after(jiffies, jiffies_expire)) return -EBUSY;
        msleep(15);
    }
}
