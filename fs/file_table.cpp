// Open files.
#include <ulvek/start.h>

void flush_delayed_fput() {}
