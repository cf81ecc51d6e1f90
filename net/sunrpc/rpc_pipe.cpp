// rpc_pipefs: pipes of upcall messages that daemons read and answer, the
// fixed tree made at mount, cache and client directories, and the
// notifier that tells components when the file system comes and goes.
#include <asm/uaccess.h>
#include <uapi/asm/ioctls.h>
#include <net/net_namespace.h>
#include <ulvek/bug.h>
#include <ulvek/dcache.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/fsnotify.h>
#include <ulvek/init.h>
#include <ulvek/mount.h>
#include <ulvek/namei.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/seq_file.h>
#include <ulvek/slab.h>
#include <ulvek/stat.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/cache.h>
#include <ulvek/sunrpc/rpc_pipe_fs.h>
#include <ulvek/utsname.h>

#include "../../fs/libfs.h"
#include <ulvek/sunrpc/clnt.h>
#include <ulvek/sunrpc/sched.h>
#include <ulvek/sunrpc/xprt.h>

namespace {

constexpr unsigned long RPCAUTH_GSSMAGIC = 0x67596969;
// HZ is the number of ticks per second, so this is 30 seconds, in the unit queue_delayed_work
// expects.
constexpr unsigned long UPCALL_TIMEOUT = 30 * HZ;

constinit kmem_cache* rpc_inode_cachep;
// Called with RPC_PIPEFS_MOUNT from rpc_fill_super and RPC_PIPEFS_UMOUNT from rpc_kill_sb or a
// failed mount, with the super block as data in both cases.
constinit blocking_notifier_chain rpc_pipefs_notifier_list = BLOCKING_NOTIFIER_INIT(rpc_pipefs_notifier_list);

inode* rpc_alloc_inode(super_block*) {
    auto* ri = static_cast<rpc_inode*>(kmem_cache_alloc(rpc_inode_cachep, GFP_KERNEL));
    return ri ? &ri->vfs_inode : nullptr;
}

// Runs after an RCU grace period, so a lockless path walk that still holds a pointer to this inode
// does not read freed memory.
void rpc_i_callback(rcu_callback* head) {
    inode* i = container_of(head, inode, i_rcu);
    kmem_cache_free(rpc_inode_cachep, RPC_I(i));
}

void rpc_destroy_inode(inode* i) { call_rcu(&i->i_rcu, rpc_i_callback); }

// Slab constructor: it runs when a cache object is first set up, not on each allocation. A freed
// inode must therefore go back with its pipe pointer null, which rpc_close_pipes sees to for pipe
// inodes.
void init_once(void* p) {
    auto* ri = static_cast<rpc_inode*>(p);
    inode_init_once(&ri->vfs_inode);
    ri->owner_data = nullptr;
    ri->pipe = nullptr;
    init_waitqueue_head(&ri->waitq);
}

const super_operations s_ops = {
    .alloc_inode = rpc_alloc_inode,
    .destroy_inode = rpc_destroy_inode,
    .statfs = simple_statfs,
};

// Fails each message on a private list with err and hands it to destroy_msg. Callers splice
// messages off the pipe under pipe->lock and call this after dropping it, so destroy_msg runs
// without that spin lock. An empty list returns early and wakes nobody; a null waitq skips the
// wakeup.
void rpc_purge_list(waitqueue_head* waitq, list_link* head, void (*destroy_msg)(rpc_pipe_msg*), int err) {
    if (list_empty(head)) return;
    do {
        auto* msg = list_first_entry(head, rpc_pipe_msg, link);
        // destroy_msg may free the message, so it is unlinked first and the loop restarts from the
        // head instead of following msg->link.
        list_del_init(&msg->link);
        msg->error = err;
        destroy_msg(msg);
    } while (!list_empty(head));
    if (waitq) wake_up(waitq);
}

// Delayed work armed by rpc_queue_upcall when a message is queued on a pipe nobody reads. If there
// is still no reader, the pending messages fail with -ETIMEDOUT; if a reader has opened the pipe
// meanwhile, they stay queued for it.
void rpc_timeout_upcall_queue(work_item* w) {
    auto* pipe = container_of(to_delayed_work(w), rpc_pipe, timeout_work);
    LIST_HEAD(free_list);
    spin_lock(&pipe->lock);
    if (pipe->readers == 0) {
        list_splice_init(&pipe->pending, &free_list);
        pipe->pending_bytes = 0;
    }
    // The reference is taken under pipe->lock because rpc_close_pipes clears pipe_dentry under the
    // same lock. It keeps the inode, and the wait queue in it, alive through the wakeup.
    dentry* d = pipe->pipe_dentry ? dget(pipe->pipe_dentry) : nullptr;
    spin_unlock(&pipe->lock);
    rpc_purge_list(d ? &RPC_I(d->d_inode)->waitq : nullptr, &free_list, pipe->ops->destroy_msg, -ETIMEDOUT);
    if (d) dput(d);
}

// Detaches a pipe from its file: open files see errors from now on.
void rpc_close_pipes(inode* ino) {
    rpc_pipe* pipe = RPC_I(ino)->pipe;
    LIST_HEAD(free_list);
    mutex_lock(&ino->i_mutex);
    spin_lock(&pipe->lock);
    // Sampled before the counters are cleared: release_pipe is owed only if some open is still
    // outstanding, since rpc_pipe_release has already called it when the last user left.
    bool need_release = pipe->readers != 0 || pipe->writers != 0;
    pipe->readers = 0;
    // Half-read messages fail as well as unread ones. A file may still hold one of them in
    // private_data, which is why the file operations test the inode's pipe pointer before they
    // look at private_data.
    list_splice_init(&pipe->reading, &free_list);
    list_splice_init(&pipe->pending, &free_list);
    pipe->pending_bytes = 0;
    // From here rpc_queue_upcall finds no dentry to wake, and with readers at 0 it refuses
    // messages unless PIPE_WAIT_FOR_OPEN is set.
    pipe->pipe_dentry = nullptr;
    spin_unlock(&pipe->lock);
    rpc_purge_list(&RPC_I(ino)->waitq, &free_list, pipe->ops->destroy_msg, -EPIPE);
    pipe->writers = 0;
    if (need_release && pipe->ops->release_pipe) pipe->ops->release_pipe(ino);
    // Waits for a running timeout handler to finish, so the handler is not left using the pipe
    // after it is detached. The handler takes pipe->lock, so that lock must not be held here.
    cancel_delayed_work_sync(&pipe->timeout_work);
    RPC_I(ino)->owner_data = nullptr;
    RPC_I(ino)->pipe = nullptr;
    mutex_unlock(&ino->i_mutex);
}

// Counts the file as reader, writer or both. The open_pipe hook runs only when both counts are 0,
// and if it fails the counts stay untouched, so the next open calls it again. A detached pipe
// gives -ENXIO.
int rpc_pipe_open(inode* ino, file* f) {
    mutex_lock(&ino->i_mutex);
    rpc_pipe* pipe = RPC_I(ino)->pipe;
    int res = -ENXIO;
    if (pipe) {
        res = 0;
        bool first_open = pipe->readers == 0 && pipe->writers == 0;
        if (first_open && pipe->ops->open_pipe) res = pipe->ops->open_pipe(ino);
        if (!res) {
            if (f->f_mode & FMODE_READ) pipe->readers++;
            if (f->f_mode & FMODE_WRITE) pipe->writers++;
        }
    }
    mutex_unlock(&ino->i_mutex);
    return res;
}

// Undoes one open. A message this file had only partly read fails with -EAGAIN, and when the last
// reader leaves, the unread ones fail the same way. After rpc_close_pipes the pipe pointer is null
// and nothing is left to undo, as the counts and messages were dealt with there.
int rpc_pipe_release(inode* ino, file* f) {
    mutex_lock(&ino->i_mutex);
    rpc_pipe* pipe = RPC_I(ino)->pipe;
    if (pipe) {
        auto* msg = static_cast<rpc_pipe_msg*>(f->private_data);
        if (msg) {
            spin_lock(&pipe->lock);
            msg->error = -EAGAIN;
            list_del_init(&msg->link);
            spin_unlock(&pipe->lock);
            pipe->ops->destroy_msg(msg);
            f->private_data = nullptr;
        }
        if (f->f_mode & FMODE_WRITE) pipe->writers--;
        if (f->f_mode & FMODE_READ) {
            pipe->readers--;
            if (pipe->readers == 0) {
                LIST_HEAD(free_list);
                spin_lock(&pipe->lock);
                list_splice_init(&pipe->pending, &free_list);
                pipe->pending_bytes = 0;
                spin_unlock(&pipe->lock);
                rpc_purge_list(&RPC_I(ino)->waitq, &free_list, pipe->ops->destroy_msg, -EAGAIN);
            }
        }
        // The counterpart of the first-open hook: it runs once both counts are back to 0.
        if (pipe->readers == 0 && pipe->writers == 0 && pipe->ops->release_pipe) pipe->ops->release_pipe(ino);
    }
    mutex_unlock(&ino->i_mutex);
    return 0;
}

// Each open file works on one message at a time, kept in private_data across reads. With 100 bytes
// queued and a 60-byte buffer, rpc_pipe_generic_upcall yields 60, then 40; the second read makes
// copied equal length and retires the message. With nothing pending the read returns 0 at once
// instead of sleeping, so a daemon waits with poll.
ssize_t rpc_pipe_read(file* f, char* buf, size_t len, loff_t*) {
    inode* ino = f->f_inode;
    mutex_lock(&ino->i_mutex);
    rpc_pipe* pipe = RPC_I(ino)->pipe;
    ssize_t res = -EPIPE;
    if (!pipe) goto out;
    {
        auto* msg = static_cast<rpc_pipe_msg*>(f->private_data);
        if (!msg) {
            spin_lock(&pipe->lock);
            if (!list_empty(&pipe->pending)) {
                msg = list_first_entry(&pipe->pending, rpc_pipe_msg, link);
                // Moving the message to the reading list keeps other readers from picking it up,
                // while rpc_close_pipes can still find it there and fail it.
                list_move(&msg->link, &pipe->reading);
                // The whole length leaves pending_bytes now; rpc_pipe_ioctl adds the unread rest
                // back from private_data.
                pipe->pending_bytes -= static_cast<u32>(msg->length);
                f->private_data = msg;
                msg->copied = 0;
            }
            spin_unlock(&pipe->lock);
            if (!msg) {
                res = 0;
                goto out;
            }
        }
        res = pipe->ops->upcall(f, msg, buf, len);
        // An error from upcall ends the message just as a complete read does; it is not offered to
        // a later read. private_data is cleared before destroy_msg so the file keeps no pointer to
        // a message that may be freed.
        if (res < 0 || msg->length == msg->copied) {
            f->private_data = nullptr;
            spin_lock(&pipe->lock);
            list_del_init(&msg->link);
            spin_unlock(&pipe->lock);
            pipe->ops->destroy_msg(msg);
        }
    }
out:
    mutex_unlock(&ino->i_mutex);
    return res;
}

// The pipe layer does not parse replies: downcall gets the user buffer as it is, under i_mutex,
// and its result becomes the result of the write.
ssize_t rpc_pipe_write(file* f, const char* buf, size_t len, loff_t*) {
    inode* ino = f->f_inode;
    mutex_lock(&ino->i_mutex);
    rpc_pipe* pipe = RPC_I(ino)->pipe;
    ssize_t res = pipe ? pipe->ops->downcall(f, buf, len) : -EPIPE;
    mutex_unlock(&ino->i_mutex);
    return res;
}

unsigned rpc_pipe_poll(file* f, poll_wait_table* wait) {
    inode* ino = f->f_inode;
    rpc_inode* ri = RPC_I(ino);
    // Registers on the wait queue before the state is tested, so a message queued between the two
    // steps still wakes the poller.
    poll_wait(f, &ri->waitq, wait);
    // Writing is reported as possible in every case, even on a detached pipe, where a write then
    // returns -EPIPE.
    unsigned mask = POLLOUT | POLLWRNORM;
    mutex_lock(&ino->i_mutex);
    if (!ri->pipe)
        mask |= POLLERR | POLLHUP;
    else if (f->private_data || !list_empty(&ri->pipe->pending))
        mask |= POLLIN | POLLRDNORM;
    mutex_unlock(&ino->i_mutex);
    return mask;
}

// FIONREAD reports the bytes this file could still read: the pending messages plus the rest of its
// current one. With messages of 20 and 12 bytes queued and 8 bytes of the first already read,
// pending_bytes is 12 and the rest is 12, so the answer is 24.
long rpc_pipe_ioctl(file* f, unsigned cmd, unsigned long arg) {
    if (cmd != FIONREAD) return -EINVAL;
    inode* ino = f->f_inode;
    mutex_lock(&ino->i_mutex);
    rpc_pipe* pipe = RPC_I(ino)->pipe;
    if (!pipe) {
        mutex_unlock(&ino->i_mutex);
        return -EPIPE;
    }
    spin_lock(&pipe->lock);
    u32 len = pipe->pending_bytes;
    if (auto* msg = static_cast<rpc_pipe_msg*>(f->private_data)) len += static_cast<u32>(msg->length - msg->copied);
    spin_unlock(&pipe->lock);
    mutex_unlock(&ino->i_mutex);
    // Done after the locks are dropped: put_user may fault and sleep, which is not allowed under a
    // spin lock.
    return put_user(static_cast<int>(len), reinterpret_cast<int*>(arg)) ? -EFAULT : 0;
}

const file_operations rpc_pipe_fops = {
    .llseek = no_llseek,
    .read = rpc_pipe_read,
    .write = rpc_pipe_write,
    .poll = rpc_pipe_poll,
    .unlocked_ioctl = rpc_pipe_ioctl,
    .open = rpc_pipe_open,
    .release = rpc_pipe_release,
};

// ---- entries ----

inode* rpc_get_inode(super_block* sb, u16 mode) {
    inode* i = new_inode(sb);
    if (!i) return nullptr;
    i->i_ino = get_next_ino();
    i->i_mode = mode;
    i->i_atime = i->i_mtime = i->i_ctime = current_fs_time(sb);
    if (S_ISDIR(mode)) {
        i->i_fop = &simple_dir_operations;
        i->i_op = &simple_dir_inode_operations;
        // A directory has a second link, its own "." entry, on top of the one new_inode starts
        // with.
        inc_nlink(i);
    }
    return i;
}

// Gives dentry d a new inode and hashes it. On success the caller's reference stays with the entry
// and pins it in the tree; on failure that reference is dropped here, so callers must not touch d
// again. Callers hold the directory's i_mutex.
int __rpc_create_common(inode* dir, dentry* d, u16 mode, const file_operations* fops, void* priv) {
    // A negative dentry found by lookup may already be hashed, and d_add below hashes it again, so
    // it is unhashed first.
    d_drop(d);
    inode* i = rpc_get_inode(dir->i_sb, mode);
    if (!i) {
        pr_warn("%s: %s failed to allocate inode for dentry %pd\n", __FILE__, __func__, d);
        dput(d);
        return -ENOMEM;
    }
    // Replaces the number from rpc_get_inode with one unique within this super block and above
    // 100.
    i->i_ino = iunique(dir->i_sb, 100);
    if (fops) i->i_fop = fops;
    if (priv) RPC_I(i)->owner_data = priv;
    d_add(d, i);
    return 0;
}

int __rpc_create(inode* dir, dentry* d, u16 mode, const file_operations* fops, void* priv) {
    int err = __rpc_create_common(dir, d, S_IFREG | mode, fops, priv);
    if (err) return err;
    fsnotify_create(dir, d);
    return 0;
}

int __rpc_mkdir(inode* dir, dentry* d, u16 mode, const file_operations* fops, void* priv) {
    int err = __rpc_create_common(dir, d, S_IFDIR | mode, fops, priv);
    if (err) return err;
    // The new directory's ".." entry is a link to its parent; simple_rmdir takes it back on
    // removal.
    inc_nlink(dir);
    fsnotify_mkdir(dir, d);
    return 0;
}

int __rpc_mkpipe_dentry(inode* dir, dentry* d, u16 mode, void* priv, rpc_pipe* pipe) {
    // The type is S_IFIFO, but the inode gets rpc_pipe_fops, so opens and reads go to the
    // functions above and not to the kernel's ordinary FIFO code.
    int err = __rpc_create_common(dir, d, S_IFIFO | mode, &rpc_pipe_fops, priv);
    if (err) return err;
    rpc_inode* ri = RPC_I(d->d_inode);
    ri->owner_data = priv;
    ri->pipe = pipe;
    fsnotify_create(dir, d);
    return 0;
}

// simple_rmdir drops the reference that pinned the entry since its creation. The extra dget keeps
// d valid for d_delete, which runs only if the removal worked; a directory that is not empty stays
// in place. __rpc_unlink follows the same pattern.
int __rpc_rmdir(inode* dir, dentry* d) {
    dget(d);
    int ret = simple_rmdir(dir, d);
    if (!ret) d_delete(d);
    dput(d);
    return ret;
}

int __rpc_unlink(inode* dir, dentry* d) {
    dget(d);
    int ret = simple_unlink(dir, d);
    if (!ret) d_delete(d);
    dput(d);
    return ret;
}

// The pipe is detached before the name goes, so files that stay open get errors. The caller holds
// the directory's i_mutex and rpc_close_pipes takes the pipe inode's, so the lock order is parent
// before child.
int __rpc_rmpipe(inode* dir, dentry* d) {
    rpc_close_pipes(d->d_inode);
    return __rpc_unlink(dir, d);
}

// A negative dentry for a new name; EEXIST when the name is taken.
dentry* __rpc_lookup_create_exclusive(dentry* parent, const char* name) {
    qstr q = QSTR_INIT(name, static_cast<u32>(strlen(name)));
    dentry* d = d_hash_and_lookup(parent, &q);
    if (!d) {
        d = d_alloc(parent, &q);
        if (!d) return ERR_PTR<dentry>(-ENOMEM);
    }
    // Negative: the name is free, and the caller now owns the reference taken by the lookup or by
    // d_alloc.
    if (!d->d_inode) return d;
    dput(d);
    return ERR_PTR<dentry>(-EEXIST);
}

struct rpc_filelist {
    const char* name;
    const file_operations* i_fop;
    u16 mode;
};

// Removes the entries with index start up to but not including eof. Names that do not exist are
// skipped, so it can also clean up after a population that stopped halfway. The caller holds
// parent's i_mutex; rpc_depopulate is the variant that takes it.
void __rpc_depopulate(dentry* parent, const rpc_filelist* files, int start, int eof) {
    inode* dir = parent->d_inode;
    for (int i = start; i < eof; i++) {
        qstr q = QSTR_INIT(files[i].name, static_cast<u32>(strlen(files[i].name)));
        dentry* d = d_hash_and_lookup(parent, &q);
        if (!d) continue;
        if (d->d_inode) {
            if (S_ISDIR(d->d_inode->i_mode))
                __rpc_rmdir(dir, d);
            else
                __rpc_unlink(dir, d);
        }
        // Drops only the reference from the lookup; the one that pinned the entry went with the
        // removal.
        dput(d);
    }
}

void rpc_depopulate(dentry* parent, const rpc_filelist* files, int start, int eof) {
    inode* dir = parent->d_inode;
    mutex_lock(&dir->i_mutex);
    __rpc_depopulate(parent, files, start, eof);
    mutex_unlock(&dir->i_mutex);
}

// Creates the listed entries in order, all in one hold of the parent's i_mutex, with priv as the
// owner data of each. After an error the whole range is removed again, so the caller has no
// partial result to clean up.
int rpc_populate(dentry* parent, const rpc_filelist* files, int start, int eof, void* priv) {
    inode* dir = parent->d_inode;
    mutex_lock(&dir->i_mutex);
    int err = 0;
    for (int i = start; i < eof; i++) {
        dentry* d = __rpc_lookup_create_exclusive(parent, files[i].name);
        err = PTR_ERR_OR_ZERO(d);
        if (!err) {
            // The type bits only pick the branch; the mask 07777 strips them, and __rpc_mkdir or
            // __rpc_create puts the type back.
            if (S_ISDIR(files[i].mode))
                err = __rpc_mkdir(dir, d, files[i].mode & 07777, nullptr, priv);
            else
                err = __rpc_create(dir, d, files[i].mode & 07777, files[i].i_fop, priv);
        }
        if (err) {
            __rpc_depopulate(parent, files, start, eof);
            mutex_unlock(&dir->i_mutex);
            pr_warn("%s: %s failed to populate directory %pd\n", __FILE__, __func__, parent);
            return err;
        }
    }
    mutex_unlock(&dir->i_mutex);
    return 0;
}

// Creates a directory and fills it while the parent's i_mutex is held, so no other holder of that
// lock sees it half built. The populate callback may lock the new directory itself, as
// rpc_populate does. Returns the dentry or an ERR_PTR, not null.
dentry* rpc_mkdir_populate(dentry* parent, const char* name, u16 mode, void* priv,
                           int (*populate)(dentry*, void*), void* args_populate) {
    inode* dir = parent->d_inode;
    mutex_lock(&dir->i_mutex);
    dentry* d = __rpc_lookup_create_exclusive(parent, name);
    if (IS_ERR(d)) goto out;
    {
        int err = __rpc_mkdir(dir, d, mode, nullptr, priv);
        if (err) {
            d = ERR_PTR<dentry>(err);
            goto out;
        }
        if (populate) {
            err = populate(d, args_populate);
            if (err) {
                // The callback must have removed its own entries before it returns an error, since
                // simple_rmdir refuses a directory that still has children.
                __rpc_rmdir(dir, d);
                d = ERR_PTR<dentry>(err);
            }
        }
    }
out:
    mutex_unlock(&dir->i_mutex);
    return d;
}

// Empties and removes d under the parent's i_mutex. The reference from dget_parent keeps the
// parent, whose mutex is still to be released, alive after the child is gone.
int rpc_rmdir_depopulate(dentry* d, void (*depopulate)(dentry*)) {
    dentry* parent = dget_parent(d);
    inode* dir = parent->d_inode;
    mutex_lock(&dir->i_mutex);
    if (depopulate) depopulate(d);
    int err = __rpc_rmdir(dir, d);
    mutex_unlock(&dir->i_mutex);
    dput(parent);
    return err;
}

// ---- cache directories ----

const rpc_filelist cache_pipefs_files[3] = {
    {"channel", &cache_file_operations_pipefs, S_IFREG | 0600},
    {"content", &content_file_operations_pipefs, S_IFREG | 0400},
    {"flush", &cache_flush_operations_pipefs, S_IFREG | 0600},
};

// priv, the cache_detail given to rpc_create_cache_dir, becomes the owner data of all three files.
int rpc_cachedir_populate(dentry* d, void* priv) { return rpc_populate(d, cache_pipefs_files, 0, 3, priv); }
void rpc_cachedir_depopulate(dentry* d) { rpc_depopulate(d, cache_pipefs_files, 0, 3); }

// ---- the tree made at mount ----

enum {
    // These values index files[], so both must keep the same order. RPCAUTH_RootEOF is 9, one past
    // the last entry, and serves as the exclusive end for rpc_populate and rpc_depopulate.
    RPCAUTH_lockd,
    RPCAUTH_mount,
    RPCAUTH_nfs,
    RPCAUTH_portmap,
    RPCAUTH_statd,
    RPCAUTH_nfsd4_cb,
    RPCAUTH_cache,
    RPCAUTH_nfsd,
    RPCAUTH_gssd,
    RPCAUTH_RootEOF
};

const rpc_filelist files[] = {
    {"lockd", nullptr, S_IFDIR | 0555},   {"mount", nullptr, S_IFDIR | 0555},
    {"nfs", nullptr, S_IFDIR | 0555},     {"portmap", nullptr, S_IFDIR | 0555},
    {"statd", nullptr, S_IFDIR | 0555},   {"nfsd4_cb", nullptr, S_IFDIR | 0555},
    {"cache", nullptr, S_IFDIR | 0555},   {"nfsd", nullptr, S_IFDIR | 0555},
    {"gssd", nullptr, S_IFDIR | 0555},
};

int rpc_dummy_info_show(seq_file* m, void*) {
    seq_printf(m, "RPC server: %s\n", init_uts_ns.nodename);
    seq_printf(m, "service: foo (1) version 0\n");
    seq_printf(m, "address: 127.0.0.1\n");
    seq_printf(m, "protocol: tcp\n");
    seq_printf(m, "port: 0\n");
    return 0;
}

int rpc_dummy_info_open(inode*, file* f) { return single_open(f, rpc_dummy_info_show, nullptr); }

const file_operations rpc_dummy_info_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = rpc_dummy_info_open,
    .release = single_release,
};

