// Descriptor tables.
#pragma once

#include <asm/atomic.h>
#include <ulvek/compiler.h>
#include <ulvek/rcupdate.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct file;
struct task_struct;

constexpr unsigned NR_OPEN_DEFAULT = 32;

struct fdtable {
    unsigned int max_fds;
    file** fd;                     // read under RCU
    unsigned long* close_on_exec;
    unsigned long* open_fds;
    rcu_callback rcu;
};

struct kmem_cache;
// The "files_cache" of files_struct records (made by proc_caches_init).
extern kmem_cache* files_cachep;

struct files_struct {
    atomic_t count;
    fdtable* fdt;
    fdtable fdtab;
    spinlock table_lock;  // guards: every change of the table, its bitmaps and next_fd
    int next_fd;
    unsigned long close_on_exec_init[1];
    unsigned long open_fds_init[1];
    file* fd_array[NR_OPEN_DEFAULT];
};

constexpr unsigned long FDPUT_FPUT = 1;
constexpr unsigned long FDPUT_POS_UNLOCK = 2;

// A light descriptor lookup: the file and what must be undone.
struct fd {
    file* f;
    unsigned int flags;
};

extern "C" {
extern files_struct init_files;
extern unsigned int sysctl_nr_open;

__must_check files_struct* dup_fd(files_struct* old, int* errorp);
void put_files_struct(files_struct* files);
void reset_files_struct(files_struct* files);
void exit_files(task_struct* tsk);
__must_check int copy_files(unsigned long clone_flags, task_struct* tsk);
__must_check int unshare_files(files_struct** displaced);
void do_close_on_exec(files_struct* files);
__must_check int __alloc_fd(files_struct* files, unsigned start, unsigned end, unsigned flags);
__must_check int get_unused_fd_flags(unsigned flags);
void put_unused_fd(unsigned int fd);
void fd_install(unsigned int fd, file* f);
void __fd_install(files_struct* files, unsigned int fd, file* f);
__must_check files_struct* get_files_struct(task_struct* task);
__must_check int __close_fd(files_struct* files, unsigned fd);
__must_check int replace_fd(unsigned fd, file* f, unsigned flags);
void set_close_on_exec(unsigned int fd, int flag);
bool get_close_on_exec(unsigned int fd);
unsigned long __fdget(unsigned int fd);
unsigned long __fdget_raw(unsigned int fd);
unsigned long __fdget_pos(unsigned int fd);
void __f_unlock_pos(file* f);
file* fcheck_files(files_struct* files, unsigned int fd);
int iterate_fd(files_struct* files, unsigned n, int (*f)(const void*, file*, unsigned), const void* p);
}

static inline fd __to_fd(unsigned long v) { return {reinterpret_cast<file*>(v & ~3UL), static_cast<unsigned>(v & 3)}; }
static inline fd fdget(unsigned int n) { return __to_fd(__fdget(n)); }
static inline fd fdget_raw(unsigned int n) { return __to_fd(__fdget_raw(n)); }
static inline fd fdget_pos(unsigned int n) { return __to_fd(__fdget_pos(n)); }
void fdput(fd f);
void fdput_pos(fd f);
