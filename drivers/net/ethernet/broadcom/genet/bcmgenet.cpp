// The GENET Ethernet controller as a network device "eth%d": probe on the
// board's platform device, the revision's parameters, MAC reset and set-up,
// open and stop, the receive address filter, feature switches, register
// requests, ethtool operations with the MIB statistics, energy-efficient
// Ethernet, the interrupt work and system sleep.
#include <ulvek/clk.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/etherdevice.h>
#include <ulvek/init.h>
#include <ulvek/interrupt.h>
#include <ulvek/mii.h>
#include <ulvek/platform_data/bcmgenet.h>
#include <ulvek/platform_device.h>
#include <ulvek/pm.h>
#include <ulvek/printk.h>
#include <ulvek/string.h>

#include "bcmgenet.h"

namespace {

// Indexed directly by the revision number, so row 0 is an empty filler and rows 1 to 4 are the
// real ones. Probe forces the version into that range before bcmgenet_set_hw_params takes a row.
// The last field holds the capability flags; revision 1 has none, and the MDIO interrupt flag
// starts with revision 3.
constexpr bcmgenet_hw_params bcmgenet_hw_params_table[] = {
    {},
    {0, 0, 0, 16, 0xffff, 16, 0x1f, 0, 0x1000, 0, 0x2000, 0x3000, 2, 0},
    {4, 4, 32, 16, 0xffff, 16, 0x1f, 0x600, 0x1000, 0x2000, 0x3000, 0x4000, 2, GENET_HAS_EXT},
    {4, 4, 32, 17, 0x1ffff, 48, 0x3f, 0x600, 0x8000, 0xfc00, 0x10000, 0x11000, 2, GENET_HAS_EXT | GENET_HAS_MDIO_INTR},
    {4, 4, 32, 17, 0x1ffff, 48, 0x3f, 0x600, 0x8000, 0xfc00, 0x2000, 0x4000, 3,
     GENET_HAS_EXT | GENET_HAS_MDIO_INTR | 1},
};

// Ring registers: revisions 1 to 3, and 4 (with the upper address halves).
constexpr u8 genet_dma_ring_regs_v123[] = {0x00, 0, 0x04, 0x08, 0x0c, 0x10, 0, 0x14, 0, 0x18, 0x1c, 0x20, 0};
// Same slot order as the table above, so one index names the same register on every revision. The
// slots that hold 0 after the first one above (1, 6, 8 and 12) have real offsets here: there the
// zero marks a register those revisions lack, not offset 0.
constexpr u8 genet_dma_ring_regs_v4[] = {0x00, 0x04, 0x08, 0x0c, 0x10, 0x14, 0x18, 0x1c, 0x20, 0x24, 0x28, 0x2c, 0x30};
// Engine registers: revision 1, 2, and 3 and later.
constexpr u8 bcmgenet_dma_regs_v1[] = {0x00, 0x00, 0x04, 0x0c, 0x30, 0x34, 0x38, 0x3c};
// Slots correspond by position across the three engine tables; revision 2 differs from revision 1
// in the second and third slots.
constexpr u8 bcmgenet_dma_regs_v2[] = {0x00, 0x04, 0x08, 0x0c, 0x30, 0x34, 0x38, 0x3c};
// The last four registers sit 4 bytes lower than on revision 2, for example 0x2c instead of 0x30.
constexpr u8 bcmgenet_dma_regs_v3plus[] = {0x00, 0x04, 0x08, 0x0c, 0x2c, 0x30, 0x34, 0x38};

// The statistics table.
enum class stat_kind : u8 { netdev, mib_rx, mib_tx, runt, misc, soft };
// One row of the statistics table. The kind selects where the value comes from, and that decides
// which of reg and field is used; the unused ones stay 0.
struct bcmgenet_stats {
    const char* name;  // at most ETH_GSTRING_LEN - 1 characters
    stat_kind kind;
    u16 reg;     // misc: the MAC register
    u16 field;   // netdev: the counter's index in net_device_stats; soft: the driver's counter
};
// Builds a row at compile time; the macros below fill in the kind, so a table entry states just
// what differs.
constexpr bcmgenet_stats S(const char* n, stat_kind k, u16 reg = 0, u16 field = 0) { return {n, k, reg, field}; }
#define NETDEV_STAT(n, idx) S(n, stat_kind::netdev, 0, idx)
#define MIB_RX(n) S(n, stat_kind::mib_rx)
#define MIB_TX(n) S(n, stat_kind::mib_tx)
#define RUNT(n) S(n, stat_kind::runt)
#define MISC(n, r) S(n, stat_kind::misc, r)
#define SOFT(n, i) S(n, stat_kind::soft, 0, i)

// Row order is part of the register layout. The MIB rows carry no address:
// bcmgenet_update_mib_counters derives it from a running offset, so inserting, removing or moving
// one shifts the register read for the rows after it. The names and values handed to ethtool
// follow the same order.
constexpr bcmgenet_stats bcmgenet_gstrings_stats[] = {
    NETDEV_STAT("rx_packets", 0), NETDEV_STAT("tx_packets", 1), NETDEV_STAT("rx_bytes", 2),
    NETDEV_STAT("tx_bytes", 3), NETDEV_STAT("rx_errors", 4), NETDEV_STAT("tx_errors", 5),
    NETDEV_STAT("rx_dropped", 6), NETDEV_STAT("tx_dropped", 7), NETDEV_STAT("multicast", 8),
    MIB_RX("rx_64_octets"), MIB_RX("rx_65_127_oct"), MIB_RX("rx_128_255_oct"), MIB_RX("rx_256_511_oct"),
    MIB_RX("rx_512_1023_oct"), MIB_RX("rx_1024_1518_oct"), MIB_RX("rx_vlan_1519_1522_oct"),
    MIB_RX("rx_1522_2047_oct"), MIB_RX("rx_2048_4095_oct"), MIB_RX("rx_4096_9216_oct"), MIB_RX("rx_pkts"),
    MIB_RX("rx_bytes"), MIB_RX("rx_multicast"), MIB_RX("rx_broadcast"), MIB_RX("rx_fcs"), MIB_RX("rx_control"),
    MIB_RX("rx_pause"), MIB_RX("rx_unknown"), MIB_RX("rx_align"), MIB_RX("rx_outrange"), MIB_RX("rx_code"),
    MIB_RX("rx_carrier"), MIB_RX("rx_oversize"), MIB_RX("rx_jabber"), MIB_RX("rx_mtu_err"),
    MIB_RX("rx_good_pkts"), MIB_RX("rx_unicast"), MIB_RX("rx_ppp"), MIB_RX("rx_crc"),
    MIB_TX("tx_64_octets"), MIB_TX("tx_65_127_oct"), MIB_TX("tx_128_255_oct"), MIB_TX("tx_256_511_oct"),
    MIB_TX("tx_512_1023_oct"), MIB_TX("tx_1024_1518_oct"), MIB_TX("tx_vlan_1519_1522_oct"),
    MIB_TX("tx_1522_2047_oct"), MIB_TX("tx_2048_4095_oct"), MIB_TX("tx_4096_9216_oct"), MIB_TX("tx_pkts"),
    MIB_TX("tx_multicast"), MIB_TX("tx_broadcast"), MIB_TX("tx_pause"), MIB_TX("tx_control"),
    MIB_TX("tx_fcs_err"), MIB_TX("tx_oversize"), MIB_TX("tx_defer"), MIB_TX("tx_excess_defer"),
    MIB_TX("tx_single_col"), MIB_TX("tx_multi_col"), MIB_TX("tx_late_col"), MIB_TX("tx_excess_col"),
    MIB_TX("tx_frags"), MIB_TX("tx_total_col"), MIB_TX("tx_jabber"), MIB_TX("tx_bytes"), MIB_TX("tx_good_pkts"),
    MIB_TX("tx_unicast"),
    RUNT("rx_runt_pkts"), RUNT("rx_runt_valid_fcs"), RUNT("rx_runt_inval_fcs_align"), RUNT("rx_runt_bytes"),
    MISC("rbuf_ovflow_cnt", 0x61c), MISC("rbuf_err_cnt", 0x634), MISC("mdf_err_cnt", 0x638),
    SOFT("alloc_rx_buff_failed", 0), SOFT("rx_dma_failed", 1), SOFT("tx_dma_failed", 2),
};
constexpr int BCMGENET_STATS_LEN = sizeof bcmgenet_gstrings_stats / sizeof bcmgenet_gstrings_stats[0];
// 9 netdev, 29 receive, 29 transmit, 4 runt, 3 misc and 3 soft rows make 77. The check stops the
// build when a row is added or lost by accident.
static_assert(BCMGENET_STATS_LEN == 77);

// Transmit queues: the default ring's and one per priority ring.
constexpr unsigned GENET_Q_COUNT = 5;

// The private data is allocated together with the net_device, so it becomes invalid once
// free_netdev has run.
genet_priv* priv_of(net_device* dev) { return static_cast<genet_priv*>(netdev_priv(dev)); }

// Revision 1 has this register at a fixed place; later ones find it relative to the transmit
// buffer block, so hw_params must be set before this is called.
u32 tbuf_ctrl(genet_priv* priv) { return genet_is_v1(priv) ? TBUF_CTRL_V1 : priv->hw_params->tbuf_offset + TBUF_CTRL; }
u32 flush_ctrl(genet_priv* priv) { return genet_is_v1(priv) ? RBUF_FLUSH_CTRL_V1 : SYS_RBUF_FLUSH_CTRL; }

// Pulses bit 1 of the flush control register, with a 10 microsecond wait after each edge. Nothing
// is read back to confirm it; the reset that is checked is the one in reset_umac.
void bcmgenet_umac_reset(genet_priv* priv) {
    genet_set_bits(priv, flush_ctrl(priv), 1u << 1);
    udelay(10);
    genet_clear_bits(priv, flush_ctrl(priv), 1u << 1);
    udelay(10);
}

// Resets the MAC; a reset bit that never clears is an error.
int reset_umac(genet_priv* priv) {
    // Zeroes the whole flush register, so no flush or reset bit is left standing when the MAC's
    // own reset begins.
    genet_writel(priv, flush_ctrl(priv), 0);
    udelay(10);
    // Transmit and receive are switched off by this write before the reset bit is set alone.
    genet_writel(priv, UMAC_CMD, 0);
    genet_writel(priv, UMAC_CMD, CMD_SW_RESET);
    // Polls up to 1000 times with 1 microsecond between reads, so a dead MAC costs roughly a
    // millisecond before the time-out is returned.
    for (int i = 0; i < 1000; ++i) {
        if (!(genet_readl(priv, UMAC_CMD) & CMD_SW_RESET)) return 0;
        udelay(1);
    }
    netdev_err(priv->dev, "timeout waiting for MAC to come out of reset\n");
    return -ETIMEDOUT;
}

// Silences both interrupt controllers. Sources are masked before the latched ones are
// acknowledged; the other way round, a source could latch and fire between the two writes. Writing
// 0 to the mask-clear register unmasks nothing.
void mask_all_interrupts(genet_priv* priv) {
    intrl2_0_writel(priv, INTRL2_CPU_MASK_SET, 0xffffffff);
    intrl2_0_writel(priv, INTRL2_CPU_CLEAR, 0xffffffff);
    intrl2_0_writel(priv, INTRL2_CPU_MASK_CLEAR, 0);
    intrl2_1_writel(priv, INTRL2_CPU_MASK_SET, 0xffffffff);
    intrl2_1_writel(priv, INTRL2_CPU_CLEAR, 0xffffffff);
    intrl2_1_writel(priv, INTRL2_CPU_MASK_CLEAR, 0);
}

// Programs the MAC after a successful reset and ends by unmasking just the sources the driver
// handles. Open and resume both come through here, so the hardware's MIB counts start again from
// zero each time.
void init_umac(genet_priv* priv) {
    genet_writel(priv, UMAC_CMD, 0);
    genet_writel(priv, UMAC_MIB_CTRL, 7);  // clears every counter
    genet_writel(priv, UMAC_MIB_CTRL, 0);
    genet_writel(priv, UMAC_MAX_FRAME_LEN, 1536);
    genet_set_bits(priv, RBUF_CTRL, RBUF_ALIGN_2B);
    if (priv->version >= 3) genet_writel(priv, RBUF_TBUF_SIZE_CTRL, 1);
    mask_all_interrupts(priv);

    u32 int0_enable = UMAC_IRQ_RXDMA_BDONE | UMAC_IRQ_TXDMA_BDONE;
    // Link changes raise an interrupt just for an internal PHY or when ext_phy is set; otherwise
    // this source stays masked.
    if (priv->phydev && (priv->phydev->is_internal || priv->ext_phy)) {
        int0_enable |= UMAC_IRQ_LINK_EVENT;
    } else if (priv->phy_interface == PHY_INTERFACE_MODE_MOCA) {
        // Back-pressure set-up for a MoCA link; like the other transmit buffer registers, it has a
        // fixed place on revision 1.
        const u32 bp = genet_is_v1(priv) ? 0x3a0 : priv->hw_params->tbuf_offset + TBUF_BP_MC;
        // The shift binds tighter than the OR, so this adds one enable bit to the current value.
        // With a shift of 16 it is 0x10000, and a mask of 0xffff then covers the bits below it.
        u32 reg = genet_readl(priv, bp) | 1u << priv->hw_params->bp_in_en_shift;
        if (priv->dev->num_tx_queues > 1) reg |= priv->hw_params->bp_in_mask;
        else reg &= ~priv->hw_params->bp_in_mask;
        genet_writel(priv, bp, reg);
    }
    if (priv->hw_params->flags & GENET_HAS_MDIO_INTR) int0_enable |= UMAC_IRQ_MDIO_DONE | UMAC_IRQ_MDIO_ERROR;
    intrl2_0_writel(priv, INTRL2_CPU_MASK_CLEAR, int0_enable);
    u32 int1_enable = 0;
    // One bit per priority ring on the second controller: four rings give 0x0f.
    for (unsigned i = 0; i < priv->hw_params->tx_queues; ++i) int1_enable |= 1u << i;
    intrl2_1_writel(priv, INTRL2_CPU_MASK_CLEAR, int1_enable);
    // Kept as the complement, so a set bit means masked: with four rings it is 0xfffffff0.
    priv->int1_mask = ~int1_enable;
}

// Switches the transmit and receive bits named in the mask, together or singly. Disabling sleeps
// for 1 to 2 ms, so it must be called from a context that may sleep.
void umac_enable_set(genet_priv* priv, u32 mask, bool enable) {
    if (enable) genet_set_bits(priv, UMAC_CMD, mask);
    else genet_clear_bits(priv, UMAC_CMD, mask);
    // The MAC stops on a frame boundary.
    if (!enable) usleep_range(1000, 2000);
}

// Packs the address with its first byte highest: 02:11:22:33:44:55 becomes 0x02112233 in the first
// register and 0x4455 in the second.
void bcmgenet_set_hw_addr(genet_priv* priv, const u8* a) {
    genet_writel(priv, UMAC_MAC0, u32(a[0]) << 24 | u32(a[1]) << 16 | u32(a[2]) << 8 | a[3]);
    genet_writel(priv, UMAC_MAC1, u32(a[4]) << 8 | a[5]);
}

// Applies the checksum switches of the features in `changed` to the
// buffer blocks.
void bcmgenet_apply_features(net_device* dev, netdev_features_t wanted, netdev_features_t changed) {
    genet_priv* priv = priv_of(dev);
    if (changed & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM)) {
        // One hardware switch serves both IP versions, so it stays on while either is wanted.
        // Dropping IPv4 checksumming but keeping IPv6 leaves the status blocks enabled.
        const bool on = wanted & (NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM);
        if (on) {
            genet_set_bits(priv, tbuf_ctrl(priv), RBUF_64B_EN);
            genet_set_bits(priv, RBUF_CTRL, RBUF_64B_EN);
        } else {
            genet_clear_bits(priv, tbuf_ctrl(priv), RBUF_64B_EN);
            genet_clear_bits(priv, RBUF_CTRL, RBUF_64B_EN);
        }
        // Records what the hardware now does. The transmit and receive sides were switched as a
        // pair above, so one flag describes both.
        priv->desc_64b_en = on;
    }
    if (changed & NETIF_F_RXCSUM) {
        priv->desc_rxchk_en = wanted & NETIF_F_RXCSUM;
        // Both bits are cleared first, so turning receive checksumming off also drops the FCS skip
        // that goes with it.
        u32 reg = genet_readl(priv, RBUF_CHK_CTRL) & ~(RBUF_RXCHK_EN | RBUF_SKIP_FCS);
        if (priv->desc_rxchk_en) {
            reg |= RBUF_RXCHK_EN;
            // When the MAC forwards the frame's CRC, the checksum block is told to skip those
            // trailing bytes.
            if (priv->crc_fwd_en) reg |= RBUF_SKIP_FCS;
        }
        genet_writel(priv, RBUF_CHK_CTRL, reg);
    }
}

