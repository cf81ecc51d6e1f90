// Virtually contiguous kernel memory.
#include <ulvek/mm.h>

void vmalloc_init() {}
