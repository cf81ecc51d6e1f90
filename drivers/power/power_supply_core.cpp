// The power-supply class: registration, change work that tells dependent
// supplies, LED triggers, notifier users and user space, and the queries
// over all supplies.
#include <ulvek/device.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/init.h>
#include <ulvek/kobject.h>
#include <ulvek/notifier.h>
#include <ulvek/pm.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sysfs.h>

#include "power_supply.h"

namespace {

constinit class_* power_supply_class;
constinit atomic_notifier_chain power_supply_notifier = ATOMIC_NOTIFIER_INIT;

const attribute_group* power_supply_attr_groups[] = {&power_supply_attr_group, nullptr};

void power_supply_dev_release(device* dev) { kfree(dev); }

const device_type power_supply_dev_type = {
    .name = nullptr,
    .groups = power_supply_attr_groups,
};

power_supply* psy_of(device* dev) { return static_cast<power_supply*>(dev_get_drvdata(dev)); }

bool names_match(char** names, size_t n, const char* name) {
    if (!name) return false;
    for (size_t i = 0; i < n; i++)
        if (!strcmp(names[i], name)) return true;
    return false;
}

bool __power_supply_is_supplied_by(power_supply* supplier, power_supply* supply) {
    if (!supply->supplied_from && !supplier->supplied_to) return false;
    if (supply->supplied_from) return names_match(supply->supplied_from, supply->num_supplies, supplier->name);
    return names_match(supplier->supplied_to, supplier->num_supplicants, supply->name);
}

int tell_supplied(device* dev, void* data) {
    auto* supplier = static_cast<power_supply*>(data);
    power_supply* psy = psy_of(dev);
    if (__power_supply_is_supplied_by(supplier, psy) && psy->external_power_changed) psy->external_power_changed(psy);
    return 0;
}

void power_supply_changed_work(work_item* w) {
    auto* psy = container_of(w, power_supply, changed_work);
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    // A change signalled while this runs makes it go round again.
    while (psy->changed) {
        psy->changed = false;
        spin_unlock_irqrestore(&psy->changed_lock, flags);
        ignore_result(class_for_each_device(power_supply_class, nullptr, psy, tell_supplied));
        power_supply_update_leds(psy);
        atomic_notifier_call_chain(&power_supply_notifier, 0, psy);
        ignore_result(kobject_uevent(&psy->dev->kobj, KOBJ_CHANGE));
        spin_lock_irqsave(&psy->changed_lock, flags);
    }
    pm_relax(psy->dev);
    spin_unlock_irqrestore(&psy->changed_lock, flags);
}

int __power_supply_register(device* parent, power_supply* psy, bool ws) {
    auto* dev = static_cast<device*>(kzalloc(sizeof(device), GFP_KERNEL));
    if (!dev) return -ENOMEM;
    device_initialize(dev);
    dev->class_ = power_supply_class;
    dev->type = &power_supply_dev_type;
    dev->parent = parent;
    dev->release = power_supply_dev_release;
    dev_set_drvdata(dev, psy);
    psy->dev = dev;
    int rc = dev_set_name(dev, "%s", psy->name);
    if (rc) goto put;
    INIT_WORK(&psy->changed_work, power_supply_changed_work);
    spin_lock_init(&psy->changed_lock);
    ignore_result(device_init_wakeup(dev, ws));
    rc = device_add(dev);
    if (rc) goto put;
    rc = power_supply_create_triggers(psy);
    if (rc) {
        device_del(dev);
        goto put;
    }
    power_supply_changed(psy);
    return 0;
put:
    psy->dev = nullptr;
    put_device(dev);
    return rc;
}

int match_name(device* dev, const void* data) {
    return !strcmp(psy_of(dev)->name, static_cast<const char*>(data));
}

struct supplied_query {
    power_supply* psy;
    int online;
};

int first_online_supplier(device* dev, void* data) {
    auto* q = static_cast<supplied_query*>(data);
    power_supply* supplier = psy_of(dev);
    if (!__power_supply_is_supplied_by(supplier, q->psy)) return 0;
    power_supply_propval v = {};
    if (supplier->get_property(supplier, POWER_SUPPLY_PROP_ONLINE, &v) == 0 && v.intval) {
        q->online = v.intval;
        return 1;
    }
    return 0;
}

struct system_query {
    int count;
    int online;
};

int first_online_source(device* dev, void* data) {
    auto* q = static_cast<system_query*>(data);
    power_supply* psy = psy_of(dev);
    q->count++;
    if (psy->type == POWER_SUPPLY_TYPE_BATTERY) return 0;
    power_supply_propval v = {};
    if (psy->get_property(psy, POWER_SUPPLY_PROP_ONLINE, &v) == 0 && v.intval) {
        q->online = v.intval;
        return 1;
    }
    return 0;
}

int __init power_supply_class_init() {
    class_* c = class_create(nullptr, "power_supply");
    if (IS_ERR(c)) return static_cast<int>(PTR_ERR(c));
    c->dev_uevent = power_supply_uevent;
    power_supply_class = c;
    return 0;
}
subsys_initcall(power_supply_class_init);

}  // namespace

int power_supply_register(device* parent, power_supply* psy) { return __power_supply_register(parent, psy, true); }
int power_supply_register_no_ws(device* parent, power_supply* psy) { return __power_supply_register(parent, psy, false); }

void power_supply_unregister(power_supply* psy) {
    ignore_result(cancel_work_sync(&psy->changed_work));
    sysfs_remove_link(&psy->dev->kobj, "powers");
    power_supply_remove_triggers(psy);
    ignore_result(device_init_wakeup(psy->dev, false));
    device_unregister(psy->dev);
}

void power_supply_changed(power_supply* psy) {
    unsigned long flags;
    spin_lock_irqsave(&psy->changed_lock, flags);
    psy->changed = true;
    pm_stay_awake(psy->dev);
    spin_unlock_irqrestore(&psy->changed_lock, flags);
    schedule_work(&psy->changed_work);
}

int power_supply_am_i_supplied(power_supply* psy) {
    supplied_query q = {psy, 0};
    ignore_result(class_for_each_device(power_supply_class, nullptr, &q, first_online_supplier));
    return q.online;
}

int power_supply_is_system_supplied() {
    system_query q = {0, 0};
    ignore_result(class_for_each_device(power_supply_class, nullptr, &q, first_online_source));
    if (q.online) return q.online;
    return q.count ? 0 : 1;
}

power_supply* power_supply_get_by_name(const char* name) {
    device* dev = class_find_device(power_supply_class, nullptr, name, match_name);
    if (!dev) return nullptr;
    power_supply* psy = psy_of(dev);
    put_device(dev);
    return psy;
}

int power_supply_powers(power_supply* psy, device* dev) {
    return sysfs_create_link(&psy->dev->kobj, &dev->kobj, "powers");
}

int power_supply_set_battery_charged(power_supply* psy) {
    if (psy->type == POWER_SUPPLY_TYPE_BATTERY && psy->set_charged) {
        psy->set_charged(psy);
        return 0;
    }
    return -EINVAL;
}

int power_supply_reg_notifier(notifier* nb) {
    return atomic_notifier_chain_register(&power_supply_notifier, nb);
}

void power_supply_unreg_notifier(notifier* nb) {
    ignore_result(atomic_notifier_chain_unregister(&power_supply_notifier, nb));
}
