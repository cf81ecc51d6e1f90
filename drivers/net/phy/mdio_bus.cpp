// MDIO buses: allocation, registration with a scan of the 32 addresses,
// serialised register access, the "mdio_bus" bus type that binds PHY
// drivers by identifier, the "mdio_bus" class and the PHY attributes in
// sysfs.
#include <asm/page.h>
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/netdevice.h>
#include <ulvek/phy.h>
#include <ulvek/pm.h>
#include <ulvek/preempt.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

namespace {

// Takes a bus through allocated, registered, unregistered and released, with BUG_ON stopping calls
// made out of order. Registration adds the class device, resets the bus and probes the addresses
// that phy_mask leaves open; removal walks phy_map to undo that. Register access goes through one
// mutex per bus, which the bus's own callbacks therefore run under. The memory of a bus that was
// once registered is freed here, when the last device reference goes, whereas one still in the
// allocated state is freed directly by mdiobus_free.
void mdiobus_release(device* d) {
    mii_bus* bus = container_of(d, mii_bus, dev);
    BUG_ON(bus->state != MDIOBUS_RELEASED && bus->state != MDIOBUS_ALLOCATED);
    kfree(bus);
}

class_ mdio_bus_class = {.name = "mdio_bus", .dev_release = mdiobus_release};

// A driver's own match function overrides the identifier test. Otherwise only bits set in the mask
// count: with mask 0xfffffff0 and driver id 0x00112230, a PHY reading 0x00112237 matches, so one
// driver covers sixteen low-nibble values.
int mdio_bus_match(device* dev, device_driver* drv) {
    phy_device* phydev = to_phy_device(dev);
    phy_driver* pdrv = to_phy_driver(drv);
    if (pdrv->match_phy_device) return pdrv->match_phy_device(phydev);
    return (pdrv->phy_id & pdrv->phy_id_mask) == (phydev->phy_id & pdrv->phy_id_mask);
}

const char* interface_name(int mode) {
    // Indexed by the interface mode's number, so the order must follow the mode enumeration: mode
    // 3 prints "sgmii". Modes below 0 or past the table print "unknown".
    static constexpr const char* kNames[] = {"", "mii", "gmii", "sgmii", "tbi", "rev-mii", "rmii", "rgmii",
                                            "rgmii-id", "rgmii-rxid", "rgmii-txid", "rtbi", "smii", "xgmii",
                                            "moca", "qsgmii"};
    return mode >= 0 && mode < int(ARRAY_SIZE(kNames)) ? kNames[mode] : "unknown";
}

long phy_id_show(device* dev, device_attr*, char* buf) {
    // Padded to eight hex digits, so an id of 0x1234 shows as 0x00001234.
    return snprintf(buf, PAGE_SIZE, "0x%.8lx\n", (unsigned long)to_phy_device(dev)->phy_id);
}
long phy_interface_show(device* dev, device_attr*, char* buf) {
    phy_device* phydev = to_phy_device(dev);
    return snprintf(buf, PAGE_SIZE, "%s\n", phydev->is_internal ? "internal" : interface_name(phydev->interface));
}
long phy_has_fixups_show(device* dev, device_attr*, char* buf) {
    return snprintf(buf, PAGE_SIZE, "%d\n", to_phy_device(dev)->has_fixups);
}
device_attr dev_attr_phy_id = {{"phy_id", 0444}, phy_id_show, nullptr};
device_attr dev_attr_phy_interface = {{"phy_interface", 0444}, phy_interface_show, nullptr};
device_attr dev_attr_phy_has_fixups = {{"phy_has_fixups", 0444}, phy_has_fixups_show, nullptr};
attribute* mdio_dev_attrs[] = {&dev_attr_phy_id.attr, &dev_attr_phy_interface.attr, &dev_attr_phy_has_fixups.attr,
                               nullptr};
const attribute_group mdio_dev_group = {.name = nullptr, .is_visible = nullptr, .attrs = mdio_dev_attrs,
                                        .bin_attrs = nullptr};
const attribute_group* mdio_dev_groups[] = {&mdio_dev_group, nullptr};

// Whether system sleep may power the PHY down: not while it is armed to
// wake the system through its network device; an unattached one only once.
bool mdio_bus_phy_may_suspend(phy_device* phydev) {
    if (!phydev->drv || !phydev->drv->suspend) return false;
    net_device* netdev = phydev->attached_dev;
    if (!netdev) return !phydev->suspended;
    if (netdev->dev.parent && device_may_wakeup(netdev->dev.parent)) return false;
    return !device_may_wakeup(&netdev->dev);
}

int mdio_bus_suspend(device* dev) {
    phy_device* phydev = to_phy_device(dev);
    // The machine would read a PHY that is powered down.
    if (phydev->attached_dev && phydev->adjust_link) phy_stop_machine(phydev);
    return mdio_bus_phy_may_suspend(phydev) ? phy_suspend(phydev) : 0;
}

int mdio_bus_resume(device* dev) {
    phy_device* phydev = to_phy_device(dev);
    // Uses the same test as suspend, so a PHY left powered because it may wake the system is not
    // resumed either. If phy_resume fails, the state machine stays stopped.
    if (mdio_bus_phy_may_suspend(phydev)) {
        int ret = phy_resume(phydev);
        if (ret < 0) return ret;
    }
    if (phydev->attached_dev && phydev->adjust_link) phy_start_machine(phydev);
    return 0;
}

// After hibernation the PHY lost its set-up: redo it and renegotiate.
int mdio_bus_restore(device* dev) {
    phy_device* phydev = to_phy_device(dev);
    if (!phydev->attached_dev) return 0;
    int ret = phy_init_hw(phydev);
    if (ret < 0) return ret;
    // With the link forgotten and the state at PHY_UP, the first machine run calls phy_start_aneg
    // instead of trusting a status from before the power loss.
    phydev->link = 0;
    phydev->state = PHY_UP;
    phy_start_machine(phydev);
    return 0;
}

const dev_pm_ops mdio_bus_pm_ops = {
    .suspend = mdio_bus_suspend,
    .resume = mdio_bus_resume,
    .freeze = mdio_bus_suspend,
    .thaw = mdio_bus_resume,
    .restore = mdio_bus_restore,
};

// The devres block holds only the bus pointer. The same destructor runs whether the device goes
// away or devm_mdiobus_free releases the block early.
void _devm_mdiobus_free(device*, void* res) { mdiobus_free(*static_cast<mii_bus**>(res)); }
int devm_mdiobus_match(device*, void* res, void* data) { return *static_cast<mii_bus**>(res) == data; }

// Unregisters the PHYs the table holds, highest address first.
void remove_phys(mii_bus* bus) {
    for (int i = PHY_MAX_ADDR - 1; i >= 0; --i) {
        phy_device* phydev = bus->phy_map[i];
        if (!phydev) continue;
        phy_device_remove(phydev);
        phy_device_free(phydev);
        // Clearing the slot keeps the freed PHY from being found, or removed a second time,
        // through the table.
        bus->phy_map[i] = nullptr;
    }
}

// Drops the bus device without its class release, which would free the
// bus its caller still owns (a failed registration leaves it allocated).
void drop_bus_device(mii_bus* bus) {
    bus->dev.class_ = nullptr;
    // The driver core warns about a device that has no release function at all, hence an empty
    // one. put_device still frees the name that dev_set_name allocated.
    bus->dev.release = [](device*) {};
    put_device(&bus->dev);
}

}  // namespace

