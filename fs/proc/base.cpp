// Per-process directories: /proc/<pid> and /proc/<pid>/task/<tid> made on
// demand from the task, their row tables, ownership by the dumpable rule,
// hidepid, and the small per-process files (cmdline, environ, comm, limits,
// the cwd, root and exe links).
#include <asm/uaccess.h>
#include <ulvek/kdev_t.h>
#include <ulvek/binfmts.h>
#include <ulvek/cgroup.h>
#include <ulvek/cpuset.h>
#include <ulvek/cred.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/fs_struct.h>
#include <ulvek/mm.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/pid.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seq_file.h>
#include <ulvek/signal_group.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/task_list.h>

#include "pid_internal.h"

namespace {

constexpr loff_t FIRST_PROCESS_ENTRY = 256;
// "self" and "thread-self" come before the processes.
constexpr unsigned PROC_NUMBUF = 13;
constexpr loff_t TGID_OFFSET = FIRST_PROCESS_ENTRY + 2;
constexpr u16 DIR_0555 = S_IFDIR | S_IRUGO | S_IXUGO;

enum class hide_level { any = 0, no_access = 1, invisible = 2 };

pid_namespace* proc_ns() { return &init_pid_ns; }

// ---- access ----

bool has_pid_permissions(task_struct* task, hide_level level) {
    const proc_mount_state* st = &proc_mnt_state;
    if (st->hide_pid < static_cast<int>(level)) return true;
    if (in_group_p(st->pid_gid)) return true;
    return ptrace_may_access(task, PTRACE_MODE_READ);
}

// ---- generic per-process inode operations ----

int proc_pid_permission(inode* i, int mask) {
    task_struct* task = get_proc_task(i);
    if (!task) return -ESRCH;
    bool ok = has_pid_permissions(task, hide_level::no_access);
    put_task_struct(task);
    if (!ok) return proc_mnt_state.hide_pid == static_cast<int>(hide_level::invisible) ? -ENOENT : -EPERM;
    return generic_permission(i, mask);
}

// Resolves a link row. A walk jumps to the object itself, so that a file
// whose names are all gone is still reached; without a walk in progress the
// path is given as the text it reads as.
const char* proc_pid_follow_link(dentry* d, void** cookie) {
    inode* i = d->d_inode;
    if (!proc_fd_access_allowed(i)) return ERR_PTR<const char>(-EACCES);
    path p;
    int error = PROC_I(i)->op.proc_get_link(d, &p);
    if (error) return ERR_PTR<const char>(error);
    if (current->fs_walk) {
        nd_jump_link(&p);
        *cookie = nullptr;
        return nullptr;
    }
    auto* page = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!page) {
        path_put(&p);
        return ERR_PTR<const char>(-ENOMEM);
    }
    char* name = d_path(&p, page, PATH_MAX);
    path_put(&p);
    if (IS_ERR(name)) {
        kfree(page);
        return ERR_PTR<const char>(PTR_ERR(name));
    }
    memmove(page, name, strlen(name) + 1);
    *cookie = page;
    return page;
}

void proc_put_link(inode*, void* cookie) { kfree(cookie); }

int proc_pid_readlink(dentry* d, char* buffer, int buflen) {
    inode* i = d->d_inode;
    if (!proc_fd_access_allowed(i)) return -EACCES;
    path p;
    int error = PROC_I(i)->op.proc_get_link(d, &p);
    if (error) return error;
    auto* page = static_cast<char*>(kmalloc(PATH_MAX, GFP_KERNEL));
    if (!page) {
        path_put(&p);
        return -ENOMEM;
    }
    char* name = d_path(&p, page, PATH_MAX);
    path_put(&p);
    if (IS_ERR(name)) {
        kfree(page);
        return static_cast<int>(PTR_ERR(name));
    }
    int len = static_cast<int>(page + PATH_MAX - 1 - name);
    if (len > buflen) len = buflen;
    error = copy_to_user(buffer, name, static_cast<unsigned long>(len)) ? -EFAULT : len;
    kfree(page);
    return error;
}

// ---- show files ----

int proc_single_show(seq_file* m, void*) {
    inode* i = static_cast<inode*>(m->private_data);
    pid* p = PROC_I(i)->pid_ref;
    task_struct* task = get_pid_task(p, PIDTYPE_PID);
    if (!task) return -ESRCH;
    int ret = PROC_I(i)->op.proc_show(m, proc_ns(), p, task);
    put_task_struct(task);
    return ret;
}

