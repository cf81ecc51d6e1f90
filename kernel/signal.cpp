// Signals.
#include <ulvek/sched.h>

void signals_init() {}
