// Descriptor tables: per-task arrays of open files that grow on demand,
// read under RCU, changed under table_lock.
#include <asm/bitops.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/log2.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/sched.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/syscalls.h>
#include <ulvek/printk.h>
#include <ulvek/vmalloc.h>

#include "internal.h"

constinit unsigned int sysctl_nr_open = 1024 * 1024;

constinit files_struct init_files = {
    .count = ATOMIC_INIT(1),
    .fdt = &init_files.fdtab,
    .fdtab = {.max_fds = NR_OPEN_DEFAULT,
              .fd = &init_files.fd_array[0],
              .close_on_exec = init_files.close_on_exec_init,
              .open_fds = init_files.open_fds_init,
              .rcu = {}},
    .table_lock = SPINLOCK_UNLOCKED,
    .next_fd = 0,
    .close_on_exec_init = {0},
    .open_fds_init = {0},
    .fd_array = {},
};

namespace {

constexpr unsigned BITS_PER_LONG_ = sizeof(unsigned long) * 8;

// Descriptors a task may use: its soft limit of open files. nr_open
// bounds only the growth of a table, not what a grown table holds.
unsigned rlimit_nofile() { return static_cast<unsigned>(read_once(current->signal->rlim[RLIMIT_NOFILE].rlim_cur)); }

bool fd_is_open(unsigned fd, const fdtable* fdt) { return (fdt->open_fds[fd / BITS_PER_LONG_] >> (fd % BITS_PER_LONG_)) & 1; }
void set_bitl(unsigned nr, unsigned long* map) { map[nr / BITS_PER_LONG_] |= 1UL << (nr % BITS_PER_LONG_); }
void clear_bitl(unsigned nr, unsigned long* map) { map[nr / BITS_PER_LONG_] &= ~(1UL << (nr % BITS_PER_LONG_)); }
bool test_bitl(unsigned nr, const unsigned long* map) { return (map[nr / BITS_PER_LONG_] >> (nr % BITS_PER_LONG_)) & 1; }

void* alloc_fdmem(size_t size) {
    if (size <= 32768) {
        void* p = kmalloc(size, GFP_KERNEL | gfp_no_warn);
        if (p) return p;
    }
    return vmalloc(size);
}

void free_fdmem(void* p) {
    if (is_vmalloc_addr(p)) vfree(p);
    else kfree(p);
}

void __free_fdtable(fdtable* fdt) {
    free_fdmem(fdt->fd);
    free_fdmem(fdt->open_fds);
    kfree(fdt);
}

void free_fdtable_rcu(rcu_callback* rcu) { __free_fdtable(container_of(rcu, fdtable, rcu)); }

fdtable* alloc_fdtable(unsigned nr) {
    // Capacity: a power of two, at least a page of pointers, at most nr_open.
    nr /= (1024 / sizeof(file*));
    nr = roundup_pow_of_two(nr + 1);
    nr *= (1024 / sizeof(file*));
    if (nr > sysctl_nr_open) nr = ((sysctl_nr_open - 1) | (BITS_PER_LONG_ - 1)) + 1;
    auto* fdt = static_cast<fdtable*>(kmalloc(sizeof(fdtable), GFP_KERNEL));
    if (!fdt) return nullptr;
    fdt->max_fds = nr;
    fdt->fd = static_cast<file**>(alloc_fdmem(nr * sizeof(file*)));
    // Both bitmaps in one block, never smaller than 64 bytes.
    auto* bits = static_cast<char*>(alloc_fdmem(max(2 * nr / 8, 64u)));
    if (!fdt->fd || !bits) {
        free_fdmem(fdt->fd);
        free_fdmem(bits);
        kfree(fdt);
        return nullptr;
    }
    fdt->open_fds = reinterpret_cast<unsigned long*>(bits);
    fdt->close_on_exec = reinterpret_cast<unsigned long*>(bits + nr / 8);
    return fdt;
}

// Copies the first count bits of both bitmaps and zeroes the rest.
void copy_fd_bitmaps(fdtable* nfdt, const fdtable* ofdt, unsigned count) {
    unsigned cpy = count / 8;
    unsigned set = (nfdt->max_fds - count) / 8;
    memcpy(nfdt->open_fds, ofdt->open_fds, cpy);
    memset(reinterpret_cast<char*>(nfdt->open_fds) + cpy, 0, set);
    memcpy(nfdt->close_on_exec, ofdt->close_on_exec, cpy);
    memset(reinterpret_cast<char*>(nfdt->close_on_exec) + cpy, 0, set);
}

void copy_fdtable(fdtable* nfdt, const fdtable* ofdt) {
    unsigned cpy = ofdt->max_fds * sizeof(file*);
    unsigned set = (nfdt->max_fds - ofdt->max_fds) * sizeof(file*);
    memcpy(nfdt->fd, ofdt->fd, cpy);
    memset(reinterpret_cast<char*>(nfdt->fd) + cpy, 0, set);
    copy_fd_bitmaps(nfdt, ofdt, ofdt->max_fds);
}

// Descriptors up to the end of the last bitmap word with one open.
unsigned count_open_files(const fdtable* fdt) {
    unsigned words = fdt->max_fds / BITS_PER_LONG_;
    while (words && !fdt->open_fds[words - 1]) --words;
    return words * BITS_PER_LONG_;
}

// Grows the table to hold nr; entered and left with table_lock held, which
// it drops around the allocation. 1 (search again), or an error.
int expand_fdtable(files_struct* files, unsigned nr) {
    spin_unlock(&files->table_lock);
    fdtable* nfdt = alloc_fdtable(nr);
    spin_lock(&files->table_lock);
    if (!nfdt) return -ENOMEM;
    if (nr >= nfdt->max_fds) {
        __free_fdtable(nfdt);
        return -EMFILE;
    }
    fdtable* fdt = files->fdt;
    if (nr < fdt->max_fds) {
        // Someone else expanded meanwhile.
        __free_fdtable(nfdt);
        return 1;
    }
    copy_fdtable(nfdt, fdt);
    rcu_assign_pointer(files->fdt, nfdt);
    if (fdt != &files->fdtab) call_rcu(&fdt->rcu, free_fdtable_rcu);
    return 1;
}

// Makes room for nr when the table lacks it: 0 when nothing was needed,
// 1 when it grew, or an error. Caller holds table_lock.
int expand_files(files_struct* files, unsigned nr) {
    if (nr < files->fdt->max_fds) return 0;
    if (nr >= sysctl_nr_open) return -EMFILE;
    return expand_fdtable(files, nr);
}

unsigned find_next_fd(const fdtable* fdt, unsigned start) {
    for (unsigned fd = start; fd < fdt->max_fds; fd++)
        if (!fd_is_open(fd, fdt)) return fd;
    return fdt->max_fds;
}

void __put_unused_fd(files_struct* files, unsigned fd) {
    fdtable* fdt = files->fdt;
    clear_bitl(fd, fdt->open_fds);
    if (static_cast<int>(fd) < files->next_fd) files->next_fd = fd;
}

void close_files(files_struct* files) {
    fdtable* fdt = files->fdt;
    for (unsigned i = 0; i < fdt->max_fds; i++) {
        file* f = fdt->fd[i];
        if (f) {
            fdt->fd[i] = nullptr;
            ignore_result(filp_close(f, files));
            cond_resched();
        }
    }
}

}  // namespace

