// The sequencer device bus: devices that card drivers create under an id,
// drivers that register for an id, and the binding of the two whenever both
// are there. A device whose id has no driver asks, from a work item, for
// the module "snd-ID"; the sequencer's start-up holds such requests back
// until it is complete.
#include <asm/atomic.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/mutex.h>
#include <ulvek/printk.h>
#include <ulvek/proc_fs.h>
#include <ulvek/seq_device.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "../core.h"

namespace {

enum : int { DRIVER_LOADED = 0x1, DRIVER_REQUESTED = 0x2, DRIVER_LOCKED = 0x4, DRIVER_REQUESTING = 0x8 };

struct driver_entry {
    char id[32];
    int state;  // guards: ops_mutex
    int used;   // guards: ops_mutex
    int arg_size;
    int (*bind)(snd_seq_device* dev);
    int (*unbind)(snd_seq_device* dev);
    list_link devices;  // guards: reg_mutex
    int device_count;   // guards: reg_mutex
    int bound_count;    // guards: reg_mutex
    mutex reg_mutex;
    list_link link;  // in opslist
};

constinit LIST_HEAD(opslist);
constinit DEFINE_MUTEX(ops_mutex);  // guards: opslist, num_ops, every entry's state and used
constinit int num_ops;
// Loading is blocked while positive: 1 until the sequencer has started,
// and raised by a running autoload so that it does not run twice.
constinit atomic_t snd_seq_in_init = ATOMIC_INIT(1);

void call_autoload(work_item*);
constinit DECLARE_WORK(autoload_work, call_autoload);

driver_entry* find_driver(const char* id, bool create) {
    mutex_guard g(&ops_mutex);
    for (driver_entry* e : list_entries<&driver_entry::link>(&opslist)) {
        if (!strcmp(e->id, id)) {
            e->used++;
            return e;
        }
    }
    if (!create) return nullptr;
    auto* e = static_cast<driver_entry*>(kzalloc(sizeof(driver_entry), GFP_KERNEL));
    if (!e) return nullptr;
    strlcpy(e->id, id, sizeof e->id);
    e->used = 1;
    INIT_LIST_HEAD(&e->devices);
    mutex_init(&e->reg_mutex);
    list_add_tail(&e->link, &opslist);
    num_ops++;
    return e;
}

void unlock_driver(driver_entry* e) {
    mutex_guard g(&ops_mutex);
    e->used--;
}

void remove_drivers() {
    mutex_guard g(&ops_mutex);
    for (driver_entry* e : list_entries_safe<&driver_entry::link>(&opslist)) {
        if (!(e->state & DRIVER_LOADED) && !e->used && !e->device_count) {
            list_del(&e->link);
            kfree(e);
            num_ops--;
        }
    }
}

void init_device(snd_seq_device* dev, driver_entry* e) {
    if (!(e->state & DRIVER_LOADED) || dev->status != SNDRV_SEQ_DEVICE_FREE) return;
    if (e->arg_size != dev->arg_size) {
        pr_err("MAVO: seq: incompatible device '%s' for plug-in '%s' (%d %d)\n", dev->name, e->id, e->arg_size,
               dev->arg_size);
        return;
    }
    if (e->bind(dev) >= 0) {
        dev->status = SNDRV_SEQ_DEVICE_REGISTERED;
        e->bound_count++;
    } else {
        pr_err("MAVO: seq: init_device failed: %s: %s\n", dev->name, dev->id);
    }
}

void free_device(snd_seq_device* dev, driver_entry* e) {
    if (!(e->state & DRIVER_LOADED) || dev->status != SNDRV_SEQ_DEVICE_REGISTERED) return;
    if (e->arg_size != dev->arg_size) {
        pr_err("MAVO: seq: incompatible device '%s' for plug-in '%s' (%d %d)\n", dev->name, e->id, e->arg_size,
               dev->arg_size);
        return;
    }
    int err = e->unbind(dev);
    if (err >= 0 || err == -ENXIO) {
        dev->status = SNDRV_SEQ_DEVICE_FREE;
        dev->drv_data = nullptr;
        e->bound_count--;
    } else {
        pr_err("MAVO: seq: free_device failed: %s: %s\n", dev->name, dev->id);
    }
}

void queue_autoload(driver_entry* e) {
    e->state |= DRIVER_REQUESTING;
    schedule_work(&autoload_work);
}

void call_autoload(work_item*) {
    if (atomic_inc_return(&snd_seq_in_init) == 1) {
        mutex_lock(&ops_mutex);
        for (driver_entry* e : list_entries<&driver_entry::link>(&opslist)) {
            if (!(e->state & DRIVER_REQUESTING) || (e->state & DRIVER_REQUESTED)) continue;
            e->used++;
            e->state |= DRIVER_REQUESTED;
            mutex_unlock(&ops_mutex);
            ignore_result(request_module("snd-%s", e->id));
            mutex_lock(&ops_mutex);
            e->used--;
        }
        mutex_unlock(&ops_mutex);
    }
    atomic_dec(&snd_seq_in_init);
}

int snd_seq_device_free(snd_seq_device* dev) {
    if (!dev) return -EINVAL;
    driver_entry* e = find_driver(dev->id, false);
    if (!e) return -ENXIO;
    mutex_lock(&e->reg_mutex);
    list_del(&dev->link);
    e->device_count--;
    free_device(dev, e);
    mutex_unlock(&e->reg_mutex);
    if (dev->creator_free) dev->creator_free(dev);
    kfree(dev);
    unlock_driver(e);
    return 0;
}

// The card's component operations.
int snd_seq_device_dev_free(snd_device* d) { return snd_seq_device_free(static_cast<snd_seq_device*>(d->device_data)); }

int snd_seq_device_dev_register(snd_device* d) {
    auto* dev = static_cast<snd_seq_device*>(d->device_data);
    driver_entry* e = find_driver(dev->id, false);
    if (!e) return -ENOENT;
    mutex_lock(&e->reg_mutex);
    init_device(dev, e);
    mutex_unlock(&e->reg_mutex);
    unlock_driver(e);
    return 0;
}

int snd_seq_device_dev_disconnect(snd_device* d) {
    auto* dev = static_cast<snd_seq_device*>(d->device_data);
    driver_entry* e = find_driver(dev->id, false);
    if (!e) return -ENOENT;
    mutex_lock(&e->reg_mutex);
    free_device(dev, e);
    mutex_unlock(&e->reg_mutex);
    unlock_driver(e);
    return 0;
}

constexpr snd_device_ops dops = {.dev_free = snd_seq_device_dev_free,
                                 .dev_register = snd_seq_device_dev_register,
                                 .dev_disconnect = snd_seq_device_dev_disconnect};

}  // namespace