int proc_single_open(inode* i, file* f) { return single_open(f, proc_single_show, i); }

// cmdline: at most a page of the argument area, as get_cmdline assembles it.
int proc_pid_cmdline(seq_file* m, void*, pid*, void* t) {
    auto* buf = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    int len = get_cmdline(static_cast<task_struct*>(t), buf, PAGE_SIZE);
    if (len > 0) ignore_result(seq_write(m, buf, static_cast<size_t>(len)));
    kfree(buf);
    return 0;
}

struct limit_name {
    const char* name;
    const char* unit;
};

constexpr limit_name lnames[RLIM_NLIMITS] = {
    {"Max cpu time", "seconds"},    {"Max file size", "bytes"},        {"Max data size", "bytes"},
    {"Max stack size", "bytes"},    {"Max core file size", "bytes"},   {"Max open files", "files"},
    {"Max address space", "bytes"}, {"Max resident set", "bytes"},     {"Max processes", "processes"},
    {"Max locked memory", "bytes"}, {"Max file locks", "locks"},       {"Max pending signals", "signals"},
    {"Max msgqueue size", "bytes"}, {"Max nice priority", nullptr},    {"Max realtime priority", nullptr},
    {"Max realtime timeout", "us"},
};

// The task's groups in every hierarchy, and its CPU set.
int proc_pid_cgroup(seq_file* m, void* ns, pid* p, void* t) {
    return proc_cgroup_show(m, ns, p, static_cast<task_struct*>(t));
}
int proc_pid_cpuset(seq_file* m, void* ns, pid* p, void* t) {
    return proc_cpuset_show(m, ns, p, static_cast<task_struct*>(t));
}

int proc_pid_limits(seq_file* m, void*, pid*, void* t) {
    auto* task = static_cast<task_struct*>(t);
    rlimit rlim[RLIM_NLIMITS];
    unsigned long flags;
    if (!lock_task_sighand(task, &flags)) return 0;
    memcpy(rlim, task->signal->rlim, sizeof(rlim));
    unlock_task_sighand(task, &flags);
    seq_printf(m, "%-25s %-20s %-20s %-10s\n", "Limit", "Soft Limit", "Hard Limit", "Units");
    for (int i = 0; i < RLIM_NLIMITS; ++i) {
        if (rlim[i].rlim_cur == RLIM_INFINITY)
            seq_printf(m, "%-25s %-20s ", lnames[i].name, "unlimited");
        else
            seq_printf(m, "%-25s %-20lu ", lnames[i].name, rlim[i].rlim_cur);
        if (rlim[i].rlim_max == RLIM_INFINITY)
            seq_printf(m, "%-20s ", "unlimited");
        else
            seq_printf(m, "%-20lu ", rlim[i].rlim_max);
        if (lnames[i].unit)
            seq_printf(m, "%-10s\n", lnames[i].unit);
        else
            seq_putc(m, '\n');
    }
    return 0;
}

// ---- comm ----

int comm_show(seq_file* m, void*) {
    inode* i = static_cast<inode*>(m->private_data);
    task_struct* p = get_proc_task(i);
    if (!p) return -ESRCH;
    task_lock(p);
    seq_printf(m, "%s\n", p->comm);
    task_unlock(p);
    put_task_struct(p);
    return 0;
}

int comm_open(inode* i, file* f) { return single_open(f, comm_show, i); }

ssize_t comm_write(file* f, const char* buf, size_t count, loff_t*) {
    char buffer[16] = {};
    if (copy_from_user(buffer, buf, count > 15 ? 15 : count)) return -EFAULT;
    task_struct* p = get_proc_task(file_inode(f));
    if (!p) return -ESRCH;
    ssize_t ret = static_cast<ssize_t>(count);
    if (same_thread_group(current, p)) {
        __set_task_comm(p, buffer, false);
    } else {
        ret = -EINVAL;
    }
    put_task_struct(p);
    return ret;
}

const file_operations proc_pid_set_comm_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .write = comm_write,
    .open = comm_open,
    .release = single_release,
};

// ---- environ ----

int environ_open(inode* i, file* f) {
    mm_struct* mm = proc_mem_open(i, PTRACE_MODE_READ);
    if (IS_ERR(mm)) return static_cast<int>(PTR_ERR(mm));
    f->private_data = mm;
    return 0;
}


