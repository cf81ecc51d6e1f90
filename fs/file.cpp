// Descriptor tables.
#include <ulvek/errno.h>
#include <ulvek/syscalls.h>

// Filled by the file layer: there are no descriptors to copy yet.
long sys_dup(unsigned int) { return -EBADF; }
