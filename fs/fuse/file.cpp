// Open files on a FUSE mount: opening and releasing daemon handles,
// flush and fsync, page-cache reads, write-through and write-back writes,
// direct I/O, locks, poll, ioctl, fallocate and bmap.
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <ulvek/export.h>
#include <ulvek/aio.h>
#include <ulvek/cred.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/filelock.h>
#include <ulvek/mm.h>
#include <ulvek/vmstat.h>
#include <ulvek/mm_types.h>
#include <ulvek/pagemap.h>
#include <ulvek/poll.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/splice.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>
#include <ulvek/writeback.h>
#include <uapi/ulvek/falloc.h>

#include "fuse_i.h"

namespace fuse {

namespace {
inline fuse_file* file_ff(const file* f) { return static_cast<fuse_file*>(f->private_data); }
u32 min32(u32 a, u32 b) { return a < b ? a : b; }
}  // namespace

// ---- the fuse_file record ----

fuse_file* fuse_file_alloc(fuse_conn* fc) {
    auto* ff = static_cast<fuse_file*>(kzalloc(sizeof(fuse_file), GFP_KERNEL));
    if (!ff) return nullptr;
    ff->conn = fc;
    // The RELEASE request is allocated together with the handle, so a close never has to find
    // memory: fuse_file_put and fuse_sync_release only send what is already here. A handle without
    // this request must not exist, hence the undo on failure.
    ff->reserved_request = fuse_request_alloc(0);
    if (!ff->reserved_request) {
        kfree(ff);
        return nullptr;
    }
    INIT_LIST_HEAD(&ff->write_link);
    // The count starts at zero. fuse_do_open takes the first reference when it stores the handle
    // in private_data, and a handle that fails before that goes through fuse_file_free, not
    // fuse_file_put.
    atomic_set(&ff->refs, 0);
    RB_CLEAR_NODE(&ff->poll_node);
    init_waitqueue_head(&ff->poll_wait);
    spin_lock(&fc->conn_lock);
    // Incremented before use, under conn_lock, so handles of one connection get distinct numbers.
    // register_polled orders its tree by this number and the daemon names it again in a poll
    // wakeup.
    ff->poll_handle = ++fc->poll_handle_counter;
    spin_unlock(&fc->conn_lock);
    return ff;
}

// For a handle whose OPEN failed: it frees the reserved request unsent, so no RELEASE reaches the
// daemon for a file it did not open.
void fuse_file_free(fuse_file* ff) {
    fuse_request_free(ff->reserved_request);
    kfree(ff);
}

fuse_file* fuse_file_get(fuse_file* ff) {
    atomic_inc(&ff->refs);
    return ff;
}

namespace {
// Drops the inode reference that fuse_release_common took, once the background RELEASE has ended.
void release_end(fuse_conn*, fuse_request* req) { iput(req->owner_inode); }
}  // namespace

// Drops one reference; the last one sends the RELEASE. Readahead and write-back requests hold
// references of their own, so the daemon's handle outlives the close of the file until those
// requests have ended. The reserved request must have been filled by prepare_release before the
// count can reach zero.
void fuse_file_put(fuse_file* ff, bool sync) {
    if (!atomic_dec_and_test(&ff->refs)) return;
    fuse_conn* fc = ff->conn;
    fuse_request* req = ff->reserved_request;
    // With no OPEN on this connection there is no daemon handle to release, so the request is put
    // unsent, but the inode reference stored in it still has to be dropped.
    if (fc->lacks_open) {
        if (req->owner_inode) iput(req->owner_inode);
        fuse_put_request(fc, req);
    } else if (sync) {
        req->is_background = false;
        fuse_request_send(fc, req);
        if (req->owner_inode) iput(req->owner_inode);
        fuse_put_request(fc, req);
    } else {
        // Nobody waits here, so the inode reference moves to the end callback. The handle can be
        // freed right after sending because the RELEASE argument lies in the request's own scratch
        // space, not in the handle.
        req->on_end = release_end;
        req->is_background = true;
        fuse_request_send_background(fc, req);
    }
    kfree(ff);
}

// Opens a file or directory at the daemon and leaves a referenced handle in private_data. On
// failure the handle is freed and private_data is not touched.
int fuse_do_open(fuse_conn* fc, u64 nodeid, file* f, bool isdir) {
    fuse_file* ff = fuse_file_alloc(fc);
    if (!ff) return -ENOMEM;
    ff->daemon_handle = 0;
    // These defaults stand when no OPEN is sent or the daemon answers -ENOSYS: handle 0, and
    // cached pages stay valid across opens.
    ff->open_reply_flags = OPEN_KEEP_CACHE;
    if (isdir || !fc->lacks_open) {
        // Creation flags are masked out, since the node exists by the time it is opened. O_TRUNC
        // is passed on only if the daemon truncates as part of OPEN.
        open_in in = {f->f_flags & ~(O_CREAT | O_EXCL | O_NOCTTY), 0};
        if (!fc->has_atomic_trunc) in.flags &= ~O_TRUNC;
        open_out o = {};
        fuse_call_args a = simple_args(isdir ? OP_OPENDIR : OP_OPEN, nodeid, {sizeof(in), &in}, {sizeof(o), &o});
        int err = fuse_simple_request(fc, &a);
        if (!err) {
            ff->daemon_handle = o.fh;
            ff->open_reply_flags = o.open_flags;
        } else if (err == -ENOSYS && !isdir) {
            // A daemon without OPEN is remembered for the whole connection, and this open still
            // succeeds with the defaults above. Later opens skip the round trip, and fuse_file_put
            // then skips the RELEASE as well. Directories do not take this way: for them -ENOSYS
            // is a plain error.
            fc->lacks_open = true;
        } else {
            fuse_file_free(ff);
            return err;
        }
    }
    if (isdir) ff->open_reply_flags &= ~OPEN_DIRECT_IO;
    ff->node_id = nodeid;
    f->private_data = fuse_file_get(ff);
    return 0;
}
EXPORT_SYMBOL(fuse_do_open);

namespace {
extern const file_operations fuse_direct_io_file_operations;

// Puts the handle on the inode's list of handles usable for write-back. The list_empty test makes
// repeated calls harmless, for example an open for writing followed by a shared mapping of the
// same file; prepare_release takes it off again.
void link_write_file(file* f) {
    inode* i = file_inode(f);
    fuse_conn* fc = get_fuse_conn(i);
    fuse_file* ff = file_ff(f);
    spin_lock(&fc->conn_lock);
    if (list_empty(&ff->write_link)) list_add(&ff->write_link, &get_fuse_inode(i)->writable_files);
    spin_unlock(&fc->conn_lock);
}

// Borrows some handle that can write the inode, since a dirty page does not record which file
// dirtied it. The reference is taken under conn_lock, the lock under which prepare_release unlinks
// handles. Returns null when the list is empty; otherwise the caller owes a fuse_file_put.
fuse_file* write_file_get(fuse_conn* fc, fuse_inode* fi) {
    fuse_file* ff = nullptr;
    spin_lock(&fc->conn_lock);
    if (!list_empty(&fi->writable_files)) ff = fuse_file_get(list_first_entry(&fi->writable_files, fuse_file, write_link));
    spin_unlock(&fc->conn_lock);
    return ff;
}
}  // namespace

// Applies the daemon's open flags to the file and the inode. It relies on private_data, so it runs
// only after fuse_do_open has succeeded.
void fuse_finish_open(inode* i, file* f) {
    fuse_file* ff = file_ff(f);
    fuse_conn* fc = get_fuse_conn(i);
    if (ff->open_reply_flags & OPEN_DIRECT_IO) f->f_op = &fuse_direct_io_file_operations;
    if (!(ff->open_reply_flags & OPEN_KEEP_CACHE)) ignore_result(invalidate_inode_pages2(i->i_mapping));
    if (ff->open_reply_flags & OPEN_NONSEEKABLE) ignore_result(nonseekable_open(i, f));
    // The daemon already truncated the file while handling OPEN, so only the local size follows
    // here. The new attribute stamp is set under the same lock as the size, so that a reply
    // sampled earlier does not bring the old size back.
    if (fc->has_atomic_trunc && (f->f_flags & O_TRUNC)) {
        spin_lock(&fc->conn_lock);
        fuse_update_attr_stamp(fc, get_fuse_inode(i));
        i_size_write(i, 0);
        spin_unlock(&fc->conn_lock);
        fuse_invalidate_attr(i);
        if (fc->has_writeback_cache) (void)file_update_time(f);
    }
    if ((f->f_mode & FMODE_WRITE) && fc->has_writeback_cache) link_write_file(f);
}

int fuse_open_common(inode* i, file* f, bool isdir) {
    fuse_conn* fc = get_fuse_conn(i);
    int err = generic_file_open(i, f);
    if (err) return err;
    // Only this combination needs i_mutex: the size drops to zero locally while cached writes
    // could be extending it. The lock spans the OPEN and fuse_finish_open, so no write falls
    // between the daemon's truncation and the local one.
    bool lock_inode = (f->f_flags & O_TRUNC) && fc->has_atomic_trunc && fc->has_writeback_cache;
    if (lock_inode) mutex_lock(&i->i_mutex);
    err = fuse_do_open(fc, get_node_id(i), f, isdir);
    if (!err) fuse_finish_open(i, f);
    if (lock_inode) mutex_unlock(&i->i_mutex);
    return err;
}

namespace {

// Detaches the handle from the lists that can find it and fills the reserved RELEASE, without
// sending it. Both the write-back list and the poll tree are left under conn_lock, so neither
// write_file_get nor a poll wakeup reaches the handle afterwards.
void prepare_release(fuse_file* ff, u32 flags, u32 opcode) {
    fuse_conn* fc = ff->conn;
    fuse_request* req = ff->reserved_request;
    spin_lock(&fc->conn_lock);
    list_del_init(&ff->write_link);
    if (!RB_EMPTY_NODE(&ff->poll_node)) {
        rb_erase(&ff->poll_node, &fc->polled_tree);
        RB_CLEAR_NODE(&ff->poll_node);
    }
    spin_unlock(&fc->conn_lock);
    wake_up_interruptible_all(&ff->poll_wait);
    release_in* in = &req->scratch.release;
    in->fh = ff->daemon_handle;
    in->flags = flags;
    req->in_h.opcode = opcode;
    req->in_h.nodeid = ff->node_id;
    req->in_count = 1;
    req->in_args[0] = {sizeof(release_in), in};
}

}  // namespace

// Ends the file's own use of the handle. The RELEASE goes out here only if no request still holds
// a reference; otherwise the last of them sends it.
void fuse_release_common(file* f, u32 opcode) {
    fuse_file* ff = file_ff(f);
    if (!ff) return;
    prepare_release(ff, f->f_flags, opcode);
    fuse_request* req = ff->reserved_request;
    // flock locks taken through this file are dropped by the daemon along with the RELEASE, under
    // the same owner, the file itself, that fuse_file_flock used for locking.
    if (ff->emulated_flock) {
        req->scratch.release.release_flags |= RELEASE_UNLOCK_FLOCK;
        req->scratch.release.lock_owner = fuse_lock_owner_id(ff->conn, f);
    }
    // The inode has to stay until the RELEASE has ended, which may be well after the file is gone.
    // igrab may return null, which is why fuse_file_put tests the pointer on two of its paths.
    req->owner_inode = igrab(file_inode(f));
    fuse_file_put(ff, ff->conn->destroy_request != nullptr);
}

// Releases a handle directly and waits for the reply, bypassing the reference count. The caller
// must therefore hold the last reference, or a handle that never got one, because the handle is
// freed whatever the count says.
void fuse_sync_release(fuse_file* ff, u32 flags) {
    WARN_ON_AT(atomic_read(&ff->refs) > 1, "fs/fuse/file", 300);
    prepare_release(ff, flags, OP_RELEASE);
    fuse_request* req = ff->reserved_request;
    req->send_forced = true;
    req->is_background = false;
    fuse_request_send(ff->conn, req);
    fuse_put_request(ff->conn, req);
    kfree(ff);
}
EXPORT_SYMBOL(fuse_sync_release);

namespace {

int fuse_open(inode* i, file* f) { return fuse_open_common(i, f, false); }

int fuse_release(inode* i, file* f) {
    fuse_conn* fc = get_fuse_conn(i);
    // Dirty pages must be written before the handle leaves the list of writable handles:
    // write-back borrows its handle from that list, and this may be the last one on it.
    if (fc->has_writeback_cache) ignore_result(write_inode_now(i, 1));
    fuse_release_common(f, OP_RELEASE);
    return 0;
}

// Runs at each close of a descriptor. Cached data goes out first, so the daemon has it before it
// sees the FLUSH, which also carries the lock owner whose POSIX locks end with this close.
int fuse_flush(file* f, void* owner) {
    inode* i = file_inode(f);
    fuse_conn* fc = get_fuse_conn(i);
    fuse_file* ff = file_ff(f);
    if (is_bad_inode(i)) return -EIO;
    if (fc->lacks_flush) return 0;
    int err = write_inode_now(i, 1);
    if (err) return err;
    mutex_lock(&i->i_mutex);
    // Closing and reopening the write-back gate waits for the WRITEs in flight. Waiting on the
    // pages would not do, since a page leaves its writeback state as soon as its copy is queued.
    fuse_set_nowrite(i);
    fuse_release_nowrite(i);
    mutex_unlock(&i->i_mutex);
    // A FLUSH must not be lost for lack of a request, as the locks of the owner are dropped with
    // it, so this call takes the variant that does not fail.
    fuse_request* req = fuse_get_req_nofail_nopages(fc, f);
    flush_in in = {};
    in.fh = ff->daemon_handle;
    in.lock_owner = fuse_lock_owner_id(fc, owner);
    req->in_h.opcode = OP_FLUSH;
    req->in_h.nodeid = get_node_id(i);
    req->in_count = 1;
    req->in_args[0] = {sizeof(in), &in};
    req->send_forced = true;
    fuse_request_send(fc, req);
    err = req->out_h.error;
    fuse_put_request(fc, req);
    // The missing operation is remembered and treated as success; later calls then return before
    // writing anything back.
    if (err == -ENOSYS) {
        fc->lacks_flush = true;
        err = 0;
    }
    return err;
}

}  // namespace

// Writes back the range, waits for the WRITEs in flight, writes the inode's metadata, and only
// then asks the daemon to sync. The order matters: an FSYNC sent earlier would not cover data that
// is still on its way. A failure at one step skips the later ones.
int fuse_fsync_common(file* f, loff_t start, loff_t end, int datasync, bool isdir) {
    inode* i = file_inode(f);
    fuse_conn* fc = get_fuse_conn(i);
    fuse_file* ff = file_ff(f);
    if (is_bad_inode(i)) return -EIO;
    mutex_lock(&i->i_mutex);
    int err = filemap_write_and_wait_range(i->i_mapping, start, end);
    if (!err) {
        fuse_set_nowrite(i);
        fuse_release_nowrite(i);
        err = sync_inode_metadata(i, 1);
    }
    if (!err && !(isdir ? fc->lacks_fsyncdir : fc->lacks_fsync)) {
        fsync_in in = {ff->daemon_handle, datasync ? FSYNC_DATA_ONLY : 0, 0};
        fuse_call_args a = simple_args(isdir ? OP_FSYNCDIR : OP_FSYNC, get_node_id(i), {sizeof(in), &in});
        err = fuse_simple_request(fc, &a);
        // A daemon without this operation is not an error: the data has already been handed to it.
        // Files and directories are remembered separately, since a daemon may implement only one
        // of the two.
        if (err == -ENOSYS) {
            if (isdir) fc->lacks_fsyncdir = true;
            else fc->lacks_fsync = true;
            err = 0;
        }
    }
    mutex_unlock(&i->i_mutex);
    return err;
}

namespace {

int fuse_fsync(file* f, loff_t start, loff_t end, int datasync) { return fuse_fsync_common(f, start, end, datasync, false); }

loff_t fuse_file_llseek(file* f, loff_t offset, int whence) {
    // These two do not depend on the file size. The others, such as SEEK_END, need the size as the
    // daemon knows it, so attributes are refreshed first, under i_mutex so that a local write does
    // not move the size in between.
    if (whence == SEEK_SET || whence == SEEK_CUR) return generic_file_llseek(f, offset, whence);
    inode* i = file_inode(f);
    mutex_lock(&i->i_mutex);
    int err = fuse_update_attributes(i, nullptr, f, nullptr);
    loff_t ret = err ? err : generic_file_llseek(f, offset, whence);
    mutex_unlock(&i->i_mutex);
    return ret;
}

}  // namespace

// ---- reads ----

void fuse_read_fill(fuse_request* req, file* f, loff_t pos, u32 count, u32 opcode) {
    fuse_file* ff = file_ff(f);
    read_in* in = &req->scratch.read.in;
    in->fh = ff->daemon_handle;
    in->offset = pos;
    in->size = count;
    in->flags = f->f_flags;
    req->in_h.opcode = opcode;
    req->in_h.nodeid = ff->node_id;
    req->in_count = 1;
    req->in_args[0] = {sizeof(read_in), in};
    // The reply may be shorter than asked. After it, out_args[0].size holds the bytes actually
    // received, which is what short_read and the direct I/O paths compare with the request.
    req->out_last_variable = true;
    req->out_count = 1;
    req->out_args[0] = {count, nullptr};
}

// Tells whether a write-back still in flight overlaps the pages first to last, both inclusive.
// With 4096-byte pages, a request at offset 8192 with 3 pages covers pages 2 to 4, so asking for 4
// to 6 finds it and asking for 5 to 6 does not.
bool fuse_range_is_writeback(inode* i, unsigned long first, unsigned long last) {
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    bool found = false;
    spin_lock(&fc->conn_lock);
    fuse_request* req;
    list_for_each_entry(req, &fi->writepages_in_flight, writeback_link) {
        unsigned long start = req->scratch.write.in.offset >> PAGE_CACHE_SHIFT;
        unsigned long end = start + req->page_count - 1;
        // A request is put on the list before its first copy is counted. Without the page_count
        // test such an empty request at page 0 would have an end that wraps to the largest index
        // and would match everything.
        if (req->page_count && start <= last && end >= first) {
            found = true;
            break;
        }
    }
    spin_unlock(&fc->conn_lock);
    return found;
}

// Sleeps until no listed write-back covers the page. writepage_finish does the waking. The page's
// own writeback flag cannot be used for this, as it is cleared while the copy is still under way.
void fuse_wait_on_page_writeback(inode* i, unsigned long index) {
    fuse_inode* fi = get_fuse_inode(i);
    wait_event(fi->page_waitq, !fuse_range_is_writeback(i, index, index));
}

// Grows the cached size to pos and returns whether it did; it does not shrink it. The stamp is
// renewed even when the size stays, so that attributes sampled before this write are recognised as
// old.
bool fuse_write_update_size(inode* i, loff_t pos) {
    fuse_conn* fc = get_fuse_conn(i);
    bool grew = false;
    spin_lock(&fc->conn_lock);
    fuse_update_attr_stamp(fc, get_fuse_inode(i));
    if (pos > i->i_size) {
        i_size_write(i, pos);
        grew = true;
    }
    spin_unlock(&fc->conn_lock);
    return grew;
}

namespace {

void short_read(fuse_request* req, inode* i, u64 version) {
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    u32 got = req->out_args[0].size;
    if (fc->has_writeback_cache) {
        // The cache may hold data beyond a hole the daemon does not have yet.
        u32 off = 0;
        // Walks the slices and zeroes what the reply did not fill. For two 4096-byte slices and
        // 5000 bytes received, the first page is left alone and the second is zeroed from 904 to
        // its end.
        for (u32 k = 0; k < req->page_count; k++) {
            u32 len = req->page_slices[k].length;
            if (off + len > got) {
                u32 from = got > off ? got - off : 0;
                memzero_page(req->page_array[k], req->page_slices[k].offset + from, len - from);
                flush_dcache_page(req->page_array[k]);
            }
            off += len;
        }
        return;
    }
    // Without a write-back cache a short reply means end of file: 1000 bytes received at offset
    // 8192 put the size at 9192. The size is taken over only if nothing changed the attributes
    // since the request was sampled and no extending write is running; otherwise the reply may be
    // older than the local size.
    loff_t size = req->scratch.read.in.offset + got;
    spin_lock(&fc->conn_lock);
    if (fi->attr_stamp == version && !test_bit(size_unstable, &fi->state_bits) && size < i->i_size) {
        fuse_update_attr_stamp(fc, fi);
        i_size_write(i, size);
    }
    spin_unlock(&fc->conn_lock);
}

}  // namespace

namespace {

int fuse_do_readpage(file* f, page* p) {
    inode* i = p->mapping ? static_cast<address_space*>(p->mapping)->host : file_inode(f);
    fuse_conn* fc = get_fuse_conn(i);
    // Write-back sends a private copy, so this page can have been dropped and read again while its
    // newest data is still on the way. Reading before that WRITE ends could bring back the old
    // contents.
    fuse_wait_on_page_writeback(i, p->index);
    fuse_request* req = fuse_get_req(fc, 1);
    if (IS_ERR(req)) return PTR_ERR(req);
    // Sampled before sending, so that a size change during the round trip makes short_read ignore
    // the reply's length.
    u64 version = fuse_get_attr_version(fc);
    req->out_last_is_pages = true;
    req->out_zero_pages = true;
    req->page_count = 1;
    req->page_array[0] = p;
    req->page_slices[0] = {PAGE_SIZE, 0};
    fuse_read_fill(req, f, static_cast<loff_t>(p->index) << PAGE_CACHE_SHIFT, PAGE_SIZE, OP_READ);
    fuse_request_send(fc, req);
    int err = req->out_h.error;
    if (!err) {
        if (req->out_args[0].size < PAGE_SIZE) short_read(req, i, version);
        SetPageFlag(p, PG_uptodate);
    }
    fuse_put_request(fc, req);
    return err;
}

int fuse_readpage(file* f, page* p) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    int err = -EIO;
    if (!is_bad_inode(i)) err = fuse_do_readpage(f, p);
    fuse_invalidate_atime(i);
    unlock_page(p);
    return err;
}

// Readahead batches contiguous pages into one READ request.
struct read_batch {
    // The batch being filled. It can hold an error pointer after a failed allocation, so
    // fuse_readpages tests it again at the end.
    fuse_request* req;
    file* f;
    inode* i;
    // Pages still to come, the current one included; sets the capacity of the next request.
    unsigned expected;
};

// Ends a readahead, called directly on the synchronous path or as the end callback on the other.
// Short replies are handled first, because pages become visible to readers once marked up to date
// and unlocked. Each page loses the reference that readpages_fill took.
void readpages_end(fuse_conn* fc, fuse_request* req) {
    inode* i = req->owner_inode;
    if (!req->out_h.error && req->out_args[0].size < req->page_count * PAGE_SIZE)
        short_read(req, i, req->attr_sample);
    fuse_invalidate_atime(i);
    for (u32 k = 0; k < req->page_count; k++) {
        page* p = req->page_array[k];
        if (!req->out_h.error) SetPageFlag(p, PG_uptodate);
        else SetPageFlag(p, PG_error);
        unlock_page(p);
        page_cache_release(p);
    }
    if (req->owner_file) fuse_file_put(req->owner_file, false);
    (void)fc;
}

void send_readpages(read_batch* b) {
    fuse_request* req = b->req;
    fuse_conn* fc = get_fuse_conn(b->i);
    loff_t pos = static_cast<loff_t>(req->page_array[0]->index) << PAGE_CACHE_SHIFT;
    req->out_last_is_pages = true;
    req->out_zero_pages = true;
    // Allows the reply to bring its own pages in place of those attached, so the end callback has
    // to take the pages from the request and not remember earlier ones.
    req->out_replace_pages = true;
    fuse_read_fill(req, b->f, pos, req->page_count * PAGE_SIZE, OP_READ);
    req->attr_sample = fuse_get_attr_version(fc);
    req->owner_inode = b->i;
    if (fc->has_async_read) {
        // A background read can outlive the file, so it holds the handle until readpages_end drops
        // it. The synchronous path needs no reference, because the caller's file is in use until
        // the reply.
        req->owner_file = fuse_file_get(file_ff(b->f));
        req->on_end = readpages_end;
        fuse_request_send_background(fc, req);
    } else {
        fuse_request_send(fc, req);
        readpages_end(fc, req);
        fuse_put_request(fc, req);
    }
}

fuse_request* batch_req(fuse_conn* fc, unsigned expected) {
    u32 n = min32(expected, MAX_PAGES_PER_REQ);
    return fc->has_async_read ? fuse_get_req_for_background(fc, n) : fuse_get_req(fc, n);
}

// Adds one locked page to the batch, first sending the batch if it is full, if one more page would
// exceed max_read, or if the index does not follow on. After pages 4, 5 and 6, page 8 starts a new
// request. On failure the page must be unlocked here, since no request will do it.
int readpages_fill(void* data, page* p) {
    auto* b = static_cast<read_batch*>(data);
    fuse_request* req = b->req;
    fuse_conn* fc = get_fuse_conn(b->i);
    fuse_wait_on_page_writeback(b->i, p->index);
    if (req->page_count &&
        (req->page_count == MAX_PAGES_PER_REQ || (req->page_count + 1) * PAGE_SIZE > fc->max_read ||
         req->page_array[req->page_count - 1]->index + 1 != p->index)) {
        send_readpages(b);
        b->req = req = batch_req(fc, b->expected);
        if (IS_ERR(req)) {
            unlock_page(p);
            return PTR_ERR(req);
        }
    }
    if (req->page_count >= req->page_capacity) {
        // The batching above always leaves room: this is a bug.
        WARN_ON_AT(true, "fs/fuse/file", 843);
        unlock_page(p);
        return -EIO;
    }
    get_page(p);
    req->page_array[req->page_count] = p;
    req->page_slices[req->page_count] = {PAGE_SIZE, 0};
    req->page_count++;
    b->expected--;
    return 0;
}

int fuse_readpages(file* f, address_space* mapping, list_link* pages, unsigned nr) {
    inode* i = mapping->host;
    fuse_conn* fc = get_fuse_conn(i);
    if (is_bad_inode(i)) return -EIO;
    read_batch b = {nullptr, f, i, nr};
    b.req = batch_req(fc, nr);
    if (IS_ERR(b.req)) return PTR_ERR(b.req);
    int err = read_cache_pages(mapping, pages, readpages_fill, &b);
    // The last batch has not been sent yet. An empty one goes back unused, and an error pointer
    // left by readpages_fill must not be touched.
    if (!IS_ERR(b.req)) {
        if (b.req->page_count) send_readpages(&b);
        else fuse_put_request(fc, b.req);
    }
    return err;
}

ssize_t fuse_file_read_iter(kiocb* iocb, iov_iter* to) {
    inode* i = file_inode(iocb->ki_filp);
    fuse_conn* fc = get_fuse_conn(i);
    // A read past the known end may be wrong about where the file ends, as the daemon can have
    // grown it, so attributes are refreshed first. With automatic invalidation this is done for
    // every read, so that a change at the daemon is noticed.
    if (fc->has_auto_inval || iocb->ki_pos + static_cast<loff_t>(iov_iter_count(to)) > i_size_read(i)) {
        int err = fuse_update_attributes(i, nullptr, iocb->ki_filp, nullptr);
        if (err) return err;
    }
    return generic_file_read_iter(iocb, to);
}

// ---- write-through writes ----

// Fills a WRITE of count bytes at pos; the data argument is the caller's.
void fill_write(fuse_request* req, file* f, loff_t pos, u32 count, const void* owner) {
    fuse_file* ff = file_ff(f);
    fuse_conn* fc = ff->conn;
    write_in* in = &req->scratch.write.in;
    in->fh = ff->daemon_handle;
    in->offset = pos;
    in->size = count;
    in->flags = f->f_flags;
    if (owner) {
        in->write_flags |= WRITE_HAS_LOCKOWNER;
        in->lock_owner = fuse_lock_owner_id(fc, owner);
    }
    req->in_h.opcode = OP_WRITE;
    req->in_h.nodeid = ff->node_id;
    req->in_count = 2;
    // Daemons below protocol minor 9 know a shorter write argument, so only that many bytes of the
    // structure are sent. writeback_request makes the same choice.
    req->in_args[0] = {fc->proto_minor < 9 ? COMPAT_WRITE_IN_SIZE : static_cast<u32>(sizeof(write_in)), in};
    req->in_args[1] = {count, nullptr};
    req->out_count = 1;
    req->out_args[0] = {sizeof(write_out), &req->scratch.write.out};
}

// Sends one WRITE and waits. Returns the negative error or the byte count the daemon claims, which
// the caller still has to check against what it asked for.
ssize_t send_write(fuse_request* req, file* f, inode* i, loff_t pos, u32 count, const void* owner) {
    fuse_conn* fc = get_fuse_conn(i);
    fill_write(req, f, pos, count, owner);
    fuse_request_send(fc, req);
    if (req->out_h.error) return req->out_h.error;
    return req->scratch.write.out.size;
}

// Copies the data into page-cache pages and sends them at once, one request per round, keeping the
// pages locked until the reply. Returns the bytes written if there are any, otherwise the error.
// The caller holds i_mutex.
ssize_t fuse_perform_write(file* f, address_space* mapping, iov_iter* it, loff_t pos) {
    inode* i = mapping->host;
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    if (is_bad_inode(i)) return -EIO;
    // While the write extends the file, the local size lags behind the daemon's. The bit keeps
    // short_read from cutting the size during that time.
    if (pos + static_cast<loff_t>(iov_iter_count(it)) > i_size_read(i)) set_bit(size_unstable, &fi->state_bits);
    ssize_t res = 0;
    int err = 0;
    u32 M = fc->max_write_size;
    while (iov_iter_count(it) && !err) {
        u32 offset = pos & (PAGE_CACHE_SIZE - 1);
        // Pages touched, counted from the start of the first one. With 4096-byte pages, 5000 bytes
        // at position 4000 give (4000 + 5000 + 4095) >> 12 = 3 pages: the end of page 0, all of
        // page 1 and the start of page 2.
        u32 span = (offset + iov_iter_count(it) + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
        fuse_request* req = fuse_get_req(fc, min32(span, MAX_PAGES_PER_REQ));
        if (IS_ERR(req)) {
            err = PTR_ERR(req);
            break;
        }
        req->in_last_is_pages = true;
        u32 count = 0;
        loff_t p = pos;
        do {
            u32 bytes = min32(min32(PAGE_CACHE_SIZE - offset, iov_iter_count(it)), M - count);
        again:
            // The source is made present before the cache page is locked. The copy below runs with
            // faults disabled, because a source mapped from the very page being written would
            // otherwise fault on a lock this task already holds.
            if (iov_iter_fault_in_readable(it, bytes)) {
                err = -EFAULT;
                break;
            }
            page* pg = grab_cache_page_write_begin(mapping, p >> PAGE_CACHE_SHIFT, 0);
            if (!pg) {
                err = -ENOMEM;
                break;
            }
            // Users who map the page may have written through their alias.
            if (mapping_writably_mapped(mapping)) flush_dcache_page(pg);
            u32 tmp = iov_iter_copy_from_user_atomic(pg, it, offset, bytes);
            flush_dcache_page(pg);
            if (!tmp) {
                // The source went between the fault-in and the copy (reclaim
                // aged or took it, or it was unmapped): fault it in again, no
                // further than this segment. An unmapped source then fails
                // the fault-in.
                unlock_page(pg);
                page_cache_release(pg);
                bytes = min32(bytes, iov_iter_single_seg_count(it));
                goto again;
            }
            iov_iter_advance(it, tmp);
            req->page_array[req->page_count] = pg;
            req->page_slices[req->page_count] = {tmp, offset};
            req->page_count++;
            count += tmp;
            p += tmp;
            offset += tmp;
            // Only a copy that reaches the end of its page lets the request go on. After a partial
            // copy offset stays nonzero and ends the loop, so the slices of one WRITE have no gap
            // between them.
            if (offset == PAGE_CACHE_SIZE) offset = 0;
            if (!fc->has_big_writes) break;
        } while (iov_iter_count(it) && count < M && req->page_count < req->page_capacity && offset == 0);
        // Nothing was copied, so err says why. If an error came after some pages were filled,
        // those are still sent below and the outer loop ends afterwards.
        if (!count) {
            fuse_put_request(fc, req);
            break;
        }
        unsigned long first = pos >> PAGE_CACHE_SHIFT;
        while (fuse_range_is_writeback(i, first, first + req->page_count - 1))
            fuse_wait_on_page_writeback(i, first);
        ssize_t written = send_write(req, f, i, pos, count, nullptr);
        for (u32 k = 0; k < req->page_count; k++) {
            page* pg = req->page_array[k];
            if (written >= 0 && req->page_slices[k].offset == 0 && req->page_slices[k].length == PAGE_SIZE)
                SetPageFlag(pg, PG_uptodate);
            unlock_page(pg);
            page_cache_release(pg);
        }
        fuse_put_request(fc, req);
        if (written < 0) {
            err = written;
        } else if (static_cast<u32>(written) > count) {
            err = -EIO;
        } else {
            res += written;
            pos += written;
            if (static_cast<u32>(written) != count) err = -EIO;
        }
    }
    // pos has moved only over bytes the daemon accepted, so the size grows exactly that far.
    if (res > 0) fuse_write_update_size(i, pos);
    clear_bit(size_unstable, &fi->state_bits);
    fuse_invalidate_attr(i);
    return res > 0 ? res : err;
}

ssize_t fuse_file_write_iter(kiocb* iocb, iov_iter* from) {
    file* f = iocb->ki_filp;
    address_space* mapping = f->f_mapping;
    inode* i = mapping->host;
    fuse_conn* fc = get_fuse_conn(i);
    // With a write-back cache the data only goes to the page cache and is sent later. The size
    // must be right beforehand, as it decides where an append lands and whether fuse_write_begin
    // has to read the page.
    if (fc->has_writeback_cache) {
        int err = fuse_update_attributes(i, nullptr, f, nullptr);
        if (err) return err;
        return generic_file_write_iter(iocb, from);
    }
    mutex_lock(&i->i_mutex);
    size_t count = iov_iter_count(from);
    loff_t pos = iocb->ki_pos;
    // The append position comes from the inode's size, which may be out of date if the file grew
    // at the daemon.
    if (f->f_flags & O_APPEND) {
        int err = fuse_update_attributes(i, nullptr, f, nullptr);
        if (err) {
            mutex_unlock(&i->i_mutex);
            return err;
        }
    }
    // Reclaim may write back through the device this task is writing to.
    current->backing_dev_info = inode_to_bdi(i);
    ssize_t written = 0;
    ssize_t err = generic_write_checks(f, &pos, &count, 0);
    if (err || !count) goto out;
    // generic_write_checks may have cut the count to a size limit; the iterator has to follow, or
    // the full length would be written.
    from->bytes_left = count;
    err = file_remove_suid(f);
    if (err) goto out;
    err = file_update_time(f);
    if (err) goto out;
    if (f->f_flags & O_DIRECT) {
        written = generic_file_direct_write(iocb, from, pos);
        if (written < 0 || !iov_iter_count(from)) {
            err = written < 0 ? written : 0;
            if (written > 0) iocb->ki_pos = pos + written;
            goto out;
        }
        // The direct write took only part of the data. The rest goes through the page cache, then
        // is written out and dropped from the cache, so that a later direct read and the cache
        // agree.
        pos += written;
        ssize_t w = fuse_perform_write(f, mapping, from, pos);
        if (w < 0) {
            err = w;
            goto out;
        }
        loff_t endbyte = pos + w - 1;
        err = filemap_write_and_wait_range(mapping, pos, endbyte);
        if (err) goto out;
        (void)invalidate_mapping_pages(mapping, pos >> PAGE_CACHE_SHIFT, endbyte >> PAGE_CACHE_SHIFT);
        written += w;
        iocb->ki_pos = pos + w;
    } else {
        written = fuse_perform_write(f, mapping, from, pos);
        if (written >= 0) iocb->ki_pos = pos + written;
    }
out:
    current->backing_dev_info = nullptr;
    mutex_unlock(&i->i_mutex);
    return written ? written : err;
}

}  // namespace

// ---- direct I/O ----
// The caller's pages are pinned into the request, so the daemon's copy
// goes straight to or from user memory; with asynchronous direct I/O all
// requests of one call are in flight at once and the last reply ends it.

struct direct_io_state {
    // True when requests go out in the background and fuse_aio_complete gathers their results.
    // That is separate from whether the caller waits: a synchronous caller may use such a state
    // too.
    bool async;
    spinlock lock;
    unsigned pending;  // requests in flight, plus the submitter's hold
    ssize_t first_short;  // relative to start_offset; -1: none came back short
    size_t submitted;
    u64 start_offset;
    bool is_write;
    int first_error;
    kiocb* iocb;
    file* f;
    // A synchronous caller over an asynchronous state waits here.
    waitqueue_head waitq;
    bool finished;
    ssize_t result;
};

namespace {

void dio_state_init(direct_io_state* io, file* f, kiocb* iocb, loff_t offset, bool write, bool async) {
    io->async = async;
    spin_lock_init(&io->lock);
    io->pending = 1;
    io->first_short = -1;
    io->submitted = 0;
    io->start_offset = offset;
    io->is_write = write;
    io->first_error = 0;
    io->iocb = iocb;
    io->f = f;
    init_waitqueue_head(&io->waitq);
    io->finished = false;
    io->result = 0;
}

// Only for a true asynchronous kiocb does the last completion finish the call and free the record;
// otherwise the submitter does both.
bool async_iocb(const direct_io_state* io) { return io->iocb && is_aio_kiocb(io->iocb); }

// Pages read into changed behind the page tables' back: dirty them.
void release_user_pages(fuse_request* req, bool dirty) {
    for (u32 k = 0; k < req->page_count; k++) {
        page* p = req->page_array[k];
        if (dirty && !PageCompound(p) && !PageFlag(p, PG_dirty)) ignore_result(set_page_dirty_lock(p));
        put_page(p);
    }
    req->page_count = 0;
}

// Attaches up to *nbytes of the iterator's memory to the request: its
// pages, or *kbuf for a kernel buffer; *nbytes becomes what was attached.
int get_user_pages_into(fuse_request* req, iov_iter* it, u32* nbytes, bool write, void** kbuf) {
    *kbuf = nullptr;
    if (it->mode & ITER_KVEC) {
        // A kernel buffer needs no pinning: point straight at it.
        while (it->segs_left > 1 && it->skip == it->kvec->iov_len) {
            it->kvec++;
            it->segs_left--;
            it->skip = 0;
        }
        // Takes no more than the current segment, since the request carries a single pointer. The
        // caller sees a smaller *nbytes and sends the next segment in its own request.
        u32 n = min32(*nbytes, it->kvec->iov_len - it->skip);
        *kbuf = static_cast<char*>(it->kvec->iov_base) + it->skip;
        iov_iter_advance(it, n);
        *nbytes = n;
        return 0;
    }
    if (it->mode & ITER_BVEC) return -EINVAL;
    if (write) req->in_last_is_pages = true;
    else req->out_last_is_pages = true;
    u32 got = 0;
    while (got < *nbytes && req->page_count < req->page_capacity && it->segs_left) {
        const iovec* v = it->iov;
        if (it->skip >= v->iov_len) {
            it->iov++;
            it->segs_left--;
            it->skip = 0;
            continue;
        }
        unsigned long addr = reinterpret_cast<unsigned long>(v->iov_base) + it->skip;
        u32 len = min32(v->iov_len - it->skip, *nbytes - got);
        u32 off = addr & ~PAGE_MASK;
        // Pages the piece touches, limited to the places left. With 4096-byte pages, 1000 bytes
        // starting 3840 into a page need 2 pages, and the slices below become 256 bytes at 3840
        // and 744 bytes at 0.
        u32 n = min32((off + len + PAGE_SIZE - 1) >> PAGE_SHIFT, req->page_capacity - req->page_count);
        if (!access_ok(reinterpret_cast<void*>(addr), len)) {
            if (!got) return -EFAULT;
            break;
        }
        // The third argument asks for write access to the user's pages, hence the negation: a file
        // read stores into them, while a file write only reads them.
        int r = get_user_pages_fast(addr, n, !write, &req->page_array[req->page_count]);
        if (r <= 0) {
            if (!got) return r ? r : -EFAULT;
            break;
        }
        u32 bytes = min32(len, static_cast<u32>(r) * PAGE_SIZE - off);
        iov_iter_advance(it, bytes);
        got += bytes;
        for (u32 left = bytes; left;) {
            page_slice* s = &req->page_slices[req->page_count++];
            s->offset = off;
            s->length = min32(PAGE_SIZE - off, left);
            left -= s->length;
            off = 0;
        }
        if (static_cast<u32>(r) < n) break;  // the rest is not mapped: the next round reports it
    }
    *nbytes = got;
    return 0;
}

}  // namespace

namespace {

// Records one completion; the last one finishes the call.
void fuse_aio_complete(direct_io_state* io, int err, ssize_t pos) {
    spin_lock(&io->lock);
    if (err) {
        if (!io->first_error) io->first_error = err;
    } else if (pos >= 0 && (io->first_short < 0 || pos < io->first_short)) {
        io->first_short = pos;
    }
    bool last = --io->pending == 0;
    spin_unlock(&io->lock);
    if (!last) return;
    ssize_t res;
    // An error outranks everything. A short write becomes -EIO, since requests after the gap may
    // have landed. A short read returns the bytes before the gap: with two 128 KiB reads of which
    // the second brings 64 KiB, its position is 192 KiB, and that is the result.
    if (io->first_error) res = io->first_error;
    else if (io->is_write && io->first_short >= 0) res = -EIO;
    else res = io->first_short >= 0 ? io->first_short : static_cast<ssize_t>(io->submitted);
    if (!async_iocb(io)) {
        // The submitter waits, takes the result and frees the record.
        spin_lock(&io->lock);
        io->result = res;
        io->finished = true;
        wake_up(&io->waitq);
        spin_unlock(&io->lock);
        return;
    }
    if (res >= 0) {
        // Attributes fetched before the I/O are not to be trusted.
        inode* i = file_inode(io->f);
        fuse_conn* fc = get_fuse_conn(i);
        spin_lock(&fc->conn_lock);
        fuse_update_attr_stamp(fc, get_fuse_inode(i));
        spin_unlock(&fc->conn_lock);
    }
    aio_complete(io->iocb, res, 0);
    kfree(io);
}

// End callback of one asynchronous request. It turns a short reply into a position relative to the
// start of the call; -1 means complete or failed, so fuse_aio_complete leaves first_short alone.
void fuse_aio_complete_req(fuse_conn*, fuse_request* req) {
    auto* io = static_cast<direct_io_state*>(req->dio_context);
    bool write = req->in_h.opcode == OP_WRITE;
    release_user_pages(req, !write);
    ssize_t pos = -1;
    if (!req->out_h.error) {
        if (write) {
            const write_in* in = &req->scratch.write.in;
            if (req->scratch.write.out.size != in->size)
                pos = in->offset - io->start_offset + req->scratch.write.out.size;
        } else {
            const read_in* in = &req->scratch.read.in;
            if (req->out_args[0].size != in->size) pos = in->offset - io->start_offset + req->out_args[0].size;
        }
    }
    fuse_aio_complete(io, req->out_h.error, pos);
}

// Counts the request before it is sent, because its completion can run at once on another
// processor. Reports the full length as transferred; a short or failed reply shows up only in the
// completion.
size_t fuse_async_req_send(fuse_conn* fc, fuse_request* req, size_t num_bytes, direct_io_state* io) {
    spin_lock(&io->lock);
    io->submitted += num_bytes;
    io->pending++;
    spin_unlock(&io->lock);
    req->dio_context = io;
    req->on_end = fuse_aio_complete_req;
    // A second reference, because fuse_direct_io puts its own one as soon as this returns, while
    // the request is still on its way.
    __fuse_get_request(req);
    fuse_request_send_background(fc, req);
    return num_bytes;
}

}  // namespace

// Splits the transfer into requests of at most max_read or max_write_size bytes. Returns the bytes
// transferred, or, for an asynchronous state, submitted; an error is returned only if nothing went
// through before it. *ppos moves only on progress.
ssize_t fuse_direct_io(direct_io_state* io, iov_iter* it, loff_t* ppos, int flags) {
    file* f = io->f;
    inode* i = file_inode(f);
    fuse_conn* fc = get_fuse_conn(i);
    bool write = flags & FUSE_DIO_WRITE;
    u32 N = write ? fc->max_write_size : fc->max_read;
    loff_t pos = *ppos;
    size_t count = iov_iter_count(it);
    auto get = [&]() {
        u32 n = min32(iov_iter_npages(it, MAX_PAGES_PER_REQ), MAX_PAGES_PER_REQ);
        return io->async ? fuse_get_req_for_background(fc, n) : fuse_get_req(fc, n);
    };
    fuse_request* req = get();
    if (IS_ERR(req)) return PTR_ERR(req);
    // Cached data on its way to the daemon for this range has to arrive first, or a read would
    // miss it and a write could be overwritten by it.
    if (!(flags & FUSE_DIO_SKIP_WB) && count &&
        fuse_range_is_writeback(i, pos >> PAGE_CACHE_SHIFT, (pos + count - 1) >> PAGE_CACHE_SHIFT)) {
        // Closing the gate is done under i_mutex. fuse_direct_write already holds it, so taking it
        // again for a write would deadlock.
        if (!write) mutex_lock(&i->i_mutex);
        fuse_set_nowrite(i);
        fuse_release_nowrite(i);
        if (!write) mutex_unlock(&i->i_mutex);
    }
    ssize_t res = 0;
    while (count) {
        const void* owner = current->files;
        u32 nbytes = min32(count, N);
        void* kbuf;
        int err = get_user_pages_into(req, it, &nbytes, write, &kbuf);
        if (err) {
            if (!res) res = err;
            break;
        }
        ssize_t got;
        if (write) {
            fill_write(req, f, pos, nbytes, owner);
            if (kbuf) req->in_args[1].value = kbuf;
            if (io->async) {
                got = fuse_async_req_send(fc, req, nbytes, io);
            } else {
                fuse_request_send(fc, req);
                got = req->out_h.error ? req->out_h.error : req->scratch.write.out.size;
            }
        } else {
            fuse_read_fill(req, f, pos, nbytes, OP_READ);
            req->scratch.read.in.read_flags |= READ_HAS_LOCKOWNER;
            req->scratch.read.in.lock_owner = fuse_lock_owner_id(fc, owner);
            if (kbuf) req->out_args[0].value = kbuf;
            if (io->async) {
                got = fuse_async_req_send(fc, req, nbytes, io);
            } else {
                fuse_request_send(fc, req);
                got = req->out_h.error ? req->out_h.error : req->out_args[0].size;
            }
        }
        // A synchronous request has been answered by now, so the pins can go. For an asynchronous
        // one the daemon may still be copying, and fuse_aio_complete_req drops them.
        if (!io->async) release_user_pages(req, !write);
        if (got < 0) {
            if (!res) res = got;
            break;
        }
        if (static_cast<size_t>(got) > nbytes) {
            if (!res) res = -EIO;
            break;
        }
        count -= got;
        res += got;
        pos += got;
        if (static_cast<size_t>(got) != nbytes) break;  // end of file, or a short write
        if (count) {
            // Each round uses a fresh request, since the old one may still be in flight. If none
            // can be had after some progress, the call ends with what it has, which is a valid
            // short result.
            fuse_put_request(fc, req);
            req = get();
            if (IS_ERR(req)) {
                req = nullptr;
                break;
            }
        }
    }
    if (req) fuse_put_request(fc, req);
    if (res > 0) *ppos = pos;
    return res;
}
EXPORT_SYMBOL(fuse_direct_io);

namespace {

ssize_t __fuse_direct_write(direct_io_state* io, iov_iter* it, loff_t* ppos) {
    file* f = io->f;
    inode* i = file_inode(f);
    size_t count = iov_iter_count(it);
    // May move the position, for an append, and reduce the count. A count of zero then returns 0
    // without sending a request.
    ssize_t res = generic_write_checks(f, ppos, &count, 0);
    if (!res) {
        it->bytes_left = count;
        res = count ? fuse_direct_io(io, it, ppos, FUSE_DIO_WRITE) : 0;
    }
    fuse_invalidate_attr(i);
    return res;
}

namespace {
ssize_t direct_read_iter(direct_io_state* io, iov_iter* it, loff_t* ppos) {
    inode* i = file_inode(io->f);
    if (is_bad_inode(i)) return -EIO;
    ssize_t res = fuse_direct_io(io, it, ppos, 0);
    fuse_invalidate_attr(i);
    return res;
}
}  // namespace

ssize_t fuse_direct_read(file* f, char* buf, size_t count, loff_t* ppos) {
    direct_io_state io;
    dio_state_init(&io, f, nullptr, *ppos, false, false);
    iovec iov = {buf, static_cast<u32>(count)};
    iov_iter it;
    iov_iter_init(&it, READ, &iov, 1, count);
    return direct_read_iter(&io, &it, ppos);
}

ssize_t fuse_direct_write(file* f, const char* buf, size_t count, loff_t* ppos) {
    inode* i = file_inode(f);
    if (is_bad_inode(i)) return -EIO;
    direct_io_state io;
    dio_state_init(&io, f, nullptr, *ppos, true, false);
    iovec iov = {const_cast<char*>(buf), static_cast<u32>(count)};
    iov_iter it;
    iov_iter_init(&it, WRITE, &iov, 1, count);
    // Direct writes to one file do not run in parallel.
    mutex_lock(&i->i_mutex);
    ssize_t res = __fuse_direct_write(&io, &it, ppos);
    if (res > 0) fuse_write_update_size(i, *ppos);
    mutex_unlock(&i->i_mutex);
    return res;
}

// Direct I/O for the page-cache operations table. The record is allocated, because asynchronous
// requests can outlive this call; who frees it depends on the kind of kiocb.
ssize_t fuse_direct_IO(int rw, kiocb* iocb, iov_iter* it, loff_t offset) {
    file* f = iocb->ki_filp;
    inode* i = file_inode(f);
    fuse_conn* fc = get_fuse_conn(i);
    bool write = rw == WRITE;
    loff_t size = i_size_read(i);
    size_t count = iov_iter_count(it);
    if (!write && offset > size) return 0;
    if (fc->has_async_dio && !write && offset + static_cast<loff_t>(count) > size) {
        if (offset >= size) return 0;
        // Cut to whole requests past the end, so the last short reply is
        // still one request and the daemon reports the true end.
        u64 round = (static_cast<u64>(size - offset) + FUSE_DIO_EOF_ROUND - 1) & ~u64(FUSE_DIO_EOF_ROUND - 1);
        if (round < count) it->bytes_left = count = round;
    }
    auto* io = static_cast<direct_io_state*>(kmalloc(sizeof(direct_io_state), GFP_KERNEL));
    if (!io) return -ENOMEM;
    bool async = fc->has_async_dio;
    // A completion cannot extend the size: such writes wait here.
    if (async && is_aio_kiocb(iocb) && write && offset + static_cast<loff_t>(count) > size) async = false;
    dio_state_init(io, f, iocb, offset, write, async);
    loff_t pos = offset;
    ssize_t res;
    if (write) res = __fuse_direct_write(io, it, &pos);
    else res = direct_read_iter(io, it, &pos);
    if (io->async) {
        // Drops the submitter's hold from dio_state_init, which kept the call from finishing while
        // requests were still being added. With an asynchronous kiocb the record may already be
        // freed when this returns and must not be touched again.
        fuse_aio_complete(io, res < 0 ? static_cast<int>(res) : 0, -1);
        if (is_aio_kiocb(iocb)) return -EIOCBQUEUED;
        wait_event(io->waitq, read_once(io->finished));
        spin_lock(&io->lock);  // the finisher's last touch
        res = io->result;
        spin_unlock(&io->lock);
        // fuse_direct_io moved pos by the bytes submitted; the size may only grow by what the
        // completions confirm.
        pos = offset + (res > 0 ? res : 0);
    }
    kfree(io);
    if (write) {
        if (res > 0) {
            fuse_write_update_size(i, pos);
        } else if (res < 0 && offset + static_cast<loff_t>(count) > size) {
            // Undo whatever part of the extension the daemon made.
            iattr at = {};
            at.ia_valid = ATTR_SIZE | ATTR_FILE;
            at.ia_size = size;
            at.ia_file = f;
            ignore_result(fuse_do_setattr(i, &at, f));
        }
    }
    return res;
}

// ---- write-back ----

void writepage_finish(fuse_conn*, fuse_request* req) {
    inode* i = req->owner_inode;
    fuse_inode* fi = get_fuse_inode(i);
    list_del_init(&req->writeback_link);
    backing_dev_info* bdi = i->i_sb->s_bdi;
    // Completed write-back earns the connection its share of the dirty
    // limit: under the strict limit a connection without one may keep no
    // dirty page, and its writers would pause at every page.
    for (u32 k = 0; k < req->page_count; k++) {
        dec_bdi_stat(bdi, BDI_WRITEBACK);
        mod_zone_page_state(page_zone(req->page_array[k]), NR_WRITEBACK_TEMP, -1);
        bdi_writeout_inc(bdi);
    }
    wake_up(&fi->page_waitq);
}

// Frees the temporary copies and the handle reference. Called without conn_lock, because the last
// fuse_file_put sends a RELEASE through the connection.
void writepage_free(fuse_conn*, fuse_request* req) {
    for (u32 k = 0; k < req->page_count; k++) __free_page(req->page_array[k]);
    if (req->owner_file) fuse_file_put(req->owner_file, false);
}

void send_writepage(fuse_conn* fc, fuse_request* req, loff_t size);

// The requests chained after `req` (newer copies of its pages) go now, in
// the order the daemon must see them; conn_lock held. They pass the gate:
// while it is closed nothing is in flight, so nothing ends to send them.
void send_chained(fuse_conn* fc, fuse_request* req, loff_t size) {
    fuse_inode* fi = get_fuse_inode(req->owner_inode);
    while (fuse_request* next = req->scratch.write.next) {
        req->scratch.write.next = next->scratch.write.next;
        next->scratch.write.next = nullptr;
        // The next request takes its own reference while the finished one still holds the handle,
        // so the count cannot reach zero in between.
        next->owner_file = req->owner_file ? fuse_file_get(req->owner_file) : nullptr;
        list_add(&next->writeback_link, &fi->writepages_in_flight);
        send_writepage(fc, next, size);
    }
}

// End callback of a write-back. The error is recorded in the mapping, as the writer is long gone,
// and is reduced to -ENOSPC or -EIO.
void writepage_end(fuse_conn* fc, fuse_request* req) {
    inode* i = req->owner_inode;
    if (req->out_h.error) mapping_set_error(i->i_mapping, req->out_h.error == -ENOSPC ? -ENOSPC : -EIO);
    spin_lock(&fc->conn_lock);
    const write_in* in = &req->scratch.write.in;
    // Chained copies are started before the counter drops and before waiters wake, all under one
    // hold of the lock. A page with a newer copy therefore stays covered by the in-flight list,
    // and the write counter does not look idle in between.
    send_chained(fc, req, static_cast<loff_t>(in->offset + in->size));
    get_fuse_inode(i)->write_counter--;
    writepage_finish(fc, req);
    spin_unlock(&fc->conn_lock);
    writepage_free(fc, req);
}

// Sends one queued write-back cut to the size; conn_lock held.
void send_writepage(fuse_conn* fc, fuse_request* req, loff_t size) {
    fuse_inode* fi = get_fuse_inode(req->owner_inode);
    write_in* in = &req->scratch.write.in;
    loff_t data = req->page_count * PAGE_SIZE;
    u32 n;
    // Bytes beyond the size must not be sent, or they would extend the file again after a
    // truncation. With 4096-byte pages, 3 pages at offset 8192 and a size of 10000 send 1808
    // bytes; with a size of 8192 nothing is left and the request is dropped.
    if (static_cast<loff_t>(in->offset) + data <= size) n = data;
    else if (static_cast<loff_t>(in->offset) < size) n = size - in->offset;
    else goto drop;
    if (!fc->is_connected) goto drop;
    in->size = n;
    req->in_args[1].size = n;
    fi->write_counter++;
    fuse_request_send_background_locked(fc, req);
    return;
drop:
    // A dropped request is not followed by an end callback, so its cleanup is done here, chained
    // copies included. The lock is released for the freeing and taken again, so callers must read
    // their lists afresh after this returns, as both loops do.
    writepage_finish(fc, req);
    send_chained(fc, req, size);
    spin_unlock(&fc->conn_lock);
    writepage_free(fc, req);
    fuse_put_request(fc, req);
    spin_lock(&fc->conn_lock);
}

// A write-back WRITE from cached pages, to be filled with temporary copies;
// none when memory is short.
fuse_request* writeback_request(inode* i, fuse_file* ff, unsigned long index, u32 capacity) {
    fuse_conn* fc = get_fuse_conn(i);
    // Write-back may run on behalf of memory reclaim. An allocation that could enter the file
    // system again might wait for the very page being written.
    fuse_request* req = fuse_request_alloc_nofs(capacity);
    if (!req) return nullptr;
    req->is_background = true;
    write_in* in = &req->scratch.write.in;
    in->fh = ff->daemon_handle;
    in->offset = static_cast<loff_t>(index) << PAGE_CACHE_SHIFT;
    in->write_flags = WRITE_FROM_CACHE;
    req->in_h.opcode = OP_WRITE;
    req->in_h.nodeid = get_node_id(i);
    req->in_count = 2;
    req->in_args[0] = {fc->proto_minor < 9 ? COMPAT_WRITE_IN_SIZE : static_cast<u32>(sizeof(write_in)), in};
    req->in_args[1] = {0, nullptr};
    // The argument's length stays 0 until send_writepage sets it from the size known at that time.
    req->in_last_is_pages = true;
    req->out_count = 1;
    req->out_args[0] = {sizeof(write_out), &req->scratch.write.out};
    req->on_end = writepage_end;
    req->owner_inode = i;
    return req;
}

// Puts a copy of the locked page in the request's next place, not yet
// counted (the range check does not see it).
void copy_page_in(fuse_request* req, page* p, page* tmp) {
    inode* i = req->owner_inode;
    // The page may be mapped: take what its users wrote.
    flush_dcache_page(p);
    memcpy(page_address(tmp), page_address(p), PAGE_SIZE);
    inc_bdi_stat(i->i_sb->s_bdi, BDI_WRITEBACK);
    mod_zone_page_state(page_zone(tmp), NR_WRITEBACK_TEMP, 1);
    req->page_array[req->page_count] = tmp;
    req->page_slices[req->page_count] = {PAGE_SIZE, 0};
}

// Counts the copy put in last; from then on the range check sees it.
void count_page_copy(fuse_request* req) {
    fuse_conn* fc = get_fuse_conn(req->owner_inode);
    spin_lock(&fc->conn_lock);
    // The page contents and slice are in place before the count rises, so whoever looks under the
    // lock does not see an unfilled entry.
    req->page_count++;
    spin_unlock(&fc->conn_lock);
}

void add_page_copy(fuse_request* req, page* p, page* tmp) {
    copy_page_in(req, p, tmp);
    count_page_copy(req);
}

// `req` holds one uncounted copy of the page `index`, whose earlier copy
// is still on its way. The daemon must get the two in order: a one-page
// request it has not picked up yet takes the new contents (one WRITE
// instead of two); any other is followed by `req`, sent when it ends.
// False when no request covers the page any more (`req` goes on as usual).
bool writepage_in_flight(fuse_request* req, unsigned long index) {
    inode* i = req->owner_inode;
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    spin_lock(&fc->conn_lock);
    // Taken off the list first, so that the search below does not find this request itself. If the
    // earlier copy has ended since the caller looked, it is put back.
    list_del_init(&req->writeback_link);
    fuse_request* old = nullptr;
    fuse_request* r;
    list_for_each_entry(r, &fi->writepages_in_flight, writeback_link) {
        const unsigned long start = r->scratch.write.in.offset >> PAGE_CACHE_SHIFT;
        if (r->page_count && start <= index && index < start + r->page_count) {
            old = r;
            break;
        }
    }
    if (!old) {
        list_add(&req->writeback_link, &fi->writepages_in_flight);
        spin_unlock(&fc->conn_lock);
        return false;
    }
    // Of it and those already chained after it, the one holding this page alone.
    for (fuse_request* c = old; c; c = c->scratch.write.next)
        if (c->page_count == 1 && (c->scratch.write.in.offset >> PAGE_CACHE_SHIFT) == index) old = c;
    // The daemon has not taken this request yet, so overwriting its copy is invisible to it. A
    // request already handed over must keep its bytes, as the daemon may be reading them.
    if (old->page_count == 1 && (old->state == req_state::created || old->state == req_state::queued)) {
        memcpy(page_address(old->page_array[0]), page_address(req->page_array[0]), PAGE_SIZE);
        spin_unlock(&fc->conn_lock);
        // The new copy was counted in copy_page_in but is not going to be sent, so its share of
        // the counters is taken back by hand before it is freed.
        dec_bdi_stat(i->i_sb->s_bdi, BDI_WRITEBACK);
        mod_zone_page_state(page_zone(req->page_array[0]), NR_WRITEBACK_TEMP, -1);
        __free_page(req->page_array[0]);
        fuse_request_free(req);
        return true;
    }
    // Inserted right after the newest request found for this page, so the order for one page is
    // kept. A chained request is on no list: the range check still finds the page through the
    // request at the head of the chain.
    req->page_count = 1;
    req->scratch.write.next = old->scratch.write.next;
    old->scratch.write.next = req;
    spin_unlock(&fc->conn_lock);
    return true;
}

// Queues at the tail and tries to send at once. With the gate closed the request stays queued
// until fuse_flush_writepages runs again.
void queue_writeback(fuse_request* req) {
    inode* i = req->owner_inode;
    fuse_conn* fc = get_fuse_conn(i);
    spin_lock(&fc->conn_lock);
    list_add_tail(&req->queue_link, &get_fuse_inode(i)->queued_writepages);
    fuse_flush_writepages(i);
    spin_unlock(&fc->conn_lock);
}

// Copies one locked page into a request and queues it. The page's writeback state lasts only until
// the copy is queued, not until the daemon answers, so the page can be reused without depending on
// the daemon.
int writepage_locked(page* p) {
    address_space* mapping = static_cast<address_space*>(p->mapping);
    inode* i = mapping->host;
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    __test_set_page_writeback(p, false);
    int err = -EIO;
    fuse_file* ff = write_file_get(fc, fi);
    fuse_request* req = nullptr;
    page* tmp = nullptr;
    if (WARN_ON_AT(!ff, "fs/fuse/file", 1603)) goto out;
    err = -ENOMEM;
    req = writeback_request(i, ff, p->index, 1);
    tmp = req ? alloc_page(GFP_NOFS) : nullptr;
    if (!tmp) {
        if (req) fuse_request_free(req);
        fuse_file_put(ff, false);
        goto out;
    }
    // The request takes over the reference from write_file_get; writepage_free drops it when the
    // write ends.
    req->owner_file = ff;
    spin_lock(&fc->conn_lock);
    list_add(&req->writeback_link, &fi->writepages_in_flight);
    spin_unlock(&fc->conn_lock);
    add_page_copy(req, p, tmp);
    queue_writeback(req);
    err = 0;
out:
    end_page_writeback(p);
    return err;
}

// One page, as reclaim asks: one whose earlier copy is still on its way is
// left dirty for a later pass (write-back never waits for the daemon).
int fuse_writepage(page* p, wb_control* wbc) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    int err = 0;
    if (fuse_range_is_writeback(i, p->index, p->index)) {
        WARN_ON_AT(wbc->sync_mode == SYNC_WAIT_ALL, "fs/fuse/file", 1693);
        redirty_page_for_writepage(wbc, p);
    } else {
        err = writepage_locked(p);
    }
    unlock_page(p);
    return err;
}

// One pass of write-back joins contiguous pages, up to 32 and the largest
// WRITE, into one request.
struct writeback_batch {
    fuse_request* req;
    fuse_file* ff;
    inode* i;
    // The cache pages behind the copies. Their writeback state is ended when the batch is queued,
    // and the last one tells whether the next page follows on.
    page* orig[MAX_PAGES_PER_REQ];
};

void writepages_send(writeback_batch* b) {
    fuse_request* req = b->req;
    req->owner_file = fuse_file_get(b->ff);
    // Read before queueing: the request can complete and be freed at any time after that, so the
    // loop must use neither it nor its page count.
    u32 n = req->page_count;
    queue_writeback(req);
    for (u32 k = 0; k < n; k++) end_page_writeback(b->orig[k]);
    b->req = nullptr;
}

int writepages_fill(page* p, wb_control* wbc, void* data) {
    auto* b = static_cast<writeback_batch*>(data);
    inode* i = b->i;
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    int err = 0;
    bool under_writeback;
    // One handle is borrowed on the first page and serves the whole pass; fuse_writepages drops it
    // at the end and each request takes its own reference.
    if (!b->ff) {
        b->ff = write_file_get(fc, fi);
        if (WARN_ON_AT(!b->ff, "fs/fuse/file", 1603)) {
            err = -EIO;
            goto out;
        }
    }
    // A page whose earlier copy is still on its way gets a request of its
    // own, merged into that one or chained after it.
    under_writeback = fuse_range_is_writeback(i, p->index, p->index);
    if (b->req) {
        u32 n = b->req->page_count;
        // Sends the batch if this page cannot join it. After pages 10 and 11, page 12 joins if the
        // size limit allows, while page 14 starts a new request.
        if (under_writeback || n == MAX_PAGES_PER_REQ || (n + 1) * PAGE_SIZE > fc->max_write_size ||
            b->orig[n - 1]->index + 1 != p->index)
            writepages_send(b);
    }
    {
        page* tmp = alloc_page(GFP_NOFS);
        // The page goes back to dirty, so nothing is lost and a later pass can try again.
        if (!tmp) {
            redirty_page_for_writepage(wbc, p);
            err = -ENOMEM;
            goto out;
        }
        if (!b->req) {
            b->req = writeback_request(i, b->ff, p->index, MAX_PAGES_PER_REQ);
            if (!b->req) {
                __free_page(tmp);
                redirty_page_for_writepage(wbc, p);
                err = -ENOMEM;
                goto out;
            }
            // The request is made visible while still empty. The copy is counted into it below, or
            // the request is merged or chained by writepage_in_flight, which relies on it being
            // listed.
            spin_lock(&fc->conn_lock);
            list_add(&b->req->writeback_link, &fi->writepages_in_flight);
            spin_unlock(&fc->conn_lock);
        }
        __test_set_page_writeback(p, false);
        copy_page_in(b->req, p, tmp);
        if (under_writeback && writepage_in_flight(b->req, p->index)) {
            end_page_writeback(p);
            // The request now belongs to the chain or has been freed, so the batch must forget it.
            b->req = nullptr;
        } else {
            b->orig[b->req->page_count] = p;
            count_page_copy(b->req);
        }
    }
out:
    unlock_page(p);
    return err;
}

int fuse_writepages(address_space* mapping, wb_control* wbc) {
    inode* i = mapping->host;
    if (is_bad_inode(i)) return -EIO;
    writeback_batch b = {};
    b.i = i;
    int err = write_cache_pages(mapping, wbc, writepages_fill, &b);
    // The last batch is still open when the walk ends, even if it ended with an error, and its
    // pages are in writeback state until it is queued.
    if (b.req) {
        writepages_send(&b);
        err = 0;
    }
    if (b.ff) fuse_file_put(b.ff, false);
    return err;
}

// A dirty page about to be dropped: the caller cleared its dirty bit (so
// it must not be asked again) and keeps it locked. A page that cannot be
// written stays dirty, and stays.
int fuse_launder_page(page* p) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    int err = writepage_locked(p);
    // The page is about to vanish from the cache. Waiting for the daemon makes sure that a later
    // read finds the written data there.
    if (!err) fuse_wait_on_page_writeback(i, p->index);
    else ignore_result(set_page_dirty(p));
    return err;
}