int __alloc_fd(files_struct* files, unsigned start, unsigned end, unsigned flags) {
    spin_guard g(&files->table_lock);
    for (;;) {
        fdtable* fdt = files->fdt;
        unsigned fd = start;
        if (static_cast<int>(fd) < files->next_fd) fd = files->next_fd;
        if (fd < fdt->max_fds) fd = find_next_fd(fdt, fd);
        if (fd >= end) return -EMFILE;
        int err = expand_files(files, fd);
        if (err < 0) return err;
        if (err) continue;  // the table changed: search again
        if (start <= static_cast<unsigned>(files->next_fd)) files->next_fd = fd + 1;
        set_bitl(fd, fdt->open_fds);
        if (flags & O_CLOEXEC) set_bitl(fd, fdt->close_on_exec);
        else clear_bitl(fd, fdt->close_on_exec);
        if (fdt->fd[fd]) {
            // A free bit over a live slot: the table is inconsistent; the
            // stale pointer must not be installed over.
            pr_warn("alloc_fd: slot %d not NULL!\n", fd);
            rcu_assign_pointer(fdt->fd[fd], static_cast<file*>(nullptr));
        }
        return fd;
    }
}

int get_unused_fd_flags(unsigned flags) { return __alloc_fd(current->files, 0, rlimit_nofile(), flags); }

