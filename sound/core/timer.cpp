// Sound timers: the registry of timer devices, master and slave instances
// on them, tick counting at each timer interrupt with the callbacks run at
// its end or from the timer's tasklet, and the events clients are told of.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/gfp.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/module.h>
#include <ulvek/moduleparam.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/timekeeping.h>

#include "core.h"
#include "timer.h"

// Keeps timer devices in a sorted registry and lets clients open instances on them, counting down
// ticks until a callback is due. Registering puts a timer in the list, opening attaches an
// instance to it, and starting moves the instance to the timer's active list and programs the
// hardware. Each interrupt then takes ticks off the running instances, queues the expired ones,
// reprograms or stops the hardware and runs the callbacks. Slave instances have no countdown and
// are queued whenever their master expires. Opening and closing are serialized by the register
// mutex, while counting runs under the timer's own spinlock.
LIST_HEAD(snd_timer_list);
namespace {
// Slaves that have no master yet wait here through their open_link; opening a master with the same
// class and id moves them to its slave_list.
LIST_HEAD(snd_timer_slave_list);
}  // namespace
// guards: snd_timer_list, snd_timer_slave_list, every instance's open_link link
DEFINE_MUTEX(snd_timer_register_mutex);
namespace {
// guards: slaves' master and timer, and their active links
constinit spinlock slave_active_lock = SPINLOCK_UNLOCKED;

// Global timers below this number load on demand; event time stamps come
// from the monotonic clock unless this is 0.
constinit int timer_limit = 1;
constinit int timer_tstamp_monotonic = 1;

// An instance can be on an open, an active and an ack list at once, so each has its own link
// member. A link must be resolved by the helper for its list, or the pointer comes out wrong.
snd_timer_instance* inst_of_open(list_link* l) { return container_of(l, snd_timer_instance, open_link); }
snd_timer_instance* inst_of_active(list_link* l) { return container_of(l, snd_timer_instance, active_link); }
snd_timer_instance* inst_of_ack(list_link* l) { return container_of(l, snd_timer_instance, ack_link); }

// Slaves pass a null timer and take no module reference. With a timer, the reference keeps the
// driver's code loaded until snd_timer_close drops it. Every link starts self-linked, which lets
// later code test it with list_empty and unlink it when it was never queued.
snd_timer_instance* new_instance(const char* owner, snd_timer* timer) {
    auto* ti = static_cast<snd_timer_instance*>(kzalloc(sizeof(snd_timer_instance), GFP_KERNEL));
    if (!ti) return nullptr;
    ti->owner = kstrdup(owner, GFP_KERNEL);
    if (!ti->owner) {
        kfree(ti);
        return nullptr;
    }
    INIT_LIST_HEAD(&ti->open_link);
    INIT_LIST_HEAD(&ti->active_link);
    INIT_LIST_HEAD(&ti->ack_link);
    INIT_LIST_HEAD(&ti->slave_list);
    INIT_LIST_HEAD(&ti->slave_active_list);
    ti->timer = timer;
    if (timer && timer->owner && !try_module_get(timer->owner)) {
        kfree(ti->owner);
        kfree(ti);
        return nullptr;
    }
    return ti;
}

// Callers hold the register mutex. The card number counts only for card and PCM timers, so a
// global timer is found by device and subdevice whatever card the caller gives.
snd_timer* snd_timer_find(const snd_timer_ident* tid) {
    for (list_link* l = snd_timer_list.next; l != &snd_timer_list; l = l->next) {
        snd_timer* t = container_of(l, snd_timer, device_link);
        if (t->timer_class != tid->dev_class) continue;
        if ((t->timer_class == SNDRV_TIMER_CLASS_CARD || t->timer_class == SNDRV_TIMER_CLASS_PCM) &&
            (!t->card || t->card->number != tid->card))
            continue;
        if (t->device != tid->device || t->subdevice != tid->subdevice) continue;
        return t;
    }
    return nullptr;
}

// Caller holds the register mutex: slaves waiting for this master join it.
void check_matching_master_slave(snd_timer_instance* master) {
    for (list_link* l = snd_timer_slave_list.next, *n; l != &snd_timer_slave_list; l = n) {
        // The next link is read first because a matching slave is moved to another list within the
        // loop.
        n = l->next;
        snd_timer_instance* slave = inst_of_open(l);
        if (slave->slave_class != master->slave_class || slave->slave_id != master->slave_id) continue;
        list_move_tail(&slave->open_link, &master->slave_list);
        spin_lock_irq(&slave_active_lock);
        slave->master = master;
        slave->timer = master->timer;
        // A slave started before it had a master carries only the RUNNING flag. Linking it here is
        // what makes the new master's expiries reach it.
        if (slave->flags & SNDRV_TIMER_IFLG_RUNNING) list_add_tail(&slave->active_link, &master->slave_active_list);
        spin_unlock_irq(&slave_active_lock);
    }
}

// The reverse search, for a slave just opened: it joins the first open master of the same class
// and id, and stays on the waiting list if there is none. A new slave is not running yet, so no
// active link is needed.
void check_matching_slave(snd_timer_instance* slave) {
    for (list_link* l = snd_timer_list.next; l != &snd_timer_list; l = l->next) {
        snd_timer* t = container_of(l, snd_timer, device_link);
        for (list_link* m = t->open_list.next; m != &t->open_list; m = m->next) {
            snd_timer_instance* master = inst_of_open(m);
            if (slave->slave_class == master->slave_class && slave->slave_id == master->slave_id) {
                list_move_tail(&slave->open_link, &master->slave_list);
                spin_lock_irq(&slave_active_lock);
                slave->master = master;
                slave->timer = master->timer;
                spin_unlock_irq(&slave_active_lock);
                return;
            }
        }
    }
}

// A driver's cur_resolution callback takes precedence over the fixed value.
unsigned long hw_resolution(snd_timer* t) { return t->hw.cur_resolution ? t->hw.cur_resolution(t) : t->hw.resolution; }

// Stores seconds in ts[0] and nanoseconds in ts[1].
void tstamp_now(s32 ts[2]) {
    timespec64 t;
    if (timer_tstamp_monotonic) ktime_get_ts64(&t);
    else getnstimeofday64(&t);
    ts[0] = s32(t.tv_sec);
    ts[1] = t.tv_nsec;
}

// Must be called without the timer's lock, which is taken below to walk the slaves. The instance's
// own event_callback runs unlocked, but those of its active slaves run with the lock held and
// interrupts off, so they must not start or stop an instance on this timer.
void snd_timer_notify1(snd_timer_instance* ti, int event) {
    s32 ts[2];
    tstamp_now(ts);
    unsigned long resolution =
        event == SNDRV_TIMER_EVENT_START || event == SNDRV_TIMER_EVENT_CONTINUE ? snd_timer_resolution(ti) : 0;
    if (ti->event_callback) ti->event_callback(ti, event, ts, resolution);
    // A slave has no slaves of its own to pass the event to.
    if (ti->flags & SNDRV_TIMER_IFLG_SLAVE) return;
    snd_timer* timer = ti->timer;
    if (!timer || (timer->hw.flags & SNDRV_TIMER_HW_SLAVE)) return;
    unsigned long flags;
    spin_lock_irqsave(&timer->lock, flags);
    for (list_link* l = ti->slave_active_list.next; l != &ti->slave_active_list; l = l->next) {
        snd_timer_instance* s = inst_of_active(l);
        if (s->event_callback) s->event_callback(s, event + 100, ts, resolution);
    }
    spin_unlock_irqrestore(&timer->lock, flags);
}

// The timer's lock is held.
int snd_timer_start1(snd_timer* timer, snd_timer_instance* ti, unsigned long sched_ticks) {
    // A move rather than an add, since the instance may still be linked: the last one to expire is
    // left on the active list.
    list_move_tail(&ti->active_link, &timer->active_list);
    if (timer->running) {
        // A timer flagged HW_SLAVE skips the wait, and its instance runs immediately even when
        // others do.
        if (!(timer->hw.flags & SNDRV_TIMER_HW_SLAVE)) {
            timer->flags |= SNDRV_TIMER_FLG_RESCHED;
            ti->flags |= SNDRV_TIMER_IFLG_START;
            return 1;
        }
    } else {
        timer->sched_ticks = sched_ticks;
        timer->hw.start(timer);
    }
    timer->running++;
    ti->flags |= SNDRV_TIMER_IFLG_RUNNING;
    return 0;
}

// Sets RUNNING even without a master, so that the slave can be linked when one is opened. The
// slave lock is taken outside the timer's lock, the order used wherever both are held. Returns 1
// in either case, as a start that waits on something else does.
int start_slave(snd_timer_instance* ti) {
    unsigned long flags;
    spin_lock_irqsave(&slave_active_lock, flags);
    ti->flags |= SNDRV_TIMER_IFLG_RUNNING;
    if (ti->master && ti->timer) {
        spin_lock(&ti->timer->lock);
        // A second start finds the slave already linked and must not link it again.
        if (list_empty(&ti->active_link)) list_add_tail(&ti->active_link, &ti->master->slave_active_list);
        spin_unlock(&ti->timer->lock);
    }
    spin_unlock_irqrestore(&slave_active_lock, flags);
    return 1;
}

// Promotes waiting instances and picks the next interval: the smallest ticks_left of those
// running, capped at hw.ticks. The ticks_left argument is the interval now programmed. If it is 10
// and the promoted instance needs 5, CHANGE is set and sched_ticks becomes 5. The timer's lock is
// held.
void snd_timer_reschedule(snd_timer* timer, unsigned long ticks_left) {
    unsigned long ticks = ~0UL;
    for (list_link* l = timer->active_list.next; l != &timer->active_list; l = l->next) {
        snd_timer_instance* ti = inst_of_active(l);
        if (ti->flags & SNDRV_TIMER_IFLG_START) {
            ti->flags &= ~SNDRV_TIMER_IFLG_START;
            ti->flags |= SNDRV_TIMER_IFLG_RUNNING;
            timer->running++;
        }
        if ((ti->flags & SNDRV_TIMER_IFLG_RUNNING) && ticks > ti->ticks_left) ticks = ti->ticks_left;
    }
    // Nothing is running, so there is no interval to choose and sched_ticks keeps its old value.
    if (ticks == ~0UL) {
        timer->flags &= ~SNDRV_TIMER_FLG_RESCHED;
        return;
    }
    if (ticks > timer->hw.ticks) ticks = timer->hw.ticks;
    if (ticks_left != ticks) timer->flags |= SNDRV_TIMER_FLG_CHANGE;
    timer->sched_ticks = ticks;
}

// Takes the instance off the active and ack lists, so a callback that is queued but not yet begun
// will not run. One already in progress is not waited for; snd_timer_close does that.
int _snd_timer_stop(snd_timer_instance* ti, bool keep_flags, int event) {
    if (!ti) return -ENXIO;
    unsigned long flags;
    if (ti->flags & SNDRV_TIMER_IFLG_SLAVE) {
        if (!keep_flags) {
            spin_lock_irqsave(&slave_active_lock, flags);
            ti->flags &= ~SNDRV_TIMER_IFLG_RUNNING;
            if (ti->timer) spin_lock(&ti->timer->lock);
            list_del_init(&ti->ack_link);
            list_del_init(&ti->active_link);
            if (ti->timer) spin_unlock(&ti->timer->lock);
            spin_unlock_irqrestore(&slave_active_lock, flags);
        }
    } else {
        snd_timer* timer = ti->timer;
        if (!timer) return -EINVAL;
        spin_lock_irqsave(&timer->lock, flags);
        list_del_init(&ti->ack_link);
        list_del_init(&ti->active_link);
        // The count drops only for an instance that was running; one still waiting for promotion
        // was never counted.
        if ((ti->flags & SNDRV_TIMER_IFLG_RUNNING) && !--timer->running) {
            timer->hw.stop(timer);
            if (timer->flags & SNDRV_TIMER_FLG_RESCHED) {
                timer->flags &= ~SNDRV_TIMER_FLG_RESCHED;
                // The last running instance has gone but others may be waiting to start. Passing 0
                // as the current interval makes any nonzero result count as a change, so the
                // stopped hardware is started for them. If a waiting instance needs 5 ticks, it is
                // promoted, sched_ticks becomes 5 and the timer starts again.
                snd_timer_reschedule(timer, 0);
                if (timer->flags & SNDRV_TIMER_FLG_CHANGE) {
                    timer->flags &= ~SNDRV_TIMER_FLG_CHANGE;
                    timer->hw.start(timer);
                }
            }
        }
        if (!keep_flags) ti->flags &= ~(SNDRV_TIMER_IFLG_RUNNING | SNDRV_TIMER_IFLG_START);
        spin_unlock_irqrestore(&timer->lock, flags);
    }
    // Sent after the locks are released, because the notification takes the timer's lock itself.
    if (event) snd_timer_notify1(ti, event);
    return 0;
}

// Runs the queued callbacks; the timer's lock is held and released around
// each one.
void run_acks(snd_timer* timer, list_link* head, bool stored_resolution, unsigned long resolution) {
    while (!list_empty(head)) {
        snd_timer_instance* ti = inst_of_ack(head->next);
        list_del_init(&ti->ack_link);
        unsigned long ticks = ti->pending_ticks;
        // Cleared before the lock is dropped, so ticks that arrive during the callback are kept
        // for the next one.
        ti->pending_ticks = 0;
        ti->flags |= SNDRV_TIMER_IFLG_CALLBACK;
        spin_unlock(&timer->lock);
        if (ti->callback) ti->callback(ti, stored_resolution ? ti->resolution : resolution, ticks);
        spin_lock(&timer->lock);
        // The instance is touched after its callback returns, so it must still exist then.
        // snd_timer_close waits for this flag before freeing it.
        ti->flags &= ~SNDRV_TIMER_IFLG_CALLBACK;
    }
}

void snd_timer_tasklet(unsigned long arg) {
    auto* timer = reinterpret_cast<snd_timer*>(arg);
    unsigned long flags;
    spin_lock_irqsave(&timer->lock, flags);
    // The tasklet runs after the interrupt has returned, so it uses the resolution saved in each
    // instance and the 0 is ignored.
    run_acks(timer, &timer->slow_ack_list, true, 0);
    spin_unlock_irqrestore(&timer->lock, flags);
}

int snd_timer_dev_free(snd_device* dev) { return snd_timer_free(static_cast<snd_timer*>(dev->device_data)); }

// Keeps the registry ordered by class, card, device and subdevice, and refuses an exact duplicate
// with -EBUSY. The new timer goes in front of the first one that sorts after it: with global
// devices 1 and 5 present, device 3 is placed before 5. If none sorts after it, the list head
// itself is the position, which means the end.
int snd_timer_dev_register(snd_device* dev) {
    auto* timer = static_cast<snd_timer*>(dev->device_data);
    // Both hooks are called without a null check elsewhere, so a timer lacking either cannot be
    // registered.
    if (!timer->hw.start || !timer->hw.stop) return -ENXIO;
    if (!(timer->hw.flags & SNDRV_TIMER_HW_SLAVE) && !timer->hw.resolution && !timer->hw.cur_resolution) return -EINVAL;
    mutex_lock(&snd_timer_register_mutex);
    list_link* at = &snd_timer_list;
    for (list_link* l = snd_timer_list.next; l != &snd_timer_list; l = l->next) {
        snd_timer* t = container_of(l, snd_timer, device_link);
        if (t->timer_class > timer->timer_class) { at = l; break; }
        if (t->timer_class < timer->timer_class) continue;
        if (t->card && timer->card) {
            if (t->card->number > timer->card->number) { at = l; break; }
            if (t->card->number < timer->card->number) continue;
        }
        if (t->device > timer->device) { at = l; break; }
        if (t->device < timer->device) continue;
        if (t->subdevice > timer->subdevice) { at = l; break; }
        if (t->subdevice < timer->subdevice) continue;
        mutex_unlock(&snd_timer_register_mutex);
        return -EBUSY;
    }
    list_add_tail(&timer->device_link, at);
    mutex_unlock(&snd_timer_register_mutex);
    return 0;
}

int snd_timer_dev_disconnect(snd_device* dev) {
    auto* timer = static_cast<snd_timer*>(dev->device_data);
    mutex_lock(&snd_timer_register_mutex);
    // Leaves the link pointing to itself, so the later list_del in snd_timer_free does no harm.
    list_del_init(&timer->device_link);
    mutex_unlock(&snd_timer_register_mutex);
    return 0;
}

constexpr snd_device_ops timer_dev_ops = {snd_timer_dev_free, snd_timer_dev_register, snd_timer_dev_disconnect};

}  // namespace
module_param_prefixed(snd_timer, timer_limit, timer_limit, int, 0444);
module_param_prefixed(snd_timer, timer_tstamp_monotonic, timer_tstamp_monotonic, int, 0444);

