// Mounting the root file system.
#include "do_mounts.h"

// Filled by the file systems: mounts the root named by "root=" and "rootfstype=".
void prepare_namespace() {}
