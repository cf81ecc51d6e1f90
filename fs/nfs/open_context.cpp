// Open contexts (one per open of a file: the opener's credential and mode,
// the write error to report to it) and lock contexts (one per lock owner
// within an open, counting its page requests so that unlocking can wait
// for them).
#include <ulvek/errno.h>
#include <ulvek/err.h>
#include <ulvek/fs.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/wait.h>

#include "fscache.h"
#include "internal.h"
#include <ulvek/export.h>

namespace nfs {

namespace {

void init_lock_context(nfs_lock_context* l) {
    atomic_set(&l->refcount, 1);
    INIT_LIST_HEAD(&l->siblings);
    l->parent_context = nullptr;
    l->owner_files = current->files;
    l->owner_pid = current->tgid;
    l->inflight_flags = 0;
    atomic_set(&l->inflight_count, 0);
}

// Drops a reference; the last one comes back with the lock held.
bool dec_and_lock(atomic_t* count, spinlock_t* lock) {
    if (atomic_add_unless(count, -1, 1)) return false;
    spin_lock(lock);
    if (atomic_dec_and_test(count)) return true;
    spin_unlock(lock);
    return false;
}

}  // namespace

// The super block stays active while any context of the mount lives: a
// read-ahead may still be in flight after its file was closed. One active
// reference per server record, however many users; none taken on a super
// block already going away.
bool nfs_sb_active(super_block* sb) {
    nfs_server* s = NFS_SB(sb);
    if (!atomic_inc_not_zero(&sb->s_active)) return false;
    if (atomic_inc_return(&s->active_count) != 1) atomic_dec(&sb->s_active);
    return true;
}
EXPORT_SYMBOL(nfs_sb_active);

void nfs_sb_deactive(super_block* sb) {
    if (atomic_dec_and_test(&NFS_SB(sb)->active_count)) deactivate_super(sb);
}
EXPORT_SYMBOL(nfs_sb_deactive);

nfs_open_context* alloc_nfs_open_context(dentry* d, u32 mode) {
    rpc_cred* cred = rpc_lookup_cred();
    if (IS_ERR(cred)) return reinterpret_cast<nfs_open_context*>(cred);
    auto* ctx = static_cast<nfs_open_context*>(kmalloc(sizeof(nfs_open_context), GFP_KERNEL));
    if (!ctx) {
        put_rpccred(cred);
        return static_cast<nfs_open_context*>(ERR_PTR(-ENOMEM));
    }
    ignore_result(nfs_sb_active(d->d_sb));  // an open file's mount is live
    ctx->opened_dentry = dget(d);
    ctx->opener_cred = cred;
    ctx->v4_state = nullptr;
    ctx->open_mode = mode & (FMODE_READ | FMODE_WRITE);
    ctx->flag_bits = 0;
    ctx->async_error = 0;
    ctx->pnfs_threshold = nullptr;
    INIT_LIST_HEAD(&ctx->inode_link);
    init_lock_context(&ctx->owner_context);
    ctx->owner_context.parent_context = ctx;
    return ctx;
}

nfs_open_context* get_nfs_open_context(nfs_open_context* ctx) {
    if (ctx) atomic_inc(&ctx->owner_context.refcount);
    return ctx;
}

void __put_nfs_open_context(nfs_open_context* ctx, bool is_sync) {
    inode* i = ctx->opened_dentry->d_inode;
    if (!list_empty(&ctx->inode_link)) {
        // Found on the list under i_lock means alive: the last drop
        // unlinks under the same lock.
        if (!dec_and_lock(&ctx->owner_context.refcount, &i->i_lock)) return;
        list_del_init(&ctx->inode_link);
        spin_unlock(&i->i_lock);
    } else if (!atomic_dec_and_test(&ctx->owner_context.refcount)) {
        return;
    }
    super_block* sb = ctx->opened_dentry->d_sb;
    if (i && NFS_PROTO(i)->close_context) NFS_PROTO(i)->close_context(ctx, is_sync);
    put_rpccred(ctx->opener_cred);
    dput(ctx->opened_dentry);
    nfs_sb_deactive(sb);
    kfree(ctx->pnfs_threshold);
    kfree(ctx);
}

void put_nfs_open_context(nfs_open_context* ctx) { __put_nfs_open_context(ctx, false); }

void nfs_inode_attach_open_context(nfs_open_context* ctx) {
    inode* i = ctx->opened_dentry->d_inode;
    spin_lock(&i->i_lock);
    list_add(&ctx->inode_link, &NFS_I(i)->open_contexts);
    spin_unlock(&i->i_lock);
}

void nfs_file_set_open_context(file* f, nfs_open_context* ctx) {
    f->private_data = get_nfs_open_context(ctx);
    if (list_empty(&ctx->inode_link)) nfs_inode_attach_open_context(ctx);
}

nfs_open_context* nfs_file_open_context(file* f) { return f ? static_cast<nfs_open_context*>(f->private_data) : nullptr; }

nfs_open_context* nfs_find_open_context(inode* i, rpc_cred* cred, u32 mode) {
    nfs_open_context* found = nullptr;
    spin_lock(&i->i_lock);
    nfs_open_context* ctx;
    list_for_each_entry(ctx, &NFS_I(i)->open_contexts, inode_link) {
        if (cred && ctx->opener_cred != cred) continue;
        if ((ctx->open_mode & (FMODE_READ | FMODE_WRITE)) != mode) continue;
        found = get_nfs_open_context(ctx);
        break;
    }
    spin_unlock(&i->i_lock);
    return found;
}

int nfs_open(inode* i, file* f) {
    nfs_open_context* ctx = alloc_nfs_open_context(f->f_path.dentry, f->f_mode);
    if (IS_ERR(ctx)) return static_cast<int>(PTR_ERR(ctx));
    nfs_file_set_open_context(f, ctx);
    put_nfs_open_context(ctx);
    nfs_fscache_open_file(i, f);
    return 0;
}

int nfs_release(inode* i, file* f) {
    auto* ctx = static_cast<nfs_open_context*>(f->private_data);
    f->private_data = nullptr;
    if (!ctx) return 0;
    // Closed contexts go to the tail: readers without a file prefer open ones.
    spin_lock(&i->i_lock);
    if (!list_empty(&ctx->inode_link)) list_move_tail(&ctx->inode_link, &NFS_I(i)->open_contexts);
    spin_unlock(&i->i_lock);
    __put_nfs_open_context(ctx, !(f->f_flags & O_DIRECT));
    return 0;
}

// Close-to-open: the last writable open of a file revalidates at close,
// so that the server's change attribute after our writes is the one cached.
void nfs_close_context(nfs_open_context* ctx, bool is_sync) {
    if (!is_sync || !(ctx->open_mode & FMODE_WRITE)) return;
    inode* i = ctx->opened_dentry->d_inode;
    nfs_server* s = NFS_SERVER(i);
    if (s->mount_flags & MF_NOCTO) return;
    spin_lock(&i->i_lock);
    const bool others = !list_empty(&NFS_I(i)->open_contexts);
    spin_unlock(&i->i_lock);
    if (!others) ignore_result(nfs_revalidate_inode(s, i));
}

nfs_lock_context* nfs_get_lock_context(nfs_open_context* ctx) {
    inode* i = ctx->opened_dentry->d_inode;
    auto find = [&]() -> nfs_lock_context* {
        nfs_lock_context* l = &ctx->owner_context;
        do {
            if (l->owner_files == current->files && l->owner_pid == current->tgid) {
                atomic_inc(&l->refcount);
                return l;
            }
            l = container_of(l->siblings.next, nfs_lock_context, siblings);
        } while (l != &ctx->owner_context);
        return nullptr;
    };
    spin_lock(&i->i_lock);
    nfs_lock_context* res = find();
    spin_unlock(&i->i_lock);
    if (res) return res;
    auto* fresh = static_cast<nfs_lock_context*>(kmalloc(sizeof(nfs_lock_context), GFP_NOFS));
    if (!fresh) return static_cast<nfs_lock_context*>(ERR_PTR(-ENOMEM));
    init_lock_context(fresh);
    spin_lock(&i->i_lock);
    res = find();
    if (!res) {
        // A lock context of its own holds the open context.
        get_nfs_open_context(ctx);
        fresh->parent_context = ctx;
        list_add_tail(&fresh->siblings, &ctx->owner_context.siblings);
        res = fresh;
        fresh = nullptr;
    }
    spin_unlock(&i->i_lock);
    kfree(fresh);
    return res;
}

void nfs_put_lock_context(nfs_lock_context* l) {
    nfs_open_context* ctx = l->parent_context;
    if (l == &ctx->owner_context) {
        put_nfs_open_context(ctx);
        return;
    }
    inode* i = ctx->opened_dentry->d_inode;
    if (!dec_and_lock(&l->refcount, &i->i_lock)) return;
    list_del(&l->siblings);
    spin_unlock(&i->i_lock);
    kfree(l);
    put_nfs_open_context(ctx);
}

// A killable sleep for the client's bit waits.
int nfs_wait_bit_killable(bit_wait_key*) {
    if (fatal_signal_pending(current)) return -ERESTARTSYS;
    schedule();
    return 0;
}

// Waits until no page request of the lock owner exists.
int nfs_iocounter_wait(nfs_lock_context* l) {
    while (atomic_read(&l->inflight_count)) {
        set_bit(0, &l->inflight_flags);
        smp_mb__after_atomic();
        if (!atomic_read(&l->inflight_count)) break;
        const int err = out_of_line_wait_on_bit(&l->inflight_flags, 0, nfs_wait_bit_killable, TASK_KILLABLE);
        if (err) return err;
    }
    return 0;
}

}  // namespace nfs
