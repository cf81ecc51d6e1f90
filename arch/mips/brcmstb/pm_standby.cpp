// The platform's suspend operations: passive standby and S3 deep sleep
// through the power-management sequencer, with the block power gating
// around them and the loop that sends the box back to sleep after a
// wake-up that no source claims.
#include <asm/brcmstb.h>
#include <asm/cpu-info.h>
#include <asm/irq.h>
#include <asm/mipsregs.h>
#include <ulvek/brcmstb.h>
#include <ulvek/brcmstb_pm.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>
#include <ulvek/suspend.h>

namespace {

constexpr u32 WKTMR_EVENT = BCHP_WKTMR_EVENT, WKTMR_COUNTER = BCHP_WKTMR_COUNTER, WKTMR_ALARM = BCHP_WKTMR_ALARM;
constexpr u32 PM_HANDSHAKE0 = 0x408088, PM_HANDSHAKE1 = 0x40808C;
constexpr u32 STANDBY_OPTIONS = 0x420298;
constexpr u32 PM_STATUS_ENET = 0x420114, PM_STATUS_USB = 0x42014C;
constexpr unsigned WAKE_LINE = 51;  // the wake-up controller's level-1 line
constexpr unsigned long VECTOR_ADDR = 0x80000380, VECTOR_LEN = 32;
constexpr u32 BIT0 = 1u << 0, BIT1 = 1u << 1, BIT12 = 1u << 12;
constexpr u32 CAUSE_IV = 1u << 23;

void handshake() {
    BDEV_UNSET_RB(PM_HANDSHAKE1, BIT0);
    BDEV_UNSET_RB(PM_HANDSHAKE0, BIT0);
    BDEV_SET_RB(PM_HANDSHAKE0, BIT0);
    for (int i = 0; i < 10; i++) mdelay(1);
}

// Register groups gated in order: bit 12 then bit 0 on the way down.
constexpr u32 kHighGates[] = {0x420130, 0x420134, 0x420138};
constexpr u32 kLowGates[] = {0x4200BC, 0x4200C4, 0x4200C8};

void gate_down(const u32 (&regs)[3]) {
    for (u32 r : regs) {
        BDEV_SET_RB(r, BIT12);
        BDEV_SET_RB(r, BIT0);
    }
}

void gate_up(const u32 (&regs)[3]) {
    for (u32 r : regs) {
        BDEV_UNSET_RB(r, BIT0);
        BDEV_UNSET_RB(r, BIT12);
    }
}

// The power-up status bits have no time limit: the blocks always come back.
void wait_ready(u32 reg) {
    do mdelay(1);
    while (!(BDEV_RD(reg) & BIT0));
}

void blocks_power_down() {
    const bool wol = brcm_pm_flags & BRCM_PM_FLAG_ENET_WOL;
    gate_down(kHighGates);
    BDEV_SET_RB(0x420158, BIT1);
    BDEV_SET_RB(0x420158, BIT0);
    BDEV_SET_RB(0x420154, BIT0);
    if (!wol) {
        BDEV_SET_RB(0x420120, BIT1);
        BDEV_SET_RB(0x420120, BIT0);
        BDEV_SET_RB(0x42011C, BIT0);
    }
    gate_down(kLowGates);
}

void blocks_power_up() {
    const bool wol = brcm_pm_flags & BRCM_PM_FLAG_ENET_WOL;
    gate_up(kLowGates);
    if (!wol) {
        BDEV_UNSET_RB(0x42011C, BIT0);
        BDEV_UNSET_RB(0x420120, BIT0);
        BDEV_UNSET_RB(0x420120, BIT1);
        wait_ready(PM_STATUS_ENET);
    }
    BDEV_UNSET_RB(0x420154, BIT0);
    BDEV_UNSET_RB(0x420158, BIT0);
    BDEV_UNSET_RB(0x420158, BIT1);
    wait_ready(PM_STATUS_USB);
    gate_up(kHighGates);
}

void copy_bit(u32 reg, bool on, u32 bit) {
    if (on) BDEV_SET_RB(reg, bit);
    else BDEV_UNSET_RB(reg, bit);
}

// Waits for the next tick of the seconds counter.
u32 next_second() {
    u32 now = BDEV_RD(WKTMR_COUNTER);
    while (BDEV_RD(WKTMR_COUNTER) == now) {
    }
    return BDEV_RD(WKTMR_COUNTER);
}

void arm_timer(unsigned long timeout) {
    BDEV_WR_RB(WKTMR_EVENT, 1);
    unsigned long t = timeout ? timeout : 1;
    u32 now = timeout < 2 ? next_second() : BDEV_RD(WKTMR_COUNTER);
    BDEV_WR_RB(WKTMR_ALARM, now + t);
}

int brcm_pm_standby(bool deep) {
    const unsigned long flags = brcm_pm_standby_flags;
    if (flags & BRCM_STANDBY_TIMER) printk(KERN_INFO "%s: timeout %ld\n", "brcm_pm_standby", brcm_pm_standby_timeout);
    int ret;
    for (;;) {
        brcm_irq_standby_enter(WAKE_LINE);
        write_c0_cause(read_c0_cause() & ~CAUSE_IV);
        write_c0_status(read_c0_status() | ST0_BEV);
        blocks_power_down();
        const u32 mask_before = brcm_pm_wakeup_mask_status();
        brcm_pm_wakeup_call(brcm_wakeup_call::enable, nullptr);
        bool real;
        if (flags & BRCM_STANDBY_TEST) {
            for (unsigned long ms = (flags & BRCM_STANDBY_LONG_DELAY) ? 120000 : 5000; ms; ms--) mdelay(1);
            ret = 0;
            real = true;
        } else {
            if (flags & BRCM_STANDBY_TIMER) arm_timer(brcm_pm_standby_timeout);
            copy_bit(STANDBY_OPTIONS, flags & BRCM_STANDBY_OPT0, 1u << 0);
            copy_bit(STANDBY_OPTIONS, flags & BRCM_STANDBY_NO_MEMC_WAIT, 1u << 2);
            handshake();
            ret = deep ? brcm_pm_s3_standby(current_cpu_data().dcache.linesz, flags)
                       : brcm_pm_standby_asm(current_cpu_data().icache.linesz, VECTOR_ADDR, VECTOR_LEN, flags);
            BDEV_WR_RB(WKTMR_EVENT, 1);
            int claimed = 0;
            brcm_pm_wakeup_call(brcm_wakeup_call::poll, &claimed);
            real = claimed || brcm_pm_wakeup_unclaimed(mask_before);
        }
        brcm_pm_wakeup_call(brcm_wakeup_call::disable, nullptr);
        blocks_power_up();
        write_c0_status(read_c0_status() & ~ST0_BEV);
        write_c0_cause(read_c0_cause() | CAUSE_IV);
        brcm_irq_standby_exit();
        if (real || ret) break;
    }
    // A deep sleep returns 1 through its re-entry path; that is no failure.
    if (ret && !deep) printk(KERN_WARNING "%s: standby failed with code %d\n", "brcm_pm_standby", ret);
    brcm_pm_time_at_wakeup[0] = BDEV_RD(BCHP_AON_CTRL_SYSTEM_DATA_RAM0);
    brcm_pm_time_at_wakeup[1] = BDEV_RD(BCHP_AON_CTRL_SYSTEM_DATA_RAM1);
    return ret;
}

int brcm_pm_valid(suspend_state_t state) { return state == PM_SUSPEND_STANDBY || state == PM_SUSPEND_MEM; }

int brcm_pm_begin(suspend_state_t state) {
    suspend_state = state;
    if (state == PM_SUSPEND_MEM) brcm_pm_flags |= BRCM_PM_FLAG_S3;
    else brcm_pm_flags &= ~BRCM_PM_FLAG_S3;
    return 0;
}

int brcm_pm_prepare() { return 0; }

int brcm_pm_enter(suspend_state_t) {
    if (suspend_state != PM_SUSPEND_STANDBY && suspend_state != PM_SUSPEND_MEM) return -EINVAL;
    brcm_pm_standby(suspend_state == PM_SUSPEND_MEM);
    return 0;
}

void brcm_pm_finish() { BDEV_WR_RB(BCHP_AON_CTRL_SYSTEM_DATA_RAM0, 0); }

void brcm_pm_end() {
    suspend_state = 0;
    brcm_pm_flags &= ~BRCM_PM_FLAG_S3;
}

constexpr platform_suspend_ops brcm_pm_ops = {
    .valid = brcm_pm_valid,
    .begin = brcm_pm_begin,
    .prepare = brcm_pm_prepare,
    .prepare_late = nullptr,
    .enter = brcm_pm_enter,
    .wake = nullptr,
    .finish = brcm_pm_finish,
    .suspend_again = nullptr,
    .end = brcm_pm_end,
    .recover = nullptr,
};

int __init brcm_suspend_init() {
    suspend_set_ops(&brcm_pm_ops);
    brcm_pm_wakeup_register(&brcm_timer_wakeup_ops, nullptr, "WKTMR");
    return 0;
}
late_initcall(brcm_suspend_init);

}  // namespace

