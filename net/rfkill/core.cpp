// The registry of radio kill switches: each switch's software and hardware
// block, the per-type global software state new switches take over, the
// class "rfkill" devices with their attributes and uevents, and
// /dev/rfkill, which reports every switch added, removed or changed and
// takes change requests for a switch or a whole radio type.
//
// Lock order: rfkill_global_mutex, then a file's mutex, then a switch's
// spinlock. Drivers may report state from interrupt context; uevents and
// file events for those go through work items.
#include "rfkill.h"

#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fs.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/leds.h>
#include <ulvek/list.h>
#include <ulvek/miscdevice.h>
#include <ulvek/moduleparam.h>
#include <ulvek/mutex.h>
#include <ulvek/params.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/rfkill.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/timer.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

namespace {

// RFKILL_BLOCK_HW and RFKILL_BLOCK_SW are the lasting blocks. RFKILL_BLOCK_SW_PREV and
// RFKILL_BLOCK_SW_SETCALL mean something only while rfkill_set_block has a driver call in flight,
// and both are cleared when it ends. RFKILL_BLOCK_ANY includes the previous bit, so a switch on
// its way from blocked to unblocked still counts as blocked until the driver has answered.
constexpr u32 RFKILL_BLOCK_HW = 1u << 0;
constexpr u32 RFKILL_BLOCK_SW = 1u << 1;
constexpr u32 RFKILL_BLOCK_SW_PREV = 1u << 2;
constexpr u32 RFKILL_BLOCK_ANY = RFKILL_BLOCK_HW | RFKILL_BLOCK_SW | RFKILL_BLOCK_SW_PREV;
constexpr u32 RFKILL_BLOCK_SW_SETCALL = 1u << 31;

constexpr unsigned long POLL_INTERVAL = 5 * HZ;

}  // namespace

// The embedded `dev` carries the reference count for the whole object: rfkill_release frees it
// when the last reference goes, so nothing else may kfree a switch once rfkill_alloc has
// initialized the device. The strings, `ops` and `data` are borrowed pointers and must stay valid
// as long as the switch uses them.
struct rfkill {
    spinlock lock;
    const char* name;
    rfkill_type type;
    unsigned long state;  // the block bits above; guards: lock
    u32 idx;
    // Set near the end of rfkill_register and cleared in rfkill_unregister. The state setters test
    // it before they schedule a work item, since the items are initialized only at registration.
    bool registered;
    // The switch came with a state of its own: set by rfkill_init_sw_state, or by
    // rfkill_set_states before registration. Such a switch imposes its state on its type when
    // registered, and rfkill_resume does not write its block again.
    bool persistent;
    const rfkill_ops* ops;
    void* data;
    ::led_trigger led_trigger;
    const char* ledtrigname;
    device dev;
    list_link node;  // on rfkill_list; guards: rfkill_global_mutex
    delayed_work poll_work;
    work_item uevent_work;
    work_item sync_work;
};

