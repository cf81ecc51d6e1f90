// Asynchronous sub-device binding: bridges wait in notifiers for the
// components they list; components wait in subdev_list for a bridge that
// lists them. When a bridge goes, its components are unbound from their
// drivers and probed again, so that they wait once more.
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/i2c.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/vqx2-async.h>

namespace {

constinit LIST_HEAD(subdev_list);
constinit LIST_HEAD(notifier_list);
constinit DEFINE_MUTEX(list_lock);  // guards: subdev_list, notifier_list, every notifier's lists

const char* name_of(device* dev) { return dev->init_name ? dev->init_name : dev_name(dev); }

bool match_i2c(device* dev, const vqx2_async_match* asd) {
    i2c_client* client = i2c_verify_client(dev);
    return client && client->adapter->number == asd->match.i2c.adapter_id &&
           client->address == asd->match.i2c.address;
}

// The first pending descriptor of `n` that recognises `sd`.
vqx2_async_match* belongs(vqx2_async_notifier* n, vqx2_subdev* sd) {
    device* dev = sd->component_dev;
    list_link* pos;
    list_for_each(pos, &n->pending) {
        auto* asd = list_entry(pos, vqx2_async_match, list);
        bool hit;
        switch (asd->match_kind) {
        case VQX2_ASYNC_MATCH_CUSTOM:
            hit = !asd->match.custom.match || (dev && asd->match.custom.match(dev, asd));
            break;
        case VQX2_ASYNC_MATCH_DEVNAME: hit = dev && !strcmp(asd->match.device_name.name, name_of(dev)); break;
        case VQX2_ASYNC_MATCH_I2C: hit = dev && match_i2c(dev, asd); break;
        case VQX2_ASYNC_MATCH_OF: hit = dev && dev->of_node == asd->match.of.node; break;
        default:
            // Registration refuses other kinds; reported where tools that collect warnings know it.
            warn_slowpath_null("drivers/media/vqx2-core/vqx2-async", 77);
            return nullptr;
        }
        if (hit) return asd;
    }
    return nullptr;
}

// Under list_lock.
int test_notify(vqx2_async_notifier* n, vqx2_subdev* sd, vqx2_async_match* asd) {
    list_del(&asd->list);
    sd->bound_match = asd;
    sd->bound_notifier = n;
    if (n->on_bound) {
        int ret = n->on_bound(n, sd, asd);
        if (ret < 0) return ret;
    }
    list_move(&sd->async_link, &n->bound_list);
    int ret = vqx2_device_register_subdev(n->vqx2_dev, sd);
    if (ret < 0) {
        if (n->on_unbind) n->on_unbind(n, sd, asd);
        return ret;
    }
    if (list_empty(&n->pending) && n->on_complete) return n->on_complete(n);
    return 0;
}

void cleanup(vqx2_subdev* sd) {
    vqx2_device_unregister_subdev(sd);
    list_del_init(&sd->async_link);
    sd->bound_match = nullptr;
    sd->component_dev = nullptr;
}

}  // namespace

int vqx2_async_notifier_register(vqx2_device* vqx2_dev, vqx2_async_notifier* notifier) {
    if (!notifier->wanted_count || notifier->wanted_count > VQX2_MAX_SUBDEVS) return -EINVAL;
    notifier->vqx2_dev = vqx2_dev;
    INIT_LIST_HEAD(&notifier->pending);
    INIT_LIST_HEAD(&notifier->bound_list);
    for (unsigned i = 0; i < notifier->wanted_count; i++) {
        vqx2_async_match* asd = notifier->subdevs[i];
        if (asd->match_kind > VQX2_ASYNC_MATCH_OF) {
            if (vqx2_dev && vqx2_dev->dev)
                dev_err(vqx2_dev->dev, "Invalid match type %u on %p\n", asd->match_kind, asd);
            else
                pr_err("Invalid match type %u on %p\n", asd->match_kind, asd);
            // Not in notifier_list: an unregistration must find nothing to undo.
            notifier->vqx2_dev = nullptr;
            return -EINVAL;
        }
        list_add_tail(&asd->list, &notifier->pending);
    }
    mutex_guard g(&list_lock);
    list_add(&notifier->list, &notifier_list);
    list_link *pos, *next;
    list_for_each_safe(pos, next, &subdev_list) {
        vqx2_subdev* sd = list_entry(pos, vqx2_subdev, async_link);
        vqx2_async_match* asd = belongs(notifier, sd);
        if (!asd) continue;
        if (int ret = test_notify(notifier, sd, asd)) return ret;
    }
    return 0;
}
EXPORT_SYMBOL(vqx2_async_notifier_register);