// Accepts a timer that was never registered, or was already disconnected, because its device_link
// is then self-linked.
int snd_timer_free(snd_timer* timer) {
    if (!timer) return 0;
    mutex_lock(&snd_timer_register_mutex);
    if (!list_empty(&timer->open_list)) {
        pr_warn("MAVO: timer %p is busy?\n", timer);
        while (!list_empty(&timer->open_list)) {
            snd_timer_instance* ti = inst_of_open(timer->open_list.next);
            list_del_init(&ti->open_link);
            // Open instances outlive the timer. With this pointer null, starting one gives
            // -EINVAL, and closing it skips the hardware and the open list.
            ti->timer = nullptr;
        }
    }
    list_del(&timer->device_link);
    mutex_unlock(&snd_timer_register_mutex);
    // The tasklet holds a pointer to the timer, so it must have finished before the memory goes.
    tasklet_kill(&timer->tasklet);
    if (timer->private_free) timer->private_free(timer);
    kfree(timer);
    return 0;
}

// Creates the timer without listing it; registration does that. With a card, the timer is also
// added as one of the card's devices, whose operations register, disconnect and free it. Without
// one, the creator has to do this, as through the snd_timer_global functions. On failure *rtimer
// is left null.
int snd_timer_new(snd_card* card, const char* id, const snd_timer_ident* tid, snd_timer** rtimer) {
    if (rtimer) *rtimer = nullptr;
    if (!tid || !rtimer) return -EINVAL;
    auto* timer = static_cast<snd_timer*>(kzalloc(sizeof(snd_timer), GFP_KERNEL));
    if (!timer) {
        pr_err("MAVO: timer: cannot allocate\n");
        return -ENOMEM;
    }
    timer->timer_class = tid->dev_class;
    timer->card = card;
    timer->device = tid->device;
    timer->subdevice = tid->subdevice;
    if (id) strlcpy(timer->id, id, sizeof timer->id);
    INIT_LIST_HEAD(&timer->device_link);
    INIT_LIST_HEAD(&timer->open_list);
    INIT_LIST_HEAD(&timer->active_list);
    INIT_LIST_HEAD(&timer->ack_list);
    INIT_LIST_HEAD(&timer->slow_ack_list);
    spin_lock_init(&timer->lock);
    tasklet_init(&timer->tasklet, snd_timer_tasklet, reinterpret_cast<unsigned long>(timer));
    if (card) {
        timer->owner = card->owner;
        int err = snd_device_new(card, SNDRV_DEV_TIMER, timer, &timer_dev_ops);
        if (err < 0) {
            ignore_result(snd_timer_free(timer));
            return err;
        }
    }
    *rtimer = timer;
    return 0;
}
EXPORT_SYMBOL(snd_timer_new);

