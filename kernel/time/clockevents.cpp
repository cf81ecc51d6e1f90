// Clock-event devices: registration, nanosecond/tick conversion, mode
// changes, programming with the minimum-delta fallback and hand-over to
// the tick layer.
#include <ulvek/bug.h>
#include <ulvek/clockchips.h>
#include <ulvek/clocksource.h>
#include <ulvek/cpumask.h>
#include <ulvek/device.h>
#include <ulvek/init.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/mutex.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>
#include <ulvek/tick.h>
#include <ulvek/timekeeping.h>

// Keeps the registered clock-event devices on one list and offers them to the tick layer, which
// picks the device each CPU uses. A device is configured first, so that its nanosecond limits and
// mult/shift pair exist, then registered, and later programmed with absolute expiry times that are
// turned into device ticks. A device that is swapped out goes to a second list, from which
// registration offers it again. Unbinding runs on the CPU concerned and needs a replacement if the
// device is in use; sysfs exposes both the current device and the unbinding.
extern "C" ssize_t sysfs_get_uname(const char* buf, char* dst, size_t cnt);

namespace {

LIST_HEAD(clockevent_devices);
LIST_HEAD(clockevents_released);
DEFINE_SPINLOCK(clockevents_lock);  // guards both lists and every tick-device change
DEFINE_MUTEX(clockevents_mutex);    // serialises unbinding

enum class limit : bool { lower, upper };

// Each entry holds just its own CPU's bit: CPU 0 has the value 1 and CPU 1 the value 2.
constinit const cpumask cpu_masks[NR_CPUS] = {{{1}}, {{2}}};

// Converts ticks to nanoseconds as (latch << shift) / mult, never below 1000. With shift 1 and
// mult 3, 2501 ticks give 5002 / 3 = 1667, which converts back to only 2500 ticks; adding mult - 1
// first gives 1668, which converts back to 2502.
u64 cev_delta2ns(unsigned long latch, clockevent* evt, limit which) {
    // A zero mult would divide by zero below and make the rounding term wrap.
    if (WARN_ON(!evt->mult)) evt->mult = 1;
    u64 clc = static_cast<u64>(latch) << evt->shift;
    u64 rnd = static_cast<u64>(evt->mult) - 1;
    // If shifting back does not restore latch, high bits were lost, so the value saturates.
    if ((clc >> evt->shift) != static_cast<u64>(latch)) clc = ~0ULL;
    // Round up so the result never converts back to fewer ticks, unless
    // that overflows or makes the upper limit exceed the device's range.
    if ((~0ULL - clc > rnd) && (which == limit::lower || evt->mult <= (1ULL << evt->shift))) clc += rnd;
    clc /= evt->mult;
    return clc > 1000 ? clc : 1000;
}

// Fallback for an expiry that is too close or already past: it asks for the shortest delay the
// device accepts, counted from now. It tries once and hands any device error to the caller. A
// shut-down device only has next_event recorded.
int clockevents_program_min_delta(clockevent* dev) {
    dev->next_event = ktime_get() + static_cast<s64>(dev->min_delta_ns);
    if (dev->mode == CE_MODE_SHUTDOWN) return 0;
    dev->retries++;
    unsigned long clc = static_cast<unsigned long>((dev->min_delta_ns * dev->mult) >> dev->shift);
    return dev->set_next_event(clc, dev);
}

void clockevents_notify_released() {
    // Offering a device may displace another one onto the released list, so the head is read
    // afresh until the list is empty. Each device is moved off before it is offered, or the loop
    // would not end.
    while (!list_empty(&clockevents_released)) {
        clockevent* dev = list_entry(clockevents_released.next, clockevent, list);
        list_del(&dev->list);
        list_add(&dev->list, &clockevent_devices);
        tick_check_new_device(dev);
    }
}

// Unbinds the current CPU's device; runs on that CPU.
int __clockevents_try_unbind(clockevent* ced, int cpu) {
    if (ced->mode == CE_MODE_UNUSED) {
        list_del_init(&ced->list);
        return 0;
    }
    // -EAGAIN means the device is this CPU's active one and can go once a replacement is found;
    // -EBUSY means it is in use elsewhere.
    return ced == tick_get_device(cpu)->event_device ? -EAGAIN : -EBUSY;
}

}  // namespace

