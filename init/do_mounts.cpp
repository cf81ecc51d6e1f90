// Mounting the root file system.
#include <ulvek/start.h>

void prepare_namespace() {}