namespace {

rfkill* to_rfkill(device* d) { return container_of(d, rfkill, dev); }

// One queued record of an open /dev/rfkill.
struct rfkill_int_event {
    list_link list;
    rfkill_user_event ev;
};

struct rfkill_file {
    list_link list;    // on rfkill_fds; guards: rfkill_global_mutex
    list_link events;  // guards: mtx
    mutex mtx;
    waitqueue_head read_wait;
    // Makes the ioctl count once per open file, so that release takes back exactly the one count
    // this file added to rfkill_input_disabled.
    bool input_handler;  // this file disabled the input handler
};

// Also guards rfkill_next_idx and the writes of rfkill_epo_lock_active. It is held across the
// drivers' set_block and query callbacks, so a callback that called rfkill_switch_all or
// rfkill_register would deadlock.
DEFINE_MUTEX(rfkill_global_mutex);
constinit list_link rfkill_list = LIST_HEAD_INIT(rfkill_list);
constinit list_link rfkill_fds = LIST_HEAD_INIT(rfkill_fds);
constinit u32 rfkill_next_idx;

// Per type: the current global software state, and the one saved by an
// emergency power-off. guards: rfkill_global_mutex.
struct {
    bool cur, sav;
} rfkill_global_states[NUM_RFKILL_TYPES];
constinit bool rfkill_epo_lock_active;
// A count of open files, not a flag: with two files that both asked for it, the input side stays
// off until the second one is closed. Being atomic, it can be tested before the mutex is taken.
constinit atomic_t rfkill_input_disabled = ATOMIC_INIT(0);

// 1 means new switches start unblocked; rfkill_init stores the inverse as the blocked state. Mode
// 0444 makes it readable but not writable through sysfs.
constinit unsigned rfkill_default_state = 1;
module_param_prefixed(rfkill, default_state, rfkill_default_state, uint, 0444);

// Indexed by rfkill_type, so the order must follow the enumeration. Slot 0 has no name, and
// rfkill_alloc refuses RFKILL_TYPE_ALL, so type_show and the uevent do not meet the null. A type
// added without a name here would leave another one.
const char* const rfkill_type_names[NUM_RFKILL_TYPES] = {
    nullptr, "wlan", "bluetooth", "ultrawideband", "wimax", "wwan", "gps", "fm", "nfc",
};

// ---- the LED trigger: lit while the radio may transmit ----

void rfkill_led_trigger_event(rfkill* rfkill) {
    // The flag goes up after the trigger has been registered and down before it is unregistered,
    // so an event is not sent through a trigger that was never set up.
    if (!rfkill->registered) return;
    led_trigger_event(&rfkill->led_trigger, rfkill_blocked(rfkill) ? LED_OFF : LED_FULL);
}

void rfkill_led_trigger_activate(led_classdev* led) {
    rfkill* r = container_of(led->trigger, rfkill, led_trigger);
    rfkill_led_trigger_event(r);
}

int rfkill_led_trigger_register(rfkill* rfkill) {
    // The device name is the fallback, so this must run after dev_set_name in rfkill_register.
    rfkill->led_trigger.name = rfkill->ledtrigname ? rfkill->ledtrigname : dev_name(&rfkill->dev);
    rfkill->led_trigger.activate = rfkill_led_trigger_activate;
    return led_trigger_register(&rfkill->led_trigger);
}

// ---- events ----

void rfkill_fill_event(rfkill_user_event* ev, rfkill* rfkill, rfkill_operation op) {
    ev->idx = rfkill->idx;
    ev->type = static_cast<u8>(rfkill->type);
    ev->op = static_cast<u8>(op);
    unsigned long flags;
    spin_lock_irqsave(&rfkill->lock, flags);
    ev->hard = !!(rfkill->state & RFKILL_BLOCK_HW);
    // Either bit counts as soft-blocked, so a record filled while a set call is running reports a
    // block if the old or the requested state is one.
    ev->soft = !!(rfkill->state & (RFKILL_BLOCK_SW | RFKILL_BLOCK_SW_PREV));
    spin_unlock_irqrestore(&rfkill->lock, flags);
}

// A record for every open file (rfkill_global_mutex held); a file whose
// record cannot be allocated misses this one.
void rfkill_send_events(rfkill* rfkill, rfkill_operation op) {
    rfkill_file* data;
    list_for_each_entry(data, &rfkill_fds, list) {
        // The allocation may sleep, and so may the mutexes, so this must not be reached from
        // interrupt context; rfkill_set_hw_state and its kin schedule uevent_work instead. Each
        // file gets its own copy because each reader frees what it consumes.
        auto* ev = static_cast<rfkill_int_event*>(kzalloc(sizeof(rfkill_int_event), GFP_KERNEL));
        if (!ev) continue;
        rfkill_fill_event(&ev->ev, rfkill, op);
        mutex_lock(&data->mtx);
        list_add_tail(&ev->list, &data->events);
        mutex_unlock(&data->mtx);
        wake_up_interruptible(&data->read_wait);
    }
}

void rfkill_notify_change(rfkill* rfkill) {
    if (!rfkill->registered) return;
    kobject_uevent(&rfkill->dev.kobj, KOBJ_CHANGE);
    rfkill_send_events(rfkill, RFKILL_OP_CHANGE);
}

void rfkill_uevent_work(work_item* work) {
    rfkill* r = container_of(work, rfkill, uevent_work);
    mutex_guard g(&rfkill_global_mutex);
    rfkill_notify_change(r);
}

bool sleeping(const device* dev) { return dev->power.power_state.event & (PM_EVENT_SUSPEND | PM_EVENT_HIBERNATE); }

// The core's change of a switch's software block (rfkill_global_mutex
// held): the driver is asked with the switch's lock released; a refusal
// keeps the old state and reports nothing.
void rfkill_set_block(rfkill* rfkill, bool blocked) {
    // A sleeping switch is passed over and the request is not stored in its state bits. When a
    // switch that is not persistent wakes, rfkill_resume writes back the software bit it already
    // had.
    if (unlikely(sleeping(&rfkill->dev))) return;
    // The query runs without the spinlock, so the driver can bring the state up to date through
    // rfkill_set_states, which takes that lock itself. It comes before `prev` is read so that the
    // comparison at the end starts from the fresh state.
    if (rfkill->ops->query) rfkill->ops->query(rfkill, rfkill->data);
    unsigned long flags;
    spin_lock_irqsave(&rfkill->lock, flags);
    const unsigned long prev = rfkill->state & RFKILL_BLOCK_SW;
    if (prev)
        rfkill->state |= RFKILL_BLOCK_SW_PREV;
    else
        rfkill->state &= ~RFKILL_BLOCK_SW_PREV;
    if (blocked)
        rfkill->state |= RFKILL_BLOCK_SW;
    else
        rfkill->state &= ~RFKILL_BLOCK_SW;
    // From here until the flag is cleared, a driver's software report lands in the previous bit
    // and leaves the requested value in RFKILL_BLOCK_SW alone.
    rfkill->state |= RFKILL_BLOCK_SW_SETCALL;
    spin_unlock_irqrestore(&rfkill->lock, flags);

    // Example: an unblocked switch is asked to block, giving PREV=0, SW=1. If the driver refuses,
    // SW goes back to 0, equal to `prev`, and no event is sent. If it refuses but has reported
    // itself blocked during the call, PREV=1 makes SW 1 and the change is announced. If it
    // succeeds, SW stays 1 whatever was reported meanwhile.
    const int err = rfkill->ops->set_block(rfkill->data, blocked);

    spin_lock_irqsave(&rfkill->lock, flags);
    if (err) {
        // The driver may have changed the software bit while it ran (the
        // previous bit then holds it): that is the state it keeps.
        if (rfkill->state & RFKILL_BLOCK_SW_PREV)
            rfkill->state |= RFKILL_BLOCK_SW;
        else
            rfkill->state &= ~RFKILL_BLOCK_SW;
    }
    // Cleared in the same locked section that settles the software bit, so a driver's report falls
    // either wholly before the decision, into the previous bit, or wholly after it, into the
    // software bit.
    rfkill->state &= ~(RFKILL_BLOCK_SW_SETCALL | RFKILL_BLOCK_SW_PREV);
    const unsigned long now = rfkill->state & RFKILL_BLOCK_SW;
    spin_unlock_irqrestore(&rfkill->lock, flags);

    // Must come after the unlock: rfkill_blocked takes the same spinlock.
    rfkill_led_trigger_event(rfkill);
    if (prev != now) rfkill_notify_change(rfkill);
}

// Every switch of `type` (all of them for type 0) to the software state
// `blocked`; the type's global state too. rfkill_global_mutex held.
void __rfkill_switch_all(rfkill_type type, bool blocked) {
    rfkill_global_states[type].cur = blocked;
    rfkill* r;
    list_for_each_entry(r, &rfkill_list, node) {
        if (r->type != type && type != RFKILL_TYPE_ALL) continue;
        rfkill_set_block(r, blocked);
    }
}

void rfkill_poll(work_item* work) {
    rfkill* r = container_of(work, rfkill, poll_work.work);
    r->ops->poll(r, r->data);
    // The work queues itself again, so the interval runs from the end of one poll to the next.
    // Rounding to a whole second lets the timer expire together with others.
    queue_delayed_work(system_power_efficient_wq, &r->poll_work, round_jiffies_relative(POLL_INTERVAL));
}

void rfkill_sync_work(work_item* work) {
    rfkill* r = container_of(work, rfkill, sync_work);
    mutex_guard g(&rfkill_global_mutex);
    // The global state is read when the work runs, not when it was scheduled, so a change of the
    // type between registration and this point is honoured.
    rfkill_set_block(r, rfkill_global_states[r->type].cur);
}

// ---- the class ----

int user_state(rfkill* rfkill) {
    unsigned long flags;
    spin_lock_irqsave(&rfkill->lock, flags);
    const unsigned long state = rfkill->state;
    spin_unlock_irqrestore(&rfkill->lock, flags);
    // Hardware is tested first: a switch blocked both ways is reported as hard-blocked, and the
    // soft block shows only once the hardware one is lifted.
    if (state & RFKILL_BLOCK_HW) return RFKILL_USER_STATE_HARD_BLOCKED;
    if (state & RFKILL_BLOCK_SW) return RFKILL_USER_STATE_SOFT_BLOCKED;
    return RFKILL_USER_STATE_UNBLOCKED;
}

long name_show(device* dev, device_attr*, char* buf) { return sprintf(buf, "%s\n", to_rfkill(dev)->name); }
long type_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%s\n", rfkill_type_names[to_rfkill(dev)->type]);
}
long index_show(device* dev, device_attr*, char* buf) { return sprintf(buf, "%d\n", to_rfkill(dev)->idx); }
long persistent_show(device* dev, device_attr*, char* buf) { return sprintf(buf, "%d\n", to_rfkill(dev)->persistent); }
long hard_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%d\n", (to_rfkill(dev)->state & RFKILL_BLOCK_HW) ? 1 : 0);
}
long soft_show(device* dev, device_attr*, char* buf) {
    return sprintf(buf, "%d\n", (to_rfkill(dev)->state & RFKILL_BLOCK_SW) ? 1 : 0);
}
long state_show(device* dev, device_attr*, char* buf) { return sprintf(buf, "%d\n", user_state(to_rfkill(dev))); }
long claim_show(device*, device_attr*, char* buf) { return sprintf(buf, "%d\n", 0); }

