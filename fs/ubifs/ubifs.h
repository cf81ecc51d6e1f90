// UBIFS: the per-mount record, the in-memory inode, keys, the tree node
// cache and LEB-properties records, and the functions the files of this
// folder share.
#pragma once

#include <asm/atomic.h>
#include <ulvek/err.h>
#include <ulvek/fs.h>
#include <ulvek/hrtimer.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/rbtree.h>
#include <ulvek/rwsem.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/ubi.h>
#include <ulvek/wait.h>
#include <ulvek/backing-dev.h>

#include "media.h"

struct ubifs_info;

// ---- messages ----

__printf(3, 4) void ubifs_msg_err(const ubifs_info* c, const char* func, const char* fmt, ...);
__printf(3, 4) void ubifs_msg_warn(const ubifs_info* c, const char* func, const char* fmt, ...);
__printf(2, 3) void ubifs_msg(const ubifs_info* c, const char* fmt, ...);
void ubifs_assert_failed(const char* func, unsigned line);

#define ubifs_err(c, fmt, ...) ubifs_msg_err((c), __func__, fmt, ##__VA_ARGS__)
#define ubifs_warn(c, fmt, ...) ubifs_msg_warn((c), __func__, fmt, ##__VA_ARGS__)
#define ubifs_assert(expr)                                        \
    do {                                                          \
        if (__builtin_expect(!(expr), 0)) ubifs_assert_failed(__func__, __LINE__); \
    } while (0)

// ---- keys ----

struct ubifs_key {
    u32 u32_[2];
};

static inline u32 key_inum(const ubifs_key* k) { return k->u32_[0]; }
static inline int key_type(const ubifs_key* k) { return static_cast<int>(k->u32_[1] >> UBIFS_S_KEY_BLOCK_BITS); }
static inline u32 key_block(const ubifs_key* k) { return k->u32_[1] & UBIFS_S_KEY_BLOCK_MASK; }
static inline u32 key_hash(const ubifs_key* k) { return k->u32_[1] & UBIFS_S_KEY_HASH_MASK; }
static inline bool is_hash_key(const ubifs_key* k) {
    int t = key_type(k);
    return t == UBIFS_DENT_KEY || t == UBIFS_XENT_KEY;
}
static inline void key_make(ubifs_key* k, u32 inum, int type, u32 low) {
    k->u32_[0] = inum;
    k->u32_[1] = (static_cast<u32>(type) << UBIFS_S_KEY_BLOCK_BITS) | low;
}
void ino_key_init(ubifs_key* k, u32 inum);
void data_key_init(ubifs_key* k, u32 inum, u32 block);
void dent_key_init_hash(ubifs_key* k, u32 inum, u32 hash);
void dent_key_init(const ubifs_info* c, ubifs_key* k, u32 inum, const char* name, int len);
void xent_key_init(const ubifs_info* c, ubifs_key* k, u32 inum, const char* name, int len);
// A key as the index and the nodes store it (8 bytes, then 8 zero bytes
// in a node's 16-byte field).
static inline void key_read(const void* from, ubifs_key* k) {
    const u8* p = static_cast<const u8*>(from);
    k->u32_[0] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<u32>(p[3]) << 24;
    k->u32_[1] = p[4] | p[5] << 8 | p[6] << 16 | static_cast<u32>(p[7]) << 24;
}
void key_write(const ubifs_key* k, void* to);      // 8 bytes and 8 zero bytes
void key_write_idx(const ubifs_key* k, void* to);  // 8 bytes
static inline int keys_cmp(const ubifs_key* a, const ubifs_key* b) {
    if (a->u32_[0] != b->u32_[0]) return a->u32_[0] < b->u32_[0] ? -1 : 1;
    if (a->u32_[1] != b->u32_[1]) return a->u32_[1] < b->u32_[1] ? -1 : 1;
    return 0;
}
static inline bool keys_eq(const ubifs_key* a, const ubifs_key* b) { return keys_cmp(a, b) == 0; }
// The key that scanning gives nodes without one.
enum : u32 { UBIFS_INVALID_KEY = 4 };
static inline void invalid_key_init(ubifs_key* k) {
    k->u32_[0] = 0xDEADBEAF;
    k->u32_[1] = UBIFS_INVALID_KEY;
}

u32 key_r5_hash(const char* s, int len);
u32 key_test_hash(const char* s, int len);

// ---- scanning ----

struct ubifs_scan_node {
    list_link list;
    ubifs_key key;
    u64 sqnum;
    int type;
    int offs;
    int len;
    void* node;
};

struct ubifs_scan_leb {
    int lnum;
    int nodes_cnt;
    list_link nodes;
    int endpt;
    void* buf;
};

enum : int {
    SCANNED_A_NODE = -2,
    SCANNED_EMPTY_SPACE = -1,
    SCANNED_GARBAGE = 0,
    SCANNED_A_CORRUPT_NODE = -3,
    SCANNED_A_BAD_PAD_NODE = -4,
};

// ---- write-buffers and journal heads ----

struct ubifs_wbuf {
    ubifs_info* c;
    void* buf;
    int lnum;
    int offs;
    int avail;
    int used;
    int size;
    int jhead;
    int (*sync_callback)(ubifs_info* c, int lnum, int free, int pad);
    mutex io_mutex;  // guards: every writer of the buffer
    spinlock lock;   // guards: lnum, offs, avail, used, size, inodes for readers
    u64 softlimit;   // ns: the flush timer's earliest expiry after a write
    u64 delta;       // ns: how much later it may fire
    hrtimer timer;
    unsigned no_timer : 1;
    unsigned need_sync : 1;  // the timer fired: the background thread flushes
    int next_ino;
    u32* inodes;
};

struct ubifs_jhead {
    ubifs_wbuf wbuf;
    list_link buds_list;
    unsigned grouped : 1;
};

struct ubifs_bud {
    int lnum;
    int start;
    int jhead;
    list_link list;
    rbtree_node rb;
};

// ---- tree node cache ----

struct ubifs_znode;

struct ubifs_zbranch {
    ubifs_key key;
    union {
        ubifs_znode* znode;
        void* leaf;  // a cached entry node at level 0
    };
    int lnum;
    int offs;
    int len;
};

enum : u32 { DIRTY_ZNODE = 0, COW_ZNODE = 1, OBSOLETE_ZNODE = 2 };

