// File systems served by a user-space daemon over /dev/fuse: the wire
// records, the connection, request, inode and open-file records, and the
// calls the parts of the client make of each other.
#pragma once

#include <asm/atomic.h>
#include <ulvek/backing-dev.h>
#include <ulvek/fasync.h>
#include <ulvek/fs.h>
#include <ulvek/list.h>
#include <ulvek/mutex.h>
#include <ulvek/rbtree.h>
#include <ulvek/rwsem.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

// Fixes the byte layout of the records exchanged with the daemon, the in-memory records behind
// them, and the calls the client's parts share. A request holds an in_header with its argument
// slots and an out_header with the slots for the reply, and is passed along with the fuse_conn it
// goes to. The connection keeps the queues, the limits and the features agreed at INIT. A
// fuse_inode wraps the generic inode and is reached by container_of, while the super block leads
// to the connection. Each static_assert pins the size of a wire record, so changing such a record
// changes the protocol.
struct kobject;

namespace fuse {

// A reply with another major version fails the handshake in process_init_reply. The minor version
// is only an offer: the daemon's own minor decides which reply fields are used.
constexpr u32 KERNEL_VERSION = 7;
constexpr u32 KERNEL_MINOR_VERSION = 23;
// Mounting creates the root inode under this id before the daemon has answered anything, so the
// number has to be fixed in advance.
constexpr u64 ROOT_ID = 1;
constexpr unsigned long FUSE_SUPER_MAGIC = 0x65735546;
constexpr unsigned long FUSE_CTL_SUPER_MAGIC = 0x65735543;
constexpr u32 NAME_MAX_LEN = 1024;
constexpr unsigned MAX_PAGES_PER_REQ = 32;
// fuse_direct_io flags.
constexpr int FUSE_DIO_WRITE = 0x1;
constexpr int FUSE_DIO_SKIP_WB = 0x2;  // no wait for pages under write-back
// Asynchronous O_DIRECT reads past the end are cut to a multiple of this.
constexpr u32 FUSE_DIO_EOF_ROUND = 131072;
// As the smallest s32, this makes any non-negative s32 count negative when added: 3 becomes
// -2147483645, and subtracting it again gives back 3.
constexpr int NOWRITE_BIAS = INT32_MIN;
constexpr int MIN_ERROR = -999;

// ---- wire records (native byte order, naturally aligned) ----

struct in_header {
    u32 len;
    u32 opcode;
    u64 unique;
    u64 nodeid;
    u32 uid, gid, pid;
    // The three ids end at byte 36. This word takes the header to 40, a multiple of eight, so an
    // argument that begins with a u64 stays aligned behind it.
    u32 padding;
};
static_assert(sizeof(in_header) == 40);

// In the protocol, unique repeats the number of the request being answered. A message the daemon
// starts itself has unique 0 and puts a notify_code in error, where a reply has zero or a negative
// errno.
struct out_header {
    u32 len;
    s32 error;
    u64 unique;
};
static_assert(sizeof(out_header) == 16);

// The values are part of the protocol and are not contiguous (7 and 19 are unnamed), so each is
// written out. Renumbering one would make the daemon run another operation.
enum opcode : u32 {
    OP_LOOKUP = 1, OP_FORGET = 2, OP_GETATTR = 3, OP_SETATTR = 4, OP_READLINK = 5, OP_SYMLINK = 6, OP_MKNOD = 8,
    OP_MKDIR = 9, OP_UNLINK = 10, OP_RMDIR = 11, OP_RENAME = 12, OP_LINK = 13, OP_OPEN = 14, OP_READ = 15, OP_WRITE = 16,
    OP_STATFS = 17, OP_RELEASE = 18, OP_FSYNC = 20, OP_SETXATTR = 21, OP_GETXATTR = 22, OP_LISTXATTR = 23,
    OP_REMOVEXATTR = 24, OP_FLUSH = 25, OP_INIT = 26, OP_OPENDIR = 27, OP_READDIR = 28, OP_RELEASEDIR = 29,
    OP_FSYNCDIR = 30, OP_GETLK = 31, OP_SETLK = 32, OP_SETLKW = 33, OP_ACCESS = 34, OP_CREATE = 35, OP_INTERRUPT = 36,
    OP_BMAP = 37, OP_DESTROY = 38, OP_IOCTL = 39, OP_POLL = 40, OP_NOTIFY_REPLY = 41, OP_BATCH_FORGET = 42,
    OP_FALLOCATE = 43, OP_READDIRPLUS = 44, OP_RENAME2 = 45,
};

enum notify_code : s32 {
    NOTIFY_POLL = 1, NOTIFY_INVAL_INODE = 2, NOTIFY_INVAL_ENTRY = 3, NOTIFY_STORE = 4,
    NOTIFY_RETRIEVE = 5, NOTIFY_DELETE = 6,
};

struct init_in {
    u32 major, minor, max_readahead, flags;
};
static_assert(sizeof(init_in) == 16);
// The first four words match init_in field for field, which lets send_init copy its request over
// the start of the reply area. The size is 16 + 4 + 8 + 36 = 64 bytes.
struct init_out {
    u32 major, minor, max_readahead, flags;
    u16 max_background, congestion_threshold;
    u32 max_write, time_gran;
    u32 unused[9];
};
static_assert(sizeof(init_out) == 64);

// INIT flags.
constexpr u32 INIT_ASYNC_READ = 1u << 0, INIT_POSIX_LOCKS = 1u << 1, INIT_ATOMIC_O_TRUNC = 1u << 3,
              INIT_EXPORT_SUPPORT = 1u << 4, INIT_BIG_WRITES = 1u << 5, INIT_DONT_MASK = 1u << 6,
              INIT_FLOCK_LOCKS = 1u << 10, INIT_AUTO_INVAL_DATA = 1u << 12, INIT_DO_READDIRPLUS = 1u << 13,
              INIT_READDIRPLUS_AUTO = 1u << 14, INIT_ASYNC_DIO = 1u << 15, INIT_WRITEBACK_CACHE = 1u << 16;
// This mask contains every INIT flag named above. It is sent the same for each mount, and a
// feature is used only if the daemon sets its bit in the reply.
constexpr u32 INIT_FLAGS_SENT = 0x3F7FB;

struct forget_in {
    u64 nlookup;
};
struct batch_forget_in {
    u32 count, dummy;
};
struct forget_one {
    u64 nodeid, nlookup;
};
static_assert(sizeof(forget_one) == 16);
struct interrupt_in {
    u64 unique;
};

struct notify_poll_wakeup_out {
    u64 kh;
};
// The signs carry meaning in fuse_reverse_inval_inode: a negative offset drops only the cached
// attributes, and a length of zero or less reaches to the end of the file.
struct notify_inval_inode_out {
    u64 ino;
    s64 off, len;
};
static_assert(sizeof(notify_inval_inode_out) == 24);
struct notify_inval_entry_out {
    u64 parent;
    u32 namelen, padding;
};
static_assert(sizeof(notify_inval_entry_out) == 16);
struct notify_delete_out {
    u64 parent, child;
    u32 namelen, padding;
};
static_assert(sizeof(notify_delete_out) == 24);
struct notify_store_out {
    u64 nodeid, offset;
    u32 size, padding;
};
static_assert(sizeof(notify_store_out) == 24);
struct notify_retrieve_out {
    u64 notify_unique, nodeid, offset;
    u32 size, padding;
};
static_assert(sizeof(notify_retrieve_out) == 32);
// The dummy fields keep offset at byte 8 and size at byte 16, the places they have in write_in,
// and give both records 40 bytes.
struct notify_retrieve_in {
    u64 dummy1, offset;
    u32 size, dummy2;
    u64 dummy3, dummy4;
};
static_assert(sizeof(notify_retrieve_in) == 40);

// Six u64 fields and ten u32 words make 88 bytes without a hidden gap. In rdev the low 8 bits of
// the minor come first, then 12 bits of major, then the rest of the minor; init_inode takes it
// apart.
struct attr {
    u64 ino, size, blocks, atime, mtime, ctime;
    u32 atimensec, mtimensec, ctimensec;
    u32 mode, nlink, uid, gid, rdev, blksize, padding;
};
static_assert(sizeof(attr) == 88);

// The name and the attributes have separate lifetimes, so a daemon can let one be cached longer
// than the other.
struct entry_out {
    u64 nodeid, generation, entry_valid, attr_valid;
    u32 entry_valid_nsec, attr_valid_nsec;
    attr at;
};
static_assert(sizeof(entry_out) == 128);

struct attr_out {
    u64 attr_valid;
    u32 attr_valid_nsec, dummy;
    attr at;
};
static_assert(sizeof(attr_out) == 104);

// Without this flag fh has no meaning, since 0 can be a real handle and cannot stand for "none".
constexpr u32 GETATTR_WITH_FH = 0x1;
struct getattr_in {
    u32 flags, dummy;
    u64 fh;
};
static_assert(sizeof(getattr_in) == 16);

constexpr u32 SET_MODE = 0x1, SET_UID = 0x2, SET_GID = 0x4, SET_SIZE = 0x8, SET_ATIME = 0x10, SET_MTIME = 0x20,
              SET_FH = 0x40, SET_ATIME_NOW = 0x80, SET_MTIME_NOW = 0x100, SET_LOCKOWNER = 0x200,
              SET_CTIME = 0x400;
// Only the fields whose SET_ bit is in valid count. A zero elsewhere is not a request to set zero.
struct setattr_in {
    u32 valid, padding;
    u64 fh, size, lock_owner, atime, mtime, ctime;
    u32 atimensec, mtimensec, ctimensec, mode, unused4, uid, gid, unused5;
};
static_assert(sizeof(setattr_in) == 88);

struct mknod_in {
    u32 mode, rdev, umask, padding;
};
struct mkdir_in {
    u32 mode, umask;
};
struct rename_in {
    u64 newdir;
};
struct rename2_in {
    u64 newdir;
    u32 flags, padding;
};
struct link_in {
    u64 oldnodeid;
};
struct open_in {
    u32 flags, unused;
};
struct create_in {
    u32 flags, mode, umask, padding;
};
constexpr u32 OPEN_DIRECT_IO = 0x1, OPEN_KEEP_CACHE = 0x2, OPEN_NONSEEKABLE = 0x4;
struct open_out {
    u64 fh;
    u32 open_flags, padding;
};
constexpr u32 RELEASE_UNLOCK_FLOCK = 0x2;
struct release_in {
    u64 fh;
    u32 flags, release_flags;
    u64 lock_owner;
};
static_assert(sizeof(release_in) == 24);
struct flush_in {
    u64 fh;
    u32 unused, padding;
    u64 lock_owner;
};
constexpr u32 READ_HAS_LOCKOWNER = 0x2;
struct read_in {
    u64 fh, offset;
    u32 size, read_flags;
    u64 lock_owner;
    u32 flags, padding;
};
static_assert(sizeof(read_in) == 40);
constexpr u32 WRITE_FROM_CACHE = 0x1, WRITE_HAS_LOCKOWNER = 0x2;
struct write_in {
    u64 fh, offset;
    u32 size, write_flags;
    u64 lock_owner;
    u32 flags, padding;
};
static_assert(sizeof(write_in) == 40);
// This is the length of write_in up to lock_owner: 8 + 8 + 4 + 4 bytes.
constexpr u32 COMPAT_WRITE_IN_SIZE = 24;
struct write_out {
    u32 size, padding;
};
struct statfs_out {
    u64 blocks, bfree, bavail, files, ffree;
    u32 bsize, namelen, frsize, padding;
    u32 spare[6];
};
static_assert(sizeof(statfs_out) == 80);
constexpr u32 FSYNC_DATA_ONLY = 0x1;
struct fsync_in {
    u64 fh;
    u32 fsync_flags, padding;
};
struct setxattr_in {
    u32 size, flags;
};
struct getxattr_in {
    u32 size, padding;
};
struct getxattr_out {
    u32 size, padding;
};
struct file_lock_rec {
    u64 start, end;
    u32 type, pid;
};
static_assert(sizeof(file_lock_rec) == 24);
constexpr u32 LOCK_IS_FLOCK = 0x1;
struct lk_in {
    u64 fh, owner;
    file_lock_rec lk;
    u32 lk_flags, padding;
};
static_assert(sizeof(lk_in) == 48);
struct lk_out {
    file_lock_rec lk;
};
struct access_in {
    u32 mask, padding;
};
struct bmap_in {
    u64 block;
    u32 blocksize, padding;
};
struct bmap_out {
    u64 block;
};
constexpr u32 IOCTL_COMPAT = 0x1, IOCTL_UNRESTRICTED = 0x2, IOCTL_RETRY = 0x4, IOCTL_32BIT = 0x8,
              IOCTL_DIR = 0x10;
struct ioctl_in {
    u64 fh;
    u32 flags, cmd;
    u64 arg;
    u32 in_size, out_size;
};
static_assert(sizeof(ioctl_in) == 32);
struct ioctl_out {
    s32 result;
    u32 flags, in_iovs, out_iovs;
};
// Both fields are u64 whatever the width of a pointer, so 32-bit and 64-bit daemons use the same
// layout.
struct ioctl_span {
    u64 base, len;
};
constexpr u32 POLL_WANT_NOTIFY = 0x1;
struct poll_in {
    u64 fh, kh;
    u32 flags, events;
};
struct poll_out {
    u32 revents, padding;
};
struct fallocate_in {
    u64 fh, offset, length;
    u32 mode, padding;
};
static_assert(sizeof(fallocate_in) == 32);

struct dirent_rec {
    u64 ino, off;
    u32 namelen, type;
    char name[];
};
static_assert(sizeof(dirent_rec) == 24);
struct direntplus_rec {
    entry_out entry;
    dirent_rec dirent;
};
static_assert(sizeof(direntplus_rec) == 152);
// Records are padded to eight bytes so that the next one starts aligned. A 5-byte name gives 24 +
// 5 + 7 = 36, cut to 32; an 8-byte name also fits in 32. With the 152-byte header below, 5 bytes
// give 160.
constexpr u32 dirent_size(u32 namelen) { return (24 + namelen + 7) & ~7u; }
constexpr u32 direntplus_size(u32 namelen) { return (152 + namelen + 7) & ~7u; }

// ---- requests and connections ----

struct arg_slot {
    u32 size;
    // Reply slots use this type too, so a reply buffer is reached through a const pointer although
    // it gets written.
    const void* value;
};
struct page_slice {
    u32 length;
    u32 offset;
};

struct fuse_conn;
struct fuse_request;
struct fuse_file;
using end_fn = void (*)(fuse_conn*, fuse_request*);

enum class req_state : u8 { created, queued, reading, sent, writing, done };

// Per-operation records kept in the request itself.
union req_scratch {
    // A background request outlives the function that sends it, so its records cannot sit on that
    // function's stack. The members share storage, and one request can use only one of them. Here
    // in and out lie side by side, 16 + 64 bytes, so copying one to the other does not overlap.
    struct {
        init_in in;
        init_out out;
    } init;
    struct {
        read_in in;
    } read;
    struct {
        write_in in;
        write_out out;
        fuse_request* next;  // chained write-back, sent when this one ends
    } write;
    release_in release;
    notify_retrieve_in retrieve;
    u8 bytes[80];
};

// One message to the daemon and room for its answer. The sender fills the header, the slots and
// their counts before sending; on_end, where set, receives the finished request and reads the
// reply from it.
struct fuse_request {
    list_link queue_link;
    list_link interrupt_link;
    atomic_t refcount;
    // An interrupt is a message of its own, so its number differs from in_h.unique, the number of
    // the request it wants stopped.
    u64 interrupt_unique;
    bool reply_expected : 1, send_forced : 1, is_aborted : 1, is_background : 1, is_interrupted : 1,
        copy_locked : 1, counted_waiting : 1;
    req_state state;
    in_header in_h;
    bool in_last_is_pages : 1;
    // Counts argument slots only. The header travels in in_h and is not included: INIT has one
    // argument and sets 1.
    u32 in_count;
    arg_slot in_args[3];
    out_header out_h;
    // With out_last_variable the last reply slot may be filled only in part, as send_init needs
    // for daemons with a shorter INIT reply. The slot's size is then an upper bound.
    bool out_last_variable : 1, out_last_is_pages : 1, out_zero_pages : 1;
    bool out_replace_pages : 1;  // whole spliced pages may take the page list's places
    u32 out_count;
    arg_slot out_args[2];
    waitqueue_head waitq;
    req_scratch scratch;
    page** page_array;
    page_slice* page_slices;
    u32 page_capacity;
    page* inline_page;
    page_slice inline_slice;
    u32 page_count;
    fuse_file* owner_file;
    inode* owner_inode;
    void* dio_context;
    list_link writeback_link;
    end_fn on_end;
    file* reserved_from;
    u64 attr_sample;  // attribute version sampled before a READ
};

// Allocated together with its inode and handed to the connection at eviction, so telling the
// daemon to forget an inode needs no memory at that point.
struct forget_link {
    forget_one one;
    forget_link* next;
};

// Describes a call made with fuse_simple_request. The slots point into the caller's own variables,
// as in fuse_statfs, so those must live until the call returns.
struct fuse_call_args {
    u32 opcode;
    u64 node_id;
    u32 in_count;
    arg_slot in_args[3];
    bool out_last_variable;
    u32 out_count;
    arg_slot out_args[2];
};

// The common bundle: one in argument and at most one out argument.
inline fuse_call_args simple_args(u32 opcode, u64 node_id, arg_slot in, arg_slot out = {0, nullptr}) {
    fuse_call_args a = {};
    a.opcode = opcode;
    a.node_id = node_id;
    a.in_count = 1;
    a.in_args[0] = in;
    // A null out.value leaves out_count at 0 from the initialiser. A caller that accepts short
    // replies must set out_last_variable afterwards.
    if (out.value) {
        a.out_count = 1;
        a.out_args[0] = out;
    }
    return a;
}

struct fuse_conn {
    spinlock conn_lock;
    // Mounting takes one reference for the super block and one for the open device file, so the
    // record lasts until both have let go.
    atomic_t refcount;
    rcu_callback free_rcu;
    u32 user_id, group_id;
    u32 mount_flags;
    u32 max_read;
    u32 max_write_size;
    waitqueue_head waitq;
    list_link pending_queue, sent_queue, copying_list;
    u64 poll_handle_counter;
    rbtree_root polled_tree;
    u32 max_background, congestion_threshold, background_count, background_active;
    list_link background_queue, interrupt_queue;
    // A dummy head: the list is empty when forget_tail points at it, so appending needs no special
    // case.
    forget_link forget_head;
    forget_link* forget_tail;
    s32 forget_credit;
    int init_done;
    int alloc_blocked;
    waitqueue_head blocked_waitq;
    waitqueue_head reserved_req_waitq;
    u64 unique_counter;
    u32 is_connected;
    // All bits start at zero. A has_ feature is therefore off until INIT grants it, while a lacks_
    // operation counts as supported until something sets its bit.
    bool init_failed : 1, init_replied : 1, has_async_read : 1, has_atomic_trunc : 1, has_export : 1,
        bdi_ready : 1, has_writeback_cache : 1, lacks_open : 1, lacks_fsync : 1, lacks_fsyncdir : 1,
        lacks_flush : 1, lacks_setxattr : 1, lacks_getxattr : 1, lacks_listxattr : 1, lacks_removexattr : 1,
        lacks_posix_locks : 1, lacks_access : 1, lacks_create : 1, lacks_interrupt : 1, lacks_bmap : 1,
        lacks_poll : 1, has_big_writes : 1, keeps_umask : 1, lacks_flock : 1, lacks_fallocate : 1,
        lacks_rename2 : 1, has_auto_inval : 1, has_readdirplus : 1, has_readdirplus_auto : 1,
        has_async_dio : 1;
    atomic_t waiting_count;
    u32 proto_minor;
    backing_dev_info backing_dev;
    list_link conn_list_link;
    u32 device_number;
    dentry* control_dentries[5];
    s32 control_dentry_count;
    fasync_struct* async_notify_list;
    u32 lock_owner_key[4];
    // Allocated at mount for block device mounts only, so that unmounting cannot fail for lack of
    // memory. It is null once fuse_put_super has taken it.
    fuse_request* destroy_request;
    // Grows by one with every attribute update on the connection. Comparing a sample of it with an
    // inode's attr_stamp shows whether a reply is out of date.
    u64 attr_version_counter;
    void (*on_release)(fuse_conn*);
    // Becomes null when the mount is torn down, while the connection may live on through the
    // device file. Users must check it and hold killsb for reading to keep it in place.
    super_block* super;
    rw_semaphore killsb;
};

constexpr u32 MOUNT_DEFAULT_PERMISSIONS = 0x1, MOUNT_ALLOW_OTHER = 0x2;

// ---- inodes and open files ----

struct fuse_inode {
    inode vfs_inode;
    u64 node_id;
    u64 lookup_count;
    // Null once eviction has passed the link to the forget queue.
    forget_link* forget_slot;
    u64 attr_valid_until;
    // Keeps the mode as the daemon gave it, since i_mode may lose the sticky bit. ino_as_sent
    // likewise keeps the 64 bits that i_ino may have to fold.
    u16 mode_as_sent;
    u64 ino_as_sent;
    u64 attr_stamp;
    list_link writable_files;
    list_link queued_writepages;
    s32 write_counter;
    waitqueue_head page_waitq;
    list_link writepages_in_flight;
    unsigned long state_bits;
};
// These are bit numbers for test_bit on state_bits, not masks. While size_unstable is set,
// fuse_change_attributes ignores what the daemon reports.
constexpr unsigned advise_readdirplus = 0, init_readdirplus = 1, size_unstable = 2;

struct fuse_file {
    fuse_conn* conn;
    fuse_request* reserved_request;
    u64 poll_handle;
    u64 daemon_handle;
    u64 node_id;
    atomic_t refs;
    u32 open_reply_flags;
    list_link write_link;
    rbtree_node poll_node;
    bool in_poll_tree;
    waitqueue_head poll_wait;
    bool emulated_flock;
};

// Valid only for inodes that came from fuse_alloc_inode, because it steps back from the embedded
// inode to the record around it.
static inline fuse_inode* get_fuse_inode(const inode* i) {
    return container_of(const_cast<inode*>(i), fuse_inode, vfs_inode);
}
// Gives null on a super block whose mount failed, because fuse_fill_super clears s_fs_info on its
// way out.
static inline fuse_conn* get_fuse_conn_super(const super_block* sb) { return static_cast<fuse_conn*>(sb->s_fs_info); }
static inline fuse_conn* get_fuse_conn(const inode* i) { return get_fuse_conn_super(i->i_sb); }
static inline u64 get_node_id(const inode* i) { return get_fuse_inode(i)->node_id; }

// ---- dev.cpp ----
extern "C" const file_operations fuse_dev_operations;
fuse_request* fuse_request_alloc(u32 pages);
fuse_request* fuse_request_alloc_nofs(u32 pages);
void fuse_request_free(fuse_request* req);
fuse_request* fuse_get_req(fuse_conn* fc, u32 pages);
fuse_request* fuse_get_req_for_background(fuse_conn* fc, u32 pages);
fuse_request* fuse_get_req_nofail_nopages(fuse_conn* fc, file* f);
void fuse_put_request(fuse_conn* fc, fuse_request* req);
void __fuse_get_request(fuse_request* req);
void fuse_request_send(fuse_conn* fc, fuse_request* req);
void fuse_request_send_background(fuse_conn* fc, fuse_request* req);
void fuse_request_send_background_locked(fuse_conn* fc, fuse_request* req);
ssize_t fuse_simple_request(fuse_conn* fc, fuse_call_args* args);
// The queue takes over the link, so the caller must drop its own pointer, as fuse_evict_inode
// does.
void fuse_queue_forget(fuse_conn* fc, forget_link* link, u64 node_id, u64 lookup_count);
void fuse_force_forget(file* f, u64 node_id);
void fuse_set_initialized(fuse_conn* fc);
void fuse_abort_conn(fuse_conn* fc);
int fuse_dev_init();
void fuse_dev_cleanup();
extern "C" int fuse_dev_release(inode* i, file* f);
extern "C" unsigned fuse_file_poll(file* f, poll_wait_table* wait);
fuse_conn* fuse_get_dev_conn(file* f);
// The device file keeps the reference passed in, so callers hand over the result of fuse_conn_get.
void fuse_set_dev_conn(file* f, fuse_conn* fc);
void fuse_dev_devices_lock();
void fuse_dev_devices_unlock();

// ---- inode.cpp ----
extern mutex fuse_mutex;
extern list_link fuse_conn_list;
extern unsigned max_user_bgreq, max_user_congthresh;
// C linkage gives the exported calls plain symbol names although they are declared inside a
// namespace.
extern "C" void fuse_conn_init(fuse_conn* fc);
extern "C" fuse_conn* fuse_conn_get(fuse_conn* fc);
extern "C" void fuse_conn_put(fuse_conn* fc);
// Each successful call adds one to lookup_count, matching one reference the daemon counts for the
// node. An attr_version of 0 means the attributes are taken without an age check.
inode* fuse_iget(super_block* sb, u64 node_id, u64 generation, const attr* at, u64 attr_valid, u64 attr_version);
// Takes conn_lock itself and may sleep while dropping pages, so it must be called without
// spinlocks held. The _common variant below expects conn_lock to be held already.
void fuse_change_attributes(inode* i, const attr* at, u64 attr_valid, u64 attr_version);
void fuse_change_attributes_common(inode* i, const attr* at, u64 attr_valid);
forget_link* fuse_alloc_forget();
int fuse_reverse_inval_inode(super_block* sb, u64 node_id, loff_t offset, loff_t len);
inode* fuse_ilookup(fuse_conn* fc, u64 node_id);
void fuse_sanitize_global_limit(unsigned* limit);
// Sample this before sending a request whose reply carries attributes. A later sample could let an
// old reply overwrite newer values.
u64 fuse_get_attr_version(fuse_conn* fc);
u64 fuse_lock_owner_id(fuse_conn* fc, const void* id);
void fuse_update_attr_stamp(fuse_conn* fc, fuse_inode* fi);  // with conn_lock held

// ---- control.cpp ----
int fuse_ctl_init();
int fuse_ctl_add_conn(fuse_conn* fc);
void fuse_ctl_remove_conn(fuse_conn* fc);

// ---- dir.cpp ----
extern const dentry_operations fuse_dentry_operations;
void fuse_init_common(inode* i);
void fuse_init_dir(inode* i);
void fuse_init_symlink(inode* i);
bool fuse_valid_type(u32 mode);
bool fuse_allow_current_process(fuse_conn* fc);
void fuse_invalidate_attr(inode* i);
void fuse_invalidate_atime(inode* i);
void fuse_invalidate_entry_cache(dentry* d);
u64 fuse_time_to_jiffies(u64 sec, u32 nsec);
int fuse_lookup_name(super_block* sb, u64 nodeid, const qstr* name, entry_out* outarg, inode** inodep);
int fuse_update_attributes(inode* i, stat_info* st, file* f, bool* refreshed);
int fuse_do_setattr(inode* i, iattr* attr, file* f);
int fuse_flush_times(inode* i, fuse_file* ff);
void fuse_set_nowrite(inode* i);
void fuse_release_nowrite(inode* i);
int fuse_reverse_inval_entry(super_block* sb, u64 parent_nodeid, u64 child_nodeid, const qstr* name);
void fuse_update_ctime(inode* i);
dentry* fuse_lookup(inode* dir, dentry* d, unsigned flags);
void fuse_entry_time(dentry* d, const entry_out* o);

// ---- file.cpp ----
extern const file_operations fuse_file_operations;
extern const address_space_ops fuse_file_aops;
void fuse_init_file_inode(inode* i);
fuse_file* fuse_file_alloc(fuse_conn* fc);
void fuse_file_free(fuse_file* ff);
fuse_file* fuse_file_get(fuse_file* ff);
void fuse_file_put(fuse_file* ff, bool sync);
extern "C" int fuse_do_open(fuse_conn* fc, u64 nodeid, file* f, bool isdir);
void fuse_finish_open(inode* i, file* f);
int fuse_open_common(inode* i, file* f, bool isdir);
void fuse_release_common(file* f, u32 opcode);
extern "C" void fuse_sync_release(fuse_file* ff, u32 flags);
int fuse_fsync_common(file* f, loff_t start, loff_t end, int datasync, bool isdir);
void fuse_read_fill(fuse_request* req, file* f, loff_t pos, u32 count, u32 opcode);
// Direct I/O between the caller's pinned pages and the daemon.
struct direct_io_state;
extern "C" ssize_t fuse_direct_io(direct_io_state* io, iov_iter* it, loff_t* ppos, int flags);
bool fuse_write_update_size(inode* i, loff_t pos);
long fuse_ioctl_common(file* f, unsigned cmd, unsigned long arg, u32 flags);
void fuse_notify_poll_wakeup(fuse_conn* fc, const notify_poll_wakeup_out* o);
int fuse_write_inode(inode* i, void* wbc);
void fuse_flush_writepages(inode* i);  // with conn_lock held
bool fuse_range_is_writeback(inode* i, unsigned long first, unsigned long last);
void fuse_wait_on_page_writeback(inode* i, unsigned long index);

}  // namespace fuse

// The exported calls by their plain names, as modules import them.
using fuse::fuse_conn_put, fuse::fuse_dev_release, fuse::fuse_direct_io, fuse::fuse_do_open, fuse::fuse_file_poll,
    fuse::fuse_sync_release;
