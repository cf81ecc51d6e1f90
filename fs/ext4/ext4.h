// ext4: the on-disk records, the in-memory volume and inode, and the
// declarations the ext4 files share. The box is little-endian like the
// format, so on-disk fields are read as they lie.
#pragma once

#include <ulvek/atomic64.h>
#include <ulvek/buffer_head.h>
#include <ulvek/bio.h>
#include <ulvek/compiler.h>
#include <ulvek/completion.h>
#include <ulvek/err.h>
#include <ulvek/fs.h>
#include <ulvek/jbd2.h>
#include <ulvek/kernel.h>
#include <ulvek/kobject.h>
#include <ulvek/mutex.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>
#include <ulvek/percpu_counter.h>
#include <ulvek/printk.h>
#include <ulvek/ratelimit.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rbtree.h>
#include <ulvek/rwsem.h>
#include <ulvek/spinlock.h>
#include <ulvek/timer.h>
#include <ulvek/types.h>

#include "extents_status.h"

struct crypto_shash;
struct mb_cache;
struct proc_dir_entry;
struct ext4_lazyinit_request;
struct ext4_mb_lg;
// The journal's handle of an operation (handle_t, ulvek/jbd2.h). Without a
// journal a handle is a small nesting count, never a valid address (below
// 4096).

constexpr u16 EXT4_SUPER_MAGIC = 0xEF53;
constexpr unsigned EXT4_MIN_BLOCK_SIZE = 1024;
constexpr unsigned EXT4_MAX_BLOCK_SIZE = 65536;
constexpr unsigned EXT4_MIN_BLOCK_LOG_SIZE = 10;
constexpr u32 EXT4_MAX_BLOCK_SIZE_LOG_OFFSET = 6;  // 65536 = 1024 << 6
constexpr unsigned EXT4_GOOD_OLD_INODE_SIZE = 128;
constexpr unsigned EXT4_GOOD_OLD_FIRST_INO = 11;
constexpr unsigned EXT4_N_BLOCKS = 15;
constexpr unsigned EXT4_NAME_LEN = 255;
constexpr unsigned long EXT4_ROOT_INO = 2;
constexpr unsigned long EXT4_BOOT_LOADER_INO = 5;
constexpr u32 EXT4_DESC_SIZE_32 = 32, EXT4_DESC_SIZE_64 = 64, EXT4_MAX_DESC_SIZE = 1024;
constexpr int BAD_INDEX_ERR = -4094;
constexpr int EFSCORRUPTED = 135;  // EUCLEAN: the structure on disk is damaged

// Superblock state.
constexpr u16 STATE_VALID = 0x0001, STATE_ERROR = 0x0002, STATE_ORPHAN = 0x0004;

// Feature bits.
constexpr u32 COMPAT_JOURNAL_PRESENT = 0x0004, COMPAT_XATTR_BLOCKS = 0x0008, COMPAT_RESIZE_INODE = 0x0010,
              COMPAT_HASHED_DIRS = 0x0020, COMPAT_TWO_BACKUPS = 0x0200;
constexpr u32 RO_COMPAT_SPARSE_BACKUPS = 0x0001, RO_COMPAT_LARGE_FILES = 0x0002, RO_COMPAT_BTREE_DIRS = 0x0004,
              RO_COMPAT_HUGE_FILES = 0x0008, RO_COMPAT_UNINIT_BG = 0x0010, RO_COMPAT_MANY_SUBDIRS = 0x0020,
              RO_COMPAT_EXTRA_INODE_SPACE = 0x0040, RO_COMPAT_QUOTA = 0x0100, RO_COMPAT_BIGALLOC = 0x0200,
              RO_COMPAT_METADATA_CSUM = 0x0400, RO_COMPAT_READ_ONLY = 0x1000;
constexpr u32 INCOMPAT_COMPRESSION = 0x0001, INCOMPAT_FILETYPE = 0x0002, INCOMPAT_RECOVERY_PENDING = 0x0004,
              INCOMPAT_JOURNAL_DEVICE = 0x0008, INCOMPAT_META_BG = 0x0010, INCOMPAT_EXTENTS = 0x0040,
              INCOMPAT_64BIT = 0x0080, INCOMPAT_MMP = 0x0100, INCOMPAT_FLEX_BG = 0x0200,
              INCOMPAT_INLINE_DATA = 0x8000;
constexpr u32 INCOMPAT_SUPP = 0x83D6, RO_COMPAT_SUPP = 0x077F;

// Group-descriptor flags.
constexpr u16 BG_INODE_UNINIT = 0x0001, BG_BLOCK_UNINIT = 0x0002, BG_INODE_ZEROED = 0x0004;

// The superblock as it lies at byte 1024 of the volume.
struct ext4_disk_super {
    u32 s_inodes_count;           // 0x000
    u32 s_blocks_count_lo;
    u32 s_r_blocks_count_lo;
    u32 s_free_blocks_count_lo;
    u32 s_free_inodes_count;      // 0x010
    u32 s_first_data_block;
    u32 s_log_block_size;
    u32 s_log_cluster_size;
    u32 s_blocks_per_group;       // 0x020
    u32 s_clusters_per_group;
    u32 s_inodes_per_group;
    u32 s_mtime;
    u32 s_wtime;                  // 0x030
    u16 s_mnt_count;
    s16 s_max_mnt_count;
    u16 s_magic;
    u16 s_state;
    u16 s_errors;
    u16 s_minor_rev_level;
    u32 s_lastcheck;              // 0x040
    u32 s_checkinterval;
    u32 s_creator_os;
    u32 s_rev_level;
    u16 s_def_resuid;             // 0x050
    u16 s_def_resgid;
    u32 s_first_ino;
    u16 s_inode_size;
    u16 s_block_group_nr;
    u32 s_feature_compat;
    u32 s_feature_incompat;       // 0x060
    u32 s_feature_ro_compat;
    u8 s_uuid[16];                // 0x068
    char s_volume_name[16];       // 0x078
    char s_last_mounted[64];      // 0x088
    u32 s_algorithm_usage_bitmap; // 0x0C8
    u8 s_prealloc_blocks;
    u8 s_prealloc_dir_blocks;
    u16 s_reserved_gdt_blocks;
    u8 s_journal_uuid[16];        // 0x0D0
    u32 s_journal_inum;           // 0x0E0
    u32 s_journal_dev;
    u32 s_last_orphan;
    u32 s_hash_seed[4];           // 0x0EC
    u8 s_def_hash_version;        // 0x0FC
    u8 s_jnl_backup_type;
    u16 s_desc_size;
    u32 s_default_mount_opts;     // 0x100
    u32 s_first_meta_bg;
    u32 s_mkfs_time;
    u32 s_jnl_blocks[17];         // 0x10C
    u32 s_blocks_count_hi;        // 0x150
    u32 s_r_blocks_count_hi;
    u32 s_free_blocks_count_hi;
    u16 s_min_extra_isize;
    u16 s_want_extra_isize;
    u32 s_flags;                  // 0x160
    u16 s_raid_stride;
    u16 s_mmp_update_interval;
    u64 s_mmp_block;
    u32 s_raid_stripe_width;      // 0x170
    u8 s_log_groups_per_flex;
    u8 s_checksum_type;
    u16 s_reserved_pad;
    u64 s_kbytes_written;         // 0x178
    u8 s_snapshot[20];            // 0x180
    u32 s_error_count;            // 0x194
    u32 s_first_error_time;
    u32 s_first_error_ino;
    u64 s_first_error_block;
    u8 s_first_error_func[32];
    u32 s_first_error_line;
    u32 s_last_error_time;
    u32 s_last_error_ino;
    u32 s_last_error_line;
    u64 s_last_error_block;
    u8 s_last_error_func[32];
    u8 s_mount_opts[64];          // 0x200
    u32 s_usr_quota_inum;         // 0x240
    u32 s_grp_quota_inum;
    u32 s_overhead_clusters;
    u32 s_backup_bgs[2];
    u8 s_reserved[424];           // 0x254
    u32 s_checksum;               // 0x3FC
} __attribute__((packed));
static_assert(sizeof(ext4_disk_super) == 1024);
static_assert(__builtin_offsetof(ext4_disk_super, s_hash_seed) == 0x0EC);
static_assert(__builtin_offsetof(ext4_disk_super, s_blocks_count_hi) == 0x150);
static_assert(__builtin_offsetof(ext4_disk_super, s_error_count) == 0x194);
static_assert(__builtin_offsetof(ext4_disk_super, s_mount_opts) == 0x200);
static_assert(__builtin_offsetof(ext4_disk_super, s_checksum) == 0x3FC);

