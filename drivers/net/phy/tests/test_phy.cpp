// The PHY library on a bus of the suite's own, whose PHYs are register
// files: the scan (masks, empty addresses, identifiers that mean nothing
// is there), driver binding by identifier, the sysfs attributes, the
// generic operations (reset time-out, forcing, autonegotiation and status),
// the Broadcom 28 nm set-up sequence, indirect clause-45 access and the
// fixed PHYs.
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/phy.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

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
    fixed_phy_status st = {.link = 1, .speed = 100, .duplex = DUPLEX_FULL, .pause = 0, .asym_pause = 0};
    phy_device* p = fixed_phy_register(0, &st, nullptr);
    KT_ASSERT(t, !IS_ERR(p));
    KT_EXPECT_EQ(t, p->irq, PHY_POLL);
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
