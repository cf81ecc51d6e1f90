// Soft interrupts and tasklets.
#include <ulvek/irq.h>

void softirq_init() {}
