// Asynchronous start-up work.
#include <ulvek/async.h>

// Filled by asynchronous start-up work; none is queued yet, so there is nothing to wait for.
void async_synchronize_full() {}
