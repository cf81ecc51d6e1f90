// The PHY library on a bus of the suite's own, whose PHYs are register
// files: the scan (masks, empty addresses, identifiers that mean nothing
// is there), driver binding by identifier, the sysfs attributes, the
// generic operations (reset time-out, forcing, autonegotiation and status),
// the Broadcom 28 nm set-up sequence, indirect clause-45 access and the
// fixed PHYs.
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/ethtool.h>
#include <ulvek/mii.h>
#include <ulvek/module.h>
#include <ulvek/netdevice.h>
#include <ulvek/workqueue.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/phy.h>
#include <ulvek/pm.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "tests/kernel/log-count.h"
#include "tests/kernel/sysfs-files.h"

namespace {

// Register files of up to 32 PHYs; an address without a PHY reads 0xffff.
struct fake_mdio {
    bool present[PHY_MAX_ADDR];
    u16 regs[PHY_MAX_ADDR][32];
    bool stuck_reset;      // the reset bit never clears
    int fail_read_at;      // an address whose reads fail (-EIO), or -1
    unsigned reads;
    u16 writes[64][2];     // (register, value) of the last writes, in order
    unsigned nwrites;
};

fake_mdio* fake_of(mii_bus* bus) { return static_cast<fake_mdio*>(bus->priv); }

int fake_read(mii_bus* bus, int addr, int reg) {
    fake_mdio* f = fake_of(bus);
    ++f->reads;
    if (addr == f->fail_read_at) return -EIO;
    if (!f->present[addr] || (reg & (1 << 30))) return 0xffff;
    return f->regs[addr][reg & 31];
}

int fake_write(mii_bus* bus, int addr, int reg, u16 val) {
    fake_mdio* f = fake_of(bus);
    if (f->nwrites < 64) {
        f->writes[f->nwrites][0] = u16(reg);
        f->writes[f->nwrites][1] = val;
        ++f->nwrites;
    }
    if (!f->present[addr]) return 0;
    if (reg == MII_BMCR && (val & BMCR_RESET) && !f->stuck_reset) val &= ~BMCR_RESET;
    f->regs[addr][reg & 31] = val;
    return 0;
}

void put_phy(fake_mdio* f, int addr, u32 id) {
    f->present[addr] = true;
    f->regs[addr][MII_PHYSID1] = u16(id >> 16);
    f->regs[addr][MII_PHYSID2] = u16(id);
    f->regs[addr][MII_BMCR] = BMCR_ANENABLE;
    f->regs[addr][MII_BMSR] = 0x7809 | BMSR_ANEGCOMPLETE | BMSR_LSTATUS;
    f->regs[addr][MII_ADVERTISE] = 0x01e1;
}

int irq_table[PHY_MAX_ADDR];

mii_bus* make_bus(fake_mdio* f, const char* id, u32 mask = 0) {
    mii_bus* bus = mdiobus_alloc();
    if (!bus) return nullptr;
    bus->name = "ktest MDIO bus";
    strlcpy(bus->id, id, sizeof bus->id);
    bus->priv = f;
    bus->read = fake_read;
    bus->write = fake_write;
    bus->phy_mask = mask;
    memset(irq_table, 0, sizeof irq_table);
    bus->irq = irq_table;  // allocated and not filled, as a MAC driver leaves it at scan time
    f->fail_read_at = -1;
    return bus;
}

void drop_bus(mii_bus* bus) {
    mdiobus_unregister(bus);
    mdiobus_free(bus);
}

unsigned count_phys(mii_bus* bus) {
    unsigned n = 0;
    for (phy_device* p : bus->phy_map) n += p != nullptr;
    return n;
}

}  // namespace