struct ext4_group_desc {
    u32 bg_block_bitmap_lo;
    u32 bg_inode_bitmap_lo;
    u32 bg_inode_table_lo;
    u16 bg_free_blocks_count_lo;
    u16 bg_free_inodes_count_lo;
    u16 bg_used_dirs_count_lo;
    u16 bg_flags;
    u32 bg_exclude_bitmap_lo;
    u16 bg_block_bitmap_csum_lo;
    u16 bg_inode_bitmap_csum_lo;
    u16 bg_itable_unused_lo;
    u16 bg_checksum;
    u32 bg_block_bitmap_hi;       // 0x20: the rest only with 64-byte descriptors
    u32 bg_inode_bitmap_hi;
    u32 bg_inode_table_hi;
    u16 bg_free_blocks_count_hi;
    u16 bg_free_inodes_count_hi;
    u16 bg_used_dirs_count_hi;
    u16 bg_itable_unused_hi;
    u32 bg_exclude_bitmap_hi;
    u16 bg_block_bitmap_csum_hi;
    u16 bg_inode_bitmap_csum_hi;
    u32 bg_reserved;
} __attribute__((packed));
static_assert(sizeof(ext4_group_desc) == 64);
static_assert(__builtin_offsetof(ext4_group_desc, bg_checksum) == 0x1E);

// Mount-option bits (the first word).
constexpr u32 MNT_GRPID = 0x00004, MNT_DEBUG = 0x00008, MNT_ERRORS_CONT = 0x00010, MNT_ERRORS_RO = 0x00020,
              MNT_ERRORS_PANIC = 0x00040, MNT_MINIXDF = 0x00080, MNT_NOUID32 = 0x02000, MNT_NOLOAD = 0x00100,
              MNT_JOURNAL_DATA = 0x00400, MNT_ORDERED_DATA = 0x00800, MNT_WRITEBACK_DATA = 0x00C00,
              MNT_DATA_FLAGS = 0x00C00, MNT_USER_XATTR = 0x04000, MNT_POSIX_ACL = 0x08000,
              MNT_BARRIER = 0x20000, MNT_DIOREAD_NOLOCK = 0x400000, MNT_DELALLOC = 0x08000000, MNT_DISCARD = 0x40000000,
              MNT_INIT_ITABLE = 0x80000000, MNT_BLOCK_VALIDITY = 0x20000000,
              MNT_JOURNAL_CHECKSUM = 0x800000, MNT_JOURNAL_ASYNC_COMMIT = 0x1000000,
              MNT_DATA_ERR_ABORT = 0x10000000, MNT_NOAUTO_DA_ALLOC = 0x10000;
constexpr u32 MNT_ERRORS_MASK = MNT_ERRORS_CONT | MNT_ERRORS_RO | MNT_ERRORS_PANIC;
constexpr u32 MNT2_EXPLICIT_DELALLOC = 0x01, MNT2_HURD_COMPAT = 0x04, MNT2_STD_GROUP_SIZE = 0x02;
constexpr u32 MF_MNTDIR_SAMPLED = 0x01, MF_FS_ABORTED = 0x02;

// Orders of the buddy of a group: 0 (single clusters) up to block-size
// bits + 1, for blocks of up to 128 KiB.
constexpr int EXT4_MAX_BUDDY_ORDERS = 19;

// The allocator's record of a group: its state bits, its free space as the
// allocator sees it and, once built, the group's in-core bitmap and buddy.
struct ext4_groupinfo {
    unsigned long bb_state;
    // Clusters the allocator may hand out: the descriptor's count until the
    // buddy is built, then the in-core bitmap's. guards: the group lock
    u32 bb_free;
    // Runs freed by transactions not committed yet (ext4_free_data): not to
    // be allocated before that commit, or a crash could leave their old
    // owner pointing at another file's data. Used in the in-core bitmap
    // until then. guards: the group lock
    list_link bb_busy;
    // Preallocated space in the group (ext4_prealloc_space): free on disk,
    // used in the in-core bitmap. guards: the group lock
    list_link bb_prealloc_list;
    // The buddy's summary (mb_buddy.cpp): the lowest free cluster (a hint),
    // maximal free runs, the highest order with a free chunk (-1: none) and
    // the free chunks of each order. guards: the group lock
    int bb_first_free, bb_fragments, bb_largest_free_order;
    // Two blocks while the group is built: the in-core bitmap (used on
    // disk, preallocated, freed but not committed, or taken by a request
    // not yet on disk) and the buddy maps of orders 1 and up. Reclaim may
    // take them back from a group nobody holds (bb_pins 0) and with no
    // uncommitted frees; the next use builds them again from the disk.
    // guards: the group lock
    u8* bb_bitmap;
    atomic_t bb_pins;  // views and requests holding the blocks
    // Held shared by inode allocation while it moves the group's unused
    // count, exclusively while the table's unused part is zeroed.
    rw_semaphore alloc_sem;
    // Last: a record holds the orders 0 to block-size bits + 1 of its
    // volume only (see ext4_groupinfo_size). guards: the group lock
    int bb_counters[EXT4_MAX_BUDDY_ORDERS];
};
// The bytes of a group's record on a volume of 2^blkbits-byte blocks.
constexpr size_t ext4_groupinfo_size(unsigned blkbits) {
    return __builtin_offsetof(ext4_groupinfo, bb_counters) + (blkbits + 2) * sizeof(int);
}
enum : unsigned {
    GROUPINFO_NEED_INIT = 0,  // the buddy was never built
    GROUPINFO_WAS_TRIMMED = 1,
    GROUPINFO_BBITMAP_CORRUPT = 2,
    GROUPINFO_IBITMAP_CORRUPT = 3
};

// The in-memory state of a mounted volume.
struct ext4_volume_info {
    u32 s_desc_size;
    u32 s_inodes_per_block;
    u32 s_blocks_per_group;
    u32 s_clusters_per_group;
    u32 s_inodes_per_group;
    u32 s_itb_per_group;
    u32 s_gdb_count;
    u32 s_desc_per_block;
    u32 s_groups_count;
    u32 s_blockfile_groups;
    u32 s_overhead;
    // Free clusters, free inodes and used directories per flexible group
    // (flex_bg only), an RCU-published array of s_flex_groups_allocated.
    struct ext4_flex_group_totals* s_flex_groups;
    u32 s_flex_groups_allocated;
    u32 s_cluster_ratio;
    int s_cluster_bits;
    loff_t s_bitmap_maxbytes;
    buffer_head* s_sbh;
    ext4_disk_super* s_es;
    // One buffer per descriptor block; grows on line by copy (resize.cpp),
    // the old table freed after a grace period: readers take it under RCU.
    buffer_head** s_group_desc;
    u32 s_mount_opt, s_mount_opt2, s_mount_flags;
    u32 s_def_mount_opt;
    u64 s_sb_block;
    u32 s_resuid, s_resgid;
    u16 s_mount_state;
    int s_addr_per_block_bits;
    int s_desc_per_block_bits;
    int s_inode_size;
    int s_first_ino;
    u32 s_inode_readahead_blks;
    spinlock s_next_gen_lock;
    u32 s_next_generation;
    u32 s_hash_seed[4];
    int s_def_hash_version;
    int s_hash_unsigned;
    percpu_counter s_freeclusters_counter, s_freeinodes_counter, s_dirs_counter;
    percpu_counter s_dirtyclusters_counter;  // clusters promised to delayed writes, not yet allocated
    bool s_counters_ready;
    bool s_es_ready;
    super_block* s_sb;
    jbd2_journal* s_journal;  // none without a journal
    workqueue* rsv_conversion_wq;  // "ext4-rsv-conversion": unwritten runs converted after their I/O
    bdev* s_journal_bdev;     // the journal's own device, held while mounted; none for an inode journal
    u32 s_journal_devnum;     // the journal device a mount option named (packed encoding), 0 for none
    unsigned long s_commit_interval;  // jiffies
    u32 s_min_batch_time, s_max_batch_time;  // microseconds
    u32 s_max_dir_size_kb;
    u32 s_log_groups_per_flex;
    u32 s_stripe;
    timer_list s_err_report;
    crypto_shash* s_chksum_driver;
    u32 s_csum_seed;
    rate_limit_state s_err_ratelimit_state, s_warning_ratelimit_state, s_msg_ratelimit_state;
    spinlock s_group_locks[8];
    // The allocator's per-group records (set up for read-write mounts): a
    // table of arrays of s_desc_per_block record pointers, one array for
    // each descriptor block's groups, the records from the slab cache of
    // the block size. Records never move (their list heads are linked);
    // groups added on line fill their array or get one of their own, and
    // the table grows by copy, the old one freed after a grace period, so
    // that a reader that took it without sleeping never sees it go.
    ext4_groupinfo*** s_group_info;
    u32 s_group_info_slots;
    list_link s_orphan;            // inodes on the orphan chain; guards: s_orphan_lock
    mutex s_orphan_lock;
    atomic_t s_lock_busy;          // group-lock contention gauge, 0 to 8
    u32 s_mb_last_group, s_mb_last_start;  // where the last stream allocation ended; guards: s_busy_lock
    ext4_mb_lg* s_locality_groups;  // one per possible CPU (mballoc.cpp)
    atomic_t s_last_trim_minblks;  // the minimum of the last trim that ended well, in clusters
    rbtree_root s_system_blks;     // system zones (block_validity.cpp); built before use, read unlocked
    list_link s_busy_runs;         // every group's busy runs, oldest first; guards: s_busy_lock
    spinlock s_busy_lock;
    mb_cache* s_mb_cache;          // attribute blocks by content hash (xattr.cpp)
    ext4_es_stats s_es_stats;      // the extent-status cache's list, counters and shrinker
    task_struct* s_mmp_tsk;        // the multiple-mount protection updater (mmp.cpp), or none
    unsigned long s_resize_flags;  // bit 0 while an online resize runs (resize.cpp)
    u16 s_want_extra_isize;        // the extra size new and rewritten records get (inode.cpp)
    u16 s_expand_warned;           // the mount count of the last "Unable to expand" warning + 1