// One bulk read: the data nodes of consecutive blocks of a file that lie
// back to back in one LEB, read with one flash read.
constexpr int BULK_READ_MAX = 32;
// The bulk-read buffer tried when the full one cannot be had.
constexpr int UBIFS_KMALLOC_OK = 128 * 1024;
struct ubifs_bulk_read_info {
    ubifs_key first_key;  // the first block wanted
    ubifs_zbranch branches[BULK_READ_MAX];
    void* buf;
    int buf_len;
    int gc_seq_seen;  // the collector's run counter when the branches were taken
    int branch_cnt;
    int block_cnt;    // blocks covered, holes included
    int reached_end;  // no data node of the file follows the collected ones
};

struct ubifs_znode {
    ubifs_znode* parent;
    ubifs_znode* commit_next;
    unsigned long flags;
    u32 access_time;
    int level;
    int child_cnt;
    int iip;
    int slot0_changed;
    int commit_lnum, commit_offs, commit_len;
    ubifs_zbranch zbranch[];
};

enum : int { NAME_BEFORE = 0, NAME_EQUAL = 1, NAME_AFTER = 2, NAME_DANGLING = 3 };

// ---- LEB properties ----

constexpr u32 LPROPS_CAT_MASK = 15;
constexpr u32 LEB_TAKEN = 16;
constexpr u32 LEB_INDEX = 32;
enum : int {
    CAT_UNCATEGORIZED = 0,
    CAT_DIRTY = 1,
    CAT_DIRTY_INDEX = 2,
    CAT_FREE = 3,
    CAT_EMPTY = 4,
    CAT_FREEABLE = 5,
    CAT_FREEABLE_INDEX = 6,
    LPROPS_HEAP_CNT = 3,
};
constexpr int LPT_HEAP_SZ = 256;
constexpr int PROPS_UNCHANGED = static_cast<int>(0x80000001);

struct leb_props {
    int free;
    int dirty;
    int flags;
    int lnum;
    union {
        list_link list;
        int hpos;
    };
};

struct ubifs_lpt_lprops {
    int free;
    int dirty;
    unsigned tgc : 1;
    unsigned cmt : 1;
};

struct ubifs_lp_stats {
    int empty_lebs;
    int taken_empty_lebs;
    int idx_lebs;
    long long total_free;
    long long total_dirty;
    long long total_used;
    long long total_dead;
    long long total_dark;
};

struct ubifs_nnode;

struct ubifs_cnode {
    ubifs_nnode* parent;
    void* cnext;
    unsigned long flags;
    int iip;
    int level;
    int num;
};

struct ubifs_pnode {
    ubifs_nnode* parent;
    void* cnext;
    unsigned long flags;
    int iip;
    int level;
    int num;
    leb_props lprops[4];
};

struct ubifs_nbranch {
    int lnum;
    int offs;
    union {
        ubifs_nnode* nnode;
        ubifs_pnode* pnode;
        ubifs_cnode* cnode;
    };
};

struct ubifs_nnode {
    ubifs_nnode* parent;
    void* cnext;
    unsigned long flags;
    int iip;
    int level;
    int num;
    ubifs_nbranch nbranch[4];
};

enum : u32 { DIRTY_CNODE = 0, OBSOLETE_CNODE = 1, COW_CNODE = 2 };
// What an LPT commit writes besides dirty nodes.
enum : u32 { LTAB_NEEDS_WRITE = 1, LSAVE_NEEDS_WRITE = 2 };

// Bytes the LPT commit packed at its start, written to one LPT LEB at its end.
struct lpt_commit_chunk {
    int lnum;
    int start;
    int len;
    u8* buf;
};
enum : int { UBIFS_LPT_PNODE = 0, UBIFS_LPT_NNODE = 1, UBIFS_LPT_LTAB = 2, UBIFS_LPT_LSAVE = 3,
             UBIFS_LPT_CRC_BITS = 16, UBIFS_LPT_CRC_BYTES = 2, UBIFS_LPT_TYPE_BITS = 4 };
constexpr int UBIFS_LPT_FANOUT = 4;
constexpr int UBIFS_LPT_FANOUT_SHIFT = 2;

struct category_heap {
    leb_props** arr;
    int cnt;
    int max_cnt;
};

// ---- the commit ----

enum : int {
    COMMIT_RESTING = 0,
    COMMIT_BACKGROUND = 1,
    COMMIT_REQUIRED = 2,
    COMMIT_RUNNING_BACKGROUND = 3,
    COMMIT_RUNNING_REQUIRED = 4,
    COMMIT_BROKEN = 5,
};

// ---- the mount ----

// What the mount options asked for; 0 in a field means not given.
struct ubifs_mount_opts {
    unsigned unmount_mode : 2;    // 2 fast_unmount, 1 norm_unmount
    unsigned bulk_read : 2;       // 2 bulk_read, 1 no_bulk_read
    unsigned chk_data_crc : 2;    // 2 chk_data_crc, 1 no_chk_data_crc
    unsigned override_compr : 1;  // compr= given
    unsigned compr_type : 2;
};

struct ubifs_inode {
    inode vfs_inode;
    u64 creat_sqnum;
    u64 del_cmtno;
    u32 xattr_size;
    u32 xattr_cnt;
    u32 xattr_names;
    unsigned dirty : 1;
    unsigned xattr : 1;
    unsigned bulk_read : 1;
    unsigned compr_type : 2;
    mutex ui_mutex;  // guards: changes of the inode
    spinlock ui_lock;  // guards: synced_i_size, ui_size
    loff_t synced_i_size;
    loff_t ui_size;
    int flags;
    unsigned long last_page_read;
    unsigned long read_in_a_row;
    int data_len;
    void* data;
};

static inline ubifs_inode* ubifs_inode_of(const inode* i) {
    return container_of(const_cast<inode*>(i), ubifs_inode, vfs_inode);
}

// Self-check and test switches, kept globally and per volume; a check
// runs when its switch is on in either.
struct ubifs_debug_switches {
    u8 chk_gen;
    u8 chk_index;
    u8 chk_orph;
    u8 chk_lprops;
    u8 chk_fs;
    u8 tst_rcvry;
};
extern ubifs_debug_switches ubifs_dbg;

// The emulated power cut of one volume (tst_recovery).
enum : int { PC_NO_DELAY = 0, PC_DELAY_TIME = 1, PC_DELAY_CALLS = 2 };
struct ubifs_power_cut {
    int happened;          // every later flash change fails
    int delay_mode;
    unsigned long timeout;  // jiffies, PC_DELAY_TIME
    u32 call_cnt;           // 0: the delay is not chosen yet
    u32 call_limit;         // PC_DELAY_CALLS
};

struct ubifs_info {
    super_block* vfs_sb;

    u64 highest_inum;
    u64 max_sqnum;
    u64 cmt_no;
    spinlock cnt_lock;  // guards: highest_inum, max_sqnum
    int fmt_version;
    int ro_compat_version;
    u8 uuid[16];

