// The GENET controller's PHY side: its MDIO master and bus, finding (or,
// for MoCA and boards without MDIO, emulating) the PHY, the port
// multiplexer for the PHY's interface mode, the link callback into the
// MAC, and magic-packet Wake-on-LAN.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/ethtool.h>
#include <ulvek/interrupt.h>
#include <ulvek/jiffies.h>
#include <ulvek/netdevice.h>
#include <ulvek/platform_device.h>
#include <ulvek/platform_data/bcmgenet.h>
#include <ulvek/pm.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>

#include "bcmgenet.h"

namespace {

// The bus callbacks are handed only the mii_bus, whose priv field bcmgenet_mii_init points at the
// net_device, so the driver state is two steps away.
genet_priv* priv_of_bus(mii_bus* bus) {
    return static_cast<genet_priv*>(netdev_priv(static_cast<net_device*>(bus->priv)));
}

// Starts the command already written and waits (10 ms at most) until the
// master reports it done: woken by the MDIO-done interrupt where there is
// one, else when the wait runs out. A transaction still busy then has not
// finished and its result is not taken.
int mdio_start_and_wait(genet_priv* priv) {
    // The start bit goes in by a second write. Reading the register back first keeps the
    // direction, address and data fields that the caller has just stored.
    genet_writel(priv, GENET_MDIO_CMD, genet_readl(priv, GENET_MDIO_CMD) | MDIO_START_BUSY);
    wait_event_timeout(priv->wq, !(genet_readl(priv, GENET_MDIO_CMD) & MDIO_START_BUSY), 10);
    // The outcome is taken from the busy bit itself, not from the wait's return value, so a
    // transaction that finished without any wake-up still counts as done.
    return genet_readl(priv, GENET_MDIO_CMD) & MDIO_START_BUSY ? -ETIMEDOUT : 0;
}

// The address and register fields of a command: 5 bits each. A wider
// value (a register request from user space) must not spill into the
// other field or the command bits above them.
u32 mdio_fields(int phy_id, int location) {
    // For example, PHY 1 and register 2 give 1 << 21 | 2 << 16 = 0x220000, while a register
    // request of 0x21 is cut to 1.
    return (u32(phy_id) & 0x1f) << MDIO_PMD_SHIFT | (u32(location) & 0x1f) << MDIO_REG_SHIFT;
}

}  // namespace

