// LED triggers that follow a supply: charging and full states of a
// battery, the online state of any other source.
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/leds.h>
#include <ulvek/slab.h>

#include "power_supply.h"

namespace {

struct trig_slot {
    led_trigger* power_supply::*trig;
    char* power_supply::*name;
    const char* suffix;
};

constexpr trig_slot battery_slots[] = {
    {&power_supply::charging_full_trig, &power_supply::charging_full_trig_name, "charging-or-full"},
    {&power_supply::charging_trig, &power_supply::charging_trig_name, "charging"},
    {&power_supply::full_trig, &power_supply::full_trig_name, "full"},
    {&power_supply::charging_blink_full_solid_trig, &power_supply::charging_blink_full_solid_trig_name,
     "charging-blink-full-solid"},
};
constexpr trig_slot online_slots[] = {
    {&power_supply::online_trig, &power_supply::online_trig_name, "online"},
};

template <size_t N>
int create(power_supply* psy, const trig_slot (&slots)[N]) {
    for (size_t i = 0; i < N; i++) {
        char* name = kasprintf(GFP_KERNEL, "%s-%s", psy->name, slots[i].suffix);
        if (!name) {
            for (size_t j = 0; j < i; j++) {
                led_trigger_unregister_simple(psy->*slots[j].trig);
                kfree(psy->*slots[j].name);
                psy->*slots[j].trig = nullptr;
                psy->*slots[j].name = nullptr;
            }
            return -ENOMEM;
        }
        psy->*slots[i].name = name;
        led_trigger_register_simple(name, &(psy->*slots[i].trig));
    }
    return 0;
}

template <size_t N>
void remove(power_supply* psy, const trig_slot (&slots)[N]) {
    for (const trig_slot& s : slots) {
        led_trigger_unregister_simple(psy->*s.trig);
        kfree(psy->*s.name);
        psy->*s.trig = nullptr;
        psy->*s.name = nullptr;
    }
}

bool is_battery(const power_supply* psy) { return psy->type == POWER_SUPPLY_TYPE_BATTERY; }

}  // namespace

int power_supply_create_triggers(power_supply* psy) {
    return is_battery(psy) ? create(psy, battery_slots) : create(psy, online_slots);
}

void power_supply_remove_triggers(power_supply* psy) {
    if (is_battery(psy))
        remove(psy, battery_slots);
    else
        remove(psy, online_slots);
}

void power_supply_update_leds(power_supply* psy) {
    power_supply_propval v = {};
    if (!is_battery(psy)) {
        if (psy->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &v)) return;
        led_trigger_event(psy->online_trig, v.intval ? LED_FULL : LED_OFF);
        return;
    }
    if (psy->get_property(psy, POWER_SUPPLY_PROP_STATUS, &v)) return;
    switch (v.intval) {
        case POWER_SUPPLY_STATUS_FULL:
            led_trigger_event(psy->charging_full_trig, LED_FULL);
            led_trigger_event(psy->charging_trig, LED_OFF);
            led_trigger_event(psy->full_trig, LED_FULL);
            led_trigger_event(psy->charging_blink_full_solid_trig, LED_FULL);
            break;
        case POWER_SUPPLY_STATUS_CHARGING: {
            led_trigger_event(psy->charging_full_trig, LED_FULL);
            led_trigger_event(psy->charging_trig, LED_FULL);
            led_trigger_event(psy->full_trig, LED_OFF);
            unsigned long on = 0, off = 0;  // the LED's default rate
            led_trigger_blink(psy->charging_blink_full_solid_trig, &on, &off);
            break;
        }
        default:
            led_trigger_event(psy->charging_full_trig, LED_OFF);
            led_trigger_event(psy->charging_trig, LED_OFF);
            led_trigger_event(psy->full_trig, LED_OFF);
            led_trigger_event(psy->charging_blink_full_solid_trig, LED_OFF);
            break;
    }
}
