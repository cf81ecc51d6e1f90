// Device PM QoS: each device's resume-latency, latency-tolerance and flags
// requests, their aggregates, the requests user space owns through the
// "power" directory, and the record's end when the device goes.
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/mutex.h>
#include <ulvek/pm_qos.h>
#include <ulvek/pm_runtime.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "power.h"

namespace {

constinit DEFINE_MUTEX(dev_pm_qos_mtx);        // guards: every dev_pm_qos record and request
constinit DEFINE_MUTEX(dev_pm_qos_sysfs_mtx);  // guards: the user requests' files; taken before dev_pm_qos_mtx
constinit blocking_notifier_chain dev_pm_notifiers = BLOCKING_NOTIFIER_INIT(dev_pm_notifiers);

// Meaningful only once qos_valid() holds. For a null pointer the cast gives null, and for a
// deleted device it gives the error value, which must not be dereferenced.
dev_pm_qos* qos_of(device* dev) { return static_cast<dev_pm_qos*>(dev->power.qos); }
// A deleted device's record pointer holds ENODEV.
bool qos_gone(device* dev) { return IS_ERR(dev->power.qos); }
bool qos_valid(device* dev) { return dev->power.qos && !qos_gone(dev); }

// Builds the record completely before storing it in dev->power.qos. Readers may look at the
// pointer under power.lock alone, so they must not find a list head or target that is still unset.
// Callers hold dev_pm_qos_mtx and have seen a null pointer; otherwise a second record would
// replace the first.
int dev_pm_qos_constraints_allocate(device* dev) {
    auto* qos = static_cast<dev_pm_qos*>(kzalloc(sizeof(dev_pm_qos), gfp_kernel));
    auto* n = static_cast<blocking_notifier_chain*>(kzalloc(sizeof(blocking_notifier_chain), gfp_kernel));
    // Either allocation may have failed alone. kfree() accepts null, so one branch handles both
    // cases.
    if (!qos || !n) {
        kfree(qos);
        kfree(n);
        return -ENOMEM;
    }
    blocking_notifier_head_init(n);
    pm_qos_constraints* c = &qos->resume_latency;
    plist_head_init(&c->list);
    c->target_value = c->default_value = c->no_constraint_value = PM_QOS_RESUME_LATENCY_DEFAULT_VALUE;
    // With PM_QOS_MIN the strictest request wins: limits of 200 and 50 give 50, and removing the
    // 50 brings the target back to 200.
    c->type = PM_QOS_MIN;
    c->notifiers = n;
    c = &qos->latency_tolerance;
    plist_head_init(&c->list);
    c->target_value = c->default_value = PM_QOS_LATENCY_TOLERANCE_DEFAULT_VALUE;
    c->no_constraint_value = PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
    c->type = PM_QOS_MIN;
    INIT_LIST_HEAD(&qos->flags.list);
    spin_lock_irq(&dev->power.lock);
    dev->power.qos = qos;
    spin_unlock_irq(&dev->power.lock);
    return 0;
}

// Caller holds dev_pm_qos_mtx.
int apply_constraint(dev_qos_request* req, pm_qos_req_action action, s32 value) {
    // The request's own dev leads to the record, so req->dev must be set and its record valid
    // before this call.
    dev_pm_qos* qos = qos_of(req->dev);
    switch (req->type) {
    case DEV_PM_QOS_RESUME_LATENCY: {
        // A nonzero result is taken as a changed aggregate, and just then is the global chain
        // called. Its notifiers run with dev_pm_qos_mtx held, so one that calls a function here
        // that takes the mutex would deadlock.
        int ret = pm_qos_update_target(&qos->resume_latency, &req->data.pnode, action, value);
        if (ret) {
            s32 target = pm_qos_read_value(&qos->resume_latency);
            blocking_notifier_call_chain(&dev_pm_notifiers, static_cast<unsigned long>(target), req);
        }
        return ret;
    }
    case DEV_PM_QOS_LATENCY_TOLERANCE: {
        int ret = pm_qos_update_target(&qos->latency_tolerance, &req->data.pnode, action, value);
        // Called without a null check. That holds because __dev_pm_qos_add_request refuses
        // tolerance requests for a device that has no such callback.
        if (ret) req->dev->power.set_latency_tolerance(req->dev, pm_qos_read_value(&qos->latency_tolerance));
        return ret;
    }
    case DEV_PM_QOS_FLAGS:
        return pm_qos_update_flags(&qos->flags, &req->data.flr, action, value);
    }
    return -EINVAL;
}

// Caller holds dev_pm_qos_mtx. The request must be zeroed or previously removed, and it is written
// to only after the checks and the allocation have succeeded. The first request on a device
// creates its record. A positive result is success too, so callers test for ret < 0.
int __dev_pm_qos_add_request(device* dev, dev_qos_request* req, dev_pm_qos_req_type type, s32 value) {
    if (!dev || !req) return -EINVAL;
    if (type == DEV_PM_QOS_LATENCY_TOLERANCE && !dev->power.set_latency_tolerance) return -EINVAL;
    if (WARN(dev_pm_qos_request_active(req), "%s() called for already added request\n", __func__)) return -EINVAL;
    if (qos_gone(dev)) return -ENODEV;
    if (!dev->power.qos) {
        if (int ret = dev_pm_qos_constraints_allocate(dev)) return ret;
    }
    // Both fields come before apply_constraint, which finds the record through dev and picks the
    // list by type.
    req->dev = dev;
    req->type = type;
    return apply_constraint(req, PM_QOS_ADD_REQ, value);
}

// The common checks of update and remove.
int check_active(dev_qos_request* req, const char* fn) {
    if (!req) return -EINVAL;
    if (WARN(!dev_pm_qos_request_active(req), "%s() called for unknown object\n", fn)) return -EINVAL;
    // Catches a request whose device is already gone, before apply_constraint would use the error
    // value as a record.
    if (!qos_valid(req->dev)) return -ENODEV;
    return 0;
}

int __dev_pm_qos_update_request(dev_qos_request* req, s32 new_value) {
    if (int ret = check_active(req, __func__)) return ret;
    s32 curr;
    switch (req->type) {
    case DEV_PM_QOS_RESUME_LATENCY:
    case DEV_PM_QOS_LATENCY_TOLERANCE:
        // This is the request's own value, not the aggregate. If requests of 50 and 200 exist,
        // updating the second to 200 again stops below, without touching the list or calling
        // anyone.
        curr = req->data.pnode.prio;
        break;
    case DEV_PM_QOS_FLAGS:
        curr = req->data.flr.flags;
        break;
    default:
        return -EINVAL;
    }
    if (curr == new_value) return 0;
    return apply_constraint(req, PM_QOS_UPDATE_REQ, new_value);
}

// Caller holds dev_pm_qos_mtx. The memory stays with the owner; this just unlinks the request and
// recomputes the aggregate.
int __dev_pm_qos_remove_request(dev_qos_request* req) {
    if (int ret = check_active(req, __func__)) return ret;
    int ret = apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE);
    // A zeroed request counts as inactive, so its owner may add it again. It is cleared whatever
    // apply_constraint returned.
    memset(req, 0, sizeof *req);
    return ret;
}

