// Regular files: open with close-to-open revalidation, reads through the
// page cache in READs of up to rsize, buffered writes sent as unstable
// WRITEs of up to wsize and made durable by COMMIT (written again when the
// server's verifier changed), flush at close and fsync.
#include <asm/cacheflush.h>
#include <uapi/ulvek/fcntl.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/filelock.h>
#include <ulvek/mm.h>
#include <ulvek/mm_types.h>
#include <ulvek/mmzone.h>
#include <ulvek/fscache.h>
#include <ulvek/netfs_pages.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/splice.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>
#include <ulvek/writeback.h>

#include "fscache.h"
#include "internal.h"

namespace nfs {

namespace {

// Only a page that leaves whole drops its pending write.
void nfs_invalidate_page(page* p, unsigned offset, unsigned length) {
    if (offset != 0 || length < PAGE_SIZE) return;
    inode* i = static_cast<address_space*>(p->mapping)->host;
    ignore_result(nfs_wb_page_cancel(i, p));
    if (PageFsCache(p)) __nfs_fscache_invalidate_page(p, i);
}

ssize_t nfs_direct_IO(int, kiocb*, iov_iter*, loff_t) { return -EINVAL; }

}  // namespace

// ---- file operations (version 4 wraps open and release) ----

// Direct writes bypass the cached size an append needs.
int nfs_check_flags(int flags) {
    return (flags & (O_APPEND | O_DIRECT)) == (O_APPEND | O_DIRECT) ? -EINVAL : 0;
}
EXPORT_SYMBOL(nfs_check_flags);

int nfs_file_open(inode* i, file* f) {
    nfs_server* server = NFS_SERVER(i);
    nfs_inc_stats(server, EV_VFS_OPEN);
    int err = nfs_check_flags(static_cast<int>(f->f_flags));
    if (err) return err;
    err = generic_file_open(i, f);
    if (err) return err;
    // Close-to-open was kept by the path walk: the name's revalidation
    // fetched the attributes of what it opens.
    return nfs_open(i, f);
}

int nfs_file_flush(file* f, void*) {
    inode* i = file_inode(f);
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_FLUSH);
    if (!(f->f_mode & FMODE_WRITE)) return 0;
    // A task killed closes its files on its way out: it waits for no
    // server, which may never answer (a hard mount cut off), and what it
    // wrote stays in the cache for writeback and the file's other opens.
    if ((current->flags & PF_EXITING) && (current->exit_code & 0x7f) == SIGKILL) return 0;
    // Under a write delegation no other client waits for our data: start
    // its write-back and leave it to run.
    if (NFS_PROTO(i)->have_delegation && NFS_PROTO(i)->have_delegation(i, FMODE_WRITE))
        return filemap_fdatawrite(f->f_mapping);
    // A write that failed after its system call returned is reported here.
    return nfs_file_fsync(f, 0, WB_RANGE_MAX, 0);
}
EXPORT_SYMBOL(nfs_file_flush);

int nfs_file_release(inode* i, file* f) {
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_RELEASE);
    return nfs_release(i, f);
}
EXPORT_SYMBOL(nfs_file_release);

ssize_t nfs_file_read(kiocb* iocb, iov_iter* to) {
    inode* i = file_inode(iocb->ki_filp);
    if (iocb->ki_filp->f_flags & O_DIRECT) return nfs_file_direct_read(iocb, to);
    const int err = nfs_revalidate_mapping(i, iocb->ki_filp->f_mapping);
    if (err) return err;
    const ssize_t n = generic_file_read_iter(iocb, to);
    if (n > 0) nfs_add_bytes(NFS_SERVER(i), BY_NORMAL_READ, static_cast<u64>(n));
    return n;
}
EXPORT_SYMBOL(nfs_file_read);