// Prepares a locked page for a cached write. A page that is not up to date and is only partly
// overwritten has its other bytes read from the daemon, unless the page starts at or past the end
// of the file.
int fuse_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep, void**) {
    inode* i = mapping->host;
    WARN_ON_AT(!get_fuse_conn(i)->has_writeback_cache, "fs/fuse/file", 1951);
    unsigned long index = pos >> PAGE_CACHE_SHIFT;
    page* p = grab_cache_page_write_begin(mapping, index, flags);
    if (!p) return -ENOMEM;
    fuse_wait_on_page_writeback(i, index);
    if (!PageFlag(p, PG_uptodate) && len != PAGE_CACHE_SIZE) {
        loff_t size = i_size_read(i);
        u32 off = pos & (PAGE_CACHE_SIZE - 1);
        // Nothing of this page exists at the daemon, so no read is needed. For a 50-byte write 100
        // bytes into such a page, bytes 0 to 99 are zeroed here and the bytes from 150 on in
        // fuse_write_end.
        if (size <= static_cast<loff_t>(pos & PAGE_CACHE_MASK)) {
            memzero_page(p, 0, off);
            flush_dcache_page(p);
        } else {
            int err = fuse_do_readpage(f, p);
            if (err) {
                unlock_page(p);
                page_cache_release(p);
                return err;
            }
        }
    }
    *pagep = p;
    return 0;
}

