// Tick devices: which clock-event device each CPU adopts, the periodic
// tick it runs at start and its work, the time-keeping duty, and suspend,
// freeze and CPU removal of the tick.
#include <asm/entry_regs.h>
#include <asm/mipsregs.h>
#include <ulvek/bug.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/kernel.h>
#include <ulvek/module.h>
#include <ulvek/percpu.h>
#include <ulvek/smp.h>
#include <ulvek/tick.h>
#include <ulvek/timekeeping.h>
#include <ulvek/timer.h>

// Gives each CPU one clock-event device and runs the periodic tick on it. An offered device is
// checked for reach and then for quality, swapped in, and set up either as a periodic tick or with
// the handler and next event of the device it replaces. The CPU named by tick_do_timer_cpu also
// advances jiffies under jiffies_lock; the others only account process time. The first CPU to set
// up a device takes that duty, and tick_handover_do_timer passes it on.
int tick_do_timer_cpu = DUTY_CPU_BOOT;
ktime_t tick_period;
ktime_t tick_next_period;  // guarded by jiffies_lock
int sched_skew_tick;

namespace {

DEFINE_PER_CPU(tick_dev, tick_cpu_device);
constinit int tick_freeze_depth;
DEFINE_SPINLOCK(tick_freeze_lock);  // orders the freeze decisions of the CPUs

int __init skew_tick(char* str) {
    get_option(&str, &sched_skew_tick);
    return 0;
}
early_param("skew_tick", skew_tick);

// The tick interrupted user mode when the saved Status says so.
int user_mode_tick() {
    // Without saved registers the tick is accounted as kernel time.
    entry_regs* regs = current_thread_info()->irq_regs;
    return regs && (regs->status & ST0_KSU) == ST0_KSU_USER;
}

void tick_periodic(int cpu) {
    if (tick_do_timer_cpu == cpu) {
        write_seqlock(&jiffies_lock);
        tick_next_period += tick_period;
        do_timer(1);
        write_sequnlock(&jiffies_lock);
        update_wall_time();
    }
    update_process_times(user_mode_tick());
}

bool tick_check_percpu(clockevent* curdev, clockevent* newdev, int cpu) {
    if (!cpumask_test_cpu(cpu, newdev->served_cpus)) return false;
    if (cpumask_weight(newdev->served_cpus) == 1) return true;
    // A device shared by several CPUs is usable only if its interrupt can be steered to this one;
    // a negative irq leaves nothing to steer and passes.
    if (newdev->irq >= 0 && !irq_can_set_affinity(newdev->irq)) return false;
    // A device that serves this CPU alone is not given up for a shared one, whatever their
    // ratings.
    if (curdev && cpumask_weight(curdev->served_cpus) == 1 && cpumask_test_cpu(cpu, curdev->served_cpus))
        return false;
    return true;
}

bool tick_check_preferred(clockevent* curdev, clockevent* newdev) {
    // A device without one-shot support neither pushes out one that has it nor arrives once this
    // CPU runs in one-shot mode, which tick_setup_device would then ask of it.
    if (!(newdev->features & CE_FEAT_ONESHOT)) {
        if (curdev && (curdev->features & CE_FEAT_ONESHOT)) return false;
        if (tick_oneshot_mode_active()) return false;
    }
    return !curdev || newdev->rating > curdev->rating ||
           !cpumask_equal(curdev->served_cpus, newdev->served_cpus);
}

void tick_setup_device(tick_dev* td, clockevent* newdev, int cpu, const cpumask* cpumask) {
    void (*handler)(clockevent*) = nullptr;
    ktime_t next_event = 0;
    if (!td->event_device) {
        if (tick_do_timer_cpu == DUTY_CPU_BOOT) {
            tick_do_timer_cpu = cpu;
            tick_next_period = ktime_get();
            tick_period = NSEC_PER_SEC / HZ;
        }
        td->mode = TICKDEV_PERIODIC;
    } else {
        // The new device inherits handler and expiry, so a one-shot tick goes on where it was; the
        // old one keeps a no-op handler in case it still fires.
        handler = td->event_device->event_handler;
        next_event = td->event_device->next_event;
        td->event_device->event_handler = clockevents_handle_noop;
    }
    td->event_device = newdev;
    if (!cpumask_equal(newdev->served_cpus, cpumask)) __irq_set_affinity(newdev->irq, cpumask, false);
    if (td->mode == TICKDEV_PERIODIC)
        tick_setup_periodic(newdev, 0);
    else
        tick_setup_oneshot(newdev, handler, next_event);
}

}  // namespace

tick_dev* tick_get_device(int cpu) { return &per_cpu(tick_cpu_device, cpu); }

int tick_is_oneshot_available() {
    clockevent* dev = this_cpu(tick_cpu_device).event_device;
    return dev && (dev->features & CE_FEAT_ONESHOT) ? 1 : 0;
}