// The XOR leaves set just the bits that differ from the features in force, so an unchanged switch
// causes no register access.
int bcmgenet_set_features(net_device* dev, netdev_features_t features) {
    bcmgenet_apply_features(dev, features, features ^ dev->features);
    return 0;
}

// Last step of open and resume; DMA must already run and phydev must be set. Polling is enabled
// before the MAC, so a frame that arrives at once finds its poll routine ready.
void bcmgenet_netif_start(net_device* dev) {
    genet_priv* priv = priv_of(dev);
    napi_enable(&priv->napi);
    umac_enable_set(priv, CMD_TX_EN | CMD_RX_EN, true);
    // Undoes the power-down that close applies to an internal PHY, then resets the PHY because it
    // has just come out of power-down.
    if (priv->phydev->is_internal && genet_has_ext(priv)) {
        u32 reg = genet_readl(priv, EXT_PWR_MGMT);
        reg &= ~(EXT_PWR_DOWN_BIAS | EXT_PWR_DOWN_DLL | EXT_PWR_DOWN_PHY);
        genet_writel(priv, EXT_PWR_MGMT, reg | EXT_ENERGY_DET);
        bcmgenet_mii_reset(dev);
    }
    netif_tx_wake_all_queues(dev);
    // Started last, when the rest of the data path is ready for a link to come up.
    phy_start(priv->phydev);
}