    // log
    int lhead_lnum;
    int lhead_offs;
    int ltail_lnum;
    mutex log_mutex;  // guards: log writes
    int min_log_bytes;
    long long cmt_bud_bytes;

    // journal
    rbtree_root buds;
    long long bud_bytes;
    spinlock buds_lock;  // guards: buds, bud_bytes, the heads' bud lists
    int jhead_cnt;
    ubifs_jhead* jheads;
    long long max_bud_bytes;
    long long bg_bud_bytes;
    list_link old_buds;
    int max_bud_cnt;

    rw_semaphore commit_sem;
    spinlock cs_lock;  // guards: cmt_state
    int cmt_state;
    waitqueue_head cmt_wq;      // tasks waiting for a running commit to end
    char bgt_name[24];
    task_struct* bgt;           // the background thread, or null
    unsigned need_bgt : 1;      // the background thread has work
    unsigned need_wbuf_sync : 1;  // a write-buffer's timer fired

    unsigned big_lpt : 1;
    unsigned space_fixup : 1;
    unsigned no_chk_data_crc : 1;
    unsigned bulk_read : 1;
    unsigned default_compr : 2;
    unsigned rw_incompat : 1;

    // bulk read
    int max_bu_buf_len;
    int bulk_read_buf_max;           // the shared buffer's size
    mutex bu_mutex;                  // guards: shared_bulk_info and its buffer
    ubifs_bulk_read_info shared_bulk_info;

    // index
    mutex tnc_mutex;  // guards: the tree node cache, its counters and old_idx_tree
    ubifs_zbranch root_branch;
    ubifs_znode* commit_list;  // the commit list (circular through cnext), or null
    rbtree_root old_idx_tree;  // index nodes of the last commit no longer in the tree
    int ihead_lnum;
    int ihead_offs;
    int* bottom_up_buf;
    ubifs_znode* enext;    // the next znode of the commit list to lay out
    int* ilebs;            // empty LEBs taken for the index by this commit
    int* gap_lebs;         // index LEBs whose gaps this commit filled
    int gap_cnt;
    int ileb_cnt;
    int ileb_nxt;
    void* commit_idx_buf;  // the index commit's write unit and one node more
    int new_ihead_lnum;    // where the layout predicts the index head
    int new_ihead_offs;
    long long old_idx_sz;
    long long calc_idx_sz;
    int dirty_zn_cnt;
    int clean_zn_cnt;

    ubifs_mst_node* mst_node;
    int mst_offs;

    // geometry
    int log_lebs;
    long long log_bytes;
    int log_last;
    int lpt_lebs;
    int lpt_first;
    int lpt_last;
    int orph_lebs;
    int orph_first;
    int orph_last;
    int main_lebs;
    int main_first;
    long long main_bytes;
    u8 key_hash_type;
    u32 (*key_hash)(const char* s, int len);
    int key_fmt;
    int key_len;
    int fanout;
    int min_io_size;
    int min_io_shift;
    int max_write_size;
    int max_write_shift;
    int leb_size;
    int leb_start;
    int half_leb_size;
    int idx_leb_size;
    int leb_cnt;
    int max_leb_cnt;
    int old_leb_cnt;
    unsigned ro_media : 1;
    unsigned ro_mount : 1;
    unsigned ro_error : 1;
    unsigned ubi_rw : 1;  // the volume is open for writing

    // space
    spinlock space_lock;  // guards: lst, budgeting state
    ubifs_lp_stats lst;
    int min_idx_lebs;
    long long idx_growth;       // index bytes of granted, unwritten budgets
    long long data_growth;      // bytes of granted budgets for new data
    long long dd_growth;        // bytes of granted budgets for dirty data
    long long uncommitted_idx;  // index growth written but not committed
    unsigned nospace : 1;       // the last budgeting failed
    unsigned nospace_rp : 1;    // ... even for users of the reserved pool
    int page_budget;
    int inode_budget;
    int dent_budget;
    int idx_gc_cnt;

    // sizes
    int ref_node_alsz;
    int mst_node_alsz;
    int min_idx_node_sz;
    int max_idx_node_sz;
    long long max_inode_sz;
    int max_znode_sz;
    int leb_overhead;
    int dead_wm;
    int dark_wm;
    int block_cnt;
    int ranges_min[UBIFS_NODE_TYPES_CNT];
    int ranges_max[UBIFS_NODE_TYPES_CNT];  // 0: a fixed length, ranges_min

    // UBI
    ubi_volume_handle* ubi;
    ubi_device_info di;
    ubi_volume_info vi;

    int gc_lnum;
    list_link idx_gc;  // index LEBs freed by garbage collection
    void* sbuf;
    int gc_seq;
    int gced_lnum;

    ubifs_debug_switches dbg;  // this volume's self-check and test switches
    // The index root after the last commit or mount, for the old-index check.
    ubifs_zbranch old_zroot;
    int old_zroot_level;
    u64 old_zroot_sqnum;
    ubifs_power_cut pc;
    // What a re-mount must leave unchanged (dbg_save_space_info).
    struct {
        ubifs_lp_stats lst;
        long long data_growth, dd_growth, idx_growth;
        int min_idx_lebs;
        int idx_gc_cnt;
        long long free;
    } saved_space;
    // The volume's debugfs directory, "ubi<device>_<volume>": room for
    // any two int values.
    char dfs_dir_name[32];
    dentry* dfs_dir;

    list_link mounted_link;
    mutex umount_mutex;  // guards: mount, re-mount and unmount against the shrinker
    int umount_err;      // what the last writes of the unmount failed with, or 0
    u32 shrink_run_seen;  // the shrinker pass that last visited this file system

    // LEB-properties tree
    int lpt_hght;
    int pnode_cnt;
    int nnode_cnt;
    int lpt_sz_bytes;  // unused
    long long lpt_sz;
    int space_bits, lpt_lnum_bits, lpt_offs_bits, lpt_spc_bits, pcnt_bits, lnum_bits;
    int nnode_sz, pnode_sz, ltab_sz, lsave_sz;
    int pnodes_have;
    mutex lp_mutex;  // guards: LEB properties and the tree that holds them
    int lpt_lnum, lpt_offs, nhead_lnum, nhead_offs, ltab_lnum, ltab_offs, lsave_lnum, lsave_offs;
    int lscan_lnum;
    int lsave_cnt;
    int* lsave;
    void* lpt_nod_buf;
    ubifs_nnode* nroot;
    ubifs_lpt_lprops* ltab;
    int dirty_nn_cnt, dirty_pn_cnt;
    u32 lpt_drty_flgs;
    lpt_commit_chunk* lpt_cmt_chunks;
    int lpt_cmt_nchunks;
    category_heap category_heaps[LPROPS_HEAP_CNT];
    category_heap dirty_idx;
    list_link uncategorized_list;
    list_link empty_leb_list;
    list_link freeable_leb_list;
    list_link freeable_index_list;
    int freeable_cnt;
    int in_a_category_cnt;

