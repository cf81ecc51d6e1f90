// Power management of the chip: its knobs and the memory controller's
// self-refresh timeout (the low-power halt sits with the standby code).
#include <asm/irqflags.h>
#include <asm/brcmstb.h>
#include <ulvek/brcmstb.h>
#include <ulvek/init.h>

extern "C" {
int brcm_pm_halt_mode = 1;
int brcm_pm_ddr_timeout;
unsigned long brcm_pm_standby_flags;
unsigned long brcm_pm_standby_timeout;
u32 brcm_pm_time_at_wakeup[2];
}

namespace {
constexpr u32 MEMC_DDR_SELF_REFRESH = 0x3B2020;
constexpr u32 MEMC_DDR_STATUS = 0x3B2028;
constexpr u32 SELF_REFRESH_ENABLE = 1u << 16;
constexpr u32 SELF_REFRESH_COUNT = 0x0DFF;  // the one count any non-zero timeout sets
constexpr u32 DDR_STATUS_BUSY = 1u << 1;
}  // namespace

void brcm_ddr_phy_initialize(int timeout) {
    if (timeout) {
        BDEV_WR_RB(MEMC_DDR_SELF_REFRESH, (BDEV_RD(MEMC_DDR_SELF_REFRESH) & 0xFFFF0000) | SELF_REFRESH_COUNT);
        BDEV_SET_RB(MEMC_DDR_SELF_REFRESH, SELF_REFRESH_ENABLE);
        return;
    }
    unsigned long flags;
    local_irq_save(flags);
    BDEV_SET_RB(MEMC_DDR_SELF_REFRESH, 0xFFFF);
    // Touch memory until the controller reports it left self-refresh.
    do {
        (void)*reinterpret_cast<volatile u32*>(0x80000000);
    } while (BDEV_RD(MEMC_DDR_STATUS) & DDR_STATUS_BUSY);
    BDEV_UNSET_RB(MEMC_DDR_SELF_REFRESH, SELF_REFRESH_ENABLE);
    local_irq_restore(flags);
}

// The memory timeout the box starts with (0 unless a module or the
// attribute changed it), programmed before any driver runs.
int __init brcm_pm_init() {
    if (brcm_pm_enabled) brcm_ddr_phy_initialize(brcm_pm_ddr_timeout);
    return 0;
}
early_initcall(brcm_pm_init);