int fuse_write_end(file*, address_space* mapping, loff_t pos, unsigned, unsigned copied, page* p, void*) {
    inode* i = mapping->host;
    if (!PageFlag(p, PG_uptodate)) {
        u32 endoff = (pos + copied) & (PAGE_CACHE_SIZE - 1);
        if (endoff) {
            memzero_page(p, endoff, PAGE_CACHE_SIZE - endoff);
            flush_dcache_page(p);
        }
        SetPageFlag(p, PG_uptodate);
    }
    // The size grows before the page is marked dirty, since write-back cuts its requests to the
    // size and would otherwise drop the new bytes.
    fuse_write_update_size(i, pos + copied);
    (void)set_page_dirty(p);
    unlock_page(p);
    page_cache_release(p);
    return copied;
}

// Returns 0 for no mapping, which also covers errors and mounts without a block device.
sector_t fuse_bmap(address_space* mapping, sector_t block) {
    inode* i = mapping->host;
    fuse_conn* fc = get_fuse_conn(i);
    if (!i->i_sb->s_bdev || fc->lacks_bmap) return 0;
    bmap_in in = {block, static_cast<u32>(i->i_sb->s_blocksize), 0};
    bmap_out o = {};
    fuse_call_args a = simple_args(OP_BMAP, get_node_id(i), {sizeof(in), &in}, {sizeof(o), &o});
    int err = fuse_simple_request(fc, &a);
    if (err == -ENOSYS) fc->lacks_bmap = true;
    return err ? 0 : o.block;
}

