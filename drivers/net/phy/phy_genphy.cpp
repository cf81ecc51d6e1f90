// The generic operations of clause-22 PHYs (reset, abilities, forcing,
// autonegotiation, link and status), the 10-gigabit stand-ins, and the two
// generic drivers built from them.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/phy.h>

#include "phy_internal.h"

namespace {

constexpr u16 ADVERTISE_10HALF = 0x0020, ADVERTISE_10FULL = 0x0040, ADVERTISE_100HALF = 0x0080,
              ADVERTISE_100FULL = 0x0100, ADVERTISE_PAUSE = 0x0400, ADVERTISE_ASYM = 0x0800;
constexpr u16 ADVERTISE_1000HALF = 0x0100, ADVERTISE_1000FULL = 0x0200;
constexpr u16 LPA_1000HALF = 0x0400, LPA_1000FULL = 0x0800;
constexpr u32 SUPPORTED_10000baseT = 1u << 12;

bool supports_gigabit(const phy_device* phydev) {
    return phydev->supported & (SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full);
}

int gen10g_config_init(phy_device* phydev) {
    phydev->supported = phydev->advertising = SUPPORTED_10000baseT;
    return 0;
}
// A 10-gigabit PHY needs nothing done to reset, negotiate or sleep.
int gen10g_soft_reset(phy_device*) { return 0; }
int gen10g_config_aneg(phy_device*) { return 0; }
int gen10g_suspend(phy_device*) { return 0; }
int gen10g_resume(phy_device*) { return 0; }

int gen10g_read_status(phy_device* phydev) {
    phydev->speed = 10000;
    phydev->duplex = DUPLEX_FULL;
    phydev->link = 1;
    for (int n = 0; n < 32; ++n) {
        if (!(phydev->c45_devices_in_package & (1u << n))) continue;
        u32 reg = 1u << 30 | u32(n) << 16 | MII_BMSR;
        phy_read(phydev, reg);
        int v = phy_read(phydev, reg);
        if (v < 0 || !(v & BMSR_LSTATUS)) phydev->link = 0;
    }
    return 0;
}

}  // namespace

phy_driver genphy_driver[2] = {
    {
        .phy_id = 0xffffffff,
        .name = "Generic PHY",
        .phy_id_mask = 0xffffffff,
        .features = 0xfff,
        .soft_reset = genphy_soft_reset,
        .config_init = genphy_config_init,
        .suspend = genphy_suspend,
        .resume = genphy_resume,
        .config_aneg = genphy_config_aneg,
        .aneg_done = genphy_aneg_done,
        .read_status = genphy_read_status,
    },
    {
        .phy_id = 0xffffffff,
        .name = "Generic 10G PHY",
        .phy_id_mask = 0xffffffff,
        .features = 0,
        .soft_reset = gen10g_soft_reset,
        .config_init = gen10g_config_init,
        .suspend = gen10g_suspend,
        .resume = gen10g_resume,
        .config_aneg = gen10g_config_aneg,
        .read_status = gen10g_read_status,
    },
};