const rpc_filelist gssd_dummy_info_file[] = {{"info", &rpc_dummy_info_operations, S_IFREG | 0400}};
const rpc_filelist gssd_dummy_clnt_dir[] = {{"clntXX", nullptr, S_IFDIR | 0555}};

// The probe pipe carries no replies, yet a downcall must exist: rpc_mkpipe_dentry grants write
// permission only if one is set.
ssize_t dummy_downcall(file*, const char*, size_t) { return -EINVAL; }

// There is no destroy_msg, which holds only as long as no message is queued on this pipe:
// rpc_purge_list does not call it for an empty list.
const rpc_pipe_ops gssd_dummy_pipe_ops = {
    .upcall = rpc_pipe_generic_upcall,
    .downcall = dummy_downcall,
};

// Makes gssd/clntXX with its "info" file and the probe pipe.
int rpc_gssd_dummy_populate(dentry* root, rpc_pipe* pipe_data) {
    dentry* gssd = rpc_d_lookup_sb(root->d_sb, files[RPCAUTH_gssd].name);
    if (!gssd) return -ENOENT;
    int ret = rpc_populate(gssd, gssd_dummy_clnt_dir, 0, 1, nullptr);
    if (ret) {
        dput(gssd);
        return ret;
    }
    qstr q = QSTR_INIT(gssd_dummy_clnt_dir[0].name, static_cast<u32>(strlen(gssd_dummy_clnt_dir[0].name)));
    dentry* clnt = d_hash_and_lookup(gssd, &q);
    if (!clnt) {
        ret = -ENOENT;
        goto out_rm_clnt;
    }
    ret = rpc_populate(clnt, gssd_dummy_info_file, 0, 1, nullptr);
    if (ret) goto out_put_clnt;
    {
        dentry* pipe = rpc_mkpipe_dentry(clnt, "gssd", nullptr, pipe_data);
        if (IS_ERR(pipe)) {
            ret = PTR_ERR(pipe);
            rpc_depopulate(clnt, gssd_dummy_info_file, 0, 1);
            goto out_put_clnt;
        }
        // rpc_mkpipe_dentry does not set this link. Without it rpc_gssd_dummy_depopulate would
        // have no dentry to start from.
        pipe_data->pipe_dentry = pipe;
    }
    dput(clnt);
    dput(gssd);
    return 0;
out_put_clnt:
    dput(clnt);
out_rm_clnt:
    rpc_depopulate(gssd, gssd_dummy_clnt_dir, 0, 1);
    dput(gssd);
    return ret;
}

