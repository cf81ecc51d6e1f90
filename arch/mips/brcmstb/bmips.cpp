// BMIPS4380 core set-up, at the firmware hand-off and again after S3, and
// the instructions the core traps that the platform completes.
#include <asm/atomic.h>
#include <asm/cpu-info.h>
#include <asm/entry_regs.h>
#include <asm/mipsregs.h>
#include <asm/uaccess.h>
#include <ulvek/brcmstb.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/sched.h>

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

// Instructions user code may run that this core traps: the thread-pointer
// read (RDHWR $29), and reading the processor ID, which user space is
// allowed to see (it names the core and its revision).
// Both hardware threads trap these, so the counts are bumped atomically.
extern "C" {
atomic_t brcm_rdhwr_count;
atomic_t brcm_unaligned_fp_count;
}
EXPORT_SYMBOL(brcm_rdhwr_count);
EXPORT_SYMBOL(brcm_unaligned_fp_count);

extern "C" int brcm_simulate_opcode(entry_regs* regs, u32 opcode) {
    const u32 rt = (opcode >> 16) & 31;
    const u32 major = opcode & 0xfc000000;
    if (major == 0x7c000000 || major == 0xec000000) {
        if ((opcode & 0xf83f) != 0xe83b) return -1;
        if (rt) regs->gpr[rt] = current_thread_info()->tls_value;
        atomic_inc(&brcm_rdhwr_count);
        return 0;
    }
    if ((opcode & 0xfc00ffff) == 0x40007800) {
        if (rt) regs->gpr[rt] = read_c0_prid();
        return 0;
    }
    return -1;
}

// A misaligned LWC1, LDC1, SWC1 or SDC1: the core has no FPU, so the
// register lives in the task's saved FP context, moved a byte at a time.
extern "C" int brcm_unaligned_fp(void* address, u32 insn) {
    const u32 op = insn >> 26, ft = (insn >> 16) & 31;
    const bool dbl = op == 0x35 || op == 0x3d;
    const bool store = op == 0x39 || op == 0x3d;
    const u32 size = dbl ? 8 : 4;
    const u32 addr = reinterpret_cast<u32>(address);
    if (((addr + size) | size | addr) & current_thread_info()->user_limit) return -EINVAL;
    u8* reg = reinterpret_cast<u8*>(&current->thread.fpu.fpr[ft & ~1u]) + (!dbl && (ft & 1) ? 4 : 0);
    u8* user = static_cast<u8*>(address);
    for (u32 i = 0; i < size; i++) {
        if (store ? __put_user(reg[i], user + i) : __get_user(reg[i], user + i)) return -EFAULT;
    }
    atomic_inc(&brcm_unaligned_fp_count);
    return 0;
}