ssize_t nfs_file_write(kiocb* iocb, iov_iter* from) {
    file* f = iocb->ki_filp;
    inode* i = file_inode(f);
    int err = nfs_key_timeout_notify(f, i);
    if (err) return err;
    if (f->f_flags & O_DIRECT) return nfs_file_direct_write(iocb, from);
    if (IS_SWAPFILE(i)) {
        pr_info("NFS: attempt to write to active swap file!\n");
        return -EBUSY;
    }
    // No revalidation of the cached pages first: a write sends only the
    // bytes it wrote, whatever else a page holds, and an invalidation
    // would fail on the pages other writers still have requests on.
    if ((f->f_flags & O_APPEND) && !(NFS_PROTO(i)->have_delegation && NFS_PROTO(i)->have_delegation(i, FMODE_WRITE))) {
        err = __nfs_revalidate_inode(NFS_SERVER(i), i);
        if (err) return err;
    }
    if (!iov_iter_count(from)) return 0;
    ssize_t n = generic_file_write_iter(iocb, from);
    if (n > 0) {
        nfs_add_bytes(NFS_SERVER(i), BY_NORMAL_WRITE, static_cast<u64>(n));
        // Synchronous files and writes go to the server now, and so does a
        // write whose credential's key is about to expire: its data should
        // not wait in the cache for a key that will be gone. A stored
        // write-back error is left for fsync and close to report: other
        // lock owners writing through the same open must not take it.
        nfs_open_context* ctx = nfs_file_open_context(f);
        if (IS_SYNC(i) || (f->f_flags & O_DSYNC) || (ctx && nfs_ctx_key_to_expire(ctx))) {
            err = vfs_fsync(f, 0);
            if (err < 0) n = err;
        }
    }
    return n;
}
EXPORT_SYMBOL(nfs_file_write);

namespace {

// The size a seek from the end needs: under a read delegation the cached
// one unless a recheck is forced; else fetched when the attributes are
// stale or timed out, the page cache is to be rechecked, or the file is
// open for direct I/O (whose reads and writes bypass the cache).
int nfs_revalidate_file_size(inode* i, file* f) {
    const u32 v = NFS_I(i)->validity;
    if (NFS_PROTO(i)->have_delegation && NFS_PROTO(i)->have_delegation(i, FMODE_READ) && !(v & RECHECK_FORCED))
        return 0;
    if ((f->f_flags & O_DIRECT) || (v & (STALE_ATTRS | RECHECK_PAGECACHE)) || nfs_attribute_timeout(i))
        return __nfs_revalidate_inode(NFS_SERVER(i), i);
    return 0;
}

}  // namespace

loff_t nfs_file_llseek(file* f, loff_t offset, int whence) {
    if (whence != SEEK_SET && whence != SEEK_CUR) {
        const int err = nfs_revalidate_file_size(file_inode(f), f);
        if (err < 0) return err;
    }
    return generic_file_llseek(f, offset, whence);
}
EXPORT_SYMBOL(nfs_file_llseek);

// Commits what was written; -EAGAIN when the server lost unstable data of
// this open and it must be written again. The caller holds the inode mutex.
int nfs_file_fsync_commit(file* f, loff_t, loff_t, int) {
    inode* i = file_inode(f);
    nfs_open_context* ctx = nfs_file_open_context(f);
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_FSYNC);
    bool resend = ctx && test_and_clear_bit(CTX_RESEND_WRITES, &ctx->flag_bits);
    const int werr0 = nfs_ctx_write_error(ctx);
    const int ret = nfs_commit_inode(i, IO_SYNC);
    const int werr = werr0 ? werr0 : nfs_ctx_write_error(ctx);
    if (werr) return werr;
    if (ret < 0) return ret;
    if (ctx && test_and_clear_bit(CTX_RESEND_WRITES, &ctx->flag_bits)) resend = true;
    return resend ? -EAGAIN : 0;
}
EXPORT_SYMBOL(nfs_file_fsync_commit);

// A server that keeps losing what it was sent is not asked for ever.
int nfs_file_fsync(file* f, loff_t start, loff_t end, int datasync) {
    inode* i = file_inode(f);
    for (int round = 0; round < 8; round++) {
        int err = filemap_write_and_wait(i->i_mapping);
        if (err) return err;
        mutex_lock(&i->i_mutex);
        err = nfs_file_fsync_commit(f, start, end, datasync);
        mutex_unlock(&i->i_mutex);
        if (err != -EAGAIN) return err;
    }
    return -EIO;
}

ssize_t nfs_file_splice_read(file* f, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags) {
    inode* i = file_inode(f);
    const int err = nfs_revalidate_mapping(i, f->f_mapping);
    if (err) return err;
    return generic_file_splice_read(f, ppos, pipe, len, flags);
}
EXPORT_SYMBOL(nfs_file_splice_read);