KTEST_SUITE(mdio_scan_and_binding) {
    static fake_mdio f;
    memset(&f, 0, sizeof f);
    put_phy(&f, 1, 0x600d8410);   // a 40 nm set-top-box EPHY
    put_phy(&f, 5, 0x001cc915);   // RTL8211E
    put_phy(&f, 7, 0x00000000);   // identifier 0: a PHY all the same
    put_phy(&f, 9, 0x3fffffff);   // low 29 bits all ones: nothing there
    mii_bus* bus = make_bus(&f, "kt-mdio-0");
    KT_ASSERT(t, bus);
    KT_ASSERT(t, mdiobus_register(bus) == 0);
    KT_EXPECT_EQ(t, count_phys(bus), 3u);
    phy_device* ephy = bus->phy_map[1];
    phy_device* rtl = bus->phy_map[5];
    KT_ASSERT(t, ephy && rtl && bus->phy_map[7]);
    KT_EXPECT_EQ(t, bus->phy_map[7]->phy_id, 0u);
    KT_EXPECT_STREQ(t, dev_name(&ephy->dev), "kt-mdio-0:01");
    KT_EXPECT(t, ephy->drv && strcmp(ephy->drv->name, "Broadcom BCM7XXX 40nm") == 0);
    KT_EXPECT(t, ephy->is_internal);
    KT_EXPECT_EQ(t, ephy->state, PHY_READY);
    KT_EXPECT_EQ(t, ephy->supported, 0x62ffu);
    KT_EXPECT(t, rtl->drv && strcmp(rtl->drv->name, "RTL8211E Gigabit Ethernet") == 0);
    // The bus's table was not filled yet: 0 is no line, the PHY is polled.
    KT_EXPECT_EQ(t, rtl->irq, PHY_POLL);
    KT_EXPECT_EQ(t, ephy->irq, PHY_POLL);
    KT_EXPECT(t, bus->phy_map[7]->drv == nullptr);
    KT_EXPECT(t, phy_find_first(bus) == ephy);

    // System sleep powers an unattached PHY down once; resume leaves it
    // so (no one uses it); restore skips it; one without a driver is left.
    const dev_pm_ops* pm = mdio_bus_type.pm;
    KT_ASSERT(t, pm && pm->suspend && pm->resume && pm->freeze && pm->thaw && pm->restore);
    KT_EXPECT_EQ(t, pm->suspend(&rtl->dev), 0);
    KT_EXPECT(t, rtl->suspended && (f.regs[5][MII_BMCR] & BMCR_PDOWN));
    KT_EXPECT_EQ(t, pm->resume(&rtl->dev), 0);
    KT_EXPECT(t, rtl->suspended && (f.regs[5][MII_BMCR] & BMCR_PDOWN));
    KT_EXPECT_EQ(t, pm->restore(&rtl->dev), 0);
    KT_EXPECT_EQ(t, pm->suspend(&bus->phy_map[7]->dev), 0);
    KT_EXPECT(t, !bus->phy_map[7]->suspended);

    // A second PHY at an occupied address is refused; the first stays.
    phy_device* dup = phy_device_create(bus, 1, 0x600d8410, false, nullptr);
    KT_ASSERT(t, !IS_ERR(dup));
    KT_EXPECT_EQ(t, phy_device_register(dup), -EINVAL);
    phy_device_free(dup);
    KT_EXPECT(t, bus->phy_map[1] == ephy);

    {
        sysfs_files sys("/kt-phy-sys");
        char buf[64];
        KT_EXPECT(t, sys.read("bus/mdio_bus/devices/kt-mdio-0:01/phy_id", buf, sizeof buf) > 0);
        KT_EXPECT_STREQ(t, buf, "0x600d8410\n");
        KT_EXPECT(t, sys.read("bus/mdio_bus/devices/kt-mdio-0:01/phy_interface", buf, sizeof buf) > 0);
        KT_EXPECT_STREQ(t, buf, "internal\n");
        KT_EXPECT(t, sys.read("bus/mdio_bus/devices/kt-mdio-0:05/phy_interface", buf, sizeof buf) > 0);
        KT_EXPECT_STREQ(t, buf, "gmii\n");
        KT_EXPECT(t, sys.read("class/mdio_bus/kt-mdio-0/uevent", buf, sizeof buf) >= 0);
    }
    drop_bus(bus);

    // Masks: 0xfffffffe scans address 0 alone; a bus of 0xffff is empty.
    memset(&f, 0, sizeof f);
    put_phy(&f, 0, 0x600d8410);
    put_phy(&f, 3, 0x600d8410);
    bus = make_bus(&f, "kt-mdio-1", 0xfffffffe);
    KT_ASSERT(t, bus && mdiobus_register(bus) == 0);
    KT_EXPECT_EQ(t, count_phys(bus), 1u);
    KT_EXPECT(t, bus->phy_map[0] != nullptr);
    drop_bus(bus);
    memset(&f, 0, sizeof f);
    bus = make_bus(&f, "kt-mdio-2");
    KT_ASSERT(t, bus && mdiobus_register(bus) == 0);
    KT_EXPECT_EQ(t, count_phys(bus), 0u);
    KT_EXPECT_EQ(t, f.reads, 64u);  // both identifier registers of every address
    drop_bus(bus);

    // A read error stops the scan and unwinds what it found.
    put_phy(&f, 2, 0x600d8410);
    f.fail_read_at = 4;
    bus = make_bus(&f, "kt-mdio-3");
    KT_ASSERT(t, bus);
    f.fail_read_at = 4;
    KT_EXPECT_EQ(t, mdiobus_register(bus), -EIO);
    KT_EXPECT_EQ(t, count_phys(bus), 0u);
    mdiobus_free(bus);

    // Never registered: freed at once. Missing operations: EINVAL.
    bus = mdiobus_alloc();
    KT_ASSERT(t, bus);
    KT_EXPECT_EQ(t, mdiobus_register(bus), -EINVAL);
    mdiobus_free(bus);
}

