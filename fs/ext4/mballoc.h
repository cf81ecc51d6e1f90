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

// A found extent kept from other requests between the search that took it
// and the bitmap write that makes it used on disk.
struct ext4_mb_hold {
    list_link link;  // ext4_groupinfo.bb_holds; guards: the group lock
    u32 group;
    u32 start, len;
};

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
    ext4_mb_hold ac_hold;
};

// The request's goal, length and the file-or-group policy (locks the
// CPU's locality group for a small file); then its widening to a size
// class. Exposed for the allocator's tests.
void ext4_mb_initialize_context(ext4_allocation_context* ac, ext4_alloc_request* ar);
void ext4_mb_normalize_request(ext4_allocation_context* ac, ext4_alloc_request* ar);
// Undoes what the context holds (locality group, preallocation, held extent).
void ext4_mb_release_context(ext4_allocation_context* ac);

// ---- inside the allocator ----

// A group's block bitmap as the allocator reads it (mballoc.cpp).
struct ext4_mb_view {
    super_block* sb;
    u32 group;
    ext4_groupinfo* grp;
    buffer_head* bh;
    const unsigned long* map;
    u32 max;  // clusters per group
};
int ext4_mb_load_view(super_block* sb, u32 group, ext4_mb_view* v);
void ext4_mb_drop_view(ext4_mb_view* v);
// What a free run of the bitmap loses before it may be handed out:
// always runs freed by uncommitted transactions and runs being discarded;
// with CLIP_HELD also preallocated space and found extents not yet marked.
enum : unsigned { CLIP_BUSY = 0, CLIP_HELD = 1, CLIP_ALL = CLIP_HELD };
void ext4_mb_clip_run(super_block* sb, u32 group, const ext4_groupinfo* grp, u32 s, u32* l, u32* resume,
                      unsigned what);
// The next run at or after `from` that may be handed out; under the group lock.
bool ext4_mb_next_free(const ext4_mb_view& v, u32 from, u32* start, u32* len);
// The order of the largest aligned chunk of free clusters starting at
// `start` within `remaining` clusters, at most max_order.
int ext4_mb_chunk_order(u32 start, u32 remaining, int max_order);
// Sums the group's free space into its record; under the group lock.
void ext4_mb_summarize(const ext4_mb_view& v);
// The first block of a context extent.
static inline u64 ext4_mb_extent_block(super_block* sb, const ext4_mb_extent& ex) {
    return ext4_group_first_block_no(sb, ex.fe_group) + (static_cast<u64>(ex.fe_start) << EXT4_SB(sb)->s_cluster_bits);
}

static inline void ext4_mb_summary_stale(ext4_groupinfo* grp) { clear_bit(GROUPINFO_SUMMARY_VALID, &grp->bb_state); }

// Preallocated space (mb_prealloc.cpp).
int ext4_mb_pa_cache_init();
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
