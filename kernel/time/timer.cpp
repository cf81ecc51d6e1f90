// Timers on the jiffies wheel.
#include <ulvek/irq.h>

void init_timers() {}