// Removes the tree from the leaf upwards. The pipe must go first, because "info" is the only entry
// __rpc_depopulate clears from clntXX and the directory can be removed only when empty.
void rpc_gssd_dummy_depopulate(dentry* pipe_dentry) {
    dentry* clnt = pipe_dentry->d_parent;
    dentry* gssd = clnt->d_parent;
    // Keeps the pipe's dentry, and through it the parent directories, in place while the entry is
    // being unlinked.
    dget(pipe_dentry);
    mutex_lock(&clnt->d_inode->i_mutex);
    __rpc_rmpipe(clnt->d_inode, pipe_dentry);
    __rpc_depopulate(clnt, gssd_dummy_info_file, 0, 1);
    mutex_unlock(&clnt->d_inode->i_mutex);
    dput(pipe_dentry);
    mutex_lock(&gssd->d_inode->i_mutex);
    __rpc_depopulate(gssd, gssd_dummy_clnt_dir, 0, 1);
    mutex_unlock(&gssd->d_inode->i_mutex);
}

int rpc_fill_super(super_block* sb, void*, int) {
    net* ns = &init_net;
    rpc_pipefs_net* sn = rpc_pipefs_net_of(ns);
    sb->s_blocksize = PAGE_SIZE;
    sb->s_blocksize_bits = PAGE_SHIFT;
    sb->s_magic = RPCAUTH_GSSMAGIC;
    sb->s_op = &s_ops;
    sb->s_d_op = &simple_dentry_operations;
    sb->s_time_gran = 1;
    sb->s_fs_info = ns;

    inode* root_inode = rpc_get_inode(sb, S_IFDIR | 0555);
    if (!root_inode) return -ENOMEM;
    sb->s_root = d_make_root(root_inode);
    if (!sb->s_root) return -ENOMEM;
    // Whatever the cause, a failure here is reported as -ENOMEM.
    if (rpc_populate(sb->s_root, files, RPCAUTH_lockd, RPCAUTH_RootEOF, nullptr)) return -ENOMEM;

    int err = rpc_gssd_dummy_populate(sb->s_root, sn->gssd_probe_pipe);
    if (err) goto err_depopulate;

    // Held over the whole notifier call, so mounting cannot overlap with unmounting or with users
    // of rpc_get_sb_net. A callback must not call a function that takes this lock for the same
    // net, such as rpc_add_pipe_dir_object, or it deadlocks; it can use the super block it is
    // handed.
    mutex_lock(&sn->pipefs_sb_lock);
    sn->pipefs_super = sb;
    err = blocking_notifier_call_chain(&rpc_pipefs_notifier_list, RPC_PIPEFS_MOUNT, sb);
    if (err) {
        rpc_gssd_dummy_depopulate(sn->gssd_probe_pipe->pipe_dentry);
        // Some callbacks may have handled the mount before one failed, so they are told to undo it
        // while the super block is still valid.
        blocking_notifier_call_chain(&rpc_pipefs_notifier_list, RPC_PIPEFS_UMOUNT, sb);
        sn->pipefs_super = nullptr;
        mutex_unlock(&sn->pipefs_sb_lock);
        goto err_depopulate;
    }
    mutex_unlock(&sn->pipefs_sb_lock);
    return 0;

err_depopulate:
    rpc_depopulate(sb->s_root, files, RPCAUTH_lockd, RPCAUTH_RootEOF);
    return err;
}