KTEST_SUITE(genphy_operations) {
    static fake_mdio f;
    memset(&f, 0, sizeof f);
    put_phy(&f, 0, 0x01234560);  // no driver claims it
    mii_bus* bus = make_bus(&f, "kt-mdio-4");
    KT_ASSERT(t, bus && mdiobus_register(bus) == 0);
    phy_device* p = bus->phy_map[0];
    KT_ASSERT(t, p);

    p->supported = p->advertising = 0xfff;
    KT_EXPECT_EQ(t, genphy_config_init(p), 0);
    // 10/100 in both duplexes, autonegotiation and the media bits; no gigabit.
    KT_EXPECT_EQ(t, p->supported, 0xfcfu);

    // Forcing: 1000 full is 0x140, 100 half 0x2000.
    p->autoneg = 0;
    p->speed = 1000, p->duplex = DUPLEX_FULL;
    KT_EXPECT_EQ(t, genphy_config_aneg(p), 0);
    KT_EXPECT_EQ(t, f.regs[0][MII_BMCR], 0x140);
    p->speed = 100, p->duplex = DUPLEX_HALF;
    KT_EXPECT_EQ(t, genphy_setup_forced(p), 0);
    KT_EXPECT_EQ(t, f.regs[0][MII_BMCR], 0x2000);

    // Autonegotiation: the advertisement follows the mask (pause only where
    // supported: the abilities read above have none), and the restart sets
    // enable and restart.
    p->autoneg = 1;
    p->advertising = SUPPORTED_100baseT_Full | SUPPORTED_10baseT_Full | SUPPORTED_Pause;
    KT_EXPECT_EQ(t, genphy_config_aneg(p), 0);
    KT_EXPECT_EQ(t, f.regs[0][MII_ADVERTISE], 0x0141);
    KT_EXPECT_EQ(t, f.regs[0][MII_BMCR] & (BMCR_ANENABLE | BMCR_ANRESTART), BMCR_ANENABLE | BMCR_ANRESTART);

    // Status: the best common mode, pause only with full duplex.
    struct {
        u16 lpa;
        int speed, duplex, pause;
    } cases[] = {
        {0x45e1, 100, DUPLEX_FULL, 1}, {0x40a1, 100, DUPLEX_HALF, 0}, {0x4061, 10, DUPLEX_FULL, 0},
        {0x0421, 10, DUPLEX_HALF, 0},
    };
    f.regs[0][MII_ADVERTISE] = 0x05e1;
    for (auto& c : cases) {
        f.regs[0][MII_LPA] = c.lpa;
        KT_EXPECT_EQ(t, genphy_read_status(p), 0);
        KT_EXPECT_EQ(t, p->speed, c.speed);
        KT_EXPECT_EQ(t, p->duplex, c.duplex);
        KT_EXPECT_EQ(t, p->pause, c.pause);
    }
    KT_EXPECT_EQ(t, p->link, 1);
    f.regs[0][MII_BMSR] &= ~BMSR_LSTATUS;
    KT_EXPECT_EQ(t, genphy_update_link(p), 0);
    KT_EXPECT_EQ(t, p->link, 0);

    // Suspend powers down, resume powers up.
    KT_EXPECT_EQ(t, genphy_suspend(p), 0);
    KT_EXPECT(t, f.regs[0][MII_BMCR] & BMCR_PDOWN);
    KT_EXPECT_EQ(t, genphy_resume(p), 0);
    KT_EXPECT(t, !(f.regs[0][MII_BMCR] & BMCR_PDOWN));

    // A reset bit that never clears: ETIMEDOUT after 12 polls of 50 ms.
    f.stuck_reset = true;
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, genphy_soft_reset(p), -ETIMEDOUT);
    KT_EXPECT(t, jiffies - start >= 600);
    f.stuck_reset = false;
    KT_EXPECT_EQ(t, genphy_soft_reset(p), 0);
    drop_bus(bus);
}