ssize_t environ_read(file* f, char* buf, size_t count, loff_t* ppos) {
    auto* mm = static_cast<mm_struct*>(f->private_data);
    if (!mm) return 0;
    auto* page = static_cast<char*>(kmalloc(PAGE_SIZE, GFP_KERNEL));
    if (!page) return -ENOMEM;
    ssize_t ret = 0;
    if (!atomic_inc_not_zero(&mm->user_count)) goto free;
    {
        unsigned long src = static_cast<unsigned long>(*ppos);
        while (count > 0) {
            unsigned long this_len = mm->environ_end - (mm->environ_start + src);
            if (mm->environ_start + src >= mm->environ_end) break;
            if (this_len > PAGE_SIZE) this_len = PAGE_SIZE;
            if (this_len > count) this_len = count;
            int got = access_remote_vm(mm, mm->environ_start + src, page, static_cast<int>(this_len), 0);
            if (got <= 0) {
                if (!ret) ret = got;
                break;
            }
            if (copy_to_user(buf, page, static_cast<unsigned long>(got))) {
                ret = -EFAULT;
                break;
            }
            ret += got;
            buf += got;
            src += static_cast<unsigned long>(got);
            count -= static_cast<size_t>(got);
        }
        *ppos = static_cast<loff_t>(src);
    }
    mmput(mm);
free:
    kfree(page);
    return ret;
}

const file_operations proc_environ_operations = {
    .llseek = generic_file_llseek,
    .read = environ_read,
    .open = environ_open,
    .release = mem_release,
};

// ---- links ----

int proc_cwd_link(dentry* d, path* p) {
    task_struct* task = get_proc_task(d->d_inode);
    int result = -ENOENT;
    if (task) {
        task_lock(task);
        if (task->fs) {
            get_fs_pwd(task->fs, p);
            result = 0;
        }
        task_unlock(task);
        put_task_struct(task);
    }
    return result;
}

int proc_root_link(dentry* d, path* p) {
    task_struct* task = get_proc_task(d->d_inode);
    int result = -ENOENT;
    if (task) {
        task_lock(task);
        if (task->fs) {
            get_fs_root(task->fs, p);
            result = 0;
        }
        task_unlock(task);
        put_task_struct(task);
    }
    return result;
}

int proc_exe_link(dentry* d, path* p) {
    task_struct* task = get_proc_task(d->d_inode);
    if (!task) return -ENOENT;
    mm_struct* mm = get_task_mm(task);
    put_task_struct(task);
    if (!mm) return -ENOENT;
    int result = -ENOENT;
    if (file* exe = get_mm_exe_file(mm)) {
        *p = exe->f_path;
        path_get(p);
        fput(exe);
        result = 0;
    }
    mmput(mm);
    return result;
}