extern "C" {

bus_type mdio_bus_type = {
    .name = "mdio_bus",
    .dev_groups = mdio_dev_groups,
    .match = mdio_bus_match,
    .pm = &mdio_bus_pm_ops,
};
EXPORT_SYMBOL(mdio_bus_type);

// Places optional private data behind the bus in one zeroed allocation, so a single kfree releases
// both. The offset is rounded up to 32: if the bus took 1000 bytes and size were 40, priv would
// start at 1024 and the total be 1064. With size 0, priv stays null for the caller to set.
mii_bus* mdiobus_alloc_size(size_t size) {
    size_t total = sizeof(mii_bus);
    size_t priv_at = 0;
    if (size) {
        priv_at = ALIGN_UP(sizeof(mii_bus), 32);
        total = priv_at + size;
    }
    auto* bus = static_cast<mii_bus*>(kzalloc(total, gfp_kernel));
    if (!bus) return nullptr;
    bus->state = MDIOBUS_ALLOCATED;
    mutex_init(&bus->mdio_lock);
    if (size) bus->priv = reinterpret_cast<char*>(bus) + priv_at;
    return bus;
}
EXPORT_SYMBOL(mdiobus_alloc_size);

mii_bus* devm_mdiobus_alloc_size(device* dev, size_t size) {
    // The devres block is obtained first, so that after the bus exists nothing can fail and leave
    // it without an owner.
    auto** res = static_cast<mii_bus**>(devres_alloc(_devm_mdiobus_free, sizeof(mii_bus*), gfp_kernel));
    if (!res) return nullptr;
    mii_bus* bus = mdiobus_alloc_size(size);
    if (!bus) {
        devres_free(res);
        return nullptr;
    }
    *res = bus;
    devres_add(dev, res);
    return bus;
}
EXPORT_SYMBOL(devm_mdiobus_alloc_size);

void devm_mdiobus_free(device* dev, mii_bus* bus) {
    // Looks up the block whose stored pointer equals bus and runs its destructor. A nonzero result
    // means the device does not manage this bus, and then nothing is freed.
    int rc = devres_release(dev, _devm_mdiobus_free, devm_mdiobus_match, bus);
    WARN_ON(rc);
}
EXPORT_SYMBOL(devm_mdiobus_free);

void mdiobus_free(mii_bus* bus) {
    if (bus->state == MDIOBUS_ALLOCATED) {
        kfree(bus);
        return;
    }
    // A registered bus has to go through mdiobus_unregister first. Its memory may still be
    // referenced through the device, so only the reference is dropped and mdiobus_release frees
    // it.
    BUG_ON(bus->state != MDIOBUS_UNREGISTERED);
    bus->state = MDIOBUS_RELEASED;
    put_device(&bus->dev);
}
EXPORT_SYMBOL(mdiobus_free);

int mdiobus_register(mii_bus* bus) {
    if (!bus || !bus->name || !bus->read || !bus->write) return -EINVAL;
    BUG_ON(bus->state != MDIOBUS_ALLOCATED && bus->state != MDIOBUS_UNREGISTERED);

    device_initialize(&bus->dev);
    bus->dev.parent = bus->parent;
    bus->dev.class_ = &mdio_bus_class;
    bus->dev.groups = nullptr;
    int err = dev_set_name(&bus->dev, "%s", bus->id);
    if (!err) err = device_add(&bus->dev);
    if (err) {
        pr_err("libphy: mii_bus %s failed to register\n", bus->id);
        drop_bus_device(bus);
        return -EINVAL;
    }

    // The reset comes before the scan, so the PHYs are probed in the state it leaves them in.
    if (bus->reset) bus->reset(bus);

    for (int i = 0; i < PHY_MAX_ADDR; ++i) {
        // A set bit excludes its address: a mask of 0xfffffffe probes address 0 only.
        if (bus->phy_mask & (1u << i)) continue;
        phy_device* phydev = mdiobus_scan(bus, i);
        // A null result is an empty address or a PHY that could not be registered, and the scan
        // goes on. An error pointer undoes the whole registration, PHYs first and the class device
        // last.
        if (IS_ERR(phydev)) {
            err = PTR_ERR(phydev);
            remove_phys(bus);
            device_del(&bus->dev);
            drop_bus_device(bus);
            return err;
        }
    }

    bus->state = MDIOBUS_REGISTERED;
    pr_info("libphy: %s: probed\n", bus->name);
    return 0;
}
EXPORT_SYMBOL(mdiobus_register);

void mdiobus_unregister(mii_bus* bus) {
    BUG_ON(bus->state != MDIOBUS_REGISTERED);
    bus->state = MDIOBUS_UNREGISTERED;
    // Only takes the device out of the system; the reference from device_initialize stays until
    // mdiobus_free drops it.
    device_del(&bus->dev);
    remove_phys(bus);
}
EXPORT_SYMBOL(mdiobus_unregister);

phy_device* mdiobus_scan(mii_bus* bus, int addr) {
    phy_device* phydev = get_phy_device(bus, addr, false);
    if (IS_ERR_OR_NULL(phydev)) return phydev;
    if (phy_device_register(phydev)) {
        phy_device_free(phydev);
        return nullptr;
    }
    return phydev;
}
EXPORT_SYMBOL(mdiobus_scan);

int mdiobus_read(mii_bus* bus, int addr, u32 regnum) {
    // The mutex may sleep, which is forbidden in interrupt context; phy_interrupt therefore leaves
    // bus access to a work item.
    BUG_ON(in_interrupt());
    mutex_guard g(&bus->mdio_lock);
    return bus->read(bus, addr, int(regnum));
}
EXPORT_SYMBOL(mdiobus_read);

int mdiobus_write(mii_bus* bus, int addr, u32 regnum, u16 val) {
    BUG_ON(in_interrupt());
    mutex_guard g(&bus->mdio_lock);
    return bus->write(bus, addr, int(regnum), val);
}
EXPORT_SYMBOL(mdiobus_write);

int mdio_bus_init() {
    int ret = class_register(&mdio_bus_class);
    if (ret) return ret;
    ret = bus_register(&mdio_bus_type);
    // The class is rolled back so that a failed start leaves nothing registered.
    if (ret) class_unregister(&mdio_bus_class);
    return ret;
}

void mdio_bus_exit() {
    class_unregister(&mdio_bus_class);
    bus_unregister(&mdio_bus_type);
}

}  // extern "C"