void put_unused_fd(unsigned int fd) {
    files_struct* files = current->files;
    spin_guard g(&files->table_lock);
    __put_unused_fd(files, fd);
}

void fd_install(unsigned int fd, file* f) { __fd_install(current->files, fd, f); }

void __fd_install(files_struct* files, unsigned int fd, file* f) {
    spin_guard g(&files->table_lock);
    fdtable* fdt = files->fdt;
    BUG_ON(fdt->fd[fd]);
    rcu_assign_pointer(fdt->fd[fd], f);
}

int __close_fd(files_struct* files, unsigned fd) {
    spin_lock(&files->table_lock);
    fdtable* fdt = files->fdt;
    if (fd >= fdt->max_fds || !fdt->fd[fd]) {
        spin_unlock(&files->table_lock);
        return -EBADF;
    }
    file* f = fdt->fd[fd];
    rcu_assign_pointer(fdt->fd[fd], static_cast<file*>(nullptr));
    clear_bitl(fd, fdt->close_on_exec);
    __put_unused_fd(files, fd);
    spin_unlock(&files->table_lock);
    return filp_close(f, files);
}

void do_close_on_exec(files_struct* files) {
    spin_lock(&files->table_lock);
    for (unsigned fd = 0;; fd++) {
        fdtable* fdt = files->fdt;
        if (fd >= fdt->max_fds) break;
        if (!test_bitl(fd, fdt->close_on_exec)) continue;
        file* f = fdt->fd[fd];
        clear_bitl(fd, fdt->close_on_exec);
        if (!f) continue;
        rcu_assign_pointer(fdt->fd[fd], static_cast<file*>(nullptr));
        __put_unused_fd(files, fd);
        spin_unlock(&files->table_lock);
        ignore_result(filp_close(f, files));
        cond_resched();
        spin_lock(&files->table_lock);
    }
    spin_unlock(&files->table_lock);
}

void set_close_on_exec(unsigned int fd, int flag) {
    files_struct* files = current->files;
    spin_guard g(&files->table_lock);
    fdtable* fdt = files->fdt;
    if (flag) set_bitl(fd, fdt->close_on_exec);
    else clear_bitl(fd, fdt->close_on_exec);
}

bool get_close_on_exec(unsigned int fd) {
    files_struct* files = current->files;
    rcu_read_guard rcu;
    fdtable* fdt = rcu_dereference(files->fdt);
    return fd < fdt->max_fds && test_bitl(fd, fdt->close_on_exec);
}

file* fcheck_files(files_struct* files, unsigned int fd) {
    fdtable* fdt = rcu_dereference(files->fdt);
    if (fd < fdt->max_fds) return rcu_dereference(fdt->fd[fd]);
    return nullptr;
}

namespace {

file* __fget(unsigned int fd, u32 mask) {
    files_struct* files = current->files;
    rcu_read_guard rcu;
    file* f = fcheck_files(files, fd);
    if (!f || (f->f_mode & mask)) return nullptr;
    // A file whose last reference is going is closed for this lookup.
    return atomic_inc_not_zero(&f->f_count) ? f : nullptr;
}

// Light lookup: a table used by this task alone needs no reference.
unsigned long __fget_light(unsigned int fd, u32 mask) {
    files_struct* files = current->files;
    if (atomic_read(&files->count) == 1) {
        file* f = fcheck_files(files, fd);
        if (!f || (f->f_mode & mask)) return 0;
        return reinterpret_cast<unsigned long>(f);
    }
    file* f = __fget(fd, mask);
    return f ? reinterpret_cast<unsigned long>(f) | FDPUT_FPUT : 0;
}

}  // namespace

file* fget(unsigned int fd) { return __fget(fd, FMODE_PATH); }
file* fget_raw(unsigned int fd) { return __fget(fd, 0); }
unsigned long __fdget(unsigned int fd) { return __fget_light(fd, FMODE_PATH); }
unsigned long __fdget_raw(unsigned int fd) { return __fget_light(fd, 0); }