// The low-power halt: the chip powers down with the wake-up sources armed
// and restarts from the boot firmware when one of them fires; with none
// armed it stays off. Should the wait return, so does the call.
void brcm_pm_s3_cold_boot() {
    if (!brcm_pm_halt_mode) return;
    brcm_irq_standby_enter(WAKE_LINE);
    brcm_pm_wakeup_call(brcm_wakeup_call::enable, nullptr);
    if (brcm_pm_standby_flags & BRCM_STANDBY_TIMER) {
        BDEV_WR_RB(WKTMR_EVENT, 1);
        const unsigned long timeout = brcm_pm_standby_timeout;
        if (timeout == 1) BDEV_WR_RB(WKTMR_ALARM, next_second() + 1);
        else BDEV_WR_RB(WKTMR_ALARM, BDEV_RD(WKTMR_COUNTER) + (timeout ? timeout : 3));
    }
    handshake();
    BDEV_WR_RB(BCHP_AON_CTRL_SYSTEM_DATA_RAM0, 0);
    BDEV_WR_RB(BCHP_AON_CTRL_HOST_MISC_CMDS, 0xffff);
    BDEV_WR_RB(BCHP_AON_CTRL_PM_INITIATE, 0);
    BDEV_WR_RB(BCHP_AON_CTRL_PM_INITIATE, 0x1a);
    BDEV_WR_RB(BCHP_AON_CTRL_PM_INITIATE, 0x1b);
    __asm__ __volatile__("wait");
}

int brcm_pm_deep_sleep() { return suspend_state == PM_SUSPEND_MEM; }
EXPORT_SYMBOL(brcm_pm_deep_sleep);
