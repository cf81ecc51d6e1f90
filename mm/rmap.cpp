// Reverse mapping of anonymous pages.
#include <ulvek/mm.h>

void anon_vma_init() {}
