// Signal delivery on the way back to user mode: the o32 signal frames
// (classic and with siginfo), system-call restarts, and sigreturn.
#include <asm/cpu-info.h>
#include <asm/entry_regs.h>
#include <asm/mipsregs.h>
#include <asm/signal.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/string.h>

#include "signal_frame.h"

extern "C" {
void (*fatal_signal_hook)(const siginfo* info, entry_regs* regs);
void task_work_run();
__noreturn void syscall_exit_from(entry_regs* regs);
long sys_sigreturn();
long sys_rt_sigreturn();
[[gnu::weak]] unsigned long current_vdso_base();
}

namespace {

constexpr int NR_RESTART_SYSCALL = 4253;
constexpr u32 VDSO_SIGRETURN = 0;
constexpr u32 VDSO_RT_SIGRETURN = 8;

entry_regs* current_user_regs() {
    auto base = reinterpret_cast<unsigned long>(current_thread_info());
    return reinterpret_cast<entry_regs*>(base + THREAD_SIZE - 32 - sizeof(entry_regs));
}

void handle_signal(ksignal* ksig, entry_regs* regs);

// The test runner takes the first signal that has no user handler, with
// its registers; a signal with one is delivered as usual.
bool hand_to_hook(entry_regs* regs) {
    if (!fatal_signal_hook) return false;
    ksignal ksig;
    spin_lock_irq(&current->sighand->siglock);
    int sig = dequeue_signal(current, &current->blocked, &ksig.info);
    if (sig) ksig.ka = current->sighand->action[sig - 1];
    spin_unlock_irq(&current->sighand->siglock);
    if (!sig) return false;
    if (ksig.ka.sa_handler != SIG_DFL && ksig.ka.sa_handler != SIG_IGN) {
        ksig.sig = sig;
        handle_signal(&ksig, regs);
        return true;
    }
    fatal_signal_hook(&ksig.info, regs);
    return true;
}

// 64-bit frame slots, as two words (little-endian: low word first).
int put_u64(u64 v, u64* p) {
    auto* w = reinterpret_cast<u32*>(p);
    return __put_user(static_cast<u32>(v), w) | __put_user(static_cast<u32>(v >> 32), w + 1);
}
int get_u64(u64& v, const u64* p) {
    auto* w = reinterpret_cast<const u32*>(p);
    u32 lo = 0, hi = 0;
    int err = __get_user(lo, w) | __get_user(hi, w + 1);
    v = (static_cast<u64>(hi) << 32) | lo;
    return err;
}

// The emulated FP context lives in the task record on this FPU-less core.
int copy_fp_to_sigcontext(sigcontext* sc) {
    int err = 0;
    const mips_fpu_struct& fpu = current->thread.fpu;
    static_assert(sizeof(fpu.fpr) == sizeof(sc->fp_regs));
    err |= __copy_to_user(sc->fp_regs, fpu.fpr, sizeof(sc->fp_regs)) ? -EFAULT : 0;
    err |= __put_user(fpu.fcsr, &sc->fcsr_word);
    return err;
}

int copy_fp_from_sigcontext(sigcontext* sc) {
    int err = 0;
    mips_fpu_struct& fpu = current->thread.fpu;
    err |= __copy_from_user(fpu.fpr, sc->fp_regs, sizeof(sc->fp_regs)) ? -EFAULT : 0;
    err |= __get_user(fpu.fcsr, &sc->fcsr_word);
    return err;
}

// Enabled exception causes in a restored FCSR: cleared in the frame, and
// SIGFPE raised after the return.
int fpcsr_pending(u32* fpcsr) {
    u32 csr;
    int err = __get_user(csr, fpcsr);
    u32 enabled = ((csr << 5) & 0x1f000) | 0x20000;
    if (csr & enabled) {
        csr &= ~enabled;
        err |= __put_user(csr, fpcsr);
        return err ? -EFAULT : SIGFPE;
    }
    return err ? -EFAULT : 0;
}

// pc and regs, side by side in the frame: built here and copied out
// (or in) whole, one block copy in place of 66 single-word accesses.
struct pc_and_regs {
    u64 pc;
    u64 regs[32];
};
static_assert(__builtin_offsetof(sigcontext, regs) - __builtin_offsetof(sigcontext, pc) ==
              __builtin_offsetof(pc_and_regs, regs));

int setup_sigcontext(entry_regs* regs, sigcontext* sc) {
    int err = 0;
    pc_and_regs r;
    r.pc = regs->epc;
    r.regs[0] = 0;
    for (int i = 1; i < 32; i++) r.regs[i] = regs->gpr[i];
    err |= __copy_to_user(&sc->pc, &r, sizeof(r)) ? -EFAULT : 0;
    err |= put_u64(regs->hi, &sc->mult_hi);
    err |= put_u64(regs->lo, &sc->mult_lo);
    // Only a task that has touched the FPU has a context worth saving.
    u32 used_math = (current->flags & PF_USED_MATH) ? 1 : 0;
    err |= __put_user(used_math, &sc->fp_in_use);
    if (used_math) err |= copy_fp_to_sigcontext(sc);
    return err ? -EFAULT : 0;
}

int restore_sigcontext(entry_regs* regs, sigcontext* sc) {
    int err = 0;
    current->restart.fn = do_no_restart_syscall;
    regs->gpr[0] = 0;
    u64 v;
    pc_and_regs r;
    err |= __copy_from_user(&r, &sc->pc, sizeof(r)) ? -EFAULT : 0;
    regs->epc = static_cast<u32>(r.pc);
    err |= get_u64(v, &sc->mult_hi);
    regs->hi = static_cast<u32>(v);
    err |= get_u64(v, &sc->mult_lo);
    regs->lo = static_cast<u32>(v);
    for (int i = 1; i < 32; i++) regs->gpr[i] = static_cast<u32>(r.regs[i]);
    u32 used_math;
    err |= __get_user(used_math, &sc->fp_in_use);
    if (err) return -EFAULT;
    // The frame decides whether the task has an FP context from here on.
    current->flags &= ~PF_USED_MATH;
    if (!used_math) {
        if (cpu_has_opt(CPU_OPT_FPU) && test_thread_flag(TF_FPU_USED)) write_c0_status(read_c0_status() & ~ST0_CU1);
        regs->status &= ~ST0_CU1;
        clear_thread_flag(TF_FPU_USED);
        return 0;
    }
    current->flags |= PF_USED_MATH;
    int sig = fpcsr_pending(&sc->fcsr_word);
    if (sig < 0) return sig;
    if (copy_fp_from_sigcontext(sc)) return -EFAULT;
    return sig;
}

unsigned long get_sigframe(const ksignal* ksig, entry_regs* regs, size_t frame_size) {
    unsigned long sp = regs->gpr[29] - 32;
    sp = sigsp(sp, ksig);
    return (sp - frame_size) & ~7ul;
}

bool frame_ok(unsigned long frame, size_t size) { return access_ok(reinterpret_cast<void*>(frame), size); }

int setup_frame(unsigned long trampoline, ksignal* ksig, entry_regs* regs, sigset_t* set) {
    unsigned long addr = get_sigframe(ksig, regs, sizeof(signal_frame));
    if (!frame_ok(addr, sizeof(signal_frame))) return -EFAULT;
    auto* frame = reinterpret_cast<signal_frame*>(addr);
    int err = setup_sigcontext(regs, &frame->sf_sc);
    err |= __copy_to_user(&frame->sf_mask, set, sizeof(*set)) ? -EFAULT : 0;
    if (err) return -EFAULT;
    regs->gpr[4] = static_cast<u32>(ksig->sig);
    regs->gpr[5] = 0;
    regs->gpr[6] = static_cast<u32>(reinterpret_cast<unsigned long>(&frame->sf_sc));
    regs->gpr[29] = static_cast<u32>(addr);
    regs->gpr[31] = static_cast<u32>(trampoline);
    regs->epc = regs->gpr[25] = static_cast<u32>(ksig->ka.sa_handler);
    return 0;
}

int setup_rt_frame(unsigned long trampoline, ksignal* ksig, entry_regs* regs, sigset_t* set) {
    unsigned long addr = get_sigframe(ksig, regs, sizeof(rt_signal_frame));
    if (!frame_ok(addr, sizeof(rt_signal_frame))) return -EFAULT;
    auto* frame = reinterpret_cast<rt_signal_frame*>(addr);
    int err = copy_siginfo_to_user(&frame->rs_info, &ksig->info);
    err |= __put_user(0u, &frame->rs_uc.uc_flags);
    err |= __put_user(0u, &frame->rs_uc.uc_link);
    err |= __save_altstack(&frame->rs_uc.uc_stack, regs->gpr[29]);
    err |= setup_sigcontext(regs, &frame->rs_uc.uc_mcontext);
    err |= __copy_to_user(&frame->rs_uc.uc_sigmask, set, sizeof(*set)) ? -EFAULT : 0;
    if (err) return -EFAULT;
    regs->gpr[4] = static_cast<u32>(ksig->sig);
    regs->gpr[5] = static_cast<u32>(reinterpret_cast<unsigned long>(&frame->rs_info));
    regs->gpr[6] = static_cast<u32>(reinterpret_cast<unsigned long>(&frame->rs_uc));
    regs->gpr[29] = static_cast<u32>(addr);
    regs->gpr[31] = static_cast<u32>(trampoline);
    regs->epc = regs->gpr[25] = static_cast<u32>(ksig->ka.sa_handler);
    return 0;
}

void handle_signal(ksignal* ksig, entry_regs* regs) {
    sigset_t* oldset = sigmask_to_save();
    if (regs->gpr[0]) {
        switch (regs->gpr[2]) {
        case ERESTART_RESTARTBLOCK:
        case ERESTARTNOHAND:
            regs->gpr[2] = EINTR;
            break;
        case ERESTARTSYS:
            if (!(ksig->ka.sa_flags & SA_RESTART)) {
                regs->gpr[2] = EINTR;
                break;
            }
            [[fallthrough]];
        case ERESTARTNOINTR:
            regs->gpr[2] = regs->gpr[0];
            regs->gpr[7] = regs->gpr[26];
            regs->epc -= 4;
            break;
        }
        regs->gpr[0] = 0;
    }
    unsigned long vdso = current_vdso_base ? current_vdso_base() : 0;
    int ret = (ksig->ka.sa_flags & SA_SIGINFO) ? setup_rt_frame(vdso + VDSO_RT_SIGRETURN, ksig, regs, oldset)
                                                : setup_frame(vdso + VDSO_SIGRETURN, ksig, regs, oldset);
    signal_setup_done(ret, ksig, false);
}

void do_signal(entry_regs* regs) {
    if (hand_to_hook(regs)) return;
    ksignal ksig;
    if (get_signal(&ksig.info, &ksig.ka)) {
        ksig.sig = ksig.info.si_signo;
        handle_signal(&ksig, regs);
        return;
    }
    if (regs->gpr[0]) {
        switch (regs->gpr[2]) {
        case ERESTARTNOHAND:
        case ERESTARTSYS:
        case ERESTARTNOINTR:
            regs->gpr[2] = regs->gpr[0];
            regs->gpr[7] = regs->gpr[26];
            regs->epc -= 4;
            break;
        case ERESTART_RESTARTBLOCK:
            regs->gpr[2] = NR_RESTART_SYSCALL;
            regs->gpr[7] = regs->gpr[26];
            regs->epc -= 4;
            break;
        }
        regs->gpr[0] = 0;
    }
    restore_saved_sigmask();
}

}  // namespace