// ---- mappings ----

void fuse_vma_close(vm_area_struct* area) {
    // Pages dirtied through the mapping are written while it still holds its file; afterwards
    // there may be no writable handle left for write-back to borrow.
    ignore_result(filemap_write_and_wait(area->vm_file->f_mapping));
}

int fuse_page_mkwrite(vm_area_struct* area, fault_request* fr) {
    page* p = fr->result_page;
    inode* i = file_inode(area->vm_file);
    (void)file_update_time(area->vm_file);
    lock_page(p);
    // The page was truncated or dropped while this task waited for its lock. Returning without a
    // page makes the fault start over.
    if (p->mapping != i->i_mapping) {
        unlock_page(p);
        return FAULT_RES_NO_PAGE;
    }
    // The earlier copy must reach the daemon before the page can change again, which keeps a
    // mapped page from having several copies under way.
    fuse_wait_on_page_writeback(i, p->index);
    set_page_dirty(p);
    return FAULT_RES_LOCKED;
}

const vm_operations_struct fuse_file_vm_ops = {
    .close = fuse_vma_close,
    .fault = filemap_fault,
    .map_pages = filemap_map_pages,
    .page_mkwrite = fuse_page_mkwrite,
};

int fuse_file_mmap(file* f, void* vma) {
    auto* area = static_cast<vm_area_struct*>(vma);
    // Such a mapping can dirty pages at any later time, so write-back needs this handle even on a
    // connection without a write-back cache.
    if ((area->vm_flags & AREA_SHARED) && (area->vm_flags & AREA_MAY_WRITE)) link_write_file(f);
    int err = generic_file_mmap(f, vma);
    if (err) return err;
    area->vm_ops = &fuse_file_vm_ops;
    return 0;
}

