// The idle loop each CPU ends in.
#include <asm/irqflags.h>
#include <ulvek/sched.h>

void cpu_startup_entry(int) {
    for (;;) {
        local_irq_enable();
        __asm__ __volatile__("wait");
    }
}
