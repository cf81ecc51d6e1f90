// The processor's tracing requests: the user-area words, the register and
// floating-point blocks, the thread pointer and the watch registers; and
// the system-call tracing hooks of the entry code.
#include <asm/cpu-info.h>
#include <asm/cpu.h>
#include <asm/entry_regs.h>
#include <asm/fpu.h>
#include <asm/processor.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/ptrace.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/string.h>

extern "C" {
long syscall_trace_enter(entry_regs* regs, long syscall);
void syscall_trace_leave(entry_regs* regs);
}

namespace {

constexpr long PTRACE_PEEKUSR = 3;
constexpr long PTRACE_POKEUSR = 6;
constexpr long PTRACE_GETREGS = 12;
constexpr long PTRACE_SETREGS = 13;
constexpr long PTRACE_GETFPREGS = 14;
constexpr long PTRACE_SETFPREGS = 15;
constexpr long PTRACE_GET_THREAD_AREA = 25;
constexpr long PTRACE_GET_WATCH_REGS = 0xD0;
constexpr long PTRACE_SET_WATCH_REGS = 0xD1;

// User-area word numbers.
constexpr unsigned long FPR_BASE = 32;
constexpr unsigned long PC = 64;
constexpr unsigned long CAUSE = 65;
constexpr unsigned long BADVADDR = 66;
constexpr unsigned long MMHI = 67;
constexpr unsigned long MMLO = 68;
constexpr unsigned long FPC_CSR = 69;
constexpr unsigned long FPC_EIR = 70;
constexpr unsigned long DSP_BASE = 71;
constexpr unsigned long DSP_CONTROL = 77;

constexpr unsigned REGS_ENTRIES = 38;
constexpr unsigned FP_BLOCK_SIZE = 264;
constexpr u32 NO_FPU_VALUE = 0xffffffff;

// Whether the child's saved FP context holds its registers. Without an
// FPU the emulator works on that context itself, which every program
// starts with (all ones, FCSR zero): it is always the truth. With an FPU
// the context exists once the task used the unit.
bool used_fpu(task_struct* child) {
    return !cpu_has_opt(CPU_OPT_FPU) || test_tsk_thread_flag(child, TF_FPU_USED);
}
bool fp32_regs(task_struct* child) { return test_tsk_thread_flag(child, TF_FP_32BIT_REGS); }

// Register r of the FP file as the user area numbers it: halves of even
// slots in 32-bit mode, low words in 64-bit mode.
u32* fp_word(task_struct* child, unsigned r) {
    u64* fpr = child->thread.fpu.fpr;
    if (fp32_regs(child)) return reinterpret_cast<u32*>(&fpr[r & ~1u]) + (r & 1);
    return reinterpret_cast<u32*>(&fpr[r]);
}

long peek_user(task_struct* child, unsigned long addr, u32* out) {
    entry_regs* regs = task_entry_regs(child);
    if (addr < FPR_BASE) {
        *out = regs->gpr[addr];
    } else if (addr < PC) {
        *out = used_fpu(child) ? *fp_word(child, static_cast<unsigned>(addr - FPR_BASE)) : NO_FPU_VALUE;
    } else {
        switch (addr) {
        case PC: *out = regs->epc; break;
        case CAUSE: *out = regs->cause; break;
        case BADVADDR: *out = regs->badvaddr; break;
        case MMHI: *out = regs->hi; break;
        case MMLO: *out = regs->lo; break;
        case FPC_CSR: *out = child->thread.fpu.fcsr; break;
        case FPC_EIR: *out = boot_cpu_data().fpu_impl_rev; break;
        default: return -EIO;  // DSP words included: this processor has none
        }
    }
    return 0;
}

long poke_user(task_struct* child, unsigned long addr, u32 data) {
    entry_regs* regs = task_entry_regs(child);
    if (addr < FPR_BASE) {
        regs->gpr[addr] = data;
        return 0;
    }
    if (addr < PC) {
        if (!used_fpu(child)) {
            // A first FP write starts from an all-ones register file.
            memset(child->thread.fpu.fpr, 0xff, sizeof(child->thread.fpu.fpr));
            child->thread.fpu.fcsr = 0;
        }
        u32* w = fp_word(child, static_cast<unsigned>(addr - FPR_BASE));
        w[0] = data;
        if (!fp32_regs(child)) w[1] = 0;
        return 0;
    }
    switch (addr) {
    case PC: regs->epc = data; return 0;
    case MMHI: regs->hi = data; return 0;
    case MMLO: regs->lo = data; return 0;
    case FPC_CSR: child->thread.fpu.fcsr = data & ~FPU_CSR_CAUSES; return 0;
    default: return -EIO;  // cause, badvaddr, the FP implementation word, DSP
    }
}

long get_regs(task_struct* child, u64* uregs) {
    if (!access_ok(uregs, REGS_ENTRIES * sizeof(u64))) return -EIO;
    const entry_regs* regs = task_entry_regs(child);
    // Each value sign-extended to 64 bits: low word, then the high one.
    auto put = [&](unsigned i, u32 v) {
        u32* w = reinterpret_cast<u32*>(&uregs[i]);
        ignore_result(__put_user(v, &w[0]));
        ignore_result(__put_user(static_cast<s32>(v) < 0 ? 0xffffffffu : 0u, &w[1]));
    };
    for (unsigned i = 0; i < 32; i++) put(i, regs->gpr[i]);
    put(32, regs->lo);
    put(33, regs->hi);
    put(34, regs->epc);
    put(35, regs->badvaddr);
    put(36, regs->status);
    put(37, regs->cause);
    return 0;
}

long set_regs(task_struct* child, const u64* uregs) {
    if (!access_ok(uregs, REGS_ENTRIES * sizeof(u64))) return -EIO;
    u64 v[REGS_ENTRIES];
    if (copy_from_user(v, uregs, sizeof(v))) return -EIO;
    entry_regs* regs = task_entry_regs(child);
    // Register 0 included: it holds the restart mark, which a debugger
    // clears when it moves the pc away from an interrupted system call.
    for (unsigned i = 0; i < 32; i++) regs->gpr[i] = static_cast<u32>(v[i]);
    regs->lo = static_cast<u32>(v[32]);
    regs->hi = static_cast<u32>(v[33]);
    regs->epc = static_cast<u32>(v[34]);
    return 0;
}

long get_fpregs(task_struct* child, u32* data) {
    if (!access_ok(data, FP_BLOCK_SIZE)) return -EIO;
    u32 block[FP_BLOCK_SIZE / 4];
    if (used_fpu(child)) memcpy(block, child->thread.fpu.fpr, sizeof(child->thread.fpu.fpr));
    else memset(block, 0xff, sizeof(child->thread.fpu.fpr));
    block[64] = child->thread.fpu.fcsr;
    block[65] = boot_cpu_data().fpu_impl_rev;
    return copy_to_user(data, block, sizeof(block)) ? -EFAULT : 0;
}

long set_fpregs(task_struct* child, const u32* data) {
    if (!access_ok(data, FP_BLOCK_SIZE)) return -EIO;
    u32 block[FP_BLOCK_SIZE / 4];
    if (copy_from_user(block, data, sizeof(block))) return -EFAULT;
    memcpy(child->thread.fpu.fpr, block, sizeof(child->thread.fpu.fpr));
    child->thread.fpu.fcsr = block[64] & ~FPU_CSR_CAUSES;
    return 0;
}

// A stop for the tracer at system-call entry or exit; a signal it left in
// the exit code is sent to the task.
void report_syscall() {
    if (!test_thread_flag(TF_SYSCALL_TRACE) || !(current->ptrace & PT_PTRACED)) return;
    ptrace_notify(SIGTRAP | ((current->ptrace & PT_TRACESYSGOOD) ? 0x80 : 0));
    if (current->exit_code) {
        ignore_result(send_sig(current->exit_code, current, 1));
        current->exit_code = 0;
    }
}

}  // namespace