namespace {

// A store into a mapped page makes (or grows) the page's write request
// over the page's bytes in the file, as a write would. The waits for the
// page and its writeback end with a fatal signal (the fault then maps
// nothing and the process dies): a WRITE of a hard mount whose server is
// gone would keep them, and the caller's map lock, for ever.
int nfs_vm_page_mkwrite(vm_area_struct* area, fault_request* req) {
    page* p = req->result_page;
    file* f = area->vm_file;
    inode* i = file_inode(f);
    nfs_fscache_wait_on_page_write(i, p);
    if (out_of_line_wait_on_bit(&NFS_I(i)->state_bits, NI_INVALIDATING, nfs_wait_bit_killable, TASK_KILLABLE))
        return FAULT_RES_SIGBUS;
    if (lock_page_killable(p)) return FAULT_RES_NO_PAGE;
    const u32 len = p->mapping == i->i_mapping ? nfs_page_length(p) : 0;
    if (!len || wait_on_page_bit_killable(p, PG_writeback)) {
        unlock_page(p);
        return FAULT_RES_NO_PAGE;
    }
    int err = nfs_flush_incompatible(f, p);
    if (!err) err = nfs_updatepage(f, p, 0, len);
    if (err) {
        unlock_page(p);
        return FAULT_RES_SIGBUS;
    }
    return FAULT_RES_LOCKED;
}

constexpr vm_operations_struct nfs_file_vm_ops = {
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = nfs_vm_page_mkwrite,
};

}  // namespace

// The caller holds its map lock for writing: the cache is checked before
// the new area joins the file's mappings.
int nfs_file_mmap(file* f, void* vma) {
    inode* i = file_inode(f);
    int err = nfs_revalidate_mapping_map_locked(i, f->f_mapping);
    if (err) return err;
    err = generic_file_mmap(f, vma);
    if (err) return err;
    static_cast<vm_area_struct*>(vma)->vm_ops = &nfs_file_vm_ops;
    return 0;
}
EXPORT_SYMBOL(nfs_file_mmap);

// What reclaim should make of a page: one whose data waits for a COMMIT
// of its inode counts as under write-back, one carrying a write request as
// dirty, so that reclaim throttles on them rather than scanning past.
void nfs_check_dirty_writeback(page* p, bool* dirty, bool* writeback) {
    auto* mapping = static_cast<address_space*>(p->mapping);
    if (!mapping || PageFlag(p, PG_swapcache)) return;
    if (test_bit(NI_COMMITTING, &NFS_I(mapping->host)->state_bits)) {
        *writeback = true;
        return;
    }
    if (PageFlag(p, PG_private)) *dirty = true;
}

const address_space_ops nfs_file_aops = {
    .writepage = nfs_writepage,
    .readpage = nfs_readpage,
    .writepages = nfs_writepages,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .readpages = nfs_readpages,
    .write_begin = nfs_write_begin,
    .write_end = nfs_write_end,
    .invalidatepage = nfs_invalidate_page,
    .releasepage = nfs_release_page,
    .direct_IO = nfs_direct_IO,
    .launder_page = nfs_launder_page,
    .is_dirty_writeback = nfs_check_dirty_writeback,
    .error_remove_page = generic_error_remove_page,
};

namespace {

bool have_read_delegation(inode* i) {
    return NFS_PROTO(i)->have_delegation && NFS_PROTO(i)->have_delegation(i, FMODE_READ);
}

}  // namespace

// Clearing a lock: what the owner wrote under it is sent before the lock
// goes. A write that fails is reported by fsync and close; the lock goes
// all the same (kept, it would outlive the unlock, or the file at close).
int nfs_lock_flush_owner(file* filp) {
    ignore_result(nfs_sync_mapping(filp->f_mapping));
    nfs_open_context* ctx = nfs_file_open_context(filp);
    if (!ctx) return 0;
    nfs_lock_context* l = nfs_get_lock_context(ctx);
    if (IS_ERR(l)) return static_cast<int>(PTR_ERR(l));
    const int err = nfs_iocounter_wait(l);
    nfs_put_lock_context(l);
    return err;
}

