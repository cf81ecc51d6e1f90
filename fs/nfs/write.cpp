// Buffered writing: writeback turns each dirty page into a locked write
// request, consecutive pages share asynchronous WRITEs of up to wsize,
// and the completion either finishes a request, keeps it for COMMIT (the
// server wrote it unstably) or records the failure in its open context.
// COMMIT compares the write verifiers: a mismatch dirties the page again.
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/blkqueue.h>
#include <ulvek/int_sqrt.h>
#include <ulvek/jiffies.h>
#include <ulvek/mm.h>
#include <ulvek/netfs_pages.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/writeback.h>

#include "internal.h"

namespace nfs {

int nfs_congestion_kb;

namespace {

kmem_cache* nfs_wdata_cachep;
unsigned long zero_write_warned;  // jiffies of the next "wrote zero bytes" notice

long congestion_on() { return nfs_congestion_kb >> 2; }
long congestion_off() { return (nfs_congestion_kb >> 2) - (nfs_congestion_kb >> 4); }

void set_writeback(nfs_server* s, page* p) {
    WARN_ON_ONCE(__test_set_page_writeback(p, false));
    if (atomic_inc_return(&s->writeback_pages) > congestion_on()) set_bdi_congested(&s->bdi, BLK_RW_ASYNC);
}

void end_page_writeback_req(nfs_page* req) {
    if (!nfs_page_group_sync_on_bit(req, REQ_SYNC_WB_END)) return;
    inode* i = req->open_ctx->opened_dentry->d_inode;
    nfs_server* s = NFS_SERVER(i);
    end_page_writeback(req->pg);
    if (atomic_dec_return(&s->writeback_pages) < congestion_off()) clear_bdi_congested(&s->bdi, BLK_RW_ASYNC);
}

// The request no longer stands for data the inode must still send.
void inode_remove_request(nfs_page* req) {
    inode* i = req->open_ctx->opened_dentry->d_inode;
    if (!test_and_clear_bit(REQ_HOLDS_INODE, &req->req_flags)) return;
    spin_lock(&i->i_lock);
    NFS_I(i)->page_request_count--;
    spin_unlock(&i->i_lock);
    nfs_release_request(req);
}

void inode_add_request(nfs_page* req) {
    inode* i = req->open_ctx->opened_dentry->d_inode;
    set_bit(REQ_HOLDS_INODE, &req->req_flags);
    atomic_inc(&req->refcount);
    spin_lock(&i->i_lock);
    NFS_I(i)->page_request_count++;
    spin_unlock(&i->i_lock);
}

void mark_request_commit(nfs_page* req, const write_verifier* verf) {
    inode* i = req->open_ctx->opened_dentry->d_inode;
    req->write_cookie = *verf;
    spin_lock(&i->i_lock);
    set_bit(REQ_ON_COMMIT_LIST, &req->req_flags);
    list_add_tail(&req->queue_link, &NFS_I(i)->commit_pages);
    NFS_I(i)->ncommit++;
    spin_unlock(&i->i_lock);
}

// A request that did not reach the server goes back to a dirty page.
void redirty_request(nfs_page* req) {
    ignore_result(__set_page_dirty_nobuffers(req->pg));
    inode_remove_request(req);
    nfs_unlock_request(req);
    end_page_writeback_req(req);
    nfs_release_request(req);
}

void async_write_error(list_link* head) {
    while (!list_empty(head)) {
        nfs_page* req = container_of(head->next, nfs_page, queue_link);
        list_del_init(&req->queue_link);
        redirty_request(req);
    }
}

void set_ctx_error(nfs_open_context* ctx, int error) {
    ctx->async_error = error;
    smp_wmb();
    set_bit(CTX_WRITE_ERROR, &ctx->flag_bits);
}

void write_completion(nfs_pgio_header* h) {
    if (!test_bit(HDR_NOT_SENT, &h->hdr_flags)) {
        const bool failed = test_bit(HDR_FAILED, &h->hdr_flags);
        // DATA_SYNC leaves metadata unstable: it needs COMMIT as well.
        const bool unstable = h->res.committed != 2;
        unsigned long bytes = 0;
        while (!list_empty(&h->requests)) {
            nfs_page* req = container_of(h->requests.next, nfs_page, queue_link);
            list_del_init(&req->queue_link);
            bytes += req->length;
            if (failed && h->good_bytes < bytes) {
                nfs_zap_mapping(h->ino, h->ino->i_mapping);
                set_ctx_error(req->open_ctx, h->error);
                SetPageFlag(req->pg, PG_error);
                mapping_set_error(h->ino->i_mapping, h->error);
                inode_remove_request(req);
            } else if (unstable) {
                mark_request_commit(req, &h->res.verf);
            } else {
                inode_remove_request(req);
            }
            nfs_unlock_request(req);
            end_page_writeback_req(req);
            nfs_release_request(req);
        }
    }
    h->release(h);
}

const nfs_pgio_completion_ops nfs_async_write_completion_ops = {
    .on_error = async_write_error,
    .on_complete = write_completion,
};

nfs_pgio_header* writehdr_alloc() {
    return static_cast<nfs_pgio_header*>(kmem_cache_zalloc(nfs_wdata_cachep, GFP_NOIO));
}
void writehdr_free(nfs_pgio_header* h) { kmem_cache_free(nfs_wdata_cachep, h); }

int writeback_done(rpc_task* task, nfs_pgio_header* h, inode* i) {
    const nfs_rpc_ops* ops = NFS_PROTO(i);
    if (ops->write_done) {
        const int st = ops->write_done(task, h);
        if (st) return st;
    }
    nfs_add_bytes(NFS_SERVER(i), BY_SERVER_WRITE, h->res.count);
    // The server clears set-id bits on a write.
    if (S_ISREG(i->i_mode) && ((i->i_mode & S_ISUID) || (i->i_mode & (S_ISGID | S_IXGRP)) == (S_ISGID | S_IXGRP)))
        nfs_set_cache_invalid(i, STALE_ATTRS | STALE_ACCESS);
    return 0;
}

void writeback_result(rpc_task* task, nfs_pgio_header* h) {
    rw_call_args* a = &h->args;
    rw_call_res* r = &h->res;
    if (r->count > a->count) {
        nfs_set_pgio_error(h, -EIO, a->offset);
        task->status = -EIO;
        return;
    }
    if (r->count == a->count) return;
    nfs_inc_stats(NFS_SERVER(h->ino), EV_SHORT_WRITE);
    if (r->count == 0) {
        if (time_before(zero_write_warned, jiffies)) {
            pr_warn("NFS: Server wrote zero bytes, expected %u.\n", a->count);
            zero_write_warned = jiffies + 300 * HZ;
        }
        nfs_set_pgio_error(h, -EIO, a->offset);
        task->status = -EIO;
        return;
    }
    if (r->committed != 0)
        nfs_pgio_advance(h, r->count);
    else
        a->stable = 2;  // an unstable part-write goes again whole, stably
    nfs_pgio_restart(task);
}

void initiate_write(nfs_pgio_header* h, rpc_message* msg, rpc_task_params* p, int how) {
    const int prio = how & (IO_LOW_PRIORITY | IO_HIGH_PRIORITY);
    p->priority = static_cast<s8>(prio == IO_LOW_PRIORITY ? -1 : prio == IO_HIGH_PRIORITY ? 1 : 0);
    NFS_PROTO(h->ino)->write_setup(h, msg);
}

int wb_priority(const wb_control* wbc) {
    if (wbc->flags & WBC_FROM_RECLAIM) return IO_HIGH_PRIORITY | IO_STABLE;
    int how = 0;
    if (wbc->sync_mode == SYNC_WAIT_ALL) how = IO_STABLE_IF_SINGLE;
    if (wbc->flags & (WBC_PERIODIC | WBC_BACKGROUND)) how |= IO_LOW_PRIORITY;
    return how;
}

// A writable open of the file for writeback to send under: the newest,
// else one made on any of the inode's names.
nfs_open_context* write_context(inode* i) {
    nfs_open_context* ctx = nfs_find_open_context(i, nullptr, FMODE_READ | FMODE_WRITE);
    if (!ctx) ctx = nfs_find_open_context(i, nullptr, FMODE_WRITE);
    if (ctx) return ctx;
    dentry* d = d_find_alias(i);
    if (!d) return nullptr;
    ctx = alloc_nfs_open_context(d, FMODE_WRITE);
    dput(d);
    return IS_ERR(ctx) ? nullptr : ctx;
}

struct writeback_desc {
    nfs_pageio pgio;
    nfs_open_context* ctx;
};

// One locked page whose dirty bit writeback cleared; unlocks it.
int do_writepage(page* p, wb_control*, void* data) {
    auto* wd = static_cast<writeback_desc*>(data);
    nfs_pageio* d = &wd->pgio;
    inode* i = d->ino;
    nfs_server* s = NFS_SERVER(i);
    nfs_inc_stats(s, EV_VFS_WRITEPAGE);
    nfs_add_bytes(s, BY_WRITE_PAGES, 1);
    nfs_pageio_cond_complete(d, p->index);
    const loff_t size = i_size_read(i);
    const loff_t start = static_cast<loff_t>(p->index) << PAGE_SHIFT;
    if (start >= size) {
        unlock_page(p);
        return 0;
    }
    const u32 len = size - start >= static_cast<loff_t>(PAGE_SIZE) ? PAGE_SIZE : static_cast<u32>(size - start);
    if (!wd->ctx) wd->ctx = write_context(i);
    nfs_page* req = wd->ctx ? nfs_create_request(wd->ctx, p, nullptr, 0, len)
                            : static_cast<nfs_page*>(ERR_PTR(-EBADF));
    if (IS_ERR(req)) {
        ignore_result(__set_page_dirty_nobuffers(p));
        unlock_page(p);
        return static_cast<int>(PTR_ERR(req));
    }
    ignore_result(nfs_lock_request(req));
    inode_add_request(req);
    set_writeback(s, p);
    int err = 0;
    if (!nfs_pageio_add_request(d, req)) {
        if (list_empty(&req->queue_link)) redirty_request(req);
        err = d->error == -EAGAIN ? 0 : d->error;
    }
    unlock_page(p);
    return err;
}

}  // namespace

const nfs_rw_ops nfs_rw_write_ops = {
    .io_mode = 2,
    .hdr_alloc = writehdr_alloc,
    .hdr_free = writehdr_free,
    .call_done = writeback_done,
    .call_result = writeback_result,
    .call_setup = initiate_write,
};

int nfs_init_writepagecache() {
    nfs_wdata_cachep = kmem_cache_create("nfs_write_data", sizeof(nfs_pgio_header), 0, SLAB_HWCACHE_ALIGN, nullptr);
    return nfs_wdata_cachep ? 0 : -ENOMEM;
}

// Writeback throttles writers once this much is in flight on a mount.
void nfs_init_congestion() {
    long kb = 64 * static_cast<long>(int_sqrt(totalram_pages));
    nfs_congestion_kb = static_cast<int>(kb > 256 * 1024 ? 256 * 1024 : kb);
}

void nfs_pageio_init_write(nfs_pageio* d, inode* i, int how, const nfs_pgio_completion_ops* cops) {
    nfs_pageio_init(d, i, &nfs_pgio_rw_ops, cops, &nfs_rw_write_ops, NFS_SERVER(i)->wsize, how);
}

int nfs_ctx_write_error(nfs_open_context* ctx) {
    if (!ctx || !test_and_clear_bit(CTX_WRITE_ERROR, &ctx->flag_bits)) return 0;
    smp_rmb();
    return ctx->async_error;
}

namespace {

int writepages_with(address_space* mapping, wb_control* wbc, int how) {
    inode* i = mapping->host;
    auto* wd = static_cast<writeback_desc*>(kmalloc(sizeof(writeback_desc), GFP_NOFS));
    if (!wd) return -ENOMEM;
    // Without COMMIT every WRITE must be stable; pages written again after
    // a lost verifier go out stable too.
    if (IS_SYNC(i) || test_bit(NI_COMMITTING, &NFS_I(i)->state_bits)) how |= IO_STABLE;
    nfs_pageio_init_write(&wd->pgio, i, how, &nfs_async_write_completion_ops);
    wd->ctx = nullptr;
    const int err = write_cache_pages(mapping, wbc, do_writepage, wd);
    nfs_pageio_complete(&wd->pgio);
    const int perr = wd->pgio.error;
    if (wd->ctx) put_nfs_open_context(wd->ctx);
    kfree(wd);
    if (err < 0) return err;
    return perr < 0 && perr != -EAGAIN ? perr : 0;
}

int read_one_page(void* data, page* p) { return nfs_read_page_sync(static_cast<file*>(data), p); }

int writepage_with(page* p, wb_control* wbc, int how) {
    // The page comes locked with its dirty bit cleared for I/O.
    inode* i = static_cast<address_space*>(p->mapping)->host;
    writeback_desc wd;
    nfs_pageio_init_write(&wd.pgio, i, how | (IS_SYNC(i) ? IO_STABLE : 0), &nfs_async_write_completion_ops);
    wd.ctx = nullptr;
    int err = do_writepage(p, wbc, &wd);
    nfs_pageio_complete(&wd.pgio);
    if (wd.ctx) put_nfs_open_context(wd.ctx);
    if (!err && wd.pgio.error < 0) err = wd.pgio.error;
    return err;
}

}  // namespace

int nfs_writepages(address_space* mapping, wb_control* wbc) {
    inode* i = mapping->host;
    nfs_inode* ni = NFS_I(i);
    int err = out_of_line_wait_on_bit_lock(&ni->state_bits, NI_FLUSHING, nfs_wait_bit_killable, TASK_KILLABLE);
    if (err) return err;
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_WRITEPAGES);
    err = writepages_with(mapping, wbc, wb_priority(wbc));
    smp_mb__before_atomic();
    clear_bit(NI_FLUSHING, &ni->state_bits);
    smp_mb__after_atomic();
    wake_up_bit(&ni->state_bits, NI_FLUSHING);
    return err;
}

