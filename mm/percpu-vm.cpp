// Per-CPU chunks beyond the first one, which live in the vmalloc area.
//
// They need vmalloc ranges and the kernel page tables; until those land,
// the first chunk is all there is and asking for another one fails.
#include <ulvek/mm.h>

#include "percpu_internal.h"

pcpu_chunk* pcpu_create_chunk() { return nullptr; }
int pcpu_populate_chunk(pcpu_chunk*, int, int) { return -12; }
pcpu_chunk* pcpu_chunk_of_vmalloc_addr(void*) { return nullptr; }
phys_addr_t pcpu_vmalloc_to_phys(void*) { return 0; }
void* pcpu_vzalloc(size_t) { return nullptr; }
void pcpu_vfree(void*) {}
