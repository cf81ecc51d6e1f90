// The MII library: link, autonegotiation, media and settings of a
// clause-22 PHY that a driver reaches through its own read and write
// callbacks, without a PHY device.
#include <ulvek/errno.h>
#include <ulvek/ethtool.h>
#include <ulvek/export.h>
#include <ulvek/mii.h>
#include <ulvek/netdevice.h>
#include <ulvek/phy.h>

namespace {

// The advertisement and link partner registers keep these modes at the same bit positions, so one
// set of masks decodes both and the two values can be ANDed directly.
constexpr int ADVERTISE_10HALF = 0x0020, ADVERTISE_10FULL = 0x0040, ADVERTISE_100HALF = 0x0080,
              ADVERTISE_100FULL = 0x0100, ADVERTISE_100BASE4 = 0x0200, ADVERTISE_PAUSE_CAP = 0x0400,
              ADVERTISE_PAUSE_ASYM = 0x0800, LPA_LPACK = 0x4000;
// Leaves out 100BASE-T4, so code that clears all the 10 and 100 modes has to add
// ADVERTISE_100BASE4 to the mask.
constexpr int ADVERTISE_ALL = ADVERTISE_10HALF | ADVERTISE_10FULL | ADVERTISE_100HALF | ADVERTISE_100FULL;
constexpr int ADVERTISE_1000HALF = 0x0100, ADVERTISE_1000FULL = 0x0200;
// The partner's gigabit bits sit two places above our own, 0x0200 against 0x0800 for full duplex,
// so MII_CTRL1000 and MII_STAT1000 cannot be ANDed as they stand; mii_ethtool_gset translates both
// to ethtool bits first.
constexpr int LPA_1000HALF = 0x0400, LPA_1000FULL = 0x0800;
// The ethtool supported and advertised words share one bit layout, which is why SUPPORTED_ names
// are also used on advertising masks below.
constexpr u32 ADVERTISED_Autoneg = SUPPORTED_Autoneg, ADVERTISED_TP = SUPPORTED_TP, ADVERTISED_MII = SUPPORTED_MII;
constexpr u32 MODES_10_100_1000 = SUPPORTED_10baseT_Half | SUPPORTED_10baseT_Full | SUPPORTED_100baseT_Half |
                                  SUPPORTED_100baseT_Full | SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full;

// rd and wr address the interface's own phy_id. generic_mii_ioctl calls the driver's callbacks
// directly where the request may name another PHY.
int rd(mii_interface* mii, int reg) { return mii->mdio_read(mii->dev, mii->phy_id, reg); }
void wr(mii_interface* mii, int reg, int v) { mii->mdio_write(mii->dev, mii->phy_id, reg, v); }

// Translates MII_ADVERTISE or MII_LPA, chosen by `addr`, into ethtool bits. 100BASE-T4 has no
// translation here, and the gigabit modes live in other registers, so the caller adds those.
u32 mii_get_an(mii_interface* mii, int addr) {
    int adv = rd(mii, addr);
    u32 result = 0;
    if (adv & LPA_LPACK) result |= ADVERTISED_Autoneg;
    if (adv & ADVERTISE_10HALF) result |= SUPPORTED_10baseT_Half;
    if (adv & ADVERTISE_10FULL) result |= SUPPORTED_10baseT_Full;
    if (adv & ADVERTISE_100HALF) result |= SUPPORTED_100baseT_Half;
    if (adv & ADVERTISE_100FULL) result |= SUPPORTED_100baseT_Full;
    if (adv & ADVERTISE_PAUSE_CAP) result |= SUPPORTED_Pause;
    if (adv & ADVERTISE_PAUSE_ASYM) result |= SUPPORTED_Asym_Pause;
    return result;
}

// The first common mode, fastest first (100BASE-T4 between 100 full and
// half, as the advertisement bits order them).
int mii_nway_result(int negotiated) {
    // The argument is our advertisement ANDed with the partner's. For example 0x0061 & 0x41e1 =
    // 0x0061 holds both 10 Mb/s modes and gives ADVERTISE_10FULL. With no common mode the result
    // is still ADVERTISE_10HALF, so it does not prove that the ends agreed.
    if (negotiated & ADVERTISE_100FULL) return ADVERTISE_100FULL;
    if (negotiated & ADVERTISE_100BASE4) return ADVERTISE_100BASE4;
    if (negotiated & ADVERTISE_100HALF) return ADVERTISE_100HALF;
    if (negotiated & ADVERTISE_10FULL) return ADVERTISE_10FULL;
    return ADVERTISE_10HALF;
}

}  // namespace

