// The block allocator's private records: preallocated space, the per-CPU
// locality groups of small files and the state of one request.
#pragma once

#include <ulvek/mutex.h>

#include "ext4.h"

// Space found beyond a request and kept for the next ones: for one file
// (PA_INODE, a window of its logical blocks mapped one to one) or for the
// small files of one CPU (PA_GROUP, used front to back). Its clusters are
// free on disk and kept from every other request while the record is on
// its group's list.
enum : u16 { PA_INODE = 0, PA_GROUP = 1 };
struct ext4_prealloc_space {
    list_link pa_inode_list;  // the owner's list; guards: *pa_obj_lock
    list_link pa_group_list;  // ext4_groupinfo.bb_prealloc_list; guards: the group lock
    list_link pa_tmp_list;    // while being discarded
    spinlock pa_lock;         // guards: the fields below
    atomic_t pa_count;        // requests using the record
    u32 pa_deleted;           // chosen for discarding; never cleared
    u64 pa_pstart;            // first block still available
    u32 pa_lstart;            // the logical block pa_pstart maps (PA_GROUP: pa_pstart's low word)
    int pa_len;               // clusters covered from pa_pstart
    int pa_free;              // clusters not handed out yet
    u16 pa_type;
    spinlock* pa_obj_lock;    // the inode's or the locality group's list lock
    inode* pa_inode;          // PA_INODE only
};

// Lists of a locality group: list i holds records whose free count f has
// ilog2(f) == i (the last one every f above), each in increasing f.
constexpr int PREALLOC_TB_SIZE = 10;
struct ext4_mb_lg {
    mutex lg_mutex;  // serialises the CPU's small-file requests, whole
    spinlock lg_prealloc_lock;  // guards: lg_prealloc_list
    list_link lg_prealloc_list[PREALLOC_TB_SIZE];
};

struct ext4_mb_extent {
    u32 fe_logical;
    int fe_start;  // cluster offset in the group
    u32 fe_group;
    int fe_len;    // clusters
};

enum : u8 { ALLOC_STATUS_CONTINUE = 1, ALLOC_STATUS_FOUND = 2, ALLOC_STATUS_BREAK = 3 };

struct ext4_allocation_context {
    inode* ac_inode;
    super_block* ac_sb;
    ext4_mb_extent ac_o_ex;  // the request as asked
    ext4_mb_extent ac_g_ex;  // the normalised request
    ext4_mb_extent ac_b_ex;  // the best found, finally the one allocated
    ext4_mb_extent ac_f_ex;  // what the search took, before preallocation reshapes it
    u16 ac_found;
    u16 ac_flags;
    u8 ac_status;
    u8 ac_criteria;
    u8 ac_2order;
    ext4_prealloc_space* ac_pa;
    ext4_mb_lg* ac_lg;
    // The group of the extent taken out of its buddy, held from reclaim
    // until the bitmap on disk shows the extent used.
    ext4_groupinfo* ac_pinned;
};

// The request's goal, length and the file-or-group policy (locks the
// CPU's locality group for a small file); then its widening to a size
// class. Exposed for the allocator's tests.
void ext4_mb_initialize_context(ext4_allocation_context* ac, ext4_alloc_request* ar);
void ext4_mb_normalize_request(ext4_allocation_context* ac, ext4_alloc_request* ar);
// Undoes what the context holds (locality group, preallocation, held extent).
void ext4_mb_release_context(ext4_allocation_context* ac);

// ---- inside the allocator ----

