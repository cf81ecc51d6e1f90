// BMIPS4380 core set-up, at the firmware hand-off and again after S3.
#include <asm/cpu-info.h>
#include <asm/mipsregs.h>
#include <ulvek/brcmstb.h>

namespace {

// The core's register block: the core base register with its low 18 bits
// cleared, reached through the cached window (the chip never caches it).
inline volatile u32* bmips_core_reg(u32 offset) {
    u32 base = (read_c0_brcm_cbr() & 0xfffc0000) | 0x80000000;
    return reinterpret_cast<volatile u32*>(base + offset);
}

bool needs_core_fixup(u32 prid) {
    return prid == 0x0002a040 || prid == 0x0002a042 || prid == 0x0002a044 || prid == 0x0002a060;
}

}  // namespace

void brcmstb_cpu_setup() {
    if (needs_core_fixup(read_c0_prid())) {
        volatile u32* r = bmips_core_reg(0x0c);
        *r = *r & 0xf8ffffff;
    }
    write_c0_brcm_config_0(read_c0_brcm_config_0() & ~(1u << 21));
    const mips_cpu_info& c = boot_cpu_data();
    if ((c.options & CPU_OPT_RIXI) && !(c.isa_levels & MIPS_CPU_ISA_64BIT)) {
        write_c0_brcm_config_0(read_c0_brcm_config_0() | (1u << 23));
        write_c0_brcm_cmt_ctrl(read_c0_brcm_cmt_ctrl() | (1u << 15));
    }
}

// Timer tick counts scaled for the current CPU clock divisor (16.16 ratio;
// 0 while the counter runs at its full rate).
unsigned long brcm_adj_cpu_khz;
u32 fixup_ticks_ratio;

u32 brcm_fixup_ticks(u32 ticks) {
    if (!brcm_adj_cpu_khz) brcm_adj_cpu_khz = brcm_cpu_khz;
    if (!fixup_ticks_ratio) return ticks;
    return static_cast<u32>((static_cast<u64>(ticks) * fixup_ticks_ratio) >> 16);
}