// Counterpart of bcmgenet_netif_start, shared by close and suspend. It waits for a running poll
// and for the interrupt work to finish, so it may sleep.
void bcmgenet_netif_stop(net_device* dev) {
    genet_priv* priv = priv_of(dev);
    netif_tx_stop_all_queues(dev);
    napi_disable(&priv->napi);
    phy_stop(priv->phydev);
    // Masked before the work is cancelled, so a fresh interrupt does not give cause to queue it
    // again after the cancel.
    mask_all_interrupts(priv);
    cancel_work_sync(&priv->bcmgenet_irq_work);
    // No real link, speed, duplex or pause value is -1, so the state remembered from before the
    // stop cannot pass for the current one after a restart.
    priv->old_link = priv->old_speed = priv->old_duplex = priv->old_pause = -1;
}

// The flag makes this a no-op unless both lines are held, and a second call harmless.
void free_irqs(genet_priv* priv) {
    if (!priv->irqs_requested) return;
    free_irq(unsigned(priv->irq0), priv);
    free_irq(unsigned(priv->irq1), priv);
    priv->irqs_requested = false;
}

// Resets the MAC for open and resume.
int bcmgenet_mac_reset(genet_priv* priv) {
    // The block reset comes first, then the MAC's own, and registers are programmed just if that
    // one completed. On a time-out the MAC is left unprogrammed and the caller gives up.
    bcmgenet_umac_reset(priv);
    int ret = reset_umac(priv);
    if (!ret) init_umac(priv);
    return ret;
}

