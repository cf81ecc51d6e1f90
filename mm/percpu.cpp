// Per-CPU areas.
#include <ulvek/mm.h>

void setup_per_cpu_areas() {}
void percpu_init_late() {}