dentry* rpc_mount(fs_type* type, int flags, const char*, void* data) {
    // mount_single shares one super block between all mounts, so rpc_fill_super runs for the first
    // mount and not for later ones while that super block lives.
    return mount_single(type, flags, data, rpc_fill_super);
}

void rpc_kill_sb(super_block* sb) {
    auto* ns = static_cast<net*>(sb->s_fs_info);
    if (ns) {
        rpc_pipefs_net* sn = rpc_pipefs_net_of(ns);
        mutex_lock(&sn->pipefs_sb_lock);
        // After a failed mount pipefs_super is already null, so the UMOUNT event is not sent a
        // second time.
        if (sn->pipefs_super == sb) {
            sn->pipefs_super = nullptr;
            blocking_notifier_call_chain(&rpc_pipefs_notifier_list, RPC_PIPEFS_UMOUNT, sb);
        }
        mutex_unlock(&sn->pipefs_sb_lock);
    }
    // Runs after the callbacks, because they still need the tree to remove their entries; it then
    // drops whatever dentries remain.
    kill_litter_super(sb);
}

constinit fs_type rpc_pipe_fs_type = {
    .name = "rpc_pipefs",
    .mount = rpc_mount,
    .kill_sb = rpc_kill_sb,
};

void init_pipe(rpc_pipe* pipe) {
    pipe->pipe_flags = 0;
    INIT_LIST_HEAD(&pipe->reading);
    INIT_LIST_HEAD(&pipe->pending);
    INIT_LIST_HEAD(&pipe->awaiting_reply);
    pipe->pending_bytes = 0;
    pipe->readers = pipe->writers = 0;
    INIT_DELAYED_WORK(&pipe->timeout_work, rpc_timeout_upcall_queue);
    pipe->ops = nullptr;
    spin_lock_init(&pipe->lock);
    pipe->pipe_dentry = nullptr;
}

}  // namespace