// The MAC's set-up after its reset: stopped, with the station address and
// the checksum switches.
void bcmgenet_mac_setup(net_device* dev) {
    genet_priv* priv = priv_of(dev);
    umac_enable_set(priv, CMD_TX_EN | CMD_RX_EN, false);
    // Has to be read before the features are applied, since it decides whether the checksum block
    // skips the FCS.
    priv->crc_fwd_en = genet_readl(priv, UMAC_CMD) & CMD_CRC_FWD;
    bcmgenet_set_hw_addr(priv, dev->dev_addr);
    // Naming the three switches as changed writes them whether they are on or off, so the hardware
    // matches dev->features after a reset instead of keeping its defaults.
    bcmgenet_apply_features(dev, dev->features, NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_RXCSUM);
    if (priv->phydev->is_internal) genet_set_bits(priv, EXT_PWR_MGMT, EXT_ENERGY_DET_MASK);
}

// The engines are stopped before their rings are built and started only once that has succeeded;
// on failure they stay off.
int bcmgenet_start_dma(net_device* dev) {
    genet_priv* priv = priv_of(dev);
    bcmgenet_dma_disable(priv);
    int ret = bcmgenet_init_dma(priv);
    if (ret) {
        netdev_err(dev, "failed to initialize DMA\n");
        return ret;
    }
    bcmgenet_enable_dma(priv);
    return 0;
}

// Stops both engines (receive first, letting frames in flight drain) and
// releases every buffer, even when an engine does not report itself
// stopped; returns that time-out.
int bcmgenet_stop_dma(net_device* dev) {
    genet_priv* priv = priv_of(dev);
    // Receive goes off first so that no new frames enter while the engines are torn down. The
    // transmitter stays on until afterwards, which lets queued frames leave.
    umac_enable_set(priv, CMD_RX_EN, false);
    int ret = bcmgenet_dma_teardown(priv);
    umac_enable_set(priv, CMD_TX_EN, false);
    // Runs after the transmitter is off, when no buffer can still be on its way out.
    bcmgenet_tx_reclaim_all(dev);
    bcmgenet_fini_tx_napi(priv);
    bcmgenet_fini_dma(priv);
    return ret;
}

// Brings the device up in dependency order: clock, MAC, DMA, interrupts, PHY, then traffic. Each
// failure jumps to the label that undoes the steps already taken, in reverse. A clock that fails
// to enable is just warned about.
int bcmgenet_open(net_device* dev) {
    genet_priv* priv = priv_of(dev);
    if (priv->clk_ && clk_enable(priv->clk_)) netdev_warn(dev, "failed to enable enet clock\n");
    int ret = bcmgenet_mac_reset(priv);
    if (ret) goto err_clk;
    bcmgenet_mac_setup(dev);
    ret = bcmgenet_start_dma(dev);
    if (ret) goto err_fini_dma;

    // The lines may be shared, so priv serves as the cookie that identifies this device's handler,
    // and free_irq must be given the same pointer.
    ret = request_irq(unsigned(priv->irq0), bcmgenet_isr0, IRQA_SHARED, dev->name, priv);
    if (ret < 0) {
        netdev_err(dev, "can't request IRQ %d\n", priv->irq0);
        goto err_fini_dma;
    }
    ret = request_irq(unsigned(priv->irq1), bcmgenet_isr1, IRQA_SHARED, dev->name, priv);
    if (ret < 0) {
        netdev_err(dev, "can't request IRQ %d\n", priv->irq1);
        // Freed by hand because irqs_requested is not set yet, so free_irqs would do nothing here.
        free_irq(unsigned(priv->irq0), priv);
        goto err_fini_dma;
    }
    // Set once both lines are held; from here on free_irqs is the way to release them.
    priv->irqs_requested = true;

    bcmgenet_mii_config(dev, false);
    ret = phy_connect_direct(dev, priv->phydev, bcmgenet_mii_setup, priv->phy_interface);
    if (ret) goto err_irqs;
    bcmgenet_netif_start(dev);
    return 0;

err_irqs:
    free_irqs(priv);
err_fini_dma:
    bcmgenet_dma_teardown(priv);
    bcmgenet_fini_tx_napi(priv);
    bcmgenet_fini_dma(priv);
err_clk:
    if (priv->clk_) clk_disable(priv->clk_);
    return ret;
}

// Stops the device. Everything open obtained is released even when the
// DMA engines do not stop in time; the time-out is reported.
int bcmgenet_close(net_device* dev) {
    genet_priv* priv = priv_of(dev);
    // Traffic, polling and interrupt sources are quiet before the PHY is disconnected and the
    // rings are freed.
    bcmgenet_netif_stop(dev);
    phy_disconnect(priv->phydev);
    // The state machine stopped before it could report the link gone.
    netif_carrier_off(dev);
    int ret = bcmgenet_stop_dma(dev);
    free_irqs(priv);
    // Uses priv->phydev after the disconnect: the pointer is kept, and the next open connects to
    // it again. The power-down is written while the main clock is still on.
    if (priv->phydev->is_internal && genet_has_ext(priv))
        genet_set_bits(priv, EXT_PWR_MGMT, EXT_PWR_DOWN_BIAS | EXT_PWR_DOWN_DLL | EXT_PWR_DOWN_PHY);
    if (priv->clk_) clk_disable(priv->clk_);
    if (ret) netdev_err(dev, "DMA did not stop (%d); buffers released\n", ret);
    return ret;
}

// Loads filter entry *i, adds its enable bit to *mask and advances *i. An entry takes 8 bytes: the
// first two address bytes go in one register, the other four in the next. Entry 2 lands at offsets
// 16 and 20 and gets bit 14; entry 0 gets bit 16.
void set_mdf_addr(genet_priv* priv, const u8* addr, int* i, u32* mask) {
    bcmgenet_umac_writel(priv, UMAC_MDF_ADDR - GENET_UMAC_OFF + u32(*i) * 8, u32(addr[0]) << 8 | addr[1]);
    bcmgenet_umac_writel(priv, UMAC_MDF_ADDR - GENET_UMAC_OFF + u32(*i) * 8 + 4,
                         u32(addr[2]) << 24 | u32(addr[3]) << 16 | u32(addr[4]) << 8 | addr[5]);
    *mask |= 1u << (16 - *i);
    (*i)++;
}

// Filter entries 0 and 1 hold broadcast and the station address; up to 14
// secondary unicast addresses follow, and the multicast addresses only
// while they end below entry 16.
constexpr int MDF_MAX_UC = 14;
constexpr int MDF_MC_END = 16;

// Two entries are taken before the lists start. With 3 unicast addresses, 5 are used and up to 10
// multicast ones fit (15 is below 16); an eleventh does not. With 14 unicast addresses the table
// is full, which is accepted only when the multicast list is empty.
bool mdf_lists_fit(const net_device* dev) {
    int used = 2 + dev->uc.count;
    return dev->uc.count <= MDF_MAX_UC && (dev->mc.count == 0 || used + dev->mc.count < MDF_MC_END);
}

