// /proc/irq.
#include <ulvek/start.h>

void init_irq_proc() {}