    rbtree_root size_tree;  // inode sizes replay found short of their data

    rbtree_root orph_tree;
    list_link orph_list;               // all orphans, in order of addition
    list_link orph_new;                // added since the last commit started
    struct ubifs_orphan* orph_cnext;   // what the running commit writes
    struct ubifs_orphan* orph_dnext;   // deleted while that commit held them
    spinlock orphan_lock;  // guards: the orphan tree, lists, chains and counts
    int new_orphans;
    int cmt_orphans;
    int tot_orphans;
    int max_orphans;
    int ohead_lnum;  // where the next orphan node goes
    int ohead_offs;
    int no_orphs;  // the last commit found no orphans (the master node's flag)
    void* orph_buf;

    // write-back
    backing_dev_info bdi;
    atomic_t dirty_pg_cnt;        // budgeted dirty pages
    mutex write_reserve_mutex;    // guards: write_reserve_buf
    void* write_reserve_buf;      // a data write's buffer when memory is short

    // reserved pool
    long long rp_size;
    long long report_rp_size;
    u32 rp_uid;
    u32 rp_gid;

    // mount-time state
    unsigned empty : 1;
    unsigned need_recovery : 1;
    unsigned replaying : 1;
    unsigned mounting : 1;
    unsigned remounting_rw : 1;
    unsigned probing : 1;
    list_link replay_list;
    list_link replay_buds;
    u64 cs_sqnum;
    u64 replay_sqnum;
    // What a read-only mount found torn and left for the first read-write
    // re-mount to repair: LEBs to cut back (ubifs_unclean_leb records) and
    // the master node recovery chose.
    list_link unclean_leb_list;
    ubifs_mst_node* rcvrd_mst_node;
    ubifs_mount_opts mount_opts;
};

static inline ubifs_info* ubifs_sb_info(const super_block* sb) { return static_cast<ubifs_info*>(sb->s_fs_info); }

// ---- power_cut.cpp ----
static inline bool dbg_is_tst_rcvry(const ubifs_info* c) { return ubifs_dbg.tst_rcvry || c->dbg.tst_rcvry; }
int power_cut_emulated(ubifs_info* c, int lnum, int is_write);
__must_check int dbg_leb_write(ubifs_info* c, int lnum, const void* buf, int offs, int len);
__must_check int dbg_leb_change(ubifs_info* c, int lnum, const void* buf, int len);
__must_check int dbg_leb_unmap(ubifs_info* c, int lnum);
__must_check int dbg_leb_map(ubifs_info* c, int lnum);

// ---- io.cpp ----
__must_check int ubifs_leb_read(const ubifs_info* c, int lnum, void* buf, int offs, int len, int even_ebadmsg);
__must_check int ubifs_leb_write(ubifs_info* c, int lnum, const void* buf, int offs, int len);
__must_check int ubifs_leb_change(ubifs_info* c, int lnum, const void* buf, int len);
__must_check int ubifs_leb_unmap(ubifs_info* c, int lnum);
__must_check int ubifs_leb_map(ubifs_info* c, int lnum);
int ubifs_is_mapped(const ubifs_info* c, int lnum);
void ubifs_ro_mode(ubifs_info* c, int err);
u64 next_sqnum(ubifs_info* c);
__must_check int ubifs_check_node(const ubifs_info* c, const void* buf, int lnum, int offs, int quiet,
                                  int must_chk_crc);
void ubifs_pad(const ubifs_info* c, void* buf, int pad);
void ubifs_prepare_node(ubifs_info* c, void* node, int len, int pad);
__must_check int ubifs_read_node(const ubifs_info* c, void* buf, int type, int len, int lnum, int offs);
__must_check int ubifs_read_node_wbuf(ubifs_wbuf* wbuf, void* buf, int type, int len, int lnum, int offs);
__must_check int ubifs_write_node(ubifs_info* c, void* node, int len, int lnum, int offs);
int ubifs_wbuf_init(ubifs_info* c, ubifs_wbuf* wbuf);
int ubifs_wbuf_seek_nolock(ubifs_wbuf* wbuf, int lnum, int offs);
__must_check int ubifs_wbuf_write_nolock(ubifs_wbuf* wbuf, void* buf, int len);
__must_check int ubifs_wbuf_sync_nolock(ubifs_wbuf* wbuf);
__must_check int ubifs_bg_wbufs_sync(ubifs_info* c);
void ubifs_wbuf_add_ino_nolock(ubifs_wbuf* wbuf, u32 inum);
__must_check int ubifs_sync_wbufs_by_inode(ubifs_info* c, inode* i);
void ubifs_prep_grp_node(ubifs_info* c, void* node, int len, int last);
static inline int ubifs_wbuf_sync(ubifs_wbuf* wbuf) {
    mutex_lock(&wbuf->io_mutex);
    int err = ubifs_wbuf_sync_nolock(wbuf);
    mutex_unlock(&wbuf->io_mutex);
    return err;
}

// ---- scan.cpp ----
__must_check int ubifs_scan_a_node(const ubifs_info* c, void* buf, int len, int lnum, int offs, int quiet);
ubifs_scan_leb* ubifs_start_scan(const ubifs_info* c, int lnum, int offs, void* sbuf);
__must_check int ubifs_add_snod(const ubifs_info* c, ubifs_scan_leb* sleb, void* buf, int offs);
void ubifs_end_scan(const ubifs_info* c, ubifs_scan_leb* sleb, int lnum, int offs);
ubifs_scan_leb* ubifs_scan(const ubifs_info* c, int lnum, int offs, void* sbuf, int quiet);
// The scan of a LEB already read into sbuf from offs on.
ubifs_scan_leb* ubifs_scan_buffer(const ubifs_info* c, ubifs_scan_leb* sleb, int offs, int quiet);
void ubifs_scan_destroy(ubifs_scan_leb* sleb);
void ubifs_scanned_corruption(const ubifs_info* c, int lnum, int offs, const void* buf);

// ---- sb.cpp, master.cpp ----
__must_check int ubifs_read_superblock(ubifs_info* c);
ubifs_sb_node* ubifs_read_sb_node(ubifs_info* c);
int ubifs_write_sb_node(ubifs_info* c, ubifs_sb_node* sup);
__must_check int ubifs_fixup_free_space(ubifs_info* c);
__must_check int ubifs_recover_size_accum(ubifs_info* c, const ubifs_key* key, int deletion, long long new_size);
__must_check int ubifs_recover_size(ubifs_info* c);
void ubifs_destroy_size_tree(ubifs_info* c);
__must_check int ubifs_validate_sb(ubifs_info* c, const ubifs_sb_node* sup);
__must_check int ubifs_read_master(ubifs_info* c);
__must_check int ubifs_validate_master(const ubifs_info* c);
__must_check int ubifs_write_master(ubifs_info* c);