const cpumask* cpumask_of_cpu(unsigned int cpu) { return &cpu_masks[cpu]; }

u64 clockevent_delta2ns(unsigned long latch, clockevent* evt) { return cev_delta2ns(latch, evt, limit::lower); }

void clockevents_set_mode(clockevent* dev, clock_event_mode mode) {
    if (dev->mode == mode) return;
    dev->set_mode(mode, dev);
    dev->mode = mode;
    // With a zero mult every delay would convert to zero ticks.
    if (mode == CE_MODE_ONESHOT && WARN_ON(!dev->mult)) dev->mult = 1;
}

void clockevents_shutdown(clockevent* dev) {
    clockevents_set_mode(dev, CE_MODE_SHUTDOWN);
    dev->next_event = KTIME_NEVER;
}

// Takes an absolute time. With limits of 1000 and 5000000 ns, a delay of 200 becomes 1000 and one
// of 9000000 becomes 5000000, so a distant event arrives early and its handler must program the
// rest. Without force, a past expiry returns -ETIME and the device is left alone; with force, it
// or a device error falls back to the minimum delay.
int clockevents_program_event(clockevent* dev, ktime_t expires, bool force) {
    if (WARN_ON_ONCE(expires < 0)) return -ETIME;
    // Recorded before the shutdown check, so the wanted expiry is kept even when no hardware is
    // touched.
    dev->next_event = expires;
    if (dev->mode == CE_MODE_SHUTDOWN) return 0;
    // These devices take the absolute time themselves, so no delta, clamping or tick conversion
    // applies.
    if (dev->features & CE_FEAT_KTIME) return dev->set_next_ktime(expires, dev);
    s64 delta = expires - ktime_get();
    if (delta <= 0) return force ? clockevents_program_min_delta(dev) : -ETIME;
    u64 d = static_cast<u64>(delta);
    if (d > dev->max_delta_ns) d = dev->max_delta_ns;
    if (d < dev->min_delta_ns) d = dev->min_delta_ns;
    unsigned long clc = static_cast<unsigned long>((d * dev->mult) >> dev->shift);
    int rc = dev->set_next_event(clc, dev);
    return (rc && force) ? clockevents_program_min_delta(dev) : rc;
}

void clockevents_register_device(clockevent* dev) {
    BUG_ON(dev->mode != CE_MODE_UNUSED);
    if (!dev->served_cpus) {
        WARN_ON(num_possible_cpus() > 1);
        dev->served_cpus = cpumask_of_cpu(smp_processor_id());
    }
    unsigned long flags;
    spin_lock_irqsave(&clockevents_lock, flags);
    list_add(&dev->list, &clockevent_devices);
    tick_check_new_device(dev);
    // The tick layer may have swapped out an older device for this one; it is offered again under
    // the same lock hold, as another CPU may use it.
    clockevents_notify_released();
    spin_unlock_irqrestore(&clockevents_lock, flags);
}

// Needs both tick limits set and a nonzero freq. The range in seconds guides the choice of mult
// and shift: 100000000 ticks at 25000000 Hz is 4 seconds, while 65535 ticks at that rate gives 0
// and is raised to 1. The nanosecond limits come last because they are computed from the new mult
// and shift.
void clockevents_config(clockevent* dev, u32 freq) {
    if (!(dev->features & CE_FEAT_ONESHOT)) return;
    u64 sec = dev->max_delta_ticks / freq;
    if (!sec) sec = 1;
    clocks_calc_mult_shift(&dev->mult, &dev->shift, NSEC_PER_SEC, freq, static_cast<u32>(sec));
    dev->min_delta_ns = cev_delta2ns(dev->min_delta_ticks, dev, limit::lower);
    dev->max_delta_ns = cev_delta2ns(dev->max_delta_ticks, dev, limit::upper);
}

void clockevents_config_and_register(clockevent* dev, u32 freq, unsigned long min_delta, unsigned long max_delta) {
    dev->min_delta_ticks = min_delta;
    dev->max_delta_ticks = max_delta;
    clockevents_config(dev, freq);
    clockevents_register_device(dev);
}