int fuse_direct_mmap(file* f, void* vma) {
    auto* area = static_cast<vm_area_struct*>(vma);
    // Shared mappings would need page-cache coherence that a direct I/O file does not offer.
    // Private ones are allowed, after old cached pages have been dropped.
    if (area->vm_flags & AREA_MAY_SHARE) return -ENODEV;
    ignore_result(invalidate_inode_pages2(f->f_mapping));
    return generic_file_mmap(f, vma);
}

// ---- locks ----

int convert_lock(const file_lock_rec* r, file_lock* fl) {
    switch (r->type) {
    case F_UNLCK:
        break;
    case F_RDLCK:
    case 1:
        // The daemon's range is unsigned and comes from outside the kernel. Values beyond
        // OFFSET_MAX would turn negative in fl_start and fl_end, so the reply is refused instead.
        if (r->start > static_cast<u64>(OFFSET_MAX) || r->end > static_cast<u64>(OFFSET_MAX) || r->end < r->start)
            return -EIO;
        fl->fl_start = r->start;
        fl->fl_end = r->end;
        fl->fl_pid = r->pid;
        break;
    default:
        return -EIO;
    }
    fl->fl_type = r->type;
    return 0;
}

void fill_lock_arg(lk_in* in, file* f, file_lock* fl, u32 pid, bool flock) {
    fuse_conn* fc = get_fuse_conn(file_inode(f));
    memset(in, 0, sizeof(*in));
    in->fh = file_ff(f)->daemon_handle;
    in->owner = fuse_lock_owner_id(fc, fl->fl_owner);
    in->lk.start = fl->fl_start;
    in->lk.end = fl->fl_end;
    in->lk.type = fl->fl_type;
    in->lk.pid = pid;
    if (flock) in->lk_flags |= LOCK_IS_FLOCK;
}

