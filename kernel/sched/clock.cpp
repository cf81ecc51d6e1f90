// The scheduler's clock.
#include <ulvek/sched.h>

void sched_clock_init() {}
