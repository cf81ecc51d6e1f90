// Stack dumps of the other CPUs, each taken on its own CPU through a
// cross-CPU call: what that CPU was doing when the call interrupted it.
#include <asm/thread_info.h>
#include <asm/traps.h>
#include <asm/unwind.h>
#include <ulvek/panic.h>
#include <ulvek/smp.h>

void arch_dump_stack(void*) {
    // Inside an interrupt the interrupted frame is the interesting part.
    if (entry_regs* regs = current_thread_info()->irq_regs) show_regs(regs);
    dump_stack();
}

void arch_trigger_all_cpu_backtrace() { smp_call_function(arch_dump_stack, nullptr, 1); }
