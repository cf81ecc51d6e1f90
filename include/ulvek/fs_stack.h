// Helpers for file systems layered over others: the upper inode mirrors
// the lower one's size and attributes.
#pragma once

#include <ulvek/fs.h>

// Size and 512-byte block count, each read consistently from src.
void fsstack_copy_inode_size(inode* dst, const inode* src);
// Mode, owners, device number, times, block size, flags and link count.
void fsstack_copy_attr_all(inode* dst, const inode* src);
