// The "leds" class: registering LEDs as class devices with their
// brightness, max_brightness and trigger files, and switching them off
// across system sleep when they ask for it.
#include <asm/page.h>
#include <ulvek/export.h>
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kstrtox.h>
#include <ulvek/pm.h>
#include <ulvek/sysfs.h>

#include "leds.h"

constinit DECLARE_RWSEM(leds_list_lock);
constinit LIST_HEAD(leds_list);

namespace {

constinit class_* leds_class;

led_classdev* led_of(device* dev) { return static_cast<led_classdev*>(dev_get_drvdata(dev)); }

long brightness_show(device* dev, device_attr*, char* buf) {
    led_classdev* led = led_of(dev);
    ignore_result(led_update_brightness(led));
    return snprintf(buf, PAGE_SIZE, "%u\n", led->brightness);
}

long brightness_store(device* dev, device_attr*, const char* buf, size_t size) {
    led_classdev* led = led_of(dev);
    mutex_guard g(&led->led_access);
    if (led_sysfs_is_disabled(led)) return -EBUSY;
    unsigned long state;
    if (int ret = kstrtoul(buf, 10, &state)) return ret;
    if (state == LED_OFF) led_trigger_remove(led);
    led_set_brightness(led, state > ~0u ? ~0u : static_cast<unsigned>(state));
    return static_cast<long>(size);
}

long max_brightness_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%u\n", led_of(dev)->max_brightness);
}

device_attr dev_attr_brightness = {{"brightness", 0644}, brightness_show, brightness_store};
device_attr dev_attr_max_brightness = {{"max_brightness", 0444}, max_brightness_show, nullptr};

attribute* led_class_attrs[] = {&dev_attr_brightness.attr, &dev_attr_max_brightness.attr, nullptr};
const attribute_group led_group = {nullptr, nullptr, led_class_attrs, nullptr};
const attribute_group* led_groups[] = {&led_group, &led_trigger_group, nullptr};

int led_suspend(device* dev) {
    led_classdev* led = led_of(dev);
    if (led->flags & LED_CORE_SUSPENDRESUME) led_classdev_suspend(led);
    return 0;
}

int led_resume(device* dev) {
    led_classdev* led = led_of(dev);
    if (led->flags & LED_CORE_SUSPENDRESUME) led_classdev_resume(led);
    return 0;
}

const dev_pm_ops leds_class_dev_pm_ops = {.suspend = led_suspend, .resume = led_resume};

int __init leds_init() {
    class_* c = class_create(nullptr, "leds");
    if (IS_ERR(c)) return static_cast<int>(PTR_ERR(c));
    c->pm = &leds_class_dev_pm_ops;
    c->dev_groups = led_groups;
    leds_class = c;
    return 0;
}
subsys_initcall(leds_init);

}  // namespace

void led_classdev_suspend(led_classdev* led) {
    led->flags |= LED_SUSPENDED;
    led->brightness_set(led, LED_OFF);
}
EXPORT_SYMBOL(led_classdev_suspend);

void led_classdev_resume(led_classdev* led) {
    led->brightness_set(led, led->brightness);
    if (led->flash_resume) led->flash_resume(led);
    led->flags &= ~LED_SUSPENDED;
}
EXPORT_SYMBOL(led_classdev_resume);

int led_classdev_register(device* parent, led_classdev* led) {
    // The core's part of the record is set up before the device shows: its
    // files can be written as soon as user space hears of it.
    init_rwsem(&led->trigger_lock);
    mutex_init(&led->led_access);
    INIT_WORK(&led->set_brightness_work, led_set_brightness_work);
    setup_timer(&led->blink_timer, led_timer_function, reinterpret_cast<unsigned long>(led));
    INIT_LIST_HEAD(&led->trig_list);
    led->trigger = nullptr;
    led->blink_delay_on = led->blink_delay_off = 0;
    led->blink_brightness = 0;
    if (!led->max_brightness) led->max_brightness = LED_FULL;
    led->flags |= SET_BRIGHTNESS_ASYNC;
    device* dev = device_create_with_groups(leds_class, parent, 0, led, led->groups, "%s", led->name);
    if (IS_ERR(dev)) return static_cast<int>(PTR_ERR(dev));
    led->dev = dev;
    {
        down_write(&leds_list_lock);
        list_add_tail(&led->node, &leds_list);
        up_write(&leds_list_lock);
    }
    ignore_result(led_update_brightness(led));
    led_trigger_set_default(led);
    return 0;
}
EXPORT_SYMBOL(led_classdev_register);

void led_classdev_unregister(led_classdev* led) {
    down_write(&led->trigger_lock);
    if (led->trigger) led_trigger_set(led, nullptr);
    up_write(&led->trigger_lock);
    ignore_result(cancel_work_sync(&led->set_brightness_work));
    led_stop_software_blink(led);
    led_set_brightness(led, LED_OFF);
    device_unregister(led->dev);
    down_write(&leds_list_lock);
    list_del(&led->node);
    up_write(&leds_list_lock);
}
EXPORT_SYMBOL(led_classdev_unregister);