void do_notify_resume(entry_regs* regs, void*, u32 flags) {
    local_irq_enable();
    if (flags & (1u << TF_SIGNAL_PENDING)) do_signal(regs);
    if (flags & (1u << TF_NOTIFY_RESUME)) {
        clear_thread_flag(TF_NOTIFY_RESUME);
        if (current->task_works) task_work_run();
    }
}

long sys_sigreturn() {
    entry_regs* regs = current_user_regs();
    auto* frame = reinterpret_cast<signal_frame*>(static_cast<unsigned long>(regs->gpr[29]));
    sigset_t blocked;
    if (!frame_ok(reinterpret_cast<unsigned long>(frame), sizeof(*frame)) ||
        __copy_from_user(&blocked, &frame->sf_mask, sizeof(blocked))) {
        force_sig(SIGSEGV, current);
        return 0;
    }
    set_current_blocked(&blocked);
    int sig = restore_sigcontext(regs, &frame->sf_sc);
    if (sig < 0) {
        force_sig(SIGSEGV, current);
        return 0;
    }
    if (sig) force_sig(sig, current);
    syscall_exit_from(regs);
}

long sys_rt_sigreturn() {
    entry_regs* regs = current_user_regs();
    auto* frame = reinterpret_cast<rt_signal_frame*>(static_cast<unsigned long>(regs->gpr[29]));
    sigset_t blocked;
    if (!frame_ok(reinterpret_cast<unsigned long>(frame), sizeof(*frame)) ||
        __copy_from_user(&blocked, &frame->rs_uc.uc_sigmask, sizeof(blocked))) {
        force_sig(SIGSEGV, current);
        return 0;
    }
    set_current_blocked(&blocked);
    int sig = restore_sigcontext(regs, &frame->rs_uc.uc_mcontext);
    if (sig < 0) {
        force_sig(SIGSEGV, current);
        return 0;
    }
    if (sig) force_sig(sig, current);
    if (restore_altstack(&frame->rs_uc.uc_stack)) {
        force_sig(SIGSEGV, current);
        return 0;
    }
    syscall_exit_from(regs);
}