int nfs_writepage(page* p, wb_control* wbc) { return writepage_with(p, wbc, wb_priority(wbc)); }

int nfs_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep, void**) {
    return netfs_write_begin(mapping, pos, len, flags, pagep, read_one_page, f);
}

int nfs_write_end(file*, address_space* mapping, loff_t pos, unsigned, unsigned copied, page* p, void*) {
    nfs_server* server = NFS_SERVER(mapping->host);
    if (netfs_write_end(mapping, pos, copied, p)) nfs_inc_stats(server, EV_EXTEND_WRITE);
    nfs_inc_stats(server, EV_VFS_UPDATEPAGE);
    return static_cast<int>(copied);
}

// A dirty page about to be dropped (its dirty bit already cleared) is
// written stably first, and comes back locked.
int nfs_launder_page(page* p) {
    wb_control wbc = {};
    wbc.sync_mode = SYNC_WAIT_ALL;
    wbc.to_write = 1;
    const int err = writepage_with(p, &wbc, IO_STABLE);
    lock_page(p);
    wait_on_page_writeback(p);
    return err;
}

// Sends COMMIT for everything written unstably. Pages whose WRITE went
// under another verifier than the COMMIT's (the server restarted between
// them) are dirtied again; 1 then asks the caller to write them again.
int nfs_commit_inode(inode* i) {
    nfs_inode* ni = NFS_I(i);
    if (!NFS_PROTO(i)->commit) return 0;
    mutex_lock(&ni->commit_mutex);
    list_link todo;
    INIT_LIST_HEAD(&todo);
    spin_lock(&i->i_lock);
    list_splice_init(&ni->commit_pages, &todo);
    ni->ncommit = 0;
    spin_unlock(&i->i_lock);
    int ret = 0;
    if (!list_empty(&todo)) {
        nfs_fattr* f = nfs_alloc_fattr();
        commit_call_args a = {NFS_FH(i), 0, 0};
        commit_call_res r = {f, 0, {}};
        const int st = f ? NFS_PROTO(i)->commit(i, &a, &r) : -ENOMEM;
        nfs_free_fattr(f);
        while (!list_empty(&todo)) {
            nfs_page* req = container_of(todo.next, nfs_page, queue_link);
            list_del_init(&req->queue_link);
            clear_bit(REQ_ON_COMMIT_LIST, &req->req_flags);
            if (st < 0 || memcmp(req->write_cookie.data, r.verf.data, sizeof(r.verf.data))) {
                // Not durable: the page goes out again.
                page* p = req->pg;
                lock_page(p);
                if (p->mapping == i->i_mapping) ignore_result(set_page_dirty(p));
                unlock_page(p);
                if (ret == 0) ret = st < 0 ? st : 1;
            }
            inode_remove_request(req);
        }
    }
    mutex_unlock(&ni->commit_mutex);
    return ret;
}

void nfs_drop_commits(inode* i) {
    nfs_inode* ni = NFS_I(i);
    while (!list_empty(&ni->commit_pages)) {
        nfs_page* req = container_of(ni->commit_pages.next, nfs_page, queue_link);
        list_del_init(&req->queue_link);
        clear_bit(REQ_ON_COMMIT_LIST, &req->req_flags);
        inode_remove_request(req);
    }
    ni->ncommit = 0;
}

int nfs_wb_all(inode* i) {
    nfs_inode* ni = NFS_I(i);
    for (int round = 0; round < 4; round++) {
        int err = filemap_write_and_wait(i->i_mapping);
        if (err) return err;
        err = nfs_commit_inode(i);
        if (err <= 0) {
            clear_bit(NI_COMMITTING, &ni->state_bits);
            if (err == -EJUKEBOX || err == -ETIMEDOUT) continue;
            return err;
        }
        // Written again stably: nothing of it needs a later COMMIT.
        set_bit(NI_COMMITTING, &ni->state_bits);
    }
    clear_bit(NI_COMMITTING, &ni->state_bits);
    return -EIO;
}


}  // namespace nfs
