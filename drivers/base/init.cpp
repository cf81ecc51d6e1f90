// The driver core.
#include <ulvek/start.h>

void driver_init() {}
