// The architecture's timers.
#include <ulvek/irq.h>

void time_init() {}
