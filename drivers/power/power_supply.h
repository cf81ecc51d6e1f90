// What the power-supply core, its sysfs files and its LED triggers share.
#pragma once

#include <ulvek/power_supply.h>

struct attribute_group;
struct kobj_uevent_env;

extern const attribute_group power_supply_attr_group;
int power_supply_uevent(device* dev, kobj_uevent_env* env);

__must_check int power_supply_create_triggers(power_supply* psy);
void power_supply_remove_triggers(power_supply* psy);
void power_supply_update_leds(power_supply* psy);
