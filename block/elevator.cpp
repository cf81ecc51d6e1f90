// I/O schedulers.
#include <ulvek/start.h>

// The default scheduler is built in: no module to load.
void load_default_modules() {}