// Ready-made upcall for messages that are plain bytes: copies the next part and advances
// msg->copied.
ssize_t rpc_pipe_generic_upcall(file*, rpc_pipe_msg* msg, char* dst, size_t buflen) {
    size_t mlen = min(msg->length - msg->copied, buflen);
    // A read with no room takes nothing: the message stays for the next one.
    if (!mlen) return 0;
    size_t left = copy_to_user(dst, static_cast<char*>(msg->data) + msg->copied, mlen);
    // Only a copy that moved nothing counts as a fault. If 10 of 40 bytes could not be copied,
    // copied grows by 30, the read returns 30 and the next read goes on from there.
    if (left == mlen) {
        msg->error = -EFAULT;
        return -EFAULT;
    }
    mlen -= left;
    msg->copied += mlen;
    msg->error = 0;
    return static_cast<ssize_t>(mlen);
}
EXPORT_SYMBOL(rpc_pipe_generic_upcall);

// Queues a message for the daemon. On 0 the pipe holds it until destroy_msg is called for it; on
// -EPIPE it was not linked and stays with the caller. Without a reader, only pipes with
// PIPE_WAIT_FOR_OPEN accept messages.
int rpc_queue_upcall(rpc_pipe* pipe, rpc_pipe_msg* msg) {
    int res = -EPIPE;
    spin_lock(&pipe->lock);
    if (pipe->readers) {
        list_add_tail(&msg->link, &pipe->pending);
        pipe->pending_bytes += static_cast<u32>(msg->length);
        res = 0;
    } else if (pipe->pipe_flags & PIPE_WAIT_FOR_OPEN) {
        // Only a message that finds the list empty arms the timer, so the oldest one sets the
        // deadline for the batch: with messages at 0 and 20 seconds and no reader, both fail at
        // about 30.
        if (list_empty(&pipe->pending)) queue_delayed_work(rpciod_workqueue, &pipe->timeout_work, UPCALL_TIMEOUT);
        list_add_tail(&msg->link, &pipe->pending);
        pipe->pending_bytes += static_cast<u32>(msg->length);
        res = 0;
    }
    // Taken under the lock, as in rpc_timeout_upcall_queue, so the dentry cannot go away before
    // the wakeup.
    dentry* d = pipe->pipe_dentry ? dget(pipe->pipe_dentry) : nullptr;
    spin_unlock(&pipe->lock);
    if (d) {
        wake_up(&RPC_I(d->d_inode)->waitq);
        dput(d);
    }
    return res;
}
EXPORT_SYMBOL(rpc_queue_upcall);

