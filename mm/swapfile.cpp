// Swap areas: their slots and the totals the rest of memory management
// reads.
#include <ulvek/swap.h>

// Slots of the areas switched on; none until an area is.
constinit long total_swap_pages = 0;
