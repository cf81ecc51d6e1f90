// Page faults that the generated TLB handlers leave to C.
//
// Kernel addresses in the vmalloc area are filled lazily from the kernel's
// directory into the current one. There is no virtual memory of user tasks
// yet: a fault at a user address from user mode is a SIGSEGV; one from
// kernel code resumes at its exception-table fix-up or ends in an oops.
#include <asm/entry_regs.h>
#include <asm/pgtable.h>
#include <asm/traps.h>
#include <ulvek/debug_locks.h>
#include <ulvek/kdebug.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/smp.h>

#include "tlbex.h"

constinit page_fault_counts page_faults = {};

namespace {

// Copies the kernel directory entry of address into the current directory;
// false when the kernel has no mapping there either.
bool vmalloc_fault(unsigned long address) {
    const pgd_t* k = pgd_offset_k(address);
    if (pgd_none(*k)) return false;
    pgd_t* cur = pgd_current[smp_processor_id()];
    cur[pgd_index(address)] = *k;
    return pte_present(*pte_offset(k, address));
}

[[noreturn]] void no_context(entry_regs* regs, unsigned long address) {
    bust_spinlocks(1);
    printk(KERN_ALERT "CPU %d Unable to handle kernel paging request at virtual address %0*lx, epc == %0*lx, "
                      "ra == %0*lx\n",
           smp_processor_id(), 8, address, 8, static_cast<unsigned long>(regs->epc), 8,
           static_cast<unsigned long>(regs->gpr[31]));
    die("Oops", regs);
}

}  // namespace

extern "C" void do_page_fault(entry_regs* regs, unsigned long write, unsigned long address);

void do_page_fault(entry_regs* regs, unsigned long write, unsigned long address) {
    if (address >= VMALLOC_START && address <= VMALLOC_END) {
        if (vmalloc_fault(address)) {
            page_faults.vmalloc++;
            return;
        }
    } else if (user_mode(regs)) {
        page_faults.user++;
        siginfo info = {SIGSEGV, SEGV_MAPERR, 0, static_cast<u32>(address)};
        force_sig_info(SIGSEGV, &info, current);
        return;
    }
    if (fixup_exception(regs)) {
        page_faults.fixed_up++;
        page_faults.last_write = write;
        return;
    }
    no_context(regs, address);
}
