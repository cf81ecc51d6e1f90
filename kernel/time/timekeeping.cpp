// Wall and monotonic time.
#include <ulvek/irq.h>

void timekeeping_init() {}
