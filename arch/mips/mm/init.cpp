// Memory initialisation.
#include <asm/setup.h>
#include <ulvek/mm.h>

// The kernel page tables and the zones built over the boot allocator's
// frames arrive with the page allocator; until then boot memory serves
// every allocation and the fixed windows every kernel access.
void paging_init() {}

void mem_init() {}
