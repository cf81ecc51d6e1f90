// What the socket files and the socket calls share inside net/.
#pragma once

#include <ulvek/net.h>

namespace sockfs {
// Creates the socket-inode cache, registers sockfs and mounts it.
void init();
}  // namespace sockfs
