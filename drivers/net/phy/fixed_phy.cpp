// Fixed PHYs: emulated PHYs on a bus of their own that always report the
// link they were given (MoCA and boards without MDIO use them). Their
// clause-22 registers are computed from that status.
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/list.h>
#include <ulvek/phy.h>
#include <ulvek/platform_device.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/spinlock.h>

namespace {

// Answers MDIO reads from a list of in-memory entries that is searched by address. The initcall
// has to publish platform_fmb.bus before an entry can be added. fixed_phy_register then picks an
// address, adds the entry and only afterwards probes it, because a probe finds a PHY only if its
// registers already answer. An optional callback can refresh an entry's status in the middle of a
// read. List changes and reads meet under the bus's mdio_lock, while the address counter has its
// own spinlock.
constexpr int MII_REGS_NUM = 29;

struct fixed_phy {
    int addr;
    // Indexed by register number. Registers that fixed_phy_update_regs does not compute keep the
    // 0xffff that fixed_phy_add fills in.
    u16 regs[MII_REGS_NUM];
    // Null until fixed_phy_set_link_update stores it along with the callback; reads dereference it
    // only when link_update is set.
    phy_device* phydev;
    fixed_link_status status;
    int (*link_update)(net_device*, fixed_link_status*);
    list_link node;
};

struct fixed_mdio_bus {
    int irqs[PHY_MAX_ADDR];
    ::mii_bus* bus;
    list_link phys;  // guarded by the bus's mdio_lock: reads walk it under that lock
};

fixed_mdio_bus platform_fmb = {.phys = LIST_HEAD_INIT(platform_fmb.phys)};
platform_device* pdev;
DEFINE_SPINLOCK(phy_fixed_addr_lock);  // guards: phy_fixed_addr
int phy_fixed_addr;

// Rejects an unknown speed before touching regs, so a failed update leaves the earlier values
// readable. The speed is checked even when the link is down. Example: speed 100, full duplex, link
// up and pause give BMCR_SPEED100 | BMCR_FULLDPLX in MII_BMCR, 0x0100 | 0x0400 = 0x0500 in MII_LPA
// and 0 in MII_STAT1000.
int fixed_phy_update_regs(fixed_phy* fp) {
    u16 bmsr = BMSR_ANEGCAPABLE, bmcr = 0, lpagb = 0, lpa = 0;
    if (fp->status.duplex) {
        switch (fp->status.speed) {
        // At 1000 the partner's ability goes into lpagb for MII_STAT1000; the slower speeds report
        // theirs through lpa.
        case 1000: bmsr |= BMSR_ESTATEN; bmcr |= BMCR_SPEED1000 | BMCR_FULLDPLX; lpagb |= 0x0800; break;
        case 100: bmsr |= BMSR_100FULL; bmcr |= BMCR_SPEED100 | BMCR_FULLDPLX; lpa |= 0x0100; break;
        case 10: bmsr |= BMSR_10FULL; bmcr |= BMCR_FULLDPLX; lpa |= 0x0040; break;
        default: pr_warn("fixed phy: unknown speed\n"); return -EINVAL;
        }
    } else {
        switch (fp->status.speed) {
        case 1000: bmsr |= BMSR_ESTATEN; bmcr |= BMCR_SPEED1000; lpagb |= 0x0400; break;
        case 100: bmsr |= BMSR_100HALF; bmcr |= BMCR_SPEED100; lpa |= 0x0080; break;
        case 10: bmsr |= BMSR_10HALF; lpa |= 0x0020; break;
        default: pr_warn("fixed phy: unknown speed\n"); return -EINVAL;
        }
    }
    if (fp->status.link) bmsr |= BMSR_LSTATUS | BMSR_ANEGCOMPLETE;
    if (fp->status.pause) lpa |= 0x0400;
    if (fp->status.asym_pause) lpa |= 0x0800;
    fp->regs[MII_PHYSID1] = 0;
    fp->regs[MII_PHYSID2] = 0;
    fp->regs[MII_BMSR] = bmsr;
    fp->regs[MII_BMCR] = bmcr;
    fp->regs[MII_LPA] = lpa;
    fp->regs[MII_STAT1000] = lpagb;
    return 0;
}

int fixed_mdio_read(mii_bus* bus, int phy_addr, int reg_num) {
    auto* fmb = static_cast<fixed_mdio_bus*>(bus->priv);
    // No indirect clause-45 emulation.
    if (reg_num >= MII_REGS_NUM || reg_num == MII_MMD_CTRL || reg_num == MII_MMD_DATA) return -1;
    fixed_phy* fp;
    list_for_each_entry(fp, &fmb->phys, node) {
        if (fp->addr != phy_addr) continue;
        // This runs under mdio_lock when entered from mdiobus_read, so a callback that used
        // mdiobus_read or mdiobus_write on this bus would deadlock. The registers are rebuilt
        // straight away, so the read in progress already returns the new status.
        if (fp->link_update) {
            fp->link_update(fp->phydev->attached_dev, &fp->status);
            fixed_phy_update_regs(fp);
        }
        return fp->regs[reg_num];
    }
    // An address with no entry reads as all ones, like an MDIO line that nothing drives.
    return 0xffff;
}

int fixed_mdio_write(mii_bus*, int, int, u16) { return 0; }

}  // namespace

