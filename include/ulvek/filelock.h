// File locks: POSIX record locks (per file table, or per open file for
// open-file-description locks), BSD whole-file locks and leases, kept per
// inode; the hooks network file systems and lock managers take part through.
#pragma once

#include <asm/barrier.h>
#include <ulvek/compiler.h>
#include <ulvek/fs.h>
#include <ulvek/list.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>
#include <ulvek/wait.h>

struct file;
struct inode;
struct pid;
struct file_lock;

// fl_flags.
constexpr u32 FL_POSIX = 0x1;
constexpr u32 FL_FLOCK = 0x2;
constexpr u32 FL_DELEG = 0x4;
constexpr u32 FL_ACCESS = 0x8;
constexpr u32 FL_EXISTS = 0x10;
constexpr u32 FL_LEASE = 0x20;
constexpr u32 FL_CLOSE = 0x40;
constexpr u32 FL_SLEEP = 0x80;
constexpr u32 FL_DOWNGRADE_PENDING = 0x100;
constexpr u32 FL_UNLOCK_PENDING = 0x200;
constexpr u32 FL_OFDLCK = 0x400;
constexpr u32 FL_LAYOUT = 0x800;

// Types (MIPS values).
constexpr u8 F_RDLCK = 0;
constexpr u8 F_WRLCK = 1;
constexpr u8 F_UNLCK = 2;
// BSD mandatory ("shared mode") types.
constexpr u8 LOCK_MAND = 0x20;
constexpr u8 LOCK_READ = 0x40;
constexpr u8 LOCK_WRITE = 0x80;

// flock(2) operations.
constexpr int LOCK_SH = 1;
constexpr int LOCK_EX = 2;
constexpr int LOCK_NB = 4;
constexpr int LOCK_UN = 8;

// fcntl commands beyond the classic ones.
constexpr unsigned F_OFD_GETLK = 36;
constexpr unsigned F_OFD_SETLK = 37;
constexpr unsigned F_OFD_SETLKW = 38;
constexpr unsigned F_SETLEASE = 1024;
constexpr unsigned F_GETLEASE = 1025;
constexpr unsigned F_NOTIFY = 1026;
constexpr unsigned F_CANCELLK = 1029;

constexpr loff_t OFFSET_MAX = 0x7fffffffffffffffLL;

struct file_lock_ops {
    void (*fl_copy_lock)(file_lock* dst, file_lock* src);
    void (*fl_release_private)(file_lock* fl);
};

struct lock_manager_ops {
    int (*lm_compare_owner)(file_lock* a, file_lock* b);
    unsigned long (*lm_owner_key)(file_lock* fl);
    void* (*lm_get_owner)(void* owner);
    void (*lm_put_owner)(void* owner);
    void (*lm_notify)(file_lock* fl);
    int (*lm_grant)(file_lock* fl, int result);
    bool (*lm_break)(file_lock* fl);
    int (*lm_change)(file_lock* fl, int arg, list_link* dispose);
    void (*lm_setup)(file_lock* fl, void** priv);
};

struct file_lock {
    file_lock* fl_next;              // the blocker this request waits for
    list_link fl_list;               // in the inode's flock, POSIX or lease list
    list_link fl_link;               // blocked_hash, or the per-CPU list of granted locks
    list_link fl_block;              // waiters of this lock, in arrival order
    list_link fl_block_member;       // in a blocker's fl_block
    void* fl_owner;
    u32 fl_flags;
    u8 fl_type;
    u32 fl_pid;
    int fl_link_cpu;                 // which per-CPU list fl_link is on
    pid* fl_nspid;
    waitqueue_head fl_wait;
    file* fl_file;
    loff_t fl_start;
    loff_t fl_end;                   // inclusive; OFFSET_MAX: to the end, however far
    int fl_fasync_fd;                // lease: the holder's descriptor to signal (-1: none)
    unsigned long fl_break_time;
    unsigned long fl_downgrade_time;
    const file_lock_ops* fl_ops;
    const lock_manager_ops* fl_lmops;
    void* fl_u;
};

struct file_lock_ctx {
    spinlock flc_lock;  // guards: the three lists
    list_link flc_flock;
    list_link flc_posix;
    list_link flc_lease;
};