    // /sys/fs/ext4/<device> and /proc/fs/ext4/<device> (sysfs.cpp).
    kobject s_kobj;
    completion s_kobj_unregister;  // completed by the object's release
    bool s_kobj_added;
    proc_dir_entry* s_proc;        // none when /proc/fs/ext4 is missing
    u64 s_sectors_written_start;   // the device's written sectors at mount
    u64 s_kbytes_written;          // kilobytes written before this mount
    atomic64_t s_resv_clusters;    // held back from all but reserved-pool allocations
    u32 s_extent_max_zeroout_kb;
    u32 s_inode_goal;              // first inode number tried by allocation, 0 for none
    // The allocator's tunables and statistics (mballoc.cpp).
    u32 s_mb_stats;
    u32 s_mb_max_to_scan, s_mb_min_to_scan;
    u32 s_mb_order2_reqs;
    u32 s_mb_stream_request;
    u32 s_mb_group_prealloc;
    atomic_t s_bal_reqs, s_bal_success, s_bal_allocated, s_bal_ex_scanned, s_bal_goals, s_bal_breaks,
        s_bal_2orders, s_mb_lost_chunks, s_mb_preallocated, s_mb_discarded;
    // Buddies built and the cycles that took; guards: s_busy_lock
    unsigned long s_mb_buddies_generated;
    u64 s_mb_generation_time;
    mutex s_buddy_mutex;           // serialises building groups' buddies
    atomic_t s_mb_resident;        // groups whose buddy blocks are in memory
    // Space on its way: extents requests took and have not yet marked on
    // disk or filed as preallocations, and preallocations being released.
    atomic_t s_mb_inflight;
    u32 s_mb_reclaim_cursor;       // where reclaim of buddies goes on
    shrinker s_mb_shrinker;
    // Inode tables zeroed in the background (lazyinit.cpp).
    ext4_lazyinit_request* s_li_request;  // guards: ext4_li_mtx
    u32 s_li_wait_mult;                   // pause after a group, in multiples of its zeroing time
};

static inline ext4_volume_info* EXT4_SB(const super_block* sb) { return static_cast<ext4_volume_info*>(sb->s_fs_info); }

static inline bool ext4_has_compat(const super_block* sb, u32 f) { return EXT4_SB(sb)->s_es->s_feature_compat & f; }
static inline bool ext4_has_ro_compat(const super_block* sb, u32 f) { return EXT4_SB(sb)->s_es->s_feature_ro_compat & f; }
static inline bool ext4_has_incompat(const super_block* sb, u32 f) { return EXT4_SB(sb)->s_es->s_feature_incompat & f; }
// Checksums are in force exactly when mount obtained the transform.
static inline bool ext4_has_metadata_csum(const super_block* sb) { return EXT4_SB(sb)->s_chksum_driver != nullptr; }
static inline u64 ext4_blocks_count(const ext4_disk_super* es) {
    return static_cast<u64>(es->s_blocks_count_hi) << 32 | es->s_blocks_count_lo;
}
static inline u64 ext4_r_blocks_count(const ext4_disk_super* es) {
    return static_cast<u64>(es->s_r_blocks_count_hi) << 32 | es->s_r_blocks_count_lo;
}
static inline u64 ext4_free_blocks_count(const ext4_disk_super* es) {
    return static_cast<u64>(es->s_free_blocks_count_hi) << 32 | es->s_free_blocks_count_lo;
}

// Without a journal a metadata buffer may be on its way to the disk while
// its bytes change (the disk would get a mix, its checksum over other
// bytes): its lock waits the write out. With a journal the journal keeps
// its own copy.
class ext4_meta_change {
  public:
    ext4_meta_change(super_block* sb, buffer_head* bh) : bh_(EXT4_SB(sb)->s_journal ? nullptr : bh) {
        if (bh_) lock_buffer(bh_);
    }
    ~ext4_meta_change() {
        if (bh_) unlock_buffer(bh_);
    }
    ext4_meta_change(const ext4_meta_change&) = delete;
    ext4_meta_change& operator=(const ext4_meta_change&) = delete;

  private:
    buffer_head* bh_;
};

// The same for the superblock.
class ext4_sb_change : public ext4_meta_change {
  public:
    explicit ext4_sb_change(super_block* sb) : ext4_meta_change(sb, EXT4_SB(sb)->s_sbh) {}
};

// Feature bits set in the superblock under ext4_sb_change (a revision-0
// volume is lifted to revision 1 first: it has no feature fields). The
// caller dirties the buffer, or leaves the bit to the next superblock
// write.
void ext4_set_compat(super_block* sb, u32 f);
void ext4_set_ro_compat(super_block* sb, u32 f);
static inline bool test_opt(const super_block* sb, u32 bit) { return EXT4_SB(sb)->s_mount_opt & bit; }

// ---- inodes ----

// Inode flags.
constexpr u32 IFL_SYNC = 0x8, IFL_IMMUTABLE = 0x10, IFL_APPEND = 0x20, IFL_NOATIME = 0x80,
              IFL_HASH_INDEXED = 0x1000, IFL_JOURNAL_DATA = 0x4000, IFL_DIRSYNC = 0x10000,
              IFL_TOP_DIR = 0x20000, IFL_HUGE_FILE = 0x40000, IFL_EXTENTS = 0x80000, IFL_EOFBLOCKS = 0x400000,
              IFL_INLINE_DATA = 0x10000000;
// State bits (bit numbers).
enum : unsigned {
    IST_JDATA, IST_NEW, IST_XATTR, IST_NO_EXPAND, IST_DA_ALLOC_CLOSE, IST_EXT_MIGRATE, IST_DIO_UNWRITTEN,
    IST_NEW_ENTRY, IST_DIOREAD_LOCK, IST_MAY_INLINE, IST_ORDERED_MODE, IST_EXT_PRECACHED,
};

struct ext4_disk_inode {
    u16 i_mode;
    u16 i_uid;
    u32 i_size_lo;
    u32 i_atime;
    u32 i_ctime;
    u32 i_mtime;
    u32 i_dtime;
    u16 i_gid;
    u16 i_links_count;
    u32 i_blocks_lo;
    u32 i_flags;
    u32 i_version_lo;
    u32 i_block[EXT4_N_BLOCKS];
    u32 i_generation;
    u32 i_file_acl_lo;
    u32 i_size_high;
    u32 i_obso_faddr;
    u16 i_blocks_high;
    u16 i_file_acl_high;
    u16 i_uid_high;
    u16 i_gid_high;
    u16 i_checksum_lo;
    u16 i_reserved;
    // Extra part.
    u16 i_extra_isize;
    u16 i_checksum_hi;
    u32 i_ctime_extra;
    u32 i_mtime_extra;
    u32 i_atime_extra;
    u32 i_crtime;
    u32 i_crtime_extra;
    u32 i_version_hi;
} __attribute__((packed));
static_assert(__builtin_offsetof(ext4_disk_inode, i_block) == 40);
static_assert(__builtin_offsetof(ext4_disk_inode, i_extra_isize) == 128);
static_assert(sizeof(ext4_disk_inode) == 156);

struct ext4_incore_inode {
    u32 i_data[EXT4_N_BLOCKS];
    u32 i_dtime;
    u64 i_file_acl;
    u32 i_block_group;
    u32 i_dir_start_lookup;
    unsigned long i_state_flags;
    u32 i_flags;
    rw_semaphore xattr_sem;
    list_link i_orphan;
    loff_t i_disksize;
    rw_semaphore i_data_sem;
    jbd2_inode* jinode;  // ordered data: made when the inode first gets data blocks
    tid_t i_sync_tid;    // the transaction that last changed the inode's record
    tid_t i_datasync_tid;  // ... its size or block map: what a data-only sync waits for
    inode vfs_inode;
    spinlock i_raw_lock;
    timespec i_crtime;
    u32 i_last_alloc_group;
    u32 i_reserved_data_blocks;          // clusters reserved for delayed blocks
    spinlock i_block_reservation_lock;   // guards i_reserved_data_blocks
    u16 i_extra_isize;
    u16 i_inline_off;   // the "data" entry in the record, 0 without inline data
    u16 i_inline_size;  // inline bytes: 60 and the value
    u32 i_csum_seed;
    ext4_es_inode i_es;  // known mappings (extents_status.cpp)
    list_link i_prealloc_list;  // the file's preallocated space, newest first; guards: i_prealloc_lock
    spinlock i_prealloc_lock;
    // I/O ends waiting for conversion, and the work converting them.
    spinlock i_completed_io_lock;  // guards: i_rsv_conversion_list (taken with interrupts off)
    list_link i_rsv_conversion_list;
    work_item i_rsv_conversion_work;
    atomic_t i_ioend_count;  // I/O ends not yet released
    atomic_t i_unwritten;    // I/O ends with runs still to convert
    bool i_unwritten_writes;  // buffered writes went into unwritten blocks: writeback reserves conversion handles
};

