// The set-top-box chips' internal PHYs: the 28 nm GPHYs, whose analogue
// front end needs a revision-keyed set-up, and the 40 and 65 nm EPHYs.
#include <ulvek/init.h>
#include <ulvek/kernel.h>
#include <ulvek/phy.h>
#include <ulvek/printk.h>

namespace {

constexpr int MII_BCM7XXX_AUX_MODE = 0x1d;
constexpr int MII_BCM7XXX_SHD = 0x1c;
// EXP_SEL and EXP_DATA work as a pair: the first chooses an expansion register and the second
// carries its value, so the select write has to come first.
constexpr int MII_BCM7XXX_EXP_DATA = 0x15, MII_BCM7XXX_EXP_SEL = 0x17, MII_BCM7XXX_AUX_CTL = 0x18;
// The clause-45 device number of the autonegotiation registers, which set_bits_mmd reaches
// indirectly.
constexpr int MDIO_MMD_AN = 7;

// Writes one expansion register given by number and channel. The 0x0007 write comes before the
// read of AUX_CTL because it selects what that read returns; 0x0800 is then added to the value
// read, keeping its other bits.
int phy_write_misc(phy_device* phydev, u16 reg, u16 chl, u16 value) {
    int ret = phy_write(phydev, MII_BCM7XXX_AUX_CTL, 0x0007);
    if (ret < 0) return ret;
    int v = phy_read(phydev, MII_BCM7XXX_AUX_CTL);
    if (v < 0) return v;
    ret = phy_write(phydev, MII_BCM7XXX_AUX_CTL, u16(v | 0x0800));
    if (ret < 0) return ret;
    // The channel takes the top three bits, so register 0x38 on channel 3 is selected as 0x6038.
    // `reg` must stay below 0x2000 and `chl` below 8, or the fields overlap or are cut off.
    ret = phy_write(phydev, MII_BCM7XXX_EXP_SEL, u16(chl << 13 | reg));
    if (ret < 0) return ret;
    return phy_write(phydev, MII_BCM7XXX_EXP_DATA, value);
}

// Resets the resistor calibration engine, then releases it.
int r_rc_cal_reset(phy_device* phydev) {
    // The same register is selected again before each data write, so each pair stands alone.
    static constexpr u16 kSeq[][2] = {{MII_BCM7XXX_EXP_SEL, 0x0fb0}, {MII_BCM7XXX_EXP_DATA, 0x0010},
                                      {MII_BCM7XXX_EXP_SEL, 0x0fb0}, {MII_BCM7XXX_EXP_DATA, 0x0000}};
    for (const auto& w : kSeq) {
        int ret = phy_write(phydev, w[0], w[1]);
        if (ret < 0) return ret;
    }
    return 0;
}

struct misc_write {
    u16 reg, chl, value;
};

// Writes the table in order and stops at the first error, leaving the earlier entries in the PHY.
int write_all_misc(phy_device* phydev, const misc_write* w, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        int ret = phy_write_misc(phydev, w[i].reg, w[i].chl, w[i].value);
        if (ret < 0) return ret;
    }
    return 0;
}

// The calibration reset falls between the two tables, so kThen is written only after the engine
// has been released. The `!ret` chain skips every later step once one has failed and returns that
// first error.
int afe_b0(phy_device* phydev) {
    static constexpr misc_write kFirst[] = {{0x32, 1, 0x0048}, {0x32, 2, 0x021b}, {0x33, 0, 0x0e20}, {0x0a, 0, 0x690b}};
    static constexpr misc_write kThen[] = {
        {0x38, 0, 0xeb19}, {0x38, 1, 0x9a3f}, {0x38, 3, 0x7fc0}, {0x3a, 0, 0x000b}, {0x39, 0, 0x0800}};
    int ret = write_all_misc(phydev, kFirst, ARRAY_SIZE(kFirst));
    if (!ret) ret = phy_write(phydev, 0x1e, 0x000d);
    if (!ret) ret = r_rc_cal_reset(phydev);
    if (!ret) ret = write_all_misc(phydev, kThen, ARRAY_SIZE(kThen));
    return ret;
}

// The ending that afe_d0 and afe_e0 share: the revision's own table first, the calibration reset
// last.
int afe_tail(phy_device* phydev, const misc_write* first, size_t n) {
    int ret = write_all_misc(phydev, first, n);
    if (!ret) ret = phy_write(phydev, 0x1e, 0x0010);
    if (!ret) ret = phy_write_misc(phydev, 0x0a, 0, 0x011b);
    if (!ret) ret = r_rc_cal_reset(phydev);
    return ret;
}