// Lock-manager grace periods: a registration listed while its manager is
// in grace.
struct grace_registration {
    list_link list;
};
struct net;

extern "C" {
// fcntl and flock entry points.
__must_check int fcntl_getlk(file* filp, unsigned cmd, void* user_flock);
__must_check int fcntl_setlk(unsigned fd, file* filp, unsigned cmd, void* user_flock);
__must_check int fcntl_getlk64(file* filp, unsigned cmd, void* user_flock64);
__must_check int fcntl_setlk64(unsigned fd, file* filp, unsigned cmd, void* user_flock64);
int fcntl_getlease(file* filp);
__must_check int fcntl_setlease(unsigned fd, file* filp, long arg);

// Called by the file layer.
void locks_remove_posix(file* filp, void* owner);
// Mandatory locking applies to a file whose file system allows it and whose
// mode is set-group-ID without group execute; the checks of reads, writes,
// truncation and shared writable mappings against other owners' locks.
constexpr int FLOCK_VERIFY_READ = 1, FLOCK_VERIFY_WRITE = 2;
bool __mandatory_lock(const inode* i);
bool mandatory_lock(const inode* i);
__must_check int locks_mandatory_locked(file* filp);
__must_check int locks_mandatory_area(int read_write, inode* i, file* filp, loff_t offset, loff_t count);
// A size change to length writes every byte between the old and the new
// end: another owner's lock on any of them refuses it.
__must_check int locks_verify_truncate(inode* i, file* filp, loff_t length);
void locks_remove_file(file* filp);
__must_check int __break_lease(inode* i, unsigned mode, unsigned type);
void locks_free_lock_context(file_lock_ctx* ctx);

// For file systems and lock managers.
file_lock* locks_alloc_lock();
void locks_free_lock(file_lock* fl);
void locks_init_lock(file_lock* fl);
void locks_copy_conflock(file_lock* dst, file_lock* src);
void locks_copy_lock(file_lock* dst, file_lock* src);
void locks_release_private(file_lock* fl);
void posix_test_lock(file* filp, file_lock* fl);
__must_check int vfs_test_lock(file* filp, file_lock* fl);
__must_check int posix_lock_file(file* filp, file_lock* fl, file_lock* conflock);
__must_check int vfs_lock_file(file* filp, unsigned cmd, file_lock* fl, file_lock* conf);
__must_check int posix_lock_file_wait(file* filp, file_lock* fl);
__must_check int flock_lock_file_wait(file* filp, file_lock* fl);
__must_check int posix_unblock_lock(file_lock* waiter);
__must_check int vfs_cancel_lock(file* filp, file_lock* fl);
__must_check int generic_setlease(file* filp, long arg, file_lock** flp, void** priv);
int simple_nosetlease(file* filp, long arg, file_lock** flp, void** priv);
__must_check int vfs_setlease(file* filp, long arg, file_lock** lease, void** priv);
int lease_modify(file_lock* fl, int arg, list_link* dispose);
// The mtime a file server should report for i (now under a write lease).
void lease_get_mtime(inode* i, timespec* time);

void locks_start_grace(net* n, grace_registration* reg);
void locks_end_grace(grace_registration* reg);
int locks_in_grace(net* n);
}

// A shared mapping of a file: check() answers whether another owner's
// mandatory lock refuses it (-EAGAIN) and keeps lock requests out until
// the guard goes, by when the new area must be linked to the file.
class shared_map_guard {
public:
    shared_map_guard() = default;
    shared_map_guard(const shared_map_guard&) = delete;
    shared_map_guard& operator=(const shared_map_guard&) = delete;
    ~shared_map_guard();
    __must_check int check(file* f);

private:
    bool held_ = false;
};

// An open with `mode` (open flags) first breaks conflicting leases.
static inline int break_lease(inode* i, unsigned mode) {
    smp_mb();  // pairs with the barrier after a lease is added
    file_lock_ctx* ctx = i->i_flctx;
    if (ctx && !list_empty(&ctx->flc_lease)) return __break_lease(i, mode, FL_LEASE);
    return 0;
}

// Tunable under /proc/sys/fs.
extern int leases_enable;
extern int lease_break_time;