static inline ext4_incore_inode* EXT4_I(const inode* i) {
    return container_of(const_cast<inode*>(i), ext4_incore_inode, vfs_inode);
}
static inline bool ext4_test_inode_flag(const inode* i, u32 f) { return EXT4_I(i)->i_flags & f; }
static inline bool ext4_test_inode_state(const inode* i, unsigned bit) {
    return test_bit(bit, &EXT4_I(i)->i_state_flags);
}
static inline void ext4_set_inode_state(inode* i, unsigned bit) { set_bit(bit, &EXT4_I(i)->i_state_flags); }
static inline bool ext4_has_inline_data(const inode* i) {
    return ext4_test_inode_flag(i, IFL_INLINE_DATA) && EXT4_I(i)->i_inline_off;
}

// Where an inode's record lies.
struct ext4_iloc {
    buffer_head* bh;
    unsigned long offset;
    u32 block_group;
};
static inline ext4_disk_inode* ext4_raw_inode(const ext4_iloc* iloc) {
    return reinterpret_cast<ext4_disk_inode*>(iloc->bh->b_addr + iloc->offset);
}

// An edit of an inode's record besides its update from the inode in
// memory: the attribute area, inline content kept in it, the extra part
// grown. Without a journal a write of the table block on its way to the
// disk is waited out (ext4_meta_change), and the record's checksum is set
// over the edit before the lock goes, so a write that follows sends a
// whole record. The caller dirties the record afterwards; nothing under
// the change may dirty an inode, whose update takes the same lock.
class ext4_record_change {
  public:
    ext4_record_change(inode* i, const ext4_iloc* iloc) : i_(i), iloc_(iloc), change_(i->i_sb, iloc->bh) {}
    ~ext4_record_change();
    ext4_record_change(const ext4_record_change&) = delete;
    ext4_record_change& operator=(const ext4_record_change&) = delete;

  private:
    inode* i_;
    const ext4_iloc* iloc_;
    ext4_meta_change change_;
};

// A metadata buffer whose checks passed.
constexpr buf_state BUF_VERIFIED = static_cast<buf_state>(BUF_JOURNAL_END);

// ---- block mapping ----

struct ext4_map_blocks {
    u64 m_pblk;
    u32 m_lblk;
    unsigned m_len;
    unsigned m_flags;
};
constexpr unsigned EXT4_MAP_NEW = 1u << BUF_NEW, EXT4_MAP_MAPPED = 1u << BUF_MAPPED,
                   EXT4_MAP_UNWRITTEN = 1u << BUF_UNWRITTEN, EXT4_MAP_BOUNDARY = 1u << BUF_BOUNDARY;
constexpr u32 EXT_LBLK_NONE = 0xFFFFFFFF;
constexpr u32 EXT_MAX_BLOCKS = 0xFFFFFFFF;

// ---- page I/O (page-io.cpp) ----

struct page;

constexpr unsigned EXT4_IO_END_UNWRITTEN = 0x1;  // the run is unwritten: convert at completion
constexpr unsigned EXT4_IO_END_FAILED = 0x2;     // a bio failed: convert only what the others wrote

// The completion record of one run's bios.
struct ext4_io_end {
    list_link list;      // on the inode's conversion list
    handle_t* handle;    // reserved for the conversion, or null
    inode* io_inode;
    bio* completed;      // completed bios held for the conversion, chained through owner_data
    unsigned flag;
    loff_t offset;       // the unwritten run's bytes
    ssize_t size;
    atomic_t count;
};

// The bio under construction of one writeback pass.
struct ext4_io_submit {
    u32 io_op;
    bio* io_bio;
    ext4_io_end* io_end;
    u64 io_next_block;  // the block that may follow in io_bio
};

ext4_io_end* ext4_init_io_end(inode* i, gfp_t gfp);
ext4_io_end* ext4_get_io_end(ext4_io_end* io);
// Drops a reference; the last converts (may block). The conversion's
// error, else 0.
int ext4_put_io_end(ext4_io_end* io);
// The same from any context: the conversion goes to the work queue.
void ext4_put_io_end_defer(ext4_io_end* io);
// Marks the record's run unwritten, counted on the inode.
void ext4_set_io_unwritten(ext4_io_end* io);
// Waits until every I/O end of the inode is released.
void ext4_ioend_wait(inode* i);
// The lock serialising unaligned asynchronous direct writes of the inode.
mutex* ext4_aio_mutex(const inode* i);
// Waits until no run of the inode is waiting for its conversion.
void ext4_unwritten_wait(inode* i);
void ext4_end_io_rsv_work(work_item* work);
void ext4_io_submit_init(struct ext4_io_submit* io, const wb_control* wbc);
void ext4_io_submit(struct ext4_io_submit* io);
// Writes the dirty mapped buffers of a locked page below len bytes into
// io's bios and unlocks it: 0, or -ENOMEM with the page dirty again.
int ext4_bio_write_page(struct ext4_io_submit* io, page* p, int len, wb_control* wbc, bool keep_towrite);
int ext4_init_pageio();
void ext4_exit_pageio();

// ---- the directory hash ----

enum : int {
    HASH_LEGACY = 0, HASH_HALF_MD4 = 1, HASH_TEA = 2, HASH_LEGACY_UNSIGNED = 3, HASH_HALF_MD4_UNSIGNED = 4,
    HASH_TEA_UNSIGNED = 5,
};
constexpr u32 EXT4_HTREE_EOF_32BIT = 0x7FFFFFFF;

struct ext4_hash_request {
    u32 hash;
    u32 minor_hash;
    int hash_version;
    const u32* seed;
};

// ---- directory entries ----

struct ext4_dirent {
    u32 inode;
    u16 rec_len;
    u8 name_len;
    u8 file_type;
    char name[EXT4_NAME_LEN];
} __attribute__((packed));
static_assert(__builtin_offsetof(ext4_dirent, name) == 8);

struct ext4_dirent_csum_tail {
    u32 det_reserved_zero1;
    u16 det_rec_len;
    u8 det_reserved_zero2;
    u8 det_reserved_ft;
    u32 det_checksum;
};
static_assert(sizeof(ext4_dirent_csum_tail) == 12);
constexpr u8 EXT4_FT_DIR_CSUM = 0xDE;

constexpr unsigned ext4_dir_rec_len(unsigned name_len) { return (name_len + 8 + 3) & ~3u; }
static inline ext4_dirent* ext4_next_entry(ext4_dirent* de, unsigned blocksize) {
    (void)blocksize;
    return reinterpret_cast<ext4_dirent*>(reinterpret_cast<char*>(de) + de->rec_len);
}

enum dir_block_kind { DIRBLOCK_EITHER = 0, DIRBLOCK_INDEX = 1, DIRBLOCK_LEAF = 2 };

// ---- errors ----

extern "C" {
__printf(3, 4) void __ext4_msg(super_block* sb, const char* prefix, const char* fmt, ...);
__printf(4, 5) void __ext4_warning(super_block* sb, const char* function, unsigned line, const char* fmt, ...);
__printf(4, 5) void __ext4_error(super_block* sb, const char* function, unsigned line, const char* fmt, ...);
__printf(5, 6) void __ext4_error_inode(inode* i, const char* function, unsigned line, u64 block,
                                       const char* fmt, ...);
__printf(5, 6) void __ext4_error_file(file* f, const char* function, unsigned line, u64 block,
                                      const char* fmt, ...);
void __ext4_std_error(super_block* sb, const char* function, unsigned line, int errno_);
#define ext4_std_error(sb, err) __ext4_std_error(sb, __func__, __LINE__, err)
__printf(4, 5) void __ext4_abort(super_block* sb, const char* function, unsigned line, const char* fmt, ...);
// An error found under the group's lock; the caller holds it again on return.
__printf(7, 8) void __ext4_grp_locked_error(super_block* sb, u32 group, const char* function, unsigned line,
                                            unsigned long ino, u64 block, const char* fmt, ...);
const char* ext4_decode_error(super_block* sb, int errno_, char nbuf[16]);
void print_daily_error_info(unsigned long arg);
}

