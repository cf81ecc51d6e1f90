// Page requests (one byte range of one page, tied to its open and lock
// owner) with the page groups that split a range over several calls, and
// the page-I/O descriptors that coalesce requests into READ and WRITE
// calls of up to rsize or wsize, sent asynchronously on "nfsiod".
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/filelock.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/wait.h>
#include <ulvek/workqueue.h>

#include "internal.h"
#include "pnfs.h"

namespace nfs {

workqueue* nfsiod_workqueue;

namespace {

kmem_cache* nfs_page_cachep;

// A call never reaches this size, whatever rsize or wsize say.
constexpr u32 PGIO_CEILING = 0x72000;

int wait_io(bit_wait_key*) {
    schedule();
    return 0;
}

nfs_page* make_request(nfs_open_context* ctx, nfs_lock_context* l, page* p, nfs_page* last, u32 offset,
                       u32 count) {
    auto* req = static_cast<nfs_page*>(kmem_cache_zalloc(nfs_page_cachep, GFP_NOIO));
    if (!req) return static_cast<nfs_page*>(ERR_PTR(-ENOMEM));
    INIT_LIST_HEAD(&req->queue_link);
    req->lock_ctx = l;
    atomic_inc(&l->inflight_count);
    req->pg = p;
    req->file_index = static_cast<u32>(p->index);
    get_page(p);
    req->file_offset = req->mem_offset = offset;
    req->length = count;
    req->open_ctx = get_nfs_open_context(ctx);
    atomic_set(&req->refcount, 1);
    if (!last) {
        req->next_in_group = req->group_head = req;
        return req;
    }
    nfs_page* head = last->group_head;
    WARN_ON_ONCE(last->next_in_group != head);
    WARN_ON_ONCE(!test_bit(REQ_GROUP_LOCK, &head->req_flags));
    req->group_head = head;
    req->next_in_group = last->next_in_group;
    last->next_in_group = req;
    atomic_inc(&head->refcount);
    if (test_bit(REQ_HOLDS_INODE, &head->req_flags)) {
        set_bit(REQ_HOLDS_INODE, &req->req_flags);
        atomic_inc(&req->refcount);
        inode* i = ctx->opened_dentry->d_inode;
        spin_lock(&i->i_lock);
        NFS_I(i)->page_request_count++;
        spin_unlock(&i->i_lock);
    }
    return req;
}

bool sync_on_bit_locked(nfs_page* req, unsigned bit) {
    WARN_ON_ONCE(test_and_set_bit(bit, &req->req_flags));
    for (nfs_page* t = req->next_in_group; t != req; t = t->next_in_group)
        if (!test_bit(bit, &t->req_flags)) return false;
    nfs_page* t = req;
    do {
        clear_bit(bit, &t->req_flags);
        t = t->next_in_group;
    } while (t != req);
    return true;
}

}  // namespace

int nfs_init_nfspagecache() {
    nfs_page_cachep = kmem_cache_create("nfs_page", sizeof(nfs_page), 0, SLAB_HWCACHE_ALIGN, nullptr);
    return nfs_page_cachep ? 0 : -ENOMEM;
}

int nfsiod_start() {
    nfsiod_workqueue = alloc_workqueue("nfsiod", WQ_MEM_RECLAIM, 0);
    return nfsiod_workqueue ? 0 : -ENOMEM;
}

nfs_page* nfs_create_request(nfs_open_context* ctx, page* p, nfs_page* last, u32 offset, u32 count) {
    if (test_bit(CTX_BAD, &ctx->flag_bits)) return static_cast<nfs_page*>(ERR_PTR(-EBADF));
    nfs_lock_context* l = nfs_get_lock_context(ctx);
    if (IS_ERR(l)) return reinterpret_cast<nfs_page*>(l);
    nfs_page* req = make_request(ctx, l, p, last, offset, count);
    if (IS_ERR(req)) nfs_put_lock_context(l);
    return req;
}

bool nfs_lock_request(nfs_page* r) { return !test_and_set_bit(REQ_LOCKED, &r->req_flags); }

void nfs_unlock_request(nfs_page* r) {
    if (!test_bit(REQ_LOCKED, &r->req_flags)) {
        pr_err("NFS: Invalid unlock attempted\n");
        BUG();
    }
    smp_mb__before_atomic();
    clear_bit(REQ_LOCKED, &r->req_flags);
    smp_mb__after_atomic();
    wake_up_bit(&r->req_flags, REQ_LOCKED);
}

void nfs_unlock_and_release_request(nfs_page* r) {
    nfs_unlock_request(r);
    nfs_release_request(r);
}

int nfs_wait_on_request(nfs_page* r) {
    if (!test_bit(REQ_LOCKED, &r->req_flags)) return 0;
    // Whoever holds it is moving the request to or from the server.
    return out_of_line_wait_on_bit(&r->req_flags, REQ_LOCKED, bit_wait_io, TASK_UNINTERRUPTIBLE);
}

int nfs_page_group_lock(nfs_page* r, bool nonblock) {
    nfs_page* head = r->group_head;
    WARN_ON_ONCE(head != head->group_head);
    if (!test_and_set_bit(REQ_GROUP_LOCK, &head->req_flags)) return 0;
    if (nonblock) return -EAGAIN;
    return out_of_line_wait_on_bit_lock(&head->req_flags, REQ_GROUP_LOCK, wait_io, TASK_UNINTERRUPTIBLE);
}

void nfs_page_group_unlock(nfs_page* r) {
    nfs_page* head = r->group_head;
    smp_mb__before_atomic();
    clear_bit(REQ_GROUP_LOCK, &head->req_flags);
    smp_mb__after_atomic();
    wake_up_bit(&head->req_flags, REQ_GROUP_LOCK);
}

void nfs_page_group_lock_wait(nfs_page* r) {
    ignore_result(out_of_line_wait_on_bit(&r->group_head->req_flags, REQ_GROUP_LOCK, wait_io, TASK_UNINTERRUPTIBLE));
}

bool nfs_page_group_sync_on_bit(nfs_page* r, unsigned bit) {
    ignore_result(nfs_page_group_lock(r, false));
    const bool last = sync_on_bit_locked(r, bit);
    nfs_page_group_unlock(r);
    return last;
}

void nfs_free_request(nfs_page* r) {
    WARN_ON_ONCE(r->next_in_group != r);
    WARN_ON_ONCE(r->req_flags & 0x7c0);
    if (r->pg) page_cache_release(r->pg);
    nfs_lock_context* l = r->lock_ctx;
    if (atomic_dec_and_test(&l->inflight_count)) {
        clear_bit(0, &l->inflight_flags);
        smp_mb__after_atomic();
        wake_up_bit(&l->inflight_flags, 0);
    }
    nfs_open_context* ctx = r->open_ctx;
    nfs_put_lock_context(l);
    put_nfs_open_context(ctx);
    kmem_cache_free(nfs_page_cachep, r);
}

// The last member of a page group to drop its last reference frees them all.
void nfs_release_request(nfs_page* r) {
    if (!atomic_dec_and_test(&r->refcount)) return;
    nfs_page* head = r->group_head;
    if (r != head) nfs_release_request(head);
    ignore_result(nfs_page_group_lock(r, false));
    const bool last = sync_on_bit_locked(r, REQ_SYNC_TEARDOWN);
    nfs_page_group_unlock(r);
    if (!last) return;
    nfs_page* t = r;
    do {
        nfs_page* next = t->next_in_group;
        t->next_in_group = t->group_head = t;
        nfs_free_request(t);
        t = next;
    } while (t != r);
}

// ---- descriptors ----

void nfs_pageio_init(nfs_pageio* d, inode* i, const nfs_pageio_ops* ops, const nfs_pgio_completion_ops* cops,
                     const nfs_rw_ops* rw, u32 bsize, int io_flags) {
    d->more_io = false;
    d->ino = i;
    d->ops = ops;
    d->rw_ops = rw;
    d->io_flags = io_flags;
    d->error = 0;
    d->completion_ops = cops;
    d->direct_req = nullptr;
    d->block_size = bsize;
    INIT_LIST_HEAD(&d->mirror.requests);
    d->mirror.bytes_issued = 0;
    d->mirror.queued_bytes = 0;
    d->mirror.first_base = 0;
    d->mirror.max_bytes = bsize;
    d->pg_lseg = nullptr;
    d->recoalesce = false;
}

namespace {

bool same_lock_owner(const nfs_page* a, const nfs_page* b) {
    return a->lock_ctx->owner_files == b->lock_ctx->owner_files && a->lock_ctx->owner_pid == b->lock_ctx->owner_pid;
}

// How many bytes of req may follow prev in one call (0: none).
u32 can_coalesce(nfs_pageio* d, nfs_page* prev, nfs_page* req) {
    if (prev) {
        if (prev->open_ctx->opener_cred != req->open_ctx->opener_cred ||
            prev->open_ctx->v4_state != req->open_ctx->v4_state)
            return 0;
        // Under byte-range locks each owner's I/O goes on its own.
        file_lock_ctx* flctx = d->ino->i_flctx;
        if (flctx && (!list_empty(&flctx->flc_posix) || !list_empty(&flctx->flc_flock)) &&
            !same_lock_owner(prev, req))
            return 0;
        if (req_offset(req) != req_offset(prev) + prev->length) return 0;
        if (req->pg == prev->pg) {
            if (req->mem_offset != prev->mem_offset + prev->length) return 0;
        } else if (req->mem_offset != 0 || prev->mem_offset + prev->length != PAGE_SIZE) {
            return 0;
        }
    }
    const u32 size = d->ops->pg_test(d, prev, req);
    WARN_ON_ONCE(size > req->length);
    return size;
}

bool do_add_request(nfs_pageio* d, nfs_page* req) {
    nfs_pageio_mirror* m = &d->mirror;
    nfs_page* prev = nullptr;
    if (m->queued_bytes) {
        prev = container_of(m->requests.prev, nfs_page, queue_link);
    } else {
        if (d->ops->pg_init) d->ops->pg_init(d, req);
        m->first_base = req->mem_offset;
    }
    const u32 size = can_coalesce(d, prev, req);
    if (!size) return false;
    if (size < req->length) req->length = size;
    list_move_tail(&req->queue_link, &m->requests);
    m->queued_bytes += req->length;
    return true;
}

// Requests handed back by a layout driver are queued afresh, through the
// descriptor's operations of now (the metadata server's), in calls of
// its size.
void do_recoalesce(nfs_pageio* d) {
    nfs_pageio_mirror* m = &d->mirror;
    while (d->recoalesce) {
        d->recoalesce = false;
        LIST_HEAD(head);
        list_splice_init(&m->requests, &head);
        m->queued_bytes = 0;
        m->first_base = 0;
        while (!list_empty(&head)) {
            nfs_page* req = container_of(head.next, nfs_page, queue_link);
            if (!nfs_pageio_add_request(d, req)) {
                // What is still here was never queued again.
                d->completion_ops->on_error(&head);
                return;
            }
            if (d->recoalesce) {
                // Declined again: what is left goes behind what came back.
                list_splice_tail_init(&head, &m->requests);
                break;
            }
        }
    }
}

void pageio_doio(nfs_pageio* d) {
    nfs_pageio_mirror* m = &d->mirror;
    if (!list_empty(&m->requests)) {
        const int st = d->ops->pg_doio(d);
        if (st < 0)
            d->error = st;
        else if (!d->recoalesce)
            m->bytes_issued += m->queued_bytes;
    }
    if (list_empty(&m->requests)) {
        m->queued_bytes = 0;
        m->first_base = 0;
    }
    if (d->recoalesce) do_recoalesce(d);
}

// Sends all that is queued: requests a layout driver handed back are
// queued again by then, and go in a call of their own.
void pageio_flush(nfs_pageio* d) {
    do {
        pageio_doio(d);
    } while (d->error >= 0 && !list_empty(&d->mirror.requests));
}

}  // namespace

// Queues req, split into page-group members wherever a call boundary
// falls inside its range; 0 when it (or a piece) could not be queued.
int nfs_pageio_add_request(nfs_pageio* d, nfs_page* req) {
    ignore_result(nfs_page_group_lock(req, false));
    nfs_page* sub = req;
    u32 left = req->length;
    u64 pos = req_offset(req);
    u32 base = req->mem_offset;
    const u64 page_start = static_cast<u64>(req->file_index) << PAGE_SHIFT;
    while (left > 0) {
        if (!do_add_request(d, sub)) {
            nfs_page_group_unlock(req);
            d->more_io = true;
            pageio_doio(d);
            if (d->error < 0) return 0;
            ignore_result(nfs_page_group_lock(req, false));
            continue;
        }
        WARN_ON_ONCE(sub->length > left || !sub->length);
        left -= sub->length;
        pos += sub->length;
        base += sub->length;
        if (!left) break;
        if (test_bit(CTX_BAD, &req->open_ctx->flag_bits)) {
            d->error = -EBADF;
            nfs_page_group_unlock(req);
            return 0;
        }
        // The next piece keeps the request's owner, whoever sends it.
        atomic_inc(&req->lock_ctx->refcount);
        nfs_page* next = make_request(req->open_ctx, req->lock_ctx, req->pg, sub, base, left);
        if (IS_ERR(next)) {
            nfs_put_lock_context(req->lock_ctx);
            d->error = static_cast<int>(PTR_ERR(next));
            nfs_page_group_unlock(req);
            return 0;
        }
        ignore_result(nfs_lock_request(next));
        next->file_offset = static_cast<u32>(pos - page_start);
        next->file_index = req->file_index;
        sub = next;
    }
    nfs_page_group_unlock(req);
    return 1;
}

void nfs_pageio_complete(nfs_pageio* d) {
    pageio_flush(d);
    if (d->ops->pg_cleanup) d->ops->pg_cleanup(d);
}

// Consecutive pages share calls; a gap sends what is queued.
void nfs_pageio_cond_complete(nfs_pageio* d, unsigned long index) {
    nfs_pageio_mirror* m = &d->mirror;
    if (list_empty(&m->requests)) return;
    nfs_page* last = container_of(m->requests.prev, nfs_page, queue_link);
    if (last->file_index + 1UL != index) pageio_flush(d);
}

void nfs_set_pgio_error(nfs_pgio_header* h, int error, u64 pos) {
    spin_lock(&h->lock);
    if (pos < h->io_start + h->good_bytes) {
        set_bit(HDR_FAILED, &h->hdr_flags);
        clear_bit(HDR_AT_EOF, &h->hdr_flags);
        h->good_bytes = static_cast<unsigned long>(pos - h->io_start);
        h->error = error;
    }
    spin_unlock(&h->lock);
}

nfs_pgio_header* nfs_pgio_header_alloc(const nfs_rw_ops* ops) {
    nfs_pgio_header* h = ops->hdr_alloc();
    if (!h) return nullptr;
    INIT_LIST_HEAD(&h->requests);
    spin_lock_init(&h->lock);
    h->rw_ops = ops;
    return h;
}
EXPORT_SYMBOL(nfs_pgio_header_alloc);

void nfs_pgio_header_free(nfs_pgio_header* h) { h->rw_ops->hdr_free(h); }
EXPORT_SYMBOL(nfs_pgio_header_free);

namespace {

// KEEP_LSEG: the caller puts the segment itself, later.
void pgio_data_destroy(nfs_pgio_header* h, bool keep_lseg = false) {
    // The version's state first: a data server's call names its segment.
    const nfs_rpc_ops* ops = NFS_PROTO(h->ino);
    if (ops->pgio_release)
        ops->pgio_release(h);
    else
        kfree(h->proto_call);
    h->proto_call = nullptr;
    if (!keep_lseg) {
        pnfs_put_lseg(h->args.lseg);
        h->args.lseg = nullptr;
    }
    if (h->args.lock_ctx) nfs_put_lock_context(h->args.lock_ctx);
    h->args.lock_ctx = nullptr;
    if (h->ctx) put_nfs_open_context(h->ctx);
    h->ctx = nullptr;
    if (h->page_vec != h->inline_pages) kfree(h->page_vec);
    h->page_vec = nullptr;
}

void pgio_prepare(rpc_task* task, void* data) {
    auto* h = static_cast<nfs_pgio_header*>(data);
    const nfs_rpc_ops* ops = NFS_PROTO(h->ino);
    if (ops->pgio_rpc_prepare && ops->pgio_rpc_prepare(task, h)) return;
    rpc_call_start(task);
}

void pgio_result(rpc_task* task, void* data) {
    auto* h = static_cast<nfs_pgio_header*>(data);
    if (h->rw_ops->call_done(task, h, h->ino)) return;
    if (task->status < 0)
        nfs_set_pgio_error(h, task->status, h->args.offset);
    else
        h->rw_ops->call_result(task, h);
}

// A call a data server failed goes again, once, through the metadata
// server: its requests are coalesced into new calls there (stable
// writes), and the header completes with none.
void resend_to_mds(nfs_pgio_header* h) {
    const bool write = h->rw_ops->io_mode == 2;
    nfs_server* s = NFS_SERVER(h->ino);
    nfs_pageio d;
    nfs_pageio_init(&d, h->ino, &nfs_pgio_rw_ops, h->completion_ops, h->rw_ops, write ? s->wsize : s->rsize,
                    write ? IO_STABLE : 0);
    d.direct_req = h->direct_req;
    LIST_HEAD(head);
    list_splice_init(&h->requests, &head);
    while (!list_empty(&head) && !d.error) {
        nfs_page* req = container_of(head.next, nfs_page, queue_link);
        if (!nfs_pageio_add_request(&d, req)) break;
    }
    nfs_pageio_complete(&d);
    if (!list_empty(&head)) h->completion_ops->on_error(&head);
    set_bit(HDR_NOT_SENT, &h->hdr_flags);
}

void pgio_release(void* data) {
    auto* h = static_cast<nfs_pgio_header*>(data);
    if (test_bit(HDR_RESEND_MDS, &h->hdr_flags)) resend_to_mds(h);
    // The segment outlives the completion: unstable writes to a data
    // server wait in its commit bucket under it.
    pnfs_layout_segment* seg = h->args.lseg;
    pgio_data_destroy(h, true);
    h->completion_ops->on_complete(h);
    pnfs_put_lseg(seg);
}

const rpc_call_ops nfs_pgio_common_ops = {
    .prepare = pgio_prepare,
    .call_done = pgio_result,
    .count_stats = nullptr,
    .release = pgio_release,
};

// Versions without asynchronous page I/O run their synchronous slot here,
// through the same reply handling: a restart is one more round.
int run_sync(nfs_pgio_header* h) {
    const nfs_rpc_ops* ops = NFS_PROTO(h->ino);
    int st;
    do {
        memset(&h->task, 0, sizeof(h->task));
        const int n = h->rw_ops->io_mode == 1 ? ops->read(h->ino, &h->args, &h->res)
                                              : ops->write(h->ino, &h->args, &h->res);
        st = h->task.status = n < 0 ? n : 0;
        pgio_result(&h->task, h);
    } while (h->task.next_action && h->task.status >= 0);
    pgio_release(h);
    return st;
}

}  // namespace

rpc_task_params nfs_async_task_params(rpc_task* task, rpc_clnt* clnt, rpc_message* msg, const rpc_call_ops* ops,
                                      void* data, u16 flags) {
    rpc_task_params p = {};
    p.task = task;
    p.client = clnt;
    p.message = msg;
    p.call_ops = ops;
    p.call_data = data;
    p.release_wq = nfsiod_workqueue;
    p.flags = TF_ASYNC | flags;
    return p;
}

int nfs_initiate_pgio(rpc_clnt* clnt, nfs_pgio_header* h, rpc_cred* cred, int how, u16 flags) {
    if (!(h->rw_ops->io_mode == 1 ? NFS_PROTO(h->ino)->read_setup : NFS_PROTO(h->ino)->write_setup)) {
        const int st = run_sync(h);
        return (how & IO_SYNC) ? st : 0;
    }
    rpc_message msg = {nullptr, &h->args, &h->res, cred};
    rpc_task_params p = nfs_async_task_params(&h->task, clnt, &msg, &nfs_pgio_common_ops, h, flags);
    h->rw_ops->call_setup(h, &msg, &p, how);
    rpc_task* task = rpc_run_task(&p);
    if (IS_ERR(task)) return static_cast<int>(PTR_ERR(task));
    int st = 0;
    if (how & IO_SYNC) {
        st = rpc_wait_for_completion_task(task);
        if (!st) st = task->status;
    }
    rpc_put_task(task);
    return st;
}
EXPORT_SYMBOL(nfs_initiate_pgio);

namespace {

// Fails a header before any call exists: its requests go back to the
// queue, which the completion's error slot disposes of.
int fail_header(nfs_pageio* d, nfs_pgio_header* h) {
    set_bit(HDR_NOT_SENT, &h->hdr_flags);
    pgio_data_destroy(h);
    list_splice_init(&h->requests, &d->mirror.requests);
    h->completion_ops->on_complete(h);
    d->completion_ops->on_error(&d->mirror.requests);
    return -ENOMEM;
}

int generic_pgio(nfs_pageio* d, nfs_pgio_header* h) {
    nfs_pageio_mirror* m = &d->mirror;
    const u32 count = (m->first_base + m->queued_bytes + PAGE_SIZE - 1) >> PAGE_SHIFT;
    h->page_vec = count <= HDR_INLINE_PAGES ? h->inline_pages
                                           : static_cast<page**>(kzalloc(count * sizeof(page*), GFP_NOIO));
    h->page_count = count;
    if (!h->page_vec) return fail_header(d, h);
    u32 used = 0;
    page* last = nullptr;
    while (!list_empty(&m->requests)) {
        nfs_page* req = container_of(m->requests.next, nfs_page, queue_link);
        if (req->pg != last) {
            if (used == count) break;
            h->page_vec[used++] = last = req->pg;
        }
        list_move_tail(&req->queue_link, &h->requests);
    }
    if (used != count || !list_empty(&m->requests)) {
        WARN_ON_ONCE(1);
        return fail_header(d, h);
    }
    // What already waits for a COMMIT in the scope these writes join (the
    // inode's, or the direct request's).
    nfs_commit_scope scope;
    nfs_init_cinfo(&scope, d->ino, d->direct_req);
    const unsigned long waiting = read_once(scope.queue->waiting_count);
    if ((d->io_flags & IO_STABLE_IF_SINGLE) && (d->more_io || waiting)) d->io_flags &= ~IO_STABLE_IF_SINGLE;
    nfs_page* first = h->first_req;
    h->server_offset = req_offset(first);
    h->args = {NFS_FH(d->ino), req_offset(first), m->queued_bytes, first->mem_offset, h->page_vec, 0};
    if ((d->io_flags & IO_STABLE) || ((d->io_flags & IO_STABLE_IF_SINGLE) && !waiting)) h->args.stable = 2;
    h->ctx = get_nfs_open_context(first->open_ctx);
    h->args.ctx = h->ctx;
    // Under byte-range locks the call goes under its lock owner's stateid;
    // requests of other owners never share it then (can_coalesce).
    h->args.lock_ctx = first->lock_ctx;
    atomic_inc(&first->lock_ctx->refcount);
    // The call goes through the descriptor's layout segment, if it has one.
    if (d->pg_lseg) pnfs_get_lseg(d->pg_lseg);
    h->args.lseg = d->pg_lseg;
    nfs_fattr_init(&h->attrs);
    h->res = {&h->attrs, m->queued_bytes, 0, false, 0, {}};
    return 0;
}

}  // namespace

nfs_pgio_header* nfs_pgio_build(nfs_pageio* d) {
    nfs_pageio_mirror* m = &d->mirror;
    nfs_pgio_header* h = nfs_pgio_header_alloc(d->rw_ops);
    if (!h) {
        d->completion_ops->on_error(&m->requests);
        return nullptr;
    }
    nfs_page* first = container_of(m->requests.next, nfs_page, queue_link);
    h->first_req = first;
    h->ino = d->ino;
    h->cred = first->open_ctx->opener_cred;
    h->io_start = req_offset(first);
    h->good_bytes = m->queued_bytes;
    h->direct_req = d->direct_req;
    h->completion_ops = d->completion_ops;
    h->release = nfs_pgio_header_free;
    if (h->completion_ops->on_header_init) h->completion_ops->on_header_init(h);
    return generic_pgio(d, h) ? nullptr : h;
}

int nfs_generic_pg_pgios(nfs_pageio* d) {
    nfs_pgio_header* h = nfs_pgio_build(d);
    if (!h) return -ENOMEM;
    return nfs_initiate_pgio(NFS_CLIENT(d->ino), h, h->cred, d->io_flags);
}

void nfs_pageio_requeue(nfs_pageio* d, nfs_pgio_header* h) {
    list_splice_init(&h->requests, &d->mirror.requests);
    d->recoalesce = true;
    set_bit(HDR_NOT_SENT, &h->hdr_flags);
    pgio_data_destroy(h);
    h->completion_ops->on_complete(h);
}

u32 nfs_generic_pg_test(nfs_pageio* d, nfs_page*, nfs_page* req) {
    nfs_pageio_mirror* m = &d->mirror;
    if (m->queued_bytes > m->max_bytes) {
        WARN_ON_ONCE(1);
        return 0;
    }
    if (m->queued_bytes + req->length >= PGIO_CEILING) return 0;
    return min(m->max_bytes - m->queued_bytes, req->length);
}
EXPORT_SYMBOL(nfs_generic_pg_test);

// Continues a short transfer where the server stopped.
void nfs_pgio_advance(nfs_pgio_header* h, u32 done) {
    rw_call_args* a = &h->args;
    h->server_offset += done;
    a->offset += done;
    a->count -= done;
    const u32 base = a->pgbase + done;
    a->pages += base >> PAGE_SHIFT;
    a->pgbase = base & ~PAGE_MASK;
}

// Sends the call again from its prepare step (unless it is being killed).
void nfs_pgio_restart(rpc_task* task) {
    if (!task->client) {
        task->next_action = call_start;  // a synchronous round: see run_sync
        return;
    }
    ignore_result(rpc_restart_call_prepare(task));
}

const nfs_pageio_ops nfs_pgio_rw_ops = {
    .pg_init = nullptr,
    .pg_test = nfs_generic_pg_test,
    .pg_doio = nfs_generic_pg_pgios,
    .pg_cleanup = nullptr,
};

}  // namespace nfs
