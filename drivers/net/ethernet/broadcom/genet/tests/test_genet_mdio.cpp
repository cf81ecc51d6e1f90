// The GENET controller's PHY side on the board: the driver's MDIO bus finds
// the internal PHY at address 1 and binds its driver, an absent address
// reads as no PHY, a transaction that never finishes is an error, not a
// result; with eth0 up the state machine follows the simulated cable's
// pulls and plugs into carrier and the status lines.
#include <net/net_namespace.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/netdevice.h>
#include <ulvek/phy.h>
#include <ulvek/rtnetlink.h>
#include <ulvek/string.h>

#include "drivers/net/ethernet/broadcom/genet/tests/genet-fixture.h"
#include "tests/kernel/log-count.h"

KTEST_SUITE(mdio_master_and_internal_phy) {
    genet_fixture fx;
    KT_ASSERT(t, fx.dev && fx.priv->mii_bus_ && fx.priv->phydev);
    mii_bus* bus = fx.priv->mii_bus_;
    phy_device* phy = fx.priv->phydev;
    KT_EXPECT_EQ(t, phy->addr, 1);
    KT_EXPECT(t, phy->drv && strcmp(phy->drv->name, "Broadcom BCM7XXX 40nm") == 0);
    KT_EXPECT(t, phy->is_internal);
    KT_EXPECT_EQ(t, phy->irq, PHY_IGNORE_INTERRUPT);
    KT_EXPECT_EQ(t, phy->dev_flags, 0x0100u);  // the EPHY revision the controller reports
    KT_EXPECT_EQ(t, mdiobus_read(bus, 7, MII_PHYSID1), 0xffff);
    // Register and address are 5 bits each: register 0x22 of address 0 is
    // register 2 of address 0 (no PHY), not spilled into address 1.
    KT_EXPECT_EQ(t, mdiobus_read(bus, 0, 0x20 | MII_PHYSID1), 0xffff);
    KT_EXPECT_EQ(t, phy_read(phy, 0x1d), 0x1000);  // the 40 nm set-up ran

    // A master that never finishes: 10 ms, then ETIMEDOUT for reads and writes.
    fx.test_port(GENET_TEST_STALL, STALL_MDIO);
    unsigned long start = jiffies;
    KT_EXPECT_EQ(t, mdiobus_read(bus, 1, MII_BMSR), -ETIMEDOUT);
    KT_EXPECT(t, jiffies - start >= 10);
    KT_EXPECT_EQ(t, mdiobus_write(bus, 1, MII_ADVERTISE, 0x01e1), -ETIMEDOUT);
    fx.test_port(GENET_TEST_STALL, 0);
    KT_EXPECT(t, mdiobus_read(bus, 1, MII_BMSR) >= 0);
}

KTEST_SUITE(link_follows_the_cable) {
    genet_fixture fx;
    KT_ASSERT(t, fx.dev);
    net_device* dev = fx.dev;
    const char* up_line = "eth0: Link is Up - 100Mbps/Full - flow control rx/tx";
    int up = log_count(up_line), down = log_count("eth0: Link is Down");
    KT_ASSERT(t, fx.open() == 0);
    KT_EXPECT(t, fx.wait_carrier(true));
    KT_EXPECT_EQ(t, log_count(up_line), up + 1);
    phy_device* phy = fx.priv->phydev;
    KT_EXPECT(t, phy->state == PHY_RUNNING || phy->state == PHY_CHANGELINK);
    // The MAC runs at what the PHY negotiated: 100 Mbit/s, full duplex.
    KT_EXPECT_EQ(t, fx.reg(0x808) & ((3u << 2) | (1u << 10)), 1u << 2);

    // Pulled: carrier off within the state machine's two periods.
    fx.test_port(GENET_TEST_CABLE, 0);
    unsigned long pulled = jiffies;
    KT_EXPECT(t, fx.wait_carrier(false));
    KT_EXPECT(t, jiffies - pulled <= 2 * PHY_STATE_TIME + 100);
    KT_EXPECT_EQ(t, log_count("eth0: Link is Down"), down + 1);
    KT_EXPECT_EQ(t, phy->state, PHY_NOLINK);
    fx.test_port(GENET_TEST_CABLE, 1);
    KT_EXPECT(t, fx.wait_carrier(true));
    KT_EXPECT_EQ(t, log_count(up_line), up + 2);

    // Down: the PHY is disconnected and the internal PHY powered down.
    KT_EXPECT_EQ(t, fx.close(), 0);
    KT_EXPECT(t, !netif_carrier_ok(dev) || !netif_running(dev));
    KT_EXPECT(t, !phy->attached_dev);
    KT_EXPECT_EQ(t, fx.reg(0x080) & 7u, 7u);
}