int snd_timer_global_new(const char* id, int device, snd_timer** rtimer) {
    snd_timer_ident tid = {SNDRV_TIMER_CLASS_GLOBAL, SNDRV_TIMER_SCLASS_NONE, -1, device, 0};
    return snd_timer_new(nullptr, id, &tid, rtimer);
}
EXPORT_SYMBOL(snd_timer_global_new);

int snd_timer_global_free(snd_timer* timer) { return snd_timer_free(timer); }
EXPORT_SYMBOL(snd_timer_global_free);

int snd_timer_global_register(snd_timer* timer) {
    if (!timer) return -ENXIO;
    // A temporary device that only carries the timer into the registration code shared with card
    // timers; it is not kept.
    snd_device dev = {};
    dev.device_data = timer;
    return snd_timer_dev_register(&dev);
}
EXPORT_SYMBOL(snd_timer_global_register);

// Each free unlinks the head of the list, so the loop ends. The register mutex must not be held
// here, since snd_timer_free takes it.
void snd_timer_free_all() {
    while (!list_empty(&snd_timer_list))
        ignore_result(snd_timer_free(container_of(snd_timer_list.next, snd_timer, device_link)));
}

// Opens a slave or a master instance. A slave takes its id from the identity's device field and
// ignores slave_id; a master is matched by the slave_id argument. Callbacks and flags are set by
// the caller afterwards, before starting it.
int snd_timer_open(snd_timer_instance** rti, const char* owner, const snd_timer_ident* tid, unsigned slave_id) {
    *rti = nullptr;
    if (tid->dev_class == SNDRV_TIMER_CLASS_SLAVE) {
        if (tid->dev_sclass <= SNDRV_TIMER_SCLASS_NONE || tid->dev_sclass > SNDRV_TIMER_SCLASS_OSS_SEQUENCER)
            return -EINVAL;
        mutex_lock(&snd_timer_register_mutex);
        snd_timer_instance* ti = new_instance(owner, nullptr);
        if (!ti) {
            mutex_unlock(&snd_timer_register_mutex);
            return -ENOMEM;
        }
        ti->slave_class = tid->dev_sclass;
        ti->slave_id = unsigned(tid->device);
        ti->flags |= SNDRV_TIMER_IFLG_SLAVE;
        // The slave goes on the waiting list first, because matching moves its open_link from
        // there to the master.
        list_add_tail(&ti->open_link, &snd_timer_slave_list);
        check_matching_slave(ti);
        mutex_unlock(&snd_timer_register_mutex);
        *rti = ti;
        return 0;
    }
    mutex_lock(&snd_timer_register_mutex);
    snd_timer* timer = snd_timer_find(tid);
    if (!timer) {
        // The mutex is dropped while a module loads, since a driver registering its timer takes it
        // too. The registry may have changed by then, so the search is repeated. With the default
        // timer_limit of 1, only global device 0 causes a request.
        mutex_unlock(&snd_timer_register_mutex);
        if (tid->dev_class == SNDRV_TIMER_CLASS_GLOBAL) {
            if (tid->device < timer_limit) request_module("snd-timer-%i", tid->device);
        } else if ((tid->dev_class == SNDRV_TIMER_CLASS_CARD || tid->dev_class == SNDRV_TIMER_CLASS_PCM) &&
                   tid->card >= 0 && tid->card < snd_cards_limit) {
            request_module("snd-card-%i", tid->card);
        }
        mutex_lock(&snd_timer_register_mutex);
        timer = snd_timer_find(tid);
    }
    if (!timer) {
        mutex_unlock(&snd_timer_register_mutex);
        return -ENODEV;
    }
    // An exclusive instance at the head of the open list keeps further ones out.
    if (!list_empty(&timer->open_list) &&
        (inst_of_open(timer->open_list.next)->flags & SNDRV_TIMER_IFLG_EXCLUSIVE)) {
        mutex_unlock(&snd_timer_register_mutex);
        return -EBUSY;
    }
    snd_timer_instance* ti = new_instance(owner, timer);
    if (!ti) {
        mutex_unlock(&snd_timer_register_mutex);
        return -ENOMEM;
    }
    ti->slave_class = tid->dev_sclass;
    ti->slave_id = slave_id;
    // The hardware is opened for the first instance only, and closed when the last one leaves.
    if (list_empty(&timer->open_list) && timer->hw.open) ignore_result(timer->hw.open(timer));
    list_add_tail(&ti->open_link, &timer->open_list);
    check_matching_master_slave(ti);
    mutex_unlock(&snd_timer_register_mutex);
    *rti = ti;
    return 0;
}
EXPORT_SYMBOL(snd_timer_open);

