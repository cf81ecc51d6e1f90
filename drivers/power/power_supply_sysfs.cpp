// Power-supply attributes: one file per listed property (text tables for
// the enumerated ones), "type" always, and the uevent that carries every
// property as POWER_SUPPLY_<NAME>=<text>.
#include <asm/page.h>
#include <ulvek/ctype.h>
#include <ulvek/device.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/kobject.h>
#include <ulvek/kstrtox.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

#include "power_supply.h"

namespace {

constexpr const char* status_text[] = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
constexpr const char* charge_type_text[] = {"Unknown", "N/A", "Trickle", "Fast"};
constexpr const char* health_text[] = {"Unknown", "Good", "Overheat", "Dead", "Over voltage",
                                       "Unspecified failure", "Cold", "Watchdog timer expire",
                                       "Safety timer expire"};
constexpr const char* technology_text[] = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn"};
constexpr const char* capacity_level_text[] = {"Unknown", "Critical", "Low", "Normal", "High", "Full"};
constexpr const char* type_text[] = {"Unknown", "Battery", "UPS", "Mains", "USB", "USB_DCP", "USB_CDP", "USB_ACA"};
constexpr const char* scope_text[] = {"Unknown", "System", "Device"};

struct text_table {
    const char* const* texts;
    int count;
};

template <size_t N>
constexpr text_table table(const char* const (&t)[N]) {
    return {t, static_cast<int>(N)};
}

// The table of an enumerated property, or none.
text_table texts_of(int psp) {
    switch (psp) {
        case POWER_SUPPLY_PROP_STATUS: return table(status_text);
        case POWER_SUPPLY_PROP_CHARGE_TYPE: return table(charge_type_text);
        case POWER_SUPPLY_PROP_HEALTH: return table(health_text);
        case POWER_SUPPLY_PROP_TECHNOLOGY: return table(technology_text);
        case POWER_SUPPLY_PROP_CAPACITY_LEVEL: return table(capacity_level_text);
        case POWER_SUPPLY_PROP_TYPE: return table(type_text);
        case POWER_SUPPLY_PROP_SCOPE: return table(scope_text);
        default: return {nullptr, 0};
    }
}

long power_supply_show_property(device* dev, device_attr* attr, char* buf);
long power_supply_store_property(device* dev, device_attr* attr, const char* buf, size_t count);

#define PSY_ATTR(name) {{#name, 0444}, power_supply_show_property, power_supply_store_property}

// Indexed by property number.
device_attr power_supply_attrs[POWER_SUPPLY_PROP_COUNT] = {
    PSY_ATTR(status), PSY_ATTR(charge_type), PSY_ATTR(health), PSY_ATTR(present), PSY_ATTR(online),
    PSY_ATTR(authentic), PSY_ATTR(technology), PSY_ATTR(cycle_count), PSY_ATTR(voltage_max),
    PSY_ATTR(voltage_min), PSY_ATTR(voltage_max_design), PSY_ATTR(voltage_min_design), PSY_ATTR(voltage_now),
    PSY_ATTR(voltage_avg), PSY_ATTR(voltage_ocv), PSY_ATTR(voltage_boot), PSY_ATTR(current_max),
    PSY_ATTR(current_now), PSY_ATTR(current_avg), PSY_ATTR(current_boot), PSY_ATTR(power_now),
    PSY_ATTR(power_avg), PSY_ATTR(charge_full_design), PSY_ATTR(charge_empty_design), PSY_ATTR(charge_full),
    PSY_ATTR(charge_empty), PSY_ATTR(charge_now), PSY_ATTR(charge_avg), PSY_ATTR(charge_counter),
    PSY_ATTR(constant_charge_current), PSY_ATTR(constant_charge_current_max), PSY_ATTR(constant_charge_voltage),
    PSY_ATTR(constant_charge_voltage_max), PSY_ATTR(charge_control_limit), PSY_ATTR(charge_control_limit_max),
    PSY_ATTR(input_current_limit), PSY_ATTR(energy_full_design), PSY_ATTR(energy_empty_design),
    PSY_ATTR(energy_full), PSY_ATTR(energy_empty), PSY_ATTR(energy_now), PSY_ATTR(energy_avg),
    PSY_ATTR(capacity), PSY_ATTR(capacity_alert_min), PSY_ATTR(capacity_alert_max), PSY_ATTR(capacity_level),
    PSY_ATTR(temp), PSY_ATTR(temp_max), PSY_ATTR(temp_min), PSY_ATTR(temp_alert_min), PSY_ATTR(temp_alert_max),
    PSY_ATTR(temp_ambient), PSY_ATTR(temp_ambient_alert_min), PSY_ATTR(temp_ambient_alert_max),
    PSY_ATTR(time_to_empty_now), PSY_ATTR(time_to_empty_avg), PSY_ATTR(time_to_full_now),
    PSY_ATTR(time_to_full_avg), PSY_ATTR(type), PSY_ATTR(scope), PSY_ATTR(charge_term_current),
    PSY_ATTR(calibrate), PSY_ATTR(model_name), PSY_ATTR(manufacturer), PSY_ATTR(serial_number),
};


// One pointer per property and the terminating null.
attribute* power_supply_attr_ptrs[POWER_SUPPLY_PROP_COUNT + 1] = {
#define P(i) &power_supply_attrs[i].attr
    P(0),  P(1),  P(2),  P(3),  P(4),  P(5),  P(6),  P(7),  P(8),  P(9),  P(10), P(11), P(12),
    P(13), P(14), P(15), P(16), P(17), P(18), P(19), P(20), P(21), P(22), P(23), P(24), P(25),
    P(26), P(27), P(28), P(29), P(30), P(31), P(32), P(33), P(34), P(35), P(36), P(37), P(38),
    P(39), P(40), P(41), P(42), P(43), P(44), P(45), P(46), P(47), P(48), P(49), P(50), P(51),
    P(52), P(53), P(54), P(55), P(56), P(57), P(58), P(59), P(60), P(61), P(62), P(63), P(64),
#undef P
    nullptr,
};
static_assert(sizeof(power_supply_attrs) / sizeof(power_supply_attrs[0]) == POWER_SUPPLY_PROP_COUNT);

power_supply* psy_of(device* dev) { return static_cast<power_supply*>(dev_get_drvdata(dev)); }
int psp_of(device_attr* attr) { return static_cast<int>(attr - power_supply_attrs); }

long power_supply_show_property(device* dev, device_attr* attr, char* buf) {
    power_supply* psy = psy_of(dev);
    int psp = psp_of(attr);
    power_supply_propval value = {};
    if (psp == POWER_SUPPLY_PROP_TYPE) {
        value.intval = psy->type;
    } else if (int ret = psy->get_property(psy, static_cast<power_supply_property>(psp), &value)) {
        if (ret != -ENODATA && ret != -ENODEV)
            dev_err(dev, "driver failed to report `%s' property: %d\n", attr->attr.name, ret);
        return ret;
    }
    text_table tt = texts_of(psp);
    if (tt.texts) {
        // A driver must report an index inside the table.
        if (value.intval < 0 || value.intval >= tt.count) return -EINVAL;
        return snprintf(buf, PAGE_SIZE, "%s\n", tt.texts[value.intval]);
    }
    if (psp >= POWER_SUPPLY_PROP_MODEL_NAME) return snprintf(buf, PAGE_SIZE, "%s\n", value.strval);
    return snprintf(buf, PAGE_SIZE, "%d\n", value.intval);
}

long power_supply_store_property(device* dev, device_attr* attr, const char* buf, size_t count) {
    power_supply* psy = psy_of(dev);
    long v;
    if (int ret = kstrtol(buf, 10, &v)) return ret;
    if (!psy->set_property) return -EINVAL;
    power_supply_propval value = {};
    value.intval = static_cast<int>(v);
    if (int ret = psy->set_property(psy, static_cast<power_supply_property>(psp_of(attr)), &value)) return ret;
    return static_cast<long>(count);
}

u16 power_supply_attr_is_visible(kobject* kobj, attribute*, int index) {
    power_supply* psy = psy_of(container_of(kobj, device, kobj));
    if (index == POWER_SUPPLY_PROP_TYPE) return 0444;
    for (size_t i = 0; i < psy->num_properties; i++) {
        if (psy->properties[i] != index) continue;
        if (psy->property_is_writeable && psy->property_is_writeable(psy, psy->properties[i]) > 0) return 0644;
        return 0444;
    }
    return 0;
}

}  // namespace