// A write of soft or state: `block_on` is the value that blocks.
long store_block(device* dev, const char* buf, size_t count, bool state_attr) {
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    unsigned long v;
    if (int err = kstrtoul(buf, 0, &v)) return err;
    if (v > 1) return -EINVAL;
    // The two files use opposite senses for their number: in `soft` a 1 blocks, in `state` the
    // value RFKILL_USER_STATE_SOFT_BLOCKED does, and the other accepted value unblocks.
    const bool block = state_attr ? v == RFKILL_USER_STATE_SOFT_BLOCKED : v == 1;
    mutex_guard g(&rfkill_global_mutex);
    rfkill_set_block(to_rfkill(dev), block);
    // rfkill_set_block returns nothing, so the full count comes back even when the driver refused;
    // reading the attribute again tells what the switch did.
    return static_cast<long>(count);
}
long soft_store(device* dev, device_attr*, const char* buf, size_t count) { return store_block(dev, buf, count, false); }
long state_store(device* dev, device_attr*, const char* buf, size_t count) { return store_block(dev, buf, count, true); }

constinit device_attr dev_attr_name = {{"name", 0444}, name_show, nullptr};
constinit device_attr dev_attr_type = {{"type", 0444}, type_show, nullptr};
constinit device_attr dev_attr_index = {{"index", 0444}, index_show, nullptr};
constinit device_attr dev_attr_persistent = {{"persistent", 0444}, persistent_show, nullptr};
constinit device_attr dev_attr_state = {{"state", 0644}, state_show, state_store};
constinit device_attr dev_attr_claim = {{"claim", 0444}, claim_show, nullptr};
constinit device_attr dev_attr_soft = {{"soft", 0644}, soft_show, soft_store};
constinit device_attr dev_attr_hard = {{"hard", 0444}, hard_show, nullptr};

