// Video events: per-subscription rings allocated at subscription time, so
// queueing (also from interrupts) never allocates; a full ring drops or
// folds its oldest event.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/ktime.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>
#include <ulvek/vqx2-dev.h>

namespace {

u32 ring_index(const vqx2_subscribed_event* sev, u32 k) { return (sev->first + k) % sev->elems; }

vqx2_subscribed_event* find_sev(vqx2_fh* fh, u32 type, u32 id) {
    for (list_link* l = fh->subscribed.next; l != &fh->subscribed; l = l->next) {
        auto* sev = list_entry(l, vqx2_subscribed_event, list);
        if (sev->type == type && sev->id == id) return sev;
    }
    return nullptr;
}

// Caller holds the node's fh_lock.
void queue_one(vqx2_fh* fh, const vqx2_event* ev, const timespec64* ts) {
    vqx2_subscribed_event* sev = find_sev(fh, ev->type, ev->id);
    if (!sev || !sev->elems) return;
    fh->sequence++;
    bool copy_payload = true;
    if (sev->in_use == sev->elems) {
        vqx2_kevent* oldest = &sev->events[ring_index(sev, 0)];
        list_del(&oldest->list);
        sev->in_use--;
        fh->navailable--;
        sev->first = ring_index(sev, 1);
        if (sev->elems == 1) {
            if (sev->ops && sev->ops->replace) {
                sev->ops->replace(&oldest->event, ev);
                copy_payload = false;
            }
        } else if (sev->ops && sev->ops->merge) {
            sev->ops->merge(&oldest->event, &sev->events[ring_index(sev, 0)].event);
        }
    }
    vqx2_kevent* k = &sev->events[ring_index(sev, sev->in_use)];
    k->event.type = ev->type;
    if (copy_payload) k->event.u = ev->u;
    k->event.id = ev->id;
    k->event.ts_sec = s32(ts->tv_sec);
    k->event.ts_nsec = ts->tv_nsec;
    k->event.sequence = fh->sequence;
    sev->in_use++;
    list_add_tail(&k->list, &fh->available);
    fh->navailable++;
    wake_up_all(&fh->wait);
}

int __vqx2_event_dequeue(vqx2_fh* fh, vqx2_event* event) {
    unsigned long flags;
    spin_lock_irqsave(&fh->vdev->fh_lock, flags);
    if (list_empty(&fh->available)) {
        spin_unlock_irqrestore(&fh->vdev->fh_lock, flags);
        return -ENOENT;
    }
    WARN_ON(fh->navailable == 0);
    vqx2_kevent* k = list_entry(fh->available.next, vqx2_kevent, list);
    list_del(&k->list);
    fh->navailable--;
    k->event.pending = fh->navailable;
    *event = k->event;
    vqx2_subscribed_event* sev = k->sev;
    sev->first = ring_index(sev, 1);
    sev->in_use--;
    spin_unlock_irqrestore(&fh->vdev->fh_lock, flags);
    return 0;
}

// The caller holds the handle's subscribe_lock.
void unsubscribe(vqx2_fh* fh, const vqx2_event_subscription* sub) {
    unsigned long flags;
    spin_lock_irqsave(&fh->vdev->fh_lock, flags);
    vqx2_subscribed_event* sev = find_sev(fh, sub->type, sub->id);
    if (sev) {
        for (u32 k = 0; k < sev->in_use; k++) {
            list_del(&sev->events[ring_index(sev, k)].list);
            fh->navailable--;
        }
        list_del(&sev->list);
    }
    spin_unlock_irqrestore(&fh->vdev->fh_lock, flags);
    if (sev) {
        if (sev->ops && sev->ops->del) sev->ops->del(sev);
        kfree(sev);
    }
}

void src_replace(vqx2_event* old, const vqx2_event* n) { old->u.changes |= n->u.changes; }
void src_merge(const vqx2_event* old, vqx2_event* n) { n->u.changes |= old->u.changes; }
constinit const vqx2_subscribed_event_ops vqx2_event_src_ch_ops = {nullptr, nullptr, src_replace, src_merge};

}  // namespace

