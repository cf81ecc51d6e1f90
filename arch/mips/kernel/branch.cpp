// Branch emulation: where a branch resumes, for handlers that emulate or
// skip the instruction in its delay slot.
#include <asm/cpu-info.h>
#include <asm/entry_regs.h>
#include <asm/fpu_context.h>
#include <asm/mipsregs.h>
#include <asm/traps.h>
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>

namespace {

enum : u32 {
    OP_SPECIAL = 0, OP_REGIMM = 1, OP_J = 2, OP_JAL = 3, OP_BEQ = 4, OP_BNE = 5, OP_BLEZ = 6, OP_BGTZ = 7,
    OP_COP1 = 17, OP_BEQL = 20, OP_BNEL = 21, OP_BLEZL = 22, OP_BGTZL = 23,
    OP_LWC2 = 50, OP_LDC2 = 54, OP_SWC2 = 58, OP_SDC2 = 62,
};
enum : u32 { FN_JR = 8, FN_JALR = 9 };
enum : u32 {
    RT_BLTZ = 0, RT_BGEZ = 1, RT_BLTZL = 2, RT_BGEZL = 3, RT_BLTZAL = 16, RT_BGEZAL = 17,
    RT_BLTZALL = 18, RT_BGEZALL = 19, RT_BPOSGE32 = 28,
};
constexpr u32 COP1_BC = 8;  // the rs field of the BC1 branches
constexpr u32 MIPS_ISA_R6 = 0x300;

constexpr u32 op_of(u32 i) { return i >> 26; }
constexpr u32 rs_of(u32 i) { return (i >> 21) & 31; }
constexpr u32 rt_of(u32 i) { return (i >> 16) & 31; }
constexpr u32 rd_of(u32 i) { return (i >> 11) & 31; }
constexpr s32 simm_of(u32 i) { return static_cast<s16>(i & 0xffff); }

u32 branch_target(u32 epc, u32 insn) { return epc + 4 + (static_cast<u32>(simm_of(insn)) << 2); }

bool r6() { return boot_cpu_data().isa_levels & MIPS_ISA_R6; }

int refuse_r2_branch(entry_regs* regs) {
    printk(KERN_INFO "%s: R2 branch but r2-to-r6 emulator is not preset - sending SIGILL.\n", current->comm);
    (void)regs;
    force_sig(SIGILL, current);
    return -EFAULT;
}

// The FP condition bits: from the saved context, since this processor has
// no FPU (and the build no FPU instructions) to hold them live.
u32 current_fcsr() {
    const fpu_context_view* ctx = task_fpu_context ? static_cast<const fpu_context_view*>(task_fpu_context(current))
                                                   : nullptr;
    return ctx ? ctx->fcsr : 0;
}

}  // namespace