constinit attribute* rfkill_dev_attrs[] = {&dev_attr_name.attr,  &dev_attr_type.attr,  &dev_attr_index.attr,
                                           &dev_attr_persistent.attr, &dev_attr_state.attr, &dev_attr_claim.attr,
                                           &dev_attr_soft.attr,  &dev_attr_hard.attr,  nullptr};
constinit const attribute_group rfkill_dev_group = {nullptr, nullptr, rfkill_dev_attrs, nullptr};
constinit const attribute_group* rfkill_dev_groups[] = {&rfkill_dev_group, nullptr};

int rfkill_dev_uevent(device* dev, kobj_uevent_env* env) {
    rfkill* r = to_rfkill(dev);
    if (int err = add_uevent_var(env, "RFKILL_NAME=%s", r->name)) return err;
    if (int err = add_uevent_var(env, "RFKILL_TYPE=%s", rfkill_type_names[r->type])) return err;
    return add_uevent_var(env, "RFKILL_STATE=%d", user_state(r));
}

void rfkill_release(device* dev) { kfree(to_rfkill(dev)); }

int rfkill_suspend(device* dev, pm_message_t) {
    rfkill_pause_polling(to_rfkill(dev));
    return 0;
}

int rfkill_resume(device* dev) {
    rfkill* r = to_rfkill(dev);
    if (!r->persistent) {
        mutex_guard g(&rfkill_global_mutex);
        // Sets the bit the switch already holds. The aim is the driver call, which programs the
        // radio again after sleep; with the stored state unchanged, no change event follows.
        rfkill_set_block(r, r->state & RFKILL_BLOCK_SW);
    }
    rfkill_resume_polling(r);
    return 0;
}

constinit class_ rfkill_class = {
    .name = "rfkill",
    .dev_groups = rfkill_dev_groups,
    .dev_uevent = rfkill_dev_uevent,
    .dev_release = rfkill_release,
    .suspend = rfkill_suspend,
    .resume = rfkill_resume,
};

}  // namespace

// ---- the drivers' side ----

rfkill* rfkill_alloc(const char* name, device* parent, rfkill_type type, const rfkill_ops* ops, void* ops_data) {
    if (WARN_ON(!ops) || WARN_ON(!ops->set_block) || WARN_ON(!name)) return nullptr;
    if (WARN_ON(type == RFKILL_TYPE_ALL || type >= NUM_RFKILL_TYPES)) return nullptr;
    // Zeroed memory gives the starting state: no block bit set, not registered, not persistent.
    auto* r = static_cast<rfkill*>(kzalloc(sizeof(rfkill), GFP_KERNEL));
    if (!r) return nullptr;
    spin_lock_init(&r->lock);
    INIT_LIST_HEAD(&r->node);
    r->type = type;
    r->name = name;
    r->ops = ops;
    r->data = ops_data;
    r->dev.class_ = &rfkill_class;
    r->dev.parent = parent;
    // From here the object belongs to its reference count; rfkill_destroy drops the reference
    // obtained here.
    device_initialize(&r->dev);
    return r;
}

