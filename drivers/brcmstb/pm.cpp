// Power management of the chip: low-power halt.
#include <asm/brcmstb.h>
#include <ulvek/brcmstb.h>

namespace {
constinit int brcm_pm_halt_mode = 1;
}

// Powers the chip down; it restarts from the boot firmware when woken. Should
// the wait return, so does the call.
void brcm_pm_s3_cold_boot() {
    if (!brcm_pm_halt_mode) return;
    BDEV_WR_RB(BCHP_AON_CTRL_SYSTEM_DATA_RAM0, 0);
    BDEV_WR_RB(BCHP_AON_CTRL_HOST_MISC_CMDS, 0xffff);
    BDEV_WR_RB(BCHP_AON_CTRL_PM_INITIATE, 0);
    BDEV_WR_RB(BCHP_AON_CTRL_PM_INITIATE, 0x1a);
    BDEV_WR_RB(BCHP_AON_CTRL_PM_INITIATE, 0x1b);
    __asm__ __volatile__("wait");
}