// Stops the instance, waits for a callback in progress, then unlinks and frees it. It may sleep on
// the mutex, and it must not be called from the instance's own callback, where the wait for the
// CALLBACK flag would never end.
int snd_timer_close(snd_timer_instance* ti) {
    if (!ti) return -ENXIO;
    // The result does not matter: a slave with no master is stopped even though the call returns
    // -EINVAL, and an instance whose timer was freed has nothing to stop.
    ignore_result(snd_timer_stop(ti));
    snd_timer* timer = nullptr;
    if (ti->flags & SNDRV_TIMER_IFLG_SLAVE) {
        spin_lock_irq(&slave_active_lock);
        while (ti->flags & SNDRV_TIMER_IFLG_CALLBACK) {
            spin_unlock_irq(&slave_active_lock);
            udelay(10);
            spin_lock_irq(&slave_active_lock);
        }
        spin_unlock_irq(&slave_active_lock);
        mutex_lock(&snd_timer_register_mutex);
        list_del(&ti->open_link);
        mutex_unlock(&snd_timer_register_mutex);
    } else {
        timer = ti->timer;
        if (timer) {
            spin_lock_irq(&timer->lock);
            while (ti->flags & SNDRV_TIMER_IFLG_CALLBACK) {
                // The lock is released between checks because run_acks needs it to clear the flag.
                spin_unlock_irq(&timer->lock);
                udelay(10);
                spin_lock_irq(&timer->lock);
            }
            spin_unlock_irq(&timer->lock);
        }
        mutex_lock(&snd_timer_register_mutex);
        // When the timer was freed first, snd_timer_free has already unlinked the instance.
        if (timer) {
            list_del(&ti->open_link);
            if (list_empty(&timer->open_list) && timer->hw.close) ignore_result(timer->hw.close(timer));
        }
        // The slaves outlive their master and go back to the waiting list. Their RUNNING flag is
        // kept, so those that were running resume under the next matching master.
        while (!list_empty(&ti->slave_list)) {
            snd_timer_instance* slave = inst_of_open(ti->slave_list.next);
            spin_lock_irq(&slave_active_lock);
            if (timer) spin_lock(&timer->lock);
            list_del_init(&slave->active_link);
            list_del_init(&slave->ack_link);
            if (timer) spin_unlock(&timer->lock);
            list_move_tail(&slave->open_link, &snd_timer_slave_list);
            slave->master = nullptr;
            slave->timer = nullptr;
            spin_unlock_irq(&slave_active_lock);
        }
        mutex_unlock(&snd_timer_register_mutex);
    }
    if (ti->private_free) ti->private_free(ti);
    kfree(ti->owner);
    kfree(ti);
    // Last, because hw.close and private_free may be code in that module. The timer pointer was
    // saved earlier, as the instance is already freed.
    if (timer && timer->owner) module_put(timer->owner);
    return 0;
}
EXPORT_SYMBOL(snd_timer_close);