KTEST_SUITE(bcm7xxx_28nm_setup_and_indirect_access) {
    static fake_mdio f;
    memset(&f, 0, sizeof f);
    put_phy(&f, 1, 0x600d8510);  // BCM7445
    mii_bus* bus = make_bus(&f, "kt-mdio-5");
    KT_ASSERT(t, bus && mdiobus_register(bus) == 0);
    phy_device* p = bus->phy_map[1];
    KT_ASSERT(t, p && p->drv);
    KT_EXPECT_STREQ(t, p->drv->name, "Broadcom BCM7445");
    p->dev_flags = 0xd002;  // GPHY revision 0xd0, patch 2
    f.nwrites = 0;
    KT_EXPECT_EQ(t, phy_init_hw(p), 0);
    // The revision 0xd0 sequence: eight misc writes (four transfers each)
    // after the reset, then register 0x1e and the calibration reset.
    KT_EXPECT_EQ(t, f.writes[0][0], MII_BMCR);
    KT_EXPECT_EQ(t, f.writes[1][0], 0x18);
    KT_EXPECT_EQ(t, f.writes[3][0], 0x17);
    KT_EXPECT_EQ(t, f.writes[3][1], 0x38);             // (0x38, channel 0)
    KT_EXPECT_EQ(t, f.writes[4][1], 0xeb15);
    KT_EXPECT_EQ(t, f.writes[1 + 8 * 4][0], 0x1e);
    KT_EXPECT_EQ(t, f.writes[1 + 8 * 4][1], 0x0010);
    // Auto power-down: the shadow register ends with its second value.
    KT_EXPECT_EQ(t, f.regs[1][0x1c] & 0xfc00, 0xa800);

    // Indirect clause-45: select, address, data mode, then the data.
    f.nwrites = 0;
    phy_write_mmd_indirect(p, 60, 7, 1, 0x0006);
    KT_EXPECT_EQ(t, f.nwrites, 4u);
    KT_EXPECT_EQ(t, f.writes[0][1], 7);
    KT_EXPECT_EQ(t, f.writes[1][1], 60);
    KT_EXPECT_EQ(t, f.writes[2][1], 0x4007);
    KT_EXPECT_EQ(t, f.writes[3][1], 6);
    drop_bus(bus);
}