// ---- log.cpp ----
ubifs_bud* ubifs_search_bud(ubifs_info* c, int lnum);
ubifs_wbuf* ubifs_get_wbuf(ubifs_info* c, int lnum);
void ubifs_add_bud(ubifs_info* c, ubifs_bud* bud);
void ubifs_destroy_buds(ubifs_info* c);
__must_check int ubifs_add_bud_to_log(ubifs_info* c, int jhead, int lnum, int offs);
__must_check int ubifs_log_start_commit(ubifs_info* c, int* ltail_lnum);
__must_check int ubifs_log_end_commit(ubifs_info* c, int ltail_lnum);
__must_check int ubifs_log_post_commit(ubifs_info* c, int old_ltail_lnum);
// Rewrites a log that reached its tail compactly; -EINVAL when that frees
// no LEB.
__must_check int ubifs_consolidate_log(ubifs_info* c);
// Whether the log head's LEB is the last before the tail: the log must be
// consolidated before it takes another node.
bool ubifs_log_full(const ubifs_info* c);
__must_check int dbg_check_bud_bytes(ubifs_info* c);

// ---- budget.cpp ----

// What an operation will write: filled by the caller, given back with
// ubifs_release_budget once written or abandoned.
struct ubifs_budget_req {
    unsigned no_retry : 1;
    unsigned recompute : 1;
    unsigned new_page : 1;
    unsigned dirtied_page : 1;
    unsigned new_dent : 1;
    unsigned mod_dent : 1;
    unsigned new_ino : 1;
    unsigned new_ino_d : 13;
    unsigned dirtied_ino : 4;
    unsigned dirtied_ino_d : 15;
    int idx_growth;
    int data_growth;
    int dd_growth;
};

__must_check int ubifs_budget_space(ubifs_info* c, ubifs_budget_req* req);
void ubifs_release_budget(ubifs_info* c, ubifs_budget_req* req);
void ubifs_release_dirty_inode_budget(ubifs_info* c, ubifs_inode* ui);
// The budget of an inode becoming dirty.
inline ubifs_budget_req ubifs_dirtied_inode_req(const ubifs_inode* ui) {
    ubifs_budget_req req{};
    req.dirtied_ino = 1;
    req.dirtied_ino_d = ubifs_align8(ui->data_len);
    return req;
}
void ubifs_convert_page_budget(ubifs_info* c);
long long ubifs_calc_available(const ubifs_info* c, int min_idx_lebs);

// ---- find.cpp ----
__must_check int ubifs_find_dirty_leb(ubifs_info* c, leb_props* ret_lp, int min_space, int pick_free);
__must_check int ubifs_find_free_space(ubifs_info* c, int min_space, int* offs, int squeeze);
__must_check int ubifs_find_free_leb_for_idx(ubifs_info* c);
// An index LEB with obsolete space whose gaps the index commit can fill,
// marked taken: from memory, the LEB properties, or the index LEBs the
// garbage collector freed. -ENOSPC when there is none.
__must_check int ubifs_find_dirty_idx_leb(ubifs_info* c);
int ubifs_save_dirty_idx_lnums(ubifs_info* c);

// ---- commit.cpp ----
void ubifs_commit_required(ubifs_info* c);
void ubifs_request_bg_commit(ubifs_info* c);
int ubifs_gc_should_commit(ubifs_info* c);
__must_check int ubifs_run_commit(ubifs_info* c);
int ubifs_bg_thread(void* info);

// ---- tnc_commit.cpp, lpt_commit.cpp ----
__must_check int ubifs_tnc_start_commit(ubifs_info* c, ubifs_zbranch* root_branch);
__must_check int ubifs_tnc_end_commit(ubifs_info* c);
__must_check int ubifs_lpt_start_commit(ubifs_info* c);
__must_check int ubifs_lpt_end_commit(ubifs_info* c);
__must_check int ubifs_lpt_post_commit(ubifs_info* c);
void ubifs_add_lpt_dirt(ubifs_info* c, int lnum, int dirty);
// With LEB-properties checks on: room for a whole LPT copy in the LPT area
// (head rest and wholly free LEBs); the caller holds lp_mutex.
__must_check int dbg_chk_lpt_free_spc(ubifs_info* c);
// With LEB-properties checks on: the tree in memory is sound and each LPT
// LEB's free and dirty space, recounted from its nodes, is the ltab's.
// Loads every pnode; the caller holds lp_mutex.
__must_check int dbg_check_ltab(ubifs_info* c);

// ---- gc.cpp ----
// Collects LEBs until one is free: its number (free and still taken for
// the caller), -EAGAIN when a commit must run first, -ENOSPC, -EROFS, or
// another error after which the file system is read-only. The caller
// holds commit_sem for reading. With even_if_free 0 an empty or freeable
// LEB may be handed out as it is.
__must_check int ubifs_garbage_collect(ubifs_info* c, int even_if_free);
// Collects the taken LEB lp: 0 freed, 1 an index LEB freed after the next
// commit, 2 kept as the GC LEB, or an error. The caller holds the GC
// head's io_mutex.
__must_check int ubifs_garbage_collect_leb(ubifs_info* c, leb_props* lp);
__must_check int ubifs_gc_start_commit(ubifs_info* c);
__must_check int ubifs_gc_end_commit(ubifs_info* c);
void ubifs_destroy_idx_gc(ubifs_info* c);
// With general checks on: the collector's sorted lists of scanned nodes
// (data by inode and block; inodes, longest first, then entries) are in
// that order.
__must_check int dbg_check_data_nodes_order(ubifs_info* c, list_link* head);
__must_check int dbg_check_nondata_nodes_order(ubifs_info* c, list_link* head);
// Takes the first index LEB the garbage collector freed off its list (the
// caller counts it out of idx_gc_cnt), or -ENOSPC.
int ubifs_get_idx_gc_leb(ubifs_info* c);

