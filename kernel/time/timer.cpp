// Timers on the jiffies wheel.
#include <ulvek/irq.h>
#include <ulvek/jiffies.h>

// Advanced by the tick once the timer interrupt runs.
volatile unsigned long jiffies;

void init_timers() {}