int afe_d0(phy_device* phydev) {
    static constexpr misc_write kFirst[] = {{0x38, 0, 0xeb15}, {0x38, 1, 0x9b2f}, {0x38, 2, 0x2003}, {0x38, 3, 0x7fc0},
                                           {0x39, 0, 0x0061}, {0x39, 1, 0xa7da}, {0x39, 3, 0xa020}, {0x3a, 0, 0x00e3}};
    return afe_tail(phydev, kFirst, ARRAY_SIZE(kFirst));
}

// The three entries also appear in the afe_d0 table with the same values; the remaining registers
// are left as they are.
int afe_e0(phy_device* phydev) {
    static constexpr misc_write kFirst[] = {{0x38, 1, 0x9b2f}, {0x39, 1, 0xa7da}, {0x3a, 0, 0x00e3}};
    return afe_tail(phydev, kFirst, ARRAY_SIZE(kFirst));
}

// Sets bits without clearing others: 0x0001 with bits 0x0006 becomes 0x0007. A negative return
// comes from the read.
int set_bits_mmd(phy_device* phydev, int reg, u16 bits) {
    int v = phy_read_mmd_indirect(phydev, reg, MDIO_MMD_AN, phydev->addr);
    if (v < 0) return v;
    phy_write_mmd_indirect(phydev, reg, MDIO_MMD_AN, phydev->addr, u32(v) | bits);
    return 0;
}

// A shadow register of 0x1c: select it, read it, write its low 10 bits back with `set`.
int shadow_update(phy_device* phydev, u16 select, u16 set) {
    int ret = phy_write(phydev, MII_BCM7XXX_SHD, select);
    if (ret < 0) return ret;
    int v = phy_read(phydev, MII_BCM7XXX_SHD);
    if (v < 0) return v;
    // The mask removes the select bits from the value read, so `set` has to carry them again:
    // 0x9402 contains 0x1400, and 0xa820 contains 0x2800. With 0x1405 read back, the first call
    // writes 0x005 | 0x9402 = 0x9407.
    return phy_write(phydev, MII_BCM7XXX_SHD, u16((v & 0x3ff) | set));
}

// One flag for all PHYs of this driver, so the revision is logged for the first one initialised
// and not once per device.
bool revision_printed;

int bcm7xxx_28nm_config_init(phy_device* phydev) {
    // The low 16 bits of dev_flags hold the revision above the patch level: 0xd001 gives revision
    // 0xd0 and patch 1, which leads to afe_d0.
    u8 rev = u8(phydev->dev_flags >> 8), patch = u8(phydev->dev_flags);
    if (!revision_printed) {
        revision_printed = true;
        pr_info("%s: %s PHY revision: 0x%02x, patch: %d\n", dev_name(&phydev->dev), phydev->drv->name, rev, patch);
    }
    int ret = 0;
    switch (rev) {
    case 0xb0: ret = afe_b0(phydev); break;
    case 0xd0: ret = afe_d0(phydev); break;
    case 0xe0: case 0xf0: case 0x10: ret = afe_e0(phydev); break;
    // Other revisions, including 0 when no flags were given, skip the analogue set-up but still
    // get the steps below.
    default: break;
    }
    if (ret) return ret;
    // Energy-efficient Ethernet on, then auto power-down.
    ret = set_bits_mmd(phydev, 0x803d, 0xc000);
    if (!ret) ret = set_bits_mmd(phydev, 0x3c, 0x0006);
    if (!ret) ret = shadow_update(phydev, 0x1400, 0x9402);
    if (!ret) ret = shadow_update(phydev, 0x2800, 0xa820);
    return ret;
}

// Repeats the whole initialisation, so nothing depends on registers keeping their values through
// the sleep, and then sets up negotiation again. An error from the first step prevents the second.
int bcm7xxx_28nm_resume(phy_device* phydev) {
    int ret = bcm7xxx_28nm_config_init(phydev);
    return ret ? ret : genphy_config_aneg(phydev);
}

// The EPHYs share one record whatever their speeds: keep only the link
// modes the PHY's own status registers list, so a 10/100 part neither shows
// nor advertises gigabit modes. Pause and the port bits stay the driver's.
int bcm7xxx_own_modes(phy_device* phydev) {
    int modes = genphy_read_abilities(phydev);
    if (modes < 0) return modes;
    constexpr u32 kLinkModes = SUPPORTED_10baseT_Half | SUPPORTED_10baseT_Full | SUPPORTED_100baseT_Half |
                               SUPPORTED_100baseT_Full | SUPPORTED_1000baseT_Half | SUPPORTED_1000baseT_Full;
    // Bits outside kLinkModes are all 1 in the mask, so only link modes can be removed and none is
    // added. With a 10/100 result of 0x0f, 0x62ff becomes 0x62cf.
    phydev->supported &= ~kLinkModes | u32(modes);
    phydev->advertising &= ~kLinkModes | u32(modes);
    return 0;
}