KTEST_SUITE(fixed_phys) {
    fixed_link_status st = {.link = 1, .speed = 100, .duplex = DUPLEX_FULL, .pause = 0, .asym_pause = 0};
    static int node;  // the board's description of the link
    phy_device* p = fixed_phy_register(0, &st, &node);
    KT_ASSERT(t, !IS_ERR(p));
    KT_EXPECT_EQ(t, p->irq, PHY_POLL);
    KT_EXPECT(t, p->dev.of_node == &node);
    KT_EXPECT_EQ(t, mdiobus_read(p->bus, p->addr, MII_BMSR), 0x402c);
    KT_EXPECT_EQ(t, mdiobus_read(p->bus, p->addr, MII_LPA), 0x0100);
    KT_EXPECT_EQ(t, mdiobus_read(p->bus, p->addr, MII_BMCR), 0x2100);
    KT_EXPECT_EQ(t, mdiobus_read(p->bus, p->addr, MII_MMD_DATA), -1);
    // Identifier 0: no driver claims it (the generic one binds at attach).
    KT_EXPECT(t, p->drv == nullptr);

    st.speed = 42;
    KT_EXPECT_EQ(t, fixed_phy_add(0, 31, &st), -EINVAL);
    // Addresses run out after 32.
    st.speed = 10;
    phy_device* last = nullptr;
    int made = 1;
    for (; made < 40; ++made) {
        phy_device* q = fixed_phy_register(0, &st, nullptr);
        if (IS_ERR(q)) {
            KT_EXPECT_EQ(t, PTR_ERR(q), -ENOSPC);
            break;
        }
        last = q;
    }
    KT_EXPECT_EQ(t, made, 32);
    KT_EXPECT(t, last != nullptr);
}

namespace {

// One run of the state machine, in the caller's thread; the run it queues
// for the next period is taken back.
void run_machine(phy_device* p) {
    phy_state_machine(&p->state_queue.work);
    cancel_delayed_work_sync(&p->state_queue);
}

int link_reports;
void count_link(net_device*) { ++link_reports; }

}  // namespace