int clockevents_update_freq(clockevent* dev, u32 freq) {
    unsigned long flags;
    local_irq_save(flags);
    clockevents_config(dev, freq);
    int ret = 0;
    // A one-shot device is programmed again for the same expiry, since its tick count came from
    // the old rate; -ETIME comes back if that time has passed. The periodic case calls the
    // device's set_mode directly because clockevents_set_mode returns early when the mode is
    // unchanged.
    if (dev->mode == CE_MODE_ONESHOT)
        ret = clockevents_program_event(dev, dev->next_event, false);
    else if (dev->mode == CE_MODE_PERIODIC)
        dev->set_mode(CE_MODE_PERIODIC, dev);
    local_irq_restore(flags);
    return ret;
}

void clockevents_handle_noop(clockevent*) {}

// Either argument may be null, to only release or only take a device. The new device is left shut
// down with no event pending, so the caller must still choose its mode.
void clockevents_exchange_device(clockevent* old, clockevent* neu) {
    unsigned long flags;
    local_irq_save(flags);
    if (old) {
        module_put(old->owner);
        clockevents_set_mode(old, CE_MODE_UNUSED);
        list_del(&old->list);
        list_add(&old->list, &clockevents_released);
    }
    if (neu) {
        BUG_ON(neu->mode != CE_MODE_UNUSED);
        clockevents_shutdown(neu);
    }
    local_irq_restore(flags);
}

void clockevents_suspend() {
    // Walks from the tail, the opposite way to clockevents_resume, so the last device suspended is
    // the first resumed.
    for (list_link* l = clockevent_devices.prev; l != &clockevent_devices; l = l->prev) {
        clockevent* dev = list_entry(l, clockevent, list);
        if (dev->on_suspend) dev->on_suspend(dev);
    }
}

void clockevents_resume() {
    clockevent* dev;
    list_for_each_entry(dev, &clockevent_devices, list) if (dev->on_resume) dev->on_resume(dev);
}

int clockevents_notify(unsigned long reason, void* arg) {
    unsigned long flags;
    spin_lock_irqsave(&clockevents_lock, flags);
    switch (reason) {
    case CE_NOTIFY_SUSPEND:
        tick_suspend();
        break;
    case CE_NOTIFY_RESUME:
        tick_resume();
        break;
    case CE_NOTIFY_CPU_DYING:
        tick_handover_do_timer(static_cast<int*>(arg));
        break;
    case CE_NOTIFY_CPU_DEAD: {
        tick_shutdown(static_cast<unsigned int*>(arg));
        list_link *pos, *n;
        // Devices waiting on the released list are dropped here, not offered again. The safe
        // iterators fetch the next link before the current entry is unlinked.
        list_for_each_safe(pos, n, &clockevents_released) list_del(pos);
        unsigned int cpu = *static_cast<unsigned int*>(arg);
        list_for_each_safe(pos, n, &clockevent_devices) {
            clockevent* dev = list_entry(pos, clockevent, list);
            // Only a device serving no other CPU is removed; a shared one stays listed. By now it
            // must be unused, or BUG_ON stops the kernel.
            if (cpumask_test_cpu(cpu, dev->served_cpus) && cpumask_weight(dev->served_cpus) == 1) {
                BUG_ON(dev->mode != CE_MODE_UNUSED);
                list_del(&dev->list);
            }
        }
        break;
    }
    default:
        break;
    }
    spin_unlock_irqrestore(&clockevents_lock, flags);
    return 0;
}