int rfkill_register(rfkill* rfkill) {
    if (!rfkill) return -EINVAL;
    mutex_guard g(&rfkill_global_mutex);
    if (rfkill->registered) return -EALREADY;
    rfkill->idx = rfkill_next_idx;
    int err = dev_set_name(&rfkill->dev, "rfkill%lu", static_cast<unsigned long>(rfkill->idx));
    if (err) return err;
    // Advanced only after the name was set, but before device_add: if that or the LED trigger
    // fails, the number is used up, so indexes may have gaps.
    rfkill_next_idx++;
    // Listed before the device is added, yet walkers of the list do not see it half registered,
    // since they need the mutex held here. Each later failure has to unlink it again.
    list_add_tail(&rfkill->node, &rfkill_list);
    err = device_add(&rfkill->dev);
    if (err) {
        list_del_init(&rfkill->node);
        return err;
    }
    err = rfkill_led_trigger_register(rfkill);
    if (err) {
        device_del(&rfkill->dev);
        list_del_init(&rfkill->node);
        return err;
    }
    rfkill->registered = true;
    INIT_DELAYED_WORK(&rfkill->poll_work, rfkill_poll);
    INIT_WORK(&rfkill->uevent_work, rfkill_uevent_work);
    INIT_WORK(&rfkill->sync_work, rfkill_sync_work);
    if (rfkill->ops->poll)
        queue_delayed_work(system_power_efficient_wq, &rfkill->poll_work, round_jiffies_relative(POLL_INTERVAL));
    // A switch without a state of its own takes over its type's. During an emergency power-off a
    // persistent one does too, and since rfkill_epo set each `cur` to true, it comes up blocked.
    // Otherwise a persistent switch leads: one registered soft-blocked blocks the other switches
    // of its type as well.
    if (!rfkill->persistent || rfkill_epo_lock_active) {
        schedule_work(&rfkill->sync_work);
    } else if (!atomic_read(&rfkill_input_disabled)) {
        // A driver that knows its radio's state sets its type's.
        __rfkill_switch_all(rfkill->type, rfkill->state & RFKILL_BLOCK_SW);
    }
    rfkill_send_events(rfkill, RFKILL_OP_ADD);
    return 0;
}

void rfkill_unregister(rfkill* rfkill) {
    if (WARN_ON(!rfkill)) return;
    // The cancels wait for running work, and two of the handlers take rfkill_global_mutex, so
    // holding that mutex here would deadlock. Polling stops first because a poll callback may
    // report a state and so schedule uevent_work.
    if (rfkill->ops->poll) cancel_delayed_work_sync(&rfkill->poll_work);
    cancel_work_sync(&rfkill->uevent_work);
    cancel_work_sync(&rfkill->sync_work);
    rfkill->registered = false;
    device_del(&rfkill->dev);
    {
        mutex_guard g(&rfkill_global_mutex);
        // Sent while the switch still has its index and type; the object itself lives on until
        // rfkill_destroy and other holders drop their references.
        rfkill_send_events(rfkill, RFKILL_OP_DEL);
        list_del_init(&rfkill->node);
    }
    led_trigger_unregister(&rfkill->led_trigger);
}

void rfkill_destroy(rfkill* rfkill) {
    if (rfkill) put_device(&rfkill->dev);
}

bool rfkill_set_hw_state(rfkill* rfkill, bool blocked) {
    if (WARN_ON(!rfkill)) return blocked;
    unsigned long flags;
    spin_lock_irqsave(&rfkill->lock, flags);
    const unsigned long prev = rfkill->state & RFKILL_BLOCK_HW;
    if (blocked)
        rfkill->state |= RFKILL_BLOCK_HW;
    else
        rfkill->state &= ~RFKILL_BLOCK_HW;
    // The result covers both kinds of block: lifting the hardware block of a switch that is still
    // soft-blocked returns true, telling the driver to keep the radio off.
    const bool ret = rfkill->state & RFKILL_BLOCK_ANY;
    spin_unlock_irqrestore(&rfkill->lock, flags);
    rfkill_led_trigger_event(rfkill);
    // Only a real change schedules work: with the hardware bit already set, another report of
    // blocked finds `prev` equal to RFKILL_BLOCK_HW and stays silent.
    if (rfkill->registered && prev != (blocked ? RFKILL_BLOCK_HW : 0)) schedule_work(&rfkill->uevent_work);
    return ret;
}

namespace {

// The software bit, or the previous one while the core's set call runs
// (it decides the software bit when the call returns). Lock held.
void __rfkill_set_sw_state(rfkill* rfkill, bool blocked) {
    const u32 bit = (rfkill->state & RFKILL_BLOCK_SW_SETCALL) ? RFKILL_BLOCK_SW_PREV : RFKILL_BLOCK_SW;
    if (blocked)
        rfkill->state |= bit;
    else
        rfkill->state &= ~bit;
}

}  // namespace

