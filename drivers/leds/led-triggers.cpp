// LED triggers: event sources that drive the LEDs attached to them, chosen
// per LED through its "trigger" file or its default trigger.
#include <asm/page.h>
#include <ulvek/bug.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/kobject.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

#include "leds.h"

constinit DECLARE_RWSEM(triggers_list_lock);
constinit LIST_HEAD(trigger_list);

namespace {

constexpr size_t TRIG_NAME_MAX = 50;

led_classdev* led_of(device* dev) { return static_cast<led_classdev*>(dev_get_drvdata(dev)); }

led_trigger* find_trigger(const char* name) {
    list_link* pos;
    list_for_each(pos, &trigger_list) {
        led_trigger* t = list_entry(pos, led_trigger, next_trig);
        if (!strcmp(name, t->name)) return t;
    }
    return nullptr;
}

long led_trigger_store(device* dev, device_attr*, const char* buf, size_t count) {
    led_classdev* led = led_of(dev);
    mutex_guard g(&led->led_access);
    if (led_sysfs_is_disabled(led)) return -EBUSY;
    char name[TRIG_NAME_MAX];
    strlcpy(name, buf, sizeof name);
    size_t len = strlen(name);
    if (len && name[len - 1] == '\n') name[len - 1] = '\0';
    if (!strcmp(name, "none")) {
        led_trigger_remove(led);
        return static_cast<long>(count);
    }
    down_read(&triggers_list_lock);
    if (led_trigger* t = find_trigger(name)) {
        down_write(&led->trigger_lock);
        led_trigger_set(led, t);
        up_write(&led->trigger_lock);
    }
    up_read(&triggers_list_lock);
    return static_cast<long>(count);
}

long led_trigger_show(device* dev, device_attr*, char* buf) {
    led_classdev* led = led_of(dev);
    size_t len = 0;
    down_read(&triggers_list_lock);
    down_read(&led->trigger_lock);
    len += scnprintf(buf + len, PAGE_SIZE - len, led->trigger ? "none " : "[none] ");
    list_link* pos;
    list_for_each(pos, &trigger_list) {
        led_trigger* t = list_entry(pos, led_trigger, next_trig);
        bool on = led->trigger && !strcmp(led->trigger->name, t->name);
        len += scnprintf(buf + len, PAGE_SIZE - len, on ? "[%s] " : "%s ", t->name);
    }
    up_read(&led->trigger_lock);
    up_read(&triggers_list_lock);
    len += scnprintf(buf + len, PAGE_SIZE - len, "\n");
    return static_cast<long>(len);
}

device_attr dev_attr_trigger = {{"trigger", 0644}, led_trigger_show, led_trigger_store};
attribute* led_trigger_attrs[] = {&dev_attr_trigger.attr, nullptr};

void for_each_led_of(led_trigger* trig, void (*fn)(led_classdev*, void*), void* arg) {
    unsigned long flags;
    read_lock_irqsave(&trig->leddev_list_lock, flags);
    list_link* pos;
    list_for_each(pos, &trig->led_cdevs) fn(list_entry(pos, led_classdev, trig_list), arg);
    read_unlock_irqrestore(&trig->leddev_list_lock, flags);
}

// Sets `to` on every LED that pick selects for trig, each under its trigger lock.
void retrigger_leds(led_trigger* trig, led_trigger* to, bool (*pick)(led_classdev*, led_trigger*)) {
    down_read(&leds_list_lock);
    list_link* pos;
    list_for_each(pos, &leds_list) {
        led_classdev* led = list_entry(pos, led_classdev, node);
        down_write(&led->trigger_lock);
        if (pick(led, trig)) led_trigger_set(led, to);
        up_write(&led->trigger_lock);
    }
    up_read(&leds_list_lock);
}

struct blink_args {
    unsigned long *on, *off;
    int invert;
};

}  // namespace

const attribute_group led_trigger_group = {nullptr, nullptr, led_trigger_attrs, nullptr};

void led_trigger_set(led_classdev* led, led_trigger* trig) {
    // No announcement if its text cannot be had; the change happens anyway.
    char* event = kasprintf(GFP_KERNEL, "TRIGGER=%s", trig ? trig->name : "none");
    if (led_trigger* old = led->trigger) {
        unsigned long flags;
        write_lock_irqsave(&old->leddev_list_lock, flags);
        list_del_init(&led->trig_list);
        write_unlock_irqrestore(&old->leddev_list_lock, flags);
        ignore_result(cancel_work_sync(&led->set_brightness_work));
        led_stop_software_blink(led);
        if (old->deactivate) old->deactivate(led);
        led->trigger = nullptr;
        led_apply_brightness(led, LED_OFF);
    }
    if (trig) {
        unsigned long flags;
        write_lock_irqsave(&trig->leddev_list_lock, flags);
        list_add_tail(&led->trig_list, &trig->led_cdevs);
        write_unlock_irqrestore(&trig->leddev_list_lock, flags);
        led->trigger = trig;
        if (trig->activate) trig->activate(led);
    }
    if (event) {
        char* envp[] = {event, nullptr};
        ignore_result(kobject_uevent_env(&led->dev->kobj, KOBJ_CHANGE, envp));
        kfree(event);
    }
}

