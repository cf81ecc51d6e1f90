// Asynchronous start-up work.
#include <ulvek/start.h>

void async_synchronize_full() {}
