// The GENET Ethernet controller's driver: what its files share.
#pragma once

#include <ulvek/phy.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

// Controller registers reached through the MDIO master.
constexpr u32 GENET_MDIO_CMD = 0xe14;
constexpr u32 MDIO_START_BUSY = 1u << 29, MDIO_READ_FAIL = 1u << 28, MDIO_RD = 1u << 27, MDIO_WR = 1u << 26;
constexpr int MDIO_PMD_SHIFT = 21, MDIO_REG_SHIFT = 16;

// The controller's state (so far what the MDIO master needs of it).
struct genet_priv {
    void* base;           // the register window
    waitqueue_head wq;    // woken by the MDIO-done interrupt where the controller has one
};

static inline u32 genet_readl(genet_priv* priv, u32 off) {
    return *reinterpret_cast<volatile u32*>(static_cast<u8*>(priv->base) + off);
}
static inline void genet_writel(genet_priv* priv, u32 off, u32 v) {
    *reinterpret_cast<volatile u32*>(static_cast<u8*>(priv->base) + off) = v;
}

extern "C" {
// The MDIO bus's operations; the bus's private pointer is the controller's state.
int bcmgenet_mii_read(mii_bus* bus, int phy_id, int location);
int bcmgenet_mii_write(mii_bus* bus, int phy_id, int location, u16 val);
}