void led_trigger_remove(led_classdev* led) {
    down_write(&led->trigger_lock);
    led_trigger_set(led, nullptr);
    up_write(&led->trigger_lock);
}

void led_trigger_set_default(led_classdev* led) {
    if (!led->default_trigger) return;
    down_read(&triggers_list_lock);
    down_write(&led->trigger_lock);
    if (led_trigger* t = find_trigger(led->default_trigger)) led_trigger_set(led, t);
    up_write(&led->trigger_lock);
    up_read(&triggers_list_lock);
}

int led_trigger_register(led_trigger* trig) {
    rwlock_init(&trig->leddev_list_lock);
    INIT_LIST_HEAD(&trig->led_cdevs);
    down_write(&triggers_list_lock);
    if (find_trigger(trig->name)) {
        up_write(&triggers_list_lock);
        return -EEXIST;
    }
    list_add_tail(&trig->next_trig, &trigger_list);
    up_write(&triggers_list_lock);
    retrigger_leds(trig, trig, [](led_classdev* led, led_trigger* t) {
        return !led->trigger && led->default_trigger && !strcmp(led->default_trigger, t->name);
    });
    return 0;
}
EXPORT_SYMBOL(led_trigger_register);

void led_trigger_unregister(led_trigger* trig) {
    if (!trig->next_trig.next || list_empty(&trig->next_trig)) return;
    down_write(&triggers_list_lock);
    list_del_init(&trig->next_trig);
    up_write(&triggers_list_lock);
    retrigger_leds(trig, nullptr, [](led_classdev* led, led_trigger* t) { return led->trigger == t; });
}
EXPORT_SYMBOL(led_trigger_unregister);

void led_trigger_register_simple(const char* name, led_trigger** tp) {
    auto* trig = static_cast<led_trigger*>(kzalloc(sizeof(led_trigger), GFP_KERNEL));
    if (trig) {
        trig->name = name;
        if (int err = led_trigger_register(trig)) {
            kfree(trig);
            trig = nullptr;
            pr_warn("LED trigger %s failed to register (%d)\n", name, err);
        }
    } else {
        pr_warn("LED trigger %s failed to register (no memory)\n", name);
    }
    *tp = trig;
}
EXPORT_SYMBOL(led_trigger_register_simple);

void led_trigger_unregister_simple(led_trigger* trig) {
    if (trig) led_trigger_unregister(trig);
    kfree(trig);
}
EXPORT_SYMBOL(led_trigger_unregister_simple);

void led_trigger_rename_static(const char* name, led_trigger* trig) {
    // The name buffer is the trigger's own and must hold the new name.
    BUG_ON(name == trig->name);
    down_write(&triggers_list_lock);
    strcpy(const_cast<char*>(trig->name), name);
    up_write(&triggers_list_lock);
}
EXPORT_SYMBOL(led_trigger_rename_static);

void led_trigger_event(led_trigger* trig, unsigned level) {
    if (!trig) return;
    for_each_led_of(trig, [](led_classdev* led, void* arg) {
        led_set_brightness(led, *static_cast<unsigned*>(arg));
    }, &level);
}
EXPORT_SYMBOL(led_trigger_event);

void led_trigger_blink(led_trigger* trig, unsigned long* delay_on, unsigned long* delay_off) {
    if (!trig) return;
    blink_args a = {delay_on, delay_off, 0};
    for_each_led_of(trig, [](led_classdev* led, void* arg) {
        auto* b = static_cast<blink_args*>(arg);
        led_blink_set(led, b->on, b->off);
    }, &a);
}
EXPORT_SYMBOL(led_trigger_blink);

void led_trigger_blink_oneshot(led_trigger* trig, unsigned long* delay_on, unsigned long* delay_off, int invert) {
    if (!trig) return;
    blink_args a = {delay_on, delay_off, invert};
    for_each_led_of(trig, [](led_classdev* led, void* arg) {
        auto* b = static_cast<blink_args*>(arg);
        led_blink_set_oneshot(led, b->on, b->off, b->invert);
    }, &a);
}
EXPORT_SYMBOL(led_trigger_blink_oneshot);
