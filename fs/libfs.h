// The simple-file-system helpers, for file systems built on the dentry tree.
#pragma once

#include <ulvek/fs.h>

// Declares a table entry and the C-linkage functions and operation tables that a file system can
// use in place of its own. Some functions work in pairs, and the caller carries the state from one
// half to the other. C linkage keeps argument types out of the symbol names, so a signature
// changed here but not at its definition can still link.
struct simple_file_entry {
    const char* name;
    const file_operations* ops;
    u32 mode;
};

extern "C" {
extern const file_operations simple_dir_operations;
extern const inode_operations simple_dir_inode_operations;
extern const super_operations simple_super_operations;
extern const dentry_operations simple_dentry_operations;

int simple_getattr(vfsmount* m, dentry* d, stat_info* stat);
int simple_statfs(dentry* d, kstatfs* buf);
int always_delete_dentry(const dentry* d);
dentry* simple_lookup(inode* dir, dentry* d, unsigned int flags);
int dcache_dir_open(inode* i, file* f);
int dcache_dir_close(inode* i, file* f);
loff_t dcache_dir_lseek(file* f, loff_t offset, int whence);
int dcache_readdir(file* f, readdir_ctx* ctx);
int noop_fsync(file* f, loff_t start, loff_t end, int datasync);
int simple_positive(const dentry* d);
int simple_empty(dentry* d);
int simple_link(dentry* old_dentry, inode* dir, dentry* d);
int simple_unlink(inode* dir, dentry* d);
int simple_rmdir(inode* dir, dentry* d);
int simple_rename(inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry, unsigned int flags);
int simple_readpage(file* f, page* p);
// The page and fsdata handed out through the last two arguments go back in through
// simple_write_end.
int simple_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep,
                       void** fsdata);
int simple_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* p,
                     void* fsdata);
ssize_t simple_write_to_buffer(void* to, size_t available, loff_t* ppos, const char* from, size_t count);
ssize_t memory_read_from_buffer(void* to, size_t count, loff_t* ppos, const void* from, size_t available);
// No length comes with files, so the array itself has to show where it ends.
int simple_fill_super(super_block* s, unsigned long magic, const simple_file_entry* files);
// The caller owns both the mount pointer and the count, and passes the same pair to
// simple_release_fs.
int simple_pin_fs(fs_type* type, vfsmount** mount, int* count);
void simple_release_fs(vfsmount** mount, int* count);
int simple_attr_open(inode* i, file* f, int (*get)(void*, u64*), int (*set)(void*, u64), const char* fmt);
int simple_attr_release(inode* i, file* f);
ssize_t simple_attr_read(file* f, char* buf, size_t len, loff_t* ppos);
ssize_t simple_attr_write(file* f, const char* buf, size_t len, loff_t* ppos);
}
