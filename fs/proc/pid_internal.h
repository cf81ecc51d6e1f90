// The per-process parts of /proc: directory rows, the inodes and dentries
// made from tasks, and the show files of the per-process tables.
#pragma once

#include <ulvek/sched.h>
#include <ulvek/ptrace.h>
#include <ulvek/signal_group.h>

#include "internal.h"

struct mm_struct;

// One row of a per-process directory table.
struct proc_pid_entry {
    const char* name;
    unsigned len;
    u16 mode;
    const inode_operations* iop;
    const file_operations* fop;
    proc_op op;
};

using proc_show_fn = int (*)(seq_file* m, void* ns, pid* p, void* task);

#define PROC_NOD(NAME, MODE, IOP, FOP, OP) {NAME, sizeof(NAME) - 1, static_cast<u16>(MODE), IOP, FOP, OP}
#define PROC_DIR(NAME, MODE, iops, fops) PROC_NOD(NAME, (S_IFDIR | (MODE)), &iops, &fops, {})
#define PROC_LNK(NAME, get_link) \
    PROC_NOD(NAME, (S_IFLNK | S_IRWXUGO), &proc_pid_link_inode_operations, nullptr, {.proc_get_link = get_link})
#define PROC_REG(NAME, MODE, fops) PROC_NOD(NAME, (S_IFREG | (MODE)), nullptr, &fops, {})
#define PROC_ONE(NAME, MODE, show) \
    PROC_NOD(NAME, (S_IFREG | (MODE)), nullptr, &proc_single_file_operations, {.proc_show = show})

using instantiate_t = int (*)(inode* dir, dentry* d, task_struct* task, const void* ptr);


// The signal code's handler-table lock (shared with kernel/signal.cpp).
extern "C" {
sighand_struct* __lock_task_sighand(task_struct* tsk, unsigned long* flags);
void unlock_task_sighand(task_struct* tsk, unsigned long* flags);
}
static inline bool lock_task_sighand(task_struct* tsk, unsigned long* flags) {
    return __lock_task_sighand(tsk, flags) != nullptr;
}
static inline int get_nr_threads(const task_struct* t) { return t->signal->nr_threads; }

extern "C" {
extern const inode_operations proc_def_inode_operations;
extern const inode_operations proc_pid_link_inode_operations;
extern const dentry_operations pid_dentry_operations;
extern const file_operations proc_single_file_operations;

// base.cpp
inode* proc_pid_make_inode(super_block* sb, task_struct* task);
task_struct* get_proc_task(const inode* i);
bool proc_fill_cache(file* f, readdir_ctx* ctx, const char* name, int len, instantiate_t instantiate,
                     task_struct* task, const void* ptr);
int pid_revalidate(dentry* d, unsigned int flags);
int pid_delete_dentry(const dentry* d);
int pid_getattr(vfsmount* mnt, dentry* d, stat_info* stat);
int proc_setattr(dentry* d, iattr* attr);
bool task_dumpable(task_struct* task);
void task_dump_owner(task_struct* task, inode* i);
bool proc_fd_access_allowed(inode* i);
mm_struct* proc_mem_open(inode* i, unsigned mode);
int mem_release(inode* i, file* f);

// pid_mem.cpp
extern const file_operations proc_mem_operations;
int proc_pid_auxv(seq_file* m, void* ns, pid* p, void* task);
// pid_info.cpp
int proc_pid_syscall(seq_file* m, void*, pid*, void* t);
int proc_pid_personality(seq_file* m, void* ns, pid* p, void* task);
int proc_pid_wchan(seq_file* m, void* ns, pid* p, void* task);
extern const file_operations proc_coredump_filter_operations;
// pid_oom.cpp
int proc_oom_score(seq_file* m, void* ns, pid* p, void* task);
extern const file_operations proc_oom_adj_operations;
extern const file_operations proc_oom_score_adj_operations;
unsigned name_to_int(const qstr* q);

// array.cpp
int proc_tgid_stat(seq_file* m, void* ns, pid* p, void* task);
int proc_tid_stat(seq_file* m, void* ns, pid* p, void* task);
int proc_pid_statm(seq_file* m, void* ns, pid* p, void* task);
int proc_pid_status(seq_file* m, void* ns, pid* p, void* task);

// fd.cpp
extern const inode_operations proc_fd_inode_operations;
extern const file_operations proc_fd_operations;
extern const inode_operations proc_fdinfo_inode_operations;
extern const file_operations proc_fdinfo_operations;

// namespaces.cpp: the ns directory
extern const inode_operations proc_ns_dir_inode_operations;
extern const inode_operations proc_net_inode_operations;
extern const file_operations proc_net_operations;
extern const file_operations proc_ns_dir_operations;

// ../proc_namespace.cpp
extern const file_operations proc_mounts_operations;
extern const file_operations proc_mountstats_operations;
extern const file_operations proc_mountinfo_operations;

// task_mmu.cpp
extern const file_operations proc_pid_maps_operations;
extern const file_operations proc_tid_maps_operations;
extern const file_operations proc_pid_smaps_operations;
extern const file_operations proc_tid_smaps_operations;
extern const file_operations proc_pagemap_operations;
extern const file_operations proc_clear_refs_operations;
}