bool rfkill_set_sw_state(rfkill* rfkill, bool blocked) {
    if (WARN_ON(!rfkill)) return blocked;
    unsigned long flags;
    spin_lock_irqsave(&rfkill->lock, flags);
    const bool prev = rfkill->state & RFKILL_BLOCK_SW;
    __rfkill_set_sw_state(rfkill, blocked);
    const bool hwblock = rfkill->state & RFKILL_BLOCK_HW;
    // The caller is told the effective state, so a software unblock under a hardware block returns
    // true.
    blocked = blocked || hwblock;
    spin_unlock_irqrestore(&rfkill->lock, flags);
    if (!rfkill->registered) return blocked;
    if (prev != blocked && !hwblock) schedule_work(&rfkill->uevent_work);
    rfkill_led_trigger_event(rfkill);
    return blocked;
}

void rfkill_init_sw_state(rfkill* rfkill, bool blocked) {
    // Only meaningful before registration, because rfkill_register reads `persistent` once to
    // decide whether this switch follows its type or leads it.
    if (WARN_ON(!rfkill) || WARN_ON(rfkill->registered)) return;
    unsigned long flags;
    spin_lock_irqsave(&rfkill->lock, flags);
    __rfkill_set_sw_state(rfkill, blocked);
    rfkill->persistent = true;
    spin_unlock_irqrestore(&rfkill->lock, flags);
}

void rfkill_set_states(rfkill* rfkill, bool sw, bool hw) {
    if (WARN_ON(!rfkill)) return;
    unsigned long flags;
    spin_lock_irqsave(&rfkill->lock, flags);
    // Compare the software bit as the core's set call will leave it.
    const bool swprev = rfkill->state & RFKILL_BLOCK_SW;
    const bool hwprev = rfkill->state & RFKILL_BLOCK_HW;
    __rfkill_set_sw_state(rfkill, sw);
    if (hw)
        rfkill->state |= RFKILL_BLOCK_HW;
    else
        rfkill->state &= ~RFKILL_BLOCK_HW;
    spin_unlock_irqrestore(&rfkill->lock, flags);
    if (!rfkill->registered) {
        // States given before registration count as the device's own, just as with
        // rfkill_init_sw_state. Returning here also avoids the work item, which is not initialized
        // yet.
        rfkill->persistent = true;
        return;
    }
    if (swprev != sw || hwprev != hw) schedule_work(&rfkill->uevent_work);
    rfkill_led_trigger_event(rfkill);
}

bool rfkill_blocked(rfkill* rfkill) {
    unsigned long flags;
    spin_lock_irqsave(&rfkill->lock, flags);
    const bool blocked = rfkill->state & RFKILL_BLOCK_ANY;
    spin_unlock_irqrestore(&rfkill->lock, flags);
    return blocked;
}

void rfkill_pause_polling(rfkill* rfkill) {
    if (!rfkill->ops->poll) return;
    // Waits for a poll in progress, so it must not be called from the poll callback itself.
    cancel_delayed_work_sync(&rfkill->poll_work);
}

void rfkill_resume_polling(rfkill* rfkill) {
    if (!rfkill->ops->poll) return;
    // Polls at once, then falls back to the normal interval. Modifying the one delayed work
    // replaces a pending timer, so repeated calls do not start a second chain of polls.
    mod_delayed_work(system_power_efficient_wq, &rfkill->poll_work, 0);
}

void rfkill_set_led_trigger_name(rfkill* rfkill, const char* name) {
    // The trigger takes its name at registration, so a later change would have no effect. Only the
    // pointer is kept; the string must outlive the trigger.
    if (WARN_ON(rfkill->registered)) return;
    rfkill->ledtrigname = name;
}

const char* rfkill_get_led_trigger_name(rfkill* rfkill) { return rfkill->registered ? rfkill->led_trigger.name : nullptr; }

// ---- the global states ----

void rfkill_switch_all(rfkill_type type, bool blocked) {
    // The bound check protects the index into rfkill_global_states. A request made while user
    // space has taken over the input handling, or while the emergency lock is active, is dropped
    // and not remembered.
    if (atomic_read(&rfkill_input_disabled) || type >= NUM_RFKILL_TYPES) return;
    mutex_guard g(&rfkill_global_mutex);
    if (!rfkill_epo_lock_active) __rfkill_switch_all(type, blocked);
}

void rfkill_epo() {
    if (atomic_read(&rfkill_input_disabled)) return;
    mutex_guard g(&rfkill_global_mutex);
    rfkill_epo_lock_active = true;
    rfkill* r;
    list_for_each_entry(r, &rfkill_list, node) rfkill_set_block(r, true);
    // Example: with wlan unblocked and bluetooth blocked, `sav` becomes false and true and both
    // `cur` become true. rfkill_restore_states then unblocks wlan and leaves bluetooth blocked.
    // Only the state per type is saved, not that of single switches.
    for (auto& s : rfkill_global_states) {
        s.sav = s.cur;
        s.cur = true;
    }
}

