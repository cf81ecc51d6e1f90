// The power-supply class: batteries, mains and USB sources described by
// their properties, shown under /sys/class/power_supply, announced by
// uevents and notifiers, and followed by LED triggers.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/workqueue.h>

struct device;
struct led_trigger;
struct notifier;

enum power_supply_property : int {
    POWER_SUPPLY_PROP_STATUS = 0,
    POWER_SUPPLY_PROP_CHARGE_TYPE,
    POWER_SUPPLY_PROP_HEALTH,
    POWER_SUPPLY_PROP_PRESENT,
    POWER_SUPPLY_PROP_ONLINE,
    POWER_SUPPLY_PROP_AUTHENTIC,
    POWER_SUPPLY_PROP_TECHNOLOGY,
    POWER_SUPPLY_PROP_CAPACITY = 42,
    POWER_SUPPLY_PROP_CAPACITY_LEVEL = 45,
    POWER_SUPPLY_PROP_TYPE = 58,
    POWER_SUPPLY_PROP_SCOPE = 59,
    POWER_SUPPLY_PROP_MODEL_NAME = 62,  // this one and those after it are texts
    POWER_SUPPLY_PROP_MANUFACTURER = 63,
    POWER_SUPPLY_PROP_SERIAL_NUMBER = 64,
    POWER_SUPPLY_PROP_COUNT = 65,
};

enum power_supply_type : int {
    POWER_SUPPLY_TYPE_UNKNOWN = 0,
    POWER_SUPPLY_TYPE_BATTERY,
    POWER_SUPPLY_TYPE_UPS,
    POWER_SUPPLY_TYPE_MAINS,
    POWER_SUPPLY_TYPE_USB,
    POWER_SUPPLY_TYPE_USB_DCP,
    POWER_SUPPLY_TYPE_USB_CDP,
    POWER_SUPPLY_TYPE_USB_ACA,
};

enum power_supply_status : int {
    POWER_SUPPLY_STATUS_UNKNOWN = 0,
    POWER_SUPPLY_STATUS_CHARGING,
    POWER_SUPPLY_STATUS_DISCHARGING,
    POWER_SUPPLY_STATUS_NOT_CHARGING,
    POWER_SUPPLY_STATUS_FULL,
};

union power_supply_propval {
    int intval;
    const char* strval;
};

struct power_supply {
    const char* name;
    power_supply_type type;
    const power_supply_property* properties;
    size_t num_properties;
    char** supplied_to;
    size_t num_supplicants;
    char** supplied_from;
    size_t num_supplies;
    int (*get_property)(power_supply* psy, power_supply_property psp, power_supply_propval* val);
    int (*set_property)(power_supply* psy, power_supply_property psp, const power_supply_propval* val);
    int (*property_is_writeable)(power_supply* psy, power_supply_property psp);
    void (*external_power_changed)(power_supply* psy);
    void (*set_charged)(power_supply* psy);

    device* dev;
    work_item changed_work;
    spinlock changed_lock;  // guards: changed
    bool changed;
    led_trigger* charging_full_trig;
    char* charging_full_trig_name;
    led_trigger* charging_trig;
    char* charging_trig_name;
    led_trigger* full_trig;
    char* full_trig_name;
    led_trigger* online_trig;
    char* online_trig_name;
    led_trigger* charging_blink_full_solid_trig;
    char* charging_blink_full_solid_trig_name;
};

extern "C" {
__must_check int power_supply_register(device* parent, power_supply* psy);
__must_check int power_supply_register_no_ws(device* parent, power_supply* psy);
void power_supply_unregister(power_supply* psy);
void power_supply_changed(power_supply* psy);
int power_supply_am_i_supplied(power_supply* psy);
int power_supply_is_system_supplied();
power_supply* power_supply_get_by_name(const char* name);
__must_check int power_supply_powers(power_supply* psy, device* dev);
int power_supply_set_battery_charged(power_supply* psy);
int power_supply_reg_notifier(notifier* nb);
void power_supply_unreg_notifier(notifier* nb);
}
