// The power-supply class: property files and their texts, change uevents
// that skip absent properties, supplies told when their source changes,
// the system-supplied rule, and the battery's LED triggers.
#include <ulvek/errno.h>
#include <ulvek/kobject.h>
#include <ulvek/ktest.h>
#include <ulvek/leds.h>
#include <ulvek/power_supply.h>
#include <ulvek/string.h>
#include <ulvek/workqueue.h>

#include "tests/kernel/sysfs-files.h"

namespace {

struct test_supply {
    power_supply psy;
    int status, capacity, online;
    bool absent;  // every property reports ENODEV
    int external_changes;
};

test_supply* ts(power_supply* p) { return container_of(p, test_supply, psy); }

int get_prop(power_supply* p, power_supply_property psp, power_supply_propval* v) {
    test_supply* s = ts(p);
    if (s->absent) return -ENODEV;
    switch (psp) {
        case POWER_SUPPLY_PROP_STATUS: v->intval = s->status; return 0;
        case POWER_SUPPLY_PROP_CAPACITY: v->intval = s->capacity; return 0;
        case POWER_SUPPLY_PROP_ONLINE: v->intval = s->online; return 0;
        default: return -EINVAL;
    }
}

void external_changed(power_supply* p) { ts(p)->external_changes++; }

constexpr power_supply_property battery_props[] = {POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_CAPACITY};
constexpr power_supply_property mains_props[] = {POWER_SUPPLY_PROP_ONLINE};
char bat_name[] = "ktBAT";
char* ac_supplies[] = {bat_name};

// The last change uevent of a power supply, as one line of variables.
char last_event[512];
void record(kobject*, kobject_action action, kobj_uevent_env* env) {
    if (action != KOBJ_CHANGE) return;
    char line[sizeof last_event] = "";
    for (int i = 0; i < env->envp_idx; i++) {
        if (strncmp(env->envp[i], "POWER_SUPPLY_", 13)) continue;
        strlcat(line, env->envp[i], sizeof line);
        strlcat(line, " ", sizeof line);
    }
    if (line[0]) strlcpy(last_event, line, sizeof last_event);
}

struct led_probe {
    led_classdev cdev;
    unsigned hw;
};
void led_set(led_classdev* led, unsigned level) { container_of(led, led_probe, cdev)->hw = level; }

}  // namespace

