// The chip check, feature bits and early chip set-up run during the
// firmware hand-off, and the MAC-address allocator.
#include <asm/brcmstb.h>
#include <ulvek/brcmstb.h>
#include <ulvek/export.h>
#include <ulvek/errno.h>
#include <ulvek/spinlock.h>
#include <ulvek/string.h>

constinit genet_entry genet_pdata[2];

extern "C" {
u32 bmips_smp_enabled = 1;
u32 brcm_sata_enabled = 1;
u32 brcm_usb_enabled = 1;
u32 brcm_pm_enabled = 1;
u32 brcm_moca_enabled;
u32 brcm_pcie_enabled;
}

namespace {

constexpr u32 kChipId = 0x7362;
constexpr u32 OTP_SATA_DISABLE = 1u << 21;
constexpr u32 OTP_USB_DISABLE = 1u << 27;

constinit spinlock macaddr_lock = SPINLOCK_UNLOCKED;
constinit u32 macaddr_handed_out;

}  // namespace

// The chip number: bits 16-31 when the top nibble is set, else bits 8-31.
static u32 chip_number() {
    u32 id = BDEV_RD(BCHP_SUN_TOP_CTRL_CHIP_FAMILY_ID);
    return (id >> 28) ? id >> 16 : id >> 8;
}

void bchip_check_compat() {
    u32 chip = chip_number();
    if (chip != kChipId && chip != 0x73625)
        cfe_die("PANIC: BCM%04x kernel cannot boot on BCM%04x chip.\n", kChipId, chip);
}

void bchip_set_features() {
    u32 otp = BDEV_RD(BCHP_SUN_TOP_CTRL_OTP_OPTION_STATUS_0);
    bmips_smp_enabled = brcm_sata_enabled = brcm_usb_enabled = brcm_pm_enabled = 1;
    if (otp & OTP_SATA_DISABLE) brcm_sata_enabled = 0;
    if (otp & OTP_USB_DISABLE) brcm_usb_enabled = 0;
    brcm_moca_enabled = 0;
    brcm_pcie_enabled = 0;
}

void bchip_early_setup() {
    // Start the wake-up timer at 27 MHz from second 0 and wait until it is
    // seen to move: clock measurement and timekeeping rely on it.
    BDEV_SET_RB(BCHP_WKTMR_EVENT, 1);
    BDEV_WR_RB(BCHP_WKTMR_PRESCALER,
               (BDEV_RD(BCHP_WKTMR_PRESCALER) & 0xfe000000) | WKTMR_FREQ);
    BDEV_WR_RB(BCHP_WKTMR_COUNTER, 0);
    wktmr_time start;
    wktmr_read(&start);
    while (!wktmr_elapsed(&start)) {
    }

    genet_pdata[0] = {0x430000, 25, 26, BRCM_PHY_TYPE_INT, 1, 0, {}};
}

void board_pinmux_setup() {}

// Each call hands out the next address and advances byte 4 of the primary
// address. Byte 4 carries into byte 3 instead of wrapping back onto an
// address already in use; bytes 0-2 (the vendor part) and byte 5 stay as
// the firmware gave them. Once bytes 3-4 have gone all the way round there
// is no unique address left.
int brcm_alloc_macaddr(u8* buf) {
    spin_irqsave_guard guard(&macaddr_lock);
    if (macaddr_handed_out > 0xffff) return -ENOSPC;
    memcpy(buf, brcm_primary_macaddr, 6);
    if (++brcm_primary_macaddr[4] == 0) ++brcm_primary_macaddr[3];
    ++macaddr_handed_out;
    return 0;
}
EXPORT_SYMBOL(brcm_alloc_macaddr);

void brcm_get_ocap_info(brcm_ocap_info* info) {
    info->ocap_part_start = brcm_mtd_ocap_start;
    info->ocap_part_len = brcm_mtd_ocap_len;
    info->docsis_platform = 0;
}
EXPORT_SYMBOL(brcm_get_ocap_info);
