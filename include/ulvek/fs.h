// The file layer's shared records: inodes, page-cache mappings, open files,
// super blocks, file-system types and their operation tables.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/dcache.h>
#include <ulvek/errno.h>
#include <ulvek/kdev_t.h>
#include <ulvek/ktime.h>
#include <ulvek/list.h>
#include <ulvek/list_lru.h>
#include <ulvek/mutex.h>
#include <ulvek/path.h>
#include <ulvek/percpu_counter.h>
#include <ulvek/radix-tree.h>
#include <ulvek/rbtree.h>
#include <ulvek/rcupdate.h>
#include <ulvek/rwsem.h>
#include <ulvek/seqlock.h>
#include <ulvek/spinlock.h>
#include <ulvek/stat.h>
#include <ulvek/swap.h>
#include <ulvek/timekeeping.h>
#include <ulvek/types.h>
#include <ulvek/uio.h>
#include <ulvek/wait.h>
#include <uapi/ulvek/fcntl.h>
#include <uapi/ulvek/mount.h>

struct page;
struct vm_area_struct;
struct file;
struct inode;
struct super_block;
struct fs_type;
struct vfsmount;
struct seq_file;
struct poll_wait_table;
struct pipe_info;
struct cred;
struct cdev;
struct kstatfs;
struct file_lock;
struct file_lock_ctx;
struct posix_acl;
struct xattr_handler;
struct export_operations;
struct shrink_request;

constexpr unsigned PAGE_CACHE_SHIFT = 12;
constexpr unsigned long PAGE_CACHE_SIZE = 1UL << PAGE_CACHE_SHIFT;
constexpr unsigned long PAGE_CACHE_MASK = ~(PAGE_CACHE_SIZE - 1);

constexpr unsigned PATH_MAX = 4096;
constexpr unsigned NAME_MAX = 255;
constexpr loff_t MAX_NON_LFS = 0x7fffffff;
constexpr loff_t MAX_LFS_FILESIZE = (static_cast<loff_t>(PAGE_CACHE_SIZE) << 31) - 1;
constexpr size_t MAX_RW_COUNT = 0x7ffff000;

// ---- page-cache mappings ----

struct kiocb;
struct address_space;

using sector_t = u64;  // 512-byte sectors

struct wb_control;
struct backing_dev_info;
struct iov_iter;
struct buffer_head;
struct bdev;
struct mtd_device;
struct workqueue;

// How a file system, block device or pseudo file system moves pages to and
// from its storage. Empty slots take the defaults the page cache names.
struct address_space_ops {
    int (*writepage)(page*, wb_control*);
    int (*readpage)(file*, page*);
    int (*writepages)(address_space*, wb_control*);
    int (*set_page_dirty)(page*);
    int (*readpages)(file*, address_space*, list_link* pages, unsigned nr_pages);
    int (*write_begin)(file*, address_space*, loff_t pos, unsigned len, unsigned flags, page** pagep,
                       void** fsdata);
    int (*write_end)(file*, address_space*, loff_t pos, unsigned len, unsigned copied, page* p,
                     void* fsdata);
    sector_t (*bmap)(address_space*, sector_t);
    void (*invalidatepage)(page*, unsigned int offset, unsigned int length);
    int (*releasepage)(page*, gfp_t);
    void (*freepage)(page*);
    ssize_t (*direct_IO)(int rw, kiocb*, iov_iter*, loff_t pos);
    int (*migratepage)(address_space*, page*, page*, int);
    int (*launder_page)(page*);
    int (*is_partially_uptodate)(page*, unsigned long from, unsigned long count);
    void (*is_dirty_writeback)(page*, bool* dirty, bool* writeback);
    int (*error_remove_page)(address_space*, page*);
    int (*swap_activate)(void*, file*, sector_t*);
    void (*swap_deactivate)(file*);
};

struct address_space {
    inode* host;
    radix_tree page_tree;     // index -> page; tags PCTAG_*
    spinlock tree_lock;       // guards: page_tree, nrpages, the tags; taken with interrupts off
    unsigned long nrpages;
    unsigned long nrshadows;
    unsigned long writeback_cursor;  // where the next cyclic writeback starts
    rw_semaphore i_mmap_rwsem;  // guards: i_mmap
    rbtree_root i_mmap;       // areas mapping the file, by page-offset interval (file_node)
    atomic_t i_mmap_writable; // shared areas; negative once writable mappings are denied
    const address_space_ops* a_ops;
    unsigned long flags;      // allocation mask in bits 0-24, MAPPING_* state bits above
    u32 wb_err_seq;           // bumped on every recorded write error; files compare it at fsync
    int wb_err_last;          // the error behind the last bump
    spinlock assoc_lock;      // guards: buffer rings of this mapping's pages, assoc lists (block devices)
    list_link assoc_buffers;  // metadata buffers associated with the inode
    address_space* assoc_mapping;  // block-device mapping owning those buffers
};

// The writable-mapping count: each shared area adds one; a write seal
// makes it negative, and then no shared area may be made.
static inline int mapping_map_writable(address_space* m) {
    for (;;) {
        int c = atomic_read(&m->i_mmap_writable);
        if (c < 0) return -EPERM;
        if (atomic_cmpxchg(&m->i_mmap_writable, c, c + 1) == c) return 0;
    }
}
static inline void mapping_unmap_writable(address_space* m) { atomic_dec(&m->i_mmap_writable); }
// Denies new shared areas while none exists; -EBUSY when one does.
static inline int mapping_deny_writable(address_space* m) {
    for (;;) {
        int c = atomic_read(&m->i_mmap_writable);
        if (c > 0) return -EBUSY;
        if (atomic_cmpxchg(&m->i_mmap_writable, c, c - 1) == c) return 0;
    }
}
static inline void mapping_allow_writable(address_space* m) { atomic_inc(&m->i_mmap_writable); }
static inline bool mapping_writably_mapped(address_space* m) { return atomic_read(&m->i_mmap_writable) > 0; }

