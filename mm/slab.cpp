// The slab allocator.
#include <ulvek/mm.h>

void kmem_cache_init() {}
void kmem_cache_init_late() {}