// The receive filter: broadcast, the station address, then the device's
// unicast and multicast lists. The filter has no all-multicast setting,
// so all-multicast is served by promiscuous mode, and so are lists the
// filter cannot hold: an address left out would silently lose its frames.
void bcmgenet_set_rx_mode(net_device* dev) {
    genet_priv* priv = priv_of(dev);
    if ((dev->flags & (IFF_PROMISC | IFF_ALLMULTI)) || !mdf_lists_fit(dev)) {
        genet_set_bits(priv, UMAC_CMD, CMD_PROMISC);
        // Disables the filter entries, which have no use while the MAC accepts every frame.
        genet_writel(priv, UMAC_MDF_CTRL, 0);
        return;
    }
    genet_clear_bits(priv, UMAC_CMD, CMD_PROMISC);
    int i = 0;
    u32 mask = 0;
    set_mdf_addr(priv, dev->broadcast, &i, &mask);
    set_mdf_addr(priv, dev->dev_addr, &i, &mask);
    netdev_hw_addr* ha;
    netdev_for_each_uc_addr(ha, dev) set_mdf_addr(priv, ha->addr, &i, &mask);
    netdev_for_each_mc_addr(ha, dev) set_mdf_addr(priv, ha->addr, &i, &mask);
    // Written once, after the entries are loaded. Entries left over from a longer list are not
    // erased but have their bit clear here, so they no longer match. With both lists empty the
    // mask is 0x18000: broadcast and the station address.
    genet_writel(priv, UMAC_MDF_CTRL, mask);
}

// Changes just dev->dev_addr. The MAC's registers are loaded from it in bcmgenet_mac_setup at the
// next open, which is why a running device is refused.
int bcmgenet_set_mac_addr(net_device* dev, void* p) {
    auto* sa = static_cast<const sockaddr_hw*>(p);
    if (netif_running(dev)) return -EBUSY;
    if (!is_valid_ether_addr(sa->sa_data)) return -EADDRNOTAVAIL;
    memcpy(dev->dev_addr, sa->sa_data, ETH_ALEN);
    return 0;
}

int bcmgenet_ioctl(net_device* dev, void* ifr, int cmd) {
    genet_priv* priv = priv_of(dev);
    // The PHY is connected and the clock on only between open and close, so register requests are
    // refused outside that time.
    if (!netif_running(dev)) return -EINVAL;
    switch (cmd) {
    case SIOCGMIIPHY:
    case SIOCGMIIREG:
    case SIOCSMIIREG:
        return priv->phydev ? phy_mii_ioctl(priv->phydev, ifr, cmd) : -ENODEV;
    default:
        return -EINVAL;
    }
}

// --- ethtool

int bcmgenet_get_settings(net_device* dev, ethtool_cmd* cmd) {
    // Same condition as for register requests: PHY settings are reachable only while the device is
    // open.
    if (!netif_running(dev)) return -EINVAL;
    genet_priv* priv = priv_of(dev);
    return priv->phydev ? phy_ethtool_gset(priv->phydev, cmd) : -ENODEV;
}

int bcmgenet_set_settings(net_device* dev, ethtool_cmd* cmd) {
    if (!netif_running(dev)) return -EINVAL;
    genet_priv* priv = priv_of(dev);
    return priv->phydev ? phy_ethtool_sset(priv->phydev, cmd) : -ENODEV;
}

void bcmgenet_get_drvinfo(net_device*, ethtool_drvinfo* info) {
    strlcpy(info->driver, "bcmgenet", sizeof info->driver);
    strlcpy(info->version, "v2.0", sizeof info->version);
    info->n_stats = BCMGENET_STATS_LEN;
}

u32 bcmgenet_get_msglevel(net_device* dev) { return priv_of(dev)->msg_enable; }
void bcmgenet_set_msglevel(net_device* dev, u32 level) { priv_of(dev)->msg_enable = level; }

int bcmgenet_nway_reset(net_device* dev) {
    genet_priv* priv = priv_of(dev);
    return priv->phydev ? genphy_restart_aneg(priv->phydev) : -ENODEV;
}

int bcmgenet_get_sset_count(net_device*, int sset) {
    // Statistics are the one string set offered; the count must match what get_strings and
    // get_ethtool_stats write, since the caller sizes its buffers by it.
    return sset == int(ETH_SS_STATS) ? BCMGENET_STATS_LEN : -EOPNOTSUPP;
}

void bcmgenet_get_strings(net_device*, u32 stringset, u8* data) {
    if (stringset != ETH_SS_STATS) return;
    // Row i fills the fixed-size slot i. strncpy pads the rest of a slot with zeros, and a name of
    // at most ETH_GSTRING_LEN - 1 characters keeps its terminator.
    for (int i = 0; i < BCMGENET_STATS_LEN; ++i)
        strncpy(reinterpret_cast<char*>(data) + i * ETH_GSTRING_LEN, bcmgenet_gstrings_stats[i].name, ETH_GSTRING_LEN);
}

// Copies the MIB counters (a running offset over the MIB, runt and buffer
// rows) into the driver's record.
void bcmgenet_update_mib_counters(genet_priv* priv) {
    u32 j = 0;
    int m = 0;
    for (const bcmgenet_stats& s : bcmgenet_gstrings_stats) {
        switch (s.kind) {
        case stat_kind::mib_rx:
            priv->mib.mib[m++] = genet_readl(priv, UMAC_MIB_START + j);
            j += 4;
            break;
        // The transmit bank starts after a 12-byte gap. The 29 receive rows take offsets 0x00 to
        // 0x70 and leave j at 0x74, so the first transmit counter is read at 0x74 + 0x0c = 0x80.
        case stat_kind::mib_tx:
        case stat_kind::runt:
            priv->mib.mib[m++] = genet_readl(priv, UMAC_MIB_START + j + 0x0c);
            j += 4;
            break;
        case stat_kind::misc: {
            u32 v = bcmgenet_umac_readl(priv, s.reg);
            // A counter at its maximum can no longer count, so it is restarted and reported as 0.
            if (v == 0xffffffff) {
                bcmgenet_umac_writel(priv, s.reg, 0);
                v = 0;
            }
            priv->mib.mib[m++] = v;
            j += 4;
            break;
        }
        default:
            break;
        }
    }
}