extern "C" {

int genphy_soft_reset(phy_device* phydev) {
    int ret = phy_write(phydev, MII_BMCR, BMCR_RESET);
    if (ret < 0) return ret;
    for (int i = 0; i < 12; ++i) {
        msleep(50);
        ret = phy_read(phydev, MII_BMCR);
        if (ret < 0) return ret;
        if (!(ret & BMCR_RESET)) {
            msleep(1);
            return 0;
        }
    }
    return -ETIMEDOUT;
}
EXPORT_SYMBOL(genphy_soft_reset);

int genphy_config_init(phy_device* phydev) {
    int modes = genphy_read_abilities(phydev);
    if (modes < 0) return modes;
    const u32 features =
        u32(modes) | SUPPORTED_TP | SUPPORTED_MII | SUPPORTED_AUI | SUPPORTED_FIBRE | SUPPORTED_BNC;
    phydev->supported &= features;
    phydev->advertising &= features;
    return 0;
}
EXPORT_SYMBOL(genphy_config_init);

int genphy_read_abilities(phy_device* phydev) {
    int val = phy_read(phydev, MII_BMSR);
    if (val < 0) return val;
    u32 modes = 0;
    if (val & BMSR_ANEGCAPABLE) modes |= SUPPORTED_Autoneg;
    if (val & BMSR_100FULL) modes |= SUPPORTED_100baseT_Full;
    if (val & BMSR_100HALF) modes |= SUPPORTED_100baseT_Half;
    if (val & BMSR_10FULL) modes |= SUPPORTED_10baseT_Full;
    if (val & BMSR_10HALF) modes |= SUPPORTED_10baseT_Half;
    if (val & BMSR_ESTATEN) {
        val = phy_read(phydev, MII_ESTATUS);
        if (val < 0) return val;
        if (val & ESTATUS_1000_TFULL) modes |= SUPPORTED_1000baseT_Full;
        if (val & ESTATUS_1000_THALF) modes |= SUPPORTED_1000baseT_Half;
    }
    return int(modes);
}

int genphy_setup_forced(phy_device* phydev) {
    phydev->pause = phydev->asym_pause = 0;
    u16 ctl = phydev->speed == 1000 ? BMCR_SPEED1000 : phydev->speed == 100 ? BMCR_SPEED100 : 0;
    if (phydev->duplex == DUPLEX_FULL) ctl |= BMCR_FULLDPLX;
    return phy_write(phydev, MII_BMCR, ctl);
}
EXPORT_SYMBOL(genphy_setup_forced);

int genphy_restart_aneg(phy_device* phydev) {
    int ctl = phy_read(phydev, MII_BMCR);
    if (ctl < 0) return ctl;
    ctl |= BMCR_ANENABLE | BMCR_ANRESTART;
    ctl &= ~BMCR_ISOLATE;
    return phy_write(phydev, MII_BMCR, u16(ctl));
}
EXPORT_SYMBOL(genphy_restart_aneg);

int genphy_config_aneg(phy_device* phydev) {
    if (!phydev->autoneg) return genphy_setup_forced(phydev);

    bool changed = false;
    phydev->advertising &= phydev->supported;
    const u32 adv = phydev->advertising;
    int old = phy_read(phydev, MII_ADVERTISE);
    if (old < 0) return old;
    int v = old & ~(ADVERTISE_10HALF | ADVERTISE_10FULL | ADVERTISE_100HALF | ADVERTISE_100FULL | 0x0200 |
                    ADVERTISE_PAUSE | ADVERTISE_ASYM);
    if (adv & SUPPORTED_10baseT_Half) v |= ADVERTISE_10HALF;
    if (adv & SUPPORTED_10baseT_Full) v |= ADVERTISE_10FULL;
    if (adv & SUPPORTED_100baseT_Half) v |= ADVERTISE_100HALF;
    if (adv & SUPPORTED_100baseT_Full) v |= ADVERTISE_100FULL;
    if (adv & SUPPORTED_Pause) v |= ADVERTISE_PAUSE;
    if (adv & SUPPORTED_Asym_Pause) v |= ADVERTISE_ASYM;
    if (v != old) {
        int err = phy_write(phydev, MII_ADVERTISE, u16(v));
        if (err < 0) return err;
        changed = true;
    }

    int bmsr = phy_read(phydev, MII_BMSR);
    if (bmsr < 0) return bmsr;
    if (bmsr & BMSR_ESTATEN) {
        int old9 = phy_read(phydev, MII_CTRL1000);
        if (old9 < 0) return old9;
        int v9 = old9 & ~(ADVERTISE_1000HALF | ADVERTISE_1000FULL);
        if (supports_gigabit(phydev)) {
            if (adv & SUPPORTED_1000baseT_Half) v9 |= ADVERTISE_1000HALF;
            if (adv & SUPPORTED_1000baseT_Full) v9 |= ADVERTISE_1000FULL;
        }
        if (v9 != old9) changed = true;
        int err = phy_write(phydev, MII_CTRL1000, u16(v9));
        if (err < 0) return err;
    }

    if (!changed) {
        // Autonegotiation off or the PHY isolated: restart it all the same.
        int ctl = phy_read(phydev, MII_BMCR);
        if (ctl < 0) return ctl;
        changed = !(ctl & BMCR_ANENABLE) || (ctl & BMCR_ISOLATE);
    }
    return changed ? genphy_restart_aneg(phydev) : 0;
}
EXPORT_SYMBOL(genphy_config_aneg);

int genphy_aneg_done(phy_device* phydev) {
    int v = phy_read(phydev, MII_BMSR);
    return v < 0 ? v : (v & BMSR_ANEGCOMPLETE) != 0;
}
EXPORT_SYMBOL(genphy_aneg_done);

int genphy_update_link(phy_device* phydev) {
    // The first read clears latched bits.
    int v = phy_read(phydev, MII_BMSR);
    if (v < 0) return v;
    v = phy_read(phydev, MII_BMSR);
    if (v < 0) return v;
    phydev->link = (v & BMSR_LSTATUS) != 0;
    return 0;
}
EXPORT_SYMBOL(genphy_update_link);

int genphy_read_status(phy_device* phydev) {
    int err = genphy_update_link(phydev);
    if (err) return err;
    phydev->lp_advertising = 0;

    if (phydev->autoneg) {
        int common_giga = 0;
        if (supports_gigabit(phydev)) {
            int stat = phy_read(phydev, MII_STAT1000);
            if (stat < 0) return stat;
            int ctl = phy_read(phydev, MII_CTRL1000);
            if (ctl < 0) return ctl;
            if (stat & LPA_1000HALF) phydev->lp_advertising |= SUPPORTED_1000baseT_Half;
            if (stat & LPA_1000FULL) phydev->lp_advertising |= SUPPORTED_1000baseT_Full;
            common_giga = stat & (ctl << 2);
        }
        int lpa = phy_read(phydev, MII_LPA);
        if (lpa < 0) return lpa;
        if (lpa & 0x4000) phydev->lp_advertising |= SUPPORTED_Autoneg;
        if (lpa & ADVERTISE_10HALF) phydev->lp_advertising |= SUPPORTED_10baseT_Half;
        if (lpa & ADVERTISE_10FULL) phydev->lp_advertising |= SUPPORTED_10baseT_Full;
        if (lpa & ADVERTISE_100HALF) phydev->lp_advertising |= SUPPORTED_100baseT_Half;
        if (lpa & ADVERTISE_100FULL) phydev->lp_advertising |= SUPPORTED_100baseT_Full;
        if (lpa & ADVERTISE_PAUSE) phydev->lp_advertising |= SUPPORTED_Pause;
        if (lpa & ADVERTISE_ASYM) phydev->lp_advertising |= SUPPORTED_Asym_Pause;
        int adv = phy_read(phydev, MII_ADVERTISE);
        if (adv < 0) return adv;
        int common = lpa & adv;

        phydev->speed = 10;
        phydev->duplex = DUPLEX_HALF;
        phydev->pause = phydev->asym_pause = 0;
        if (common_giga & (LPA_1000HALF | LPA_1000FULL)) {
            phydev->speed = 1000;
            if (common_giga & LPA_1000FULL) phydev->duplex = DUPLEX_FULL;
        } else if (common & (ADVERTISE_100HALF | ADVERTISE_100FULL)) {
            phydev->speed = 100;
            if (common & ADVERTISE_100FULL) phydev->duplex = DUPLEX_FULL;
        } else if (common & ADVERTISE_10FULL) {
            phydev->duplex = DUPLEX_FULL;
        }
        if (phydev->duplex == DUPLEX_FULL) {
            phydev->pause = (lpa & ADVERTISE_PAUSE) != 0;
            phydev->asym_pause = (lpa & ADVERTISE_ASYM) != 0;
        }
    } else {
        int bmcr = phy_read(phydev, MII_BMCR);
        if (bmcr < 0) return bmcr;
        phydev->duplex = bmcr & BMCR_FULLDPLX ? DUPLEX_FULL : DUPLEX_HALF;
        phydev->speed = bmcr & BMCR_SPEED1000 ? 1000 : bmcr & BMCR_SPEED100 ? 100 : 10;
        phydev->pause = phydev->asym_pause = 0;
    }
    return 0;
}
EXPORT_SYMBOL(genphy_read_status);

int genphy_suspend(phy_device* phydev) {
    mutex_guard g(&phydev->lock);
    int v = phy_read(phydev, MII_BMCR);
    if (v < 0) return v;
    return phy_write(phydev, MII_BMCR, u16(v | BMCR_PDOWN));
}
EXPORT_SYMBOL(genphy_suspend);

int genphy_resume(phy_device* phydev) {
    mutex_guard g(&phydev->lock);
    int v = phy_read(phydev, MII_BMCR);
    if (v < 0) return v;
    return phy_write(phydev, MII_BMCR, u16(v & ~BMCR_PDOWN));
}
EXPORT_SYMBOL(genphy_resume);

}  // extern "C"