unsigned long __fdget_pos(unsigned int fd) {
    unsigned long v = __fdget(fd);
    file* f = reinterpret_cast<file*>(v & ~3UL);
    if (f && (f->f_mode & FMODE_ATOMIC_POS) && atomic_read(&f->f_count) > 1) {
        v |= FDPUT_POS_UNLOCK;
        mutex_lock(&f->f_pos_lock);
    }
    return v;
}

void __f_unlock_pos(file* f) { mutex_unlock(&f->f_pos_lock); }

void fdput(fd f) {
    if (f.flags & FDPUT_FPUT) fput(f.f);
}

void fdput_pos(fd f) {
    if (f.flags & FDPUT_POS_UNLOCK) __f_unlock_pos(f.f);
    fdput(f);
}

constinit kmem_cache* files_cachep;

files_struct* dup_fd(files_struct* old, int* errorp) {
    auto* newf = static_cast<files_struct*>(kmem_cache_alloc(files_cachep, GFP_KERNEL));
    *errorp = -ENOMEM;
    if (!newf) return nullptr;
    atomic_set(&newf->count, 1);
    spin_lock_init(&newf->table_lock);
    newf->next_fd = 0;
    fdtable* new_fdt = &newf->fdtab;
    new_fdt->max_fds = NR_OPEN_DEFAULT;
    new_fdt->close_on_exec = newf->close_on_exec_init;
    new_fdt->open_fds = newf->open_fds_init;
    new_fdt->fd = &newf->fd_array[0];
    spin_lock(&old->table_lock);
    fdtable* old_fdt = old->fdt;
    unsigned open_files = count_open_files(old_fdt);
    // Only the part in use is copied, so a table grown before nr_open was
    // lowered still forks while its high descriptors are closed.
    while (open_files > new_fdt->max_fds) {
        spin_unlock(&old->table_lock);
        if (new_fdt != &newf->fdtab) __free_fdtable(new_fdt);
        new_fdt = alloc_fdtable(open_files - 1);
        if (!new_fdt) {
            kmem_cache_free(files_cachep, newf);
            return nullptr;
        }
        if (new_fdt->max_fds < open_files) {
            __free_fdtable(new_fdt);
            kmem_cache_free(files_cachep, newf);
            *errorp = -EMFILE;
            return nullptr;
        }
        spin_lock(&old->table_lock);
        old_fdt = old->fdt;
        open_files = count_open_files(old_fdt);
    }
    copy_fd_bitmaps(new_fdt, old_fdt, open_files);
    for (unsigned i = 0; i < open_files; i++) {
        file* f = old_fdt->fd[i];
        if (f) {
            get_file(f);
        } else {
            // Reserved but not installed yet: not ours to inherit.
            clear_bitl(i, new_fdt->open_fds);
        }
        new_fdt->fd[i] = f;
    }
    spin_unlock(&old->table_lock);
    memset(&new_fdt->fd[open_files], 0, (new_fdt->max_fds - open_files) * sizeof(file*));
    newf->fdt = new_fdt;
    *errorp = 0;
    return newf;
}

void put_files_struct(files_struct* files) {
    if (!atomic_dec_and_test(&files->count)) return;
    close_files(files);
    fdtable* fdt = files->fdt;
    if (fdt != &files->fdtab) __free_fdtable(fdt);
    kmem_cache_free(files_cachep, files);
}

// Readers of another task's table (/proc) hold its task lock while they
// use it, so the pointer is swapped under that lock.
// Another task's table, held by a count so that it outlives a reader who
// no longer holds the task lock.
files_struct* get_files_struct(task_struct* task) {
    task_lock(task);
    files_struct* files = task->files;
    if (files) atomic_inc(&files->count);
    task_unlock(task);
    return files;
}

void exit_files(task_struct* tsk) {
    files_struct* files = tsk->files;
    if (files) {
        task_lock(tsk);
        tsk->files = nullptr;
        task_unlock(tsk);
        put_files_struct(files);
    }
}

int copy_files(unsigned long clone_flags, task_struct* tsk) {
    files_struct* oldf = current->files;
    if (!oldf) return 0;
    if (clone_flags & CLONE_FILES) {
        atomic_inc(&oldf->count);
        tsk->files = oldf;
        return 0;
    }
    int error;
    files_struct* newf = dup_fd(oldf, &error);
    if (!newf) return error;
    tsk->files = newf;
    return 0;
}