// write_begin flags.
constexpr unsigned AOP_FLAG_UNINTERRUPTIBLE = 0x1;  // the source is a kernel or page vector
constexpr unsigned AOP_FLAG_CONT_EXPAND = 0x2;
constexpr unsigned AOP_FLAG_NOFS = 0x4;

// State bits of address_space::flags.
constexpr unsigned MAPPING_EIO = 25;
constexpr unsigned MAPPING_ENOSPC = 26;
constexpr unsigned MAPPING_ALL_LOCKS = 27;
constexpr unsigned MAPPING_UNEVICTABLE = 28;
constexpr unsigned MAPPING_EXITING = 29;
constexpr unsigned long MAPPING_GFP_MASK = 0x1FFFFFF;

// ---- inodes ----

struct inode_operations;
struct file_operations;

struct inode {
    u16 i_mode;
    u16 i_opflags;
    u32 i_uid;
    u32 i_gid;
    u32 i_flags;
    const inode_operations* i_op;
    super_block* i_sb;
    address_space* i_mapping;
    unsigned long i_ino;
    u32 i_nlink;
    dev_t i_rdev;
    loff_t i_size;
    timespec i_atime, i_mtime, i_ctime;
    spinlock i_lock;  // guards: i_state, i_bytes, i_blocks, i_version
    u16 i_bytes;
    u32 i_blkbits;
    u64 i_blocks;
    seqcount i_size_seqcount;
    u32 i_state;
    mutex i_mutex;
    unsigned long dirtied_when;       // jiffies when the inode became dirty
    unsigned long dirtied_time_when;  // jiffies when its timestamps became dirty
    list_link i_wb_list;              // on its backing device's lists; guards: the device's list_lock
    hash_list_link i_hash;
    list_link i_lru;
    list_link i_sb_list;
    union {
        hash_list_head i_dentry;
        rcu_callback i_rcu;
    };
    u64 i_version;
    atomic_t i_count;
    atomic_t i_dio_count;
    atomic_t i_writecount;
    const file_operations* i_fop;
    address_space i_data;
    list_link i_devices;
    union {
        pipe_info* i_pipe;
        cdev* i_cdev;
        bdev* i_bdev;  // a block-device node's record, linked on its bd_inodes; guards: bdev_lock
        char* i_link;  // body of an in-memory symbolic link
    };
    u32 i_generation;
    void* i_private;
    file_lock_ctx* i_flctx;  // set once on the first lock; guards: i_lock
    u32 i_fsnotify_mask;     // OR of the masks of the marks below; guards: i_lock
    list_link i_fsnotify_marks;  // notification marks on this inode; guards: i_lock
    // Cached ACLs: an ACL with a reference, null (none) or ACL_NOT_CACHED;
    // RCU readers read them unlocked. guards: i_lock
    posix_acl* i_acl;
    posix_acl* i_default_acl;
};

constexpr u16 IOP_LOOKUP = 0x2;
constexpr u16 IOP_NOFOLLOW = 0x4;

// i_state.
constexpr u32 I_DIRTY_SYNC = 0x1;
constexpr u32 I_DIRTY_DATASYNC = 0x2;
constexpr u32 I_DIRTY_PAGES = 0x4;
constexpr u32 __I_NEW = 3;
constexpr u32 I_NEW = 1u << __I_NEW;
constexpr u32 I_WILL_FREE = 0x10;
constexpr u32 I_FREEING = 0x20;
constexpr u32 I_CLEAR = 0x40;
constexpr u32 I_SYNC = 0x80;
constexpr u32 I_REFERENCED = 0x100;
constexpr u32 I_LINKABLE = 0x400;
constexpr u32 I_DIRTY_TIME = 0x800;
constexpr u32 I_DIRTY_TIME_EXPIRED = 0x1000;
constexpr unsigned __I_SYNC = 7;
constexpr unsigned __I_DIO_WAKEUP = 9;  // waiters for direct I/O to drain sleep on this bit
constexpr u32 I_DIRTY = I_DIRTY_SYNC | I_DIRTY_DATASYNC | I_DIRTY_PAGES;
constexpr u32 I_DIRTY_ALL = I_DIRTY | I_DIRTY_TIME;

// i_flags.
constexpr u32 S_SYNC = 0x1;
constexpr u32 S_NOATIME = 0x2;
constexpr u32 S_APPEND = 0x4;
constexpr u32 S_IMMUTABLE = 0x8;
constexpr u32 S_DEAD = 0x10;
constexpr u32 S_DIRSYNC = 0x40;
constexpr u32 S_NOCMTIME = 0x80;
constexpr u32 S_SWAPFILE = 0x100;  // an active swap area: its blocks must stay where they are
constexpr u32 S_PRIVATE = 0x200;  // kernel-internal: no security checks
constexpr u32 S_AUTOMOUNT = 0x800;
constexpr u32 S_NOSEC = 0x1000;

// An attribute-change request.
struct iattr {
    u32 ia_valid;
    u16 ia_mode;
    u32 ia_uid;
    u32 ia_gid;
    loff_t ia_size;
    timespec ia_atime, ia_mtime, ia_ctime;
    file* ia_file;
};

constexpr u32 ATTR_MODE = 1u << 0;
constexpr u32 ATTR_UID = 1u << 1;
constexpr u32 ATTR_GID = 1u << 2;
constexpr u32 ATTR_SIZE = 1u << 3;
constexpr u32 ATTR_ATIME = 1u << 4;
constexpr u32 ATTR_MTIME = 1u << 5;
constexpr u32 ATTR_CTIME = 1u << 6;
constexpr u32 ATTR_ATIME_SET = 1u << 7;
constexpr u32 ATTR_MTIME_SET = 1u << 8;
constexpr u32 ATTR_FORCE = 1u << 9;
constexpr u32 ATTR_KILL_SUID = 1u << 11;
constexpr u32 ATTR_KILL_SGID = 1u << 12;
constexpr u32 ATTR_FILE = 1u << 13;
constexpr u32 ATTR_KILL_PRIV = 1u << 14;
constexpr u32 ATTR_OPEN = 1u << 15;
constexpr u32 ATTR_TIMES_SET = 1u << 16;