// Caller holds dev_pm_qos_mtx.
void drop_user_request(dev_qos_request** slot) {
    // The slot owns a request allocated in this file, hence the kfree. An empty slot is accepted,
    // so teardown may call this without knowing what user space had set.
    dev_qos_request* req = *slot;
    if (!req) return;
    *slot = nullptr;
    ignore_result(__dev_pm_qos_remove_request(req));
    kfree(req);
}

// Returns the address of the slot rather than its content, so that callers can test, fill or empty
// it. All uses need dev_pm_qos_mtx and a valid record.
dev_qos_request** user_slot(dev_pm_qos* qos, dev_pm_qos_req_type type) {
    switch (type) {
    case DEV_PM_QOS_RESUME_LATENCY:
        return &qos->resume_latency_req;
    case DEV_PM_QOS_LATENCY_TOLERANCE:
        return &qos->latency_tolerance_req;
    case DEV_PM_QOS_FLAGS:
        return &qos->flags_req;
    }
    return nullptr;
}

void drop_user_request_locked(device* dev, dev_pm_qos_req_type type) {
    // Takes dev_pm_qos_mtx itself. Callers hold dev_pm_qos_sysfs_mtx at most, and the record is
    // checked again because it may have gone since they last looked.
    mutex_guard guard(&dev_pm_qos_mtx);
    if (qos_valid(dev)) drop_user_request(user_slot(qos_of(dev), type));
}

// The flags change with the device resumed, outside both mutexes.
struct resumed {
    device* dev;
    // The usage count is raised even if the resume fails, so the destructor's put balances it in
    // both cases.
    explicit resumed(device* d) : dev(d) { ignore_result(pm_runtime_get_sync(dev)); }
    ~resumed() { ignore_result(pm_runtime_put(dev)); }
};

