// The test-only road into user mode (see user-mode.h).
#include "user-mode.h"

#include <asm/cacheflush.h>

#include <asm/irqflags.h>
#include <asm/mipsregs.h>
#include <asm/thread_info.h>
#include <asm/uaccess.h>
#include <ulvek/sched.h>
#include <asm/signal.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>

#include "arch/mips/lib/tests/fault-vector.h"
#include "trap-harness.h"
#include "tests/kernel/cpu-pin.h"

extern "C" {
[[noreturn]] void user_enter(entry_regs* frame);
}

namespace user_run {

namespace {

// The kernel stack the user run enters on: its own, so that the frames of
// the exceptions never meet the test's. Its thread_info copies the caller's.
[[gnu::aligned(THREAD_SIZE)]] constinit thread_union run_stack = {};
// Aligned to the data cache's colour span: kCodeVa has colour 0 too, so the
// suites can read what the program and its signal frames wrote there.
alignas(32768) constinit u8 user_page[4096] = {};

constinit trap_jmp_buf jmp;
constinit result res;
constinit u32 start_count;

constexpr u32 kTls = 0x7e570000;

void on_signal(const siginfo* info, entry_regs* regs) {
    u32 now = read_c0_count();
    res.info = *info;
    res.regs = *regs;
    res.counts = now - start_count;
    res.tls = current_thread_info()->tls_value;
    trap_jmp_resume(&jmp, 1);
}

}  // namespace

u8* page() { return user_page; }

result run(program p, const entry_regs& in) {
    // The run works on this CPU's state (the test pair in its TLB, its
    // kernelsp slot) and enters on a copy of the task's thread_info: if the
    // task moved to the other CPU during it, the copy's cpu would go with it
    // and the original's would not, and the slot put back would be the wrong
    // one, leaving two CPUs that both take themselves for the first.
    cpu_pin pin(smp_processor_id());
    u32 bytes = static_cast<u32>(p.end - p.start) * 4;

    memcpy(user_page, p.start, bytes);
    local_flush_icache_range(reinterpret_cast<unsigned long>(user_page),
                             reinterpret_cast<unsigned long>(user_page) + sizeof(user_page));

    tlb_slot_state slot;
    tlb_map_test_pair(&slot, kCodeVa, user_page);
    local_flush_icache_range(kCodeVa, kCodeVa + sizeof(user_page));

    thread_info* ti = &run_stack.info;
    *ti = *current_thread_info();
    ti->flags = 0;
    ti->user_limit = USER_DS.seg;
    ti->tls_value = kTls;
    ti->irq_regs = nullptr;

    unsigned cpu = smp_processor_id();
    unsigned long old_ksp = kernelsp[cpu];
    // For the run the task lives on the run stack (signals find it there).
    task_struct* task = current;
    void* old_stack = task->stack;
    task->stack = &run_stack;
    // A switch during the run checks this stack's end word.
    set_task_stack_end_magic(task);
    unsigned long flags = arch_local_irq_save();
    kernelsp[cpu] = reinterpret_cast<unsigned long>(&run_stack) + THREAD_SIZE - 32;

    auto* frame = reinterpret_cast<entry_regs*>(kernelsp[cpu] - sizeof(entry_regs));
    *frame = in;
    frame->gpr[0] = 0;
    if (!frame->gpr[29]) frame->gpr[29] = kStackVa;
    frame->epc = kCodeVa + in.epc;
    if (!frame->status)
        frame->status = (read_c0_status() & ~(ST0_CU0 | ST0_CU1 | 0x1fu)) | KSU_USER | ST0_EXL | ST0_IE;

    res = {};
    fatal_signal_hook = on_signal;
    start_count = read_c0_count();
    if (trap_jmp_save(&jmp) == 0) user_enter(frame);

    fatal_signal_hook = nullptr;
    kernelsp[cpu] = old_ksp;
    task->stack = old_stack;
    arch_local_irq_restore(flags);
    tlb_unmap_test_pair(&slot);
    return res;
}

}  // namespace user_run
