// Declarations shared by the file layer's own files.
#pragma once

#include <ulvek/errno.h>
#include <ulvek/fasync.h>
#include <ulvek/fs.h>
#include <ulvek/namei.h>
#include <ulvek/capability.h>
#include <ulvek/cred.h>
#include <ulvek/sched.h>

struct mount;
struct open_flags;

// dcache.cpp
extern spinlock dcache_lock;  // guards: tree topology (d_subdirs, d_child), the hash chains
void d_lru_del_locked(dentry* d);
void umount_check_tree(dentry* root, const super_block* sb);

// inode.cpp
extern spinlock inode_sb_list_lock;  // guards: every super block's s_inodes list
// A new inode hashed and locked as new; -EBUSY when a live inode of its
// number is cached already.
[[nodiscard]] int insert_inode_locked(inode* i);
// The same by the file system's own key.
[[nodiscard]] int insert_inode_locked4(inode* i, unsigned long hashval, int (*test)(inode*, void*), void* data);
void inode_lru_del(inode* i);
void inode_add_lru(inode* i);

// namespace.cpp
void mnt_init_tree();
// Whether the caller's own namespace mounts something on the dentry.
bool __is_local_mountpoint(dentry* d);
// Lazily unmounts what every namespace mounts on a dentry being deleted.
void __detach_mounts(dentry* d);
__must_check int mnt_want_write_inode_sb(super_block* sb);

// super.cpp
__must_check int sb_prepare_remount_readonly(super_block* sb);

// namei.cpp
// Locks two inodes that are not directories, the lower address first
// (directories and nulls are skipped).
void lock_two_nondirectories(inode* a, inode* b);
void unlock_two_nondirectories(inode* a, inode* b);
__must_check file* do_filp_open(int dfd, filename* name, const open_flags* op);
__must_check file* do_file_open_root(dentry* d, vfsmount* mnt, const char* name, const open_flags* op);
__must_check int may_delete_checks(inode* dir, dentry* victim, bool isdir);

// open.cpp
struct open_flags {
    int open_flag;
    u16 mode;
    int acc_mode;
    int intent;
    int lookup_flags;
};
__must_check int build_open_flags(int flags, u16 mode, open_flags* op);
__must_check long do_sys_open(int dfd, const char* filename, int flags, u16 mode);

// sync.cpp
__must_check int sync_filesystem(super_block* sb);

// namei.cpp: 4096-byte path buffers.
extern kmem_cache* names_cachep;

// file_table.cpp
void file_free(file* f);
// Whether the table can serve the file's access: any of the three read
// (or write) operations will do.
inline void file_set_can_rw(file* f) {
    const file_operations* op = f->f_op;
    if ((f->f_mode & FMODE_READ) && (op->read || op->aio_read || op->read_iter)) f->f_mode |= FMODE_CAN_READ;
    if ((f->f_mode & FMODE_WRITE) && (op->write || op->aio_write || op->write_iter)) f->f_mode |= FMODE_CAN_WRITE;
}

// read_write.cpp
__must_check ssize_t vfs_readv(file* f, const iovec* vec, unsigned long vlen, loff_t* pos);
__must_check ssize_t vfs_writev(file* f, const iovec* vec, unsigned long vlen, loff_t* pos);

// char_dev.cpp
extern const file_operations def_chr_fops;

// The caller's file-system identity and its override of permission bits.
static inline u32 current_fsuid() { return current->cred->fsuid; }
static inline u32 current_fsgid() { return current->cred->fsgid; }
// The caller owns the inode or may act as its owner.
static inline bool inode_owner_or_capable(const inode* i) {
    return current_fsuid() == i->i_uid || capable_wrt_inode_uidgid(i, CAP_FOWNER);
}
// The SIGIO owner's signal for an event on descriptor fd; reason is one
// of the POLL_* codes (leases breaking and directory notification send
// POLL_MSG).
void send_sigio(fown_struct* fown, int fd, int reason);

// A cache's hash table, empty: "entries" buckets, or by memory with 0 (one
// per 2^scale bytes); logs its size, panics when it cannot be had. flags
// HASH_EARLY takes it from boot memory (before the page allocator runs).
hash_list_head* alloc_cache_hashtable(const char* name, unsigned long entries, int scale, unsigned* shift,
                                      unsigned* mask, int flags);
// The "dhash_entries=" and "ihash_entries=" options: 1 when a value was given.
int parse_hash_entries(const char* str, unsigned long* entries);

struct bio;
// Clips a bio at the end of its device before submission.
void guard_bio_eod(int rw, bio* b);

// Runs a walk with the given lookup flags and, when the file system
// answered ESTALE, once more with forced revalidation.
template <typename Walk>
auto retry_estale(unsigned lookup_flags, Walk walk) {
    auto error = walk(lookup_flags);
    if (error == -ESTALE && !(lookup_flags & WALK_REVAL)) error = walk(lookup_flags | WALK_REVAL);
    return error;
}

// Looks a user name up, runs `op` on the path and releases it; an ESTALE
// answer from either is retried once with forced revalidation.
template <typename Op>
int on_user_path(int dfd, const char* name, unsigned lookup_flags, Op op) {
    return retry_estale(lookup_flags, [&](unsigned flags) -> int {
        path p;
        int error = user_path_at(dfd, name, flags, &p);
        if (error) return error;
        error = op(&p);
        path_put(&p);
        return error;
    });
}
