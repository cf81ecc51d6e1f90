// Shared memory (tmpfs).
#include <ulvek/start.h>

void shmem_init() {}