// ---- the tables ----

}  // namespace
int proc_pident_instantiate(inode* dir, dentry* d, task_struct* task, const void* ptr);
namespace {

dentry* proc_pident_lookup(inode* dir, dentry* d, const proc_pid_entry* ents, unsigned nents) {
    task_struct* task = get_proc_task(dir);
    if (!task) return ERR_PTR<dentry>(-ENOENT);
    int error = -ENOENT;
    for (unsigned n = 0; n < nents; ++n) {
        const proc_pid_entry* p = &ents[n];
        if (p->len != d->d_name.len || memcmp(d->d_name.name, p->name, p->len) != 0) continue;
        error = proc_pident_instantiate(dir, d, task, p);
        break;
    }
    put_task_struct(task);
    return ERR_PTR<dentry>(error);
}

int proc_pident_readdir(file* f, readdir_ctx* ctx, const proc_pid_entry* ents, unsigned nents) {
    task_struct* task = get_proc_task(file_inode(f));
    if (!task) return -ENOENT;
    if (!dir_emit_dots(f, ctx)) goto out;
    for (loff_t n = ctx->pos - 2; n < static_cast<loff_t>(nents); ++n) {
        const proc_pid_entry* p = &ents[n];
        if (!proc_fill_cache(f, ctx, p->name, static_cast<int>(p->len), proc_pident_instantiate, task, p)) break;
        ctx->pos++;
    }
out:
    put_task_struct(task);
    return 0;
}

}  // namespace
extern const inode_operations proc_task_inode_operations;
extern const file_operations proc_task_operations;
namespace {

const proc_pid_entry tgid_base_stuff[] = {
    PROC_DIR("task", S_IRUGO | S_IXUGO, proc_task_inode_operations, proc_task_operations),
    PROC_DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
    PROC_DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    PROC_DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    PROC_DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
    PROC_REG("environ", S_IRUSR, proc_environ_operations),
    PROC_ONE("auxv", S_IRUSR, proc_pid_auxv),
    PROC_ONE("status", S_IRUGO, proc_pid_status),
    PROC_ONE("personality", S_IRUSR, proc_pid_personality),
    PROC_ONE("limits", S_IRUGO, proc_pid_limits),
    PROC_REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
    PROC_ONE("syscall", S_IRUSR, proc_pid_syscall),
    PROC_ONE("cmdline", S_IRUGO, proc_pid_cmdline),
    PROC_ONE("stat", S_IRUGO, proc_tgid_stat),
    PROC_ONE("statm", S_IRUGO, proc_pid_statm),
    PROC_REG("maps", S_IRUGO, proc_pid_maps_operations),
    PROC_REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    PROC_LNK("cwd", proc_cwd_link),
    PROC_LNK("root", proc_root_link),
    PROC_LNK("exe", proc_exe_link),
    PROC_REG("mounts", S_IRUGO, proc_mounts_operations),
    PROC_REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
    PROC_REG("mountstats", S_IRUSR, proc_mountstats_operations),
    PROC_REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
    PROC_REG("smaps", S_IRUGO, proc_pid_smaps_operations),
    PROC_REG("pagemap", S_IRUSR, proc_pagemap_operations),
    PROC_ONE("wchan", S_IRUGO, proc_pid_wchan),
    PROC_ONE("cpuset", S_IRUGO, proc_pid_cpuset),
    PROC_ONE("cgroup", S_IRUGO, proc_pid_cgroup),
    PROC_ONE("oom_score", S_IRUGO, proc_oom_score),
    PROC_REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
    PROC_REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
    PROC_REG("coredump_filter", S_IRUGO | S_IWUSR, proc_coredump_filter_operations),
};

const proc_pid_entry tid_base_stuff[] = {
    PROC_DIR("fd", S_IRUSR | S_IXUSR, proc_fd_inode_operations, proc_fd_operations),
    PROC_DIR("fdinfo", S_IRUSR | S_IXUSR, proc_fdinfo_inode_operations, proc_fdinfo_operations),
    PROC_DIR("ns", S_IRUSR | S_IXUGO, proc_ns_dir_inode_operations, proc_ns_dir_operations),
    PROC_DIR("net", S_IRUGO | S_IXUGO, proc_net_inode_operations, proc_net_operations),
    PROC_REG("environ", S_IRUSR, proc_environ_operations),
    PROC_ONE("auxv", S_IRUSR, proc_pid_auxv),
    PROC_ONE("status", S_IRUGO, proc_pid_status),
    PROC_ONE("personality", S_IRUSR, proc_pid_personality),
    PROC_ONE("limits", S_IRUGO, proc_pid_limits),
    PROC_REG("comm", S_IRUGO | S_IWUSR, proc_pid_set_comm_operations),
    PROC_ONE("syscall", S_IRUSR, proc_pid_syscall),
    PROC_ONE("cmdline", S_IRUGO, proc_pid_cmdline),
    PROC_ONE("stat", S_IRUGO, proc_tid_stat),
    PROC_ONE("statm", S_IRUGO, proc_pid_statm),
    PROC_REG("maps", S_IRUGO, proc_tid_maps_operations),
    PROC_REG("mem", S_IRUSR | S_IWUSR, proc_mem_operations),
    PROC_LNK("cwd", proc_cwd_link),
    PROC_LNK("root", proc_root_link),
    PROC_LNK("exe", proc_exe_link),
    PROC_REG("mounts", S_IRUGO, proc_mounts_operations),
    PROC_REG("mountinfo", S_IRUGO, proc_mountinfo_operations),
    PROC_REG("clear_refs", S_IWUSR, proc_clear_refs_operations),
    PROC_REG("smaps", S_IRUGO, proc_tid_smaps_operations),
    PROC_REG("pagemap", S_IRUSR, proc_pagemap_operations),
    PROC_ONE("wchan", S_IRUGO, proc_pid_wchan),
    PROC_ONE("cpuset", S_IRUGO, proc_pid_cpuset),
    PROC_ONE("cgroup", S_IRUGO, proc_pid_cgroup),
    PROC_ONE("oom_score", S_IRUGO, proc_oom_score),
    PROC_REG("oom_adj", S_IRUGO | S_IWUSR, proc_oom_adj_operations),
    PROC_REG("oom_score_adj", S_IRUGO | S_IWUSR, proc_oom_score_adj_operations),
};
static_assert(ARRAY_SIZE(tgid_base_stuff) == 33 && ARRAY_SIZE(tid_base_stuff) == 30);

dentry* proc_tgid_base_lookup(inode* dir, dentry* d, unsigned) {
    return proc_pident_lookup(dir, d, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}
int proc_tgid_base_readdir(file* f, readdir_ctx* ctx) {
    return proc_pident_readdir(f, ctx, tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff));
}
dentry* proc_tid_base_lookup(inode* dir, dentry* d, unsigned) {
    return proc_pident_lookup(dir, d, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}
int proc_tid_base_readdir(file* f, readdir_ctx* ctx) {
    return proc_pident_readdir(f, ctx, tid_base_stuff, ARRAY_SIZE(tid_base_stuff));
}

unsigned count_dirs(const proc_pid_entry* ents, unsigned n) {
    unsigned dirs = 0;
    for (unsigned i = 0; i < n; ++i) dirs += S_ISDIR(ents[i].mode);
    return dirs;
}

const inode_operations proc_tgid_base_inode_operations = {
    .lookup = proc_tgid_base_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

const file_operations proc_tgid_base_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_tgid_base_readdir,
};

const inode_operations proc_tid_base_inode_operations = {
    .lookup = proc_tid_base_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};

const file_operations proc_tid_base_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_tid_base_readdir,
};

int instantiate_dir(inode* dir, dentry* d, task_struct* task, const inode_operations* iop,
                    const file_operations* fop, unsigned nlink) {
    inode* i = proc_pid_make_inode(dir->i_sb, task);
    if (!i) return -ENOENT;
    i->i_mode = DIR_0555;
    i->i_op = iop;
    i->i_fop = fop;
    i->i_flags |= S_IMMUTABLE;
    set_nlink(i, nlink);
    d_set_d_op(d, &pid_dentry_operations);
    d_add(d, i);
    return pid_revalidate(d, 0) ? 0 : -ENOENT;
}

int proc_pid_instantiate(inode* dir, dentry* d, task_struct* task, const void*) {
    return instantiate_dir(dir, d, task, &proc_tgid_base_inode_operations, &proc_tgid_base_operations,
                           2 + count_dirs(tgid_base_stuff, ARRAY_SIZE(tgid_base_stuff)));
}

int proc_task_instantiate(inode* dir, dentry* d, task_struct* task, const void*) {
    return instantiate_dir(dir, d, task, &proc_tid_base_inode_operations, &proc_tid_base_operations,
                           2 + count_dirs(tid_base_stuff, ARRAY_SIZE(tid_base_stuff)));
}

// ---- the "task" directory ----

dentry* proc_task_lookup(inode* dir, dentry* d, unsigned) {
    int result = -ENOENT;
    task_struct* leader = get_proc_task(dir);
    if (!leader) return ERR_PTR<dentry>(-ENOENT);
    unsigned tid = name_to_int(&d->d_name);
    task_struct* task = nullptr;
    if (tid != ~0u) {
        rcu_read_lock();
        task = find_task_by_pid_ns(static_cast<int>(tid), proc_ns());
        if (task) get_task_struct(task);
        rcu_read_unlock();
    }
    if (task) {
        if (same_thread_group(leader, task)) result = proc_task_instantiate(dir, d, task, nullptr);
        put_task_struct(task);
    }
    put_task_struct(leader);
    return ERR_PTR<dentry>(result);
}

// The thread to list at index n, resuming at the saved thread when it is
// still in the group.
task_struct* first_tid(pid* p, int tid, loff_t f_pos) {
    if (f_pos >= 0x7fffffff) return nullptr;
    long nr = static_cast<long>(f_pos);
    rcu_read_guard rcu;
    task_struct* task = pid_task(p, PIDTYPE_PID);
    if (!task) return nullptr;
    if (tid && nr) {
        task_struct* pos = find_task_by_pid_ns(tid, proc_ns());
        if (pos && same_thread_group(pos, task)) {
            get_task_struct(pos);
            return pos;
        }
    }
    if (nr >= get_nr_threads(task)) return nullptr;
    task_struct* pos = task->group_leader;
    while (nr-- > 0) {
        pos = next_thread(pos);
        if (pos == task->group_leader) return nullptr;
    }
    get_task_struct(pos);
    return pos;
}

task_struct* next_tid(task_struct* start) {
    task_struct* pos = nullptr;
    {
        rcu_read_guard rcu;
        if (pid_alive(start)) {
            pos = next_thread(start);
            if (thread_group_leader(pos))
                pos = nullptr;
            else
                get_task_struct(pos);
        }
    }
    put_task_struct(start);
    return pos;
}

int proc_task_readdir(file* f, readdir_ctx* ctx) {
    inode* i = file_inode(f);
    if (!pid_task(PROC_I(i)->pid_ref, PIDTYPE_PID)) return -ENOENT;
    if (ctx->pos == 0) {
        if (!dir_emit(ctx, ".", 1, i->i_ino, DT_DIR)) return 0;
        ctx->pos = 1;
    }
    if (ctx->pos == 1) {
        if (!dir_emit(ctx, "..", 2, f->f_path.dentry->d_parent->d_inode->i_ino, DT_DIR)) return 0;
        ctx->pos = 2;
    }
    int tid = static_cast<int>(f->f_version);
    f->f_version = 0;
    for (task_struct* task = first_tid(PROC_I(i)->pid_ref, tid, ctx->pos - 2); task;
         task = next_tid(task), ctx->pos++) {
        char name[PROC_NUMBUF];
        tid = task_pid_nr_ns(task, proc_ns());
        int len = snprintf(name, sizeof(name), "%d", tid);
        if (!proc_fill_cache(f, ctx, name, len, proc_task_instantiate, task, nullptr)) {
            f->f_version = static_cast<u64>(tid);
            put_task_struct(task);
            break;
        }
    }
    return 0;
}

int proc_task_getattr(vfsmount* mnt, dentry* d, stat_info* stat) {
    int error = pid_getattr(mnt, d, stat);
    if (error) return error;
    task_struct* p = get_proc_task(d->d_inode);
    if (p) {
        stat->nlink += static_cast<u32>(get_nr_threads(p));
        put_task_struct(p);
    }
    return 0;
}

}  // namespace

