// The out-of-memory killer. It arrives with the virtual-memory work (there
// are no user address spaces to take memory from yet); until then it
// never runs, and the allocator reports the failure instead.
#include <ulvek/oom.h>

bool out_of_memory(zonelist*, gfp_t, unsigned, void*, bool) { return false; }