long arch_ptrace(task_struct* child, long request, unsigned long addr, unsigned long data) {
    void* datap = reinterpret_cast<void*>(data);
    switch (request) {
    case PTRACE_PEEKUSR: {
        u32 word;
        long ret = peek_user(child, addr, &word);
        return ret ? ret : put_user(word, static_cast<u32*>(datap));
    }
    case PTRACE_POKEUSR:
        return poke_user(child, addr, static_cast<u32>(data));
    case PTRACE_GETREGS:
        return get_regs(child, static_cast<u64*>(datap));
    case PTRACE_SETREGS:
        return set_regs(child, static_cast<const u64*>(datap));
    case PTRACE_GETFPREGS:
        return get_fpregs(child, static_cast<u32*>(datap));
    case PTRACE_SETFPREGS:
        return set_fpregs(child, static_cast<const u32*>(datap));
    case PTRACE_GET_THREAD_AREA:
        return put_user(task_thread_info(child)->tls_value, static_cast<u32*>(datap));
    case PTRACE_GET_WATCH_REGS:
    case PTRACE_SET_WATCH_REGS:
        // The task record keeps no watch registers to show or set.
        return -EIO;
    default:
        return ptrace_request(child, request, addr, data);
    }
}

void ptrace_disable(task_struct* child) { clear_tsk_thread_flag(child, TF_LOAD_WATCH); }

long syscall_trace_enter(entry_regs*, long syscall) {
    // Recorded first, so that a call the filter refuses is recorded too.
    current_thread_info()->syscall_nr = static_cast<u32>(syscall);
    if (test_thread_flag(TF_SECCOMP) && __secure_computing() < 0) return -1;
    report_syscall();
    return syscall;
}

void syscall_trace_leave(entry_regs*) { report_syscall(); }