#define ext4_msg(sb, level, fmt, ...) __ext4_msg(sb, level, fmt, ##__VA_ARGS__)
#define ext4_warning(sb, fmt, ...) __ext4_warning(sb, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define ext4_error(sb, fmt, ...) __ext4_error(sb, __func__, __LINE__, fmt, ##__VA_ARGS__)
#define ext4_error_inode(i, func, line, block, fmt, ...) __ext4_error_inode(i, func, line, block, fmt, ##__VA_ARGS__)
#define EXT4_ERROR_INODE(i, fmt, ...) __ext4_error_inode(i, __func__, __LINE__, 0, fmt, ##__VA_ARGS__)
#define EXT4_ERROR_INODE_BLOCK(i, block, fmt, ...) \
    __ext4_error_inode(i, __func__, __LINE__, block, fmt, ##__VA_ARGS__)
#define EXT4_ERROR_FILE(f, block, fmt, ...) __ext4_error_file(f, __func__, __LINE__, block, fmt, ##__VA_ARGS__)

// ---- shared operations ----

// Checksums (super.cpp).
u32 ext4_chksum(const ext4_volume_info* sbi, u32 crc, const void* data, unsigned len);
bool ext4_superblock_csum_verify(super_block* sb, const ext4_disk_super* es);
void ext4_superblock_csum_set(super_block* sb);
u16 ext4_group_desc_csum(super_block* sb, u32 group, ext4_group_desc* gdp);
bool ext4_group_desc_csum_verify(super_block* sb, u32 group, ext4_group_desc* gdp);
int ext4_commit_super(super_block* sb, int sync);
// fsync of files and directories.
int ext4_sync_file(file* f, loff_t start, loff_t end, int datasync);

// Descriptors (super.cpp).
ext4_group_desc* ext4_get_group_desc(super_block* sb, u32 group, buffer_head** bh);
u64 ext4_block_bitmap(super_block* sb, const ext4_group_desc* bg);
u64 ext4_inode_bitmap(super_block* sb, const ext4_group_desc* bg);
u64 ext4_inode_table(super_block* sb, const ext4_group_desc* bg);
u32 ext4_free_group_clusters(super_block* sb, const ext4_group_desc* bg);
u32 ext4_free_inodes_count(super_block* sb, const ext4_group_desc* bg);
u32 ext4_used_dirs_count(super_block* sb, const ext4_group_desc* bg);
u32 ext4_itable_unused_count(super_block* sb, const ext4_group_desc* bg);
// System zones and block-number checks (block_validity.cpp).
int ext4_init_system_zone();
void ext4_exit_system_zone();
int ext4_setup_system_zone(super_block* sb);
void ext4_release_system_zone(super_block* sb);
// Inside the volume, past the first data block (the bounds alone).
bool ext4_block_in_volume(const ext4_volume_info* sbi, u64 start, u32 count);
// In bounds and clear of every system zone; else the block is recorded as
// the last error block.
bool ext4_data_block_valid(ext4_volume_info* sbi, u64 start, u32 count);
// 0, or EIO with an inode error for the first non-zero entry that is not.
int __ext4_check_blockref(const char* function, unsigned line, inode* i, const u32* p, unsigned n);
#define ext4_check_blockref(i, p, n) __ext4_check_blockref(__func__, __LINE__, i, p, n)

// Inodes (inode.cpp).
inode* ext4_iget(super_block* sb, unsigned long ino);
inode* ext4_iget_normal(super_block* sb, unsigned long ino);
int __ext4_get_inode_loc(inode* i, ext4_iloc* iloc, int in_mem);
// Whether an inode number may name an inode of the volume: a reserved one
// the system uses (2, 3, 4, 5, 7, 8) or an ordinary one.
bool ext4_valid_inum(super_block* sb, unsigned long ino);
int ext4_map_blocks(handle_t* handle, inode* i, struct ext4_map_blocks* map, int flags);
buffer_head* ext4_bread(handle_t* handle, inode* i, u32 block, int map_flags);
buffer_head* ext4_getblk(handle_t* handle, inode* i, u32 block, int map_flags);
int ext4_get_block(inode* i, sector_t iblock, buffer_head* bh, int create);
// ext4_get_block for buffered data that is not journalled: unwritten runs
// stay unwritten until their data is written back.
int ext4_get_block_buffered(inode* i, sector_t iblock, buffer_head* bh, int create);
// Direct writes: new blocks inside the size come unwritten, converted once
// the data is on the disk; the nolock variant only looks up, under the
// i_data_sem its caller holds.
int ext4_get_block_write(inode* i, sector_t iblock, buffer_head* bh, int create);
int ext4_get_block_write_nolock(inode* i, sector_t iblock, buffer_head* bh, int create);
// Direct I/O (direct_io.cpp): bytes moved, 0 to go through the page cache
// instead, or an error.
ssize_t ext4_direct_IO(int rw, kiocb* iocb, iov_iter* iter, loff_t offset);
int ext4_getattr(vfsmount* mnt, dentry* d, stat_info* st);
void ext4_evict_inode(inode* i);
int ext4_write_inode(inode* i, void* wbc);
void ext4_set_aops(inode* i);
// The release of a page's buffers for every ext4 page table.
int ext4_releasepage(page* p, gfp_t gfp);
// Page invalidation of files whose data the journal never holds.
void ext4_invalidatepage(page* p, unsigned offset, unsigned length);
// Delayed allocation (delalloc.cpp).
extern const address_space_ops ext4_da_aops;
bool ext4_da_applies(const inode* i);
int ext4_da_get_block_prep(inode* i, sector_t iblock, buffer_head* bh, int create);
void ext4_da_update_reserve_space(inode* i, int used);
[[nodiscard]] int ext4_alloc_da_blocks(inode* i);
// Gives back `clusters` reservations that an allocation of delayed blocks
// took but did not use up: its blocks were freed again, or other delayed
// blocks of a cluster it allocated still wait for it.
void ext4_da_restore_reserve_space(inode* i, int clusters);
bool ext4_nonda_switch(super_block* sb);
// Buffered writes into holes allocate unwritten blocks, converted after
// their I/O ("dioread_nolock" on an extent-mapped regular file).
bool ext4_should_dioread_nolock(const inode* i);
// Maps a page's buffer to a block of an unwritten run: written back
// through an I/O end that converts the run after the data.
void ext4_map_unwritten_buffer(inode* i, buffer_head* bh, u64 pblk);
// Writeback of mapped data pages through the page-I/O layer.
int ext4_writepage_io(page* p, wb_control* wbc);
int ext4_writepages_io(address_space* mapping, wb_control* wbc);
int ext4_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                     void** fsdata);
int ext4_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p, void* fsdata);
int ext4_readpage(file* f, page* p);
int ext4_readpages(file* f, address_space* mapping, list_link* pages, unsigned nr_pages);
sector_t ext4_bmap(address_space* mapping, sector_t block);
void ext4_truncate_failed_write(inode* i);
bool ext4_inode_is_fast_symlink(inode* i);

// Extents (extents.cpp) and the indirect map (indirect.cpp).
int ext4_ext_check_inode(inode* i);
int ext4_ext_map_blocks(handle_t* handle, inode* i, struct ext4_map_blocks* map, int flags);
// Nonzero when a delayed block lies in [first, last], or in lblk's cluster.
int ext4_find_delalloc_range(inode* i, u32 first, u32 last);
int ext4_find_delalloc_cluster(inode* i, u32 lblk);
// Makes the unwritten runs under bytes [offset, offset + len) written,
// once their data is on the disk. handle: a reserved handle to start and
// use for all of it (consumed), or null for handles of its own.
__must_check int ext4_convert_unwritten_extents(handle_t* handle, inode* i, loff_t offset, ssize_t len);
// Whether the file has a block in lblk's cluster: 1, 0 or a lookup error
// (extent files; caller holds i_data_sem).
int ext4_clu_mapped(inode* i, u32 lblk);
// Reads and checks every block of the file's extent tree, its leaves'
// runs going into the status cache.
__must_check int ext4_ext_precache(inode* i);
// Reports the runs of blocks [block, end) of an extent-mapped file to a
// FIEMAP request.
int ext4_fill_fiemap_extents(inode* i, struct fiemap_info* info, u32 block, u64 end);
int ext4_ind_check_inode(inode* i);
int ext4_ind_map_blocks(handle_t* handle, inode* i, struct ext4_map_blocks* map, int flags);
// Journal credits of mapping: the index blocks `runs` runs of an extent
// file touch, and those `blocks` contiguous blocks of a block-mapped one
// touch; the whole estimate for `blocks` logical blocks in `runs` runs.
int ext4_ext_index_trans_blocks(inode* i, int runs);
int ext4_ind_trans_blocks(inode* i, int blocks);
int ext4_meta_trans_blocks(inode* i, int blocks, int runs);
// Credits of mapping one run of `blocks` blocks, and of writing one page.
int ext4_chunk_trans_blocks(inode* i, int blocks);
int ext4_writepage_trans_blocks(inode* i);

// The directory hash (hash.cpp).
int ext4fs_dirhash(const char* name, int len, ext4_hash_request* hinfo);

// Directories (namei.cpp, dir.cpp).
int __ext4_check_dir_entry(const char* function, unsigned line, inode* dir, file* f, ext4_dirent* de,
                           buffer_head* bh, char* buf, int size, unsigned offset);
// Every entry of size bytes at buf whole and inside them: 0, or -EIO
// (reported) at the first that is not.
int ext4_check_all_de(inode* dir, buffer_head* bh, char* buf, unsigned size);
#define ext4_check_dir_entry(dir, f, de, bh, buf, size, offset) \
    __ext4_check_dir_entry(__func__, __LINE__, dir, f, de, bh, buf, size, offset)