// Taking a lock is a point of cache consistency: what others wrote
// before it was granted is seen after it.
void nfs_lock_granted(file* filp) {
    inode* i = file_inode(filp);
    ignore_result(nfs_sync_mapping(filp->f_mapping));
    if (have_read_delegation(i)) return;
    const nfs_time& g = NFS_SERVER(i)->time_delta;
    if (g.seconds == 0 && g.nseconds <= 1000)
        ignore_result(__nfs_revalidate_inode(NFS_SERVER(i), i));
    else
        nfs_zap_caches(i);
}

namespace {

int do_unlk(file* filp, int cmd, file_lock* fl, bool local) {
    if (const int err = nfs_lock_flush_owner(filp)) return err;
    if (local) return fl->fl_flags & FL_FLOCK ? flock_lock_file_wait(filp, fl) : posix_lock_file_wait(filp, fl);
    return NFS_PROTO(file_inode(filp))->lock(filp, cmd, fl);
}

int do_setlk(file* filp, int cmd, file_lock* fl, bool local) {
    inode* i = file_inode(filp);
    int err = nfs_sync_mapping(filp->f_mapping);
    if (err) return err;
    if (local)
        err = fl->fl_flags & FL_FLOCK ? flock_lock_file_wait(filp, fl) : posix_lock_file_wait(filp, fl);
    else
        err = NFS_PROTO(i)->lock(filp, cmd, fl);
    if (err < 0) return err;
    nfs_lock_granted(filp);
    return 0;
}

}  // namespace

// Byte-range locks go to the server's lock manager unless the mount
// keeps them local.
int nfs_lock(file* filp, int cmd, file_lock* fl) {
    inode* i = file_inode(filp);
    nfs_server* s = NFS_SERVER(i);
    nfs_inc_stats(s, EV_VFS_LOCK);
    bool local = (s->mount_flags & MF_LOCAL_FCNTL) || !s->nlm_host;
    // The server would hold no other client's I/O back: no mandatory lock
    // is taken (and none could keep a shared mapping out).
    if (__mandatory_lock(i) && fl->fl_type != F_UNLCK) return -ENOLCK;
    if (NFS_PROTO(i)->lock_check_bounds) {
        const int err = NFS_PROTO(i)->lock_check_bounds(fl);
        if (err) return err;
    }
    if (cmd == F_GETLK || cmd == F_GETLK64) {
        // A conflicting lock of this box answers without asking the server;
        // under a read delegation no other client can hold one.
        u8 type = fl->fl_type;
        posix_test_lock(filp, fl);
        if (fl->fl_type != F_UNLCK) return 0;
        if (local || have_read_delegation(i)) return 0;
        fl->fl_type = type;
        return NFS_PROTO(i)->lock(filp, cmd, fl);
    } else if (cmd == F_CANCELLK) {
        return 0;
    }
    return fl->fl_type == F_UNLCK ? do_unlk(filp, cmd, fl, local) : do_setlk(filp, cmd, fl, local);
}
EXPORT_SYMBOL(nfs_lock);

// flock locks are whole-file locks of the open file at the server's lock
// manager, so that other clients see them, unless the mount keeps them
// local.
int nfs_flock(file* filp, int cmd, file_lock* fl) {
    if (!(fl->fl_flags & FL_FLOCK)) return -ENOLCK;
    if (fl->fl_type & LOCK_MAND) return -EINVAL;
    nfs_server* s = NFS_SERVER(file_inode(filp));
    const bool local = (s->mount_flags & MF_LOCAL_FLOCK) || !s->nlm_host;
    fl->fl_start = 0;
    fl->fl_end = OFFSET_MAX;
    return fl->fl_type == F_UNLCK ? do_unlk(filp, cmd, fl, local) : do_setlk(filp, cmd, fl, local);
}
EXPORT_SYMBOL(nfs_flock);

const file_operations nfs_file_operations = {
    .llseek = nfs_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = nfs_file_read,
    .write_iter = nfs_file_write,
    .mmap = nfs_file_mmap,
    .open = nfs_file_open,
    .flush = nfs_file_flush,
    .release = nfs_file_release,
    .fsync = nfs_file_fsync,
    .check_flags = nfs_check_flags,
    .splice_write = iter_file_splice_write,
    .splice_read = nfs_file_splice_read,
    .lock = nfs_lock,
    .flock = nfs_flock,
    .setlease = simple_nosetlease,
};
EXPORT_SYMBOL(nfs_file_operations);

}  // namespace nfs
