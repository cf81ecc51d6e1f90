// I/O schedulers.
#include <ulvek/elevator.h>

// Filled by the block layer; the default scheduler is built in, so no module to load.
void load_default_modules() {}
