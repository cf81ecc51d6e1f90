// The GENET MDIO master against the board's controller: the scan finds the
// internal PHY and binds its driver, the PHY's set-up and status go over
// the master, the link follows the cable, an absent address reads as no
// PHY, a transaction that never finishes is an error, not a result, and
// the state machine reports the cable's pulls and plugs.
#include <asm/ioremap.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/phy.h>
#include <ulvek/string.h>

#include "drivers/net/ethernet/broadcom/genet/bcmgenet.h"
#include "tests/kernel/log-count.h"

namespace {

constexpr phys_addr_t kGenetPhys = 0x10430000;
// The board's test port (the simulator's --net-test-port).
constexpr u32 kTestStall = 0x2f08, kTestCable = 0x2f0c;
constexpr u32 kStallMdio = 1u << 3;

int irqs[PHY_MAX_ADDR];

// As a MAC driver does: the status line on a change of link only.
int last_link = -1;
void print_link(net_device* dev) {
    auto* phy = static_cast<phy_device*>(dev->phydev);
    if (phy->link != last_link) phy_print_status(phy);
    last_link = phy->link;
}

}  // namespace

KTEST_SUITE(mdio_master_and_internal_phy) {
    static genet_priv priv;
    priv.base = plat_ioremap(kGenetPhys, 0x5000, pgprot_uncached_attr());
    KT_ASSERT(t, priv.base);
    init_waitqueue_head(&priv.wq);
    genet_writel(&priv, kTestCable, 1);

    mii_bus* bus = mdiobus_alloc();
    KT_ASSERT(t, bus);
    bus->name = "bcmgenet MII bus";
    strlcpy(bus->id, "kt-genet-0", sizeof bus->id);
    bus->priv = &priv;
    bus->read = bcmgenet_mii_read;
    bus->write = bcmgenet_mii_write;
    bus->irq = irqs;
    KT_ASSERT(t, mdiobus_register(bus) == 0);
    phy_device* phy = phy_find_first(bus);
    KT_ASSERT(t, phy);
    KT_EXPECT_EQ(t, phy->addr, 1);
    KT_EXPECT(t, phy->drv && strcmp(phy->drv->name, "Broadcom BCM7XXX 40nm") == 0);
    KT_EXPECT(t, phy->is_internal);
    KT_EXPECT_EQ(t, bcmgenet_mii_read(bus, 7, MII_PHYSID1), 0xffff);

    KT_EXPECT_EQ(t, phy_init_hw(phy), 0);
    KT_EXPECT_EQ(t, phy_read(phy, 0x1d), 0x1000);
    KT_EXPECT_EQ(t, genphy_config_aneg(phy), 0);
    msleep(150);  // autonegotiation with the far end
    KT_EXPECT_EQ(t, genphy_read_status(phy), 0);
    KT_EXPECT_EQ(t, phy->link, 1);
    KT_EXPECT_EQ(t, phy->speed, 100);
    KT_EXPECT_EQ(t, phy->duplex, DUPLEX_FULL);

    genet_writel(&priv, kTestCable, 0);
    KT_EXPECT_EQ(t, genphy_update_link(phy), 0);
    KT_EXPECT_EQ(t, phy->link, 0);
    genet_writel(&priv, kTestCable, 1);
    msleep(150);
    KT_EXPECT_EQ(t, genphy_update_link(phy), 0);
    KT_EXPECT_EQ(t, phy->link, 1);

    // A master that never finishes: 10 ms, then ETIMEDOUT for reads and writes.
    genet_writel(&priv, kTestStall, kStallMdio);
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, mdiobus_read(bus, 1, MII_BMSR), -ETIMEDOUT);
    KT_EXPECT(t, jiffies - start >= 10);
    KT_EXPECT_EQ(t, mdiobus_write(bus, 1, MII_ADVERTISE, 0x01e1), -ETIMEDOUT);
    genet_writel(&priv, kTestStall, 0);
    KT_EXPECT(t, mdiobus_read(bus, 1, MII_BMSR) >= 0);

    // The state machine on the running PHY: once a second it follows the
    // cable, tells the link callback and sets the carrier.
    net_device* nd = alloc_etherdev(0);
    KT_ASSERT(t, nd);
    int up = log_count("Link is Up - 100Mbps/Full - flow control rx/tx"), down = log_count("Link is Down");
    KT_EXPECT_EQ(t, phy_connect_direct(nd, phy, print_link, PHY_INTERFACE_MODE_NA), 0);
    phy_start(phy);
    msleep(3500);
    KT_EXPECT(t, phy->state == PHY_RUNNING || phy->state == PHY_CHANGELINK);
    KT_EXPECT(t, netif_carrier_ok(nd));
    KT_EXPECT_EQ(t, log_count("Link is Up - 100Mbps/Full - flow control rx/tx"), up + 1);
    genet_writel(&priv, kTestCable, 0);
    msleep(2500);  // a polled PHY reads its status every other period
    KT_EXPECT_EQ(t, phy->state, PHY_NOLINK);
    KT_EXPECT(t, !netif_carrier_ok(nd));
    KT_EXPECT_EQ(t, log_count("Link is Down"), down + 1);
    genet_writel(&priv, kTestCable, 1);
    msleep(3500);
    KT_EXPECT(t, phy->state == PHY_RUNNING || phy->state == PHY_CHANGELINK);
    KT_EXPECT(t, netif_carrier_ok(nd));
    KT_EXPECT_EQ(t, log_count("Link is Up - 100Mbps/Full - flow control rx/tx"), up + 2);
    phy_stop(phy);
    msleep(1500);
    KT_EXPECT(t, !netif_carrier_ok(nd));
    KT_EXPECT(t, phy_read(phy, MII_BMCR) >= 0);
    phy_disconnect(phy);
    free_netdev(nd);

    mdiobus_unregister(bus);
    mdiobus_free(bus);
}
