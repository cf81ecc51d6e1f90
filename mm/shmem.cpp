// Shared memory (tmpfs).
#include <ulvek/shmem_fs.h>

// Filled by the memory manager with tmpfs; nothing mounts it yet.
void shmem_init() {}