struct inode_operations {
    dentry* (*lookup)(inode*, dentry*, unsigned int);
    const char* (*follow_link)(dentry*, void** cookie);
    int (*permission)(inode*, int);
    int (*readlink)(dentry*, char*, int);
    void (*put_link)(inode*, void* cookie);
    int (*create)(inode*, dentry*, u16, bool);
    int (*link)(dentry*, inode*, dentry*);
    int (*unlink)(inode*, dentry*);
    int (*symlink)(inode*, dentry*, const char*);
    int (*mkdir)(inode*, dentry*, u16);
    int (*rmdir)(inode*, dentry*);
    int (*mknod)(inode*, dentry*, u16, dev_t);
    int (*rename2)(inode*, dentry*, inode*, dentry*, unsigned int);
    int (*setattr)(dentry*, iattr*);
    int (*getattr)(vfsmount*, dentry*, stat_info*);
    // Looks up, creates and opens a name in one step, directory mutex held:
    // 0 with the file opened (finish_open), 1 with only the dentry found
    // (finish_no_open), or an error. Empty: lookup, then create and open.
    int (*atomic_open)(inode* dir, dentry*, file*, unsigned open_flag, u16 mode, int* opened);
    int (*tmpfile)(inode*, dentry*, u16);
    int (*setxattr)(dentry*, const char*, const void*, size_t, int);
    ssize_t (*getxattr)(dentry*, const char*, void*, size_t);
    ssize_t (*listxattr)(dentry*, char*, size_t);
    int (*removexattr)(dentry*, const char*);
    posix_acl* (*get_acl)(inode*, int);
    int (*set_acl)(inode*, posix_acl*, int);
    int (*fiemap)(inode*, struct fiemap_info*, u64 start, u64 len);
    // Sets the times selected by S_ATIME/S_MTIME/S_CTIME/S_VERSION and
    // dirties the inode; empty: generic_update_time.
    int (*update_time)(inode*, const timespec*, int which);
};

// ---- open files ----

struct readdir_ctx;
using filldir_t = int (*)(readdir_ctx*, const char*, int, loff_t, u64, unsigned);

// What a directory's iterate is handed: the actor and the position.
struct readdir_ctx {
    filldir_t actor;
    loff_t pos;
};

static inline bool dir_emit(readdir_ctx* ctx, const char* name, int len, u64 ino, unsigned type) {
    return ctx->actor(ctx, name, len, ctx->pos, ino, type) == 0;
}
// Emits "." and ".." at positions 0 and 1 (the parent from the file's
// dentry); false when the reader's buffer filled first.
bool dir_emit_dots(file* f, readdir_ctx* ctx);

// Directory-entry types of getdents64.
enum : unsigned { DT_UNKNOWN = 0, DT_FIFO = 1, DT_CHR = 2, DT_DIR = 4, DT_BLK = 6, DT_REG = 8, DT_LNK = 10, DT_SOCK = 12 };

struct file_operations {
    void* owner;
    loff_t (*llseek)(file*, loff_t, int);
    ssize_t (*read)(file*, char*, size_t, loff_t*);
    ssize_t (*write)(file*, const char*, size_t, loff_t*);
    ssize_t (*read_iter)(kiocb*, iov_iter*);
    ssize_t (*write_iter)(kiocb*, iov_iter*);
    int (*iterate)(file*, readdir_ctx*);
    unsigned int (*poll)(file*, poll_wait_table*);
    long (*unlocked_ioctl)(file*, unsigned int, unsigned long);
    int (*mmap)(file*, void* vma);
    int (*open)(inode*, file*);
    int (*flush)(file*, void* owner);
    int (*release)(inode*, file*);
    int (*fsync)(file*, loff_t, loff_t, int datasync);
    int (*fasync)(int, file*, int);
    int (*check_flags)(int);
    ssize_t (*splice_write)(pipe_info*, file*, loff_t*, size_t, unsigned int);
    ssize_t (*splice_read)(file*, loff_t*, pipe_info*, size_t, unsigned int);
    long (*fallocate)(file*, int mode, loff_t offset, loff_t len);
    void (*show_fdinfo)(seq_file*, file*);
    int (*lock)(file*, int, file_lock*);
    int (*flock)(file*, int, file_lock*);
    int (*setlease)(file*, long, file_lock**, void**);
    // The file's mapping was moved by mremap to the given area.
    int (*mremap)(file*, vm_area_struct*);
    // Sends one page's bytes (sockets); the last argument says more follows.
    ssize_t (*sendpage)(file*, page*, int offset, size_t len, loff_t* pos, int more);
    // readv and writev handed over whole, the segments' layout meaning
    // something of its own (one segment a channel of a sound stream).
    ssize_t (*aio_read)(kiocb*, const iovec*, unsigned long nr_segs, loff_t pos);
    ssize_t (*aio_write)(kiocb*, const iovec*, unsigned long nr_segs, loff_t pos);
};

