// Exception vectors and trap handlers.
#include <asm/setup.h>

void trap_init() {}