unsigned long snd_timer_resolution(snd_timer_instance* ti) {
    if (!ti || !ti->timer) return 0;
    return hw_resolution(ti->timer);
}
EXPORT_SYMBOL(snd_timer_resolution);

// Zero ticks is refused. A slave ignores the count, as its master decides when it is called. The
// result is 0 when running at once and 1 when waiting for the next interrupt or, for a slave, for
// its master.
int snd_timer_start(snd_timer_instance* ti, unsigned ticks) {
    if (!ti || !ticks) return -EINVAL;
    if (ti->flags & SNDRV_TIMER_IFLG_SLAVE) {
        int res = start_slave(ti);
        snd_timer_notify1(ti, SNDRV_TIMER_EVENT_START);
        return res;
    }
    snd_timer* timer = ti->timer;
    if (!timer) return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&timer->lock, flags);
    ti->reload_ticks = ti->ticks_left = ticks;
    ti->pending_ticks = 0;
    int res = snd_timer_start1(timer, ti, ticks);
    spin_unlock_irqrestore(&timer->lock, flags);
    snd_timer_notify1(ti, SNDRV_TIMER_EVENT_START);
    return res;
}
EXPORT_SYMBOL(snd_timer_start);

// Unlike a pause, it puts the full count back: an instance started at 10 and stopped with 3 left
// has 10 again.
int snd_timer_stop(snd_timer_instance* ti) {
    int err = _snd_timer_stop(ti, false, SNDRV_TIMER_EVENT_STOP);
    if (err < 0) return err;
    snd_timer* timer = ti->timer;
    if (!timer) return -EINVAL;  // also a slave with no master yet, once stopped
    unsigned long flags;
    spin_lock_irqsave(&timer->lock, flags);
    ti->ticks_left = ti->reload_ticks;
    ti->pending_ticks = 0;
    spin_unlock_irqrestore(&timer->lock, flags);
    return 0;
}
EXPORT_SYMBOL(snd_timer_stop);

