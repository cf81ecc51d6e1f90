// /proc/<pid>/fd and fdinfo: one link and one small text file per open
// descriptor of the task.
#include <ulvek/kdev_t.h>
#include <ulvek/bitmap.h>
#include <ulvek/signal_group.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fdtable.h>
#include <ulvek/namei.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seq_file.h>
#include <ulvek/stat.h>

#include "../mount.h"
#include "pid_internal.h"

namespace {

constexpr unsigned O_CLOEXEC_BIT = 02000000;
constexpr unsigned PROC_NUMBUF_FD = 13;

// The task's file for a descriptor, with a reference; null when closed.
file* task_fget(task_struct* task, unsigned fd, bool* cloexec) {
    file* f = nullptr;
    if (files_struct* files = get_files_struct(task)) {
        spin_lock(&files->table_lock);
        f = fcheck_files(files, fd);
        if (f) {
            get_file(f);
            if (cloexec) *cloexec = test_bit(fd, files->fdt->close_on_exec);
        }
        spin_unlock(&files->table_lock);
        put_files_struct(files);
    }
    return f;
}

int tid_fd_revalidate(dentry* d, unsigned) {
    inode* i = d->d_inode;
    if (!i) return 0;
    task_struct* task = get_proc_task(i);
    if (!task) return 0;
    file* f = task_fget(task, static_cast<unsigned>(PROC_I(i)->fd), nullptr);
    if (f) {
        u32 f_mode = f->f_mode;
        fput(f);
        task_dump_owner(task, i);
        if (S_ISLNK(i->i_mode)) {
            unsigned mode = S_IFLNK;
            if (f_mode & FMODE_READ) mode |= S_IRUSR | S_IXUSR;
            if (f_mode & FMODE_WRITE) mode |= S_IWUSR | S_IXUSR;
            i->i_mode = static_cast<u16>(mode);
        }
    }
    put_task_struct(task);
    return f != nullptr;
}

const dentry_operations tid_fd_dentry_operations = {
    .d_revalidate = tid_fd_revalidate,
    .d_delete = pid_delete_dentry,
};

int proc_fd_link(dentry* d, path* p) {
    task_struct* task = get_proc_task(d->d_inode);
    if (!task) return -ENOENT;
    file* f = task_fget(task, static_cast<unsigned>(PROC_I(d->d_inode)->fd), nullptr);
    put_task_struct(task);
    if (!f) return -ENOENT;
    *p = f->f_path;
    path_get(p);
    fput(f);
    return 0;
}

int proc_fd_instantiate(inode* dir, dentry* d, task_struct* task, const void* ptr) {
    auto fd = static_cast<unsigned>(reinterpret_cast<uintptr_t>(ptr));
    inode* i = proc_pid_make_inode(dir->i_sb, task);
    if (!i) return -ENOENT;
    PROC_I(i)->fd = static_cast<int>(fd);
    PROC_I(i)->op.proc_get_link = proc_fd_link;
    i->i_mode = S_IFLNK;
    i->i_op = &proc_pid_link_inode_operations;
    i->i_size = 64;
    d_set_d_op(d, &tid_fd_dentry_operations);
    d_add(d, i);
    return tid_fd_revalidate(d, 0) ? 0 : -ENOENT;
}

int seq_show(seq_file* m, void*) {
    inode* i = static_cast<inode*>(m->private_data);
    task_struct* task = get_proc_task(i);
    if (!task) return -ENOENT;
    bool cloexec = false;
    file* f = task_fget(task, static_cast<unsigned>(PROC_I(i)->fd), &cloexec);
    put_task_struct(task);
    if (!f) return -ENOENT;
    unsigned flags = f->f_flags | (cloexec ? O_CLOEXEC_BIT : 0);
    seq_printf(m, "pos:\t%lli\nflags:\t0%o\nmnt_id:\t%i\n", static_cast<long long>(f->f_pos), flags,
               real_mount(f->f_path.mnt)->mnt_id);
    if (f->f_op->show_fdinfo) f->f_op->show_fdinfo(m, f);
    fput(f);
    return 0;
}

int seq_fdinfo_open(inode* i, file* f) { return single_open(f, seq_show, i); }

const file_operations proc_fdinfo_file_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = seq_fdinfo_open,
    .release = single_release,
};