extern "C" {

int fixed_phy_set_link_update(phy_device* phydev, int (*link_update)(net_device*, fixed_link_status*)) {
    if (!phydev || !phydev->bus || !platform_fmb.bus) return -EINVAL;
    // Reads hold the same lock, so none can see the new callback without the phydev it is called
    // with.
    mutex_guard g(&platform_fmb.bus->mdio_lock);
    fixed_phy* fp;
    list_for_each_entry(fp, &platform_fmb.phys, node) {
        if (fp->addr == phydev->addr) {
            fp->link_update = link_update;
            fp->phydev = phydev;
            return 0;
        }
    }
    return -ENOENT;
}
EXPORT_SYMBOL(fixed_phy_set_link_update);

int fixed_phy_add(unsigned irq, int phy_addr, const fixed_link_status* status) {
    if (!platform_fmb.bus || phy_addr < 0 || phy_addr >= PHY_MAX_ADDR) return -EINVAL;
    auto* fp = static_cast<fixed_phy*>(kzalloc(sizeof(fixed_phy), gfp_kernel));
    if (!fp) return -ENOMEM;
    for (u16& r : fp->regs) r = 0xffff;
    platform_fmb.irqs[phy_addr] = int(irq);
    fp->addr = phy_addr;
    fp->status = *status;
    // The entry is not on the list yet, so no reader can reach it and a bad speed can simply free
    // it.
    if (fixed_phy_update_regs(fp)) {
        kfree(fp);
        return -EINVAL;
    }
    mutex_guard g(&platform_fmb.bus->mdio_lock);
    list_add_tail(&fp->node, &platform_fmb.phys);
    return 0;
}
EXPORT_SYMBOL(fixed_phy_add);

void fixed_phy_del(int phy_addr) {
    if (!platform_fmb.bus) return;
    fixed_phy* fp;
    fixed_phy* found = nullptr;
    {
        mutex_guard g(&platform_fmb.bus->mdio_lock);
        list_for_each_entry(fp, &platform_fmb.phys, node) {
            if (fp->addr == phy_addr) {
                list_del(&fp->node);
                found = fp;
                break;
            }
        }
    }
    // Once unlinked under the lock the entry is out of reach of reads, so it can be freed outside.
    // When no address matched, found is still null and kfree ignores it.
    kfree(found);
}
EXPORT_SYMBOL(fixed_phy_del);

phy_device* fixed_phy_register(unsigned, const fixed_link_status* status, void* np) {
    if (!platform_fmb.bus) return static_cast<phy_device*>(ERR_PTR(-ENODEV));
    int addr;
    {
        spin_lock(&phy_fixed_addr_lock);
        // The counter only goes up: an address is not handed out again after a deletion or a
        // failed registration, and once PHY_MAX_ADDR is reached callers get -ENOSPC.
        addr = phy_fixed_addr < PHY_MAX_ADDR ? phy_fixed_addr++ : -1;
        spin_unlock(&phy_fixed_addr_lock);
    }
    if (addr < 0) return static_cast<phy_device*>(ERR_PTR(-ENOSPC));
    // Always polled, whatever line the caller named.
    int ret = fixed_phy_add(unsigned(PHY_POLL), addr, status);
    if (ret < 0) return static_cast<phy_device*>(ERR_PTR(ret));
    phy_device* phy = get_phy_device(platform_fmb.bus, addr, false);
    if (IS_ERR_OR_NULL(phy)) {
        fixed_phy_del(addr);
        return static_cast<phy_device*>(ERR_PTR(-EINVAL));
    }
    phy->dev.of_node = np;
    ret = phy_device_register(phy);
    if (ret) {
        phy_device_free(phy);
        fixed_phy_del(addr);
        return static_cast<phy_device*>(ERR_PTR(ret));
    }
    return phy;
}
EXPORT_SYMBOL(fixed_phy_register);

}  // extern "C"

namespace {

int fixed_mdio_bus_init() {
    platform_device_info info = {.parent = nullptr, .name = "fixed-mdio", .id = 0, .res = nullptr, .num_res = 0,
                                 .data = nullptr, .size_data = 0, .dma_mask = 0};
    pdev = platform_device_register_full(&info);
    if (IS_ERR(pdev)) return PTR_ERR(pdev);
    mii_bus* bus = mdiobus_alloc();
    int ret = -ENOMEM;
    if (bus) {
        snprintf(bus->id, MII_BUS_ID_SIZE, "fixed-0");
        bus->name = "Fixed MDIO Bus";
        bus->priv = &platform_fmb;
        bus->parent = &pdev->dev;
        bus->read = fixed_mdio_read;
        bus->write = fixed_mdio_write;
        bus->irq = platform_fmb.irqs;
        // The functions above test this pointer to learn whether the bus exists, so a failed
        // registration clears it again before the bus is freed.
        platform_fmb.bus = bus;
        ret = mdiobus_register(bus);
        if (ret) {
            platform_fmb.bus = nullptr;
            mdiobus_free(bus);
        }
    }
    if (ret) platform_device_unregister(pdev);
    return ret;
}
device_initcall(fixed_mdio_bus_init);

}  // namespace
