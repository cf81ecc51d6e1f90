// S3 deep sleep: what the processor and the memory controller lose when
// the chip powers down is saved here and put back after the boot
// firmware's warm boot re-enters the kernel.
#include <asm/bmips.h>
#include <asm/brcmstb.h>
#include <asm/cacheflush.h>
#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/tlbflush.h>
#include <asm/tlbmisc.h>
#include <ulvek/brcmstb.h>
#include <ulvek/brcmstb_pm.h>
#include <ulvek/printk.h>

namespace {

constexpr u32 MEMC0_RTS_BASE = 0x3B1000;
constexpr u32 MEMC0_S3_CTRL = 0x3B60A4;
constexpr u32 RTS_WORDS = 128;
constexpr u32 WARM_BOOT_MAGIC = 0x5AFEB007;
constexpr u32 PM_WARM_BOOT = 1u << 0;
constexpr u32 CORE_RELOC_TP0 = 0x30000, CORE_RELOC_TP1 = 0x38000;

struct cp0_saved {
    u32 value;
    u8 reg, sel;
};

}  // namespace

// The assembly reaches the first 13 words by offset.
extern "C" struct {
    u32 regs[13];  // ra, s0-s7, gp, sp, fp, Status
    cp0_saved cp0[32];
    u32 cp0_count;
    u32 memc[RTS_WORDS];
    u32 core_reloc[2];  // TP1's, then TP0's relocation word
} s3_context;
static_assert(__builtin_offsetof(decltype(s3_context), regs) == 0);

decltype(s3_context) s3_context;

namespace {

volatile u32* core_reg(u32 offset) {
    return reinterpret_cast<volatile u32*>(((read_c0_brcm_cbr() & 0xfffc0000) | 0x80000000) + offset);
}

// The nine CP0 registers kept across S3, in the order they are saved.
#define S3_CP0_REGS(X) X(4, 0) X(4, 2) X(5, 0) X(7, 0) X(11, 0) X(12, 0) X(22, 0) X(22, 1) X(22, 3)

void save_cp0() {
    u32 n = 0;
#define SAVE(r, s) s3_context.cp0[n++] = {__read_c0(r, s), r, s};
    S3_CP0_REGS(SAVE)
#undef SAVE
    s3_context.cp0_count = n;
}

// In the reverse order of saving.
void restore_cp0() {
    const cp0_saved* c = s3_context.cp0;
    __write_c0(22, 3, c[8].value);
    __write_c0(22, 1, c[7].value);
    __write_c0(22, 0, c[6].value);
    __write_c0(12, 0, c[5].value);
    __write_c0(11, 0, c[4].value);
    __write_c0(7, 0, c[3].value);
    __write_c0(5, 0, c[2].value);
    __write_c0(4, 2, c[1].value);
    __write_c0(4, 0, c[0].value);
}

}  // namespace

void brcm_pm_save_restore_rts(u32 base, u32* buffer, int restore) {
    for (u32 i = 0; i < RTS_WORDS; i++) {
        u32 reg = base + 4 + 4 * i;
        if (restore) BDEV_WR_RB(reg, buffer[i]);
        else buffer[i] = BDEV_RD(reg);
    }
}

int brcm_pm_s3_standby(int dcache_line, unsigned long flags) {
    printk(KERN_DEBUG "Reentry point  : 0x%p\n", reinterpret_cast<void*>(&s3_reentry));
    BDEV_WR_RB(BCHP_AON_CTRL_SYSTEM_DATA_RAM0, WARM_BOOT_MAGIC);
    BDEV_WR_RB(BCHP_AON_CTRL_SYSTEM_DATA_RAM1, reinterpret_cast<u32>(&s3_reentry));
    BDEV_SET_RB(BCHP_AON_CTRL_PM_CTRL, PM_WARM_BOOT);

    unsigned long irqflags;
    local_irq_save(irqflags);
    // The TLB loses its entries and its wired count: the firmware's path
    // back sets up only the upper-memory entry, and the colour-matched
    // mapping slots above it must stay out of random replacement.
    const u32 wired = read_c0_wired();
    save_cp0();
    s3_context.core_reloc[0] = *core_reg(CORE_RELOC_TP1);
    s3_context.core_reloc[1] = *core_reg(CORE_RELOC_TP0);
    BDEV_UNSET_RB(MEMC0_S3_CTRL, 0xF);
    BDEV_SET_RB(MEMC0_S3_CTRL, 0x25);
    brcm_pm_save_restore_rts(MEMC0_RTS_BASE, s3_context.memc, 0);
    local_flush_tlb_all();
    __flush_cache_all();

    int ret = brcm_pm_s3_standby_asm(flags, dcache_line);

    write_c0_wired(wired);
    local_flush_tlb_all();
    brcmstb_cpu_setup();
    bmips_forget_booted();
    brcm_pm_save_restore_rts(MEMC0_RTS_BASE, s3_context.memc, 1);
    board_pinmux_setup();
    ebi_restore_settings();
    *core_reg(CORE_RELOC_TP1) = s3_context.core_reloc[0];
    *core_reg(CORE_RELOC_TP0) = s3_context.core_reloc[1];
    restore_cp0();
    BDEV_WR(0x406600, 0x00070000);
    local_irq_restore(irqflags);
    return ret;
}
