// The processor's idle step: the wait routine the exception set-up chose
// (WAIT with its roll-back region, unless "nowait").
#include <asm/irqflags.h>
#include <asm/cpu-info.h>
#include <ulvek/cpu.h>

__tick_hot void arch_cpu_idle() {
    if (cpu_wait) cpu_wait();
    else local_irq_enable();
}
