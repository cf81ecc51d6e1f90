// CPU sets.
#include <ulvek/cpuset.h>

// Filled by CPU sets, on top of control groups.
void cpuset_init() {}
void cpuset_init_smp() {}
