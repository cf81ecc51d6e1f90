// ID allocators.
#include <ulvek/start.h>

void idr_init_cache() {}
