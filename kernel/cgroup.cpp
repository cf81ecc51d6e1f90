// Control groups.
#include <ulvek/cgroup.h>

// Filled by control groups.
void cgroup_init_early() {}
void cgroup_init() {}