int fuse_getlk(file* f, file_lock* fl) {
    inode* i = file_inode(f);
    fuse_conn* fc = get_fuse_conn(i);
    lk_in in;
    lk_out o = {};
    fill_lock_arg(&in, f, fl, 0, false);
    fuse_call_args a = simple_args(OP_GETLK, get_node_id(i), {sizeof(in), &in}, {sizeof(o), &o});
    int err = fuse_simple_request(fc, &a);
    if (!err) err = convert_lock(&o.lk, fl);
    return err;
}

int fuse_setlk(file* f, file_lock* fl, bool flock) {
    inode* i = file_inode(f);
    fuse_conn* fc = get_fuse_conn(i);
    // A caller that wants to be told later when the lock is granted cannot be served, as the reply
    // to the request is the only answer here.
    if (fl->fl_lmops && fl->fl_lmops->lm_grant) return -ENOLCK;
    // The unlock at close travels with FLUSH.
    if ((fl->fl_flags & FL_CLOSE) && fl->fl_type == F_UNLCK && !flock) return 0;
    u32 pid = fl->fl_type != F_UNLCK ? task_tgid_vnr(current) : 0;
    lk_in in;
    fill_lock_arg(&in, f, fl, pid, flock);
    fuse_call_args a = simple_args((fl->fl_flags & FL_SLEEP) ? OP_SETLKW : OP_SETLK, get_node_id(i), {sizeof(in), &in});
    int err = fuse_simple_request(fc, &a);
    // An interrupted wait becomes restartable, so signal handling can decide whether the call is
    // repeated or fails with -EINTR.
    if (err == -EINTR) err = -ERESTARTSYS;
    return err;
}

