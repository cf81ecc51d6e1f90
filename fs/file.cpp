// Descriptor tables.
#include <ulvek/errno.h>
#include <ulvek/start.h>

long sys_dup(unsigned int) { return -EBADF; }
