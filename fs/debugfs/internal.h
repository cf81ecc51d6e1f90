// debugfs's private declarations.
#pragma once

#include <ulvek/fs.h>

extern "C" {
extern const file_operations debugfs_file_operations;
extern const inode_operations debugfs_link_operations;
// Frees what a typed file keeps beside its inode (the array record).
void debugfs_free_private(inode* i);
}
