// The work done on the way back to user mode.
//
// Signal frames and handlers do not exist yet: a pending fault signal is
// fatal to the task. The test image may take it over (fatal_signal_hook)
// to resume the kernel code that started the user run.
#include <asm/entry_regs.h>
#include <asm/thread_info.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>
#include <ulvek/signal_standin.h>

extern "C" {
void (*fatal_signal_hook)(const siginfo* info, entry_regs* regs);
[[gnu::weak]] __noreturn void do_exit(long code);
void do_notify_resume(entry_regs* regs, void* unused, u32 flags);
}

void do_notify_resume(entry_regs* regs, void*, u32 flags) {
    if (flags & (1u << TF_NOTIFY_RESUME)) clear_thread_flag(TF_NOTIFY_RESUME);
    if (!(flags & (1u << TF_SIGNAL_PENDING))) return;
    clear_thread_flag(TF_SIGNAL_PENDING);
    siginfo info;
    if (!take_pending_fault_signal(&info)) return;
    if (fatal_signal_hook) fatal_signal_hook(&info, regs);
    printk(KERN_INFO "%s[%d]: fatal signal %d at %08x\n", current->comm, current->pid, info.si_signo, regs->epc);
    if (do_exit) do_exit(info.si_signo);
    panic("Attempted to kill %s: no process exit", current->comm);
}