rpc_pipe* rpc_mkpipe_data(const rpc_pipe_ops* ops, int flags) {
    auto* pipe = static_cast<rpc_pipe*>(kzalloc(sizeof(rpc_pipe), GFP_KERNEL));
    if (!pipe) return ERR_PTR<rpc_pipe>(-ENOMEM);
    init_pipe(pipe);
    pipe->ops = ops;
    pipe->pipe_flags = static_cast<u32>(flags);
    return pipe;
}
EXPORT_SYMBOL(rpc_mkpipe_data);

// Only frees the memory; it neither fails queued messages nor stops the timer. A pipe that has a
// dentry must first go through rpc_unlink, which does both.
void rpc_destroy_pipe_data(rpc_pipe* pipe) { kfree(pipe); }
EXPORT_SYMBOL(rpc_destroy_pipe_data);

// Creates the pipe file with permissions that follow its operations: upcall makes it readable,
// downcall writable, both together 0600. The caller gets the dentry or an ERR_PTR and must store
// it in pipe->pipe_dentry itself if queued messages are to wake pollers.
dentry* rpc_mkpipe_dentry(dentry* parent, const char* name, void* private_data, rpc_pipe* pipe) {
    u16 mode = 0;
    if (pipe->ops->upcall) mode |= 0400;
    if (pipe->ops->downcall) mode |= 0200;
    inode* dir = parent->d_inode;
    mutex_lock(&dir->i_mutex);
    dentry* d = __rpc_lookup_create_exclusive(parent, name);
    if (!IS_ERR(d)) {
        int err = __rpc_mkpipe_dentry(dir, d, mode, private_data, pipe);
        if (err) {
            pr_warn("%s: %s() failed to create pipe %pd/%s (errno = %d)\n", __FILE__, __func__,
                    parent, name, err);
            d = ERR_PTR<dentry>(err);
        }
    }
    mutex_unlock(&dir->i_mutex);
    return d;
}
EXPORT_SYMBOL(rpc_mkpipe_dentry);

int rpc_unlink(dentry* d) {
    dentry* parent = dget_parent(d);
    inode* dir = parent->d_inode;
    mutex_lock(&dir->i_mutex);
    int err = __rpc_rmpipe(dir, d);
    mutex_unlock(&dir->i_mutex);
    dput(parent);
    return err;
}
EXPORT_SYMBOL(rpc_unlink);

// Reads the counts without a lock, so the answer is a snapshot that may be outdated by the time
// the caller uses it.
bool gssd_running(net* ns) {
    rpc_pipe* pipe = rpc_pipefs_net_of(ns)->gssd_probe_pipe;
    return pipe && (pipe->readers || pipe->writers);
}
EXPORT_SYMBOL(gssd_running);

dentry* rpc_create_cache_dir(dentry* parent, const char* name, u16 mode, cache_detail* cd) {
    return rpc_mkdir_populate(parent, name, mode, nullptr, rpc_cachedir_populate, cd);
}

void rpc_remove_cache_dir(dentry* d) { rpc_rmdir_depopulate(d, rpc_cachedir_depopulate); }

