// debugfs: a small in-memory file system where kernel code publishes
// debugging files (normally mounted at /sys/kernel/debug). Every creator
// returns the new dentry, or null on failure.
#pragma once

#include <asm/atomic.h>
#include <ulvek/types.h>

struct dentry;
struct device;
struct file_operations;
struct seq_file;
struct vfsmount;
struct path;

struct debugfs_blob_wrapper {
    void* data;
    unsigned long size;
};
using debugfs_blob = debugfs_blob_wrapper;

struct debugfs_reg32 {
    const char* name;
    unsigned long offset;
};

struct debugfs_regset32 {
    const debugfs_reg32* regs;
    int nregs;
    void* base;
};
using debugfs_regset = debugfs_regset32;

extern "C" {
dentry* debugfs_create_file(const char* name, u16 mode, dentry* parent, void* data, const file_operations* fops);
dentry* debugfs_create_file_size(const char* name, u16 mode, dentry* parent, void* data,
                                 const file_operations* fops, loff_t file_size);
dentry* debugfs_create_dir(const char* name, dentry* parent);
dentry* debugfs_create_symlink(const char* name, dentry* parent, const char* target);
dentry* debugfs_create_automount(const char* name, dentry* parent, vfsmount* (*f)(void*), void* data);
void debugfs_remove(dentry* d);
void debugfs_remove_recursive(dentry* d);
dentry* debugfs_rename(dentry* old_dir, dentry* old_dentry, dentry* new_dir, const char* new_name);
bool debugfs_initialized();

dentry* debugfs_create_u8(const char* name, u16 mode, dentry* parent, u8* value);
dentry* debugfs_create_u16(const char* name, u16 mode, dentry* parent, u16* value);
dentry* debugfs_create_u32(const char* name, u16 mode, dentry* parent, u32* value);
dentry* debugfs_create_u64(const char* name, u16 mode, dentry* parent, u64* value);
dentry* debugfs_create_x8(const char* name, u16 mode, dentry* parent, u8* value);
dentry* debugfs_create_x16(const char* name, u16 mode, dentry* parent, u16* value);
dentry* debugfs_create_x32(const char* name, u16 mode, dentry* parent, u32* value);
dentry* debugfs_create_x64(const char* name, u16 mode, dentry* parent, u64* value);
dentry* debugfs_create_size_t(const char* name, u16 mode, dentry* parent, size_t* value);
dentry* debugfs_create_atomic_t(const char* name, u16 mode, dentry* parent, atomic_t* value);
dentry* debugfs_create_bool(const char* name, u16 mode, dentry* parent, u32* value);
dentry* debugfs_create_blob(const char* name, u16 mode, dentry* parent, debugfs_blob_wrapper* blob);
dentry* debugfs_create_regset32(const char* name, u16 mode, dentry* parent, debugfs_regset32* regset);
dentry* debugfs_create_u32_array(const char* name, u16 mode, dentry* parent, u32* array, u32 elements);
void debugfs_print_regs32(seq_file* s, const debugfs_reg32* regs, int nregs, void* base, const char* prefix);
dentry* debugfs_create_devm_seqfile(device* dev, const char* name, dentry* parent,
                                    int (*read_fn)(seq_file* s, void* data));
}
