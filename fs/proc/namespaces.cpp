// /proc/<pid>/ns: one link per kind of namespace the system has (only the
// mount namespace), naming the task's namespace in the namespace file system.
#include "pid_internal.h"

#include <asm/uaccess.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/namei.h>
#include <ulvek/proc_ns.h>
#include <ulvek/ptrace.h>
#include <ulvek/string.h>

namespace {

const proc_ns_ops* const ns_entries[] = {&mntns_operations};

// The task behind a link, if the reader may look at it as a tracer would.
task_struct* inspectable_task(inode* i) {
    task_struct* task = get_proc_task(i);
    if (!task) return nullptr;
    if (!ptrace_may_access(task, PTRACE_MODE_READ)) {
        put_task_struct(task);
        return nullptr;
    }
    return task;
}

const char* proc_ns_follow_link(dentry* d, void**) {
    inode* i = d->d_inode;
    task_struct* task = inspectable_task(i);
    if (!task) return ERR_PTR<const char>(-EACCES);
    path ns_path;
    void* error = ns_get_path(&ns_path, task, PROC_I(i)->ns_ops);
    put_task_struct(task);
    if (error) return static_cast<const char*>(error);
    nd_jump_link(&ns_path);
    return nullptr;
}

int proc_ns_readlink(dentry* d, char* buffer, int buflen) {
    inode* i = d->d_inode;
    task_struct* task = inspectable_task(i);
    if (!task) return -EACCES;
    char name[50];
    int res = ns_get_name(name, sizeof name, task, PROC_I(i)->ns_ops);
    put_task_struct(task);
    if (res < 0) return res;
    return readlink_copy(buffer, buflen, name);
}

const inode_operations proc_ns_link_inode_operations = {
    .follow_link = proc_ns_follow_link,
    .readlink = proc_ns_readlink,
    .setattr = proc_setattr,
};

int proc_ns_instantiate(inode* dir, dentry* d, task_struct* task, const void* ptr) {
    inode* i = proc_pid_make_inode(dir->i_sb, task);
    if (!i) return -ENOENT;
    i->i_mode = S_IFLNK | S_IRWXUGO;
    i->i_op = &proc_ns_link_inode_operations;
    PROC_I(i)->ns_ops = static_cast<const proc_ns_ops*>(ptr);
    d_set_d_op(d, &pid_dentry_operations);
    d_add(d, i);
    return pid_revalidate(d, 0) ? 0 : -ENOENT;
}

int proc_ns_dir_readdir(file* f, readdir_ctx* ctx) {
    task_struct* task = get_proc_task(file_inode(f));
    if (!task) return -ENOENT;
    if (!dir_emit_dots(f, ctx)) goto out;
    for (loff_t n = ctx->pos - 2; n < static_cast<loff_t>(ARRAY_SIZE(ns_entries)); ++n) {
        const proc_ns_ops* ops = ns_entries[n];
        if (!proc_fill_cache(f, ctx, ops->name, static_cast<int>(strlen(ops->name)), proc_ns_instantiate, task, ops))
            break;
        ctx->pos++;
    }
out:
    put_task_struct(task);
    return 0;
}

dentry* proc_ns_dir_lookup(inode* dir, dentry* d, unsigned) {
    task_struct* task = get_proc_task(dir);
    if (!task) return ERR_PTR<dentry>(-ENOENT);
    int error = -ENOENT;
    for (const proc_ns_ops* ops : ns_entries) {
        if (strlen(ops->name) != d->d_name.len || memcmp(ops->name, d->d_name.name, d->d_name.len)) continue;
        error = proc_ns_instantiate(dir, d, task, ops);
        break;
    }
    put_task_struct(task);
    return ERR_PTR<dentry>(error);
}

}  // namespace

const file_operations proc_ns_dir_operations = {
    .read = generic_read_dir,
    .iterate = proc_ns_dir_readdir,
};

const inode_operations proc_ns_dir_inode_operations = {
    .lookup = proc_ns_dir_lookup,
    .setattr = proc_setattr,
    .getattr = pid_getattr,
};