// Fills data in table order, matching the names. While the device is stopped its registers are not
// touched, and the hardware rows show the values from the last copy.
void bcmgenet_get_ethtool_stats(net_device* dev, ethtool_stats*, u64* data) {
    genet_priv* priv = priv_of(dev);
    if (netif_running(dev)) bcmgenet_update_mib_counters(priv);
    // Reads net_device_stats as a plain array of unsigned long, so a row's field must equal the
    // member's position in that structure.
    const auto* netdev_stats = reinterpret_cast<const unsigned long*>(&dev->stats);
    // The order here is what the indices of the SOFT rows refer to.
    const u32 soft[] = {priv->mib.alloc_rx_buff_failed, priv->mib.rx_dma_failed, priv->mib.tx_dma_failed};
    int m = 0;
    for (int i = 0; i < BCMGENET_STATS_LEN; ++i) {
        const bcmgenet_stats& s = bcmgenet_gstrings_stats[i];
        if (s.kind == stat_kind::netdev) data[i] = netdev_stats[s.field];
        else if (s.kind == stat_kind::soft) data[i] = soft[s.field];
        else data[i] = priv->mib.mib[m++];
    }
}

// Switches energy-efficient Ethernet in the MAC and buffer blocks. The clock goes on before these
// registers are set and off after they are cleared.
void bcmgenet_eee_enable_set(net_device* dev, bool enable) {
    genet_priv* priv = priv_of(dev);
    if (enable && priv->clk_eee && !priv->clk_eee_enabled) {
        // The flag is set only on success, so a repeated enable does not take the clock twice, and
        // the disable below releases it only if it was taken.
        if (!clk_enable(priv->clk_eee)) priv->clk_eee_enabled = true;
    }
    // 0 stands for no such register: revision 1 skips the transmit buffer part.
    const u32 tbuf_energy = genet_is_v1(priv) ? 0 : priv->hw_params->tbuf_offset + TBUF_ENERGY_CTRL;
    if (enable) {
        genet_set_bits(priv, UMAC_EEE_CTRL, EEE_EN);
        if (tbuf_energy) genet_set_bits(priv, tbuf_energy, 3);
        genet_set_bits(priv, RBUF_ENERGY_CTRL, 3);
    } else {
        genet_clear_bits(priv, UMAC_EEE_CTRL, EEE_EN);
        if (tbuf_energy) genet_clear_bits(priv, tbuf_energy, 3);
        genet_clear_bits(priv, RBUF_ENERGY_CTRL, 3);
    }
    if (!enable && priv->clk_eee && priv->clk_eee_enabled) {
        clk_disable(priv->clk_eee);
        priv->clk_eee_enabled = false;
    }
    priv->eee.eee_enabled = enable;
    priv->eee.eee_active = enable;
}

int bcmgenet_get_eee(net_device* dev, ethtool_eee* e) {
    genet_priv* priv = priv_of(dev);
    // Refused on revision 1 before the structure or a register is touched.
    if (genet_is_v1(priv)) return -EOPNOTSUPP;
    e->eee_enabled = priv->eee.eee_enabled;
    e->eee_active = priv->eee.eee_active;
    // The timer comes from the hardware, the two flags from the driver's record; the PHY layer
    // then fills in its own part.
    e->tx_lpi_timer = genet_readl(priv, UMAC_EEE_LPI_TIMER);
    return priv->phydev ? phy_ethtool_get_eee(priv->phydev, e) : -ENODEV;
}

int bcmgenet_set_eee(net_device* dev, ethtool_eee* e) {
    genet_priv* priv = priv_of(dev);
    if (genet_is_v1(priv)) return -EOPNOTSUPP;
    if (!priv->phydev) return -ENODEV;
    priv->eee.eee_enabled = e->eee_enabled;
    if (e->eee_enabled) {
        // The PHY must agree to energy-efficient Ethernet before the MAC is switched; a refusal
        // leaves the MAC's registers alone.
        int ret = phy_init_eee(priv->phydev, false);
        if (ret) {
            if (priv->msg_enable & NETIF_MSG_HW) netdev_err(dev, "EEE initialization failed\n");
            return ret;
        }
        // Loaded before the enable bit, so the MAC starts with the requested idle time.
        genet_writel(priv, UMAC_EEE_LPI_TIMER, e->tx_lpi_timer);
        bcmgenet_eee_enable_set(dev, true);
    } else {
        bcmgenet_eee_enable_set(dev, false);
    }
    return phy_ethtool_set_eee(priv->phydev, e);
}

const ethtool_ops bcmgenet_ethtool_ops = {
    .get_settings = bcmgenet_get_settings,
    .set_settings = bcmgenet_set_settings,
    .get_drvinfo = bcmgenet_get_drvinfo,
    .get_wol = bcmgenet_get_wol,
    .set_wol = bcmgenet_set_wol,
    .get_msglevel = bcmgenet_get_msglevel,
    .set_msglevel = bcmgenet_set_msglevel,
    .nway_reset = bcmgenet_nway_reset,
    .get_link = ethtool_op_get_link,
    .get_strings = bcmgenet_get_strings,
    .get_ethtool_stats = bcmgenet_get_ethtool_stats,
    .get_sset_count = bcmgenet_get_sset_count,
    .get_eee = bcmgenet_get_eee,
    .set_eee = bcmgenet_set_eee,
};

const net_device_ops bcmgenet_netdev_ops = {
    .ndo_open = bcmgenet_open,
    .ndo_stop = bcmgenet_close,
    .ndo_start_xmit = bcmgenet_xmit,
    .ndo_set_rx_mode = bcmgenet_set_rx_mode,
    .ndo_set_mac_address = bcmgenet_set_mac_addr,
    .ndo_do_ioctl = bcmgenet_ioctl,
    .ndo_tx_timeout = bcmgenet_timeout,
    .ndo_set_features = bcmgenet_set_features,
};

// Handles, in process context, the interrupt causes recorded in irq0_stat that are too slow for a
// handler. Each cause is cleared once taken.
void bcmgenet_irq_task(work_item* work) {
    genet_priv* priv = container_of(work, genet_priv, bcmgenet_irq_work);
    if (priv->irq0_stat & UMAC_IRQ_MPD_R) {
        // Atomic because the interrupt side may set other bits at the same moment; a plain read
        // and write back could lose them.
        __atomic_and_fetch(&priv->irq0_stat, ~UMAC_IRQ_MPD_R, __ATOMIC_RELAXED);
        if (genet_has_ext(priv)) bcmgenet_wol_power_up_cfg(priv, GENET_POWER_WOL_MAGIC);
    }
    if ((priv->hw_params->flags & GENET_HAS_MDIO_INTR) && (priv->irq0_stat & UMAC_IRQ_LINK_EVENT)) {
        // The double negation reduces the masked bit to 0 or 1 for the link argument.
        phy_mac_interrupt(priv->phydev, !!(priv->irq0_stat & UMAC_IRQ_LINK_UP));
        __atomic_and_fetch(&priv->irq0_stat, ~UMAC_IRQ_LINK_EVENT, __ATOMIC_RELAXED);
    }
}