// f_mode.
constexpr u32 FMODE_READ = 0x1;
constexpr u32 FMODE_WRITE = 0x2;
constexpr u32 FMODE_LSEEK = 0x4;
constexpr u32 FMODE_PREAD = 0x8;
constexpr u32 FMODE_PWRITE = 0x10;
constexpr u32 FMODE_EXEC = 0x20;
constexpr u32 FMODE_RANDOM = 0x1000;
constexpr u32 FMODE_UNSIGNED_OFFSET = 0x2000;
constexpr u32 FMODE_PATH = 0x4000;
constexpr u32 FMODE_ATOMIC_POS = 0x8000;
constexpr u32 FMODE_WRITER = 0x10000;
constexpr u32 FMODE_CAN_READ = 0x20000;
constexpr u32 FMODE_CAN_WRITE = 0x40000;
constexpr u32 FMODE_NDELAY = 0x40;
constexpr u32 FMODE_EXCL = 0x80;
constexpr u32 FMODE_WRITE_IOCTL = 0x100;
constexpr u32 FMODE_NONOTIFY = 0x4000000;

// Readahead window of an open file.
struct file_ra_state {
    unsigned long win_start;  // first page of the current window
    unsigned win_size;        // pages in the window
    unsigned win_async;       // lookahead pages at the window's end; the first is marked
    unsigned max_pages;       // readahead limit; 0 disables readahead
    unsigned mmap_misses;     // fault-time misses
    loff_t last_pos;          // byte just after the previous read; -1 when none
};

// Who gets a file's I/O signals: a counted reference to a process, a
// process group or (type PIDTYPE_MAX) one thread, so that a number that
// is reused later never redirects them.
struct fown_struct {
    spinlock lock;  // guards: pid, pid_type, uid, euid (taken from interrupts too)
    struct pid* pid;  // counted, or null: none
    int pid_type;   // PIDTYPE_PID, PIDTYPE_PGID or PIDTYPE_MAX (a thread)
    u32 uid, euid;
    int signum;
};

struct file {
    union {
        list_link fu_list;
        rcu_callback fu_rcuhead;
    } f_u;
    path f_path;
    inode* f_inode;
    const file_operations* f_op;
    spinlock f_lock;  // guards: f_flags changes, f_mode after open
    atomic_t f_count;
    u32 f_flags;
    u32 f_mode;
    mutex f_pos_lock;
    loff_t f_pos;
    fown_struct f_owner;
    const cred* f_cred;  // the opener's, one reference for the record's life
    u64 f_version;
    void* private_data;
    address_space* f_mapping;
    file_ra_state f_ra;       // readahead window
    u32 f_wb_err;             // the mapping's error count last reported to this file
    list_link f_ep_links;     // epoll items watching this file; guards: f_lock
    list_link f_tfile_llink;  // on epoll's path-check list; guards: epmutex
};

struct task_struct;

// An I/O request on a file at a position.
struct kiocb {
    file* ki_filp;
    loff_t ki_pos;
    int ki_flags;
    void* ki_private;  // the file system's, for the length of one call
    // A synchronous request that its file completes later (aio_complete):
    // the caller sleeping in wait_on_sync_kiocb, the result, and the mark
    // that it came. guards: the sync-completion lock in fs/aio.cpp
    task_struct* ki_waiter;
    long ki_result;
    bool ki_done;
};

constexpr int IOCB_APPEND = 0x2;

static inline void init_sync_kiocb(kiocb* k, file* f) {
    k->ki_filp = f;
    k->ki_pos = f->f_pos;
    k->ki_flags = (f->f_flags & O_APPEND) ? IOCB_APPEND : 0;
    k->ki_private = nullptr;
    k->ki_waiter = nullptr;
    k->ki_result = 0;
    k->ki_done = false;
}

// ---- file-system types and super blocks ----

struct fs_type {
    const char* name;
    int fs_flags;
    dentry* (*mount)(fs_type*, int, const char*, void*);
    void (*kill_sb)(super_block*);
    void* owner;
    fs_type* next;
    hash_list_head fs_supers;
};

constexpr int FS_REQUIRES_DEV = 1;
constexpr int FS_BINARY_MOUNTDATA = 2;
constexpr int FS_HAS_SUBTYPE = 4;
constexpr int FS_USERNS_MOUNT = 8;
constexpr int FS_USERNS_DEV_MOUNT = 16;
constexpr int FS_RENAME_DOES_D_MOVE = 32768;

// In-memory statfs result.
struct kstatfs {
    long f_type;
    long f_bsize;
    u64 f_blocks, f_bfree, f_bavail, f_files, f_ffree;
    int f_fsid[2];
    long f_namelen;
    long f_frsize;
    long f_flags;
};

struct super_operations {
    inode* (*alloc_inode)(super_block*);
    void (*destroy_inode)(inode*);
    void (*dirty_inode)(inode*, int);
    int (*write_inode)(inode*, void* wbc);
    int (*drop_inode)(inode*);
    void (*evict_inode)(inode*);
    void (*put_super)(super_block*);
    int (*sync_fs)(super_block*, int);
    // A file system's own freeze and thaw in place of the generic ones
    // (the freeze ioctls and block-device freezes).
    int (*freeze_super)(super_block*);
    int (*thaw_super)(super_block*);
    int (*freeze_fs)(super_block*);
    int (*unfreeze_fs)(super_block*);
    int (*statfs)(dentry*, kstatfs*);
    int (*remount_fs)(super_block*, int*, char*);
    void (*umount_begin)(super_block*);
    int (*show_options)(seq_file*, dentry*);
    // The device field and mountinfo's root field, for a file system that
    // knows them better than the name it was mounted with.
    int (*show_devname)(seq_file*, dentry*);
    int (*show_path)(seq_file*, dentry*);
    int (*show_stats)(seq_file*, dentry*);  // the body of a mountstats line
    // Releases a page of the block device the file system is mounted on,
    // whose buffers it may still hold: nonzero when they were freed.
    int (*bdev_try_to_free_page)(super_block*, page*, gfp_t);
    // The file system's own reclaimable objects, for the instance's
    // shrinker beside its dentries and inodes: how many, and free some.
    long (*nr_cached_objects)(super_block*, shrink_request*);
    long (*free_cached_objects)(super_block*, shrink_request*);
};

