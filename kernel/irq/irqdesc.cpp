// Interrupt descriptors.
#include <ulvek/irq.h>

void early_irq_init() {}
