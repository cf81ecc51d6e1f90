// The namespace file system.
#include <ulvek/fs.h>

void nsfs_init() {}
