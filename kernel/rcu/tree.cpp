// Read-copy-update.
#include <ulvek/irq.h>

void rcu_init() {}
void rcu_scheduler_starting() {}
