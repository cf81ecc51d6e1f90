// The LED class through its sysfs files: levels capped at the maximum,
// trigger lists and attachment, default triggers, and software blinking
// with its hand-over to a plain level.
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kobject.h>
#include <ulvek/ktest.h>
#include <ulvek/leds.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "tests/kernel/sysfs-files.h"

namespace {

struct test_led {
    led_classdev cdev;
    unsigned hw;  // the level the hardware was last given
    int writes;
};

void set_hw(led_classdev* led, unsigned level) {
    auto* l = container_of(led, test_led, cdev);
    l->hw = level;
    l->writes++;
}

int activations;
void count_activate(led_classdev*) { activations++; }

}  // namespace

KTEST_SUITE(led_class_files_and_triggers) {
    sysfs_files sys("/sysled");
    KT_ASSERT(t, sys.mounted());
    led_trigger a = {}, b = {}, again = {};
    a.name = "kt-a";
    a.activate = count_activate;
    b.name = "kt-b";
    again.name = "kt-a";
    KT_ASSERT(t, led_trigger_register(&a) == 0);
    KT_ASSERT(t, led_trigger_register(&b) == 0);
    KT_EXPECT_EQ(t, led_trigger_register(&again), -EEXIST);

    test_led l = {};
    l.cdev.name = "kt:green";
    l.cdev.brightness_set = set_hw;
    l.cdev.default_trigger = "kt-late";
    KT_ASSERT(t, led_classdev_register(nullptr, &l.cdev) == 0);
    char buf[256];
    KT_EXPECT(t, sys.read("class/leds/kt:green/max_brightness", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "255\n");
    KT_EXPECT_EQ(t, sys.write("class/leds/kt:green/brightness", "300"), 3L);
    KT_EXPECT_EQ(t, l.hw, 255u);
    KT_EXPECT(t, sys.read("class/leds/kt:green/trigger", buf, sizeof buf) > 0);
    KT_EXPECT(t, strncmp(buf, "[none] ", 7) == 0);

    // Attach by name, list with the attached one marked, ignore unknown names.
    KT_EXPECT_EQ(t, sys.write("class/leds/kt:green/trigger", "kt-a\n"), 5L);
    KT_EXPECT_EQ(t, l.cdev.trigger, &a);
    KT_EXPECT_EQ(t, activations, 1);
    KT_EXPECT(t, sys.read("class/leds/kt:green/trigger", buf, sizeof buf) > 0);
    // Other triggers (the flash's "nand-disk") may be listed between them.
    KT_EXPECT(t, strncmp(buf, "none ", 5) == 0 && strstr(buf, " [kt-a] ") && strstr(buf, " kt-b ") &&
                     buf[strlen(buf) - 1] == '\n');
    KT_EXPECT_EQ(t, sys.write("class/leds/kt:green/trigger", "nosuch"), 6L);
    KT_EXPECT_EQ(t, l.cdev.trigger, &a);
    led_trigger_event(&a, 40);
    KT_EXPECT_EQ(t, l.hw, 40u);
    // Level 0 detaches; "none" detaches and switches off.
    KT_EXPECT_EQ(t, sys.write("class/leds/kt:green/brightness", "0"), 1L);
    KT_EXPECT(t, l.cdev.trigger == nullptr);
    KT_EXPECT_EQ(t, sys.write("class/leds/kt:green/trigger", "kt-b"), 4L);
    l.hw = 7;
    KT_EXPECT_EQ(t, sys.write("class/leds/kt:green/trigger", "none"), 4L);
    KT_EXPECT(t, l.cdev.trigger == nullptr && l.hw == 0);

    // The default trigger attaches when it registers.
    led_trigger late = {};
    late.name = "kt-late";
    KT_ASSERT(t, led_trigger_register(&late) == 0);
    KT_EXPECT_EQ(t, l.cdev.trigger, &late);

    led_sysfs_disable(&l.cdev);
    KT_EXPECT_EQ(t, sys.write("class/leds/kt:green/brightness", "5"), static_cast<long>(-EBUSY));
    led_sysfs_enable(&l.cdev);

    led_classdev_unregister(&l.cdev);
    KT_EXPECT_EQ(t, sys.read("class/leds/kt:green/brightness", buf, sizeof buf), static_cast<long>(-ENOENT));
    led_trigger_unregister(&late);
    led_trigger_unregister(&a);
    led_trigger_unregister(&b);
}

KTEST_SUITE(led_software_blink) {
    test_led l = {};
    l.cdev.name = "kt:blink";
    l.cdev.brightness_set = set_hw;
    l.cdev.max_brightness = 100;
    KT_ASSERT(t, led_classdev_register(nullptr, &l.cdev) == 0);
    unsigned long on = 0, off = 0;
    led_blink_set(&l.cdev, &on, &off);  // no hardware blinking: 1 Hz
    KT_EXPECT(t, on == 500 && off == 500);
    KT_EXPECT_EQ(t, l.cdev.blink_brightness, 100u);
    schedule_timeout_uninterruptible(msecs_to_jiffies(250));
    KT_EXPECT_EQ(t, l.hw, 100u);  // on for the first half second
    schedule_timeout_uninterruptible(msecs_to_jiffies(500));
    KT_EXPECT_EQ(t, l.hw, 0u);
    schedule_timeout_uninterruptible(msecs_to_jiffies(500));
    KT_EXPECT_EQ(t, l.hw, 100u);

    // A new level stops blinking from the work queue.
    led_set_brightness(&l.cdev, 30);
    flush_scheduled_work();
    KT_EXPECT(t, l.cdev.blink_delay_on == 0 && l.cdev.blink_delay_off == 0);
    KT_EXPECT_EQ(t, l.hw, 30u);
    int writes = l.writes;
    schedule_timeout_uninterruptible(msecs_to_jiffies(600));
    KT_EXPECT_EQ(t, l.writes, writes);

    // One-shot: one on/off cycle, a second request meanwhile ignored.
    on = off = 20;
    led_blink_set_oneshot(&l.cdev, &on, &off, 0);
    unsigned long on2 = 300, off2 = 300;
    led_blink_set_oneshot(&l.cdev, &on2, &off2, 0);
    KT_EXPECT_EQ(t, l.cdev.blink_delay_on, 20ul);
    schedule_timeout_uninterruptible(msecs_to_jiffies(200));
    KT_EXPECT(t, !timer_pending(&l.cdev.blink_timer));
    KT_EXPECT_EQ(t, l.hw, 0u);
    led_classdev_unregister(&l.cdev);
}

namespace {

// Writes a trigger through the new LED's file as soon as the LED's device
// is added, as a program woken by its uevent may.
sysfs_files* early_sys;
long early_write;
int write_trigger_at_add(device* dev, class_interface*) {
    if (!strcmp(dev_name(dev), "kt:early")) early_write = early_sys->write("class/leds/kt:early/trigger", "kt-early");
    return 0;
}

}  // namespace

// The LED's locks and work are ready before its files appear: the core's
// part of the record need not be zeroed by the driver.
KTEST_SUITE(led_files_usable_at_add) {
    sysfs_files sys("/sysled-early");
    KT_ASSERT(t, sys.mounted());
    led_trigger trig = {};
    trig.name = "kt-early";
    KT_ASSERT(t, led_trigger_register(&trig) == 0);
    test_led first = {};
    first.cdev.name = "kt:first";
    first.cdev.brightness_set = set_hw;
    KT_ASSERT(t, led_classdev_register(nullptr, &first.cdev) == 0);
    class_interface watch = {};
    watch.class_ = first.cdev.dev->class_;
    watch.add_dev = write_trigger_at_add;
    KT_ASSERT(t, class_interface_register(&watch) == 0);

    static test_led early;
    memset(&early, 0xa5, sizeof early);
    early.cdev.name = "kt:early";
    early.cdev.brightness_set = set_hw;
    early.cdev.brightness_set_sync = nullptr;
    early.cdev.brightness_get = nullptr;
    early.cdev.blink_set = nullptr;
    early.cdev.flash_resume = nullptr;
    early.cdev.groups = nullptr;
    early.cdev.default_trigger = nullptr;
    early.cdev.brightness = 0;
    early.cdev.max_brightness = 0;
    early.cdev.flags = 0;
    early_sys = &sys;
    early_write = 0;
    KT_ASSERT(t, led_classdev_register(nullptr, &early.cdev) == 0);
    KT_EXPECT_EQ(t, early_write, 8L);
    KT_EXPECT_EQ(t, early.cdev.trigger, &trig);
    class_interface_unregister(&watch);
    led_classdev_unregister(&early.cdev);
    led_classdev_unregister(&first.cdev);
    led_trigger_unregister(&trig);
}

namespace {

char trigger_var[96];
void note_trigger(kobject*, kobject_action action, kobj_uevent_env* env) {
    if (action != KOBJ_CHANGE) return;
    for (int i = 0; i < env->envp_idx; i++)
        if (!strncmp(env->envp[i], "TRIGGER=", 8)) strlcpy(trigger_var, env->envp[i], sizeof trigger_var);
}

}  // namespace

// Each change of trigger is announced with the trigger's whole name, however
// long (a supply's trigger names carry the supply's name).
KTEST_SUITE(led_trigger_uevent) {
    led_trigger longer = {};
    longer.name = "kt-a-power-supply-with-a-long-name-charging-blink-full-solid";
    KT_ASSERT(t, led_trigger_register(&longer) == 0);
    test_led l = {};
    l.cdev.name = "kt:uevent";
    l.cdev.brightness_set = set_hw;
    KT_ASSERT(t, led_classdev_register(nullptr, &l.cdev) == 0);
    auto* saved = uevent_observer;
    uevent_observer = note_trigger;
    down_write(&l.cdev.trigger_lock);
    led_trigger_set(&l.cdev, &longer);
    up_write(&l.cdev.trigger_lock);
    KT_EXPECT_STREQ(t, trigger_var, "TRIGGER=kt-a-power-supply-with-a-long-name-charging-blink-full-solid");
    led_trigger_remove(&l.cdev);
    KT_EXPECT_STREQ(t, trigger_var, "TRIGGER=none");
    uevent_observer = saved;
    led_classdev_unregister(&l.cdev);
    led_trigger_unregister(&longer);
}
