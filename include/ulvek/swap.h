// Page reclaim: what the page allocator asks of it.
#pragma once

#include <ulvek/mmzone.h>

extern "C" {
// Frames reclaimed for the request (0 when nothing could be freed).
unsigned long try_to_free_pages(zonelist* zl, unsigned order, gfp_t gfp, void* nodemask);
void wakeup_kswapd(zone* z, unsigned order, int classzone_idx);
// Whether waiting can ever free memory: false while there is no reclaim.
bool reclaim_available();
}
