// The extent-map request (FS_IOC_FIEMAP): a header, then the extent slots.
#pragma once

#include <ulvek/types.h>

struct fiemap_extent {
    u64 fe_logical;   // byte offset in the file
    u64 fe_physical;  // byte offset on the device
    u64 fe_length;
    u64 fe_reserved64[2];
    u32 fe_flags;
    u32 fe_reserved[3];
};
static_assert(sizeof(fiemap_extent) == 56);

struct fiemap {
    u64 fm_start;
    u64 fm_length;
    u32 fm_flags;           // request flags in, the unsupported ones back
    u32 fm_mapped_extents;  // reply
    u32 fm_extent_count;    // slots provided; 0 only counts
    u32 fm_reserved;
    fiemap_extent fm_extents[];
};
static_assert(sizeof(fiemap) == 32);

constexpr unsigned FS_IOC_FIEMAP = 0xc020660b;
constexpr u32 FIEMAP_MAX_EXTENTS = 0xFFFFFFFFu / sizeof(fiemap_extent) - 1;

constexpr u32 FIEMAP_FLAG_SYNC = 0x1;   // write the file back first
constexpr u32 FIEMAP_FLAG_XATTR = 0x2;  // map the extended-attribute tree
constexpr u32 FIEMAP_FLAG_CACHE = 0x4;  // load the file's whole mapping into the cache first
constexpr u32 FIEMAP_FLAGS_COMPAT = FIEMAP_FLAG_SYNC | FIEMAP_FLAG_XATTR;

constexpr u32 FIEMAP_EXTENT_LAST = 0x1;
constexpr u32 FIEMAP_EXTENT_UNKNOWN = 0x2;
constexpr u32 FIEMAP_EXTENT_DELALLOC = 0x4;
constexpr u32 FIEMAP_EXTENT_ENCODED = 0x8;
constexpr u32 FIEMAP_EXTENT_DATA_ENCRYPTED = 0x80;
constexpr u32 FIEMAP_EXTENT_NOT_ALIGNED = 0x100;
constexpr u32 FIEMAP_EXTENT_DATA_INLINE = 0x200;
constexpr u32 FIEMAP_EXTENT_DATA_TAIL = 0x400;
constexpr u32 FIEMAP_EXTENT_UNWRITTEN = 0x800;
constexpr u32 FIEMAP_EXTENT_MERGED = 0x1000;