extern "C" {

int mii_link_ok(mii_interface* mii) {
    // The first read clears latched bits.
    rd(mii, MII_BMSR);
    // The link bit latches low: after a short drop the first read gives 0 and this one gives the
    // present state. A link that has already recovered therefore reports 1.
    return (rd(mii, MII_BMSR) & BMSR_LSTATUS) ? 1 : 0;
}
EXPORT_SYMBOL(mii_link_ok);

// Restarts negotiation only where it is already enabled; a PHY with forced media is left untouched
// and gives -EINVAL.
int mii_nway_restart(mii_interface* mii) {
    int bmcr = rd(mii, MII_BMCR);
    if (!(bmcr & BMCR_ANENABLE)) return -EINVAL;
    wr(mii, MII_BMCR, bmcr | BMCR_ANRESTART);
    return 0;
}
EXPORT_SYMBOL(mii_nway_restart);

int mii_check_gmii_support(mii_interface* mii) {
    // MII_ESTATUS has a meaning only when BMSR_ESTATEN is set, so a PHY without it is reported as
    // lacking gigabit before that register is read.
    if (!(rd(mii, MII_BMSR) & BMSR_ESTATEN)) return 0;
    return (rd(mii, MII_ESTATUS) & (ESTATUS_1000_TFULL | ESTATUS_1000_THALF)) ? 1 : 0;
}
EXPORT_SYMBOL(mii_check_gmii_support);

// Reports the settings from live registers, and as a side effect stores the duplex found in
// mii->full_duplex, the field that mii_check_media later compares against.
int mii_ethtool_gset(mii_interface* mii, ethtool_cmd* ecmd) {
    ecmd->supported = PHY_BASIC_FEATURES;
    if (mii->supports_gmii) ecmd->supported |= SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full;
    ecmd->port = PORT_MII;
    ecmd->transceiver = XCVR_INTERNAL;
    ecmd->phy_address = u8(mii->phy_id);
    ecmd->mdio_support = ETH_MDIO_SUPPORTS_C22;
    ecmd->advertising = ADVERTISED_TP | ADVERTISED_MII;

    // Without gigabit support the two gigabit words stay 0, so the tests on them below add no
    // modes and need no check of their own.
    int bmcr = rd(mii, MII_BMCR), bmsr = rd(mii, MII_BMSR), ctrl1000 = 0, stat1000 = 0;
    if (mii->supports_gmii) {
        ctrl1000 = rd(mii, MII_CTRL1000);
        stat1000 = rd(mii, MII_STAT1000);
    }
    u32 speed;
    if (bmcr & BMCR_ANENABLE) {
        ecmd->advertising |= ADVERTISED_Autoneg;
        ecmd->autoneg = AUTONEG_ENABLE;
        ecmd->advertising |= mii_get_an(mii, MII_ADVERTISE);
        if (ctrl1000 & ADVERTISE_1000HALF) ecmd->advertising |= SUPPORTED_1000baseT_Half;
        if (ctrl1000 & ADVERTISE_1000FULL) ecmd->advertising |= SUPPORTED_1000baseT_Full;
        if (bmsr & BMSR_ANEGCOMPLETE) {
            ecmd->lp_advertising = mii_get_an(mii, MII_LPA);
            if (stat1000 & LPA_1000HALF) ecmd->lp_advertising |= SUPPORTED_1000baseT_Half;
            if (stat1000 & LPA_1000FULL) ecmd->lp_advertising |= SUPPORTED_1000baseT_Full;
        } else {
            // Until negotiation completes the partner's abilities are unknown. Zero here makes
            // `nego` empty, and the report falls through to 10 Mb/s half duplex.
            ecmd->lp_advertising = 0;
        }
        // Both words are in ethtool bits by now, so the AND leaves the common modes, tested
        // fastest first. If both ends list 100 full and 100 half, speed is 100 and duplex is 1,
        // which equals DUPLEX_FULL.
        const u32 nego = ecmd->advertising & ecmd->lp_advertising;
        if (nego & (SUPPORTED_1000baseT_Full | SUPPORTED_1000baseT_Half)) {
            speed = 1000;
            ecmd->duplex = !!(nego & SUPPORTED_1000baseT_Full);
        } else if (nego & (SUPPORTED_100baseT_Full | SUPPORTED_100baseT_Half)) {
            speed = 100;
            ecmd->duplex = !!(nego & SUPPORTED_100baseT_Full);
        } else {
            speed = 10;
            ecmd->duplex = !!(nego & SUPPORTED_10baseT_Full);
        }
    } else {
        ecmd->autoneg = AUTONEG_DISABLE;
        // The 100 bit is tested first, so a control word with both speed bits set reads as 100.
        speed = (bmcr & BMCR_SPEED100) ? 100 : (bmcr & BMCR_SPEED1000) ? 1000 : 10;
        ecmd->duplex = (bmcr & BMCR_FULLDPLX) ? DUPLEX_FULL : DUPLEX_HALF;
    }
    ethtool_cmd_speed_set(ecmd, speed);
    mii->full_duplex = ecmd->duplex;
    return 0;
}
EXPORT_SYMBOL(mii_ethtool_gset);

// Checks the whole request before the first register access. Speed and duplex must be valid even
// when autonegotiation is asked for, although only `advertising` is used then. The port,
// transceiver and address must match what mii_ethtool_gset reports, so a caller can get, modify
// and set.
int mii_ethtool_sset(mii_interface* mii, ethtool_cmd* ecmd) {
    const u32 speed = ethtool_cmd_speed(ecmd);
    if (speed != 10 && speed != 100 && speed != 1000) return -EINVAL;
    if (ecmd->duplex != DUPLEX_HALF && ecmd->duplex != DUPLEX_FULL) return -EINVAL;
    if (ecmd->port != PORT_MII) return -EINVAL;
    if (ecmd->transceiver != XCVR_INTERNAL) return -EINVAL;
    if (ecmd->phy_address != mii->phy_id) return -EINVAL;
    if (ecmd->autoneg != AUTONEG_DISABLE && ecmd->autoneg != AUTONEG_ENABLE) return -EINVAL;
    if (speed == 1000 && !mii->supports_gmii) return -EINVAL;

    if (ecmd->autoneg == AUTONEG_ENABLE) {
        if (!(ecmd->advertising & MODES_10_100_1000)) return -EINVAL;
        int advert = rd(mii, MII_ADVERTISE);
        // Drops the old speed modes and keeps the other bits, such as the selector field. With
        // 0x01e1 in the register and only 100 full requested, 0x01e1 becomes 0x0001 and then
        // 0x0101.
        int tmp = advert & ~(ADVERTISE_ALL | ADVERTISE_100BASE4);
        int advert2 = 0, tmp2 = 0;
        if (mii->supports_gmii) {
            advert2 = rd(mii, MII_CTRL1000);
            tmp2 = advert2 & ~(ADVERTISE_1000HALF | ADVERTISE_1000FULL);
        }
        if (ecmd->advertising & SUPPORTED_10baseT_Half) tmp |= ADVERTISE_10HALF;
        if (ecmd->advertising & SUPPORTED_10baseT_Full) tmp |= ADVERTISE_10FULL;
        if (ecmd->advertising & SUPPORTED_100baseT_Half) tmp |= ADVERTISE_100HALF;
        if (ecmd->advertising & SUPPORTED_100baseT_Full) tmp |= ADVERTISE_100FULL;
        if (ecmd->advertising & SUPPORTED_Pause) tmp |= ADVERTISE_PAUSE_CAP;
        if (ecmd->advertising & SUPPORTED_Asym_Pause) tmp |= ADVERTISE_PAUSE_ASYM;
        if (mii->supports_gmii) {
            if (ecmd->advertising & SUPPORTED_1000baseT_Half) tmp2 |= ADVERTISE_1000HALF;
            if (ecmd->advertising & SUPPORTED_1000baseT_Full) tmp2 |= ADVERTISE_1000FULL;
        }
        // The write and the cached copy are skipped when nothing changed; the negotiation restart
        // below happens either way.
        if (advert != tmp) {
            wr(mii, MII_ADVERTISE, tmp);
            mii->advertising = tmp;
        }
        if (mii->supports_gmii && advert2 != tmp2) wr(mii, MII_CTRL1000, tmp2);
        wr(mii, MII_BMCR, rd(mii, MII_BMCR) | BMCR_ANENABLE | BMCR_ANRESTART);
        mii->force_media = 0;
    } else {
        int bmcr = rd(mii, MII_BMCR);
        // Clears autonegotiation together with the speed and duplex bits, so 10 Mb/s half duplex
        // is what remains when none of them is set again.
        int tmp = bmcr & ~(BMCR_ANENABLE | BMCR_SPEED100 | BMCR_SPEED1000 | BMCR_FULLDPLX);
        if (speed == 1000) tmp |= BMCR_SPEED1000;
        else if (speed == 100) tmp |= BMCR_SPEED100;
        if (ecmd->duplex == DUPLEX_FULL) {
            tmp |= BMCR_FULLDPLX;
            mii->full_duplex = 1;
        } else {
            mii->full_duplex = 0;
        }
        if (bmcr != tmp) wr(mii, MII_BMCR, tmp);
        // Makes mii_check_media report only link up or down, without working out a negotiated
        // mode.
        mii->force_media = 1;
    }
    return 0;
}
EXPORT_SYMBOL(mii_ethtool_sset);

// Copies the PHY's link state to the carrier flag, calling the core only on a change.
void mii_check_link(mii_interface* mii) {
    const bool cur = mii_link_ok(mii), prev = netif_carrier_ok(mii->dev);
    if (cur && !prev) netif_carrier_on(mii->dev);
    else if (prev && !cur) netif_carrier_off(mii->dev);
}
EXPORT_SYMBOL(mii_check_link);

// Follows the link and returns 1 when the caller has to take up mii->full_duplex anew: the duplex
// differs, or init_media is set while the link is up. Link loss, forced media and an unchanged
// carrier without init_media all return 0.
unsigned mii_check_media(mii_interface* mii, unsigned ok_to_print, unsigned init_media) {
    const bool old_carrier = netif_carrier_ok(mii->dev);
    const bool new_carrier = mii_link_ok(mii);
    if (!init_media && old_carrier == new_carrier) return 0;

    if (!new_carrier) {
        netif_carrier_off(mii->dev);
        if (ok_to_print) netdev_info(mii->dev, "link down\n");
        return 0;
    }
    netif_carrier_on(mii->dev);
    if (mii->force_media) {
        if (ok_to_print) netdev_info(mii->dev, "link up\n");
        return 0;
    }

    int advertise;
    // A cached value of 0 counts as not yet read. init_media forces a fresh read, so the cache
    // also picks up a register changed elsewhere.
    if (init_media || !mii->advertising) {
        advertise = rd(mii, MII_ADVERTISE);
        mii->advertising = advertise;
    } else {
        advertise = mii->advertising;
    }
    int lpa = rd(mii, MII_LPA), lpa2 = 0;
    if (mii->supports_gmii) lpa2 = rd(mii, MII_STAT1000);

    const int media = mii_nway_result(lpa & advertise);
    // The 10 and 100 modes come from the common set, while gigabit full duplex comes from the
    // partner's status bit and overrides a half-duplex result.
    const unsigned duplex = (media & (ADVERTISE_100FULL | ADVERTISE_10FULL)) || (lpa2 & LPA_1000FULL);
    if (ok_to_print)
        netdev_info(mii->dev, "link up, %uMbps, %s-duplex, lpa 0x%04X\n",
                    (lpa2 & (LPA_1000FULL | LPA_1000HALF)) ? 1000u
                    : (media & (ADVERTISE_100FULL | ADVERTISE_100HALF | ADVERTISE_100BASE4)) ? 100u
                                                                                              : 10u,
                    duplex ? "full" : "half", lpa);
    if (init_media || mii->full_duplex != duplex) {
        mii->full_duplex = duplex;
        return 1;
    }
    return 0;
}
EXPORT_SYMBOL(mii_check_media);

int generic_mii_ioctl(mii_interface* mii, mii_ioctl_data* mii_data, int cmd, unsigned* duplex_chg_out) {
    unsigned duplex_changed = 0;
    // Cleared before the command is examined, so the caller finds a defined value even after
    // -EOPNOTSUPP.
    if (duplex_chg_out) *duplex_chg_out = 0;
    // The masks bound the caller's PHY and register numbers before either reaches the driver's
    // callbacks.
    mii_data->phy_id &= u16(mii->phy_id_mask);
    mii_data->reg_num &= u16(mii->reg_num_mask);

    switch (cmd) {
    case SIOCGMIIPHY:
        mii_data->phy_id = u16(mii->phy_id);
        // Asking for the PHY address also returns the register named in the request, now read from
        // the interface's own PHY.
        [[fallthrough]];
    case SIOCGMIIREG:
        mii_data->val_out = u16(mii->mdio_read(mii->dev, mii_data->phy_id, mii_data->reg_num));
        break;
    case SIOCSMIIREG: {
        const u16 val = mii_data->val_in;
        // Only writes to the interface's own PHY update the cached state; a write to another
        // address goes straight to the bus.
        if (mii_data->phy_id == mii->phy_id) {
            switch (mii_data->reg_num) {
            case MII_BMCR: {
                // Only forced media has a duplex of its own; negotiating
                // media counts as half until the link says otherwise.
                mii->force_media = !(val & (BMCR_RESET | BMCR_ANENABLE));
                const unsigned new_duplex = mii->force_media && (val & BMCR_FULLDPLX);
                if (mii->full_duplex != new_duplex) {
                    duplex_changed = 1;
                    mii->full_duplex = new_duplex;
                }
                break;
            }
            case MII_ADVERTISE:
                mii->advertising = val;
                break;
            default:
                break;
            }
        }
        mii->mdio_write(mii->dev, mii_data->phy_id, mii_data->reg_num, val);
        break;
    }
    default:
        return -EOPNOTSUPP;
    }
    if (duplex_chg_out && duplex_changed) *duplex_chg_out = 1;
    return 0;
}
EXPORT_SYMBOL(generic_mii_ioctl);

}  // extern "C"