irqreturn_t bcmgenet_wol_isr(int, void* cookie) {
    auto* priv = static_cast<genet_priv*>(cookie);
    // Reports the wake-up and nothing more; the time-out of 0 asks for no extra awake period.
    // Magic-packet mode itself is left in the resume path or the interrupt work.
    pm_wakeup_event(&priv->pdev->dev, 0);
    return IRQ_RET_HANDLED;
}

// System sleep: the stop and open halves without giving up the interrupts
// or the PHY connection; a device armed for Wake-on-LAN is left listening
// for its magic packet with only the wake clock on.
int bcmgenet_suspend(device* d) {
    auto* dev = static_cast<net_device*>(dev_get_drvdata(d));
    // A device that is not open has no DMA, interrupts or running PHY to stop.
    if (!dev || !netif_running(dev)) return 0;
    genet_priv* priv = priv_of(dev);
    bcmgenet_netif_stop(dev);
    phy_suspend(priv->phydev);
    netif_device_detach(dev);
    int ret = bcmgenet_stop_dma(dev);
    // Needs both the system's permission to wake and a chosen wake option. It comes after
    // bcmgenet_stop_dma, which switches receive off and would undo the listening set up here.
    if (device_may_wakeup(d) && priv->wolopts) {
        bcmgenet_wol_power_down_cfg(priv, GENET_POWER_WOL_MAGIC);
        // Taken before the main clock is dropped, so the waking hardware is not left without a
        // clock in between.
        if (priv->clk_wol && clk_enable(priv->clk_wol)) netdev_warn(dev, "failed to enable enet-wol clock\n");
    }
    if (priv->clk_) clk_disable(priv->clk_);
    if (ret) netdev_err(dev, "DMA did not stop (%d); buffers released\n", ret);
    return ret;
}

int bcmgenet_resume(device* d) {
    auto* dev = static_cast<net_device*>(dev_get_drvdata(d));
    if (!dev || !netif_running(dev)) return 0;
    genet_priv* priv = priv_of(dev);
    if (priv->clk_) {
        int ret = clk_enable(priv->clk_);
        if (ret) return ret;
    }
    // The MAC is reset and programmed from scratch, as in open, so nothing relies on register
    // contents surviving sleep.
    int ret = bcmgenet_mac_reset(priv);
    if (ret) goto out_clk;
    if (priv->wolopts && priv->clk_wol) clk_disable(priv->clk_wol);
    // The PHY too is set up again before the MAC's port mode is chosen and the link is used.
    phy_init_hw(priv->phydev);
    bcmgenet_mii_config(dev, false);
    bcmgenet_mac_setup(dev);
    if (priv->wolopts && genet_has_ext(priv)) bcmgenet_wol_power_up_cfg(priv, GENET_POWER_WOL_MAGIC);
    ret = bcmgenet_start_dma(dev);
    if (ret) goto out_clk;
    netif_device_attach(dev);
    phy_resume(priv->phydev);
    // The MAC reset path does not restore energy-efficient Ethernet, so it is applied again from
    // the driver's record.
    if (priv->eee.eee_enabled) bcmgenet_eee_enable_set(dev, true);
    // The filter is rebuilt from the device's lists before bcmgenet_netif_start lets frames in.
    bcmgenet_set_rx_mode(dev);
    bcmgenet_netif_start(dev);
    return 0;

out_clk:
    if (priv->clk_) clk_disable(priv->clk_);
    return ret;
}

// Hibernation uses the same pair as ordinary sleep, so both functions must also hold for freezing,
// thawing, powering off and restoring.
const dev_pm_ops bcmgenet_pm_ops = {
    .suspend = bcmgenet_suspend,
    .resume = bcmgenet_resume,
    .freeze = bcmgenet_suspend,
    .thaw = bcmgenet_resume,
    .poweroff = bcmgenet_suspend,
    .restore = bcmgenet_resume,
};

// Selects the tables for the configured revision, then compares it with what the hardware reports.
// The clock must be on because a register is read, and the DMA code relies on the tables chosen
// here.
void bcmgenet_set_hw_params(genet_priv* priv) {
    switch (priv->version) {
    case 4:
        priv->bcmgenet_dma_regs = bcmgenet_dma_regs_v3plus;
        priv->genet_dma_ring_regs = genet_dma_ring_regs_v4;
        priv->dma_rx_chk_bit = 0x8000;
        break;
    case 3:
        priv->bcmgenet_dma_regs = bcmgenet_dma_regs_v3plus;
        priv->genet_dma_ring_regs = genet_dma_ring_regs_v123;
        priv->dma_rx_chk_bit = 0x8000;
        break;
    case 2:
        priv->bcmgenet_dma_regs = bcmgenet_dma_regs_v2;
        priv->genet_dma_ring_regs = genet_dma_ring_regs_v123;
        priv->dma_rx_chk_bit = 0x1000;
        break;
    default:
        priv->bcmgenet_dma_regs = bcmgenet_dma_regs_v1;
        priv->genet_dma_ring_regs = genet_dma_ring_regs_v123;
        priv->dma_rx_chk_bit = 0x1000;
        break;
    }
    // The version must already be within 1 to 4, as it indexes the table unchecked.
    priv->hw_params = &bcmgenet_hw_params_table[priv->version];

    const u32 reg = genet_readl(priv, SYS_REV_CTRL);
    // The hardware's numbering is offset in places: 5 is read as revision 4 and 0 as revision 1,
    // while other values stand as they are.
    int major = int(reg >> 24 & 0x0f);
    if (major == 5) major = 4;
    else if (major == 0) major = 1;
    // A mismatch is only logged; the configured revision keeps deciding the register layout.
    if (major != priv->version)
        netdev_err(priv->dev, "GENET version mismatch, got: %d, configured for: %d\n", major, priv->version);
    netdev_info(priv->dev, "GENET %1d.%1d EPHY: 0x%04x\n", major, int(reg >> 16 & 0x0f), unsigned(reg & 0xffff));
    // The PHY revision comes in two layouts. With bits 4 to 7 set, the low byte is moved up, so
    // 0x0032 gives 0x3200; otherwise a value such as 0x1200 is kept as it is. If neither test
    // matches, the revision stays 0.
    const u32 low = reg & 0xffff;
    u16 gphy_rev = 0;
    if (low & 0xf0) gphy_rev = u16(low << 8);
    else if (low & 0xff00) gphy_rev = u16(low);
    else if (low == 0) pr_warn("bcmgenet: Invalid GPHY revision detected: 0x%04x\n", unsigned(low));
    priv->gphy_rev = gphy_rev;
}

