// Per-device records for buses and domains, and the clock list in them:
// clocks acquired once, disabled at runtime suspend (newest first) and
// enabled again at resume (oldest first).
#include <ulvek/clk.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/pm_clock.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/export.h>

namespace {

// Keeps one reference-counted record per device, with a list of its clocks, and walks that list to
// gate them and turn them on again. A record must exist before a clock is added, or the add
// returns -EINVAL. Each entry's status steers the later calls: below error it takes part in
// suspend and resume, at error it just waits to be freed. The record's own lock guards the list,
// while dev->power.lock guards the pointer to the record and its count. A bus notifier creates,
// fills and destroys the records as devices come and go.
enum class ce_status : u32 { none = 0, acquired = 1, enabled = 2, error = 3 };

struct pm_clk_entry {
    list_link node;
    char* con_id;
    clk* c;
    ce_status status;
};

subsys_pm_data* psd_of(device* dev) { return static_cast<subsys_pm_data*>(dev->power.subsys_data); }

// A failed lookup is kept as status error and not returned, so __pm_clk_add still links the entry
// and returns 0.
void pm_clk_acquire(device* dev, pm_clk_entry* ce) {
    if (!ce->c) ce->c = clk_get(dev, ce->con_id);
    ce->status = IS_ERR(ce->c) ? ce_status::error : ce_status::acquired;
}

int __pm_clk_add(device* dev, const char* con_id, clk* c) {
    subsys_pm_data* psd = dev ? psd_of(dev) : nullptr;
    if (!psd) return -EINVAL;
    auto* ce = static_cast<pm_clk_entry*>(kzalloc(sizeof(pm_clk_entry), gfp_kernel));
    if (!ce) return -ENOMEM;
    if (con_id) {
        ce->con_id = kstrdup(con_id, gfp_kernel);
        if (!ce->con_id) {
            dev_err(dev, "Not enough memory for clock connection ID.\n");
            kfree(ce);
            return -ENOMEM;
        }
    } else {
        // A null c passes this test, and pm_clk_acquire then looks the clock up with a null name.
        if (IS_ERR(c)) {
            kfree(ce);
            return -ENOENT;
        }
        ce->c = c;
    }
    pm_clk_acquire(dev, ce);
    spin_lock_irq(&psd->lock);
    list_add_tail(&ce->node, &psd->clock_list);
    spin_unlock_irq(&psd->lock);
    return 0;
}

void __pm_clk_remove(pm_clk_entry* ce) {
    // Relies on the numeric order of the statuses: enabled (2) is disabled and then put, acquired
    // (1) is just put, and error (3) skips both because c holds an error pointer.
    if (ce->status < ce_status::error) {
        if (ce->status == ce_status::enabled) clk_disable(ce->c);
        if (ce->status >= ce_status::acquired) clk_put(ce->c);
    }
    kfree(ce->con_id);
    kfree(ce);
}

bool same_name(const char* a, const char* b) {
    if (!a || !b) return a == b;
    return strcmp(a, b) == 0;
}

int pm_clk_notify(notifier* nb, unsigned long action, void* data) {
    auto* clknb = container_of(nb, pm_clk_bus_notifier, nb);
    auto* dev = static_cast<device*>(data);
    switch (action) {
    case BUS_EV_ADD_DEVICE:
        if (dev->pm_domain || pm_clk_create(dev)) break;
        dev->pm_domain = clknb->pm_domain;
        // A list that starts with null gives one entry with a null name; one with two names gives
        // two entries.
        if (clknb->con_ids[0]) {
            for (const char* const* id = clknb->con_ids; *id; ++id) ignore_result(pm_clk_add(dev, *id));
        } else {
            ignore_result(pm_clk_add(dev, nullptr));
        }
        break;
    case BUS_EV_DEL_DEVICE:
        if (dev->pm_domain != clknb->pm_domain) break;
        dev->pm_domain = nullptr;
        pm_clk_destroy(dev);
        break;
    }
    return 0;
}

}  // namespace

int dev_pm_get_subsys_data(device* dev) {
    // Allocated before the lock is taken, since a gfp_kernel allocation may sleep and must not do
    // so under a spinlock.
    auto* psd = static_cast<subsys_pm_data*>(kzalloc(sizeof(subsys_pm_data), gfp_kernel));
    if (!psd) return -ENOMEM;
    spin_lock_irq(&dev->power.lock);
    if (dev->power.subsys_data) {
        psd_of(dev)->refcount++;
    } else {
        spin_lock_init(&psd->lock);
        psd->refcount = 1;
        dev->power.subsys_data = psd;
        pm_clk_init(dev);
        psd = nullptr;
    }
    spin_unlock_irq(&dev->power.lock);
    kfree(psd);  // another caller's record won
    return 0;
}
EXPORT_SYMBOL(dev_pm_get_subsys_data);

