// The GENET controller's MDIO master: clause-22 transactions to the PHYs
// on its bus.
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/wait.h>

#include "bcmgenet.h"

namespace {

// Starts the command already written and waits (10 ms at most) until the
// master reports it done: woken by the MDIO-done interrupt where there is
// one, else when the wait runs out. A transaction still busy then has not
// finished and its result is not taken.
int mdio_start_and_wait(genet_priv* priv) {
    genet_writel(priv, GENET_MDIO_CMD, genet_readl(priv, GENET_MDIO_CMD) | MDIO_START_BUSY);
    wait_event_timeout(priv->wq, !(genet_readl(priv, GENET_MDIO_CMD) & MDIO_START_BUSY), 10);
    return genet_readl(priv, GENET_MDIO_CMD) & MDIO_START_BUSY ? -ETIMEDOUT : 0;
}

}  // namespace

extern "C" {

int bcmgenet_mii_read(mii_bus* bus, int phy_id, int location) {
    auto* priv = static_cast<genet_priv*>(bus->priv);
    genet_writel(priv, GENET_MDIO_CMD, MDIO_RD | u32(phy_id) << MDIO_PMD_SHIFT | u32(location) << MDIO_REG_SHIFT);
    int err = mdio_start_and_wait(priv);
    if (err) return err;
    u32 v = genet_readl(priv, GENET_MDIO_CMD);
    return v & MDIO_READ_FAIL ? 0xffff : int(v & 0xffff);
}

int bcmgenet_mii_write(mii_bus* bus, int phy_id, int location, u16 val) {
    auto* priv = static_cast<genet_priv*>(bus->priv);
    genet_writel(priv, GENET_MDIO_CMD,
                 MDIO_WR | u32(phy_id) << MDIO_PMD_SHIFT | u32(location) << MDIO_REG_SHIFT | val);
    return mdio_start_and_wait(priv);
}

}  // extern "C"
