// The low-power halt with the wake-up timer armed: the chip powers down and
// the timer's alarm boots it afresh. This run spans two boots: the first
// arms the timer and halts; the second finds the timer's bit latched in the
// always-on wake-up controller, which only a real wake-up sets.
#include <asm/brcmstb.h>
#include <ulvek/brcmstb.h>
#include <ulvek/brcmstb_pm.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>

namespace {
constexpr u32 WAKE0_STATUS = 0x408440, WAKE0_CLEAR = 0x408448, WAKE0_MASK_STATUS = 0x40844C;
constexpr u32 WAKE_TIMER = 1u << 3;
}  // namespace

KTEST_LONG_SUITE(cold_boot) {
    if (!(BDEV_RD(WAKE0_STATUS) & WAKE_TIMER)) {
        KT_EXPECT_EQ(t, BDEV_RD(WAKE0_MASK_STATUS) & WAKE_TIMER, WAKE_TIMER);  // masked until the halt
        brcm_pm_standby_flags = BRCM_STANDBY_TIMER;
        brcm_pm_standby_timeout = 2;
        const u32 now = BDEV_RD(BCHP_WKTMR_COUNTER);
        pr_info("cold_boot: halting at %u s with the wake-up timer armed\n", now);
        brcm_pm_s3_cold_boot();
        // Only a halt that armed nothing returns.
        KT_EXPECT(t, false);
        return;
    }
    // The second boot: the firmware disarmed the sources as it started;
    // the status says the timer woke the chip.
    const u32 alarm = BDEV_RD(BCHP_WKTMR_ALARM);
    KT_EXPECT_EQ(t, BDEV_RD(WAKE0_MASK_STATUS) & WAKE_TIMER, WAKE_TIMER);
    KT_EXPECT_EQ(t, brcm_pm_wakeup_get_status(WAKE_TIMER), 0);  // masked: no longer pending
    pr_info("cold_boot: woken by the wake-up timer, alarm at %u s\n", alarm);
    // The run's own halt, with nothing armed, powers the box off.
    BDEV_WR_RB(WAKE0_CLEAR, WAKE_TIMER);
    BDEV_WR_RB(BCHP_WKTMR_EVENT, 1);
    KT_EXPECT_EQ(t, BDEV_RD(WAKE0_STATUS) & WAKE_TIMER, 0u);
}
