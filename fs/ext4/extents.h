// The extent tree's node format and its lookup path, for the extent code
// and the checks that walk a tree themselves.
#pragma once

#include "ext4.h"

struct ext4_extent_hdr {
    u16 eh_signature;
    u16 eh_entries;
    u16 eh_max;
    u16 eh_depth;
    u32 eh_gen;
};
struct ext4_extent_rec {
    u32 ee_block;
    u16 ee_len;
    u16 ee_pblk_hi;
    u32 ee_pblk_lo;
};
struct ext4_extent_index_rec {
    u32 ei_block;
    u32 ei_child_lo;
    u16 ei_child_hi;
    u16 ei_pad;
};
static_assert(sizeof(ext4_extent_hdr) == 12 && sizeof(ext4_extent_rec) == 12 && sizeof(ext4_extent_index_rec) == 12);

// One element per level, the root first and the leaf last.
struct ext4_extent_path {
    u64 p_pblk;
    u16 p_lvl;
    u16 p_slots;
    ext4_extent_rec* p_ext;
    ext4_extent_index_rec* p_ix;
    ext4_extent_hdr* p_hdr;
    buffer_head* p_nbh;
};

// The path to block, built in *orig_path when it is deep enough (the
// caller's reference is cleared when it is not, or on failure). Caller
// holds i_data_sem.
ext4_extent_path* ext4_find_extent(inode* i, u32 block, ext4_extent_path** orig_path, unsigned flags);
// A lookup flag: a leaf read for the first time leaves its runs out of
// the extent-status cache. The lookups of an operation that moves runs
// (removal, shifting, swapping) pass it, or a leaf read midway would
// cache runs the operation is about to move or free.
constexpr unsigned EX_READ_NOCACHE = 0x40000000;
void ext4_ext_drop_refs(ext4_extent_path* path);
// The mapped neighbours of the hole at *logical that the path leads to:
// on the left the last block of the run before (*logical and *phys), on
// the right the run after (*logical, *phys and a copy of the run in *ret).
// *phys stays 0 when there is none; -EIO when the path contradicts itself.
int ext4_ext_search_left(inode* i, ext4_extent_path* path, u32* logical, u64* phys);
int ext4_ext_search_right(inode* i, ext4_extent_path* path, u32* logical, u64* phys, ext4_extent_rec* ret);
