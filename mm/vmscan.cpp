// Page reclaim. The LRU lists and the reclaim thread arrive with the
// virtual-memory work; until then nothing can be reclaimed.
#include <ulvek/swap.h>

unsigned long try_to_free_pages(zonelist*, unsigned, gfp_t, void*) { return 0; }
void wakeup_kswapd(zone*, unsigned, int) {}
bool reclaim_available() { return false; }