int vqx2_event_subscribe(vqx2_fh* fh, const vqx2_event_subscription* sub, unsigned elems,
                         const vqx2_subscribed_event_ops* ops) {
    if (sub->type == VQX2_EVENT_ALL) return -EINVAL;
    if (elems < 1) elems = 1;
    auto* sev = static_cast<vqx2_subscribed_event*>(
        kzalloc(sizeof(vqx2_subscribed_event) + sizeof(vqx2_kevent) * elems, GFP_KERNEL));
    if (!sev) return -ENOMEM;
    for (unsigned i = 0; i < elems; i++) sev->events[i].sev = sev;
    sev->type = sub->type;
    sev->id = sub->id;
    sev->flags = sub->flags;
    sev->fh = fh;
    sev->ops = ops;
    INIT_LIST_HEAD(&sev->node);
    // Published, added to its source and made live as one step against an
    // unsubscribe of the same handle, which would free it between them.
    mutex_guard g(&fh->subscribe_lock);
    unsigned long flags;
    spin_lock_irqsave(&fh->vdev->fh_lock, flags);
    vqx2_subscribed_event* found = find_sev(fh, sub->type, sub->id);
    if (!found) list_add(&sev->list, &fh->subscribed);
    spin_unlock_irqrestore(&fh->vdev->fh_lock, flags);
    if (found) {
        kfree(sev);
        return 0;
    }
    if (sev->ops && sev->ops->add) {
        if (int err = sev->ops->add(sev, elems)) {
            sev->ops = nullptr;
            unsubscribe(fh, sub);
            return err;
        }
    }
    // From here events are accepted.
    spin_lock_irqsave(&fh->vdev->fh_lock, flags);
    sev->elems = elems;
    spin_unlock_irqrestore(&fh->vdev->fh_lock, flags);
    return 0;
}
EXPORT_SYMBOL(vqx2_event_subscribe);

int vqx2_event_unsubscribe(vqx2_fh* fh, const vqx2_event_subscription* sub) {
    if (sub->type == VQX2_EVENT_ALL) {
        vqx2_event_unsubscribe_all(fh);
        return 0;
    }
    mutex_guard g(&fh->subscribe_lock);
    unsubscribe(fh, sub);
    return 0;
}
EXPORT_SYMBOL(vqx2_event_unsubscribe);

void vqx2_event_unsubscribe_all(vqx2_fh* fh) {
    for (;;) {
        vqx2_event_subscription sub = {};
        unsigned long flags;
        spin_lock_irqsave(&fh->vdev->fh_lock, flags);
        bool empty = list_empty(&fh->subscribed);
        if (!empty) {
            auto* sev = list_entry(fh->subscribed.next, vqx2_subscribed_event, list);
            sub.type = sev->type;
            sub.id = sev->id;
        }
        spin_unlock_irqrestore(&fh->vdev->fh_lock, flags);
        if (empty) return;
        ignore_result(vqx2_event_unsubscribe(fh, &sub));
    }
}
EXPORT_SYMBOL(vqx2_event_unsubscribe_all);

void vqx2_event_queue(video_device* vdev, const vqx2_event* ev) {
    timespec64 ts;
    ktime_get_ts64(&ts);
    unsigned long flags;
    spin_lock_irqsave(&vdev->fh_lock, flags);
    for (list_link* l = vdev->fh_list.next; l != &vdev->fh_list; l = l->next)
        queue_one(list_entry(l, vqx2_fh, list), ev, &ts);
    spin_unlock_irqrestore(&vdev->fh_lock, flags);
}
EXPORT_SYMBOL(vqx2_event_queue);

void vqx2_event_queue_fh(vqx2_fh* fh, const vqx2_event* ev) {
    timespec64 ts;
    ktime_get_ts64(&ts);
    unsigned long flags;
    spin_lock_irqsave(&fh->vdev->fh_lock, flags);
    queue_one(fh, ev, &ts);
    spin_unlock_irqrestore(&fh->vdev->fh_lock, flags);
}
EXPORT_SYMBOL(vqx2_event_queue_fh);

int vqx2_event_pending(vqx2_fh* fh) { return int(fh->navailable); }
EXPORT_SYMBOL(vqx2_event_pending);

int vqx2_event_dequeue(vqx2_fh* fh, vqx2_event* event, int nonblocking) {
    if (nonblocking) return __vqx2_event_dequeue(fh, event);
    // Other ioctls of the node go on while this one sleeps.
    ::mutex* lock = fh->vdev->lock;
    if (lock) mutex_unlock(lock);
    int ret;
    do {
        ret = wait_event_interruptible(fh->wait, read_once(fh->navailable) != 0);
        if (ret < 0) break;
        ret = __vqx2_event_dequeue(fh, event);
    } while (ret == -ENOENT);
    if (lock) mutex_lock(lock);
    return ret;
}
EXPORT_SYMBOL(vqx2_event_dequeue);

int vqx2_src_change_event_subscribe(vqx2_fh* fh, const vqx2_event_subscription* sub) {
    if (sub->type != VQX2_EVENT_SOURCE_CHANGE) return -EINVAL;
    return vqx2_event_subscribe(fh, sub, 0, &vqx2_event_src_ch_ops);
}
EXPORT_SYMBOL(vqx2_src_change_event_subscribe);

// The same two for sub-device operation tables, which pass the sub-device.
int vqx2_src_change_event_subdev_subscribe(vqx2_subdev*, vqx2_fh* fh, const vqx2_event_subscription* sub) {
    return vqx2_src_change_event_subscribe(fh, sub);
}
EXPORT_SYMBOL(vqx2_src_change_event_subdev_subscribe);

int vqx2_event_subdev_unsubscribe(vqx2_subdev*, vqx2_fh* fh, const vqx2_event_subscription* sub) {
    return vqx2_event_unsubscribe(fh, sub);
}
EXPORT_SYMBOL(vqx2_event_subdev_unsubscribe);
