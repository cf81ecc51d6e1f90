// The processor's part of cache information: this platform describes no
// cache leaves, so nothing appears under cpuN/cache.
#include <ulvek/cacheinfo.h>
#include <ulvek/errno.h>

int init_cache_level(unsigned) { return -ENOENT; }
int populate_cache_leaves(unsigned) { return -ENOENT; }
const attribute_group* cache_get_priv_group(cacheinfo*) { return nullptr; }
