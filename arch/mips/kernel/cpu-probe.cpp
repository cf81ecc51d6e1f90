// Processor identification.
#include <asm/setup.h>
#include <ulvek/start.h>

void check_bugs32() {}
void set_cpu_delay_loops(unsigned long) {}