int rpc_rmdir(dentry* d) {
    dentry* parent = dget_parent(d);
    inode* dir = parent->d_inode;
    mutex_lock(&dir->i_mutex);
    int err = __rpc_rmdir(dir, d);
    mutex_unlock(&dir->i_mutex);
    dput(parent);
    return err;
}
EXPORT_SYMBOL(rpc_rmdir);

// A hit carries a reference that the caller must drop with dput; null means the name is not in the
// dentry cache. Only direct children of the root are found.
dentry* rpc_d_lookup_sb(const super_block* sb, const char* name) {
    qstr q = QSTR_INIT(name, static_cast<u32>(strlen(name)));
    return d_hash_and_lookup(sb->s_root, &q);
}
EXPORT_SYMBOL(rpc_d_lookup_sb);

super_block* rpc_get_sb_net(net* ns) {
    rpc_pipefs_net* sn = rpc_pipefs_net_of(ns);
    mutex_lock(&sn->pipefs_sb_lock);
    // Returns with pipefs_sb_lock still held, so the file system cannot be unmounted under the
    // caller, who must call rpc_put_sb_net to release it. A null result leaves the lock free and
    // must not be followed by that call.
    if (sn->pipefs_super) return sn->pipefs_super;
    mutex_unlock(&sn->pipefs_sb_lock);
    return nullptr;
}
EXPORT_SYMBOL(rpc_get_sb_net);

void rpc_put_sb_net(net* ns) {
    rpc_pipefs_net* sn = rpc_pipefs_net_of(ns);
    WARN_ON(sn->pipefs_super == nullptr);
    mutex_unlock(&sn->pipefs_sb_lock);
}
EXPORT_SYMBOL(rpc_put_sb_net);

// ---- pipe directory objects ----

void rpc_init_pipe_dir_head(rpc_pipe_dir_head* pdh) {
    INIT_LIST_HEAD(&pdh->objects);
    pdh->dir_dentry = nullptr;
}
EXPORT_SYMBOL(rpc_init_pipe_dir_head);

void rpc_init_pipe_dir_object(rpc_pipe_dir_object* pdo, const rpc_pipe_dir_object_ops* ops, void* data) {
    INIT_LIST_HEAD(&pdo->link);
    pdo->ops = ops;
    pdo->data = data;
}
EXPORT_SYMBOL(rpc_init_pipe_dir_object);

namespace {

// Needs pipefs_sb_lock. Without a directory the object is only listed, and rpc_create_client_dir
// creates its entries later. If create fails, the object is not listed.
int rpc_add_pipe_dir_object_locked(rpc_pipe_dir_head* pdh, rpc_pipe_dir_object* pdo) {
    if (pdh->dir_dentry) {
        int ret = pdo->ops->create(pdh->dir_dentry, pdo);
        if (ret) return ret;
    }
    list_add_tail(&pdo->link, &pdh->objects);
    return 0;
}

}  // namespace

int rpc_add_pipe_dir_object(net* ns, rpc_pipe_dir_head* pdh, rpc_pipe_dir_object* pdo) {
    rpc_pipefs_net* sn = rpc_pipefs_net_of(ns);
    mutex_lock(&sn->pipefs_sb_lock);
    // A non-empty link means the object is already on a list, so adding it twice succeeds without
    // a second create. This relies on rpc_init_pipe_dir_object having set up the link.
    int ret = list_empty(&pdo->link) ? rpc_add_pipe_dir_object_locked(pdh, pdo) : 0;
    mutex_unlock(&sn->pipefs_sb_lock);
    return ret;
}
EXPORT_SYMBOL(rpc_add_pipe_dir_object);

void rpc_remove_pipe_dir_object(net* ns, rpc_pipe_dir_head* pdh, rpc_pipe_dir_object* pdo) {
    rpc_pipefs_net* sn = rpc_pipefs_net_of(ns);
    mutex_lock(&sn->pipefs_sb_lock);
    if (!list_empty(&pdo->link)) {
        if (pdh->dir_dentry) pdo->ops->destroy(pdh->dir_dentry, pdo);
        // list_del_init leaves the link empty, so a second removal does nothing and the object can
        // be added again.
        list_del_init(&pdo->link);
    }
    mutex_unlock(&sn->pipefs_sb_lock);
}
EXPORT_SYMBOL(rpc_remove_pipe_dir_object);

// Returns the first object for which match is nonzero, or a new one from alloc. Search and
// insertion share one hold of the lock, so two callers cannot both add an object for the same
// data. Both callbacks run under it and must not take it again.
rpc_pipe_dir_object* rpc_find_or_alloc_pipe_dir_object(net* ns, rpc_pipe_dir_head* pdh,
                                                       int (*match)(rpc_pipe_dir_object*, void*),
                                                       rpc_pipe_dir_object* (*alloc)(void*), void* data) {
    rpc_pipefs_net* sn = rpc_pipefs_net_of(ns);
    mutex_lock(&sn->pipefs_sb_lock);
    rpc_pipe_dir_object* pdo;
    list_for_each_entry(pdo, &pdh->objects, link) {
        if (match(pdo, data)) {
            mutex_unlock(&sn->pipefs_sb_lock);
            return pdo;
        }
    }
    pdo = alloc(data);
    // If create fails, the object is still returned but is not listed, so a later search will not
    // find it. Null comes back only when alloc fails.
    if (pdo) ignore_result(rpc_add_pipe_dir_object_locked(pdh, pdo));
    mutex_unlock(&sn->pipefs_sb_lock);
    return pdo;
}
EXPORT_SYMBOL(rpc_find_or_alloc_pipe_dir_object);

// ---- client directories: "info" and the client's pipe objects ----

