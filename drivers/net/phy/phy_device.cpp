// PHY devices: identification over MDIO, creation and registration on the
// bus with the board's fix-ups, binding of PHY drivers, hardware
// initialisation, suspend and resume, and start-up of the PHY library.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/ethtool.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/kmod.h>
#include <ulvek/list.h>
#include <ulvek/module.h>
#include <ulvek/netdevice.h>
#include <ulvek/phy.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "phy_internal.h"

namespace {

struct phy_fixup {
    list_link list;
    char bus_id[20];
    u32 phy_uid;
    u32 phy_uid_mask;
    int (*run)(phy_device* phydev);
};

DEFINE_MUTEX(phy_fixup_lock);  // guards: phy_fixup_list
list_link phy_fixup_list = LIST_HEAD_INIT(phy_fixup_list);

constexpr const char* kMatchAnyPhy = "MATCH ANY PHY";
// An identifier whose low 29 bits are all ones: nothing answered.
constexpr u32 kNoPhy = 0x1fffffff;

void phy_device_release(device* dev) { kfree(to_phy_device(dev)); }

// Runs every fix-up that applies to the PHY, in registration order.
int phy_scan_fixups(phy_device* phydev) {
    mutex_guard g(&phy_fixup_lock);
    phy_fixup* f;
    list_for_each_entry(f, &phy_fixup_list, list) {
        if (strcmp(f->bus_id, dev_name(&phydev->dev)) != 0 && strcmp(f->bus_id, kMatchAnyPhy) != 0) continue;
        if ((f->phy_uid & f->phy_uid_mask) != (phydev->phy_id & f->phy_uid_mask) && f->phy_uid != 0xffffffff)
            continue;
        int err = f->run(phydev);
        if (err < 0) return err;
        phydev->has_fixups = true;
    }
    return 0;
}

int get_phy_c22_id(mii_bus* bus, int addr, u32* phy_id) {
    int hi = mdiobus_read(bus, addr, MII_PHYSID1);
    if (hi < 0) return -EIO;
    int lo = mdiobus_read(bus, addr, MII_PHYSID2);
    if (lo < 0) return -EIO;
    *phy_id = u32(hi & 0xffff) << 16 | u32(lo & 0xffff);
    return 0;
}

constexpr u32 c45_reg(int devad, int reg) { return 1u << 30 | u32(devad) << 16 | u32(reg); }

int get_phy_c45_ids(mii_bus* bus, int addr, u32* phy_id, u32* devs, u32* ids) {
    *devs = 0;
    for (int n = 1; n < 8 && *devs == 0; ++n) {
        int hi = mdiobus_read(bus, addr, c45_reg(n, 6));
        if (hi < 0) return -EIO;
        int lo = mdiobus_read(bus, addr, c45_reg(n, 5));
        if (lo < 0) return -EIO;
        *devs = u32(hi & 0xffff) << 16 | u32(lo & 0xffff);
        if ((*devs & kNoPhy) == kNoPhy) {
            *phy_id = 0xffffffff;
            return 0;
        }
    }
    for (int n = 1; n < 8; ++n) {
        if (!(*devs & (1u << n))) continue;
        int hi = mdiobus_read(bus, addr, c45_reg(n, MII_PHYSID1));
        if (hi < 0) return -EIO;
        int lo = mdiobus_read(bus, addr, c45_reg(n, MII_PHYSID2));
        if (lo < 0) return -EIO;
        ids[n] = u32(hi & 0xffff) << 16 | u32(lo & 0xffff);
    }
    *phy_id = 0;
    return 0;
}

int phy_probe(device* dev) {
    phy_device* phydev = to_phy_device(dev);
    phy_driver* drv = to_phy_driver(dev->driver);
    phydev->drv = drv;
    // Without a line of its own the PHY can only be polled.
    if (!(drv->flags & PHY_HAS_INTERRUPT) && phydev->irq > 0) phydev->irq = PHY_POLL;
    phydev->is_internal = drv->flags & PHY_IS_INTERNAL;
    mutex_guard g(&phydev->lock);
    phydev->supported = drv->features;
    phydev->advertising = drv->features;
    phydev->state = PHY_READY;
    return drv->probe ? drv->probe(phydev) : 0;
}

// The PHY device named "<bus id>:<address>" on the MDIO bus type.
phy_device* phy_by_name(const char* bus_id) {
    device* d = bus_find_device_by_name(&mdio_bus_type, nullptr, bus_id);
    if (!d) {
        pr_err("libphy: PHY %s not found\n", bus_id);
        return static_cast<phy_device*>(ERR_PTR(-ENODEV));
    }
    put_device(d);  // the bus holds the PHY while it is registered
    return to_phy_device(d);
}

int phy_remove(device* dev) {
    phy_device* phydev = to_phy_device(dev);
    {
        mutex_guard g(&phydev->lock);
        phydev->state = PHY_DOWN;
    }
    if (phydev->drv && phydev->drv->remove) phydev->drv->remove(phydev);
    phydev->drv = nullptr;
    return 0;
}

}  // namespace

