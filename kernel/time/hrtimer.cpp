// High-resolution timers.
#include <ulvek/irq.h>

void hrtimers_init() {}