// A group's in-core bitmap and buddy as the allocator uses them
// (mb_buddy.cpp). Bitmap, buddy and the record's counts are read and
// changed only under the group lock.
struct ext4_mb_buddy {
    u8* bd_buddy;   // the maps of orders 1 and up
    u8* bd_bitmap;  // the in-core bitmap: order 0
    ext4_groupinfo* bd_info;
    super_block* bd_sb;
    u16 bd_blkbits;
    u32 bd_group;
};
// Builds the group's bitmap and buddy if that was never done; not under a
// group lock (it reads the bitmap and sleeps). 0 or a negative error.
__must_check int ext4_mb_init_group(super_block* sb, u32 group);
// Fills a view of the group, building it first if needed, and holds its
// blocks from reclaim until the view is dropped: 0, -ENOMEM or -EIO.
__must_check int ext4_mb_load_buddy(super_block* sb, u32 group, ext4_mb_buddy* e4b);
void ext4_mb_drop_buddy(ext4_mb_buddy* e4b);
// Reclaim of the blocks of groups nobody holds (from mount to unmount).
__must_check int ext4_mb_register_shrinker(super_block* sb);
void ext4_mb_unregister_shrinker(super_block* sb);
// Gives back up to `nr` groups' blocks: how many went.
unsigned long ext4_mb_reclaim_buddies(super_block* sb, unsigned long nr);
// A run freed by a transaction that has not committed yet: made
// allocatable by ext4_free_data_callback after that commit.
struct ext4_free_data {
    list_link mount_link;  // s_busy_runs, walked at each commit; guards: s_busy_lock
    list_link group_link;  // ext4_groupinfo.bb_busy; guards: the group lock
    u32 group;
    u32 start, len;  // clusters in the group
    tid_t tid;       // the transaction that freed the run
};
extern kmem_cache* ext4_free_data_cachep;
// Cuts the free runs of a bitmap into maximal aligned chunks: clears their
// bits in the buddy (all ones before) and counts them, fragments and the
// first free cluster into the record. The free clusters found.
u32 ext4_mb_generate_buddy(super_block* sb, u8* buddy, const u8* bitmap, ext4_groupinfo* grp);
// The first clear bit of a buddy map at or after `from`, or max.
u32 mb_find_next_zero(const u8* map, u32 max, u32 from);
// The highest order of the group's buddy.
static inline int ext4_mb_max_order(const super_block* sb) { return sb->s_blocksize_bits + 1; }
// The map of one order (order 0: the in-core bitmap) and its size in bits;
// none above the highest order.
u8* mb_find_buddy(const ext4_mb_buddy* e4b, int order, u32* max);
// The order of the maximal free chunk starting at a free cluster (0 for a
// used one or a free single cluster).
int mb_find_order_for_block(const ext4_mb_buddy* e4b, u32 cluster);
// The free extent at `cluster`, whole chunks until it reaches `needed`
// (it may go past it): its length, 0 when the cluster is in use.
int mb_find_extent(const ext4_mb_buddy* e4b, u32 cluster, int needed, ext4_mb_extent* ex);
// Takes a free extent out of the buddy and the in-core bitmap.
void mb_mark_used(const ext4_mb_buddy* e4b, const ext4_mb_extent* ex);
// Gives clusters back to the buddy. A cluster that is free already marks
// the group corrupt (reported with the inode's number) and rebuilds the
// buddy from the bitmap.
void mb_free_blocks(inode* i, const ext4_mb_buddy* e4b, u32 first, u32 count);
// Frees what of [first, first + count) no preallocation of the group
// covers: those clusters come back when their record is released.
void ext4_mb_free_uncovered(inode* i, const ext4_mb_buddy* e4b, u32 first, u32 count);
// Whether a cluster waits on an uncommitted free.
bool ext4_mb_cluster_busy(const ext4_groupinfo* grp, u32 cluster);
// A group's free space as its on-disk bitmap alone shows it, for volumes
// mounted without the allocator (read-only).
struct ext4_mb_free_space {
    u32 free;
    int fragments, first_free;
    int counters[EXT4_MAX_BUDDY_ORDERS];
};
__must_check int ext4_mb_count_free_space(super_block* sb, u32 group, ext4_mb_free_space* f);
// Reports an inconsistency found with the group lock held, against the
// group (and the inode and block, 0 for none).
#define ext4_grp_locked_error(sb, group, ino, block, fmt, ...) \
    __ext4_grp_locked_error(sb, group, __func__, __LINE__, ino, block, fmt, ##__VA_ARGS__)

// The first block of a context extent.
static inline u64 ext4_mb_extent_block(super_block* sb, const ext4_mb_extent& ex) {
    return ext4_group_first_block_no(sb, ex.fe_group) + (static_cast<u64>(ex.fe_start) << EXT4_SB(sb)->s_cluster_bits);
}

// The slab caches of preallocations and deferred frees (mb_prealloc.cpp).
int ext4_mb_cache_init();

// Preallocated space (mb_prealloc.cpp).
// Serves the request from the file's or the locality group's space.
bool ext4_mb_use_preallocated(ext4_allocation_context* ac);
// Keeps what the search found beyond the request.
int ext4_mb_new_preallocation(ext4_allocation_context* ac);
// At the context's release: moves a locality-group record past what was
// used and files it by its new size; drops the context's reference.
void ext4_mb_put_pa(ext4_allocation_context* ac);
// Gives back the preallocations of one group nobody is using: clusters freed.
u32 ext4_mb_discard_group_preallocations(super_block* sb, u32 group, u32 needed);
// At unmount: frees every record left on the group's list.
void ext4_mb_free_group_pa(ext4_groupinfo* grp);
