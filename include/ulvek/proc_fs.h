// The /proc registry: subsystems add files, directories and links under
// /proc with these calls and serve them through their own file operations.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct proc_dir_entry;
struct file_operations;
struct inode;
struct super_block;
struct pid_namespace;
struct task_struct;

extern "C" {
proc_dir_entry* proc_create_data(const char* name, u16 mode, proc_dir_entry* parent,
                                 const file_operations* fops, void* data);
proc_dir_entry* proc_mkdir_data(const char* name, u16 mode, proc_dir_entry* parent, void* data);
proc_dir_entry* proc_mkdir_mode(const char* name, u16 mode, proc_dir_entry* parent);
proc_dir_entry* proc_mkdir(const char* name, proc_dir_entry* parent);
proc_dir_entry* proc_symlink(const char* name, proc_dir_entry* parent, const char* target);
void proc_set_size(proc_dir_entry* de, loff_t size);
void proc_set_user(proc_dir_entry* de, u32 uid, u32 gid);
void* PDE_DATA(const inode* i);
void* proc_get_parent_data(const inode* i);
void remove_proc_entry(const char* name, proc_dir_entry* parent);
int remove_proc_subtree(const char* name, proc_dir_entry* parent);
void proc_remove(proc_dir_entry* de);
// The namespace's internal mount of /proc, made when its first process id
// is allocated (0 or the mount's error), and dropped with the namespace.
__must_check int pid_ns_prepare_proc(pid_namespace* ns);
void pid_ns_release_proc(pid_namespace* ns);
// Drops a reaped task's cached /proc directories.
void proc_flush_task(task_struct* task);

// Inode numbers for objects /proc and nsfs show (namespaces).
__must_check int proc_alloc_inum(unsigned* inum);
void proc_free_inum(unsigned inum);

// Opens and releases for record files of a network namespace's /proc/net
// tree: the namespace is the data of the file's directory (ENXIO if none).
struct seq_file;
struct seq_operations;
struct file;
__must_check int seq_open_net(inode* i, file* f, const seq_operations* ops, int size);
__must_check int single_open_net(inode* i, file* f, int (*show)(seq_file*, void*));
int seq_release_net(inode* i, file* f);
int single_release_net(inode* i, file* f);
}

static inline proc_dir_entry* proc_create(const char* name, u16 mode, proc_dir_entry* parent,
                                          const file_operations* fops) {
    return proc_create_data(name, mode, parent, fops, nullptr);
}
