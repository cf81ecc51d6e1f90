// Answering the extent-map request: what a file system's fiemap operation
// is handed and the helpers that fill the user's slots.
#pragma once

#include <ulvek/buffer_head.h>
#include <ulvek/compiler.h>
#include <ulvek/types.h>
#include <uapi/ulvek/fiemap.h>

struct inode;

struct fiemap_info {
    u32 fi_flags;           // the request's flags
    u32 fi_extents_mapped;  // slots filled (or counted)
    u32 fi_extents_max;     // slots provided; 0 only counts
    fiemap_extent* fi_extents_start;  // user memory
};

// -EBADR (with the offending flags left in fi_flags) when the request asks
// for anything beyond the compatible flags that fs_flags supports.
__must_check int fiemap_check_flags(fiemap_info* info, u32 fs_flags);
// 0 to go on, 1 when the caller must stop (slots full or the extent was
// the last), or -EFAULT.
__must_check int fiemap_fill_next_extent(fiemap_info* info, u64 logical, u64 physical, u64 len, u32 flags);
// The request answered through a block-mapping function (holes ask nothing
// of the disk); the plain form expects the caller to hold the inode mutex.
__must_check int __generic_block_fiemap(inode* i, fiemap_info* info, loff_t start, loff_t len, get_block_t get_block);
__must_check int generic_block_fiemap(inode* i, fiemap_info* info, u64 start, u64 len, get_block_t get_block);

// The FS_IOC_FIEMAP command of ioctl.
__must_check long ioctl_fiemap(struct file* f, unsigned long arg);
