// The show-registers key (AltGr with Scroll Lock in the default maps)
// prints the register frame of the interrupt a key arrived in, and nothing
// for a key that came from a task.
#include <ulvek/hrtimer.h>
#include <ulvek/input.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/timekeeping.h>

#include "tests/kernel/hr_sleep.h"
#include "tests/kernel/log-count.h"

namespace {

// Taps Scroll Lock with AltGr held, first from the test's own task and then from a timer callback,
// and counts the register rows logged after each. A distinct marker line logged before each tap
// tells log_count which phase to look at, so the marker and its lookup string must stay the same.
constexpr unsigned kAltGr = 100, kScrollLock = 70;
constexpr const char* kFirstRegisterRow = "$ 0   :";

// The timer is embedded so that the callback can get from it back to the device.
struct key_from_irq {
    hrtimer timer;
    input_dev* dev;
    int fired;
};
constinit key_from_irq from_irq;

hrtimer_restart tap_in_interrupt(hrtimer* timer) {
    auto* k = container_of(timer, key_from_irq, timer);
    input_report_key(k->dev, kScrollLock, 1);
    input_sync(k->dev);
    input_report_key(k->dev, kScrollLock, 0);
    input_sync(k->dev);
    // Set last, so a test that sees it knows both key events have been reported.
    write_once(k->fired, 1);
    return HRTIMER_NORESTART;
}

}  // namespace

KTEST_SUITE(keyboard_show_registers_key) {
    input_dev* dev = input_allocate_device();
    KT_ASSERT(t, dev);
    dev->name = "kt-regs-keyboard";
    input_set_bit(EV_KEY, dev->evbit);
    input_set_bit(kAltGr, dev->keybit);
    input_set_bit(kScrollLock, dev->keybit);
    if (input_register_device(dev)) {
        input_free_device(dev);
        KT_ASSERT(t, false);
    }
    // Stays pressed through both phases; the release comes just before the device goes.
    input_report_key(dev, kAltGr, 1);
    input_sync(dev);

    pr_info("ktest: show-registers key from a task\n");
    input_report_key(dev, kScrollLock, 1);
    input_sync(dev);
    input_report_key(dev, kScrollLock, 0);
    input_sync(dev);
    KT_EXPECT_EQ(t, log_count(kFirstRegisterRow, "ktest: show-registers key from a task"), 0);

    pr_info("ktest: show-registers key from an interrupt\n");
    from_irq.dev = dev;
    from_irq.fired = 0;
    hrtimer_init(&from_irq.timer, CLOCK_MONOTONIC, MODE_ABSOLUTE);
    from_irq.timer.callback = tap_in_interrupt;
    ignore_result(hrtimer_start(&from_irq.timer, ktime_get() + NSEC_PER_MSEC, MODE_ABSOLUTE));
    // Gives up after 100 sleeps, so a timer that never fires fails the test instead of hanging it.
    for (int i = 0; i < 100 && !read_once(from_irq.fired); i++) ktest_hr_sleep_ms(1);
    // Must come before the device is unregistered, because a timer still pending would use it.
    hrtimer_cancel(&from_irq.timer);
    KT_EXPECT(t, read_once(from_irq.fired));
    KT_EXPECT_EQ(t, log_count(kFirstRegisterRow, "ktest: show-registers key from an interrupt"), 1);

    input_report_key(dev, kAltGr, 0);
    input_sync(dev);
    input_unregister_device(dev);
}
