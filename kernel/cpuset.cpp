// CPU sets.
#include <ulvek/start.h>

void cpuset_init() {}
void cpuset_init_smp() {}