// Makes an added request the user's and gives it its file.
int publish(device* dev, dev_pm_qos_req_type type, dev_qos_request* req, int (*add_file)(device*)) {
    // Held until the file exists, so that hide() and the destroy function see the slot and its
    // file change as one step.
    mutex_guard sysfs_guard(&dev_pm_qos_sysfs_mtx);
    int ret = 0;
    {
        mutex_guard guard(&dev_pm_qos_mtx);
        if (!qos_valid(dev))
            ret = -ENODEV;
        else if (*user_slot(qos_of(dev), type))
            ret = -EEXIST;
        // From here on the request belongs to this function. On failure it is removed and freed
        // here, and expose() must not touch it after the call.
        if (ret < 0) {
            ignore_result(__dev_pm_qos_remove_request(req));
            kfree(req);
            return ret;
        }
        *user_slot(qos_of(dev), type) = req;
    }
    // Runs with dev_pm_qos_mtx released but the sysfs mutex still held. If the file can't be made,
    // the slot is emptied again and the request freed, so no user request remains without its
    // file.
    ret = add_file(dev);
    if (ret) drop_user_request_locked(dev, type);
    return ret;
}

// Exposing a user request: steps shared by the resume-latency limit and the flags.
int expose(device* dev, dev_pm_qos_req_type type, s32 value, int (*add_file)(device*)) {
    if (!device_is_registered(dev) || value < 0) return -EINVAL;
    auto* req = static_cast<dev_qos_request*>(kzalloc(sizeof(dev_qos_request), gfp_kernel));
    if (!req) return -ENOMEM;
    int ret = dev_pm_qos_add_request(dev, req, type, value);
    // Only negative values are errors; a positive one says that the new request moved the
    // aggregate.
    if (ret < 0) {
        kfree(req);
        return ret;
    }
    if (type == DEV_PM_QOS_FLAGS) {
        // Lives across the whole of publish(), including its rollback, and is destroyed after
        // publish() has released both mutexes.
        resumed r(dev);
        return publish(dev, type, req, add_file);
    }
    return publish(dev, type, req, add_file);
}

void hide(device* dev, dev_pm_qos_req_type type, void (*remove_file)(device*)) {
    mutex_guard guard(&dev_pm_qos_sysfs_mtx);
    // The file goes first, so that it is not left behind for a request that no longer exists.
    remove_file(dev);
    drop_user_request_locked(dev, type);
}

void remove_all(plist_head* list) {
    dev_qos_request *req, *tmp;
    // The safe form is needed because each pass unlinks the entry and then zeroes its links. The
    // next entry is fetched beforehand.
    list_for_each_entry_safe(req, tmp, &list->nodes, data.pnode.node_link) {
        ignore_result(apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE));
        memset(req, 0, sizeof *req);
    }
}

}  // namespace

int dev_pm_qos_add_request(device* dev, dev_qos_request* req, dev_pm_qos_req_type type, s32 value) {
    mutex_guard guard(&dev_pm_qos_mtx);
    return __dev_pm_qos_add_request(dev, req, type, value);
}
EXPORT_SYMBOL(dev_pm_qos_add_request);

int dev_pm_qos_update_request(dev_qos_request* req, s32 new_value) {
    mutex_guard guard(&dev_pm_qos_mtx);
    return __dev_pm_qos_update_request(req, new_value);
}
EXPORT_SYMBOL(dev_pm_qos_update_request);

int dev_pm_qos_remove_request(dev_qos_request* req) {
    mutex_guard guard(&dev_pm_qos_mtx);
    return __dev_pm_qos_remove_request(req);
}
EXPORT_SYMBOL(dev_pm_qos_remove_request);

int dev_pm_qos_add_notifier(device* dev, notifier* notifier) {
    mutex_guard guard(&dev_pm_qos_mtx);
    if (qos_gone(dev)) return -ENODEV;
    // A notifier may be registered before any request exists, so this creates the record as adding
    // a request does.
    if (!dev->power.qos) {
        if (int ret = dev_pm_qos_constraints_allocate(dev)) return ret;
    }
    return blocking_notifier_chain_register(qos_of(dev)->resume_latency.notifiers, notifier);
}
EXPORT_SYMBOL(dev_pm_qos_add_notifier);

int dev_pm_qos_remove_notifier(device* dev, notifier* notifier) {
    mutex_guard guard(&dev_pm_qos_mtx);
    // With no record there is no chain to leave, so this counts as success.
    if (!qos_valid(dev)) return 0;
    return blocking_notifier_chain_unregister(qos_of(dev)->resume_latency.notifiers, notifier);
}
EXPORT_SYMBOL(dev_pm_qos_remove_notifier);