extern "C" {

// Returns the 16-bit register value, or a negative errno if the master stayed busy. A transaction
// that finished with the fail bit set yields 0xffff, the all-ones pattern an MDIO bus shows when
// no PHY answers, so callers see an absent PHY and not an error.
int bcmgenet_mii_read(mii_bus* bus, int phy_id, int location) {
    genet_priv* priv = priv_of_bus(bus);
    genet_writel(priv, GENET_MDIO_CMD, MDIO_RD | mdio_fields(phy_id, location));
    int err = mdio_start_and_wait(priv);
    if (err) return err;
    u32 v = genet_readl(priv, GENET_MDIO_CMD);
    return v & MDIO_READ_FAIL ? 0xffff : int(v & 0xffff);
}

// The value fills the low 16 bits of the command, and being a u16 it cannot reach the register
// field that starts at bit 16.
int bcmgenet_mii_write(mii_bus* bus, int phy_id, int location, u16 val) {
    genet_priv* priv = priv_of_bus(bus);
    genet_writel(priv, GENET_MDIO_CMD, MDIO_WR | mdio_fields(phy_id, location) | val);
    return mdio_start_and_wait(priv);
}

// Copies the PHY's negotiated state into the MAC. The old_* fields hold what was last applied, so
// a call that finds nothing new returns without touching a register or logging.
void bcmgenet_mii_setup(net_device* dev) {
    auto* priv = static_cast<genet_priv*>(netdev_priv(dev));
    phy_device* phydev = priv->phydev;
    // bcmgenet_mii_init sets old_link to -1, which matches neither link state, so the first call
    // after it counts as a change. A link that returns at the same speed also does, because
    // old_link went to 0 meanwhile.
    bool changed = phydev->link != priv->old_link;
    priv->old_link = phydev->link;

    if (phydev->link) {
        if (priv->old_speed != phydev->speed) changed = true, priv->old_speed = phydev->speed;
        if (priv->old_duplex != phydev->duplex) changed = true, priv->old_duplex = phydev->duplex;
        if (priv->old_pause != phydev->pause) changed = true, priv->old_pause = phydev->pause;
        if (!changed) return;
        // The speed code is 2 for 1000, 1 for 100 and 0 for anything else. Shifted by 2, gigabit
        // becomes 0x8 and 100 Mbit/s becomes 0x4; half duplex then adds 0x400.
        u32 cmd_bits = phydev->speed == 1000 ? 2u : phydev->speed == 100 ? 1u : 0u;
        cmd_bits <<= CMD_SPEED_SHIFT;
        if (phydev->duplex != DUPLEX_FULL) cmd_bits |= CMD_HD_EN;
        if (!phydev->pause) cmd_bits |= CMD_RX_PAUSE_IGNORE | CMD_TX_PAUSE_IGNORE;
        u32 reg = genet_readl(priv, EXT_RGMII_OOB_CTRL);
        genet_writel(priv, EXT_RGMII_OOB_CTRL, (reg & ~OOB_DISABLE) | RGMII_LINK);
        reg = bcmgenet_umac_readl(priv, UMAC_CMD - GENET_UMAC_OFF);
        // The old fields must be cleared before the new ones are merged: going from 1000 (code 2)
        // to 100 (code 1) would otherwise leave code 3. The other command bits, such as the
        // transmit and receive enables, keep their values.
        reg &= ~(CMD_SPEED_MASK | CMD_HD_EN | CMD_RX_PAUSE_IGNORE | CMD_TX_PAUSE_IGNORE);
        bcmgenet_umac_writel(priv, UMAC_CMD - GENET_UMAC_OFF, reg | cmd_bits);
    } else {
        if (!changed) return;
        netif_carrier_off(dev);
    }
    phy_print_status(phydev);
}

void bcmgenet_mii_reset(net_device* dev) {
    auto* priv = static_cast<genet_priv*>(netdev_priv(dev));
    if (!priv->phydev) return;
    // Initialisation comes before negotiation, since resetting the PHY afterwards could discard a
    // negotiation already under way.
    phy_init_hw(priv->phydev);
    phy_start_aneg(priv->phydev);
}

// Sets the port multiplexer for priv->phy_interface and, for an internal PHY, powers it up and
// restarts it. priv->phydev must already be set, as it is used without a check. The init flag only
// decides whether the chosen mode is logged.
int bcmgenet_mii_config(net_device* dev, bool init) {
    auto* priv = static_cast<genet_priv*>(netdev_priv(dev));
    phy_device* phydev = priv->phydev;
    const char* phy_name = nullptr;
    u32 port_ctrl;

    priv->ext_phy = !phydev->is_internal && priv->phy_interface != PHY_INTERFACE_MODE_MOCA;
    // An internal PHY overrides whatever mode the platform data named, which sends it to the first
    // case below.
    if (phydev->is_internal) priv->phy_interface = PHY_INTERFACE_MODE_NA;

    switch (priv->phy_interface) {
    case PHY_INTERFACE_MODE_NA:
    case PHY_INTERFACE_MODE_MOCA:
        port_ctrl = priv->version == 4 ? PORT_MODE_INT_GPHY : PORT_MODE_INT_EPHY;
        genet_writel(priv, SYS_PORT_CTRL, port_ctrl);
        if (phydev->is_internal) {
            if (priv->version == 4) {
                u32 reg = genet_readl(priv, EXT_GPHY_CTRL);
                // Power-up sequence of the version 4 internal PHY: the bias and power-down bits
                // are dropped while reset is asserted, reset is held for 2 ms, then released, with
                // 20 us to settle before bcmgenet_mii_reset talks to the PHY.
                reg &= ~(GPHY_CTRL_IDDQ_BIAS | GPHY_CTRL_PWR_DOWN);
                genet_writel(priv, EXT_GPHY_CTRL, reg | GPHY_CTRL_RESET);
                mdelay(2);
                genet_writel(priv, EXT_GPHY_CTRL, reg & ~(GPHY_CTRL_IDDQ_BIAS | GPHY_CTRL_PWR_DOWN | GPHY_CTRL_RESET));
                udelay(20);
            }
            genet_set_bits(priv, EXT_PWR_MGMT, EXT_ENERGY_DET);
            bcmgenet_mii_reset(dev);
            phy_name = "internal PHY";
        } else if (priv->phy_interface == PHY_INTERFACE_MODE_MOCA) {
            // Writes the same port mode again, now with the LED source bit added.
            genet_writel(priv, SYS_PORT_CTRL, port_ctrl | LED_ACT_SOURCE_MAC);
            phy_name = "MoCA";
        }
        break;
    case PHY_INTERFACE_MODE_MII:
        // The PHY is limited to the 10/100 set here, before bcmgenet_mii_init copies supported
        // into advertising, so gigabit is not offered over MII.
        phydev->supported &= PHY_BASIC_FEATURES;
        genet_writel(priv, SYS_PORT_CTRL, PORT_MODE_EXT_EPHY);
        phy_name = "external MII";
        break;
    case PHY_INTERFACE_MODE_REVMII:
        // 25 MHz for a PHY that has the whole 10/100 set, else 50 MHz.
        genet_writel(priv, SYS_PORT_CTRL,
                     (phydev->supported & PHY_BASIC_FEATURES) == PHY_BASIC_FEATURES ? PORT_MODE_EXT_RVMII_25
                                                                                     : PORT_MODE_EXT_RVMII_50);
        phy_name = "external RvMII";
        break;
    case PHY_INTERFACE_MODE_RGMII:
        genet_set_bits(priv, EXT_RGMII_OOB_CTRL, RGMII_MODE_EN | ID_MODE_DIS);
        genet_writel(priv, SYS_PORT_CTRL, PORT_MODE_EXT_GPHY);
        phy_name = "external RGMII (no delay)";
        break;
    case PHY_INTERFACE_MODE_RGMII_TXID:
        genet_set_bits(priv, EXT_RGMII_OOB_CTRL, RGMII_MODE_EN);
        genet_writel(priv, SYS_PORT_CTRL, PORT_MODE_EXT_GPHY);
        phy_name = "external RGMII (TX delay)";
        break;
    default:
        netdev_err(dev, "unknown phy mode: %d\n", priv->phy_interface);
        return -EINVAL;
    }
    // phy_name is still null when the mode is NA but the PHY is not internal; nothing is logged
    // then.
    if (init && phy_name) netdev_info(dev, "configuring instance for %s\n", phy_name);
    return 0;
}

// Creates the MDIO bus if there is none, finds or emulates the PHY, and configures the port for
// it. On success the bus stays in priv->mii_bus_ until bcmgenet_mii_exit; on failure the bus is
// freed, even one that existed before the call.
int bcmgenet_mii_init(net_device* dev) {
    auto* priv = static_cast<genet_priv*>(netdev_priv(dev));
    auto* pd = static_cast<bcmgenet_platform_data*>(dev_get_platdata(&priv->pdev->dev));
    mii_bus* bus = priv->mii_bus_;
    if (!bus) {
        bus = mdiobus_alloc();
        if (!bus) {
            netdev_err(dev, "failed to allocate\n");
            return -ENOMEM;
        }
        bus->priv = dev;
        bus->name = "bcmgenet MII bus";
        bus->parent = &priv->pdev->dev;
        bus->read = bcmgenet_mii_read;
        bus->write = bcmgenet_mii_write;
        snprintf(bus->id, MII_BUS_ID_SIZE, "%s-%d", priv->pdev->name, priv->pdev->id);
        // The table has one slot per PHY address and is a separate allocation, so each path that
        // frees the bus after this point must free it too.
        bus->irq = static_cast<int*>(kcalloc(PHY_MAX_ADDR, sizeof(int), GFP_KERNEL));
        if (!bus->irq) {
            mdiobus_free(bus);
            return -ENOMEM;
        }
        priv->mii_bus_ = bus;
    }

    phy_device* phydev = nullptr;
    int ret;
    if (pd->phy_interface == PHY_INTERFACE_MODE_MOCA || !pd->mdio_enabled) {
        // The emulated PHY reports link up at the platform's speed and duplex, with both pause
        // flags 0, so bcmgenet_mii_setup makes the MAC ignore pause frames. The MDIO bus is not
        // registered on this path.
        fixed_link_status st = {1, pd->phy_speed, pd->phy_duplex, 0, 0};
        phydev = fixed_phy_register(unsigned(PHY_POLL), &st, nullptr);
        if (!phydev || IS_ERR(phydev)) {
            netdev_err(dev, "failed to register fixed PHY device\n");
            ret = -ENODEV;
            goto out_free;
        }
    } else {
        // A set bit in phy_mask excludes that address from the scan. Address 1 gives 0xfffffffd,
        // which probes only address 1; an address out of range gives 0, which probes them all, and
        // the first PHY found is used.
        bus->phy_mask = pd->phy_address >= 0 && pd->phy_address < PHY_MAX_ADDR ? ~(1u << pd->phy_address) : 0;
        ret = mdiobus_register(bus);
        if (ret) {
            netdev_err(dev, "failed to register MDIO bus\n");
            goto out_free;
        }
        phydev = pd->phy_address >= 0 && pd->phy_address < PHY_MAX_ADDR ? bus->phy_map[pd->phy_address]
                                                                       : phy_find_first(bus);
        if (!phydev) {
            netdev_err(dev, "failed to register PHY device\n");
            mdiobus_unregister(bus);
            ret = -ENODEV;
            goto out_free;
        }
    }

    priv->phydev = phydev;
    priv->phy_interface = pd->phy_interface;
    // No real link, speed, duplex or pause value is -1, so the first link-up report programs the
    // MAC in full.
    priv->old_link = priv->old_speed = priv->old_duplex = priv->old_pause = -1;
    phydev->dev_flags = priv->gphy_rev;

    ret = bcmgenet_mii_config(dev, true);
    if (ret) {
        // Only the MDIO path registered the bus; with a fixed PHY there is nothing to unregister.
        if (bus->state == MDIOBUS_REGISTERED) mdiobus_unregister(bus);
        ret = -EINVAL;
        goto out_free;
    }
    phydev->advertising = phydev->supported;
    // How the PHY is watched: interrupts ignored for the internal one,
    // polled otherwise. The PHY's own number follows, so that a PHY whose
    // driver declares a line never waits on one nobody requested.
    if (phydev->bus == bus) {
        // Reached only for a PHY on this bus. A fixed PHY lives on another one, and its address
        // does not belong in this table.
        bus->irq[phydev->addr] = phydev->is_internal ? PHY_IGNORE_INTERRUPT : PHY_POLL;
        phydev->irq = bus->irq[phydev->addr];
    }
    netdev_info(dev, "attached PHY at address %d\n", phydev->addr);
    return 0;

out_free:
    // The table goes first because its pointer is stored in the bus. Clearing both pointers
    // afterwards makes a later bcmgenet_mii_exit or bcmgenet_mii_reset return at once.
    kfree(bus->irq);
    mdiobus_free(bus);
    priv->mii_bus_ = nullptr;
    priv->phydev = nullptr;
    return ret;
}

// Does nothing when there is no bus, as after a failed bcmgenet_mii_init or an earlier call. The
// bus is unregistered before its interrupt table and memory are released, since it may be used
// until then.
void bcmgenet_mii_exit(net_device* dev) {
    auto* priv = static_cast<genet_priv*>(netdev_priv(dev));
    mii_bus* bus = priv->mii_bus_;
    if (!bus) return;
    if (bus->state == MDIOBUS_REGISTERED) mdiobus_unregister(bus);
    kfree(bus->irq);
    mdiobus_free(bus);
    priv->mii_bus_ = nullptr;
}

void bcmgenet_get_wol(net_device* dev, ethtool_wolinfo* wol) {
    auto* priv = static_cast<genet_priv*>(netdev_priv(dev));
    // Without a wake interrupt nothing could wake the box: offer no mode
    // that set_wol would then refuse.
    wol->supported = priv->pdev->dev.power.can_wakeup ? WAKE_MAGIC | WAKE_MAGICSECURE : 0;
    wol->wolopts = priv->wolopts;
    // Without the secure mode the password is reported as zeros, and the caller never sees stale
    // bytes.
    memset(wol->sopass, 0, sizeof wol->sopass);
    if (wol->wolopts & WAKE_MAGICSECURE) {
        u32 ms = bcmgenet_umac_readl(priv, UMAC_MPD_PW_MS - GENET_UMAC_OFF);
        u32 ls = bcmgenet_umac_readl(priv, UMAC_MPD_PW_LS - GENET_UMAC_OFF);
        const u8 pw[6] = {u8(ms >> 8), u8(ms), u8(ls >> 24), u8(ls >> 16), u8(ls >> 8), u8(ls)};
        memcpy(wol->sopass, pw, sizeof pw);
    }
}

int bcmgenet_set_wol(net_device* dev, ethtool_wolinfo* wol) {
    auto* priv = static_cast<genet_priv*>(netdev_priv(dev));
    device* kdev = &priv->pdev->dev;
    // Kernel-internal "not supported" never reaches user space.
    if (!kdev->power.can_wakeup) return -EOPNOTSUPP;
    // Unknown modes are refused before any register or wake setting changes.
    if (wol->wolopts & ~(WAKE_MAGIC | WAKE_MAGICSECURE)) return -EINVAL;
    if (wol->wolopts & WAKE_MAGICSECURE) {
        const u8* p = wol->sopass;
        // The first two password bytes go in the low half of MS and the other four in LS:
        // 01:02:03:04:05:06 becomes 0x0102 and 0x03040506. bcmgenet_get_wol unpacks the same
        // layout. Both words are written before the password match is enabled.
        bcmgenet_umac_writel(priv, UMAC_MPD_PW_MS - GENET_UMAC_OFF, u32(p[0]) << 8 | p[1]);
        bcmgenet_umac_writel(priv, UMAC_MPD_PW_LS - GENET_UMAC_OFF,
                             u32(p[2]) << 24 | u32(p[3]) << 16 | u32(p[4]) << 8 | p[5]);
        genet_set_bits(priv, UMAC_MPD_CTRL, MPD_PW_EN);
    } else {
        genet_clear_bits(priv, UMAC_MPD_CTRL, MPD_PW_EN);
    }
    if (wol->wolopts) {
        device_set_wakeup_enable(kdev, true);
        // Wake enables on an interrupt are counted, so they must balance. The flag lets only a
        // change of state through: setting magic-packet mode twice enables the wake once.
        if (priv->wol_irq_disabled) irq_set_irq_wake(unsigned(priv->wol_irq), 1);
        priv->wol_irq_disabled = false;
    } else {
        device_set_wakeup_enable(kdev, false);
        if (!priv->wol_irq_disabled) irq_set_irq_wake(unsigned(priv->wol_irq), 0);
        priv->wol_irq_disabled = true;
    }
    priv->wolopts = wol->wolopts;
    return 0;
}

// Switches the receiver to magic-packet detection before sleep. Returns 0 once the hardware
// confirms the mode, -EINVAL for another mode, or -ETIMEDOUT. bcmgenet_wol_power_up_cfg is the
// counterpart on resume.
int bcmgenet_wol_power_down_cfg(genet_priv* priv, int mode) {
    if (mode != GENET_POWER_WOL_MAGIC) {
        if (priv->msg_enable & NETIF_MSG_WOL) netdev_err(priv->dev, "unsupported mode: %d\n", mode);
        return -EINVAL;
    }
    // Receive is off while the detector is switched on and comes back only after the status bit
    // confirms the mode.
    genet_clear_bits(priv, UMAC_CMD, CMD_RX_EN);
    mdelay(10);
    genet_set_bits(priv, UMAC_MPD_CTRL, MPD_EN);
    int retries = 0;
    while (!(genet_readl(priv, RBUF_STATUS) & RBUF_STATUS_WOL)) {
        // Allows six reads with five 1 ms delays between them; the sixth failed read makes retries
        // 6 and gives up, turning detection off again.
        if (++retries > 5) {
            netdev_crit(priv->dev, "polling wol mode timeout\n");
            genet_clear_bits(priv, UMAC_MPD_CTRL, MPD_EN);
            return -ETIMEDOUT;
        }
        mdelay(1);
    }
    genet_set_bits(priv, UMAC_CMD, CMD_CRC_FWD | CMD_RX_EN);
    priv->crc_fwd_en = true;
    if (genet_has_ext(priv)) genet_clear_bits(priv, EXT_PWR_MGMT, EXT_ENERGY_DET_MASK);
    // Writing a bit to the mask-clear register unmasks that source alone. This comes last, when
    // detection is already running.
    intrl2_0_writel(priv, INTRL2_CPU_MASK_CLEAR, UMAC_IRQ_MPD_R);
    return 0;
}

void bcmgenet_wol_power_up_cfg(genet_priv* priv, int mode) {
    if (mode != GENET_POWER_WOL_MAGIC) {
        if (priv->msg_enable & NETIF_MSG_WOL) netdev_err(priv->dev, "invalid mode: %d\n", mode);
        return;
    }
    genet_clear_bits(priv, UMAC_MPD_CTRL, MPD_EN);
    // Frames stop carrying their CRC, and crc_fwd_en is updated with the register bit so that the
    // two agree. The receive enable is left as it is.
    genet_clear_bits(priv, UMAC_CMD, CMD_CRC_FWD);
    priv->crc_fwd_en = false;
    intrl2_0_writel(priv, INTRL2_CPU_MASK_SET, UMAC_IRQ_MPD_R);
}

}  // extern "C"
