// Memory initialisation.
#include <ulvek/mm.h>

void mem_init() {}
