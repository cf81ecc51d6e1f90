// Open files.
#include <ulvek/fs.h>

// Filled by the file layer: no file is open, so none waits to be closed.
void flush_delayed_fput() {}