// Serves both as the init of most EPHY entries and as the resume of all of them. Running it again
// does no harm to the mode masks, because bcm7xxx_own_modes only narrows them.
int bcm7xxx_config_init(phy_device* phydev) {
    int ret = phy_write(phydev, MII_BCM7XXX_AUX_MODE, 0x1000);
    if (ret < 0) return ret;
    // Read back to make sure the write reached the PHY before it is used.
    ret = phy_read(phydev, MII_BCM7XXX_AUX_MODE);
    return ret < 0 ? ret : bcm7xxx_own_modes(phydev);
}

int bcm7xxx_suspend(phy_device* phydev) {
    // The order matters: register 0x10 is written twice with different values, each time after a
    // new value in 0x1f. An error ends the sequence partway.
    static constexpr u16 kSeq[][2] = {{0x1f, 0x008b}, {0x10, 0x01c0}, {0x14, 0x7000},
                                      {0x1f, 0x000f}, {0x10, 0x20d0}, {0x1f, 0x000b}};
    for (const auto& w : kSeq) {
        int ret = phy_write(phydev, w[0], w[1]);
        if (ret < 0) return ret;
    }
    return 0;
}

// Used by the 65 nm entry, whose feature mask 0x62cf already lacks the two gigabit bits that the
// other entries' 0x62ff includes, so no narrowing is needed at init.
int bcm7xxx_dummy_config_init(phy_device*) { return 0; }

// The mask ignores the low four bits of the identifier, so 0x600d8490 to 0x600d849f all match one
// entry. No suspend callback is set for these PHYs.
constexpr phy_driver gphy_28nm(u32 id, const char* name) {
    return phy_driver{.phy_id = id, .name = name, .phy_id_mask = 0xfffffff0, .features = 0x62ff,
                      .flags = PHY_IS_INTERNAL, .config_init = bcm7xxx_28nm_config_init,
                      .resume = bcm7xxx_28nm_resume, .config_aneg = genphy_config_aneg,
                      .read_status = genphy_read_status};
}
// The mask is a parameter because entries differ in reach: 0xffff0000 with 0x600d8400 takes in
// every 0x600d identifier, including 0x600d8730, which has its own entry earlier in the table.
constexpr phy_driver ephy_40nm(u32 id, u32 mask, const char* name, u32 flags, u32 features,
                               int (*init)(phy_device*)) {
    return phy_driver{.phy_id = id, .name = name, .phy_id_mask = mask, .features = features, .flags = flags,
                      .config_init = init, .suspend = bcm7xxx_suspend, .resume = bcm7xxx_config_init,
                      .config_aneg = genphy_config_aneg, .read_status = genphy_read_status};
}

// Matched in this order: a specific entry before the 40 nm catch-all.
phy_driver bcm7xxx_driver[] = {
    gphy_28nm(0xae025280, "Broadcom BCM7250"),
    gphy_28nm(0xae025260, "Broadcom BCM7364"),
    gphy_28nm(0x600d8490, "Broadcom BCM7366"),
    gphy_28nm(0x600d8480, "Broadcom BCM7439"),
    gphy_28nm(0x600d8510, "Broadcom BCM7445"),
    ephy_40nm(0x03625e60, 0xfffffff0, "Broadcom BCM7425", 0, 0x62ff, bcm7xxx_config_init),
    ephy_40nm(0x600d8730, 0xfffffff0, "Broadcom BCM7429", PHY_IS_INTERNAL, 0x62ff, bcm7xxx_config_init),
    ephy_40nm(0x600d8400, 0xffff0000, "Broadcom BCM7XXX 40nm", PHY_IS_INTERNAL, 0x62ff, bcm7xxx_config_init),
    ephy_40nm(0x03625e00, 0xffffff00, "Broadcom BCM7XXX 65nm", PHY_IS_INTERNAL, 0x62cf, bcm7xxx_dummy_config_init),
};

// Registers the whole table in one call, in array order, and hands its result to the initcall.
int phy_module_init() { return phy_drivers_register(bcm7xxx_driver, int(ARRAY_SIZE(bcm7xxx_driver))); }
device_initcall(phy_module_init);

}  // namespace