void vqx2_async_notifier_unregister(vqx2_async_notifier* notifier) {
    if (!notifier->vqx2_dev) return;
    const unsigned room = notifier->wanted_count < VQX2_MAX_SUBDEVS ? notifier->wanted_count : VQX2_MAX_SUBDEVS;
    auto** cache = static_cast<device**>(kcalloc(room, sizeof(device*), GFP_KERNEL));
    device* bridge = notifier->vqx2_dev->dev;
    if (!cache) {
        if (bridge) dev_err(bridge, "Failed to allocate device cache!\n");
        else pr_err("Failed to allocate device cache!\n");
    }
    unsigned count = 0;
    {
        mutex_guard g(&list_lock);
        list_del(&notifier->list);
        while (!list_empty(&notifier->bound_list)) {
            vqx2_subdev* sd = list_entry(notifier->bound_list.next, vqx2_subdev, async_link);
            auto* asd = static_cast<vqx2_async_match*>(sd->bound_match);
            device* d = sd->component_dev ? get_device(sd->component_dev) : nullptr;
            cleanup(sd);
            // The bridge hears of it before the component's driver lets go:
            // that driver may free the sub-device as it unbinds.
            if (notifier->on_unbind) notifier->on_unbind(notifier, sd, asd);
            if (!d) continue;
            device_release_driver(d);
            if (cache && count < room) cache[count++] = d;
            else put_device(d);
        }
    }
    // Attaching a driver may register a sub-device again: outside the lock.
    while (count--) {
        device* d = cache[count];
        if (device_attach(d) < 0) {
            const char* name = "(none)";
            if (device_trylock(d)) {
                if (d->driver) name = d->driver->name;
                device_unlock(d);
            }
            pr_err("Failed to re-probe to %s\n", name);
        }
        put_device(d);
    }
    kfree(cache);
    notifier->vqx2_dev = nullptr;
}
EXPORT_SYMBOL(vqx2_async_notifier_unregister);

int vqx2_async_register_subdev(vqx2_subdev* sd) {
    mutex_guard g(&list_lock);
    INIT_LIST_HEAD(&sd->async_link);
    list_link* pos;
    list_for_each(pos, &notifier_list) {
        auto* n = list_entry(pos, vqx2_async_notifier, list);
        if (vqx2_async_match* asd = belongs(n, sd)) return test_notify(n, sd, asd);
    }
    list_add(&sd->async_link, &subdev_list);
    return 0;
}
EXPORT_SYMBOL(vqx2_async_register_subdev);

void vqx2_async_unregister_subdev(vqx2_subdev* sd) {
    if (!sd->bound_match) {
        // Waiting in subdev_list, or taken off it already by its bridge.
        if (list_empty(&sd->async_link)) return;
        mutex_guard g(&list_lock);
        cleanup(sd);
        return;
    }
    mutex_guard g(&list_lock);
    auto* n = static_cast<vqx2_async_notifier*>(sd->bound_notifier);
    auto* asd = static_cast<vqx2_async_match*>(sd->bound_match);
    list_add(&asd->list, &n->pending);
    cleanup(sd);
    if (n->on_unbind) n->on_unbind(n, sd, asd);
}
EXPORT_SYMBOL(vqx2_async_unregister_subdev);