void snd_seq_autoload_init() { atomic_dec(&snd_seq_in_init); }
EXPORT_SYMBOL(snd_seq_autoload_init);
void snd_seq_autoload_lock() { atomic_inc(&snd_seq_in_init); }
EXPORT_SYMBOL(snd_seq_autoload_lock);
void snd_seq_autoload_unlock() { atomic_dec(&snd_seq_in_init); }
EXPORT_SYMBOL(snd_seq_autoload_unlock);

void snd_seq_device_load_drivers() {
    mutex_lock(&ops_mutex);
    for (driver_entry* e : list_entries<&driver_entry::link>(&opslist))
        if (!e->state) queue_autoload(e);
    mutex_unlock(&ops_mutex);
    flush_work(&autoload_work);
}
EXPORT_SYMBOL(snd_seq_device_load_drivers);

int snd_seq_device_new(snd_card* card, int device, const char* id, int arg_size, snd_seq_device** result) {
    if (result) *result = nullptr;
    if (!id || arg_size < 0) return -EINVAL;
    driver_entry* e = find_driver(id, true);
    if (!e) return -ENOMEM;
    auto* dev = static_cast<snd_seq_device*>(kzalloc(sizeof(snd_seq_device) + size_t(arg_size), GFP_KERNEL));
    if (!dev) {
        unlock_driver(e);
        return -ENOMEM;
    }
    dev->card = card;
    dev->device = device;
    strlcpy(dev->id, id, sizeof dev->id);
    dev->arg_size = arg_size;
    dev->status = SNDRV_SEQ_DEVICE_FREE;
    mutex_lock(&e->reg_mutex);
    list_add_tail(&dev->link, &e->devices);
    e->device_count++;
    mutex_unlock(&e->reg_mutex);
    int err = snd_device_new(card, SNDRV_DEV_SEQUENCER, dev, &dops);
    if (err < 0) {
        unlock_driver(e);
        ignore_result(snd_seq_device_free(dev));
        return err;
    }
    mutex_lock(&ops_mutex);
    if (!e->state) queue_autoload(e);
    e->used--;
    mutex_unlock(&ops_mutex);
    if (result) *result = dev;
    return 0;
}
EXPORT_SYMBOL(snd_seq_device_new);