// ---- recovery.cpp ----
// Chooses the master node that survived an unclean stop and writes it to
// both master LEBs (a read-only mount keeps it in memory).
__must_check int ubifs_recover_master_node(ubifs_info* c);
// Scans a LEB whose end a power cut may have torn and cuts it back to its
// last good node (jhead: the journal head it belongs to, or -1).
ubifs_scan_leb* ubifs_recover_leb(ubifs_info* c, int lnum, int offs, void* sbuf, int jhead);
// The same for the last LEB of the log.
ubifs_scan_leb* ubifs_recover_log_leb(ubifs_info* c, int lnum, int offs, void* sbuf);
// Erases what an interrupted commit wrote past the index and LEB-properties
// heads.
__must_check int ubifs_recover_inl_heads(ubifs_info* c, void* sbuf);
// Finds a GC LEB after recovery, committing.
__must_check int ubifs_rcvry_gc_commit(ubifs_info* c);
// At the re-mount to read-write after a read-only mount that deferred
// recovery: writes the master node it chose, and cuts back the LEBs it
// found torn.
__must_check int ubifs_write_rcvrd_mst_node(ubifs_info* c);
__must_check int ubifs_clean_lebs(ubifs_info* c, void* sbuf);
// Frees what a read-only mount recorded for a later repair.
void ubifs_destroy_unclean_lebs(ubifs_info* c);

// ---- orphan.cpp ----
__must_check int ubifs_add_orphan(ubifs_info* c, u32 inum);
void ubifs_delete_orphan(ubifs_info* c, u32 inum);
__must_check int ubifs_orphan_start_commit(ubifs_info* c);
__must_check int ubifs_orphan_end_commit(ubifs_info* c);
void ubifs_free_orphans(ubifs_info* c);
__must_check int ubifs_mount_orphans(ubifs_info* c, int unclean, int read_only);
__must_check int ubifs_clear_orphans(ubifs_info* c);
// With the orphan check on: every inode in the index without links is an
// orphan, listed in the orphan area or held in memory.
__must_check int dbg_check_orphans(ubifs_info* c);

// ---- journal.cpp ----
struct qstr;
void pack_inode(ubifs_info* c, ubifs_ino_node* ino, const inode* i, int last);
__must_check int ubifs_jnl_update(ubifs_info* c, const inode* dir, const qstr* nm, const inode* i, int deletion,
                                  int xent);
__must_check int ubifs_jnl_write_data(ubifs_info* c, const inode* i, const ubifs_key* key, const void* buf,
                                      int len);
__must_check int ubifs_jnl_write_inode(ubifs_info* c, const inode* i);
__must_check int ubifs_jnl_delete_inode(ubifs_info* c, const inode* i);
__must_check int ubifs_jnl_rename(ubifs_info* c, const inode* old_dir, const dentry* old_dentry,
                                  const inode* new_dir, const dentry* new_dentry, int sync);
__must_check int ubifs_jnl_truncate(ubifs_info* c, const inode* i, loff_t old_size, loff_t new_size);
__must_check int ubifs_jnl_delete_xattr(ubifs_info* c, const inode* host, const inode* i, const qstr* nm);
__must_check int ubifs_jnl_change_xattr(ubifs_info* c, const inode* i, const inode* host);

// ---- replay.cpp ----
__must_check int ubifs_replay_journal(ubifs_info* c);
__must_check int ubifs_validate_entry(const ubifs_info* c, const ubifs_dent_node* dent);

// ---- lpt.cpp, lprops.cpp ----
__must_check int ubifs_calc_lpt_geom(ubifs_info* c);
void ubifs_calc_lpt_geom_only(ubifs_info* c);
// Chooses the LPT of a new file system whose main area and LPT share
// *main_lebs LEBs from lpt_first on, writes it, and leaves the main-area
// count, the LPT's LEB count and model, and the LPT positions set.
__must_check int ubifs_create_dflt_lpt(ubifs_info* c, int* main_lebs, int lpt_first, int* lpt_lebs, int* big_lpt);
__must_check int ubifs_lpt_init(ubifs_info* c, int rd, int wr);
void ubifs_lpt_free(ubifs_info* c, int wr_only);
// Drops what the LPT commit start packed for its end to write.
void ubifs_lpt_free_commit(ubifs_info* c);
leb_props* ubifs_lpt_lookup(ubifs_info* c, int lnum);
leb_props* ubifs_lpt_lookup_dirty(ubifs_info* c, int lnum);
// The number of the nnode at a row (the root's is 0) and column of the
// tree: a 1, then the column's lowest base-4 digits, least significant first.
int ubifs_nnode_num(int row, int col);
u32 ubifs_unpack_bits(const u8** addr, int* pos, int nrbits);
int ubifs_categorize_lprops(const ubifs_info* c, const leb_props* lprops);
void ubifs_add_to_cat(ubifs_info* c, leb_props* lprops, int cat);
void ubifs_remove_from_cat(ubifs_info* c, leb_props* lprops, int cat);
const leb_props* ubifs_change_lp(ubifs_info* c, const leb_props* lp, int free, int dirty, int flags,
                                   int idx_gc_cnt);
__must_check int ubifs_change_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set,
                                     int flags_clean, int idx_gc_cnt);
// As ubifs_change_one_lp, but dirty is added to the LEB's dirty space.
__must_check int ubifs_update_one_lp(ubifs_info* c, int lnum, int free, int dirty, int flags_set,
                                     int flags_clean);
static inline int ubifs_add_dirt(ubifs_info* c, int lnum, int dirty) {
    return ubifs_update_one_lp(c, lnum, PROPS_UNCHANGED, dirty, 0, 0);
}
// Copies the LEB's record; 0 or the lookup's error.
__must_check int ubifs_read_one_lp(ubifs_info* c, int lnum, leb_props* lp);
// An uncategorised record that now fits a category moves there.
void ubifs_ensure_cat(ubifs_info* c, leb_props* lp);
// With lp_mutex held: the free heap's top, the first empty, freeable or
// freeable index LEB, or none.
leb_props* ubifs_fast_find_free(ubifs_info* c);
leb_props* ubifs_fast_find_empty(ubifs_info* c);
leb_props* ubifs_fast_find_freeable(ubifs_info* c);
leb_props* ubifs_fast_find_frdi_idx(ubifs_info* c);
static inline void ubifs_release_lprops(ubifs_info* c) {
    ubifs_assert(mutex_is_locked(&c->lp_mutex));
    ubifs_assert(c->lst.empty_lebs >= 0 && c->lst.empty_lebs <= c->main_lebs);
    mutex_unlock(&c->lp_mutex);
}
int ubifs_calc_dark(const ubifs_info* c, int spc);
void ubifs_get_lp_stats(ubifs_info* c, ubifs_lp_stats* lst);
long long ubifs_get_free_space(ubifs_info* c);
// As ubifs_get_free_space, for a caller that holds space_lock.
long long ubifs_get_free_space_nolock(ubifs_info* c);
long long ubifs_reported_space(const ubifs_info* c, long long free);
int ubifs_calc_min_idx_lebs(ubifs_info* c);

