// Kernel threads.
#include <ulvek/sched.h>

// Process 2: creates kernel threads on request. Nothing requests any yet.
int kthreadd(void*) { return 0; }
