// Memory initialisation: the kernel's page tables at start-up.
#include <asm/pgtable.h>
#include <asm/setup.h>
#include <ulvek/mm.h>

void paging_init() { pagetable_init(); }

// The zones over the boot allocator's frames arrive with the page
// allocator; until then boot memory serves every allocation.
void mem_init() {}
