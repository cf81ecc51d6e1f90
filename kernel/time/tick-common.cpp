// The periodic tick.
#include <ulvek/irq.h>

void tick_init() {}