buffer_head* __ext4_read_dirblock(inode* dir, u32 block, dir_block_kind type, unsigned line);
#define ext4_read_dirblock(dir, block, type) __ext4_read_dirblock(dir, block, type, __LINE__)
bool ext4_dirent_csum_verify(inode* dir, ext4_dirent* dirent);
bool ext4_dx_csum_verify(inode* dir, ext4_dirent* dirent);
int ext4_htree_fill_tree(file* dir_file, u32 start_hash, u32 start_minor_hash, u32* next_hash);
int ext4_htree_store_dirent(file* dir_file, u32 hash, u32 minor_hash, ext4_dirent* dirent);
void ext4_htree_free_dir_info(void* info);
extern const u8 ext4_filetype_table[8];
static inline unsigned get_dtype(super_block* sb, unsigned filetype) {
    if (!ext4_has_incompat(sb, INCOMPAT_FILETYPE) || filetype >= 8) return DT_UNKNOWN;
    return ext4_filetype_table[filetype];
}

// Operation tables.
extern const inode_operations ext4_dir_inode_operations;
extern const inode_operations ext4_special_inode_operations;
extern const inode_operations ext4_file_inode_operations;
extern const inode_operations ext4_symlink_inode_operations;
extern const inode_operations ext4_fast_symlink_inode_operations;
extern const file_operations ext4_dir_operations;
extern const file_operations ext4_file_operations;
extern const export_operations ext4_export_ops;
buffer_head* ext4_find_entry(inode* dir, const qstr* d_name, ext4_dirent** res_dir);

// ---- the journal glue (ext4_jbd2.cpp) ----

// Handle types, by use.
enum : int {
    EXT4_HT_MISC = 0, EXT4_HT_INODE = 1, EXT4_HT_WRITE_PAGE = 2, EXT4_HT_MAP_BLOCKS = 3, EXT4_HT_DIR = 4,
    EXT4_HT_TRUNCATE = 5, EXT4_HT_QUOTA = 6, EXT4_HT_RESIZE = 7, EXT4_HT_MIGRATE = 8, EXT4_HT_MOVE_EXTENTS = 9,
    EXT4_HT_XATTR = 10, EXT4_HT_EXT_CONVERT = 11,
};
static inline bool ext4_handle_valid(const handle_t* h) { return reinterpret_cast<unsigned long>(h) >= 4096; }
// Blocks freed from a synchronous file (or on a synchronous mount) are
// committed before the call that freed them returns.
static inline void ext4_handle_sync_for(handle_t* h, const inode* i) {
    if (IS_SYNC(i) && ext4_handle_valid(h)) h->wants_sync = 1;
}
handle_t* __ext4_journal_start_sb(super_block* sb, unsigned line, int type, int credits, int rsv_credits);
__must_check int __ext4_journal_start_reserved(handle_t* handle, unsigned line, int type);
#define ext4_journal_start_reserved(handle, type) __ext4_journal_start_reserved(handle, __LINE__, type)
// What starting a handle would answer (0 or -EROFS), for the write paths
// that start none: once the volume or its journal has aborted, no write
// may be taken that cannot reach the disk.
int __ext4_journal_check_start(super_block* sb, unsigned line);
int __ext4_journal_stop(const char* where, unsigned line, handle_t* handle);
int __ext4_journal_get_write_access(const char* where, unsigned line, handle_t* handle, buffer_head* bh);
int __ext4_journal_get_create_access(const char* where, unsigned line, handle_t* handle, buffer_head* bh);
int __ext4_forget(const char* where, unsigned line, handle_t* handle, int is_metadata, inode* i, buffer_head* bh,
                  u64 blocknr);
int __ext4_handle_dirty_metadata(const char* where, unsigned line, handle_t* handle, inode* i, buffer_head* bh);
int __ext4_handle_dirty_super(const char* where, unsigned line, handle_t* handle, super_block* sb);
int ext4_force_commit(super_block* sb);
// The journal's commit-done callback: the runs the transaction freed may
// be allocated again.
void ext4_journal_commit_callback(jbd2_journal* j, jbd2_transaction* t);
int ext4_jbd2_file_inode(handle_t* handle, inode* i);
void ext4_release_jinode(inode* i);
// Whether the inode's data goes through the journal: everything but
// regular files, all files under data=journal, and files flagged for it
// (without delayed allocation).
bool ext4_should_journal_data(const inode* i);
// Lets the journal write home and drop every block it still holds of an
// inode whose data it carried, before that inode's pages are dropped.
__must_check int ext4_jdata_release(inode* i);
// Switches an inode's data journalling on or off (the file's flag).
__must_check int ext4_change_inode_journal_flag(inode* i, bool on);

// ---- multiple-mount protection (mmp.cpp) ----
// Claims the volume's protection block and starts its updater: 0, or 1
// when the mount must fail (the reasons logged).
int ext4_multi_mount_protect(super_block* sb, u64 mmp_block);
// Stops the updater, which marks the block clean when it still runs.
void ext4_stop_mmpd(super_block* sb);

// ---- the journal at mount (journal_load.cpp) ----
__must_check int ext4_load_journal(super_block* sb, ext4_disk_super* es);
void ext4_init_journal_params(super_block* sb, jbd2_journal* j);
// Gives back the journal's own device (synced and dropped from the cache).
void ext4_put_journal_bdev(super_block* sb);
void ext4_clear_journal_err(super_block* sb, ext4_disk_super* es);
void ext4_mark_recovery_complete(super_block* sb, ext4_disk_super* es);
__must_check int ext4_set_journal_features(super_block* sb);
#define ext4_journal_start_sb(sb, type, credits) __ext4_journal_start_sb(sb, __LINE__, type, credits, 0)
#define ext4_journal_start(i, type, credits) __ext4_journal_start_sb((i)->i_sb, __LINE__, type, credits, 0)
#define ext4_journal_check_start(sb) __ext4_journal_check_start(sb, __LINE__)
#define ext4_journal_stop(handle) __ext4_journal_stop(__func__, __LINE__, handle)
#define ext4_journal_get_write_access(handle, bh) __ext4_journal_get_write_access(__func__, __LINE__, handle, bh)
#define ext4_journal_get_create_access(handle, bh) __ext4_journal_get_create_access(__func__, __LINE__, handle, bh)
#define ext4_forget(handle, meta, i, bh, block) __ext4_forget(__func__, __LINE__, handle, meta, i, bh, block)
#define ext4_handle_dirty_metadata(handle, i, bh) __ext4_handle_dirty_metadata(__func__, __LINE__, handle, i, bh)
#define ext4_handle_dirty_super(handle, sb) __ext4_handle_dirty_super(__func__, __LINE__, handle, sb)

// ---- bitmaps and allocation (balloc.cpp, mballoc.cpp, ialloc.cpp) ----

constexpr buf_state BUF_BITMAP_VALID = static_cast<buf_state>(BUF_JOURNAL_END + 1);

// Allocation-request flags.
constexpr unsigned ALLOC_HINT_MERGE = 0x0001, ALLOC_HINT_RESERVED = 0x0002, ALLOC_HINT_METADATA = 0x0004,
                   ALLOC_HINT_FIRST = 0x0008, ALLOC_HINT_BEST = 0x0010, ALLOC_HINT_DATA = 0x0020,
                   ALLOC_HINT_NOPREALLOC = 0x0040, ALLOC_HINT_GROUP_ALLOC = 0x0080, ALLOC_HINT_GOAL_ONLY = 0x0100,
                   ALLOC_HINT_TRY_GOAL = 0x0200, ALLOC_DELALLOC_RESERVED = 0x0400, ALLOC_STREAM_ALLOC = 0x0800,
                   ALLOC_USE_ROOT_BLOCKS = 0x1000, ALLOC_USE_RESERVED = 0x2000;
// Freeing flags.
constexpr int FREE_BLOCKS_METADATA = 0x0001, FREE_BLOCKS_FORGET = 0x0002, FREE_BLOCKS_VALIDATED = 0x0004,
              FREE_BLOCKS_NO_QUOT_UPDATE = 0x0008, FREE_BLOCKS_NOFREE_FIRST_CLUSTER = 0x0010,
              FREE_BLOCKS_NOFREE_LAST_CLUSTER = 0x0020;
// A directory's or symbolic link's blocks are metadata to the journal:
// freeing them revokes them, and their cached copies are forgotten so
// that no checkpoint writes them over the blocks' next use. A file whose
// data the log may still hold (written since the log last went home) has
// its freed blocks forgotten too (revoked unless every file's data passes
// through the journal), or a replay could write a logged copy over the
// next owner's data.
static inline int ext4_data_free_flags(const inode* i) {
    if (S_ISDIR(i->i_mode) || S_ISLNK(i->i_mode)) return FREE_BLOCKS_METADATA | FREE_BLOCKS_FORGET;
    return ext4_should_journal_data(i) && ext4_test_inode_state(i, IST_JDATA) ? FREE_BLOCKS_FORGET : 0;
}