// ---- tnc.cpp ----
ubifs_znode* ubifs_load_znode(ubifs_info* c, ubifs_zbranch* zbr, ubifs_znode* parent, int iip);
int ubifs_search_zbranch(const ubifs_info* c, const ubifs_znode* znode, const ubifs_key* key, int* n);
int ubifs_lookup_level0(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n);
int ubifs_descend_level0(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n, bool dirty);
// After a descent that found no equal key at slot -1: whether equal hashed
// keys end the znode to the left (1, and the position moves there).
int ubifs_lookup_equal_left(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n);
__must_check int ubifs_tnc_locate(ubifs_info* c, const ubifs_key* key, void* node, int* lnum, int* offs);
__must_check int ubifs_tnc_get_bu_keys(ubifs_info* c, ubifs_bulk_read_info* bu);
__must_check int ubifs_tnc_bulk_read(ubifs_info* c, ubifs_bulk_read_info* bu);
__must_check int ubifs_tnc_lookup_nm(ubifs_info* c, const ubifs_key* key, void* node, const char* name, int len);
void* ubifs_tnc_next_ent(ubifs_info* c, ubifs_key* key, const char* name, int len);
__must_check int ubifs_tnc_read_node(ubifs_info* c, ubifs_zbranch* zbr, void* node);
__must_check int ubifs_tnc_add(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len);
__must_check int ubifs_tnc_add_nm(ubifs_info* c, const ubifs_key* key, int lnum, int offs, int len,
                                  const char* name, int nlen);
__must_check int ubifs_tnc_remove(ubifs_info* c, const ubifs_key* key);
__must_check int ubifs_tnc_remove_nm(ubifs_info* c, const ubifs_key* key, const char* name, int nlen);
__must_check int ubifs_tnc_remove_range(ubifs_info* c, ubifs_key* from_key, ubifs_key* to_key);
__must_check int ubifs_tnc_remove_ino(ubifs_info* c, u32 inum);
__must_check int ubifs_tnc_replace(ubifs_info* c, const ubifs_key* key, int old_lnum, int old_offs, int lnum,
                                   int offs, int len);
// Index nodes by position, for the garbage collector and the commit: the
// znode of the index node at lnum:offs whose first key is key, or null
// when the tree does not refer to it (the caller holds tnc_mutex).
ubifs_znode* lookup_znode(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs);
// 0 not in the tree, 1 in it and dirty, 2 in it and clean, or an error.
int is_idx_node_in_tnc(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs);
// Whether the index refers to the node at lnum:offs (an index node only
// while its znode is clean); takes tnc_mutex.
int ubifs_tnc_has_node(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs, int is_idx);
// Dirties the znode of the index node at lnum:offs, if the tree refers to
// it, so that the next commit writes it elsewhere.
__must_check int ubifs_dirty_idx_node(ubifs_info* c, const ubifs_key* key, int level, int lnum, int offs);
void ubifs_tnc_close(ubifs_info* c);
ubifs_znode* ubifs_tnc_get_child(ubifs_info* c, ubifs_znode* znode, int n);
int tnc_next(ubifs_info* c, ubifs_znode** zn, int* n);
int tnc_prev(ubifs_info* c, ubifs_znode** zn, int* n);
int resolve_collision(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n, const char* name, int len);
// The same during replay, where a branch may point at a node whose LEB was
// reused after the last commit; adding decides what a dangling branch means.
int fallible_resolve_collision(ubifs_info* c, const ubifs_key* key, ubifs_znode** zn, int* n, const char* name,
                               int len, int adding);
// tnc_change.cpp: the commit's side of the tree changes.
__must_check int insert_old_idx(ubifs_info* c, int lnum, int offs);
__must_check int insert_old_idx_znode(ubifs_info* c, ubifs_znode* znode);
void destroy_old_idx(ubifs_info* c);
bool ubifs_in_old_idx(ubifs_info* c, int lnum, int offs);
ubifs_znode* dirty_cow_bottom_up(ubifs_info* c, ubifs_znode* znode);
ubifs_znode* dirty_cow_znode(ubifs_info* c, ubifs_zbranch* zbr);
static inline bool ubifs_zn_dirty(const ubifs_znode* z) { return z->flags & (1UL << DIRTY_ZNODE); }
static inline bool ubifs_zn_cow(const ubifs_znode* z) { return z->flags & (1UL << COW_ZNODE); }
static inline bool ubifs_zn_obsolete(const ubifs_znode* z) { return z->flags & (1UL << OBSOLETE_ZNODE); }
long ubifs_destroy_tnc_subtree(ubifs_znode* znode);
// Post-order over the znodes in memory: the first of znode's subtree, and
// the one after znode (none after the root).
ubifs_znode* ubifs_tnc_postorder_first(ubifs_znode* znode);
ubifs_znode* ubifs_tnc_postorder_next(ubifs_znode* znode);
ubifs_znode* ubifs_tnc_levelorder_next(ubifs_znode* zr, ubifs_znode* znode);
// Clean znodes of every mounted file system (what the shrinker may free).
extern atomic_t ubifs_clean_zn_cnt;

// ---- shrinker.cpp ----
struct shrinker;
struct shrink_request;
extern list_link ubifs_infos;
extern spinlock ubifs_infos_lock;
extern shrinker ubifs_shrinker_info;
unsigned long ubifs_shrink_count(shrinker* s, shrink_request* sc);
unsigned long ubifs_shrink_scan(shrinker* s, shrink_request* sc);

// ---- compress.cpp ----
bool ubifs_compr_present(int type);
const char* ubifs_compr_name(int type);
__must_check int ubifs_decompress(const void* in_buf, int in_len, void* out_buf, int* out_len, int compr_type);
void ubifs_compress(const void* in_buf, int in_len, void* out_buf, int* out_len, int* compr_type);
__must_check int ubifs_compressors_init();
void ubifs_compressors_exit();

// ---- super.cpp, file.cpp, dir.cpp ----
inode* ubifs_iget(super_block* sb, unsigned long inum);
// The system's inode flags from the inode's UBIFS flags.
void ubifs_set_inode_flags(inode* i);
// Inode numbers run out here; creation warns from the second.
constexpr u32 INUM_WATERMARK = 0xFFFFFF00;
constexpr u32 INUM_WARN_WATERMARK = 0xFFF00000;
inode* ubifs_new_inode(ubifs_info* c, const inode* dir, u16 mode);
struct iattr;
struct stat_info;
struct vfsmount;
int ubifs_setattr(dentry* d, iattr* attr);
int ubifs_getattr(vfsmount* mnt, dentry* d, stat_info* stat);

