// Control groups.
#include <ulvek/start.h>

void cgroup_init_early() {}
void cgroup_init() {}