int fuse_file_lock(file* f, int cmd, file_lock* fl) {
    fuse_conn* fc = get_fuse_conn(file_inode(f));
    if (cmd == static_cast<int>(F_CANCELLK)) return 0;
    if (cmd == F_GETLK) {
        if (fc->lacks_posix_locks) {
            posix_test_lock(f, fl);
            return 0;
        }
        return fuse_getlk(f, fl);
    }
    if (fc->lacks_posix_locks) return posix_lock_file(f, fl, nullptr);
    return fuse_setlk(f, fl, false);
}

int fuse_file_flock(file* f, int, file_lock* fl) {
    fuse_conn* fc = get_fuse_conn(file_inode(f));
    if (fc->lacks_flock) return flock_lock_file_wait(f, fl);
    file_ff(f)->emulated_flock = true;
    // flock locks belong to the open file and not to the process, so the file is the owner.
    // fuse_release_common names the same owner.
    fl->fl_owner = f;
    return fuse_setlk(f, fl, true);
}

// ---- poll ----

void register_polled(fuse_conn* fc, fuse_file* ff) {
    spin_lock(&fc->conn_lock);
    if (RB_EMPTY_NODE(&ff->poll_node)) {
        rbtree_node** link = &fc->polled_tree.top_node;
        rbtree_node* parent = nullptr;
        while (*link) {
            parent = *link;
            fuse_file* o = container_of(parent, fuse_file, poll_node);
            link = ff->poll_handle < o->poll_handle ? &parent->left : &parent->right;
        }
        rb_link_node(&ff->poll_node, parent, link);
        rb_insert_color(&ff->poll_node, &fc->polled_tree);
    }
    spin_unlock(&fc->conn_lock);
}

}  // namespace