namespace {

struct ce_unbind {
    clockevent* ce;
    int res;
};

// Runs on the CPU the device is unbound from: only that CPU may change
// its own tick device.
void __clockevents_unbind(void* arg) {
    auto* cu = static_cast<ce_unbind*>(arg);
    int cpu = static_cast<int>(smp_processor_id());
    unsigned long flags;
    spin_lock_irqsave(&clockevents_lock, flags);
    int ret = __clockevents_try_unbind(cu->ce, cpu);
    if (ret == -EAGAIN) {
        clockevent *newdev = nullptr, *dev;
        list_for_each_entry(dev, &clockevent_devices, list) {
            if (dev == cu->ce || dev->mode != CE_MODE_UNUSED) continue;
            // Each candidate is compared with the best so far, not with the device being unbound.
            // Exactly one module reference survives the loop, the one for the chosen device.
            if (!tick_check_replacement(newdev, dev)) continue;
            // The candidate's module stays while it is the best so far.
            if (!try_module_get(dev->owner)) continue;
            if (newdev) module_put(newdev->owner);
            newdev = dev;
        }
        if (newdev) {
            tick_install_replacement(newdev);
            // Installation comes first, so the CPU is not left without a tick device. The old one
            // is then unlinked from whichever list holds it, so that it is not offered again.
            list_del_init(&cu->ce->list);
            ret = 0;
        } else {
            ret = -EBUSY;
        }
    }
    spin_unlock_irqrestore(&clockevents_lock, flags);
    cu->res = ret;
}

}  // namespace

int clockevents_unbind_device(clockevent* ced, int cpu) {
    mutex_guard g(&clockevents_mutex);
    ce_unbind cu = {ced, -ENODEV};
    // The last argument makes the call wait for completion, which is required because cu lives on
    // this stack. A failed call returns its own error; otherwise the handler's result counts.
    int ret = smp_call_function_single(cpu, __clockevents_unbind, &cu, 1);
    return ret ? ret : cu.res;
}

ssize_t sysfs_show_current_tick_dev(int cpu, char* buf) {
    unsigned long flags;
    // The lock keeps the CPU's device from being exchanged while its name is copied. A CPU without
    // a device yields an empty read.
    spin_lock_irqsave(&clockevents_lock, flags);
    clockevent* ce = tick_get_device(cpu)->event_device;
    ssize_t count = ce ? snprintf(buf, 4096, "%s\n", ce->name) : 0;
    spin_unlock_irqrestore(&clockevents_lock, flags);
    return count;
}

ssize_t sysfs_unbind_tick_dev(int cpu, const char* buf, size_t count) {
    char name[32];
    ssize_t ret = sysfs_get_uname(buf, name, count);
    if (ret < 0) return ret;
    clockevent* ce = nullptr;
    {
        // The mutex is held only for this block, because clockevents_unbind_device takes it again
        // and would deadlock.
        mutex_guard g(&clockevents_mutex);
        unsigned long flags;
        spin_lock_irqsave(&clockevents_lock, flags);
        clockevent* iter;
        list_for_each_entry(iter, &clockevent_devices, list) {
            if (!strcmp(iter->name, name)) {
                ce = iter;
                break;
            }
        }
        spin_unlock_irqrestore(&clockevents_lock, flags);
    }
    if (!ce) return -ENODEV;
    ret = clockevents_unbind_device(ce, cpu);
    // Returning the full count tells the writer that all its input was consumed.
    return ret ? ret : static_cast<ssize_t>(count);
}

// /sys/devices/system/clockevents/clockevent<cpu>: each CPU's tick device,
// and giving one back.
namespace {

bus_type clockevents_subsys = {.name = "clockevents", .dev_name = "clockevent"};
device tick_percpu_dev[NR_CPUS];

long current_device_show(device* dev, device_attr*, char* buf) {
    return sysfs_show_current_tick_dev(static_cast<int>(dev->id), buf);
}
long unbind_device_store(device* dev, device_attr*, const char* buf, size_t count) {
    return sysfs_unbind_tick_dev(static_cast<int>(dev->id), buf, count);
}

const device_attr current_device_attr = {{"current_device", 0444}, current_device_show, nullptr};
const device_attr unbind_device_attr = {{"unbind_device", 0200}, nullptr, unbind_device_store};

int __init clockevents_init_sysfs() {
    int err = subsys_system_register(&clockevents_subsys, nullptr);
    unsigned int cpu;
    for_each_possible_cpu(cpu) {
        if (err) break;
        device* dev = &tick_percpu_dev[cpu];
        // The show and store handlers read the CPU number back from this id.
        dev->id = cpu;
        dev->bus = &clockevents_subsys;
        err = device_register(dev);
        if (!err) err = device_create_file(dev, &current_device_attr);
        if (!err) err = device_create_file(dev, &unbind_device_attr);
    }
    return err;
}

}  // namespace

device_initcall(clockevents_init_sysfs);
