// Silly rename: a file removed while still open is renamed to a hidden
// ".nfs" name instead, stays readable through its open files, and is
// removed on the server when its dentry goes at the last close.
#include <asm/atomic.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fsnotify.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/wait.h>

#include <ulvek/namei.h>

#include "internal.h"

namespace nfs {

namespace {

atomic_t sillycounter = ATOMIC_INIT(0);

void rename_prepare(rpc_task* task, void* data) {
    auto* job = static_cast<nfs_rename_job*>(data);
    NFS_PROTO(job->old_dir)->rename_rpc_prepare(task, job);
}

void rename_call_done(rpc_task* task, void* data) {
    auto* job = static_cast<nfs_rename_job*>(data);
    if (!NFS_PROTO(job->old_dir)->rename_done(task, job)) ignore_result(rpc_restart_call_prepare(task));
}

void free_rename_job(nfs_rename_job* job) {
    if (job->cred) put_rpccred(job->cred);
    kfree(job->proto_call);
    kfree(const_cast<char*>(job->args.old_name));
    kfree(const_cast<char*>(job->args.new_name));
    kfree(job);
}

void rename_release(void* data) {
    auto* job = static_cast<nfs_rename_job*>(data);
    super_block* sb = job->old_dir->i_sb;
    if (inode* i = job->old_dentry->d_inode) {
        nfs_set_cache_invalid(i, STALE_ATTRS | STALE_ACCESS |
                                     (S_ISDIR(i->i_mode) ? STALE_DATA | RECHECK_PAGECACHE : 0));
    }
    dput(job->old_dentry);
    dput(job->new_dentry);
    iput(job->old_dir);
    iput(job->new_dir);
    free_rename_job(job);
    nfs_sb_deactive(sb);
}

const rpc_call_ops nfs_rename_ops = {
    .prepare = rename_prepare,
    .call_done = rename_call_done,
    .count_stats = nullptr,
    .release = rename_release,
};

char* copy_name(const qstr* q) {
    auto* n = static_cast<char*>(kmalloc(q->len + 1, GFP_KERNEL));
    if (n) memcpy(n, q->name, q->len + 1);
    return n;
}

// Starts a RENAME of old_d to new_d on nfsiod; the caller holds a task
// reference to release. The names are copied: the task may outlive the
// caller's wait.
rpc_task* nfs_async_rename(inode* old_dir, inode* new_dir, dentry* old_d, dentry* new_d) {
    auto* job = static_cast<nfs_rename_job*>(kzalloc(sizeof(nfs_rename_job), GFP_KERNEL));
    if (!job) return static_cast<rpc_task*>(ERR_PTR(-ENOMEM));
    rpc_cred* cred = rpc_lookup_cred();
    if (IS_ERR(cred)) {
        kfree(job);
        return reinterpret_cast<rpc_task*>(cred);
    }
    job->cred = cred;
    char* on = copy_name(&old_d->d_name);
    char* nn = copy_name(&new_d->d_name);
    job->args = {NFS_FH(old_dir), on, old_d->d_name.len, NFS_FH(new_dir), nn, new_d->d_name.len};
    if (!on || !nn || !igrab(old_dir)) {
        free_rename_job(job);
        return static_cast<rpc_task*>(ERR_PTR(-ENOMEM));
    }
    if (!igrab(new_dir)) {
        iput(old_dir);
        free_rename_job(job);
        return static_cast<rpc_task*>(ERR_PTR(-ENOMEM));
    }
    job->old_dir = old_dir;
    job->new_dir = new_dir;
    job->old_dentry = dget(old_d);
    job->new_dentry = dget(new_d);
    nfs_fattr_init(&job->old_dir_attr);
    nfs_fattr_init(&job->new_dir_attr);
    job->res = {&job->old_dir_attr, &job->new_dir_attr};
    ignore_result(nfs_sb_active(old_dir->i_sb));  // inside a rename: the mount is live
    rpc_message msg = {nullptr, nullptr, nullptr, cred};
    NFS_PROTO(old_dir)->rename_setup(&msg, job);
    rpc_task_params p = {};
    p.client = NFS_CLIENT(old_dir);
    p.message = &msg;
    p.call_ops = &nfs_rename_ops;
    p.call_data = job;
    p.release_wq = nfsiod_workqueue;
    p.flags = TF_ASYNC;
    // A task that could not be made has released the job already.
    return rpc_run_task(&p);
}

// The hidden name's RENAME: asynchronous where the version has it. A
// fatal signal ends the wait (cut_short) while the call goes on; both
// names are then looked up again.
int silly_rename_call(inode* dir, dentry* d, dentry* sd, bool* cut_short) {
    if (!NFS_PROTO(dir)->rename_setup) return NFS_PROTO(dir)->rename(dir, &d->d_name, dir, &sd->d_name);
    rpc_task* task = nfs_async_rename(dir, dir, d, sd);
    if (IS_ERR(task)) return -EBUSY;
    int err = rpc_wait_for_completion_task(task);
    if (err) {
        *cut_short = true;
        d_drop(d);
        d_drop(sd);
    } else {
        err = task->status;
    }
    rpc_put_task(task);
    return err;
}

}  // namespace

int nfs_sillyrename(inode* dir, dentry* d) {
    nfs_inc_stats(NFS_SERVER(dir), EV_SILLY_RENAME);
    if (d->d_flags & DCACHE_NFSFS_RENAMED) return -EBUSY;
    inode* i = d->d_inode;
    char name[32];
    dentry* sd = nullptr;
    // The name must be free on the server, not only in our cache: another
    // client's hidden file of the same name would be renamed over.
    for (int tries = 0; tries < 16; tries++) {
        const u32 n = static_cast<u32>(atomic_inc_return(&sillycounter));
        snprintf(name, sizeof(name), ".nfs%016llx%08x", static_cast<unsigned long long>(NFS_I(i)->file_id), n);
        sd = lookup_one_len(name, d->d_parent, static_cast<int>(strlen(name)));
        if (IS_ERR(sd)) return -EBUSY;
        if (!sd->d_inode) break;
        dput(sd);
        sd = nullptr;
    }
    if (!sd) return -EBUSY;
    // The hidden name is removed later under the credential of whoever
    // removed the file, not of its last user, who may not be allowed to.
    auto* job = static_cast<nfs_unlink_job*>(kzalloc(sizeof(nfs_unlink_job), GFP_KERNEL));
    rpc_cred* cred = job ? rpc_lookup_cred() : nullptr;
    if (IS_ERR_OR_NULL(cred)) {
        kfree(job);
        dput(sd);
        return job ? static_cast<int>(PTR_ERR(cred)) : -ENOMEM;
    }
    job->cred = cred;
    const size_t len = strlen(name);
    auto* hidden = static_cast<unsigned char*>(kmalloc(len + 1, GFP_KERNEL));
    if (!hidden) {
        nfs_free_unlink_job(job);
        dput(sd);
        return -ENOMEM;
    }
    memcpy(hidden, name, len + 1);
    job->name = QSTR_INIT(reinterpret_cast<const char*>(hidden), static_cast<u32>(len));
    // The removal of the hidden name is pending before the RENAME goes:
    // should the wait for it be cut short while the call still goes
    // through, the hidden name is removed at the last close all the same
    // (a REMOVE of a name the RENAME never made finds nothing).
    spin_lock(&d->d_lock);
    const bool taken = d->d_flags & DCACHE_NFSFS_RENAMED;
    if (!taken) {
        d->d_flags |= DCACHE_NFSFS_RENAMED;
        d->d_fsdata = job;
    }
    spin_unlock(&d->d_lock);
    if (taken) {
        nfs_free_unlink_job(job);
        dput(sd);
        return -EBUSY;
    }
    // Data written so far must reach the file, and a delegation on it the
    // server, before its name changes.
    ignore_result(NFS_PROTO(i)->return_delegation(i));
    bool cut_short = false;
    const int err = silly_rename_call(dir, d, sd, &cut_short);
    job = nullptr;
    if (err && !cut_short) {
        // The file keeps its name: nothing is pending for it.
        spin_lock(&d->d_lock);
        d->d_flags &= ~DCACHE_NFSFS_RENAMED;
        job = static_cast<nfs_unlink_job*>(d->d_fsdata);
        d->d_fsdata = nullptr;
        spin_unlock(&d->d_lock);
    }
    if (err == 0) {
        nfs_set_cache_invalid(i, STALE_ATTRS);
        fsnotify_nameremove(d, false);  // the name the caller removed, before it changes
        d_move(d, sd);
        nfs_force_lookup_revalidate(dir);
    }
    if (job) nfs_free_unlink_job(job);
    dput(sd);
    return err;
}

void nfs_proc_unlink_rpc_prepare(rpc_task* task, nfs_unlink_job*) { rpc_call_start(task); }
void nfs_proc_rename_rpc_prepare(rpc_task* task, nfs_rename_job*) { rpc_call_start(task); }

void nfs_free_unlink_job(nfs_unlink_job* job) {
    if (job->cred) put_rpccred(job->cred);
    kfree(job->proto_call);
    kfree(const_cast<unsigned char*>(job->name.name));
    kfree(job);
}

namespace {

void free_job(nfs_unlink_job* job) { nfs_free_unlink_job(job); }

void dec_sillycount(inode* dir) {
    if (atomic_dec_return(&NFS_I(dir)->unlink_gate) == 1) wake_up_all(&NFS_I(dir)->unlink_wait);
}

void unlink_prepare(rpc_task* task, void* data) {
    auto* job = static_cast<nfs_unlink_job*>(data);
    NFS_PROTO(job->dir)->unlink_rpc_prepare(task, job);
}

void unlink_call_done(rpc_task* task, void* data) {
    auto* job = static_cast<nfs_unlink_job*>(data);
    if (!NFS_PROTO(job->dir)->unlink_done(task, job)) ignore_result(rpc_restart_call_prepare(task));
}

void unlink_release(void* data) {
    auto* job = static_cast<nfs_unlink_job*>(data);
    inode* dir = job->dir;
    super_block* sb = dir->i_sb;
    nfs_force_lookup_revalidate(dir);
    dec_sillycount(dir);
    free_job(job);
    iput(dir);
    nfs_sb_deactive(sb);
}

const rpc_call_ops nfs_unlink_ops = {
    .prepare = unlink_prepare,
    .call_done = unlink_call_done,
    .count_stats = nullptr,
    .release = unlink_release,
};

// Sends the REMOVE; the caller raised the gate. False: nothing was sent
// (the gate is lowered again).
bool do_call_unlink(inode* dir, nfs_unlink_job* job) {
    if (!igrab(dir)) {
        dec_sillycount(dir);
        return false;
    }
    // A mount already being torn down sends nothing more, as for a
    // directory going away.
    if (!nfs_sb_active(dir->i_sb)) {
        dec_sillycount(dir);
        iput(dir);
        return false;
    }
    job->dir = dir;
    job->args = {NFS_FH(dir), reinterpret_cast<const char*>(job->name.name), job->name.len};
    nfs_fattr_init(&job->dir_attr);
    rpc_message msg = {nullptr, nullptr, nullptr, job->cred};
    NFS_PROTO(dir)->unlink_setup(&msg, job);
    rpc_task_params p = {};
    p.client = NFS_CLIENT(dir);
    p.message = &msg;
    p.call_ops = &nfs_unlink_ops;
    p.call_data = job;
    p.release_wq = nfsiod_workqueue;
    p.flags = TF_ASYNC;
    rpc_task* task = rpc_run_task(&p);
    // A task that could not be made has released the job already.
    if (!IS_ERR(task)) rpc_put_task_async(task);
    return true;
}

// Raises the gate unless a lookup or listing holds it; else parks the job.
void call_unlink(inode* dir, nfs_unlink_job* job) {
    nfs_inode* ni = NFS_I(dir);
    spin_lock(&dir->i_lock);
    if (!atomic_add_unless(&ni->unlink_gate, 1, 0)) {
        list_add(&job->wait_link, &ni->deferred_unlinks);
        spin_unlock(&dir->i_lock);
        return;
    }
    spin_unlock(&dir->i_lock);
    if (!do_call_unlink(dir, job)) free_job(job);
}

}  // namespace

void nfs_block_sillyrename(inode* dir) {
    nfs_inode* ni = NFS_I(dir);
    wait_event(ni->unlink_wait, atomic_cmpxchg(&ni->unlink_gate, 1, 0) == 1);
}

void nfs_unblock_sillyrename(inode* dir) {
    nfs_inode* ni = NFS_I(dir);
    atomic_inc(&ni->unlink_gate);
    spin_lock(&dir->i_lock);
    while (!list_empty(&ni->deferred_unlinks)) {
        if (!atomic_add_unless(&ni->unlink_gate, 1, 0)) break;
        nfs_unlink_job* job = container_of(ni->deferred_unlinks.next, nfs_unlink_job, wait_link);
        list_del(&job->wait_link);
        spin_unlock(&dir->i_lock);
        if (!do_call_unlink(dir, job)) free_job(job);
        spin_lock(&dir->i_lock);
    }
    spin_unlock(&dir->i_lock);
}

void nfs_wait_on_sillyrename(inode* dir) {
    nfs_inode* ni = NFS_I(dir);
    wait_event(ni->unlink_wait, atomic_read(&ni->unlink_gate) <= 1);
}

void nfs_dentry_iput(dentry* d, inode* i) {
    if (d->d_flags & DCACHE_NFSFS_RENAMED) {
        inode* dir = d->d_parent->d_inode;
        d->d_flags &= ~DCACHE_NFSFS_RENAMED;
        // The hidden name goes with the last user of the file.
        if (S_ISREG(i->i_mode)) ignore_result(nfs_wb_all(i));
        nfs_drop_nlink(i);
        spin_lock(&d->d_lock);
        auto* job = static_cast<nfs_unlink_job*>(d->d_fsdata);
        d->d_fsdata = nullptr;
        spin_unlock(&d->d_lock);
        // The job carries the hidden name since the silly rename (the
        // dentry keeps its old one when that rename's wait was cut short).
        if (!job || !NFS_PROTO(dir)->unlink_setup) {
            // Without the asynchronous call the name goes now.
            if (!NFS_STALE(i)) ignore_result(NFS_PROTO(dir)->remove(dir, job ? &job->name : &d->d_name));
            if (job) free_job(job);
            nfs_force_lookup_revalidate(dir);
        } else if (NFS_STALE(i)) {
            free_job(job);
        } else {
            call_unlink(dir, job);
        }
    }
    iput(i);
}

}  // namespace nfs