// Sets the device up far enough to identify the hardware and find its PHY, then turns the clock
// off again and registers it. Interrupts for traffic, DMA and the running MAC are left to open.
int bcmgenet_probe(platform_device* pdev) {
    auto* pd = static_cast<bcmgenet_platform_data*>(dev_get_platdata(&pdev->dev));
    if (!pd) return -ENODEV;
    net_device* dev = alloc_etherdev_mqs(sizeof(genet_priv), GENET_Q_COUNT, 1);
    if (!dev) {
        dev_err(&pdev->dev, "can't allocate net device\n");
        return -ENOMEM;
    }
    genet_priv* priv = priv_of(dev);
    priv->irq0 = platform_get_irq(pdev, 0);
    priv->irq1 = platform_get_irq(pdev, 1);
    priv->wol_irq = platform_get_irq(pdev, 2);
    int err;
    // The first two interrupts carry traffic and are required; the third is for waking and may be
    // missing.
    if (priv->irq0 <= 0 || priv->irq1 <= 0) {
        dev_err(&pdev->dev, "can't find IRQs\n");
        err = -EINVAL;
        goto err_free;
    }
    // A managed mapping: the device core releases it, so neither the error path nor remove unmaps
    // it.
    priv->base = devm_ioremap_resource(&pdev->dev, platform_get_resource(pdev, IORESOURCE_MEM, 0));
    if (IS_ERR(priv->base)) {
        err = int(PTR_ERR(priv->base));
        goto err_free;
    }
    SET_NETDEV_DEV(dev, &pdev->dev);
    platform_set_drvdata(pdev, dev);
    memcpy(dev->dev_addr, pd->mac_address, ETH_ALEN);
    dev->watchdog_timeo = 2000;
    dev->ethtool_ops_ = &bcmgenet_ethtool_ops;
    dev->netdev_ops = &bcmgenet_netdev_ops;
    priv->dev = dev;
    netif_napi_add(dev, &priv->napi, bcmgenet_poll, NAPI_WEIGHT);
    priv->msg_enable = NETIF_MSG_DRV | NETIF_MSG_PROBE | NETIF_MSG_LINK;
    dev->hw_features |= NETIF_F_SG | NETIF_F_IP_CSUM | NETIF_F_IPV6_CSUM | NETIF_F_RXCSUM;
    dev->features |= dev->hw_features;
    priv->wol_irq_disabled = true;
    if (priv->wol_irq > 0 &&
        request_irq(unsigned(priv->wol_irq), bcmgenet_wol_isr, 0, dev->name, priv) == 0)
        device_set_wakeup_capable(&pdev->dev, true);
    else
        priv->wol_irq = 0;

    // Reserves room in front of outgoing frames for the status block that goes ahead of the data
    // when checksumming is on.
    dev->needed_headroom += STATUS_BLOCK_LEN;
    netdev_boot_setup_check(dev);
    priv->pdev = pdev;
    // Anything outside 1 to 4 falls back to revision 2, which keeps the parameter table index in
    // range.
    priv->version = pd->genet_version >= 1 && pd->genet_version <= 4 ? pd->genet_version : 2;
    priv->phy_interface = pd->phy_interface;
    priv->phy_addr = pd->phy_address;

    priv->clk_ = clk_get(&pdev->dev, "enet");
    if (IS_ERR(priv->clk_)) {
        dev_warn(&pdev->dev, "failed to get enet clock\n");
        // A null pointer means no such clock; the later clock calls test for it, so a board
        // without one still works.
        priv->clk_ = nullptr;
    }
    // Has to precede the register accesses below: the revision check, the MAC reset and the MDIO
    // set-up.
    if (priv->clk_ && clk_enable(priv->clk_)) dev_warn(&pdev->dev, "failed to enable enet clock\n");

    bcmgenet_set_hw_params(priv);
    init_waitqueue_head(&priv->wq);
    priv->rx_buf_len = RX_BUF_LENGTH;
    INIT_WORK(&priv->bcmgenet_irq_work, bcmgenet_irq_task);

    priv->clk_wol = clk_get(&pdev->dev, "enet-wol");
    if (IS_ERR(priv->clk_wol)) {
        dev_warn(&pdev->dev, "failed to get enet-wol clock\n");
        priv->clk_wol = nullptr;
    }
    priv->clk_eee = clk_get(&pdev->dev, "enet-eee");
    if (IS_ERR(priv->clk_eee)) {
        // No board here has one: energy-efficient Ethernet runs unclocked.
        dev_dbg(&pdev->dev, "failed to get enet-eee clock\n");
        priv->clk_eee = nullptr;
    }

    // The MAC is brought to a known state before the MDIO bus is set up and the PHY looked for.
    err = reset_umac(priv);
    if (!err) err = bcmgenet_mii_init(dev);
    if (err) goto err_clk;

    // One queue for each priority ring plus the default ring: four rings give 5, the number
    // allocated, and none gives 1.
    dev->real_num_tx_queues = priv->hw_params->tx_queues + 1u;
    netif_carrier_off(dev);
    // Off until open turns it on. This comes before registration because the device may be opened
    // as soon as register_netdev makes it visible.
    if (priv->clk_) clk_disable(priv->clk_);
    err = register_netdev(dev);
    if (err) {
        bcmgenet_mii_exit(dev);
        // Skips err_clk, since the clock is already off at this point.
        goto err_free;
    }
    return 0;

err_clk:
    if (priv->clk_) clk_disable(priv->clk_);
err_free:
    if (priv->wol_irq > 0) free_irq(unsigned(priv->wol_irq), priv);
    platform_set_drvdata(pdev, nullptr);
    free_netdev(dev);
    return err;
}

int bcmgenet_remove(platform_device* pdev) {
    auto* dev = static_cast<net_device*>(platform_get_drvdata(pdev));
    genet_priv* priv = priv_of(dev);
    platform_set_drvdata(pdev, nullptr);
    // Closes the device if it is still open, which needs the PHY, so it must come before
    // bcmgenet_mii_exit. free_netdev is last because priv lives inside the net_device.
    unregister_netdev(dev);
    bcmgenet_mii_exit(dev);
    if (priv->wol_irq > 0) free_irq(unsigned(priv->wol_irq), priv);
    free_netdev(dev);
    return 0;
}

// The platform bus matches by this name, so the board's device must be called "bcmgenet" as well.
platform_driver bcmgenet_driver = {
    .probe = bcmgenet_probe,
    .remove = bcmgenet_remove,
    .driver = {.name = "bcmgenet", .pm = &bcmgenet_pm_ops},
};

int bcmgenet_driver_init() { return platform_driver_register(&bcmgenet_driver); }
device_initcall(bcmgenet_driver_init);

}  // namespace
