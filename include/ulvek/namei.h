// Path walk and the directory-changing operations.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/dcache.h>
#include <ulvek/kdev_t.h>
#include <ulvek/path.h>
#include <ulvek/types.h>

struct inode;
struct filename;

// Walk flags.
constexpr unsigned WALK_FOLLOW = 0x0001;
constexpr unsigned WALK_DIRECTORY = 0x0002;
constexpr unsigned WALK_AUTOMOUNT = 0x0004;
constexpr unsigned WALK_PARENT = 0x0010;
constexpr unsigned WALK_REVAL = 0x0020;
constexpr unsigned WALK_RCU = 0x0040;
constexpr unsigned WALK_OPEN = 0x0100;
constexpr unsigned WALK_CREATE = 0x0200;
constexpr unsigned WALK_EXCL = 0x0400;
constexpr unsigned WALK_RENAME_TARGET = 0x0800;
constexpr unsigned WALK_JUMPED = 0x1000;
constexpr unsigned WALK_ROOT = 0x2000;
constexpr unsigned WALK_EMPTY = 0x4000;

// Kinds of the last component.
enum : int { LASTC_NORMAL = 0, LASTC_ROOT = 1, LASTC_DOT = 2, LASTC_DOTDOT = 3, LASTC_BIND = 4 };

// Access mask of the permission checks.
constexpr int PERM_EXEC = 0x1;
constexpr int PERM_WRITE = 0x2;
constexpr int PERM_READ = 0x4;
constexpr int PERM_APPEND = 0x8;
constexpr int PERM_ACCESS = 0x10;
constexpr int PERM_OPEN = 0x20;
constexpr int PERM_CHDIR = 0x40;
constexpr int PERM_NOT_BLOCK = 0x80;

// Symbolic links: at most 8 nested, 40 in one walk.
constexpr int MAX_NESTED_LINKS = 8;
constexpr int MAX_LINK_COUNT = 40;

extern "C" {
__must_check int kern_path(const char* name, unsigned flags, path* result);
__must_check int user_path_at(int dfd, const char* name, unsigned flags, path* result);
__must_check int user_path_at_empty(int dfd, const char* name, unsigned flags, path* result, int* empty);
__must_check int user_path_mountpoint_at(int dfd, const char* name, unsigned flags, path* result);
__must_check int kern_path_mountpoint(int dfd, const char* name, path* result, unsigned flags);
__must_check int vfs_path_lookup(dentry* d, vfsmount* mnt, const char* name, unsigned flags, path* result);
__must_check dentry* kern_path_create(int dfd, const char* name, path* result, unsigned lookup_flags);
__must_check dentry* user_path_create(int dfd, const char* name, path* result, unsigned lookup_flags);
void done_path_create(path* p, dentry* d);
__must_check dentry* lookup_one_len(const char* name, dentry* base, int len);
__must_check dentry* kern_path_locked(const char* name, path* result);

__must_check int inode_permission(inode* i, int mask);
__must_check int __inode_permission(inode* i, int mask);
__must_check int generic_permission(inode* i, int mask);

dentry* lock_rename(dentry* p1, dentry* p2);
void unlock_rename(dentry* p1, dentry* p2);

__must_check int vfs_create(inode* dir, dentry* d, u16 mode, bool want_excl);
__must_check int vfs_mkdir(inode* dir, dentry* d, u16 mode);
__must_check int vfs_mknod(inode* dir, dentry* d, u16 mode, dev_t dev);
__must_check int vfs_symlink(inode* dir, dentry* d, const char* oldname);
__must_check int vfs_link(dentry* old, inode* dir, dentry* new_dentry, inode** delegated);
__must_check int vfs_rmdir(inode* dir, dentry* d);
__must_check int vfs_unlink(inode* dir, dentry* d, inode** delegated);
__must_check int vfs_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
                            inode** delegated, unsigned int flags);
__must_check int vfs_readlink(dentry* d, char* buffer, int buflen, const char* link);
__must_check int generic_readlink(dentry* d, char* buffer, int buflen);
// Copies a link body (or its error) to the user's buffer; the length copied.
int readlink_copy(char* buffer, int buflen, const char* link);
__must_check int page_readlink(dentry* d, char* buffer, int buflen);
const char* page_follow_link_light(dentry* d, void** cookie);
void page_put_link(inode* i, void* cookie);
__must_check int page_symlink(inode* i, const char* symname, int len);
// The same; nofs keeps the page-cache write from recursing into the file system.
__must_check int __page_symlink(inode* i, const char* symname, int len, bool nofs);
const char* simple_follow_link(dentry* d, void** cookie);
// From a follow_link operation: the walk goes on at p (its references move
// to the walk); the operation then returns no body.
void nd_jump_link(path* p);

long do_mknodat(int dfd, const char* filename, u16 mode, unsigned dev);
long do_mkdirat(int dfd, const char* pathname, u16 mode);
long do_rmdir(int dfd, const char* pathname);
long do_unlinkat(int dfd, const char* pathname);
long do_symlinkat(const char* oldname, int newdfd, const char* newname);
long do_linkat(int olddfd, const char* oldname, int newdfd, const char* newname, int flags);
long do_renameat2(int olddfd, const char* oldname, int newdfd, const char* newname, unsigned flags);
}

extern const struct inode_operations page_symlink_inode_operations;
extern const struct inode_operations simple_symlink_inode_operations;