const attribute_group power_supply_attr_group = {nullptr, power_supply_attr_is_visible, power_supply_attr_ptrs, nullptr};

int power_supply_uevent(device* dev, kobj_uevent_env* env) {
    power_supply* psy = psy_of(dev);
    if (!psy || !psy->dev) return 0;
    if (int ret = add_uevent_var(env, "POWER_SUPPLY_NAME=%s", psy->name)) return ret;
    auto* page = static_cast<char*>(kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page) return -ENOMEM;
    int ret = 0;
    for (size_t i = 0; i < psy->num_properties && !ret; i++) {
        device_attr* attr = &power_supply_attrs[psy->properties[i]];
        long n = power_supply_show_property(dev, attr, page);
        if (n == -ENODEV || n == -ENODATA) continue;
        if (n < 0) {
            ret = static_cast<int>(n);
            break;
        }
        if (char* nl = strchr(page, '\n')) *nl = '\0';
        char upper[40];
        size_t j = 0;
        for (const char* s = attr->attr.name; *s && j + 1 < sizeof upper; s++) upper[j++] = static_cast<char>(toupper(*s));
        upper[j] = '\0';
        ret = add_uevent_var(env, "POWER_SUPPLY_%s=%s", upper, page);
    }
    kfree(page);
    return ret;
}
