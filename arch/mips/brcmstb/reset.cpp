// Restart and halt of the chip.
#include <asm/brcmstb.h>
#include <asm/irqflags.h>
#include <ulvek/brcmstb.h>
#include <ulvek/delay.h>
#include <ulvek/smp.h>

// The software master reset restarts the whole chip from the boot firmware,
// once the other CPU has stopped.
void brcm_machine_restart(const char*) {
    smp_send_stop();
    udelay(10);
    BDEV_SET_RB(BCHP_SUN_TOP_CTRL_RESET_SOURCE_ENABLE, 1);
    BDEV_SET_RB(BCHP_SUN_TOP_CTRL_SW_MASTER_RESET, 1);
    for (;;) {
    }
}

void brcm_machine_halt() {
    brcm_pm_s3_cold_boot();
    local_irq_disable();
    for (;;) {
    }
}
