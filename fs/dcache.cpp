// The dentry and inode caches.
#include <ulvek/fs.h>

void vfs_caches_init_early() {}
void vfs_caches_init(unsigned long) {}