KTEST_SUITE(power_supply_battery_and_mains) {
    sysfs_files sys("/syspsy");
    KT_ASSERT(t, sys.mounted());
    KT_EXPECT_EQ(t, power_supply_is_system_supplied(), 1);  // nothing registered
    auto* saved = uevent_observer;
    uevent_observer = record;

    led_probe charging = {};
    charging.cdev.name = "kt:charging";
    charging.cdev.brightness_set = led_set;
    charging.cdev.default_trigger = "ktBAT-charging";
    KT_ASSERT(t, led_classdev_register(nullptr, &charging.cdev) == 0);

    test_supply bat = {};
    bat.psy.name = bat_name;
    bat.psy.type = POWER_SUPPLY_TYPE_BATTERY;
    bat.psy.properties = battery_props;
    bat.psy.num_properties = 2;
    bat.psy.get_property = get_prop;
    bat.psy.external_power_changed = external_changed;
    bat.status = POWER_SUPPLY_STATUS_CHARGING;
    bat.capacity = 57;
    KT_ASSERT(t, power_supply_register(nullptr, &bat.psy) == 0);
    flush_scheduled_work();
    KT_EXPECT_STREQ(t, last_event, "POWER_SUPPLY_NAME=ktBAT POWER_SUPPLY_STATUS=Charging POWER_SUPPLY_CAPACITY=57 ");
    KT_EXPECT_EQ(t, charging.hw, 255u);  // the trigger follows the charging state
    char buf[64];
    KT_EXPECT(t, sys.read("class/power_supply/ktBAT/status", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "Charging\n");
    KT_EXPECT(t, sys.read("class/power_supply/ktBAT/capacity", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "57\n");
    KT_EXPECT(t, sys.read("class/power_supply/ktBAT/type", buf, sizeof buf) > 0);
    KT_EXPECT_STREQ(t, buf, "Battery\n");
    KT_EXPECT_EQ(t, sys.read("class/power_supply/ktBAT/online", buf, sizeof buf), static_cast<long>(-ENOENT));
    KT_EXPECT_EQ(t, power_supply_is_system_supplied(), 0);  // a battery alone
    KT_EXPECT_EQ(t, power_supply_get_by_name("ktBAT"), &bat.psy);

    // A mains supply feeding the battery: each change reaches the battery.
    test_supply ac = {};
    ac.psy.name = "ktAC";
    ac.psy.type = POWER_SUPPLY_TYPE_MAINS;
    ac.psy.properties = mains_props;
    ac.psy.num_properties = 1;
    ac.psy.get_property = get_prop;
    ac.psy.supplied_to = ac_supplies;
    ac.psy.num_supplicants = 1;
    ac.online = 1;
    KT_ASSERT(t, power_supply_register(nullptr, &ac.psy) == 0);
    flush_scheduled_work();
    int before = bat.external_changes;
    power_supply_changed(&ac.psy);
    flush_scheduled_work();
    KT_EXPECT_EQ(t, bat.external_changes, before + 1);
    KT_EXPECT_EQ(t, power_supply_am_i_supplied(&bat.psy), 1);
    KT_EXPECT_EQ(t, power_supply_is_system_supplied(), 1);

    // An absent battery still announces its name.
    bat.absent = true;
    power_supply_changed(&bat.psy);
    flush_scheduled_work();
    KT_EXPECT_STREQ(t, last_event, "POWER_SUPPLY_NAME=ktBAT ");

    uevent_observer = saved;
    power_supply_unregister(&ac.psy);
    power_supply_unregister(&bat.psy);
    KT_EXPECT(t, power_supply_get_by_name("ktBAT") == nullptr);
    led_classdev_unregister(&charging.cdev);
}

namespace {

int sets, last_set;
int set_prop(power_supply*, power_supply_property, const power_supply_propval* v) {
    sets++;
    last_set = v->intval;
    return 0;
}
int capacity_writeable(power_supply*, power_supply_property psp) { return psp == POWER_SUPPLY_PROP_CAPACITY; }
constexpr power_supply_property usb_props[] = {POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_CAPACITY};

}  // namespace

// Only a property the driver calls writable takes writes, and only numbers;
// a source other than a battery has one trigger, "<name>-online".
KTEST_SUITE(power_supply_writes_and_online_trigger) {
    sysfs_files sys("/syspsy-w");
    KT_ASSERT(t, sys.mounted());
    led_probe lamp = {};
    lamp.cdev.name = "kt:usb";
    lamp.cdev.brightness_set = led_set;
    lamp.cdev.default_trigger = "ktusb-online";
    KT_ASSERT(t, led_classdev_register(nullptr, &lamp.cdev) == 0);
    test_supply usb = {};
    usb.psy.name = "ktusb";
    usb.psy.type = POWER_SUPPLY_TYPE_USB;
    usb.psy.properties = usb_props;
    usb.psy.num_properties = 2;
    usb.psy.get_property = get_prop;
    usb.psy.set_property = set_prop;
    usb.psy.property_is_writeable = capacity_writeable;
    usb.online = 1;
    KT_ASSERT(t, power_supply_register(nullptr, &usb.psy) == 0);
    flush_scheduled_work();
    KT_EXPECT(t, lamp.cdev.trigger && !strcmp(lamp.cdev.trigger->name, "ktusb-online"));
    KT_EXPECT_EQ(t, lamp.hw, 255u);
    sets = 0;
    KT_EXPECT_EQ(t, sys.write("class/power_supply/ktusb/capacity", "abc"), static_cast<long>(-EINVAL));
    KT_EXPECT_EQ(t, sets, 0);
    KT_EXPECT_EQ(t, sys.write("class/power_supply/ktusb/capacity", "-15"), 3L);
    KT_EXPECT(t, sets == 1 && last_set == -15);
    KT_EXPECT_EQ(t, sys.write("class/power_supply/ktusb/online", "0"), static_cast<long>(-EACCES));
    KT_EXPECT_EQ(t, sets, 1);
    usb.online = 0;
    power_supply_changed(&usb.psy);
    flush_scheduled_work();
    KT_EXPECT_EQ(t, lamp.hw, 0u);
    power_supply_unregister(&usb.psy);
    led_classdev_unregister(&lamp.cdev);
}
