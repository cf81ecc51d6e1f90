// Kernel-side page faults.
//
// There is no virtual memory of user tasks yet: a fault at a user address
// from user mode is a SIGSEGV; one from kernel code resumes at its
// exception-table fix-up or ends in an oops.
#include <asm/entry_regs.h>
#include <asm/traps.h>
#include <ulvek/debug_locks.h>
#include <ulvek/kdebug.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/smp.h>

extern "C" void do_page_fault(entry_regs* regs, unsigned long write, unsigned long address);

void do_page_fault(entry_regs* regs, unsigned long write, unsigned long address) {
    if (user_mode(regs)) {
        siginfo info = {SIGSEGV, SEGV_MAPERR, 0, static_cast<u32>(address)};
        force_sig_info(SIGSEGV, &info, current);
        return;
    }
    if (fixup_exception(regs)) return;
    bust_spinlocks(1);
    printk(KERN_ALERT "CPU %d Unable to handle kernel paging request at virtual address %0*lx, epc == %0*lx, "
                      "ra == %0*lx\n",
           smp_processor_id(), 8, address, 8, static_cast<unsigned long>(regs->epc), 8,
           static_cast<unsigned long>(regs->gpr[31]));
    (void)write;
    die("Oops", regs);
}
