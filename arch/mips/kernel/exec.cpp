// The processor's side of executing a program: the floating-point ABI a
// program and its interpreter ask for, the initial stack alignment, and the
// registers and FP context the new program starts with.
#include <asm/cpu-info.h>
#include <asm/elf.h>
#include <asm/entry_regs.h>
#include <asm/mipsregs.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <ulvek/binfmts.h>
#include <ulvek/elf.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/mm.h>
#include <ulvek/personality.h>
#include <ulvek/random.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/string.h>
#include <ulvek/task_list.h>

namespace {

constexpr u32 kAbiFlagsSize = 24;  // the ABI-flags record
constexpr u32 kAbiFlagsFpAbi = 7;  // its FP ABI byte
constexpr u32 ST0_FR = 0x04000000;
constexpr unsigned long kStackAlign = 8;

int default_fp_abi(const elf32_hdr* ehdr) {
    return (ehdr->e_flags & EF_MIPS_FP64) ? MIPS_ABI_FP_64 : MIPS_ABI_FP_DOUBLE;
}

int combine(int x, int y) {
    int a = x < y ? x : y, b = x < y ? y : x;
    if (a == b) return a;
    switch (a) {
    case MIPS_ABI_FP_ANY:
        return b;
    case MIPS_ABI_FP_DOUBLE:
        if (b == MIPS_ABI_FP_XX) return MIPS_ABI_FP_DOUBLE;
        if (b == MIPS_ABI_FP_64A) return MIPS_ABI_FP_DOUBLE_64A;
        return MIPS_ABI_FP_UNKNOWN;
    case MIPS_ABI_FP_OLD_64:
        return b >= MIPS_ABI_FP_XX && b <= MIPS_ABI_FP_64A ? MIPS_ABI_FP_64 : MIPS_ABI_FP_UNKNOWN;
    case MIPS_ABI_FP_XX:
    case MIPS_ABI_FP_64:
    case MIPS_ABI_FP_64A:
        return MIPS_ABI_FP_64;
    default:
        return MIPS_ABI_FP_UNKNOWN;
    }
}

}  // namespace

extern "C" {

int arch_elf_pt_proc(const elf32_hdr*, const elf32_phdr* phdr, file* elf, bool is_interp,
                     elf_fp_choice* state) {
    if (phdr->p_type != PT_MIPS_ABIFLAGS) return 0;
    if (phdr->p_filesz < kAbiFlagsSize) return -EINVAL;
    u8 rec[kAbiFlagsSize];
    int r = kernel_read(elf, phdr->p_offset, reinterpret_cast<char*>(rec), sizeof rec);
    if (r < 0) return r;
    if (r != static_cast<int>(sizeof rec)) return -EIO;
    if (is_interp)
        state->loader_fp_abi = rec[kAbiFlagsFpAbi];
    else
        state->main_fp_abi = rec[kAbiFlagsFpAbi];
    return 0;
}

int arch_check_elf(const elf32_hdr* ehdr, bool has_interpreter, elf_fp_choice* state) {
    int prog = state->main_fp_abi == -1 ? default_fp_abi(ehdr) : state->main_fp_abi;
    int interp = prog;
    if (has_interpreter) interp = state->loader_fp_abi == -1 ? default_fp_abi(ehdr) : state->loader_fp_abi;
    state->overall_abi = combine(prog, interp);
    // 64-bit FP registers are not offered to 32-bit programs; unknown values
    // that agree are refused too rather than run in a mode nobody chose.
    switch (state->overall_abi) {
    case MIPS_ABI_FP_ANY:
    case MIPS_ABI_FP_DOUBLE:
    case MIPS_ABI_FP_SINGLE:
    case MIPS_ABI_FP_SOFT:
    case MIPS_ABI_FP_XX:
        return 0;
    default:
        return -ELIBBAD;
    }
}

void mips_set_personality_fp(elf_fp_choice* state) {
    switch (state->overall_abi) {
    case MIPS_ABI_FP_64:
    case MIPS_ABI_FP_64A:
        clear_thread_flag(TF_FP_32BIT_REGS);
        clear_thread_flag(TF_FP_HYBRID_REGS);
        break;
    case MIPS_ABI_FP_DOUBLE_64A:
        clear_thread_flag(TF_FP_32BIT_REGS);
        set_thread_flag(TF_FP_HYBRID_REGS);
        break;
    default:
        set_thread_flag(TF_FP_32BIT_REGS);
        clear_thread_flag(TF_FP_HYBRID_REGS);
        break;
    }
}

unsigned long arch_align_stack(unsigned long sp) {
    if (!(current->personality & ADDR_NO_RANDOMIZE) && randomize_va_space) sp -= prandom_u32() & ~PAGE_MASK;
    return sp & ~(kStackAlign - 1);
}

void start_thread(entry_regs* regs, unsigned long pc, unsigned long sp) {
    // User mode, interrupts on once the return's eret leaves exception level;
    // a kernel thread's frame (process 1) may have been saved with them off.
    regs->status = (regs->status & ~(ST0_CU0 | ST0_CU1 | ST0_FR | ST0_KSU)) | ST0_KSU_USER | ST0_EXL | ST0_IE;
    clear_thread_flag(TF_FPU_USED);
    current->flags &= ~PF_USED_MATH;
    clear_thread_flag(TF_MSA_USED);
    clear_thread_flag(TF_MSA_LIVE);
    // The new program's FP context is a fresh one, as the FPU would give it:
    // every register all ones, FCSR zero (round to nearest, no traps).
    memset(current->thread.fpu.fpr, 0xff, sizeof current->thread.fpu.fpr);
    current->thread.fpu.fcsr = 0;
    regs->epc = pc;
    regs->gpr[29] = sp;
}


}  // extern "C"