void rfkill_restore_states() {
    if (atomic_read(&rfkill_input_disabled)) return;
    mutex_guard g(&rfkill_global_mutex);
    rfkill_epo_lock_active = false;
    // Slot 0 is RFKILL_TYPE_ALL, so the first pass sets every switch to that slot's saved value
    // and the following passes set each type to its own. Running slot 0 last would overwrite the
    // types' states.
    for (int i = 0; i < NUM_RFKILL_TYPES; i++)
        __rfkill_switch_all(static_cast<rfkill_type>(i), rfkill_global_states[i].sav);
}

void rfkill_remove_epo_lock() {
    if (atomic_read(&rfkill_input_disabled)) return;
    mutex_guard g(&rfkill_global_mutex);
    // Lifts the lock but changes no switch and no global state: the radios stay blocked until
    // something asks for them again.
    rfkill_epo_lock_active = false;
}

bool rfkill_is_epo_lock_active() { return rfkill_epo_lock_active; }

bool rfkill_get_global_sw_state(rfkill_type type) {
    return type < NUM_RFKILL_TYPES && rfkill_global_states[type].cur;
}

// ---- /dev/rfkill ----

namespace {

void free_events(rfkill_file* data) {
    rfkill_int_event *ev, *tmp;
    // The safe form of the walk, since each entry is freed inside the loop. The caller must make
    // sure that no one else can reach the queue.
    list_for_each_entry_safe(ev, tmp, &data->events, list) {
        list_del(&ev->list);
        kfree(ev);
    }
}

int rfkill_fop_open(inode*, file* f) {
    auto* data = static_cast<rfkill_file*>(kzalloc(sizeof(rfkill_file), GFP_KERNEL));
    if (!data) return -ENOMEM;
    INIT_LIST_HEAD(&data->events);
    mutex_init(&data->mtx);
    init_waitqueue_head(&data->read_wait);
    {
        // Held from the first record until the file is on rfkill_fds. A switch registered
        // meanwhile would otherwise be missed, or be reported twice. The file's own mutex is taken
        // second, as the lock order demands.
        mutex_guard g(&rfkill_global_mutex);
        mutex_guard fg(&data->mtx);
        // The switches there are now, before anything that changes them.
        rfkill* r;
        list_for_each_entry(r, &rfkill_list, node) {
            auto* ev = static_cast<rfkill_int_event*>(kzalloc(sizeof(rfkill_int_event), GFP_KERNEL));
            if (!ev) {
                free_events(data);
                kfree(data);
                return -ENOMEM;
            }
            rfkill_fill_event(&ev->ev, r, RFKILL_OP_ADD);
            list_add_tail(&ev->list, &data->events);
        }
        list_add(&data->list, &rfkill_fds);
    }
    f->private_data = data;
    return nonseekable_open(nullptr, f);
}

unsigned rfkill_fop_poll(file* f, poll_wait_table* wait) {
    auto* data = static_cast<rfkill_file*>(f->private_data);
    poll_wait(f, &data->read_wait, wait);
    mutex_guard g(&data->mtx);
    return list_empty(&data->events) ? POLLOUT | POLLWRNORM : POLLIN | POLLRDNORM;
}

ssize_t rfkill_fop_read(file* f, char* buf, size_t count, loff_t*) {
    auto* data = static_cast<rfkill_file*>(f->private_data);
    mutex_lock(&data->mtx);
    // A loop, because another reader of the same file may take the record between the wake-up and
    // the mutex being held again.
    while (list_empty(&data->events)) {
        if (f->f_flags & O_NONBLOCK) {
            mutex_unlock(&data->mtx);
            return -EAGAIN;
        }
        mutex_unlock(&data->mtx);
        // The mutex is not held while waiting: a writer may queue.
        int err = wait_event_interruptible(data->read_wait, !list_empty(&data->events));
        if (err) return err;
        mutex_lock(&data->mtx);
    }
    auto* ev = list_first_entry(&data->events, rfkill_int_event, list);
    // One record per read, however large the buffer. A shorter buffer gets the first bytes only
    // and the rest is lost with the record, which lets a program built for a shorter record keep
    // reading in step.
    const size_t sz = min(count, sizeof(ev->ev));
    // The record is consumed whether or not the copy succeeds.
    ssize_t ret = copy_to_user(buf, &ev->ev, sz) ? -EFAULT : static_cast<ssize_t>(sz);
    list_del(&ev->list);
    kfree(ev);
    mutex_unlock(&data->mtx);
    return ret;
}

ssize_t rfkill_fop_write(file*, const char* buf, size_t count, loff_t*) {
    // Changing a radio's block is an administrator's act, as it is through
    // the switches' sysfs files: the node's mode alone would let anyone
    // who may open it turn every radio off.
    if (!capable(CAP_NET_ADMIN)) return -EPERM;
    if (count < RFKILL_EVENT_WRITE_MIN) return -EINVAL;
    // Zeroed first, so fields beyond what a short writer supplied read as 0. A longer write is cut
    // to the size of the record, and that size is what the call returns.
    rfkill_user_event ev = {};
    const size_t sz = min(count, sizeof(ev));
    if (copy_from_user(&ev, buf, sz)) return -EFAULT;
    if (ev.op != RFKILL_OP_CHANGE && ev.op != RFKILL_OP_CHANGE_ALL) return -EINVAL;
    if (ev.type >= NUM_RFKILL_TYPES) return -EINVAL;
    const bool block = ev.soft;
    mutex_guard g(&rfkill_global_mutex);
    // Only a request for a whole type moves the global state, which switches registered later take
    // over. A change of a single switch leaves it alone.
    if (ev.op == RFKILL_OP_CHANGE_ALL) {
        if (ev.type == RFKILL_TYPE_ALL) {
            for (auto& s : rfkill_global_states) s.cur = block;
        } else {
            rfkill_global_states[ev.type].cur = block;
        }
    }
    rfkill* r;
    list_for_each_entry(r, &rfkill_list, node) {
        // Example: RFKILL_OP_CHANGE with index 2 reaches switch 2 only if the type matches or is
        // RFKILL_TYPE_ALL; with another type nothing changes, yet the write succeeds.
        // RFKILL_OP_CHANGE_ALL ignores the index and goes by type alone.
        if (r->idx != ev.idx && ev.op != RFKILL_OP_CHANGE_ALL) continue;
        if (r->type != ev.type && ev.type != RFKILL_TYPE_ALL) continue;
        rfkill_set_block(r, block);
    }
    return static_cast<ssize_t>(sz);
}

int rfkill_fop_release(inode*, file* f) {
    auto* data = static_cast<rfkill_file*>(f->private_data);
    {
        mutex_guard g(&rfkill_global_mutex);
        // Unlinked before the queue is freed: after this rfkill_send_events can no longer find the
        // file, so the rest needs no lock.
        list_del(&data->list);
    }
    free_events(data);
    if (data->input_handler && atomic_dec_return(&rfkill_input_disabled) == 0)
        pr_debug("rfkill: input handler enabled\n");
    kfree(data);
    return 0;
}

long rfkill_fop_ioctl(file* f, unsigned cmd, unsigned long) {
    auto* data = static_cast<rfkill_file*>(f->private_data);
    // Only the low 16 bits, the command's type and number, are compared; the size and direction
    // bits are ignored.
    if ((cmd & 0xffff) != RFKILL_IOCTL_NOINPUT) return -ENOSYS;
    mutex_guard g(&data->mtx);
    if (!data->input_handler) {
        if (atomic_inc_return(&rfkill_input_disabled) == 1) pr_debug("rfkill: input handler disabled\n");
        data->input_handler = true;
    }
    return 0;
}

constinit const file_operations rfkill_fops = {
    .owner = nullptr,
    .llseek = no_llseek,
    .read = rfkill_fop_read,
    .write = rfkill_fop_write,
    .poll = rfkill_fop_poll,
    .unlocked_ioctl = rfkill_fop_ioctl,
    .open = rfkill_fop_open,
    .release = rfkill_fop_release,
};

constinit miscdevice rfkill_miscdev = {
    .minor = MISC_DYNAMIC_MINOR,
    .name = "rfkill",
    .fops = &rfkill_fops,
};

int __init rfkill_init() {
    // Set before the class and the device node exist, so the first switch to register already
    // finds its type's default: a parameter of 1 gives `cur` false, not blocked.
    for (auto& s : rfkill_global_states) s.cur = !rfkill_default_state;
    int err = class_register(&rfkill_class);
    if (err) return err;
    err = misc_register(&rfkill_miscdev);
    if (err) {
        class_unregister(&rfkill_class);
        return err;
    }
    // Comes last, once the class and the node are in place; each failure undoes the earlier steps
    // in reverse order.
    err = rfkill_handler_init();
    if (err) {
        misc_deregister(&rfkill_miscdev);
        class_unregister(&rfkill_class);
        return err;
    }
    return 0;
}
subsys_initcall(rfkill_init);

}  // namespace

EXPORT_SYMBOL(rfkill_alloc);
EXPORT_SYMBOL(rfkill_register);
EXPORT_SYMBOL(rfkill_unregister);
EXPORT_SYMBOL(rfkill_destroy);
EXPORT_SYMBOL(rfkill_set_hw_state);
EXPORT_SYMBOL(rfkill_set_sw_state);
EXPORT_SYMBOL(rfkill_set_states);
EXPORT_SYMBOL(rfkill_init_sw_state);
EXPORT_SYMBOL(rfkill_blocked);
EXPORT_SYMBOL(rfkill_pause_polling);
EXPORT_SYMBOL(rfkill_resume_polling);
EXPORT_SYMBOL(rfkill_set_led_trigger_name);
EXPORT_SYMBOL(rfkill_get_led_trigger_name);