int unshare_files(files_struct** displaced) {
    task_struct* task = current;
    *displaced = nullptr;
    // A table nobody else holds is private already.
    if (atomic_read(&task->files->count) == 1) return 0;
    int error;
    files_struct* copy = dup_fd(task->files, &error);
    if (!copy) {
        *displaced = nullptr;
        return error;
    }
    *displaced = task->files;
    task_lock(task);
    task->files = copy;
    task_unlock(task);
    return 0;
}

void reset_files_struct(files_struct* files) {
    task_struct* tsk = current;
    files_struct* old = tsk->files;
    task_lock(tsk);
    tsk->files = files;
    task_unlock(tsk);
    put_files_struct(old);
}

int replace_fd(unsigned fd, file* f, unsigned flags) {
    files_struct* files = current->files;
    if (!f) return __close_fd(files, fd);
    if (fd >= rlimit_nofile()) return -EBADF;
    spin_lock(&files->table_lock);
    int err = expand_files(files, fd);
    if (err < 0) {
        spin_unlock(&files->table_lock);
        return err;
    }
    extern int do_dup2(files_struct*, file*, unsigned, unsigned);
    return do_dup2(files, f, fd, flags);
}

// Installs f at fd, closing what was there; entered with table_lock held.
int do_dup2(files_struct* files, file* f, unsigned fd, unsigned flags) {
    fdtable* fdt = files->fdt;
    file* tofree = fdt->fd[fd];
    if (!tofree && fd_is_open(fd, fdt)) {
        // Reserved by an open still in progress.
        spin_unlock(&files->table_lock);
        return -EBUSY;
    }
    get_file(f);
    rcu_assign_pointer(fdt->fd[fd], f);
    set_bitl(fd, fdt->open_fds);
    if (flags & O_CLOEXEC) set_bitl(fd, fdt->close_on_exec);
    else clear_bitl(fd, fdt->close_on_exec);
    spin_unlock(&files->table_lock);
    if (tofree) ignore_result(filp_close(tofree, files));
    return fd;
}

extern "C" long sys_dup3(unsigned int oldfd, unsigned int newfd, int flags) {
    files_struct* files = current->files;
    if ((flags & ~O_CLOEXEC) != 0) return -EINVAL;
    if (oldfd == newfd) return -EINVAL;
    if (newfd >= rlimit_nofile()) return -EBADF;
    spin_lock(&files->table_lock);
    int err = expand_files(files, newfd);
    file* f = fcheck_files(files, oldfd);
    if (!f) {
        spin_unlock(&files->table_lock);
        return -EBADF;
    }
    if (err < 0) {
        spin_unlock(&files->table_lock);
        return err == -EMFILE ? -EBADF : err;
    }
    return do_dup2(files, f, newfd, flags);
}

extern "C" long sys_dup2(unsigned int oldfd, unsigned int newfd) {
    if (oldfd == newfd) {
        rcu_read_guard rcu;
        return fcheck_files(current->files, oldfd) ? static_cast<long>(newfd) : -EBADF;
    }
    return sys_dup3(oldfd, newfd, 0);
}

long sys_dup(unsigned int fildes) {
    file* f = fget_raw(fildes);
    if (!f) return -EBADF;
    int ret = get_unused_fd_flags(0);
    if (ret >= 0) fd_install(ret, f);
    else fput(f);
    return ret;
}

int f_dupfd(unsigned int from, file* f, unsigned flags) {
    if (from >= rlimit_nofile()) return -EINVAL;
    int err = __alloc_fd(current->files, from, rlimit_nofile(), flags);
    if (err >= 0) {
        get_file(f);
        fd_install(err, f);
    }
    return err;
}

int iterate_fd(files_struct* files, unsigned n, int (*f)(const void*, file*, unsigned), const void* p) {
    if (!files) return 0;
    spin_guard g(&files->table_lock);
    for (fdtable* fdt = files->fdt; n < fdt->max_fds; n++) {
        file* fl = fdt->fd[n];
        if (!fl) continue;
        int res = f(p, fl, n);
        if (res) return res;
    }
    return 0;
}