namespace {

int rpc_show_info(seq_file* m, void*) {
    auto* clnt = static_cast<rpc_clnt*>(m->private_data);
    rcu_read_lock();
    // The transport pointer can change while the client is in use, so it is read once and its name
    // is printed inside the RCU section.
    rpc_transport* xprt = read_once(clnt->transport);
    seq_printf(m, "RPC server: %s\n", xprt && xprt->server_name ? xprt->server_name : "");
    rcu_read_unlock();
    seq_printf(m, "service: %s (%d) version %d\n", clnt->program ? clnt->program->name : "",
               static_cast<int>(clnt->program_number), static_cast<int>(clnt->version_number));
    seq_printf(m, "address: %s\n", rpc_peeraddr2str(clnt, DS_ADDR));
    seq_printf(m, "protocol: %s\n", rpc_peeraddr2str(clnt, DS_PROTO));
    seq_printf(m, "port: %s\n", rpc_peeraddr2str(clnt, DS_PORT));
    return 0;
}

// Opens the info file and takes a client reference that lasts until rpc_info_release.
int rpc_info_open(inode* ino, file* f) {
    int ret = single_open(f, rpc_show_info, nullptr);
    if (ret) return ret;
    auto* m = static_cast<seq_file*>(f->private_data);
    rpc_clnt* clnt = nullptr;
    dentry* d = f->f_path.dentry;
    spin_lock(&d->d_lock);
    // Removal unhashes the dentry, so under d_lock a hashed dentry means the owner pointer may
    // still be used.
    if (!d_unhashed(d)) clnt = static_cast<rpc_clnt*>(RPC_I(ino)->owner_data);
    // Takes a reference only if the count is not already 0, so a client that is being torn down is
    // not revived.
    if (clnt && atomic_add_unless(&clnt->ref_count, 1, 0))
        m->private_data = clnt;
    else
        clnt = nullptr;
    spin_unlock(&d->d_lock);
    if (!clnt) {
        ignore_result(single_release(ino, f));
        return -EINVAL;
    }
    return 0;
}

int rpc_info_release(inode* ino, file* f) {
    auto* m = static_cast<seq_file*>(f->private_data);
    if (auto* clnt = static_cast<rpc_clnt*>(m->private_data)) rpc_release_client(clnt);
    return single_release(ino, f);
}

const file_operations rpc_info_operations = {
    .llseek = seq_lseek,
    .read = seq_read,
    .open = rpc_info_open,
    .release = rpc_info_release,
};

const rpc_filelist authfiles[] = {{"info", &rpc_info_operations, S_IFREG | 0400}};

int rpc_clntdir_populate(dentry* d, void* priv) { return rpc_populate(d, authfiles, 0, 1, priv); }
void rpc_clntdir_depopulate(dentry* d) { rpc_depopulate(d, authfiles, 0, 1); }

}  // namespace

// Creates the client's directory with its info file, then lets each object already listed create
// its entries. An object that fails does not undo the directory. The list is walked without taking
// pipefs_sb_lock, so the caller must keep it from changing.
dentry* rpc_create_client_dir(dentry* parent, const char* name, rpc_clnt* clnt) {
    dentry* d = rpc_mkdir_populate(parent, name, 0555, nullptr, rpc_clntdir_populate, clnt);
    if (IS_ERR(d)) return d;
    rpc_pipe_dir_head* pdh = &clnt->pipe_objects;
    pdh->dir_dentry = d;
    rpc_pipe_dir_object* pdo;
    list_for_each_entry(pdo, &pdh->objects, link) ignore_result(pdo->ops->create(d, pdo));
    return d;
}
EXPORT_SYMBOL(rpc_create_client_dir);

// Reverses rpc_create_client_dir and returns 0 if there is no directory. The objects remove their
// entries first, since the directory must be empty to go; they stay listed, so a later mount can
// create them again.
int rpc_remove_client_dir(rpc_clnt* clnt) {
    rpc_pipe_dir_head* pdh = &clnt->pipe_objects;
    dentry* d = pdh->dir_dentry;
    if (!d) return 0;
    rpc_pipe_dir_object* pdo;
    list_for_each_entry(pdo, &pdh->objects, link) pdo->ops->destroy(d, pdo);
    pdh->dir_dentry = nullptr;
    return rpc_rmdir_depopulate(d, rpc_clntdir_depopulate);
}
EXPORT_SYMBOL(rpc_remove_client_dir);

// Registering a notifier that is already on the chain returns 0 and leaves the chain as it is;
// linking the same node twice would corrupt the list. The mutex makes the search and the insertion
// one step among concurrent registrations.
int rpc_pipefs_notifier_register(notifier* nb) {
    static constinit DEFINE_MUTEX(register_mutex);
    mutex_lock(&register_mutex);
    bool listed = false;
    for (notifier* n = rpc_pipefs_notifier_list.head; n; n = n->next) listed |= n == nb;
    int ret = listed ? 0 : blocking_notifier_chain_register(&rpc_pipefs_notifier_list, nb);
    mutex_unlock(&register_mutex);
    return ret;
}
EXPORT_SYMBOL(rpc_pipefs_notifier_register);

void rpc_pipefs_notifier_unregister(notifier* nb) {
    ignore_result(blocking_notifier_chain_unregister(&rpc_pipefs_notifier_list, nb));
}
EXPORT_SYMBOL(rpc_pipefs_notifier_unregister);

// Prepares the per-net state that rpc_fill_super relies on: it passes gssd_probe_pipe on and takes
// pipefs_sb_lock, so this must run before the first mount.
int rpc_pipefs_init_net(net* ns) {
    rpc_pipefs_net* sn = rpc_pipefs_net_of(ns);
    rpc_pipe* p = rpc_mkpipe_data(&gssd_dummy_pipe_ops, 0);
    if (IS_ERR(p)) return PTR_ERR(p);
    sn->gssd_probe_pipe = p;
    mutex_init(&sn->pipefs_sb_lock);
    sn->gss_pipe_version = -1;
    return 0;
}

void rpc_pipefs_exit_net(net* ns) {
    rpc_pipefs_net* sn = rpc_pipefs_net_of(ns);
    rpc_destroy_pipe_data(sn->gssd_probe_pipe);
    sn->gssd_probe_pipe = nullptr;
}

// The inode cache must exist before the file system is registered, because a mount may follow at
// once and allocates inodes from it. If registration fails, the cache is destroyed again.
int register_rpc_pipefs() {
    rpc_inode_cachep = kmem_cache_create("rpc_inode_cache", sizeof(rpc_inode), 0,
                                         SLAB_HWCACHE_ALIGN | SLAB_RECLAIM_ACCOUNT, init_once);
    if (!rpc_inode_cachep) return -ENOMEM;
    int err = register_filesystem(&rpc_pipe_fs_type);
    if (err) goto err_register;
    return 0;
err_register:
    kmem_cache_destroy(rpc_inode_cachep);
    rpc_inode_cachep = nullptr;
    return err;
}

void unregister_rpc_pipefs() {
    ignore_result(unregister_filesystem(&rpc_pipe_fs_type));
    kmem_cache_destroy(rpc_inode_cachep);
}