// Exported: a character device served by a daemon polls through it.
unsigned fuse_file_poll(file* f, poll_wait_table* wait) {
    fuse_conn* fc = get_fuse_conn(file_inode(f));
    fuse_file* ff = file_ff(f);
    if (fc->lacks_poll) return DEFAULT_POLLMASK;
    // Joins the wait queue before asking the daemon, so a wakeup that arrives between its answer
    // and the sleep is not missed.
    poll_wait(f, &ff->poll_wait, wait);
    poll_in in = {ff->daemon_handle, ff->poll_handle, 0, wait ? static_cast<u32>(wait->key) : ~0u};
    // A notification is requested only if somebody waits on the queue. Registration comes before
    // the request, because the daemon may notify before its reply has been handled.
    if (waitqueue_active(&ff->poll_wait)) {
        in.flags |= POLL_WANT_NOTIFY;
        register_polled(fc, ff);
    }
    poll_out o = {};
    fuse_call_args a = simple_args(OP_POLL, ff->node_id, {sizeof(in), &in}, {sizeof(o), &o});
    int err = fuse_simple_request(fc, &a);
    if (!err) return o.revents;
    if (err == -ENOSYS) {
        fc->lacks_poll = true;
        return DEFAULT_POLLMASK;
    }
    return POLLERR;
}
EXPORT_SYMBOL(fuse_file_poll);

namespace {

// ---- fallocate ----

long fuse_file_fallocate(file* f, int mode, loff_t offset, loff_t length) {
    inode* i = file_inode(f);
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    fuse_file* ff = file_ff(f);
    bool keep = mode & FALLOC_FL_KEEP_SIZE, punch = mode & FALLOC_FL_PUNCH_HOLE;
    if ((mode & ~(FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE)) || fc->lacks_fallocate) return -EOPNOTSUPP;
    // Only a pure preallocation that keeps the size goes without the lock, as it changes neither
    // the size nor data. Extending and punching both take it.
    bool lock = !(keep && !punch);
    int err = 0;
    if (lock) {
        mutex_lock(&i->i_mutex);
        if (punch) {
            // Dirty pages in the hole are written and the WRITEs awaited first; one arriving after
            // the punch would fill the hole again.
            err = filemap_write_and_wait_range(i->i_mapping, offset, offset + length - 1);
            if (err) goto out;
            fuse_set_nowrite(i);
            fuse_release_nowrite(i);
        }
    }
    if (!keep) set_bit(size_unstable, &fi->state_bits);
    {
        fallocate_in in = {ff->daemon_handle, static_cast<u64>(offset), static_cast<u64>(length),
                           static_cast<u32>(mode), 0};
        fuse_call_args a = simple_args(OP_FALLOCATE, ff->node_id, {sizeof(in), &in});
        err = fuse_simple_request(fc, &a);
    }
    if (err == -ENOSYS) {
        fc->lacks_fallocate = true;
        err = -EOPNOTSUPP;
    }
    if (!err) {
        if (!keep && fuse_write_update_size(i, offset + length) && fc->has_writeback_cache)
            (void)file_update_time(f);
        // Cached pages go only after the daemon has punched the hole. Dropped earlier, they could
        // be read back with the old data in the meantime.
        if (punch) truncate_pagecache_range(i, offset, offset + length - 1);
        fuse_invalidate_attr(i);
    }
    if (!keep) clear_bit(size_unstable, &fi->state_bits);
out:
    if (lock) mutex_unlock(&i->i_mutex);
    return err;
}

long fuse_file_ioctl(file* f, unsigned cmd, unsigned long arg) { return fuse_ioctl_common(f, cmd, arg, 0); }

const address_space_ops fuse_aops_table = {
    .writepage = fuse_writepage,
    .readpage = fuse_readpage,
    .writepages = fuse_writepages,
    .set_page_dirty = __set_page_dirty_nobuffers,
    .readpages = fuse_readpages,
    .write_begin = fuse_write_begin,
    .write_end = fuse_write_end,
    .bmap = fuse_bmap,
    .direct_IO = fuse_direct_IO,
    .launder_page = fuse_launder_page,
};

const file_operations fuse_direct_io_file_operations = {
    .llseek = fuse_file_llseek,
    .read = fuse_direct_read,
    .write = fuse_direct_write,
    .poll = fuse_file_poll,
    .unlocked_ioctl = fuse_file_ioctl,
    .mmap = fuse_direct_mmap,
    .open = fuse_open,
    .flush = fuse_flush,
    .release = fuse_release,
    .fsync = fuse_fsync,
    .fallocate = fuse_file_fallocate,
    .lock = fuse_file_lock,
    .flock = fuse_file_flock,
};

}  // namespace

const address_space_ops fuse_file_aops = fuse_aops_table;

const file_operations fuse_file_operations = {
    .llseek = fuse_file_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = fuse_file_read_iter,
    .write_iter = fuse_file_write_iter,
    .poll = fuse_file_poll,
    .unlocked_ioctl = fuse_file_ioctl,
    .mmap = fuse_file_mmap,
    .open = fuse_open,
    .flush = fuse_flush,
    .release = fuse_release,
    .fsync = fuse_fsync,
    .splice_read = generic_file_splice_read,
    .fallocate = fuse_file_fallocate,
    .lock = fuse_file_lock,
    .flock = fuse_file_flock,
};

void fuse_init_file_inode(inode* i) {
    i->i_fop = &fuse_file_operations;
    i->i_data.a_ops = &fuse_aops_table;
}

// Sends queued write-backs while the gate is open, which is when write_counter is not negative.
// The caller holds conn_lock, which send_writepage may release for a moment, so the list is tested
// again on each round.
void fuse_flush_writepages(inode* i) {
    fuse_conn* fc = get_fuse_conn(i);
    fuse_inode* fi = get_fuse_inode(i);
    loff_t size = i_size_read(i);
    while (fi->write_counter >= 0 && !list_empty(&fi->queued_writepages)) {
        auto* req = list_first_entry(&fi->queued_writepages, fuse_request, queue_link);
        list_del_init(&req->queue_link);
        send_writepage(fc, req, size);
    }
}

int fuse_write_inode(inode* i, void*) {
    fuse_conn* fc = get_fuse_conn(i);
    // Times are sent through a borrowed writable handle if there is one; the reference keeps it
    // open during the request.
    fuse_file* ff = write_file_get(fc, get_fuse_inode(i));
    int err = fuse_flush_times(i, ff);
    if (ff) fuse_file_put(ff, false);
    return err;
}

// Looks up the poll number named by the daemon. The wakeup happens under conn_lock, which
// prepare_release needs to take the handle out of the tree, so the handle cannot be freed here. An
// unknown number is ignored, as the file may have been closed.
void fuse_notify_poll_wakeup(fuse_conn* fc, const notify_poll_wakeup_out* o) {
    spin_lock(&fc->conn_lock);
    rbtree_node* n = fc->polled_tree.top_node;
    while (n) {
        fuse_file* ff = container_of(n, fuse_file, poll_node);
        if (o->kh < ff->poll_handle) n = n->left;
        else if (o->kh > ff->poll_handle) n = n->right;
        else {
            wake_up_interruptible_sync(&ff->poll_wait);
            break;
        }
    }
    spin_unlock(&fc->conn_lock);
}

// Restricted ioctls only: the command word names the one buffer.
long fuse_ioctl_common(file* f, unsigned cmd, unsigned long arg, u32 flags) {
    inode* i = file_inode(f);
    fuse_conn* fc = get_fuse_conn(i);
    fuse_file* ff = file_ff(f);
    if (!fuse_allow_current_process(fc)) return -EACCES;
    if (is_bad_inode(i)) return -EIO;
    if ((flags & IOCTL_DIR) && fc->proto_minor < 18) return -ENOTTY;
    // The top three bits of the command give the direction and the 13 bits from bit 16 the size,
    // so a buffer has at most 8191 bytes. Direction bit 4 sends the buffer to the daemon and bit 2
    // brings it back; with both set, it travels both ways.
    u32 dir = cmd >> 29, size = (cmd >> 16) & 0x1fff;
    u32 in_size = (dir & 0x4) ? size : 0, out_size = (dir & 0x2) ? size : 0;
    u32 area = out_size > PAGE_SIZE ? out_size : PAGE_SIZE;
    // One buffer serves both directions, so it is as large as the larger of the two. The input has
    // been sent by the time the reply overwrites it.
    char* buf = static_cast<char*>(kzalloc(area > in_size ? area : in_size, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    long ret = 0;
    if (in_size && copy_from_user(buf, reinterpret_cast<const void*>(arg), in_size)) {
        kfree(buf);
        return -EFAULT;
    }
    ioctl_in in = {ff->daemon_handle, flags | IOCTL_32BIT, cmd, arg, in_size, out_size};
    ioctl_out o = {};
    fuse_call_args a = {};
    a.opcode = OP_IOCTL;
    a.node_id = ff->node_id;
    a.in_count = in_size ? 2 : 1;
    a.in_args[0] = {sizeof(in), &in};
    a.in_args[1] = {in_size, buf};
    a.out_count = 2;
    a.out_args[0] = {sizeof(o), &o};
    a.out_args[1] = {area, buf};
    a.out_last_variable = true;
    ssize_t n = fuse_simple_request(fc, &a);
    if (n < 0) {
        ret = n;
    } else if (o.flags & IOCTL_RETRY) {
        ret = -EIO;
    } else if (static_cast<u32>(n) > out_size) {
        ret = -EIO;
    } else if (n && copy_to_user(reinterpret_cast<void*>(arg), buf, n)) {
        ret = -EFAULT;
    } else {
        ret = o.result;
    }
    kfree(buf);
    return ret;
}

}  // namespace fuse