KTEST_SUITE(phy_state_machine_on_register_files) {
    static fake_mdio f;
    memset(&f, 0, sizeof f);
    put_phy(&f, 2, 0x01234560);  // no driver claims it: the generic one binds at attach
    put_phy(&f, 3, 0x600d8410);
    mii_bus* bus = make_bus(&f, "kt-mdio-7");
    KT_ASSERT(t, bus && mdiobus_register(bus) == 0);
    phy_device* p = bus->phy_map[2];
    KT_ASSERT(t, p && !p->drv);
    net_device* nd = alloc_etherdev(0);
    KT_ASSERT(t, nd);

    // Attach binds "Generic PHY" and makes the PHY READY; a second attach
    // is refused; detach gives the binding back.
    KT_EXPECT_EQ(t, phy_attach_direct(nd, p, 0, PHY_INTERFACE_MODE_MII), 0);
    KT_EXPECT(t, p->drv && strcmp(p->drv->name, "Generic PHY") == 0);
    KT_EXPECT_EQ(t, p->state, PHY_READY);
    KT_EXPECT_EQ(t, phy_attach_direct(nd, p, 0, PHY_INTERFACE_MODE_MII), -EBUSY);
    phy_detach(p);
    KT_EXPECT(t, !p->drv && !p->dev.driver && !nd->phydev);

    // The bus's module is held while a PHY is attached; one going away
    // refuses the attach.
    static module bus_mod;
    atomic_set(&bus_mod.ref_count, 1);
    bus_mod.load_state = MODULE_STATE_GOING;
    bus->owner = &bus_mod;
    KT_EXPECT_EQ(t, phy_attach_direct(nd, p, 0, PHY_INTERFACE_MODE_MII), -EIO);
    KT_EXPECT(t, !p->attached_dev && !nd->phydev);
    KT_EXPECT_EQ(t, log_count("failed to get the bus module"), 1);
    bus_mod.load_state = MODULE_STATE_LIVE;
    KT_EXPECT_EQ(t, phy_attach_direct(nd, p, 0, PHY_INTERFACE_MODE_MII), 0);
    KT_EXPECT_EQ(t, module_refcount(&bus_mod), 1ul);
    phy_detach(p);
    KT_EXPECT_EQ(t, module_refcount(&bus_mod), 0ul);
    bus->owner = nullptr;

    KT_EXPECT_EQ(t, phy_connect_direct(nd, p, count_link, PHY_INTERFACE_MODE_MII), 0);
    cancel_delayed_work_sync(&p->state_queue);  // the suite runs the machine itself
    KT_EXPECT(t, nd->phydev == p && p->irq == PHY_POLL);

    // Forcing a mode the PHY lacks takes the next slower one it has, down to
    // 10 half.
    struct {
        u32 supported;
        int speed, duplex;
    } forced[] = {
        {SUPPORTED_100baseT_Full | SUPPORTED_100baseT_Half, 100, DUPLEX_FULL},
        {SUPPORTED_100baseT_Half | SUPPORTED_10baseT_Full, 100, DUPLEX_HALF},
        {SUPPORTED_10baseT_Full, 10, DUPLEX_FULL},
        {SUPPORTED_1000baseT_Full, 10, DUPLEX_HALF},
    };
    const u32 keep = p->supported;
    for (auto& c : forced) {
        p->supported = c.supported;
        p->autoneg = AUTONEG_DISABLE;
        p->speed = 100, p->duplex = DUPLEX_FULL;
        KT_EXPECT_EQ(t, phy_start_aneg(p), 0);
        KT_EXPECT_EQ(t, p->speed, c.speed);
        KT_EXPECT_EQ(t, p->duplex, c.duplex);
        KT_EXPECT_EQ(t, p->state, PHY_FORCING);
    }
    p->supported = keep;
    p->autoneg = AUTONEG_ENABLE;

    // Started: UP restarts autonegotiation; with the link up and
    // negotiation complete the next run reports RUNNING with carrier.
    p->state = PHY_READY;
    phy_start(p);
    KT_EXPECT_EQ(t, p->state, PHY_UP);
    run_machine(p);
    KT_EXPECT_EQ(t, p->state, PHY_AN);
    link_reports = 0;
    run_machine(p);
    KT_EXPECT_EQ(t, p->state, PHY_RUNNING);
    KT_EXPECT(t, netif_carrier_ok(nd));
    KT_EXPECT_EQ(t, link_reports, 1);

    // A polled PHY reads its status every other period.
    unsigned reads = f.reads;
    run_machine(p);
    KT_EXPECT_EQ(t, p->state, PHY_CHANGELINK);
    KT_EXPECT_EQ(t, f.reads, reads);
    run_machine(p);
    KT_EXPECT_EQ(t, p->state, PHY_RUNNING);
    KT_EXPECT(t, f.reads > reads);

    // Link lost: NOLINK, carrier off.
    f.regs[2][MII_BMSR] &= ~BMSR_LSTATUS;
    run_machine(p);
    run_machine(p);
    KT_EXPECT_EQ(t, p->state, PHY_NOLINK);
    KT_EXPECT(t, !netif_carrier_ok(nd));

    // Link back but negotiation never completes: AN, restarted (the
    // time-out starts again) after ten further periods.
    f.regs[2][MII_BMSR] = u16((f.regs[2][MII_BMSR] | BMSR_LSTATUS) & ~BMSR_ANEGCOMPLETE);
    run_machine(p);
    KT_EXPECT_EQ(t, p->state, PHY_AN);
    for (int i = 0; i < 10; ++i) run_machine(p);
    KT_EXPECT_EQ(t, p->link_timeout, 0);
    run_machine(p);
    KT_EXPECT_EQ(t, p->state, PHY_AN);
    KT_EXPECT_EQ(t, p->link_timeout, PHY_AN_TIMEOUT);
    f.regs[2][MII_BMSR] |= BMSR_ANEGCOMPLETE;
    run_machine(p);
    KT_EXPECT_EQ(t, p->state, PHY_RUNNING);

    // Stopped: HALTED drops the link and carrier and powers the PHY down;
    // started again it resumes.
    phy_stop(p);
    run_machine(p);
    KT_EXPECT_EQ(t, p->state, PHY_HALTED);
    KT_EXPECT(t, !netif_carrier_ok(nd) && !p->link);
    KT_EXPECT(t, f.regs[2][MII_BMCR] & BMCR_PDOWN);
    phy_start(p);
    KT_EXPECT_EQ(t, p->state, PHY_RESUMING);
    run_machine(p);
    KT_EXPECT_EQ(t, p->state, PHY_RUNNING);
    KT_EXPECT(t, netif_carrier_ok(nd));
    KT_EXPECT(t, !(f.regs[2][MII_BMCR] & BMCR_PDOWN));

    // A failing read halts the machine.
    f.fail_read_at = 2;
    run_machine(p);  // RUNNING -> CHANGELINK, no read
    run_machine(p);
    KT_EXPECT_EQ(t, p->state, PHY_HALTED);
    f.fail_read_at = -1;

    // MII register requests: a write to another PHY's register leaves this
    // PHY's settings alone, but a reset value still re-initialises this one.
    struct {
        char name[16];
        mii_ioctl_data d;
    } ifr = {};
    ifr.d = {3, MII_BMCR, 0x0100, 0};
    p->autoneg = AUTONEG_ENABLE, p->speed = 100, p->duplex = DUPLEX_FULL;
    KT_EXPECT_EQ(t, phy_mii_ioctl(p, &ifr, SIOCSMIIREG), 0);
    KT_EXPECT_EQ(t, f.regs[3][MII_BMCR], 0x0100);
    KT_EXPECT(t, p->autoneg == AUTONEG_ENABLE && p->speed == 100);
    ifr.d = {2, MII_BMCR, 0x2100, 0};  // this PHY: forced 100 full
    KT_EXPECT_EQ(t, phy_mii_ioctl(p, &ifr, SIOCSMIIREG), 0);
    KT_EXPECT(t, p->autoneg == AUTONEG_DISABLE && p->speed == 100 && p->duplex == DUPLEX_FULL);
    ifr.d = {0, MII_PHYSID1, 0, 0};
    KT_EXPECT_EQ(t, phy_mii_ioctl(p, &ifr, SIOCGMIIPHY), 0);
    KT_EXPECT(t, ifr.d.phy_id == 2 && ifr.d.val_out == 0x0123);
    KT_EXPECT_EQ(t, phy_mii_ioctl(p, &ifr, 0x89f0), -EOPNOTSUPP);

    // ethtool settings: the address must match, forced speeds are checked.
    ethtool_cmd cmd = {};
    KT_EXPECT_EQ(t, phy_ethtool_gset(p, &cmd), 0);
    KT_EXPECT(t, cmd.phy_address == 2 && cmd.port == PORT_MII && cmd.transceiver == XCVR_EXTERNAL);
    cmd.autoneg = AUTONEG_DISABLE;
    ethtool_cmd_speed_set(&cmd, 1000);
    cmd.duplex = DUPLEX_FULL;
    cmd.phy_address = 3;
    KT_EXPECT_EQ(t, phy_ethtool_sset(p, &cmd), -EINVAL);
    cmd.phy_address = 2;
    ethtool_cmd_speed_set(&cmd, 2500);
    KT_EXPECT_EQ(t, phy_ethtool_sset(p, &cmd), -EINVAL);
    ethtool_cmd_speed_set(&cmd, 10);
    KT_EXPECT_EQ(t, phy_ethtool_sset(p, &cmd), 0);
    KT_EXPECT(t, p->speed == 10 && !(p->advertising & SUPPORTED_Autoneg));

    // The status line names the speed.
    struct {
        int speed;
        const char* text;
    } speeds[] = {{2500, "Link is Up - 2.5Gbps/Full"}, {12345, "Link is Up - Unsupported (update phy)/Full"}};
    for (auto& s : speeds) {
        p->link = 1, p->speed = s.speed, p->duplex = DUPLEX_FULL;
        int before = log_count(s.text);
        phy_print_status(p);
        KT_EXPECT_EQ(t, log_count(s.text), before + 1);
    }

    phy_disconnect(p);
    KT_EXPECT(t, !p->drv && !nd->phydev);
    free_netdev(nd);
    drop_bus(bus);
}

