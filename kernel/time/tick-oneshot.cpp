// One-shot services of the tick device, for high-resolution timers.
#include <asm/irqflags.h>
#include <ulvek/errno.h>
#include <ulvek/percpu.h>
#include <ulvek/printk.h>
#include <ulvek/smp.h>
#include <ulvek/tick.h>
#include <ulvek/timekeeping.h>

// Programs single events on the current CPU's tick device and moves that device from periodic to
// one-shot mode. The switch changes the mode and the handler but programs no event, so the caller
// has to arm the first one. The mode recorded in the tick_dev decides which path a later resume or
// device replacement takes.
int tick_program_event(ktime_t expires, int force) {
    clockevent* dev = tick_get_device(smp_processor_id())->event_device;
    return clockevents_program_event(dev, expires, force != 0);
}

void tick_resume_oneshot() {
    clockevent* dev = tick_get_device(smp_processor_id())->event_device;
    clockevents_set_mode(dev, CE_MODE_ONESHOT);
    // The current time is past once the device is programmed, so the event is forced; its
    // interrupt lets the handler work out the real next expiry.
    clockevents_program_event(dev, ktime_get(), true);
}

void tick_setup_oneshot(clockevent* newdev, void (*handler)(clockevent*), ktime_t next_event) {
    newdev->event_handler = handler;
    clockevents_set_mode(newdev, CE_MODE_ONESHOT);
    clockevents_program_event(newdev, next_event, true);
}

int tick_switch_to_oneshot(void (*handler)(clockevent*)) {
    tick_dev* td = tick_get_device(smp_processor_id());
    clockevent* dev = td->event_device;
    // Refusing before anything is changed leaves the periodic tick running.
    if (!dev || !(dev->features & CE_FEAT_ONESHOT) || (dev->features & CE_FEAT_DUMMY)) {
        pr_info("Clockevents: could not switch to one-shot mode:");
        if (!dev)
            pr_cont(" no tick device\n");
        else if (dev->features & CE_FEAT_DUMMY)
            pr_cont(" %s is not functional.\n", dev->name);
        else
            pr_cont(" %s does not support one-shot mode.\n", dev->name);
        return -EINVAL;
    }
    td->mode = TICKDEV_ONESHOT;
    dev->event_handler = handler;
    clockevents_set_mode(dev, CE_MODE_ONESHOT);
    return 0;
}

int tick_oneshot_mode_active() {
    unsigned long flags;
    // With interrupts off the task cannot move to another CPU between reading the CPU number and
    // that CPU's mode.
    local_irq_save(flags);
    int ret = tick_get_device(smp_processor_id())->mode == TICKDEV_ONESHOT;
    local_irq_restore(flags);
    return ret;
}

int tick_init_highres() { return tick_switch_to_oneshot(hrtimer_interrupt); }