const inode_operations proc_task_inode_operations = {
    .lookup = proc_task_lookup,
    .permission = proc_pid_permission,
    .setattr = proc_setattr,
    .getattr = proc_task_getattr,
};

const file_operations proc_task_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_task_readdir,
};

const inode_operations proc_def_inode_operations = {
    .setattr = proc_setattr,
};

const inode_operations proc_pid_link_inode_operations = {
    .follow_link = proc_pid_follow_link,
    .readlink = proc_pid_readlink,
    .put_link = proc_put_link,
    .setattr = proc_setattr,
};

const dentry_operations pid_dentry_operations = {
    .d_revalidate = pid_revalidate,
    .d_delete = pid_delete_dentry,
};

const file_operations proc_single_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = proc_single_open,
    .release = single_release,
};

// ---- shared per-process helpers ----

task_struct* get_proc_task(const inode* i) { return get_pid_task(PROC_I(i)->pid_ref, PIDTYPE_PID); }

bool task_dumpable(task_struct* task) {
    int dumpable = 0;
    task_lock(task);
    if (mm_struct* mm = task->mm) dumpable = get_dumpable(mm);
    task_unlock(task);
    return dumpable == SUID_DUMP_USER;
}

void task_dump_owner(task_struct* task, inode* i) {
    i->i_uid = 0;
    i->i_gid = 0;
    if (i->i_mode == DIR_0555 || task_dumpable(task)) {
        rcu_read_guard rcu;
        const cred* c = task->cred;
        i->i_uid = c->euid;
        i->i_gid = c->egid;
    }
}

