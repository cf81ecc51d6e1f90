// ext4 extent-status cache: per inode, the ranges of logical blocks whose
// mapping is known (written, unwritten, delayed, hole), looked up by block
// mapping before the on-disk map; all but delayed ranges are a cache that
// a per-mount shrinker trims.
#pragma once

#include <ulvek/percpu_counter.h>
#include <ulvek/rbtree.h>
#include <ulvek/rwlock.h>
#include <ulvek/swap.h>

struct inode;
struct proc_dir_entry;
struct ext4_volume_info;

// Status values of callers; in an entry they sit at bit 59 of es_pblk.
enum : unsigned {
    EXTENT_STATUS_WRITTEN = 1,
    EXTENT_STATUS_UNWRITTEN = 2,
    EXTENT_STATUS_DELAYED = 4,
    EXTENT_STATUS_HOLE = 8,
    EXTENT_STATUS_REFERENCED = 16,
};
constexpr unsigned ES_SHIFT = 59;
constexpr u64 ES_PBLK_MASK = (1ULL << ES_SHIFT) - 1;

struct ext4_extent_status {
    rbtree_node rb_node;
    u32 es_lblk;
    u32 es_len;
    u64 es_pblk;  // physical block and status bits
};

static inline unsigned ext4_es_status(const ext4_extent_status* es) { return static_cast<unsigned>(es->es_pblk >> ES_SHIFT); }
static inline u64 ext4_es_pblock(const ext4_extent_status* es) { return es->es_pblk & ES_PBLK_MASK; }

struct ext4_es_tree {
    rbtree_root root;
    ext4_extent_status* cache_es;  // the last entry found or inserted
};

// Per inode.
struct ext4_es_inode {
    ext4_es_tree status_tree;
    rwlock status_lock;        // guards the tree and the counts below
    u32 status_count;
    u32 reclaimable_count;
    u32 shrink_resume;         // where the shrinker goes on in this inode
    list_link status_link;     // on the mount's list while reclaimable_count > 0
};

// Per mount.
struct ext4_es_stats {
    list_link status_inodes;   // least recently scanned first
    unsigned long status_inode_count;
    spinlock status_list_lock; // guards the list and its count
    percpu_counter all_count;
    percpu_counter reclaim_count;
    unsigned long hits, misses;
    u64 avg_scan_time, max_scan_time;  // nanoseconds
    unsigned long avg_shrunk;
    shrinker es_shrinker;
    proc_dir_entry* proc_dir;  // fs/ext4/<device>, with "es_shrinker_info"
};

__must_check int ext4_init_es();
void ext4_exit_es();
void ext4_es_init_tree(ext4_es_inode* ei);
__must_check int ext4_es_insert_extent(inode* i, u32 lblk, u32 len, u64 pblk, unsigned status);
void ext4_es_cache_extent(inode* i, u32 lblk, u32 len, u64 pblk, unsigned status);
// 1 with a copy of the entry covering lblk, else 0 (es zeroed).
int ext4_es_lookup_extent(inode* i, u32 lblk, ext4_extent_status* es);
__must_check int ext4_es_remove_extent(inode* i, u32 lblk, u32 len);
void ext4_es_find_delayed_extent_range(inode* i, u32 lblk, u32 end, ext4_extent_status* es);
__must_check int ext4_es_register_shrinker(ext4_volume_info* sbi);
void ext4_es_unregister_shrinker(ext4_volume_info* sbi);
// Frees up to nr entries of the mount; the number freed.
unsigned long ext4_es_shrink(ext4_volume_info* sbi, unsigned long nr);
