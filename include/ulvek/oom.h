// The out-of-memory killer: what the page allocator asks of it.
#pragma once

#include <ulvek/mmzone.h>

extern "C" {
// True when a task was chosen and killed (memory will be freed).
bool out_of_memory(zonelist* zl, gfp_t gfp, unsigned order, void* nodemask, bool force_kill);
}