// Leaves ticks_left as it is, so snd_timer_continue resumes from there.
int snd_timer_pause(snd_timer_instance* ti) { return _snd_timer_stop(ti, false, SNDRV_TIMER_EVENT_PAUSE); }
EXPORT_SYMBOL(snd_timer_pause);

int snd_timer_continue(snd_timer_instance* ti) {
    if (!ti) return -EINVAL;
    if (ti->flags & SNDRV_TIMER_IFLG_SLAVE) return start_slave(ti);
    snd_timer* timer = ti->timer;
    if (!timer) return -EINVAL;
    unsigned long flags;
    spin_lock_irqsave(&timer->lock, flags);
    // An instance that has already expired has nothing left; one tick makes it expire at the next
    // interrupt that counts it.
    if (!ti->ticks_left) ti->ticks_left = 1;
    ti->pending_ticks = 0;
    int res = snd_timer_start1(timer, ti, timer->sched_ticks);
    spin_unlock_irqrestore(&timer->lock, flags);
    snd_timer_notify1(ti, SNDRV_TIMER_EVENT_CONTINUE);
    return res;
}
EXPORT_SYMBOL(snd_timer_continue);

// Passes events from the driver of an HW_SLAVE timer to its active instances and their slaves;
// other timers and events outside the MSTART to MRESUME range are ignored. The callbacks run under
// the timer's lock with interrupts off, so they must not start or stop an instance on this timer.
void snd_timer_notify(snd_timer* timer, int event, const s32 tstamp[2]) {
    if (!timer || !(timer->hw.flags & SNDRV_TIMER_HW_SLAVE)) return;
    if (event < SNDRV_TIMER_EVENT_MSTART || event > SNDRV_TIMER_EVENT_MRESUME) return;
    unsigned long flags;
    spin_lock_irqsave(&timer->lock, flags);
    unsigned long resolution = event == SNDRV_TIMER_EVENT_MSTART || event == SNDRV_TIMER_EVENT_MCONTINUE ||
                                       event == SNDRV_TIMER_EVENT_MRESUME
                                   ? hw_resolution(timer)
                                   : 0;
    for (list_link* l = timer->active_list.next; l != &timer->active_list; l = l->next) {
        snd_timer_instance* ti = inst_of_active(l);
        if (ti->event_callback) ti->event_callback(ti, event, tstamp, resolution);
        for (list_link* m = ti->slave_active_list.next; m != &ti->slave_active_list; m = m->next) {
            snd_timer_instance* s = inst_of_active(m);
            if (s->event_callback) s->event_callback(s, event, tstamp, resolution);
        }
    }
    spin_unlock_irqrestore(&timer->lock, flags);
}
EXPORT_SYMBOL(snd_timer_notify);

