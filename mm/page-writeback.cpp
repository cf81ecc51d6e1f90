// Dirty-page writeback limits.
#include <ulvek/mm.h>

void page_writeback_init() {}