bool proc_fd_access_allowed(inode* i) {
    task_struct* task = get_proc_task(i);
    if (!task) return false;
    bool allowed = ptrace_may_access(task, PTRACE_MODE_READ);
    put_task_struct(task);
    return allowed;
}

// Drops the address-space record an opener of mem or environ pinned.
int mem_release(inode*, file* f) {
    if (auto* mm = static_cast<mm_struct*>(f->private_data)) mmdrop(mm);
    return 0;
}

// The task's address space pinned as a record (not its mappings), null when
// it has none, or an error when the caller may not inspect it. The check
// and the pin happen under the task's exec credential guard, so an exec
// that is making the task privileged finishes first and is checked.
mm_struct* proc_mem_open(inode* i, unsigned mode) {
    task_struct* task = get_proc_task(i);
    if (!task) return ERR_PTR<mm_struct>(-ESRCH);
    mm_struct* mm = mm_access(task, mode);
    put_task_struct(task);
    if (!IS_ERR_OR_NULL(mm)) {
        atomic_inc(&mm->holder_count);
        mmput(mm);
    }
    return mm;
}

inode* proc_pid_make_inode(super_block* sb, task_struct* task) {
    inode* i = new_inode(sb);
    if (!i) return nullptr;
    proc_inode* ei = PROC_I(i);
    i->i_ino = get_next_ino();
    i->i_mtime = i->i_atime = i->i_ctime = current_fs_time(sb);
    i->i_op = &proc_def_inode_operations;
    ei->pid_ref = get_task_pid(task, PIDTYPE_PID);
    if (!ei->pid_ref) {
        iput(i);
        return nullptr;
    }
    task_dump_owner(task, i);
    return i;
}