extern "C" {

phy_device* phy_device_create(mii_bus* bus, int addr, u32 phy_id, bool is_c45, const u32* c45_ids) {
    auto* dev = static_cast<phy_device*>(kzalloc(sizeof(phy_device), gfp_kernel));
    if (!dev) return static_cast<phy_device*>(ERR_PTR(-ENOMEM));
    dev->speed = 0;
    dev->duplex = -1;
    dev->link = 1;
    dev->interface = PHY_INTERFACE_MODE_GMII;
    dev->autoneg = 1;  // AUTONEG_ENABLE
    dev->is_c45 = is_c45;
    dev->addr = addr;
    dev->phy_id = phy_id;
    if (c45_ids) memcpy(dev->c45_device_ids, c45_ids, sizeof dev->c45_device_ids);
    dev->bus = bus;
    dev->state = PHY_DOWN;
    // A bus table entry nobody filled (0) is no interrupt line: the
    // PHY is polled until its MAC driver says otherwise.
    dev->irq = bus->irq && bus->irq[addr] != 0 ? bus->irq[addr] : PHY_POLL;
    mutex_init(&dev->lock);
    phy_init_work(dev);
    // A driver module for this identifier may be loaded on demand; its
    // alias spells the identifier out bit by bit, highest first.
    char alias[5 + 32 + 1] = "mdio:";
    for (int bit = 31; bit >= 0; --bit) alias[5 + 31 - bit] = (phy_id >> bit) & 1 ? '1' : '0';
    alias[5 + 32] = '\0';
    request_module_nowait("%s", alias);
    device_initialize(&dev->dev);
    dev->dev.parent = bus->parent;
    dev->dev.bus = &mdio_bus_type;
    dev->dev.release = phy_device_release;
    if (dev_set_name(&dev->dev, "%s:%02x", bus->id, addr)) {
        put_device(&dev->dev);
        return static_cast<phy_device*>(ERR_PTR(-ENOMEM));
    }
    return dev;
}
EXPORT_SYMBOL(phy_device_create);

phy_device* get_phy_device(mii_bus* bus, int addr, bool is_c45) {
    u32 phy_id = 0, devs = 0, ids[8] = {};
    int r = is_c45 ? get_phy_c45_ids(bus, addr, &phy_id, &devs, ids) : get_phy_c22_id(bus, addr, &phy_id);
    if (r) return static_cast<phy_device*>(ERR_PTR(r));
    if ((phy_id & kNoPhy) == kNoPhy) return nullptr;
    phy_device* dev = phy_device_create(bus, addr, phy_id, is_c45, is_c45 ? ids : nullptr);
    if (!IS_ERR(dev)) dev->c45_devices_in_package = devs;
    return dev;
}
EXPORT_SYMBOL(get_phy_device);

int phy_device_register(phy_device* phydev) {
    mii_bus* bus = phydev->bus;
    if (bus->phy_map[phydev->addr]) return -EINVAL;
    bus->phy_map[phydev->addr] = phydev;
    int err = phy_scan_fixups(phydev);
    if (err) {
        pr_err("libphy: PHY %d failed to initialize\n", phydev->addr);
    } else {
        err = device_add(&phydev->dev);
        if (err) pr_err("libphy: PHY %d failed to add\n", phydev->addr);
    }
    if (err) bus->phy_map[phydev->addr] = nullptr;
    return err;
}
EXPORT_SYMBOL(phy_device_register);

void phy_device_remove(phy_device* phydev) {
    phydev->bus->phy_map[phydev->addr] = nullptr;
    device_del(&phydev->dev);
}

void phy_device_free(phy_device* phydev) { put_device(&phydev->dev); }
EXPORT_SYMBOL(phy_device_free);

phy_device* phy_find_first(mii_bus* bus) {
    for (phy_device* p : bus->phy_map)
        if (p) return p;
    return nullptr;
}
EXPORT_SYMBOL(phy_find_first);

int phy_register_fixup(const char* bus_id, u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device*)) {
    auto* f = static_cast<phy_fixup*>(kzalloc(sizeof(phy_fixup), gfp_kernel));
    if (!f) return -ENOMEM;
    strlcpy(f->bus_id, bus_id, sizeof f->bus_id);
    f->phy_uid = phy_uid;
    f->phy_uid_mask = phy_uid_mask;
    f->run = run;
    mutex_guard g(&phy_fixup_lock);
    list_add_tail(&f->list, &phy_fixup_list);
    return 0;
}
EXPORT_SYMBOL(phy_register_fixup);

