// A task's root, working directory and umask.
#pragma once

#include <ulvek/path.h>
#include <ulvek/seqlock.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct task_struct;

struct kmem_cache;
// The "fs_cache" of fs_struct records (made by proc_caches_init).
extern kmem_cache* fs_cachep;

struct fs_struct {
    int users;          // guards: lock
    spinlock lock;      // guards: users, root, pwd, in_exec
    seqcount seq;       // readers of root and pwd without the lock
    int umask;
    int in_exec;
    path root, pwd;
};

extern "C" {
extern fs_struct init_fs;
void set_fs_root(fs_struct* fs, const path* p);
void set_fs_pwd(fs_struct* fs, const path* p);
void get_fs_root(fs_struct* fs, path* root);
void get_fs_pwd(fs_struct* fs, path* pwd);
__must_check fs_struct* copy_fs_struct(fs_struct* old);
void free_fs_struct(fs_struct* fs);
void exit_fs(task_struct* tsk);
__must_check int copy_fs(unsigned long clone_flags, task_struct* tsk);
__must_check int unshare_fs_struct();
void chroot_fs_refs(const path* old_root, const path* new_root);
int current_umask();
}
