// The CPU's interrupt lines.
#include <ulvek/irq.h>

void init_IRQ() {}