void tick_handle_periodic(clockevent* dev) {
    int cpu = smp_processor_id();
    // Stepping from the programmed time, not the current one, keeps lateness from adding up. With
    // a 1 ms period, an event for 10 ms handled at 12.5 ms tries 11 and 12 in vain, makes up a
    // tick for each, and settles on 13.
    ktime_t next = dev->next_event;
    tick_periodic(cpu);
    if (dev->mode != CE_MODE_ONESHOT) return;
    for (;;) {
        next += tick_period;
        if (!clockevents_program_event(dev, next, false)) return;
        // Already past: make the missed tick up when time can tell.
        if (timekeeping_valid_for_hres()) tick_periodic(cpu);
    }
}

void tick_setup_periodic(clockevent* dev, int) {
    dev->event_handler = tick_handle_periodic;
    if (dev->features & CE_FEAT_DUMMY) return;
    if (dev->features & CE_FEAT_PERIODIC) {
        clockevents_set_mode(dev, CE_MODE_PERIODIC);
        return;
    }
    ktime_t next;
    unsigned seq;
    do {
        // The 64-bit time takes two loads on a 32-bit CPU; the retry rejects a value torn by the
        // duty CPU's update.
        seq = read_seqbegin(&jiffies_lock);
        next = tick_next_period;
    } while (read_seqretry(&jiffies_lock, seq));
    clockevents_set_mode(dev, CE_MODE_ONESHOT);
    // tick_next_period may already be past, so this steps to the first period the device accepts.
    // Periods skipped here are not counted as ticks.
    for (;;) {
        if (!clockevents_program_event(dev, next, false)) return;
        next += tick_period;
    }
}

bool tick_check_replacement(clockevent* curdev, clockevent* newdev) {
    return tick_check_percpu(curdev, newdev, smp_processor_id()) && tick_check_preferred(curdev, newdev);
}

void tick_install_replacement(clockevent* newdev) {
    int cpu = smp_processor_id();
    tick_dev* td = &per_cpu(tick_cpu_device, cpu);
    clockevents_exchange_device(td->event_device, newdev);
    tick_setup_device(td, newdev, cpu, cpumask_of_cpu(cpu));
    if (newdev->features & CE_FEAT_ONESHOT) tick_oneshot_notify();
}

void tick_check_new_device(clockevent* newdev) {
    int cpu = smp_processor_id();
    if (!cpumask_test_cpu(cpu, newdev->served_cpus)) return;
    tick_dev* td = &per_cpu(tick_cpu_device, cpu);
    clockevent* curdev = td->event_device;
    if (!tick_check_percpu(curdev, newdev, cpu)) return;
    if (!tick_check_preferred(curdev, newdev)) return;
    // A device a module provides stays while this CPU ticks on it.
    if (!try_module_get(newdev->owner)) return;
    tick_install_replacement(newdev);
}

void tick_handover_do_timer(int* cpup) {
    if (*cpup == tick_do_timer_cpu) {
        // The leaving CPU must already be out of cpu_online_mask, or it could be picked again.
        unsigned int cpu = cpumask_first(cpu_online_mask);
        tick_do_timer_cpu = cpu < nr_cpu_ids ? static_cast<int>(cpu) : DUTY_CPU_NONE;
    }
}

void tick_shutdown(unsigned int* cpup) {
    tick_dev* td = &per_cpu(tick_cpu_device, *cpup);
    clockevent* dev = td->event_device;
    td->mode = TICKDEV_PERIODIC;
    if (dev) {
        dev->mode = CE_MODE_UNUSED;
        clockevents_exchange_device(dev, nullptr);
        dev->event_handler = clockevents_handle_noop;
        // With the slot empty, the next device takes the first-device path in tick_setup_device
        // and starts out periodic.
        td->event_device = nullptr;
    }
}

void tick_suspend() { clockevents_shutdown(this_cpu(tick_cpu_device).event_device); }

void tick_resume() {
    tick_dev* td = &this_cpu(tick_cpu_device);
    clockevents_set_mode(td->event_device, CE_MODE_RESUME);
    if (td->mode == TICKDEV_PERIODIC)
        tick_setup_periodic(td->event_device, 0);
    else
        tick_resume_oneshot();
}

void tick_freeze() {
    spin_lock(&tick_freeze_lock);
    tick_freeze_depth++;
    // The last CPU to arrive suspends timekeeping instead of just its own tick: of two CPUs, the
    // first sees depth 1 and the second depth 2.
    if (tick_freeze_depth == static_cast<int>(num_online_cpus()))
        timekeeping_suspend();
    else
        tick_suspend();
    spin_unlock(&tick_freeze_lock);
}

void tick_unfreeze() {
    spin_lock(&tick_freeze_lock);
    // Compared before the decrement, so the first CPU out still sees the full depth and resumes
    // timekeeping before the others resume their ticks.
    if (tick_freeze_depth == static_cast<int>(num_online_cpus()))
        timekeeping_resume();
    else
        tick_resume();
    tick_freeze_depth--;
    spin_unlock(&tick_freeze_lock);
}

void tick_init() {}