int pid_revalidate(dentry* d, unsigned) {
    inode* i = d->d_inode;
    if (!i) return 0;
    task_struct* task = get_proc_task(i);
    if (!task) return 0;
    task_dump_owner(task, i);
    i->i_mode &= static_cast<u16>(~(S_ISUID | S_ISGID));
    put_task_struct(task);
    return 1;
}

int pid_delete_dentry(const dentry* d) {
    // A dead task's entries go at their last use.
    return d->d_inode && !pid_task(PROC_I(d->d_inode)->pid_ref, PIDTYPE_PID);
}

int pid_getattr(vfsmount*, dentry* d, stat_info* stat) {
    inode* i = d->d_inode;
    generic_fillattr(i, stat);
    stat->uid = 0;
    stat->gid = 0;
    rcu_read_guard rcu;
    task_struct* task = pid_task(PROC_I(i)->pid_ref, PIDTYPE_PID);
    if (task) {
        if (!has_pid_permissions(task, hide_level::invisible)) return -ENOENT;
        if (i->i_mode == DIR_0555 || task_dumpable(task)) {
            stat->uid = task->cred->euid;
            stat->gid = task->cred->egid;
        }
    }
    return 0;
}

int proc_setattr(dentry* d, iattr* attr) {
    inode* i = d->d_inode;
    if (attr->ia_valid & ATTR_MODE) return -EPERM;
    int error = inode_change_ok(i, attr);
    if (error) return error;
    setattr_copy(i, attr);
    __mark_inode_dirty(i, I_DIRTY);
    return 0;
}

unsigned name_to_int(const qstr* q) {
    const unsigned char* name = q->name;
    unsigned len = q->len;
    unsigned n = 0;
    if (len > 1 && *name == '0') return ~0u;
    while (len-- > 0) {
        unsigned c = *name++ - '0';
        if (c > 9) return ~0u;
        if (n >= (~0u - 9) / 10) return ~0u;
        n = n * 10 + c;
    }
    return n;
}

bool proc_fill_cache(file* f, readdir_ctx* ctx, const char* name, int len, instantiate_t instantiate,
                     task_struct* task, const void* ptr) {
    dentry* dir = f->f_path.dentry;
    qstr qname = QSTR_INIT(name, static_cast<u32>(len));
    qname.hash = full_name_hash(qname.name, qname.len);
    unsigned type = DT_UNKNOWN;
    u64 ino = 1;
    dentry* child = d_lookup(dir, &qname);
    if (!child) {
        child = d_alloc(dir, &qname);
        if (child && instantiate(dir->d_inode, child, task, ptr)) {
            dput(child);
            child = nullptr;
        }
    }
    if (child) {
        if (inode* i = child->d_inode) {
            ino = i->i_ino;
            type = i->i_mode >> 12;
        }
        dput(child);
    }
    return dir_emit(ctx, name, len, ino, type);
}

int proc_pident_instantiate(inode* dir, dentry* d, task_struct* task, const void* ptr) {
    auto* p = static_cast<const proc_pid_entry*>(ptr);
    inode* i = proc_pid_make_inode(dir->i_sb, task);
    if (!i) return -ENOENT;
    proc_inode* ei = PROC_I(i);
    i->i_mode = p->mode;
    if (S_ISDIR(i->i_mode)) set_nlink(i, 2);
    if (p->iop) i->i_op = p->iop;
    if (p->fop) i->i_fop = p->fop;
    ei->op = p->op;
    d_set_d_op(d, &pid_dentry_operations);
    d_add(d, i);
    return pid_revalidate(d, 0) ? 0 : -ENOENT;
}

