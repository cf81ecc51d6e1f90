// Direct I/O: the caller's buffer pages are pinned and cut into page
// requests that point straight into them, sent as READs and WRITEs of up
// to rsize or wsize through the same descriptors and asynchronous calls as
// page-cache I/O. One record follows the whole system call: the bytes the
// server confirmed, the error of a failed call, and for writes sent
// unstably the COMMIT that must follow, with the write verifier that must
// not change meanwhile; when it does, or the COMMIT fails, every request
// goes again as a stable WRITE.
#include <asm/cacheflush.h>
#include <ulvek/aio.h>
#include <ulvek/completion.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <asm/uaccess.h>
#include <ulvek/uio.h>
#include <ulvek/workqueue.h>
#include <ulvek/writeback.h>

#include "internal.h"
#include "pnfs.h"

namespace nfs {

namespace {

kmem_cache* nfs_direct_cachep;

constexpr int DIRECT_COMMIT_PENDING = 1, DIRECT_RESEND = 2;

struct nfs_direct_req {
    atomic_t refcount;  // the system call's and the I/O's
    nfs_open_context* open_ctx;
    kiocb* iocb;  // an io_submit request, completed later; else null
    inode* ino;
    atomic_t io_count;  // one per call built, one while requests are being made
    spinlock_t lock;    // guards: error, count, good_end, short_end, verf, verf_set, the write states
    s64 good_end;       // furthest byte (from io_start) a call confirmed
    s64 short_end;      // where the first call that stopped short stopped
    s32 count;          // bytes done
    s32 bytes_left;
    s64 io_start;
    s32 error;
    s32 sched_error;  // what ended the making of requests
    completion done;
    nfs_commit_queue commit_queue;  // written unstably, waiting for COMMIT; guards: the inode's i_lock
    work_item work;
    int direct_state;
    write_verifier verf;  // of the first unstable reply of the metadata server
    u32 verf_how;
    bool verf_set;
    // pNFS: the unstable writes to data servers, with each bucket's
    // verifier. guards: the inode's i_lock (the verifiers: lock)
    nfs_commit_buckets ds;
};

nfs_direct_req* dreq_of(void* p) { return static_cast<nfs_direct_req*>(p); }

void direct_req_release(nfs_direct_req* dreq) {
    if (!atomic_dec_and_test(&dreq->refcount)) return;
    put_nfs_open_context(dreq->open_ctx);
    kmem_cache_free(nfs_direct_cachep, dreq);
}

void write_schedule_work(work_item* w);

nfs_direct_req* direct_req_alloc(kiocb* iocb, nfs_open_context* ctx, inode* i, loff_t pos, u32 count) {
    auto* dreq = static_cast<nfs_direct_req*>(kmem_cache_zalloc(nfs_direct_cachep, GFP_KERNEL));
    if (!dreq) return nullptr;
    atomic_set(&dreq->refcount, 2);
    init_completion(&dreq->done);
    INIT_LIST_HEAD(&dreq->commit_queue.waiting);
    nfs_init_commit_buckets(&dreq->ds);
    INIT_WORK(&dreq->work, write_schedule_work);
    spin_lock_init(&dreq->lock);
    dreq->short_end = 0x7fffffffffffffffLL;
    dreq->ino = i;
    dreq->bytes_left = static_cast<s32>(count);
    dreq->io_start = pos;
    dreq->open_ctx = get_nfs_open_context(ctx);
    if (is_aio_kiocb(iocb)) dreq->iocb = iocb;
    return dreq;
}

// Under dreq->lock: what one call confirmed of its total bytes. The
// count is the part every call before it confirmed too.
void good_bytes(nfs_direct_req* dreq, nfs_pgio_header* h, unsigned long total) {
    const s64 end = static_cast<s64>(h->io_start + h->good_bytes) - dreq->io_start;
    if (end > dreq->good_end) dreq->good_end = end;
    if (h->good_bytes < total && end < dreq->short_end) dreq->short_end = end;
    dreq->count = static_cast<s32>(dreq->good_end < dreq->short_end ? dreq->good_end : dreq->short_end);
}

unsigned long header_bytes(nfs_pgio_header* h) {
    unsigned long total = 0;
    for (list_link* l = h->requests.next; l != &h->requests; l = l->next)
        total += container_of(l, nfs_page, queue_link)->length;
    return total;
}

void direct_complete(nfs_direct_req* dreq, bool write) {
    inode* i = dreq->ino;
    kiocb* iocb = dreq->iocb;
    if (iocb && write && !dreq->error) {
        const loff_t end = dreq->io_start + dreq->count;
        spin_lock(&i->i_lock);
        if (i_size_read(i) < end) i_size_write(i, end);
        spin_unlock(&i->i_lock);
    }
    if (write) nfs_zap_mapping(i, i->i_mapping);
    inode_dio_done(i);
    if (iocb) aio_complete(iocb, dreq->error ? dreq->error : dreq->count, 0);
    complete_all(&dreq->done);
    direct_req_release(dreq);
}

void direct_pgio_init(nfs_pgio_header* h) { atomic_inc(&dreq_of(h->direct_req)->io_count); }

void read_sync_pgio_error(list_link* head) {
    while (!list_empty(head)) {
        nfs_page* req = container_of(head->next, nfs_page, queue_link);
        list_del_init(&req->queue_link);
        nfs_release_request(req);
    }
}

void write_sync_pgio_error(list_link* head) {
    while (!list_empty(head)) {
        nfs_page* req = container_of(head->next, nfs_page, queue_link);
        list_del_init(&req->queue_link);
        nfs_unlock_and_release_request(req);
    }
}

void direct_read_completion(nfs_pgio_header* h) {
    nfs_direct_req* dreq = dreq_of(h->direct_req);
    if (!test_bit(HDR_NOT_SENT, &h->hdr_flags)) {
        const unsigned long total = header_bytes(h);
        spin_lock(&dreq->lock);
        if (test_bit(HDR_FAILED, &h->hdr_flags) && h->good_bytes == 0)
            dreq->error = h->error;
        else
            good_bytes(dreq, h, total);
        spin_unlock(&dreq->lock);
        unsigned long bytes = 0;
        while (!list_empty(&h->requests)) {
            nfs_page* req = container_of(h->requests.next, nfs_page, queue_link);
            if (bytes < h->good_bytes) {
                // The data came in through the kernel's address of the page.
                flush_dcache_page(req->pg);
                if (!PageCompound(req->pg) && !PageFlag(req->pg, PG_dirty))
                    ignore_result(set_page_dirty_lock(req->pg));
            }
            bytes += req->length;
            list_del_init(&req->queue_link);
            nfs_release_request(req);
        }
    }
    if (atomic_dec_and_test(&dreq->io_count)) direct_complete(dreq, false);
    h->release(h);
}

// Whether the call's server gave the direct request's writes this
// verifier before (the first of that server's is kept); dreq->lock held.
bool same_verf(nfs_direct_req* dreq, const nfs_pgio_header* h) {
    const write_verifier& got = h->res.verf;
    const u32 how = h->res.committed;
    if (h->res.ds_commit && h->ds.index < NFS_COMMIT_BUCKETS) {
        nfs_commit_bucket* bk = &dreq->ds.bucket[h->ds.index];
        if (bk->direct_how < 0) {
            bk->direct_verf = got;
            bk->direct_how = static_cast<int>(how);
            return true;
        }
        return !memcmp(bk->direct_verf.data, got.data, sizeof(got.data)) && static_cast<u32>(bk->direct_how) == how;
    }
    if (!dreq->verf_set) {
        dreq->verf = got;
        dreq->verf_how = how;
        dreq->verf_set = true;
        return true;
    }
    return !memcmp(dreq->verf.data, got.data, sizeof(got.data)) && dreq->verf_how == how;
}

void direct_write_completion(nfs_pgio_header* h) {
    nfs_direct_req* dreq = dreq_of(h->direct_req);
    if (!test_bit(HDR_NOT_SENT, &h->hdr_flags)) {
        const unsigned long total = header_bytes(h);
        bool commit = false;
        spin_lock(&dreq->lock);
        if (test_bit(HDR_FAILED, &h->hdr_flags)) {
            dreq->direct_state = 0;
            dreq->error = h->error;
        }
        if (!dreq->error) {
            good_bytes(dreq, h, total);
            if (nfs_write_needs_commit(h)) {
                commit = true;
                if (dreq->direct_state == 0) dreq->direct_state = DIRECT_COMMIT_PENDING;
                if (dreq->direct_state == DIRECT_COMMIT_PENDING && !same_verf(dreq, h)) {
                    // The server restarted between two WRITEs.
                    dreq->direct_state = DIRECT_RESEND;
                }
            }
        }
        spin_unlock(&dreq->lock);
        nfs_commit_scope scope;
        nfs_init_cinfo_from_dreq(&scope, dreq);
        while (!list_empty(&h->requests)) {
            nfs_page* req = container_of(h->requests.next, nfs_page, queue_link);
            list_del_init(&req->queue_link);
            if (commit) {
                atomic_inc(&req->refcount);
                if (h->res.ds_commit)
                    pnfs_layout_mark_request_commit(req, h->args.lseg, &scope, h->ds.index);
                else
                    nfs_request_add_commit_list(req, &dreq->commit_queue.waiting, &scope);
            }
            nfs_unlock_and_release_request(req);
        }
    }
    if (atomic_dec_and_test(&dreq->io_count)) schedule_work(&dreq->work);
    h->release(h);
}

void nfs_direct_commit_complete(nfs_commit_data* data) {
    nfs_direct_req* dreq = dreq_of(data->direct_req);
    // Each COMMIT answers for the writes of its own server.
    const write_verifier* verf = &dreq->verf;
    bool set = dreq->verf_set;
    if (data->lseg) {
        const nfs_commit_bucket* bk = &dreq->ds.bucket[data->ds_commit_index];
        verf = &bk->direct_verf;
        set = bk->direct_how >= 0;
    }
    if (data->task.status < 0 || !set || memcmp(verf->data, data->res.verf.data, sizeof(verf->data)))
        dreq->direct_state = DIRECT_RESEND;
    nfs_commit_scope scope;
    nfs_init_cinfo_from_dreq(&scope, dreq);
    while (!list_empty(&data->requests)) {
        nfs_page* req = container_of(data->requests.next, nfs_page, queue_link);
        list_del_init(&req->queue_link);
        if (dreq->direct_state == DIRECT_RESEND)
            nfs_request_add_commit_list(req, &dreq->commit_queue.waiting, &scope);
        else
            nfs_release_request(req);  // the commit list's reference
        nfs_unlock_and_release_request(req);
    }
    if (atomic_dec_and_test(&dreq->commit_queue.rpcs_in_flight)) schedule_work(&dreq->work);
}

void nfs_direct_error_cleanup(inode*) {}

constexpr nfs_pgio_completion_ops nfs_direct_read_completion_ops = {
    .on_error = read_sync_pgio_error,
    .on_header_init = direct_pgio_init,
    .on_complete = direct_read_completion,
};

constexpr nfs_pgio_completion_ops nfs_direct_write_completion_ops = {
    .on_error = write_sync_pgio_error,
    .on_header_init = direct_pgio_init,
    .on_complete = direct_write_completion,
};

constexpr nfs_commit_done_ops nfs_direct_commit_completion_ops = {
    .on_error = nfs_direct_error_cleanup,
    .on_complete = nfs_direct_commit_complete,
};

}  // namespace

void nfs_init_cinfo_from_dreq(nfs_commit_scope* scope, void* req) {
    nfs_direct_req* dreq = dreq_of(req);
    scope->scope_lock = &dreq->ino->i_lock;
    scope->queue = &dreq->commit_queue;
    scope->direct_req = dreq;
    scope->completion_ops = &nfs_direct_commit_completion_ops;
    scope->ino = dreq->ino;
    scope->ds = &dreq->ds;
}

namespace {

// Every request written goes again, stably, counted afresh.
void direct_write_reschedule(nfs_direct_req* dreq) {
    inode* i = dreq->ino;
    nfs_commit_scope scope;
    nfs_init_cinfo_from_dreq(&scope, dreq);
    list_link reqs, failed;
    INIT_LIST_HEAD(&reqs);
    INIT_LIST_HEAD(&failed);
    nfs_lseg_puts puts = {};
    spin_lock(&i->i_lock);
    ignore_result(nfs_scan_commit_list(&dreq->commit_queue.waiting, &reqs, &scope, 0));
    pnfs_generic_recover_commit_reqs(&reqs, &scope, &dreq->ds, &puts);
    spin_unlock(&i->i_lock);
    nfs_lseg_put_all(&puts);
    spin_lock(&dreq->lock);
    dreq->count = 0;
    dreq->good_end = 0;
    dreq->short_end = 0x7fffffffffffffffLL;
    spin_unlock(&dreq->lock);
    atomic_inc(&dreq->io_count);
    nfs_pageio d;
    nfs_pageio_init_write(&d, i, IO_STABLE, &nfs_direct_write_completion_ops);
    d.direct_req = dreq;
    while (!list_empty(&reqs)) {
        nfs_page* req = container_of(reqs.next, nfs_page, queue_link);
        if (!nfs_pageio_add_request(&d, req)) {
            if (reqs.next == &req->queue_link) list_move_tail(&req->queue_link, &failed);
            spin_lock(&i->i_lock);
            dreq->direct_state = 0;
            dreq->error = -EIO;
            spin_unlock(&i->i_lock);
        }
        nfs_release_request(req);  // the scan's reference
    }
    nfs_pageio_complete(&d);
    write_sync_pgio_error(&failed);
    if (atomic_dec_and_test(&dreq->io_count)) schedule_work(&dreq->work);
}

void direct_commit(nfs_direct_req* dreq) {
    inode* i = dreq->ino;
    nfs_commit_scope scope;
    nfs_init_cinfo_from_dreq(&scope, dreq);
    list_link reqs;
    INIT_LIST_HEAD(&reqs);
    nfs_lseg_puts puts = {};
    spin_lock(&i->i_lock);
    ignore_result(nfs_scan_commit_list(&dreq->commit_queue.waiting, &reqs, &scope, 0));
    const int ds = pnfs_generic_scan_commit_lists(&scope, &dreq->ds, 0x7fffffff, &puts);
    spin_unlock(&i->i_lock);
    nfs_lseg_put_all(&puts);
    if (list_empty(&reqs) && ds == 0) {
        direct_complete(dreq, true);
        return;
    }
    if (nfs_generic_commit_list(i, &reqs, 0, &scope) < 0) direct_write_reschedule(dreq);
}

// Runs once every call of a pass is done.
void write_schedule_work(work_item* w) {
    nfs_direct_req* dreq = container_of(w, nfs_direct_req, work);
    const int state = dreq->direct_state;
    dreq->direct_state = 0;
    if (state == DIRECT_COMMIT_PENDING)
        direct_commit(dreq);
    else if (state == DIRECT_RESEND)
        direct_write_reschedule(dreq);
    else
        direct_complete(dreq, true);
}

// Pins the pages of up to max bytes at the iterator's position: the bytes
// pinned (less than max when a page is not mapped), with the offset of the
// data in the first page, or a negative errno when nothing could be.
long pin_pages(iov_iter* it, u32 max, bool write_to_pages, page** pages, u32* first_offset) {
    while (it->segs_left) {
        u32 seg_len;
        unsigned long addr;
        if (it->mode & ITER_BVEC) {
            const bio_segment* b = it->bvec;
            seg_len = b->len;
            if (it->skip < seg_len) {
                const u32 off = b->offset + it->skip;
                const u32 in_page = off & static_cast<u32>(~PAGE_MASK);
                const u32 len = min(min(seg_len - it->skip, max), static_cast<u32>(PAGE_SIZE) - in_page);
                pages[0] = b->page + (off >> PAGE_SHIFT);
                get_page(pages[0]);
                *first_offset = in_page;
                return len;
            }
        } else {
            const iovec* v = it->iov;
            seg_len = static_cast<u32>(v->iov_len);
            addr = reinterpret_cast<unsigned long>(v->iov_base) + it->skip;
            if (it->skip < seg_len) {
                const u32 len = min(seg_len - it->skip, max);
                const u32 off = addr & ~PAGE_MASK;
                const int n = static_cast<int>((off + len + PAGE_SIZE - 1) >> PAGE_SHIFT);
                *first_offset = off;
                if (it->mode & ITER_KVEC) {
                    for (int k = 0; k < n; k++) {
                        pages[k] = virt_to_page(reinterpret_cast<void*>((addr & PAGE_MASK) + (k << PAGE_SHIFT)));
                        get_page(pages[k]);
                    }
                    return len;
                }
                if (!access_ok(reinterpret_cast<void*>(addr), len)) return -EFAULT;
                const int got = get_user_pages_fast(addr, n, write_to_pages, pages);
                if (got <= 0) return got ? got : -EFAULT;
                return min(len, static_cast<u32>(got) * static_cast<u32>(PAGE_SIZE) - off);
            }
        }
        // An empty or used-up segment: the next one.
        it->segs = static_cast<const char*>(it->segs) +
                   ((it->mode & ITER_BVEC) ? sizeof(bio_segment) : (it->mode & ITER_KVEC) ? sizeof(kvec) : sizeof(iovec));
        it->segs_left--;
        it->skip = 0;
    }
    return -EFAULT;
}

// Cuts the buffer into requests fed to d; the bytes requested, or the
// error met when nothing was.
ssize_t schedule_requests(nfs_direct_req* dreq, nfs_pageio* d, iov_iter* it, loff_t pos, u32 chunk, bool write) {
    const u32 maxpages = (chunk >> PAGE_SHIFT) + 1;
    auto** pages = static_cast<page**>(kmalloc(maxpages * sizeof(page*), GFP_KERNEL));
    if (!pages) return -ENOMEM;
    ssize_t requested = 0;
    int result = 0;
    while (iov_iter_count(it) && !result) {
        u32 pgbase = 0;
        const long got = pin_pages(it, min(iov_iter_count(it), chunk), !write, pages, &pgbase);
        if (got < 0) {
            result = static_cast<int>(got);
            break;
        }
        iov_iter_advance(it, static_cast<u32>(got));
        const u32 npages = (static_cast<u32>(got) + pgbase + PAGE_SIZE - 1) >> PAGE_SHIFT;
        u32 left = static_cast<u32>(got);
        for (u32 k = 0; k < npages && !result; k++) {
            const u32 len = min(left, static_cast<u32>(PAGE_SIZE) - pgbase);
            nfs_page* req = nfs_create_request(dreq->open_ctx, pages[k], nullptr, pgbase, len);
            if (IS_ERR(req)) {
                result = static_cast<int>(PTR_ERR(req));
                break;
            }
            // The request stands at its place in the file, not the page's.
            req->file_index = static_cast<u32>(pos >> PAGE_SHIFT);
            req->file_offset = static_cast<u32>(pos & ~PAGE_MASK);
            if (write) ignore_result(nfs_lock_request(req));
            if (!nfs_pageio_add_request(d, req)) {
                result = d->error < 0 ? d->error : -EIO;
                if (list_empty(&req->queue_link)) {
                    if (write) nfs_unlock_request(req);
                    nfs_release_request(req);
                }
                break;
            }
            pgbase = 0;
            left -= len;
            pos += len;
            requested += len;
            dreq->bytes_left -= static_cast<s32>(len);
        }
        for (u32 k = 0; k < npages; k++) put_page(pages[k]);
    }
    kfree(pages);
    return requested ? requested : (result ? result : -EIO);
}

// Waits for the I/O side; the bytes done or the error met. An io_submit
// request is told later.
ssize_t direct_wait(nfs_direct_req* dreq) {
    if (dreq->iocb) return -EIOCBQUEUED;
    const int err = wait_for_completion_killable(&dreq->done);
    if (err) return err;
    if (dreq->error) return dreq->error;
    return dreq->count || !dreq->sched_error ? dreq->count : dreq->sched_error;
}

}  // namespace

int nfs_init_directcache() {
    nfs_direct_cachep = kmem_cache_create("nfs_direct_cache", sizeof(nfs_direct_req), 0, SLAB_RECLAIM_ACCOUNT, nullptr);
    return nfs_direct_cachep ? 0 : -ENOMEM;
}

ssize_t nfs_file_direct_read(kiocb* iocb, iov_iter* it) {
    file* f = iocb->ki_filp;
    inode* i = file_inode(f);
    nfs_server* s = NFS_SERVER(i);
    const u32 count = iov_iter_count(it);
    nfs_add_bytes(s, BY_DIRECT_READ, count);
    if (!count) return 0;
    nfs_open_context* ctx = nfs_file_open_context(f);
    if (!ctx) return -EBADF;
    mutex_lock(&i->i_mutex);
    int err = nfs_sync_mapping(f->f_mapping);
    if (err) {
        mutex_unlock(&i->i_mutex);
        return err;
    }
    const loff_t pos = iocb->ki_pos;
    nfs_direct_req* dreq = direct_req_alloc(iocb, ctx, i, pos, count);
    if (!dreq) {
        mutex_unlock(&i->i_mutex);
        return -ENOMEM;
    }
    nfs_pageio d;
    nfs_pageio_init_read(&d, i, &nfs_direct_read_completion_ops);
    d.direct_req = dreq;
    atomic_inc(&dreq->io_count);
    atomic_inc(&i->i_dio_count);
    const ssize_t sched = schedule_requests(dreq, &d, it, pos, max(s->rsize, static_cast<u32>(PAGE_SIZE)), false);
    nfs_pageio_complete(&d);
    dreq->sched_error = d.error;
    mutex_unlock(&i->i_mutex);
    ssize_t result;
    if (sched <= 0) {
        inode_dio_done(i);
        direct_req_release(dreq);  // the I/O side's
        result = sched;
    } else {
        if (atomic_dec_and_test(&dreq->io_count)) direct_complete(dreq, false);
        result = direct_wait(dreq);
        if (result > 0) iocb->ki_pos = pos + result;
    }
    direct_req_release(dreq);
    return result;
}

ssize_t nfs_file_direct_write(kiocb* iocb, iov_iter* it) {
    file* f = iocb->ki_filp;
    inode* i = file_inode(f);
    nfs_server* s = NFS_SERVER(i);
    nfs_add_bytes(s, BY_DIRECT_WRITE, iov_iter_count(it));
    nfs_open_context* ctx = nfs_file_open_context(f);
    if (!ctx) return -EBADF;
    if (f->f_flags & O_APPEND) {
        const int err = __nfs_revalidate_inode(s, i);
        if (err) return err;
    }
    loff_t pos = iocb->ki_pos;
    size_t count = iov_iter_count(it);
    int err = generic_write_checks(f, &pos, &count, 0);
    if (err) return err;
    if (!count) return 0;
    if (iov_iter_count(it) > count) it->bytes_left = static_cast<u32>(count);
    mutex_lock(&i->i_mutex);
    address_space* mapping = f->f_mapping;
    const unsigned long first = static_cast<unsigned long>(pos >> PAGE_SHIFT);
    const unsigned long last = static_cast<unsigned long>((pos + count - 1) >> PAGE_SHIFT);
    // Committed too: a page whose data only the server's memory holds
    // keeps its request, and could not be dropped.
    err = nfs_sync_mapping(mapping);
    if (!err && mapping->nrpages) err = invalidate_inode_pages2_range(mapping, first, last);
    if (err) {
        mutex_unlock(&i->i_mutex);
        return err;
    }
    nfs_direct_req* dreq = direct_req_alloc(iocb, ctx, i, pos, static_cast<u32>(count));
    if (!dreq) {
        mutex_unlock(&i->i_mutex);
        return -ENOMEM;
    }
    nfs_pageio d;
    nfs_pageio_init_write(&d, i, IO_STABLE_IF_SINGLE, &nfs_direct_write_completion_ops);
    d.direct_req = dreq;
    atomic_inc(&dreq->io_count);
    atomic_inc(&i->i_dio_count);
    const ssize_t sched = schedule_requests(dreq, &d, it, pos, max(s->wsize, static_cast<u32>(PAGE_SIZE)), true);
    nfs_pageio_complete(&d);
    dreq->sched_error = d.error;
    if (mapping->nrpages) ignore_result(invalidate_inode_pages2_range(mapping, first, last));
    mutex_unlock(&i->i_mutex);
    ssize_t result;
    if (sched <= 0) {
        inode_dio_done(i);
        direct_req_release(dreq);
        result = sched;
    } else {
        if (atomic_dec_and_test(&dreq->io_count)) schedule_work(&dreq->work);
        result = direct_wait(dreq);
        if (result > 0) {
            iocb->ki_pos = pos + result;
            spin_lock(&i->i_lock);
            if (i_size_read(i) < iocb->ki_pos) i_size_write(i, iocb->ki_pos);
            spin_unlock(&i->i_lock);
        }
    }
    direct_req_release(dreq);
    return result;
}

u32 nfs_dreq_bytes_left(const void* dreq) {
    const s32 left = static_cast<const nfs_direct_req*>(dreq)->bytes_left;
    return left > 0 ? static_cast<u32>(left) : 0;
}

}  // namespace nfs
