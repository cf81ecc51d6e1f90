// Page faults that the generated TLB handlers leave to C.
//
// Kernel addresses in the vmalloc area are filled lazily from the kernel's
// directory into the current one. User addresses go to the virtual-memory
// core through the faulting task's areas; what it cannot resolve becomes
// SIGSEGV or SIGBUS for a user-mode fault, and the exception-table fix-up
// or an oops for a kernel-mode one.
#include <asm/entry_regs.h>
#include <asm/pgtable.h>
#include <asm/traps.h>
#include <ulvek/bug.h>
#include <ulvek/debug_locks.h>
#include <ulvek/kdebug.h>
#include <ulvek/kernel.h>
#include <ulvek/mm.h>
#include <ulvek/preempt.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>
#include <ulvek/rwsem.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/smp.h>

#include "tlbex.h"

constinit page_fault_counts page_faults = {};
constinit int show_unhandled_signals = 1;

extern "C" {
// Whether the task has no handler for sig (the signal code's; absent, no
// task has handlers).
[[gnu::weak]] int unhandled_signal(task_struct* tsk, int sig);
// Out of memory in a user fault: the OOM killer's.
[[gnu::weak]] void pagefault_out_of_memory();
}

namespace {

constexpr u32 PREEMPT_ACTIVE = 0x200000;

// Copies the kernel directory entry of address into the current directory;
// false when the kernel has no mapping there either.
bool vmalloc_fault(unsigned long address) {
    const pgd_t* k = pgd_offset_k(address);
    if (pgd_none(*k)) return false;
    pgd_t* cur = pgd_current[smp_processor_id()];
    cur[pgd_index(address)] = *k;
    return pte_present(*pte_offset(k, address));
}

[[noreturn]] void no_context_oops(entry_regs* regs, unsigned long address) {
    bust_spinlocks(1);
    printk(KERN_ALERT "CPU %d Unable to handle kernel paging request at virtual address %0*lx, epc == %0*lx, "
                      "ra == %0*lx\n",
           smp_processor_id(), 8, address, 8, static_cast<unsigned long>(regs->epc), 8,
           static_cast<unsigned long>(regs->gpr[31]));
    die("Oops", regs);
}

void no_context(entry_regs* regs, unsigned long write, unsigned long address) {
    if (fixup_exception(regs)) {
        page_faults.fixed_up++;
        page_faults.last_write = write;
        return;
    }
    no_context_oops(regs, address);
}

constinit rate_limit_state segv_report_rs = RATELIMIT_STATE_INIT(DEFAULT_RATELIMIT_INTERVAL, DEFAULT_RATELIMIT_BURST);

void bad_area(entry_regs* regs, unsigned long write, unsigned long address, int code) {
    if (!user_mode(regs)) {
        no_context(regs, write, address);
        return;
    }
    page_faults.user++;
    task_struct* tsk = current;
    if (show_unhandled_signals && (!unhandled_signal || unhandled_signal(tsk, SIGSEGV)) &&
        __ratelimit(&segv_report_rs)) {
        printk(KERN_INFO "\ndo_page_fault(): sending SIGSEGV to %s for invalid %s %0*lx", tsk->comm,
               write ? "write access to" : "read access from", 8, address);
        printk(KERN_INFO "epc = %0*lx in", 8, static_cast<unsigned long>(regs->epc));
        print_vma_addr(" ", regs->epc);
        printk(KERN_INFO "ra  = %0*lx in", 8, static_cast<unsigned long>(regs->gpr[31]));
        print_vma_addr(" ", regs->gpr[31]);
        printk(KERN_INFO "\n");
    }
    siginfo info = {SIGSEGV, code, 0, static_cast<u32>(address)};
    force_sig_info(SIGSEGV, &info, tsk);
}

}  // namespace

extern "C" void do_page_fault(entry_regs* regs, unsigned long write, unsigned long address);

void do_page_fault(entry_regs* regs, unsigned long write, unsigned long address) {
    if (address >= VMALLOC_START && address <= VMALLOC_END) {
        if (vmalloc_fault(address)) {
            page_faults.vmalloc++;
            return;
        }
        no_context(regs, write, address);
        return;
    }
    task_struct* tsk = current;
    mm_struct* mm = tsk->mm;
    if ((preempt_count() & ~PREEMPT_ACTIVE) || !mm) {
        bad_area(regs, write, address, SEGV_MAPERR);
        return;
    }
    unsigned flags = FR_MAY_RETRY | FR_KILLABLE | (user_mode(regs) ? FR_FROM_USER : 0);
    int code = SEGV_MAPERR;
retry:
    down_read(&mm->mmap_sem);
    vm_area_struct* area = find_vma(mm, address);
    int fault;
    if (!area) goto bad;
    if (area->area_start > address) {
        if (!(area->vm_flags & AREA_GROWS_DOWN) || expand_stack(area, address)) goto bad;
    }
    code = SEGV_ACCERR;
    if (write) {
        if (!(area->vm_flags & AREA_WRITE)) goto bad;
        flags |= FR_WRITE;
    } else if (!(area->vm_flags & (AREA_READ | AREA_WRITE | AREA_EXEC))) {
        goto bad;
    }
    fault = handle_mm_fault(mm, area, address, flags);
    // A retry result comes back without the map lock.
    if ((fault & FAULT_RES_RETRY) && fatal_signal_pending(tsk)) {
        if (!user_mode(regs)) no_context(regs, write, address);
        return;
    }
    if (fault & FAULT_RES_ERROR) {
        up_read(&mm->mmap_sem);
        if (fault & FAULT_RES_OOM) {
            if (!user_mode(regs)) no_context(regs, write, address);
            else if (pagefault_out_of_memory) pagefault_out_of_memory();
            else force_sig(SIGKILL, tsk);
            return;
        }
        if (fault & FAULT_RES_SIGSEGV) {
            bad_area(regs, write, address, code);
            return;
        }
        if (fault & FAULT_RES_SIGBUS) {
            if (!user_mode(regs)) {
                no_context(regs, write, address);
                return;
            }
            siginfo info = {SIGBUS, BUS_ADRERR, 0, static_cast<u32>(address)};
            force_sig_info(SIGBUS, &info, tsk);
            return;
        }
        BUG();
    }
    if (flags & FR_MAY_RETRY) {
        // Counted on the first attempt: it is the one that read the page
        // in (major); the redone one finds it cached.
        if (fault & FAULT_RES_MAJOR) tsk->maj_flt++;
        else tsk->min_flt++;
        if (fault & FAULT_RES_RETRY) {
            // Once only: the second attempt waits for the page.
            flags = (flags & ~FR_MAY_RETRY) | FR_SECOND_TRY;
            goto retry;
        }
    }
    up_read(&mm->mmap_sem);
    return;
bad:
    up_read(&mm->mmap_sem);
    bad_area(regs, write, address, code);
}