// ---- xattr.cpp ----
int ubifs_setxattr(dentry* d, const char* name, const void* value, size_t size, int flags);
ssize_t ubifs_getxattr(dentry* d, const char* name, void* buf, size_t size);
ssize_t ubifs_listxattr(dentry* d, char* buffer, size_t size);
int ubifs_removexattr(dentry* d, const char* name);
int ubifs_fsync(file* f, loff_t start, loff_t end, int datasync);
extern const address_space_ops ubifs_file_address_operations;
extern const file_operations ubifs_file_operations;
extern const inode_operations ubifs_file_inode_operations;
extern const inode_operations ubifs_symlink_inode_operations;
extern const file_operations ubifs_dir_operations;
extern const inode_operations ubifs_dir_inode_operations;

// ---- ioctl.cpp ----
unsigned ubifs2ioctl(unsigned ubifs_flags);
long ubifs_ioctl(file* f, unsigned int cmd, unsigned long arg);

// ---- debug.cpp ----
// Free space across a re-mount: the check reports a change between the
// saved and the current figure (-EINVAL) with both sets of statistics.
void dbg_save_space_info(ubifs_info* c);
__must_check int dbg_check_space_info(ubifs_info* c);
void ubifs_dump_node(const ubifs_info* c, const void* node);
// Every node that a scan of the LEB finds, as it stands on flash.
void ubifs_dump_leb(const ubifs_info* c, int lnum);
// The scanned nodes of a LEB from offs on.
void ubifs_dump_sleb(const ubifs_info* c, const ubifs_scan_leb* sleb, int offs);
void ubifs_dump_budget_req(const ubifs_budget_req* req);
// Every znode of the index, all of it loaded, in post-order.
void ubifs_dump_index(ubifs_info* c);
// A key as text in buf of len bytes; buf.
const char* dbg_snprintf_key(const ubifs_info* c, const ubifs_key* key, char* buf, int len);
void ubifs_dump_znode(const ubifs_info* c, const ubifs_znode* znode);
void ubifs_dump_tnc(ubifs_info* c);
void ubifs_dump_lprop(ubifs_info* c, const leb_props* lp);
void ubifs_dump_lprops(ubifs_info* c);
void ubifs_dump_heap(ubifs_info* c, const category_heap* heap, int cat);
void ubifs_dump_pnode(ubifs_info* c, const ubifs_pnode* pnode, const ubifs_nnode* parent, int iip);
// The LPT geometry, positions and every LPT LEB's space and marks.
void ubifs_dump_lpt_info(ubifs_info* c);
// Every LPT LEB node by node: nodes, padding and the free space.
void ubifs_dump_lpt_lebs(ubifs_info* c);
void ubifs_dump_lstats(const ubifs_lp_stats* lst);
// Budgeting totals, the index and journal state and the predictions.
void ubifs_dump_budg(ubifs_info* c);
// The in-memory inode, and a directory's entries.
void ubifs_dump_inode(ubifs_info* c, const inode* i);
// With index checks on: the index nodes' sizes, each rounded to 8, add up
// to idx_size.
__must_check int dbg_check_idx_size(ubifs_info* c, long long idx_size);
// With general checks on: a directory's size and link count agree with
// its entries.
__must_check int dbg_check_dir(ubifs_info* c, const inode* dir);
// With general checks on: a clean regular file's size is its synced size.
__must_check int dbg_check_synced_i_size(const ubifs_info* c, inode* i);
// With general checks on: no data of a regular file lies at or beyond size.
__must_check int dbg_check_inode_size(ubifs_info* c, const inode* i, loff_t size);
// The in-memory index's shape (and with check_counts its counters), when
// index checks are on; the caller holds tnc_mutex.
__must_check int dbg_check_tnc(ubifs_info* c, int check_counts);
// Two neighbouring branches of one colliding key: both entries whose node
// keys are the index's, the first name sorting before the second.
__must_check int dbg_check_key_order(ubifs_info* c, ubifs_zbranch* zbr1, ubifs_zbranch* zbr2);
// Every main-area LEB scanned and its space as the index sees it compared
// with its record, and the totals with the kept ones, when LEB-properties
// checks are on (the write-buffers are flushed first).
__must_check int dbg_check_lprops(ubifs_info* c);
// With general or LEB-properties checks on: the category lists and heaps
// hold only records that belong there, and the lists' counts are right;
// the caller holds lp_mutex.
__must_check int dbg_check_cats(ubifs_info* c);
// One record's category agrees with its values, and it is on its list or at
// its heap slot; the caller holds lp_mutex.
__must_check int dbg_check_lprops_cat(ubifs_info* c, const leb_props* lp);
// Whether the record is on the list, or at its place in the heap, of cat.
bool dbg_lprops_in_cat(const ubifs_info* c, const leb_props* lp, int cat);
// With LEB-properties checks on: every LPT node in memory under cnode
// (at row and column of the tree, the root at 0, 0) carries the number of
// its place, and each record the LEB of its slot in a category that fits.
__must_check int dbg_check_lpt_nodes(ubifs_info* c, ubifs_cnode* cnode, int row, int col);
// Remembers root as the index the next commit must leave intact (its
// level and sequence number read from the flash); 0 or the read error.
__must_check int dbg_old_index_check_init(ubifs_info* c, const ubifs_zbranch* root);
// With index checks on: the index the previous commit wrote is walked on
// the flash and must still be whole; then root is remembered in its place.
// 0, -EINVAL for an inconsistency, or a read or allocation error.
__must_check int dbg_check_old_index(ubifs_info* c, const ubifs_zbranch* root);
// check_fs.cpp: loads the whole index and visits it in post-order, each
// level-0 branch with leaf_cb and each znode with znode_cb (either may be
// null); the first error ends the walk. Takes tnc_mutex.
using dbg_leaf_callback = int (*)(ubifs_info* c, ubifs_zbranch* zbr, void* priv);
using dbg_znode_callback = int (*)(ubifs_info* c, ubifs_znode* znode, void* priv);
__must_check int dbg_walk_index(ubifs_info* c, dbg_leaf_callback leaf_cb, dbg_znode_callback znode_cb, void* priv);
// With the file-system check on: every inode's link count, directory size
// and attribute totals agree with the entries in the index.
__must_check int dbg_check_filesystem(ubifs_info* c);

// ---- debugfs.cpp ----
__must_check int dbg_debugfs_init();
void dbg_debugfs_exit();
__must_check int dbg_debugfs_init_fs(ubifs_info* c);
void dbg_debugfs_exit_fs(ubifs_info* c);
const char* dbg_ntype(int type);
const char* dbg_cstate(int cmt_state);
const char* dbg_jhead(int jhead);