int phy_register_fixup_for_uid(u32 phy_uid, u32 phy_uid_mask, int (*run)(phy_device*)) {
    return phy_register_fixup(kMatchAnyPhy, phy_uid, phy_uid_mask, run);
}
EXPORT_SYMBOL(phy_register_fixup_for_uid);

int phy_register_fixup_for_id(const char* bus_id, int (*run)(phy_device*)) {
    return phy_register_fixup(bus_id, 0xffffffff, 0xffffffff, run);
}
EXPORT_SYMBOL(phy_register_fixup_for_id);

int phy_driver_register(phy_driver* drv) {
    drv->driver.name = drv->name;
    drv->driver.bus = &mdio_bus_type;
    drv->driver.probe = phy_probe;
    drv->driver.remove = phy_remove;
    int err = driver_register(&drv->driver);
    if (err) pr_err("libphy: %s: Error %d in registering driver\n", drv->name, err);
    return err;
}
EXPORT_SYMBOL(phy_driver_register);

int phy_drivers_register(phy_driver* drv, int n) {
    for (int i = 0; i < n; ++i) {
        int err = phy_driver_register(&drv[i]);
        if (err) {
            while (i-- > 0) phy_driver_unregister(&drv[i]);
            return err;
        }
    }
    return 0;
}
EXPORT_SYMBOL(phy_drivers_register);

void phy_driver_unregister(phy_driver* drv) { driver_unregister(&drv->driver); }
EXPORT_SYMBOL(phy_driver_unregister);

void phy_drivers_unregister(phy_driver* drv, int n) {
    for (int i = 0; i < n; ++i) phy_driver_unregister(&drv[i]);
}
EXPORT_SYMBOL(phy_drivers_unregister);

int phy_init_hw(phy_device* phydev) {
    if (!phydev->drv || !phydev->drv->config_init) return 0;
    int ret = phydev->drv->soft_reset ? phydev->drv->soft_reset(phydev) : genphy_soft_reset(phydev);
    if (ret < 0) return ret;
    ret = phy_scan_fixups(phydev);
    if (ret < 0) return ret;
    return phydev->drv->config_init(phydev);
}
EXPORT_SYMBOL(phy_init_hw);