int proc_fdinfo_instantiate(inode* dir, dentry* d, task_struct* task, const void* ptr) {
    auto fd = static_cast<unsigned>(reinterpret_cast<uintptr_t>(ptr));
    inode* i = proc_pid_make_inode(dir->i_sb, task);
    if (!i) return -ENOENT;
    PROC_I(i)->fd = static_cast<int>(fd);
    i->i_mode = S_IFREG | S_IRUSR;
    i->i_fop = &proc_fdinfo_file_operations;
    d_set_d_op(d, &tid_fd_dentry_operations);
    d_add(d, i);
    return tid_fd_revalidate(d, 0) ? 0 : -ENOENT;
}

dentry* proc_lookupfd_common(inode* dir, dentry* d, instantiate_t instantiate) {
    task_struct* task = get_proc_task(dir);
    if (!task) return ERR_PTR<dentry>(-ENOENT);
    unsigned fd = name_to_int(&d->d_name);
    int result = -ENOENT;
    if (fd != ~0u) result = instantiate(dir, d, task, reinterpret_cast<const void*>(static_cast<uintptr_t>(fd)));
    put_task_struct(task);
    return ERR_PTR<dentry>(result);
}

int proc_readfd_common(file* f, readdir_ctx* ctx, instantiate_t instantiate) {
    task_struct* p = get_proc_task(file_inode(f));
    if (!p) return -ENOENT;
    files_struct* files = nullptr;
    if (!dir_emit_dots(f, ctx)) goto out;
    files = get_files_struct(p);
    if (!files) goto out;
    for (unsigned fd = static_cast<unsigned>(ctx->pos - 2);; ++fd, ++ctx->pos) {
        spin_lock(&files->table_lock);
        const bool end = fd >= files->fdt->max_fds;
        const bool open = !end && fcheck_files(files, fd);
        spin_unlock(&files->table_lock);
        if (end) break;
        if (!open) continue;
        char name[PROC_NUMBUF_FD];
        int len = snprintf(name, sizeof(name), "%u", fd);
        if (!proc_fill_cache(f, ctx, name, len, instantiate, p,
                             reinterpret_cast<const void*>(static_cast<uintptr_t>(fd))))
            break;
    }
    put_files_struct(files);
out:
    put_task_struct(p);
    return 0;
}

int proc_fd_permission(inode* i, int mask) {
    int rv = generic_permission(i, mask);
    if (rv == 0) return 0;
    // A process may always list its own descriptors.
    if (task_tgid(current) == PROC_I(i)->pid_ref) rv = 0;
    return rv;
}

dentry* proc_lookupfd(inode* dir, dentry* d, unsigned) { return proc_lookupfd_common(dir, d, proc_fd_instantiate); }
int proc_readfd(file* f, readdir_ctx* ctx) { return proc_readfd_common(f, ctx, proc_fd_instantiate); }
dentry* proc_lookupfdinfo(inode* dir, dentry* d, unsigned) {
    return proc_lookupfd_common(dir, d, proc_fdinfo_instantiate);
}
int proc_readfdinfo(file* f, readdir_ctx* ctx) { return proc_readfd_common(f, ctx, proc_fdinfo_instantiate); }

}  // namespace

const file_operations proc_fd_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_readfd,
};

const inode_operations proc_fd_inode_operations = {
    .lookup = proc_lookupfd,
    .permission = proc_fd_permission,
    .setattr = proc_setattr,
};

const file_operations proc_fdinfo_operations = {
    .llseek = default_llseek,
    .read = generic_read_dir,
    .iterate = proc_readfdinfo,
};

const inode_operations proc_fdinfo_inode_operations = {
    .lookup = proc_lookupfdinfo,
    .setattr = proc_setattr,
};