// s_flags kept by the super block beyond the mount flags.
constexpr u32 MS_BORN = 1u << 29;
constexpr u32 MS_ACTIVE = 1u << 30;
constexpr u32 MS_RMT_MASK = MS_RDONLY | MS_SYNCHRONOUS | MS_MANDLOCK | MS_I_VERSION | MS_LAZYTIME;

// Freeze levels: a writer at level L waits while frozen >= L.
enum : int {
    SB_UNFROZEN = 0,
    SB_FREEZE_WRITE = 1,      // writes through system calls
    SB_FREEZE_PAGEFAULT = 2,  // writes through faults on shared mappings
    SB_FREEZE_FS = 3,         // the file system's own writers
    SB_FREEZE_COMPLETE = 4,   // frozen
};
constexpr int SB_FREEZE_LEVELS = SB_FREEZE_COMPLETE - 1;

struct sb_writers {
    percpu_counter counter[SB_FREEZE_LEVELS];  // writers inside a section, per level
    waitqueue_head wait;                      // the freezer waits here for a level to drain
    int frozen;                               // SB_UNFROZEN .. SB_FREEZE_COMPLETE
    waitqueue_head wait_unfrozen;             // writers wait here while their level is closed
};

struct super_block {
    list_link s_list;
    dev_t s_dev;
    unsigned char s_blocksize_bits;
    unsigned long s_blocksize;
    loff_t s_maxbytes;
    fs_type* s_type;
    const super_operations* s_op;
    u32 s_flags;
    unsigned long s_magic;
    dentry* s_root;
    rw_semaphore s_umount;  // guards: the instance against unmount and remount
    int s_count;            // passive references; guards: sb_lock
    atomic_t s_active;
    list_link s_inodes;     // guards: inode_sb_list_lock
    hash_list_head s_anon;
    list_link s_mounts;     // guards: mount_lock
    hash_list_link s_instances;
    char s_id[32];
    char* s_subtype;  // of a type that takes "type.subtype" names; freed with the record
    void* s_fs_info;
    u32 s_time_gran;
    u32 s_max_links;  // the most links an inode may have; 0: no limit here
    mutex s_vfs_rename_mutex;
    char* s_options;
    const dentry_operations* s_d_op;
    atomic_t s_remove_count;
    int s_readonly_remount;
    list_lru s_dentry_lru;  // the unused dentries; their shrinker walks it under its own lock
    spinlock s_lru_lock;    // guards: s_inode_lru and its count
    list_link s_inode_lru;
    long s_nr_inodes_unused;
    shrinker s_shrink;      // gives the unused dentries and inodes back under memory pressure
    rcu_callback s_rcu;
    backing_dev_info* s_bdi;  // where this file system's dirty pages are written
    bdev* s_bdev;             // the block device mounted, if any
    u32 s_mode;               // the mode s_bdev was opened with
    mtd_device* s_mtd;        // the flash device mounted directly, if any
    workqueue* s_dio_done_wq; // "dio/<id>": direct-I/O completions that need process context; made on first need
    const xattr_handler* const* s_xattr;  // by name prefix, null-terminated; or null
    const export_operations* s_export_op;  // file handles (ulvek/exportfs.h), or null
    sb_writers s_writers;
};

// The kernel copy of a user path name: one 4096-byte "names_cache" object
// with the text inline, or, for a name too long for the inline room, a
// small header whose text fills a whole object.
struct filename {
    const char* name;       // points at iname, or at the separate buffer
    const char* uptr;       // the user's pointer
    int refcnt;
    bool separate;
    char iname[];
};

// Inode helpers.
static inline loff_t i_size_read(const inode* i) {
    loff_t size;
    unsigned seq;
    do {
        seq = read_seqcount_begin(&i->i_size_seqcount);
        size = i->i_size;
    } while (read_seqcount_retry(&i->i_size_seqcount, seq));
    return size;
}
static inline void i_size_write(inode* i, loff_t size) {
    write_seqcount_begin(&i->i_size_seqcount);
    i->i_size = size;
    write_seqcount_end(&i->i_size_seqcount);
}
static inline inode* file_inode(const file* f) { return f->f_inode; }
static inline bool IS_RDONLY(const inode* i) { return i->i_sb->s_flags & MS_RDONLY; }
static inline bool IS_APPEND(const inode* i) { return i->i_flags & S_APPEND; }
static inline bool IS_SYNC(const inode* i) { return (i->i_sb->s_flags & MS_SYNCHRONOUS) || (i->i_flags & S_SYNC); }
static inline bool IS_DIRSYNC(const inode* i) {
    return (i->i_sb->s_flags & (MS_SYNCHRONOUS | MS_DIRSYNC)) || (i->i_flags & (S_SYNC | S_DIRSYNC));
}
static inline bool IS_IMMUTABLE(const inode* i) { return i->i_flags & S_IMMUTABLE; }
static inline bool IS_SWAPFILE(const inode* i) { return i->i_flags & S_SWAPFILE; }
static inline bool IS_DEADDIR(const inode* i) { return i->i_flags & S_DEAD; }
static inline unsigned iminor(const inode* i) { return MINOR(i->i_rdev); }
static inline unsigned imajor(const inode* i) { return MAJOR(i->i_rdev); }
static inline void ihold_nocheck(inode* i) { atomic_inc(&i->i_count); }
static inline bool special_file(u32 mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }
// The low 25 bits of a mapping's flags are its allocation flags; state
// bits (such as the reclaim code's unevictable mark) sit above them.
constexpr unsigned long MAPPING_GFP_BITS = (1UL << 25) - 1;
static inline void mapping_set_gfp_mask(address_space* m, gfp_t mask) {
    m->flags = (m->flags & ~MAPPING_GFP_BITS) | (mask & MAPPING_GFP_BITS);
}
static inline gfp_t mapping_gfp_mask(const address_space* m) { return static_cast<gfp_t>(m->flags & MAPPING_GFP_BITS); }