// The FP register mode of the calling process, as PR_GET_FP_MODE reports
// it: FR when the registers are 64 bits wide, FRE with the 32-bit layout
// emulated on top.
int mips_get_process_fp_mode(task_struct* task) {
    int mode = 0;
    if (!test_tsk_thread_flag(task, TF_FP_32BIT_REGS)) mode |= PR_FP_MODE_FR;
    if (test_tsk_thread_flag(task, TF_FP_HYBRID_REGS)) mode |= PR_FP_MODE_FRE;
    return mode;
}

// PR_SET_FP_MODE. The emulator keeps the 32-bit register layout only, so
// on a core without FPU the 64-bit modes are refused like on an FPU
// without 64-bit registers; the one mode left is set for every thread.
constexpr u32 FIR_F64 = 1u << 22;  // the FPU has 64-bit registers

int mips_set_process_fp_mode(task_struct* task, unsigned int value) {
    if (value & ~(PR_FP_MODE_FR | PR_FP_MODE_FRE)) return -EOPNOTSUPP;
    if (!cpu_has_opt(CPU_OPT_FPU) && value) return -EOPNOTSUPP;
    if (cpu_has_opt(CPU_OPT_FPU)) {
        if ((value & PR_FP_MODE_FR) && !(boot_cpu_data().fpu_impl_rev & FIR_F64)) return -EOPNOTSUPP;
        if ((value & PR_FP_MODE_FRE) && !cpu_has_opt(CPU_OPT_FRE)) return -EOPNOTSUPP;
    }
    unsigned long flags;
    spin_lock_irqsave(&task->sighand->siglock, flags);
    task_struct* t;
    for_each_thread(task, t) {
        if (value & PR_FP_MODE_FR) {
            clear_tsk_thread_flag(t, TF_FP_32BIT_REGS);
        } else {
            set_tsk_thread_flag(t, TF_FP_32BIT_REGS);
            clear_tsk_thread_flag(t, TF_MSA_LIVE);
        }
        if (value & PR_FP_MODE_FRE) set_tsk_thread_flag(t, TF_FP_HYBRID_REGS);
        else clear_tsk_thread_flag(t, TF_FP_HYBRID_REGS);
    }
    spin_unlock_irqrestore(&task->sighand->siglock, flags);
    return 0;
}