int phy_attach_direct(net_device* dev, phy_device* phydev, u32 flags, int interface) {
    device* d = &phydev->dev;
    // A PHY no driver claimed gets the generic one for as long as it is
    // attached.
    if (!d->driver) {
        d->driver = &genphy_driver[phydev->is_c45 ? 1 : 0].driver;
        int err = d->driver->probe(d);
        if (err >= 0) err = device_bind_driver(d);
        if (err) {
            d->driver = nullptr;
            phydev->drv = nullptr;
            return err;
        }
    }
    if (phydev->attached_dev) {
        netdev_err(dev, "PHY already attached\n");
        return -EBUSY;
    }
    // The bus's driver must stay while the PHY is in use.
    if (!try_module_get(phydev->bus->owner)) {
        netdev_err(dev, "failed to get the bus module\n");
        return -EIO;
    }
    phydev->attached_dev = dev;
    dev->phydev = phydev;
    phydev->dev_flags = flags;
    phydev->interface = interface;
    phydev->state = PHY_READY;
    int err = phy_init_hw(phydev);
    if (err) {
        phy_detach(phydev);
        return err;
    }
    phy_resume(phydev);
    return 0;
}
EXPORT_SYMBOL(phy_attach_direct);

phy_device* phy_attach(net_device* dev, const char* bus_id, int interface) {
    phy_device* phydev = phy_by_name(bus_id);
    if (IS_ERR(phydev)) return phydev;
    int err = phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
    return err ? static_cast<phy_device*>(ERR_PTR(err)) : phydev;
}
EXPORT_SYMBOL(phy_attach);

int phy_connect_direct(net_device* dev, phy_device* phydev, void (*handler)(net_device*), int interface) {
    int err = phy_attach_direct(dev, phydev, phydev->dev_flags, interface);
    if (err) return err;
    phydev->adjust_link = handler;
    phy_start_machine(phydev);
    if (phydev->irq > 0) phy_start_interrupts(phydev);
    return 0;
}
EXPORT_SYMBOL(phy_connect_direct);

phy_device* phy_connect(net_device* dev, const char* bus_id, void (*handler)(net_device*), int interface) {
    phy_device* phydev = phy_by_name(bus_id);
    if (IS_ERR(phydev)) return phydev;
    int err = phy_connect_direct(dev, phydev, handler, interface);
    return err ? static_cast<phy_device*>(ERR_PTR(err)) : phydev;
}
EXPORT_SYMBOL(phy_connect);

void phy_detach(phy_device* phydev) {
    module_put(phydev->bus->owner);
    phydev->attached_dev->phydev = nullptr;
    phydev->attached_dev = nullptr;
    phy_suspend(phydev);
    // A generic binding lasts only while attached: a real driver may
    // come later.
    for (phy_driver& g : genphy_driver) {
        if (phydev->dev.driver == &g.driver) {
            device_release_driver(&phydev->dev);
            break;
        }
    }
}
EXPORT_SYMBOL(phy_detach);

void phy_disconnect(phy_device* phydev) {
    if (phydev->irq > 0) phy_stop_interrupts(phydev);
    phy_stop_machine(phydev);
    phydev->adjust_link = nullptr;
    phy_detach(phydev);
}
EXPORT_SYMBOL(phy_disconnect);

int phy_suspend(phy_device* phydev) {
    phy_driver* drv = phydev->drv;
    if (!drv) return 0;
    // A PHY armed to wake the system stays powered.
    ethtool_wolinfo wol = {};
    phy_ethtool_get_wol(phydev, &wol);
    if (wol.wolopts) return -EBUSY;
    if (!drv->suspend) return 0;
    int ret = drv->suspend(phydev);
    if (!ret) phydev->suspended = true;
    return ret;
}
EXPORT_SYMBOL(phy_suspend);

int phy_resume(phy_device* phydev) {
    phy_driver* drv = phydev->drv;
    if (!drv || !drv->resume) return 0;
    int ret = drv->resume(phydev);
    if (!ret) phydev->suspended = false;
    return ret;
}
EXPORT_SYMBOL(phy_resume);

}  // extern "C"

namespace {

int phy_init() {
    int rc = mdio_bus_init();
    if (rc) return rc;
    rc = phy_drivers_register(genphy_driver, 2);
    if (rc) mdio_bus_exit();
    return rc;
}
subsys_initcall(phy_init);

}  // namespace