int dev_pm_qos_add_global_notifier(notifier* notifier) {
    // This chain hears of resume-latency changes on all devices and belongs to no record, so
    // dev_pm_qos_mtx is not needed.
    return blocking_notifier_chain_register(&dev_pm_notifiers, notifier);
}
EXPORT_SYMBOL(dev_pm_qos_add_global_notifier);

int dev_pm_qos_remove_global_notifier(notifier* notifier) {
    return blocking_notifier_chain_unregister(&dev_pm_notifiers, notifier);
}
EXPORT_SYMBOL(dev_pm_qos_remove_global_notifier);

int dev_pm_qos_add_ancestor_request(device* dev, dev_qos_request* req, dev_pm_qos_req_type type, s32 value) {
    // The search starts at the parent, so the request never lands on dev itself. Resume latency
    // goes to the nearest ancestor that ignores its children, tolerance to the nearest with a
    // tolerance callback. Flags requests have no such rule and end in -ENODEV.
    device* ancestor = dev->parent;
    switch (type) {
    case DEV_PM_QOS_RESUME_LATENCY:
        while (ancestor && !ancestor->power.ignore_children) ancestor = ancestor->parent;
        break;
    case DEV_PM_QOS_LATENCY_TOLERANCE:
        while (ancestor && !ancestor->power.set_latency_tolerance) ancestor = ancestor->parent;
        break;
    default:
        ancestor = nullptr;
    }
    int ret = ancestor ? dev_pm_qos_add_request(ancestor, req, type, value) : -ENODEV;
    if (ret < 0) req->dev = nullptr;
    return ret;
}
EXPORT_SYMBOL(dev_pm_qos_add_ancestor_request);

// Caller holds power.lock. With effective flags 0x5, mask 0x4 gives ALL, mask 0x3 gives SOME
// because just bit 0 matches, and mask 0x2 gives NONE. An empty list gives UNDEFINED, whatever the
// mask.
pm_qos_flags_status __dev_pm_qos_flags(device* dev, s32 mask) {
    if (!qos_valid(dev) || list_empty(&qos_of(dev)->flags.list)) return PM_QOS_FLAGS_UNDEFINED;
    s32 val = qos_of(dev)->flags.effective_flags & mask;
    if (!val) return PM_QOS_FLAGS_NONE;
    return val == mask ? PM_QOS_FLAGS_ALL : PM_QOS_FLAGS_SOME;
}

pm_qos_flags_status dev_pm_qos_flags(device* dev, s32 mask) {
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    pm_qos_flags_status ret = __dev_pm_qos_flags(dev, mask);
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return ret;
}
EXPORT_SYMBOL(dev_pm_qos_flags);

s32 __dev_pm_qos_read_value(device* dev) {
    // Without a record the answer is 0. rpm_check_suspend_allowed() refuses to suspend on a
    // negative value alone, so such a device is not held up.
    return qos_valid(dev) ? pm_qos_read_value(&qos_of(dev)->resume_latency) : 0;
}
EXPORT_SYMBOL(__dev_pm_qos_read_value);

s32 dev_pm_qos_read_value(device* dev) {
    // Destruction replaces the pointer under this lock before it frees the record, so the record
    // stays alive while the lock is held.
    unsigned long flags;
    spin_lock_irqsave(&dev->power.lock, flags);
    s32 ret = __dev_pm_qos_read_value(dev);
    spin_unlock_irqrestore(&dev->power.lock, flags);
    return ret;
}
EXPORT_SYMBOL(dev_pm_qos_read_value);

int dev_pm_qos_expose_latency_limit(device* dev, s32 value) {
    return expose(dev, DEV_PM_QOS_RESUME_LATENCY, value, pm_qos_sysfs_add_resume_latency);
}
EXPORT_SYMBOL(dev_pm_qos_expose_latency_limit);

void dev_pm_qos_hide_latency_limit(device* dev) {
    hide(dev, DEV_PM_QOS_RESUME_LATENCY, pm_qos_sysfs_remove_resume_latency);
}
EXPORT_SYMBOL(dev_pm_qos_hide_latency_limit);

int dev_pm_qos_expose_flags(device* dev, s32 value) {
    return expose(dev, DEV_PM_QOS_FLAGS, value, pm_qos_sysfs_add_flags);
}
EXPORT_SYMBOL(dev_pm_qos_expose_flags);