// ---- the process part of the /proc root ----

dentry* proc_pid_lookup(inode* dir, dentry* d, unsigned) {
    unsigned tgid = name_to_int(&d->d_name);
    if (tgid == ~0u) return ERR_PTR<dentry>(-ENOENT);
    task_struct* task;
    {
        rcu_read_guard rcu;
        task = find_task_by_pid_ns(static_cast<int>(tgid), proc_ns());
        if (task) get_task_struct(task);
    }
    if (!task) return ERR_PTR<dentry>(-ENOENT);
    int result = proc_pid_instantiate(dir, d, task, nullptr);
    put_task_struct(task);
    return ERR_PTR<dentry>(result);
}

int proc_pid_readdir(file* f, readdir_ctx* ctx) {
    if (ctx->pos >= PID_MAX_LIMIT + TGID_OFFSET) return 0;
    if (ctx->pos == FIRST_PROCESS_ENTRY) {
        inode* i = proc_mnt_state.proc_self->d_inode;
        if (!dir_emit(ctx, "self", 4, i->i_ino, DT_LNK)) return 0;
        ctx->pos++;
    }
    if (ctx->pos == FIRST_PROCESS_ENTRY + 1) {
        inode* i = proc_mnt_state.proc_thread_self->d_inode;
        if (!dir_emit(ctx, "thread-self", 11, i->i_ino, DT_LNK)) return 0;
        ctx->pos++;
    }
    for (int nr = static_cast<int>(ctx->pos - TGID_OFFSET);; ++nr) {
        task_struct* task = nullptr;
        {
            rcu_read_guard rcu;
            for (pid* p; (p = find_ge_pid(nr, proc_ns())); nr = pid_nr_ns(p, proc_ns()) + 1) {
                task_struct* t = pid_task(p, PIDTYPE_PID);
                if (t && thread_group_leader(t) && t->pids[PIDTYPE_PID].pid == p) {
                    nr = pid_nr_ns(p, proc_ns());
                    task = t;
                    get_task_struct(task);
                    break;
                }
            }
        }
        if (!task) break;
        if (!has_pid_permissions(task, hide_level::invisible)) {
            put_task_struct(task);
            continue;
        }
        char name[PROC_NUMBUF];
        int len = snprintf(name, sizeof(name), "%d", nr);
        ctx->pos = nr + TGID_OFFSET;
        bool more = proc_fill_cache(f, ctx, name, len, proc_pid_instantiate, task, nullptr);
        put_task_struct(task);
        if (!more) return 0;
    }
    ctx->pos = PID_MAX_LIMIT + TGID_OFFSET;
    return 0;
}

namespace {

// The cached child `name` of dir, referenced, or null.
dentry* cached_child(dentry* dir, const char* name) {
    qstr q = QSTR_INIT(name, static_cast<u32>(strlen(name)));
    dentry* d = d_hash_and_lookup(dir, &q);
    return IS_ERR(d) ? nullptr : d;
}

// Drops the cached child `name` of dir; the next lookup builds it anew.
void flush_child(dentry* dir, const char* name) {
    if (dentry* d = cached_child(dir, name)) {
        d_invalidate(d);
        dput(d);
    }
}

}  // namespace

// At reaping, so that dead processes' directories (and the pid references
// their inodes hold) do not linger in the dentry cache until reclaim.
void proc_flush_task(task_struct* task) {
    vfsmount* mnt = read_once(proc_mnt_state.proc_mnt);
    if (!mnt) return;
    int nr = pid_nr_ns(task_pid(task), proc_ns());
    int tgid = pid_nr_ns(task_tgid(task), proc_ns());
    if (nr <= 0) return;
    char tid_name[PROC_NUMBUF], tgid_name[PROC_NUMBUF];
    snprintf(tid_name, sizeof(tid_name), "%d", nr);
    flush_child(mnt->mnt_root, tid_name);
    if (thread_group_leader(task) || tgid <= 0) return;
    snprintf(tgid_name, sizeof(tgid_name), "%d", tgid);
    dentry* leader = cached_child(mnt->mnt_root, tgid_name);
    if (!leader) return;
    if (dentry* dir = cached_child(leader, "task")) {
        flush_child(dir, tid_name);
        dput(dir);
    }
    dput(leader);
}