int snd_seq_device_register_driver(const char* id, const snd_seq_dev_ops* ops, int arg_size) {
    if (!id || !ops || !ops->bind || !ops->unbind) return -EINVAL;
    driver_entry* e = find_driver(id, true);
    if (!e) return -ENOMEM;
    // The callbacks go in before the entry counts as loaded, and under
    // reg_mutex: a card registering meanwhile binds through them.
    mutex_lock(&e->reg_mutex);
    mutex_lock(&ops_mutex);
    bool loaded = e->state & DRIVER_LOADED;
    if (!loaded) {
        e->bind = ops->bind;
        e->unbind = ops->unbind;
        e->arg_size = arg_size;
        e->state |= DRIVER_LOADED;
    }
    mutex_unlock(&ops_mutex);
    if (loaded) {
        mutex_unlock(&e->reg_mutex);
        pr_warn("MAVO: seq: driver_register: driver '%s' already exists\n", id);
        unlock_driver(e);
        return -EBUSY;
    }
    for (snd_seq_device* dev : list_entries<&snd_seq_device::link>(&e->devices)) init_device(dev, e);
    mutex_unlock(&e->reg_mutex);
    unlock_driver(e);
    return 0;
}
EXPORT_SYMBOL(snd_seq_device_register_driver);

int snd_seq_device_unregister_driver(const char* id) {
    driver_entry* e = find_driver(id, false);
    if (!e) return -ENXIO;
    mutex_lock(&ops_mutex);
    int state = e->state;
    bool refused = !(state & DRIVER_LOADED) || (state & DRIVER_LOCKED);
    if (!refused) e->state |= DRIVER_LOCKED;
    mutex_unlock(&ops_mutex);
    if (refused) {
        pr_err("MAVO: seq: driver_unregister: cannot unload driver '%s': status=%x\n", id, state);
        unlock_driver(e);
        return -EBUSY;
    }
    mutex_lock(&e->reg_mutex);
    for (snd_seq_device* dev : list_entries<&snd_seq_device::link>(&e->devices)) free_device(dev, e);
    mutex_lock(&ops_mutex);
    e->state = 0;
    mutex_unlock(&ops_mutex);
    if (e->bound_count) pr_err("MAVO: seq: free_driver: init_devices > 0!! (%d)\n", e->bound_count);
    mutex_unlock(&e->reg_mutex);
    unlock_driver(e);
    remove_drivers();
    return 0;
}
EXPORT_SYMBOL(snd_seq_device_unregister_driver);

namespace {

int snd_seq_device_info(seq_file* m, void*) {
    mutex_guard g(&ops_mutex);
    for (driver_entry* e : list_entries<&driver_entry::link>(&opslist)) {
        seq_printf(m, "snd-%s%s%s%s,%d\n", e->id,
                   e->state & DRIVER_LOADED ? ",loaded" : e->state == 0 ? ",empty" : "",
                   e->state & DRIVER_REQUESTED ? ",requested" : "", e->state & DRIVER_LOCKED ? ",locked" : "",
                   e->device_count);
    }
    return 0;
}

int __init mavo_seq_device_init() {
    if (!snd_proc_seq_root || !proc_create("drivers", 0444, snd_proc_seq_root, &single_show_fops<snd_seq_device_info>))
        return -ENOMEM;
    return 0;
}
late_initcall(mavo_seq_device_init);

}  // namespace