// The driver calls this with the number of ticks elapsed, without holding the timer's lock.
// Instances waiting to start are skipped while counting and promoted afterwards, so they are not
// charged for ticks from before their turn.
void snd_timer_interrupt(snd_timer* timer, unsigned long ticks) {
    if (!timer) return;
    unsigned long flags;
    spin_lock_irqsave(&timer->lock, flags);
    unsigned long resolution = hw_resolution(timer);
    for (list_link* l = timer->active_list.next, *n; l != &timer->active_list; l = n) {
        n = l->next;
        snd_timer_instance* ti = inst_of_active(l);
        if (!(ti->flags & SNDRV_TIMER_IFLG_RUNNING)) continue;
        // Ticks add up until the callback takes them. Started at 10 with interrupts of 4 ticks, an
        // instance has 6, 2, then 0 left and is called once with 12.
        ti->pending_ticks += ticks;
        ti->resolution = resolution;
        // Clamped at 0, because the count is unsigned and a late interrupt can bring more ticks
        // than remain.
        ti->ticks_left = ti->ticks_left < ticks ? 0 : ti->ticks_left - ticks;
        if (ti->ticks_left) continue;
        if (ti->flags & SNDRV_TIMER_IFLG_AUTO) {
            // Reloads the full count without carrying the overshoot: 12 ticks against a count of
            // 10 leaves 10 again, not 8.
            ti->ticks_left = ti->reload_ticks;
        } else {
            ti->flags &= ~SNDRV_TIMER_IFLG_RUNNING;
            // The last instance to expire stays linked although it no longer runs. Walks that
            // count or reschedule check RUNNING, and starting or stopping it copes with a linked
            // entry.
            if (--timer->running) list_del_init(&ti->active_link);
        }
        // Callbacks on ack_list run before this function returns, the others later in the tasklet.
        // Slaves follow their master's choice, whatever their own FAST flag says.
        list_link* ack = (timer->hw.flags & SNDRV_TIMER_HW_TASKLET) || (ti->flags & SNDRV_TIMER_IFLG_FAST)
                             ? &timer->ack_list
                             : &timer->slow_ack_list;
        // It may still be queued from an earlier interrupt whose callback has not run; the added
        // ticks then reach that one call.
        if (list_empty(&ti->ack_link)) list_add_tail(&ti->ack_link, ack);
        for (list_link* m = ti->slave_active_list.next; m != &ti->slave_active_list; m = m->next) {
            snd_timer_instance* s = inst_of_active(m);
            s->pending_ticks = ti->pending_ticks;
            s->resolution = resolution;
            if (list_empty(&s->ack_link)) list_add_tail(&s->ack_link, ack);
        }
    }
    // Runs after counting, so the interval is chosen from up-to-date ticks_left values and expired
    // instances have no say in it.
    if (timer->flags & SNDRV_TIMER_FLG_RESCHED) snd_timer_reschedule(timer, timer->sched_ticks);
    if (timer->running) {
        if (timer->hw.flags & SNDRV_TIMER_HW_STOP) {
            timer->hw.stop(timer);
            // The hardware has just been stopped, so even a timer that repeats by itself must be
            // started again below.
            timer->flags |= SNDRV_TIMER_FLG_CHANGE;
        }
        // Hardware without HW_AUTO has to be started again for each interval; with it, only when
        // the interval changed or it was stopped.
        if (!(timer->hw.flags & SNDRV_TIMER_HW_AUTO) || (timer->flags & SNDRV_TIMER_FLG_CHANGE)) {
            timer->flags &= ~SNDRV_TIMER_FLG_CHANGE;
            timer->hw.start(timer);
        }
    } else {
        timer->hw.stop(timer);
    }
    // The hardware is set up before the callbacks run, as they may start or stop instances and
    // must find the timer in a settled state.
    run_acks(timer, &timer->ack_list, false, resolution);
    // Read while the lock is still held; the tasklet is scheduled only if there is work for it.
    bool slow = !list_empty(&timer->slow_ack_list);
    spin_unlock_irqrestore(&timer->lock, flags);
    if (slow) tasklet_schedule(&timer->tasklet);
}
EXPORT_SYMBOL(snd_timer_interrupt);

void snd_timer_tstamp(s32 ts[2]) { tstamp_now(ts); }