int __compute_return_epc_for_insn(entry_regs* regs, u32 insn) {
    u32 epc = regs->epc;
    s32 rs = static_cast<s32>(regs->gpr[rs_of(insn)]);
    s32 rt = static_cast<s32>(regs->gpr[rt_of(insn)]);
    int ret = 0;
    bool taken;

    switch (op_of(insn)) {
    case OP_SPECIAL:
        switch (insn & 0x3f) {
        case FN_JALR:
            if (rd_of(insn)) regs->gpr[rd_of(insn)] = epc + 8;
            regs->epc = static_cast<u32>(rs);
            break;
        case FN_JR:
            if (r6()) return refuse_r2_branch(regs);
            regs->epc = static_cast<u32>(rs);
            break;
        }
        break;

    case OP_REGIMM:
        switch (rt_of(insn)) {
        case RT_BLTZ:
        case RT_BLTZL:
            if (r6() && rt_of(insn) == RT_BLTZL) return refuse_r2_branch(regs);
            taken = rs < 0;
            regs->epc = taken ? branch_target(epc, insn) : epc + 8;
            if (taken && rt_of(insn) == RT_BLTZL) ret = 1;
            break;
        case RT_BGEZ:
        case RT_BGEZL:
            if (r6() && rt_of(insn) == RT_BGEZL) return refuse_r2_branch(regs);
            taken = rs >= 0;
            regs->epc = taken ? branch_target(epc, insn) : epc + 8;
            if (taken && rt_of(insn) == RT_BGEZL) ret = 1;
            break;
        case RT_BLTZAL:
        case RT_BLTZALL:
        case RT_BGEZAL:
        case RT_BGEZALL: {
            bool likely_form = rt_of(insn) == RT_BLTZALL || rt_of(insn) == RT_BGEZALL;
            bool gez = rt_of(insn) == RT_BGEZAL || rt_of(insn) == RT_BGEZALL;
            if (r6() && (likely_form || rs_of(insn))) return -SIGILL;
            // With rs = $0 the condition is that of the value 0, as the
            // processor executes it: bgezal $0 always branches, bltzal $0
            // never does (both link).
            taken = gez ? rs >= 0 : rs < 0;
            regs->gpr[31] = epc + 8;
            regs->epc = taken ? branch_target(epc, insn) : epc + 8;
            if (taken && likely_form) ret = 1;
            break;
        }
        case RT_BPOSGE32:
            // The build carries no DSP instructions (they are past release
            // 1), so the DSP control word cannot be read: refused as on a
            // processor without the extension.
            printk("%s: DSP branch but not DSP ASE - sending SIGBUS.\n", current->comm);
            force_sig(SIGBUS, current);
            return -EFAULT;
        }
        break;

    case OP_JAL:
        regs->gpr[31] = epc + 8;
        [[fallthrough]];
    case OP_J:
        regs->epc = ((epc + 4) & 0xf0000000u) | ((insn & 0x03ffffff) << 2);
        break;

    case OP_BEQ:
    case OP_BEQL:
    case OP_BNE:
    case OP_BNEL:
    case OP_BLEZ:
    case OP_BLEZL:
    case OP_BGTZ:
    case OP_BGTZL: {
        u32 op = op_of(insn);
        bool likely_form = op >= OP_BEQL;
        if (likely_form && r6()) return refuse_r2_branch(regs);
        switch (op & ~16u) {
        case OP_BEQ: taken = rs == rt; break;
        case OP_BNE: taken = rs != rt; break;
        case OP_BLEZ: taken = rs <= 0; break;
        default: taken = rs > 0; break;
        }
        regs->epc = taken ? branch_target(epc, insn) : epc + 8;
        if (taken && likely_form) ret = 1;
        break;
    }

    case OP_COP1:
        if (rs_of(insn) == COP1_BC) {
            u32 cc = rt_of(insn) >> 2;
            u32 bit = cc == 0 ? 23 : 24 + cc;
            bool cond = (current_fcsr() >> bit) & 1;
            bool on_true = rt_of(insn) & 1;
            taken = cond == on_true;
            regs->epc = taken ? branch_target(epc, insn) : epc + 8;
            if (taken && (rt_of(insn) & 3) >= 2) ret = 1;
        }
        break;

    case OP_LWC2:
    case OP_LDC2:
    case OP_SWC2:
    case OP_SDC2:
        if (!r6()) return -SIGILL;
        break;
    }
    return ret;
}
EXPORT_SYMBOL(__compute_return_epc_for_insn);

int __compute_return_epc(entry_regs* regs) {
    u32 epc = regs->epc;
    if (epc & 3) {
        printk("%s: unaligned epc - sending SIGBUS.\n", current->comm);
        force_sig(SIGBUS, current);
        return -EFAULT;
    }
    u32 insn;
    if (__get_user(insn, reinterpret_cast<const u32*>(epc))) {
        force_sig(SIGSEGV, current);
        return -EFAULT;
    }
    return __compute_return_epc_for_insn(regs, insn);
}
