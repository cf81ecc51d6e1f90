// BCM7362 chip registers: physical 0x10000000 + offset, reached at
// 0x90000000 + offset through the cached kernel window (the chip never
// caches its register space).
#pragma once

#include <ulvek/types.h>

#define BCHP_REG_BASE 0x90000000UL

// Register offsets used by the platform code.
#define BCHP_SUN_TOP_CTRL_CHIP_FAMILY_ID 0x404000
#define BCHP_SUN_TOP_CTRL_OTP_OPTION_STATUS_0 0x404030
#define BCHP_SUN_TOP_CTRL_RESET_SOURCE_ENABLE 0x404304
#define BCHP_SUN_TOP_CTRL_SW_MASTER_RESET 0x404308
#define BCHP_AON_CTRL_PM_CTRL 0x408000
#define BCHP_AON_CTRL_PM_INITIATE 0x408004
#define BCHP_AON_CTRL_HOST_MISC_CMDS 0x408010
#define BCHP_AON_CTRL_SYSTEM_DATA_RAM0 0x408200
#define BCHP_AON_CTRL_SYSTEM_DATA_RAM1 0x408204
#define BCHP_UARTA_REG_START 0x406800
#define BCHP_UARTB_REG_START 0x406840
#define BCHP_UARTC_REG_START 0x406880
#define BCHP_WKTMR_EVENT 0x408e80
#define BCHP_WKTMR_COUNTER 0x408e84
#define BCHP_WKTMR_ALARM 0x408e88
#define BCHP_WKTMR_PRESCALER 0x408e8c
#define BCHP_WKTMR_PRESCALER_VAL 0x408e90

// One board Ethernet port as the firmware describes it; entry 0 is set up
// at the hand-off, entry 1 stays empty on this board.
struct genet_entry {
    u32 reg_offset;  // 0: no port
    u32 irq0, irq1;
    u32 phy_type;    // BRCM_PHY_TYPE_*
    s32 phy_id;      // -2: no MDIO bus, -1: probe the bus
    u32 speed;
    u8 macaddr[6];
};
constexpr u32 BRCM_PHY_TYPE_INT = 1, BRCM_PHY_TYPE_MII = 2, BRCM_PHY_TYPE_RVMII = 3, BRCM_PHY_TYPE_RGMII = 4,
              BRCM_PHY_TYPE_RGMII_NO_ID = 6;
extern genet_entry genet_pdata[2];

static inline volatile u32* bchp_reg(u32 offset) {
    return reinterpret_cast<volatile u32*>(BCHP_REG_BASE + offset);
}
static inline u32 BDEV_RD(u32 offset) { return *bchp_reg(offset); }
static inline void BDEV_WR(u32 offset, u32 value) { *bchp_reg(offset) = value; }
// Writes that must have reached the block before the next step: read back.
static inline void BDEV_WR_RB(u32 offset, u32 value) {
    BDEV_WR(offset, value);
    (void)BDEV_RD(offset);
}
static inline void BDEV_SET_RB(u32 offset, u32 bits) { BDEV_WR_RB(offset, BDEV_RD(offset) | bits); }
static inline void BDEV_UNSET_RB(u32 offset, u32 bits) {
    BDEV_WR_RB(offset, BDEV_RD(offset) & ~bits);
}