void dev_pm_qos_hide_flags(device* dev) {
    resumed r(dev);
    hide(dev, DEV_PM_QOS_FLAGS, pm_qos_sysfs_remove_flags);
}
EXPORT_SYMBOL(dev_pm_qos_hide_flags);

int dev_pm_qos_update_flags(device* dev, s32 mask, bool set) {
    // Declared before the guard, so the device is resumed before the mutex is taken and put after
    // it is released.
    resumed r(dev);
    mutex_guard guard(&dev_pm_qos_mtx);
    if (!qos_valid(dev) || !qos_of(dev)->flags_req) return -EINVAL;
    dev_qos_request* req = qos_of(dev)->flags_req;
    // With flags 0x5 and mask 0x3, setting gives 0x7 and clearing gives 0x4. Bits outside the mask
    // keep their value.
    s32 value = set ? req->data.flr.flags | mask : req->data.flr.flags & ~mask;
    return __dev_pm_qos_update_request(req, value);
}

s32 dev_pm_qos_get_user_latency_tolerance(device* dev) {
    mutex_guard guard(&dev_pm_qos_mtx);
    if (!qos_valid(dev) || !qos_of(dev)->latency_tolerance_req) return PM_QOS_LATENCY_TOLERANCE_NO_CONSTRAINT;
    return qos_of(dev)->latency_tolerance_req->data.pnode.prio;
}

// The first value of zero or more creates the user's request, later ones update it, and a negative
// one drops it: 100, then 40, then -1 creates, updates and removes. A negative value with nothing
// to drop is an error.
int dev_pm_qos_update_user_latency_tolerance(device* dev, s32 val) {
    mutex_guard guard(&dev_pm_qos_mtx);
    dev_qos_request* req = qos_valid(dev) ? qos_of(dev)->latency_tolerance_req : nullptr;
    if (!req) {
        if (val < 0) return -EINVAL;
        req = static_cast<dev_qos_request*>(kzalloc(sizeof(dev_qos_request), gfp_kernel));
        if (!req) return -ENOMEM;
        int ret = __dev_pm_qos_add_request(dev, req, DEV_PM_QOS_LATENCY_TOLERANCE, val);
        if (ret < 0) {
            kfree(req);
            return ret;
        }
        // The record is looked up only now, because the add above may have just created it.
        qos_of(dev)->latency_tolerance_req = req;
        return 0;
    }
    if (val < 0) {
        drop_user_request(&qos_of(dev)->latency_tolerance_req);
        return 0;
    }
    return __dev_pm_qos_update_request(req, val);
}

void dev_pm_qos_constraints_destroy(device* dev) {
    // Both files are removed under the sysfs mutex before dev_pm_qos_mtx is taken, which keeps the
    // lock order and means that no file outlives its request.
    mutex_guard sysfs_guard(&dev_pm_qos_sysfs_mtx);
    pm_qos_sysfs_remove_resume_latency(dev);
    pm_qos_sysfs_remove_flags(dev);
    mutex_guard guard(&dev_pm_qos_mtx);
    dev_pm_qos* qos = qos_valid(dev) ? qos_of(dev) : nullptr;
    if (qos) {
        drop_user_request(&qos->resume_latency_req);
        drop_user_request(&qos->flags_req);
        // The user's tolerance request is ours too: freed, not just cleared.
        drop_user_request(&qos->latency_tolerance_req);
        // Owners see their requests inactive; notifiers and the tolerance
        // callback see the final aggregates.
        remove_all(&qos->resume_latency.list);
        // The user's requests were freed above, so what is left on the lists belongs to other
        // owners and is cleared but not freed.
        remove_all(&qos->latency_tolerance.list);
        dev_qos_request *req, *tmp;
        list_for_each_entry_safe(req, tmp, &qos->flags.list, data.flr.node) {
            ignore_result(apply_constraint(req, PM_QOS_REMOVE_REQ, PM_QOS_DEFAULT_VALUE));
            memset(req, 0, sizeof *req);
        }
    }
    // Also for a device that never had a record: a late request must not
    // make one that nothing would free.
    spin_lock_irq(&dev->power.lock);
    dev->power.qos = ERR_PTR(-ENODEV);
    spin_unlock_irq(&dev->power.lock);
    if (qos) {
        // Freed only after the pointer was replaced under power.lock, so a reader holding that
        // lock can't still be using the record.
        kfree(qos->resume_latency.notifiers);
        kfree(qos);
    }
}