void dev_pm_put_subsys_data(device* dev) {
    subsys_pm_data* gone = nullptr;
    spin_lock_irq(&dev->power.lock);
    subsys_pm_data* psd = psd_of(dev);
    // A count of 2 drops to 1 and the record stays; 1 drops to 0, and the pointer is cleared under
    // the lock before the memory is freed outside it.
    if (psd && --psd->refcount == 0) {
        dev->power.subsys_data = nullptr;
        gone = psd;
    }
    spin_unlock_irq(&dev->power.lock);
    kfree(gone);
}
EXPORT_SYMBOL(dev_pm_put_subsys_data);

void pm_clk_init(device* dev) {
    if (subsys_pm_data* psd = psd_of(dev)) INIT_LIST_HEAD(&psd->clock_list);
}

int pm_clk_create(device* dev) { return dev_pm_get_subsys_data(dev); }
int pm_clk_add(device* dev, const char* con_id) { return __pm_clk_add(dev, con_id, nullptr); }
// On success the entry takes over the caller's hold on c and puts it on removal; on an error
// return the hold stays with the caller.
int pm_clk_add_clk(device* dev, clk* c) { return __pm_clk_add(dev, nullptr, c); }

// Removes the oldest entry of that name and no more, so a name added twice needs two calls.
void pm_clk_remove(device* dev, const char* con_id) {
    subsys_pm_data* psd = psd_of(dev);
    if (!psd) return;
    pm_clk_entry* found = nullptr;
    spin_lock_irq(&psd->lock);
    pm_clk_entry* ce;
    list_for_each_entry(ce, &psd->clock_list, node) {
        if (same_name(ce->con_id, con_id)) {
            list_del(&ce->node);
            found = ce;
            break;
        }
    }
    spin_unlock_irq(&psd->lock);
    if (found) __pm_clk_remove(found);
}

void pm_clk_destroy(device* dev) {
    subsys_pm_data* psd = psd_of(dev);
    if (!psd) return;
    // The list moves to a local head first, because the put below may free the record that
    // contains both the list head and its lock.
    list_link taken = LIST_HEAD_INIT(taken);
    spin_lock_irq(&psd->lock);
    list_splice_init(&psd->clock_list, &taken);
    spin_unlock_irq(&psd->lock);
    dev_pm_put_subsys_data(dev);
    while (!list_empty(&taken)) {
        pm_clk_entry* ce = list_last_entry(&taken, pm_clk_entry, node);
        list_del(&ce->node);
        __pm_clk_remove(ce);
    }
}

int pm_clk_suspend(device* dev) {
    subsys_pm_data* psd = psd_of(dev);
    if (!psd) return 0;
    unsigned long flags;
    spin_lock_irqsave(&psd->lock, flags);
    pm_clk_entry* ce;
    list_for_each_entry_reverse(ce, &psd->clock_list, node) {
        if (ce->status >= ce_status::error) continue;
        if (ce->status == ce_status::enabled) clk_disable(ce->c);
        ce->status = ce_status::acquired;
    }
    spin_unlock_irqrestore(&psd->lock, flags);
    return 0;
}

int pm_clk_resume(device* dev) {
    subsys_pm_data* psd = psd_of(dev);
    if (!psd) return 0;
    unsigned long flags;
    spin_lock_irqsave(&psd->lock, flags);
    pm_clk_entry* ce;
    list_for_each_entry(ce, &psd->clock_list, node) {
        if (ce->status >= ce_status::error) continue;
        int ret = clk_enable(ce->c);
        // A failure does not end the walk or change the return value. An entry left at acquired is
        // not disabled by the next suspend.
        if (ret)
            dev_err(dev, "%s: failed to enable clk %p, error %d\n", "__pm_clk_enable", static_cast<void*>(ce->c), ret);
        else
            ce->status = ce_status::enabled;
    }
    spin_unlock_irqrestore(&psd->lock, flags);
    return 0;
}

void pm_clk_add_notifier(bus_type* bus, pm_clk_bus_notifier* clknb) {
    if (!bus || !clknb) return;
    clknb->nb.notifier_call = pm_clk_notify;
    ignore_result(bus_register_notifier(bus, &clknb->nb));
}