struct ext4_alloc_request {
    inode* owner;  // the file the blocks are for
    unsigned len;
    u32 logical;
    u32 lleft, lright;
    u64 goal;
    u64 pleft, pright;
    unsigned flags;
};

// The allocator's record of a group, or none before the allocator is set up.
static inline ext4_groupinfo* ext4_get_group_info(super_block* sb, u32 group) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    rcu_read_lock();
    ext4_groupinfo*** table = rcu_dereference(sbi->s_group_info);
    ext4_groupinfo** meta = table ? table[group >> sbi->s_desc_per_block_bits] : nullptr;
    ext4_groupinfo* grp = meta ? meta[group & (sbi->s_desc_per_block - 1)] : nullptr;
    rcu_read_unlock();
    return grp;
}

// The allocator reads the contention gauge to tell a busy volume: a lock
// taken at once lowers it, a lock waited for raises it (within 0 to 8).
static inline void ext4_group_lock(super_block* sb, u32 group) {
    ext4_volume_info* sbi = EXT4_SB(sb);
    spinlock* l = &sbi->s_group_locks[group % 8];
    if (spin_trylock(l)) {
        atomic_add_unless(&sbi->s_lock_busy, -1, 0);
        return;
    }
    atomic_add_unless(&sbi->s_lock_busy, 1, 8);
    spin_lock(l);
}
static inline void ext4_group_unlock(super_block* sb, u32 group) {
    spin_unlock(&EXT4_SB(sb)->s_group_locks[group % 8]);
}
u32 ext4_get_group_number(super_block* sb, u64 block);
void ext4_get_group_no_and_offset(super_block* sb, u64 block, u32* group, u32* offset);
static inline u64 ext4_group_first_block_no(super_block* sb, u32 group) {
    return static_cast<u64>(group) * EXT4_SB(sb)->s_blocks_per_group + EXT4_SB(sb)->s_es->s_first_data_block;
}
bool ext4_bg_has_super(super_block* sb, u32 group);
u32 ext4_bg_num_gdb(super_block* sb, u32 group);
u32 ext4_free_clusters_after_init(super_block* sb, u32 group, ext4_group_desc* gdp);
buffer_head* ext4_read_block_bitmap(super_block* sb, u32 group);
// The group's inode bitmap is unusable: its free inodes leave the count once.
void ext4_mark_ibitmap_corrupt(super_block* sb, u32 group, ext4_group_desc* gdp);
// Marks a group's block bitmap unusable and its free clusters gone from the
// volume's count, once.
void ext4_mark_bbitmap_corrupt(super_block* sb, u32 group);
buffer_head* ext4_read_inode_bitmap(super_block* sb, u32 group);
// True with the buffer locked when its bitmap must still be built or read;
// false when it holds a valid bitmap already.
bool ext4_bitmap_lock_for_fill(buffer_head* bh);
// Reads the locked buffer unless up to date (unlocking it); false on an
// I/O error.
bool ext4_bitmap_read_locked(buffer_head* bh);
void ext4_block_bitmap_csum_set(super_block* sb, u32 group, ext4_group_desc* gdp, buffer_head* bh);
bool ext4_block_bitmap_csum_verify(super_block* sb, u32 group, ext4_group_desc* gdp, buffer_head* bh);
void ext4_inode_bitmap_csum_set(super_block* sb, u32 group, ext4_group_desc* gdp, buffer_head* bh, unsigned sz);
bool ext4_inode_bitmap_csum_verify(super_block* sb, u32 group, ext4_group_desc* gdp, buffer_head* bh, unsigned sz);
void ext4_group_desc_csum_set(super_block* sb, u32 group, ext4_group_desc* gdp);
void ext4_mark_bitmap_end(int start_bit, int end_bit, char* bitmap);
u32 ext4_count_free(const char* bitmap, unsigned numchars);
u64 ext4_count_free_clusters(super_block* sb);
u64 ext4_count_free_inodes(super_block* sb);
bool ext4_has_free_clusters(ext4_volume_info* sbi, s64 nclusters, unsigned flags);
int ext4_claim_free_clusters(ext4_volume_info* sbi, s64 nclusters, unsigned flags);
int ext4_should_retry_alloc(super_block* sb, int* retries);
u64 ext4_inode_to_goal_block(inode* i);
u64 ext4_new_meta_blocks(handle_t* handle, inode* i, u64 goal, unsigned flags, unsigned* count, int* errp);
// The setters write the high half only where the descriptor has one.
void ext4_block_bitmap_set(super_block* sb, ext4_group_desc* bg, u64 blk);
void ext4_inode_bitmap_set(super_block* sb, ext4_group_desc* bg, u64 blk);
void ext4_inode_table_set(super_block* sb, ext4_group_desc* bg, u64 blk);
void ext4_free_group_clusters_set(super_block* sb, ext4_group_desc* bg, u32 count);
void ext4_free_inodes_set(super_block* sb, ext4_group_desc* bg, u32 count);
void ext4_used_dirs_set(super_block* sb, ext4_group_desc* bg, u32 count);
void ext4_itable_unused_set(super_block* sb, ext4_group_desc* bg, u32 count);
u64 ext4_mb_new_blocks(handle_t* handle, ext4_alloc_request* ar, int* errp);
void ext4_free_blocks(handle_t* handle, inode* i, buffer_head* bh, u64 block, unsigned long count, int flags);
// A group's counts, buddy and checksums after `cleared` bits of its block
// bitmap in [off, off + count) were cleared (the caller holds the group
// lock).
void ext4_mb_account_freed(super_block* sb, u32 group, ext4_group_desc* gdp, buffer_head* bitmap_bh, u32 off,
                           u32 count, u32 cleared);
int ext4_mb_init(super_block* sb);
// Gives the file's preallocated space back (truncate, release, eviction).
void ext4_discard_preallocations(inode* i);
void ext4_mb_release(super_block* sb);
// The allocator's tunables at their defaults (at mount).
void ext4_mb_set_defaults(super_block* sb);
// Grows the table of per-group records to hold `groups` groups, and
// creates the record of one group from its descriptor; 0 or -ENOMEM. Used
// at mount and when groups are added.
int ext4_mb_alloc_groupinfo(super_block* sb, u32 groups);
// The slab cache of group records for a block size, shared by every
// volume of that size: 0, -EINVAL (no such size) or -ENOMEM.
int ext4_groupinfo_create_slab(size_t blocksize);
int ext4_mb_add_groupinfo(super_block* sb, u32 group, ext4_group_desc* gdp);
struct fstrim_range {
    u64 start, len, minlen;
};
int ext4_trim_fs(super_block* sb, fstrim_range* range);
// Online resize (resize.cpp).
__must_check int ext4_resize_begin(super_block* sb);
void ext4_resize_end(super_block* sb);
__must_check int ext4_group_extend(super_block* sb, ext4_disk_super* es, u64 n);
__must_check int ext4_group_extend_no_check(super_block* sb, u64 o, u32 add);
__must_check int ext4_resize_fs(super_block* sb, u64 n);
// The group-add request as user space passes it.
struct ext4_new_group_record {
    u32 group;
    u32 pad;
    u64 block_bitmap;
    u64 inode_bitmap;
    u64 inode_table;
    u32 blocks_count;
    u16 reserved_blocks;
    u16 unused;
};
static_assert(sizeof(ext4_new_group_record) == 40);
static_assert(__builtin_offsetof(ext4_new_group_record, blocks_count) == 32);
__must_check int ext4_group_add(super_block* sb, const ext4_new_group_record* req);
// ---- flexible-group totals (flex_groups.cpp) ----
struct ext4_flex_group_totals {
    atomic64_t free_clusters;
    atomic_t free_inodes;
    atomic_t used_dirs;
};
// Room for the totals of groups 0 .. n - 1 (mount, resize): 0 or -ENOMEM.
__must_check int ext4_alloc_flex_bg_array(super_block* sb, u32 n);
// The totals summed from the group descriptors at mount: 0 or -ENOMEM.
__must_check int ext4_fill_flex_info(super_block* sb);
void ext4_free_flex_groups(super_block* sb);
// Adds to the totals of group g's flexible group (nothing without them).
void ext4_flex_totals_add(super_block* sb, u32 g, s64 clusters, int inodes, int dirs);
// Reads flexible group f's totals: false when the volume keeps none.
bool ext4_flex_totals_get(super_block* sb, u32 f, u64* clusters, u32* inodes, u32* dirs);

