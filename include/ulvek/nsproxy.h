// A task's set of namespaces. Only the mount namespace can differ between
// tasks; the other kinds exist once, as the initial ones.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>

struct fs_struct;
struct mnt_ns;
struct task_struct;

struct nsproxy {
    atomic_t count;  // tasks sharing the set
    struct mnt_ns* mnt_ns;
};

extern "C" {
extern nsproxy init_nsproxy;
__must_check int copy_namespaces(unsigned long clone_flags, task_struct* tsk);
// Replaces p's namespace set (nw may be null), dropping the old one.
void switch_task_namespaces(task_struct* p, nsproxy* nw);
void exit_task_namespaces(task_struct* tsk);
long sys_unshare(unsigned long unshare_flags);
}

// fs/namespace.cpp: the namespace for a task cloned with the given flags,
// moving new_fs's root and working directory into it; or an ERR_PTR.
__must_check mnt_ns* copy_mnt_ns(unsigned long flags, mnt_ns* ns, fs_struct* new_fs);
void put_mnt_ns(mnt_ns* ns);

// Start-up: the "nsproxy" cache (the last one proc_caches_init makes).
struct kmem_cache;
extern kmem_cache* nsproxy_cachep;
void nsproxy_cache_init();
