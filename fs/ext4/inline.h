// ext4 inline data: the reading half, called by the inode, page-cache,
// directory and fiemap code for inodes whose content is inline. Each
// has-inline out-parameter is set to 0 when the inode turns out to have
// none, so that the caller takes its block path.
#pragma once

#include "ext4.h"

struct fiemap_info;
struct readdir_ctx;

// At inode read: finds the "data" attribute and sets the inline fields.
__must_check int ext4_find_inline_data_nolock(inode* i);
// Fills page p (page 0 from the content, others with zeros) and unlocks
// it; -EAGAIN (page left locked) without inline data.
int ext4_readpage_inline(inode* i, page* p);
int ext4_inline_data_fiemap(inode* i, fiemap_info* info, int* has_inline, u64 start, u64 len);
// The inode's buffer with *res_dir in it, or null.
buffer_head* ext4_find_inline_entry(inode* dir, const qstr* name, ext4_dirent** res_dir, int* has_inline);
int ext4_read_inline_dir(file* f, readdir_ctx* ctx, int* has_inline);