extern "C" {
// The time now, truncated to what the file system's inodes hold.
timespec current_fs_time(const super_block* sb);

// start-up
void vfs_caches_init_early();
void vfs_caches_init(unsigned long mempages);
void buffer_init();
void nsfs_init();
void proc_root_init();
void files_init(unsigned long mempages);
void names_cache_init();
// /proc/sys/fs/file-nr: open files (refreshed on read), free files (always
// 0) and the limit, which is also /proc/sys/fs/file-max.
struct files_stat_struct {
    unsigned long nr_files;
    unsigned long nr_free_files;
    unsigned long max_files;
};
extern files_stat_struct files_stat;
unsigned long get_nr_files();
unsigned long get_max_files();
struct ctl_table;
int proc_nr_files(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
void mnt_init();
void chrdev_init();
void inode_init();
void inode_init_early();
void dcache_init();

// inodes
inode* new_inode(super_block* sb);
inode* new_inode_pseudo(super_block* sb);
inode* alloc_inode(super_block* sb);
int inode_init_always(super_block* sb, inode* i);
void inode_init_once(inode* i);
void inode_sb_list_add(inode* i);
void __insert_inode_hash(inode* i, unsigned long hashval);
unsigned long iunique(super_block* sb, unsigned long max_reserved);
void __remove_inode_hash(inode* i);
inode* iget_locked(super_block* sb, unsigned long ino);
// By a hash value and the file system's own identity: test finds it, set
// gives a new inode that identity (0, or an error that drops it); a new
// inode comes back I_NEW for the caller to fill and unlock_new_inode.
inode* iget5_locked(super_block* sb, unsigned long hashval, int (*test)(inode*, void*), int (*set)(inode*, void*),
                    void* data);
inode* ilookup(super_block* sb, unsigned long ino);
// Calls match(inode, hashval, data) on the cached inodes of sb in
// hashval's chain, without waiting and without taking references, until
// it returns nonzero. Under the hash lock: match must not sleep.
inode* find_inode_nowait(super_block* sb, unsigned long hashval, int (*match)(inode*, unsigned long, void*), void* data);
// By a hash value of the file system's choosing and its own test.
inode* ilookup5(super_block* sb, unsigned long hashval, int (*test)(inode*, void*), void* data);
// The same without waiting for an inode still being set up (I_NEW).
inode* ilookup5_nowait(super_block* sb, unsigned long hashval, int (*test)(inode*, void*), void* data);
inode* igrab(inode* i);
void ihold(inode* i);
void iput(inode* i);
void unlock_new_inode(inode* i);
void iget_failed(inode* i);
// An inode that cannot be read: every operation (and opening it) gives EIO.
extern const inode_operations bad_inode_ops;
void make_bad_inode(inode* i);
bool is_bad_inode(const inode* i);
// Replaces the i_flags bits under mask atomically.
void inode_set_flags(inode* i, u32 flags, u32 mask);
void clear_inode(inode* i);
void evict_inodes(super_block* sb);
// Evicts every unused inode (dirty ones only with kill_dirty); 1 if some
// inode was busy.
int invalidate_inodes(super_block* sb, bool kill_dirty);
long prune_icache_sb(super_block* sb, unsigned long nr_to_scan);
int generic_delete_inode(inode* i);
int generic_drop_inode(inode* i);
// Waits until no direct I/O is in flight on the inode (before truncating
// the blocks it may be using); inode_dio_done ends one.
void inode_dio_wait(inode* i);
void inode_dio_done(inode* i);
unsigned int get_next_ino();
void set_nlink(inode* i, unsigned int nlink);
void inc_nlink(inode* i);
void drop_nlink(inode* i);
void clear_nlink(inode* i);
void inode_init_owner(inode* i, const inode* dir, u16 mode);
void init_special_inode(inode* i, u16 mode, dev_t rdev);
void __mark_inode_dirty(inode* i, int flags);
void touch_atime(const path* p);
int file_update_time(file* f);
// Which times an update sets.
constexpr int S_ATIME = 0x1, S_MTIME = 0x2, S_CTIME = 0x4, S_VERSION = 0x8;
int generic_update_time(inode* i, const timespec* time, int which);
// The ATTR_KILL_S*ID bits a write by the caller must apply, or 0.
int should_remove_suid(dentry* d);
int file_remove_suid(file* f);
long inode_stat_nr_inodes();
long inode_stat_nr_unused();
unsigned long get_nr_inodes();
unsigned long get_nr_dirty_inodes();
// Whether writes to the inode must reach the disk before they return.
bool inode_needs_sync(const inode* i);
// /proc/sys/fs/inode-nr (the first two words) and inode-state (all seven):
// allocated and unused inodes, then zeros.
struct inodes_stat_t {
    unsigned long nr_inodes;
    unsigned long nr_unused;
    unsigned long dummy[5];
};
extern inodes_stat_t inodes_stat;
int proc_nr_inodes(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
int drop_caches_sysctl_handler(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
extern int sysctl_drop_caches;
// fs.protected_symlinks and fs.protected_hardlinks (0 or 1, off by default).
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
// Allocated bytes: 512-byte blocks in i_blocks and the rest in i_bytes,
// under i_lock (held by the caller of the __ forms).
void __inode_add_bytes(inode* i, loff_t bytes);
void inode_add_bytes(inode* i, loff_t bytes);
void __inode_sub_bytes(inode* i, loff_t bytes);
void inode_sub_bytes(inode* i, loff_t bytes);
loff_t inode_get_bytes(inode* i);
void inode_set_bytes(inode* i, loff_t bytes);

// attributes
__must_check int inode_change_ok(const inode* i, iattr* attr);
__must_check int inode_newsize_ok(const inode* i, loff_t offset);
void setattr_copy(inode* i, const iattr* attr);
__must_check int notify_change(dentry* d, iattr* attr, inode** delegated);
__must_check int simple_setattr(dentry* d, iattr* attr);
void truncate_setsize(inode* i, loff_t newsize);
void generic_fillattr(inode* i, stat_info* stat);
__must_check int vfs_getattr(const path* p, stat_info* stat);

// super blocks and types
__must_check int register_filesystem(fs_type* fs);
__must_check int unregister_filesystem(fs_type* fs);
fs_type* get_fs_type(const char* name);
void get_filesystem(fs_type* fs);
void put_filesystem(fs_type* fs);
int get_filesystem_list(char* buf);
__must_check super_block* sget(fs_type* type, int (*test)(super_block*, void*),
                               int (*set)(super_block*, void*), int flags, void* data);
void deactivate_super(super_block* sb);
void deactivate_locked_super(super_block* sb);
void put_super(super_block* sb);
void drop_super(super_block* sb);
super_block* user_get_super(dev_t dev);
// The live instance on a block device with s_umount read-held (drop_super),
// or null; get_active_super's holds an active reference (deactivate_super).
super_block* get_super(bdev* b);
// The same, waiting first for a frozen instance to be thawed.
super_block* get_super_thawed(bdev* b);
super_block* get_active_super(bdev* b);
// One instance per block device, opened exclusively by path.
__must_check dentry* mount_bdev(fs_type* type, int flags, const char* dev_name, void* data,
                                int (*fill_super)(super_block*, void*, int));
void kill_block_super(super_block* sb);
// Thaws every frozen block-device file system, from a worker.
void emergency_thaw_all();
void generic_shutdown_super(super_block* sb);
void kill_anon_super(super_block* sb);
void kill_litter_super(super_block* sb);
// The option string a file system keeps to show in the mount tables, and
// the show_options operation that prints it (for simple file systems).
void save_mount_options(super_block* sb, char* options);
void replace_mount_options(super_block* sb, char* options);
int generic_show_options(seq_file* m, dentry* root);
int set_anon_super(super_block* sb, void* data);
__must_check int get_anon_bdev(dev_t* dev);
void free_anon_bdev(dev_t dev);
// The super block of an internal pseudo file system with a bare root.
__must_check int pseudo_fill_super(super_block* sb, unsigned long magic, const super_operations* ops,
                                   const dentry_operations* dops, const char* root_name, u16 root_mode);
__must_check dentry* mount_nodev(fs_type* type, int flags, void* data,
                                 int (*fill_super)(super_block*, void*, int));
__must_check dentry* mount_single(fs_type* type, int flags, void* data,
                                  int (*fill_super)(super_block*, void*, int));
__must_check dentry* mount_fs(fs_type* type, int flags, const char* name, void* data);
__must_check int do_remount_sb(super_block* sb, int flags, void* data, int force);
// Freezing: writers enter a level before they modify anything.
int __sb_start_write(super_block* sb, int level, bool wait);
void __sb_end_write(super_block* sb, int level);
__must_check int freeze_super(super_block* sb);
__must_check int thaw_super(super_block* sb);
void emergency_remount();
// Starts writing every file system back from a worker; safe where nothing may wait.
void emergency_sync();
void iterate_supers(void (*f)(super_block*, void*), void* arg);
void iterate_supers_type(fs_type* type, void (*f)(super_block*, void*), void* arg);
__must_check int vfs_statfs(const path* p, kstatfs* buf);

// open files
__must_check file* get_empty_filp();
__must_check file* alloc_file(const path* p, u32 mode, const file_operations* fop);
void fput(file* f);
void __fput_sync(file* f);
void flush_delayed_fput();
file* fget(unsigned int fd);
file* fget_raw(unsigned int fd);
__must_check file* filp_open(const char* filename, int flags, u16 mode);
// A reference on the module that provides fops (null when it is going
// away); dropped by fops_put, and by the last fput of a file opened with them.
const file_operations* fops_get(const file_operations* fops);
void fops_put(const file_operations* fops);
// Swaps an open file's operations for fops, whose reference the file takes.
void replace_fops(file* f, const file_operations* fops);
__must_check file* file_open_root(dentry* d, vfsmount* mnt, const char* name, int flags, u16 mode);
__must_check file* dentry_open(const path* p, int flags);
__must_check int vfs_open(const path* p, file* f);
// EINVAL for O_DIRECT on a file whose mapping has no direct I/O.
__must_check int open_check_o_direct(file* f);
__must_check int filp_close(file* f, void* id);
// The opened word an open and a file system's atomic_open share.
constexpr int FILE_CREATED = 0x1;  // this open created the file
constexpr int FILE_OPENED = 0x2;   // the file record has been opened
__must_check int finish_open(file* f, dentry* d, int (*open)(inode*, file*), int* opened);
int finish_no_open(file* f, dentry* d);
__must_check int generic_file_open(inode* i, file* f);
__must_check int nonseekable_open(inode* i, file* f);
__must_check int get_write_access(inode* i);
void put_write_access(inode* i);
__must_check int deny_write_access(file* f);
void allow_write_access(file* f);

// reading and writing
__must_check ssize_t vfs_read(file* f, char* buf, size_t count, loff_t* pos);
__must_check ssize_t vfs_write(file* f, const char* buf, size_t count, loff_t* pos);
__must_check ssize_t kernel_read(file* f, loff_t offset, char* addr, unsigned long count);
__must_check ssize_t kernel_write(file* f, const char* buf, size_t count, loff_t pos);
__must_check ssize_t __kernel_write(file* f, const char* buf, size_t count, loff_t* pos);
__must_check ssize_t new_sync_read(file* f, char* buf, size_t len, loff_t* ppos);
__must_check ssize_t new_sync_write(file* f, const char* buf, size_t len, loff_t* ppos);
__must_check ssize_t do_sync_read(file* f, char* buf, size_t len, loff_t* ppos);
__must_check ssize_t do_sync_write(file* f, const char* buf, size_t len, loff_t* ppos);
__must_check ssize_t __vfs_read(file* f, char* buf, size_t count, loff_t* pos);
__must_check ssize_t vfs_iter_read(file* f, iov_iter* iter, loff_t* ppos);
__must_check ssize_t vfs_iter_write(file* f, iov_iter* iter, loff_t* ppos);
__must_check int rw_verify_area(int read_write, file* f, const loff_t* ppos, size_t count);
loff_t vfs_llseek(file* f, loff_t offset, int whence);
loff_t generic_file_llseek(file* f, loff_t offset, int whence);
loff_t generic_file_llseek_size(file* f, loff_t offset, int whence, loff_t maxsize, loff_t eof);
loff_t no_llseek(file* f, loff_t offset, int whence);
loff_t noop_llseek(file* f, loff_t offset, int whence);
loff_t default_llseek(file* f, loff_t offset, int whence);
loff_t fixed_size_llseek(file* f, loff_t offset, int whence, loff_t size);
// Copies what is left of a kernel buffer past *ppos to user space, advancing
// *ppos: a read of a file whose whole contents lie in memory.
ssize_t simple_read_from_buffer(char* to, size_t count, loff_t* ppos, const void* from, size_t available);
loff_t vfs_setpos(file* f, loff_t offset, loff_t maxsize);
__must_check ssize_t generic_read_dir(file* f, char* buf, size_t n, loff_t* pos);
__must_check int iterate_dir(file* f, readdir_ctx* ctx);
__must_check int vfs_fsync(file* f, int datasync);
__must_check int vfs_fsync_range(file* f, loff_t start, loff_t end, int datasync);
__must_check long vfs_fallocate(file* f, int mode, loff_t offset, loff_t len);
__must_check int do_truncate(dentry* d, loff_t length, unsigned int time_attrs, file* filp);
__must_check long vfs_truncate(const path* p, loff_t length);

// page cache (least of it)
page* find_get_page(address_space* mapping, unsigned long index);
page* find_lock_page(address_space* mapping, unsigned long index);
page* find_or_create_page(address_space* mapping, unsigned long index, gfp_t gfp);
page* grab_cache_page_write_begin(address_space* mapping, unsigned long index, unsigned flags);
__must_check int add_to_page_cache_lru(page* p, address_space* mapping, unsigned long index, gfp_t gfp);
void delete_from_page_cache(page* p);
void truncate_inode_pages(address_space* mapping, loff_t lstart);
void truncate_inode_pages_final(address_space* mapping);
void truncate_pagecache(inode* i, loff_t newsize);
void lock_page(page* p);
void unlock_page(page* p);
void page_cache_release(page* p);
void address_space_init_once(address_space* mapping);
__must_check ssize_t generic_file_read_iter(kiocb* iocb, iov_iter* iter);
// Maps a file through its page cache: what most file systems give as mmap.
__must_check int generic_file_mmap(file* f, void* vma);
__must_check ssize_t generic_file_write_iter(kiocb* iocb, iov_iter* from);
__must_check ssize_t generic_perform_write(file* f, iov_iter* i, loff_t pos);
__must_check int __set_page_dirty_no_writeback(page* p);
int filemap_write_and_wait(address_space* mapping);
void page_cache_init();
__must_check page* read_mapping_page(address_space* mapping, unsigned long index, file* f);

// character devices
void cdev_put(cdev* p);

// stat helpers of other layers
int vfs_fstatat(int dfd, const char* filename, stat_info* stat, int flag);

// generic file tables and the read-only default
extern const file_operations generic_ro_fops;
extern const file_operations no_open_fops;
extern const inode_operations empty_iops;
extern "C" const address_space_ops empty_aops;

// names
__must_check filename* getname(const char* user_name);
__must_check filename* getname_flags(const char* user_name, int flags, int* empty);
__must_check filename* getname_kernel(const char* name);
void putname(filename* name);

// the file-system registry, for /proc/filesystems
extern fs_type* file_systems;
extern spinlock file_systems_lock;
}

static inline ssize_t call_read_iter(file* f, kiocb* k, iov_iter* i) { return f->f_op->read_iter(k, i); }
static inline ssize_t call_write_iter(file* f, kiocb* k, iov_iter* i) { return f->f_op->write_iter(k, i); }
static inline void remove_inode_hash(inode* i) { __remove_inode_hash(i); }
static inline file* get_file(file* f) {
    atomic_inc(&f->f_count);
    return f;
}

static inline void sb_start_write(super_block* sb) { __sb_start_write(sb, SB_FREEZE_WRITE, true); }
static inline bool sb_start_write_trylock(super_block* sb) { return __sb_start_write(sb, SB_FREEZE_WRITE, false); }
static inline void sb_end_write(super_block* sb) { __sb_end_write(sb, SB_FREEZE_WRITE); }
static inline void sb_start_pagefault(super_block* sb) { __sb_start_write(sb, SB_FREEZE_PAGEFAULT, true); }
static inline void sb_end_pagefault(super_block* sb) { __sb_end_write(sb, SB_FREEZE_PAGEFAULT); }
static inline void sb_start_intwrite(super_block* sb) { __sb_start_write(sb, SB_FREEZE_FS, true); }
static inline void sb_end_intwrite(super_block* sb) { __sb_end_write(sb, SB_FREEZE_FS); }
// Writes to regular files wait for a frozen file system; others do not.
static inline void file_start_write(file* f) {
    if (S_ISREG(file_inode(f)->i_mode)) sb_start_write(file_inode(f)->i_sb);
}
static inline void file_end_write(file* f) {
    if (S_ISREG(file_inode(f)->i_mode)) sb_end_write(file_inode(f)->i_sb);
}