namespace {

mii_bus mii_shim;  // the register files are reached through a bus's private pointer

}  // namespace

KTEST_SUITE(mii_library) {
    static fake_mdio f;
    memset(&f, 0, sizeof f);
    f.fail_read_at = -1;
    put_phy(&f, 4, 0x00008201);
    mii_shim.priv = &f;
    net_device* nd = alloc_etherdev(0);
    KT_ASSERT(t, nd);
    mii_interface mii = {};
    mii.phy_id = 4, mii.phy_id_mask = 0x1f, mii.reg_num_mask = 0x1f, mii.dev = nd;
    mii.mdio_read = [](net_device*, int phy, int reg) { return fake_read(&mii_shim, phy, reg); };
    mii.mdio_write = [](net_device*, int phy, int reg, int v) { fake_write(&mii_shim, phy, reg, u16(v)); };

    KT_EXPECT_EQ(t, mii_link_ok(&mii), 1);
    KT_EXPECT_EQ(t, mii_check_gmii_support(&mii), 0);

    // Settings: 1000 without gigabit support and empty advertisements are
    // refused; forcing writes the control register.
    ethtool_cmd cmd = {};
    KT_EXPECT_EQ(t, mii_ethtool_gset(&mii, &cmd), 0);
    KT_EXPECT(t, cmd.supported == PHY_BASIC_FEATURES && cmd.autoneg == AUTONEG_ENABLE);
    ethtool_cmd_speed_set(&cmd, 1000);
    KT_EXPECT_EQ(t, mii_ethtool_sset(&mii, &cmd), -EINVAL);
    ethtool_cmd_speed_set(&cmd, 100);
    cmd.advertising = SUPPORTED_Pause;
    KT_EXPECT_EQ(t, mii_ethtool_sset(&mii, &cmd), -EINVAL);
    cmd.autoneg = AUTONEG_DISABLE;
    cmd.duplex = DUPLEX_FULL;
    KT_EXPECT_EQ(t, mii_ethtool_sset(&mii, &cmd), 0);
    KT_EXPECT_EQ(t, f.regs[4][MII_BMCR], BMCR_SPEED100 | BMCR_FULLDPLX);
    KT_EXPECT(t, mii.force_media && mii.full_duplex);

    // Media: an unchanged link reads nothing; a new one reports the duplex.
    netif_carrier_off(nd);
    f.regs[4][MII_BMSR] &= ~BMSR_LSTATUS;
    unsigned reads = f.reads;
    KT_EXPECT_EQ(t, mii_check_media(&mii, 0, 0), 0u);
    KT_EXPECT_EQ(t, f.reads, reads + 2);  // only the two status reads
    mii.force_media = 0;
    f.regs[4][MII_BMSR] |= BMSR_LSTATUS;
    f.regs[4][MII_ADVERTISE] = 0x01e1;
    f.regs[4][MII_LPA] = 0x40a1;  // partner: 100 half
    KT_EXPECT_EQ(t, mii_check_media(&mii, 1, 0), 1u);
    KT_EXPECT(t, netif_carrier_ok(nd) && !mii.full_duplex);
    KT_EXPECT(t, log_count("link up, 100Mbps, half-duplex, lpa 0x40A1") >= 1);

    // Register requests through the record's masks.
    mii_ioctl_data d = {0x24, MII_ADVERTISE, 0x0061, 0};
    unsigned changed = 1;
    KT_EXPECT_EQ(t, generic_mii_ioctl(&mii, &d, SIOCSMIIREG, &changed), 0);
    KT_EXPECT(t, f.regs[4][MII_ADVERTISE] == 0x0061 && mii.advertising == 0x0061 && changed == 0);
    KT_EXPECT_EQ(t, generic_mii_ioctl(&mii, &d, 0x89f0, nullptr), -EOPNOTSUPP);
    // A control write decides forced media and duplex (full only when
    // forced with the duplex bit); a duplex change is reported.
    static constexpr struct {
        u16 bmcr;
        bool forced, full, changed;
    } writes[] = {
        {BMCR_FULLDPLX, true, true, true},                   // forced full, from half
        {BMCR_FULLDPLX | BMCR_SPEED100, true, true, false},  // still full
        {BMCR_ANENABLE | BMCR_FULLDPLX, false, false, true}, // negotiating: no forced duplex
        {BMCR_RESET, false, false, false},
        {0, true, false, false},                             // forced half, from half
    };
    for (const auto& w : writes) {
        mii_ioctl_data c = {4, MII_BMCR, w.bmcr, 0};
        changed = 2;
        KT_EXPECT_EQ(t, generic_mii_ioctl(&mii, &c, SIOCSMIIREG, &changed), 0);
        KT_EXPECT_EQ(t, bool(mii.force_media), w.forced);
        KT_EXPECT_EQ(t, bool(mii.full_duplex), w.full);
        KT_EXPECT_EQ(t, changed, w.changed ? 1u : 0u);
    }
    free_netdev(nd);
}