// The clusters statfs leaves out of the volume's size: the groups'
// metadata and an internal journal. 0 or -ENOMEM.
__must_check int ext4_calculate_overhead(super_block* sb);
long ext4_ioctl(file* f, unsigned int cmd, unsigned long arg);
// /sys/fs/ext4 and its feature files, /proc/fs/ext4 (sysfs.cpp).
void ext4_init_sysfs();
extern proc_dir_entry* ext4_proc_root;
// The volume's /proc directory with its "options" file, made early in a
// mount and removed last; the object under /sys/fs/ext4, added once the
// mount is complete and removed (waiting out every attribute call) at
// unmount.
void ext4_register_proc(super_block* sb);
void ext4_unregister_proc(super_block* sb);
// The options in force, each after a separator: "," against the defaults
// for the mount table, or every one after a newline for the "options"
// file (super.cpp).
struct seq_file;
void ext4_render_options(seq_file* m, super_block* sb, bool file);
__must_check int ext4_register_sysfs(super_block* sb);
void ext4_unregister_sysfs(super_block* sb);
// Kilobytes written to the device since mount (0 without statistics).
u64 ext4_session_write_kbytes(super_block* sb);
// The "mb_groups" file in the volume's /proc directory (mballoc.cpp).
void ext4_mb_proc_add(super_block* sb);
void ext4_mb_proc_remove(super_block* sb);
// Lazy inode-table zeroing (lazyinit.cpp): the first group whose table is
// not zeroed (the group count when none), and the volume's request to the
// shared thread.
u32 ext4_first_unzeroed_group(super_block* sb);
__must_check int ext4_register_li_request(super_block* sb, u32 first_not_zeroed);
void ext4_unregister_li_request(super_block* sb);
// Zeroes the unused part of a group's inode table: 0, 1 when the volume is
// read-only or the group inconsistent, or an error.
int ext4_init_inode_table(super_block* sb, u32 group, bool barrier);

// Inodes (ialloc.cpp).
inode* __ext4_new_inode(handle_t* handle, inode* dir, u16 mode, const qstr* name, u32 goal, int handle_type);
#define ext4_new_inode(handle, dir, mode, name, goal) __ext4_new_inode(handle, dir, mode, name, goal, 0)
void ext4_free_inode(handle_t* handle, inode* i);
unsigned long ext4_get_inode_generation(super_block* sb);
// With metadata checksums: the inode's checksum seed from its number and
// generation (set again whenever the generation changes).
void ext4_inode_csum_seed_set(inode* i);

// ---- writing inodes and files (inode.cpp, truncate) ----

constexpr int GET_BLOCKS_CREATE = 0x0001, GET_BLOCKS_UNWRIT_EXT = 0x0002, GET_BLOCKS_CREATE_UNWRIT_EXT = 0x0003,
              GET_BLOCKS_PRE_IO = 0x0008, GET_BLOCKS_CONVERT = 0x0010, GET_BLOCKS_METADATA_NOFAIL = 0x0020,
              GET_BLOCKS_NO_NORMALIZE = 0x0040, GET_BLOCKS_KEEP_SIZE = 0x0080, GET_BLOCKS_CONVERT_UNWRITTEN = 0x0100,
              GET_BLOCKS_ZERO = 0x0200, GET_BLOCKS_DELALLOC_RESERVE = 0x0400;
// A lookup under i_data_sem that the caller holds already.
constexpr int GET_BLOCKS_NO_LOCK = 0x0800;

int ext4_mark_iloc_dirty(handle_t* handle, inode* i, ext4_iloc* iloc);
int ext4_reserve_inode_write(handle_t* handle, inode* i, ext4_iloc* iloc);
int ext4_mark_inode_dirty(handle_t* handle, inode* i);
void ext4_dirty_inode(inode* i, int flags);
int ext4_setattr(dentry* d, iattr* attr);
// Frees the blocks past the size; a failure is reported as a volume
// error and returned.
__must_check int ext4_truncate(inode* i);
int ext4_punch_hole(inode* i, loff_t offset, loff_t length);
// Zeroes the parts of blocks that bytes [from, to) cover partly.
int ext4_zero_partial_blocks(handle_t* handle, inode* i, loff_t from, loff_t to);
void ext4_inode_csum_set(inode* i, ext4_disk_inode* raw, ext4_incore_inode* ei);
void ext4_set_inode_flags(inode* i);
int ext4_inode_blocks_set(handle_t* handle, ext4_disk_inode* raw, ext4_incore_inode* ei);
static inline void ext4_update_i_disksize(inode* i, loff_t newsize) {
    if (newsize > EXT4_I(i)->i_disksize) EXT4_I(i)->i_disksize = newsize;
}
static inline void ext4_clear_inode_state(inode* i, unsigned bit) { clear_bit(bit, &EXT4_I(i)->i_state_flags); }
// Holds off direct I/O that does not take the inode's lock and waits for
// what is in flight; the caller clears IST_DIOREAD_LOCK when done.
static inline void hold_off_dio(inode* i) {
    set_bit(IST_DIOREAD_LOCK, &EXT4_I(i)->i_state_flags);
    smp_mb();
    inode_dio_wait(i);
}
static inline bool ext4_test_and_clear_inode_state(inode* i, unsigned bit) {
    return test_and_clear_bit(bit, &EXT4_I(i)->i_state_flags);
}
static inline void ext4_set_inode_flag(inode* i, u32 f) { EXT4_I(i)->i_flags |= f; }
static inline void ext4_clear_inode_flag(inode* i, u32 f) { EXT4_I(i)->i_flags &= ~f; }
static inline timespec ext4_current_time(inode* i) { return current_fs_time(i->i_sb); }

// Extents and the indirect map, writing half.
int ext4_ext_tree_init(handle_t* handle, inode* i);
int ext4_ext_truncate(handle_t* handle, inode* i);
int ext4_ext_remove_space(inode* i, u32 start, u32 end);
int ext4_ext_remove_mapping(handle_t* handle, inode* i, u32 start, u32 end);
// Exchanges the blocks behind [b1, b1 + len) of i1 and [b2, b2 + len) of
// i2, both mapped whole; i2's range becomes unwritten when asked. Both
// i_data_sem held for writing.
__must_check int ext4_ext_swap_runs(handle_t* handle, inode* i1, inode* i2, u32 b1, u32 b2, u32 len, bool mark_unwritten);
// Moves every run at or after block `start` down by `shift` blocks;
// -EINVAL when that would reach into the run before them. i_data_sem held
// for writing.
int ext4_ext_shift_extents(handle_t* handle, inode* i, u32 start, u32 shift);
// Frees blocks first .. kept - 1 and moves the runs from `kept` on down to
// `first`. i_data_sem held for writing.
int ext4_ext_collapse(handle_t* handle, inode* i, u32 first, u32 kept);
// Credits a removal asks for at a time: the file's blocks (2 to 64) and
// the bitmaps, descriptors and records around them.
int ext4_blocks_for_truncate(inode* i);
// Commits the removal's work so far and goes on in a new transaction of
// `credits`; i_data_sem (held for writing) is let go meanwhile, so the
// caller looks its map up again after.
__must_check int ext4_truncate_restart_trans(handle_t* handle, inode* i, int credits);
int ext4_ind_truncate(handle_t* handle, inode* i);
int ext4_ind_remove_space(handle_t* handle, inode* i, u32 start, u32 end);
int ext4_fiemap(inode* i, struct fiemap_info* info, u64 start, u64 len);
// Maps len blocks from lblk to the run at pblk (which must not overlap the
// map), merged with its neighbours where they continue it.
__must_check int ext4_ext_insert_run(handle_t* handle, inode* i, u32 lblk, u64 pblk, unsigned len, bool unwritten);
// The root's one run (len 0 for an empty tree); EOPNOTSUPP for a deeper
// tree, more runs, or one longer than 12 blocks or unwritten.
__must_check int ext4_ext_root_single_run(inode* i, u32* lblk, u64* pblk, u32* len);
// Re-stamps the checksums of the tree's blocks for i, their new owner.
__must_check int ext4_ext_restamp_tree(handle_t* handle, inode* i);
// Switching between the indirect map and extents (migrate.cpp), with the
// inode's lock held.
__must_check int ext4_ext_migrate(inode* i);
__must_check int ext4_ind_migrate(inode* i);

// Online defragmentation (move_extent.cpp). Both inodes' i_data_sem for
// writing, the lower address first.
void ext4_double_down_write_data_sem(inode* a, inode* b);
void ext4_double_up_write_data_sem(inode* a, inode* b);
// Exchanges the runs behind [b1, b1 + count) of i1 and [b2, b2 + count) of
// i2 (holes skipped in step); i2's exchanged runs become unwritten when
// mark_unwritten is set. The blocks exchanged; *err the first error.
u32 ext4_swap_extents(handle_t* handle, inode* i1, inode* i2, u32 b1, u32 b2, u32 count, int mark_unwritten,
                      int* err);
int ext4_move_extents(file* o_filp, file* d_filp, u64 orig_blk, u64 donor_blk, u64 len, u64* moved_len);

// The orphan list (namei.cpp).
int ext4_orphan_add(handle_t* handle, inode* i);
int ext4_orphan_del(handle_t* handle, inode* i);
void ext4_orphan_forget(inode* i);
bool ext4_orphan_cleanup(super_block* sb, ext4_disk_super* es);
inode* ext4_orphan_get(super_block* sb, unsigned long ino);
bool ext4_can_truncate(inode* i);
// Whether the volume's features allow it mounted read-only (or writable).
bool ext4_feature_set_ok(super_block* sb, bool readonly);
