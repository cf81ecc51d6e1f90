// The processor's idle step: the WAIT instruction, unless "nowait".
#include <asm/irqflags.h>
#include <ulvek/cpu.h>
#include <ulvek/init.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>

extern "C" {
extern void (*cpu_wait)();
void check_wait();
void r4k_wait_irqoff();
}

namespace {
constinit bool nowait;
constinit bool wait_checked;

int __init set_nowait(char*) {
    nowait = true;
    return 1;
}
__setup("nowait", set_nowait);
}  // namespace

// Called with interrupts disabled: waits unless a reschedule is already
// due, then enables interrupts. WAIT ends on any pending unmasked line
// even with interrupts disabled, so a wake-up after the test is not lost.
void r4k_wait_irqoff() {
    if (!need_resched()) __asm__ __volatile__(".set push\n .set mips32\n wait\n .set pop" ::: "memory");
    local_irq_enable();
}

void check_wait() {
    wait_checked = true;
    if (nowait) {
        printk("Wait instruction disabled.\n");
        return;
    }
    cpu_wait = r4k_wait_irqoff;
}

// The exception set-up chooses the wait routine; an idle loop reached
// before it still gets one.
void arch_cpu_idle_prepare() {
    if (!wait_checked) check_wait();
}

void arch_cpu_idle() {
    if (cpu_wait) cpu_wait();
    else local_irq_enable();
}
