// Buffered writing: each write records the bytes it put into a page as
// the page's write request (one range per page, tied to the writer's open
// and lock owner); writeback gathers a page's requests, consecutive pages
// share asynchronous WRITEs of up to wsize, and the completion either
// finishes a request, keeps it for COMMIT (the server wrote it unstably)
// or records the failure in its open context. COMMIT compares the write
// verifiers: a mismatch dirties the page again.
#include <asm/cacheflush.h>
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/blkqueue.h>
#include <ulvek/int_sqrt.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/jiffies.h>
#include <ulvek/backing-dev.h>
#include <ulvek/mempool.h>
#include <ulvek/mm.h>
#include <ulvek/filelock.h>
#include <ulvek/fs.h>
#include <ulvek/pagemap.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/auth.h>
#include <ulvek/vmstat.h>
#include <ulvek/wait.h>
#include <ulvek/writeback.h>

#include <uapi/ulvek/fcntl.h>

#include "fscache.h"
#include "internal.h"
#include "pnfs.h"
#include <ulvek/export.h>

namespace nfs {

int nfs_congestion_kb;

namespace {

kmem_cache* nfs_wdata_cachep;
kmem_cache* nfs_cdata_cachep;
mempool* nfs_commit_mempool;
// Jiffies after which the next "wrote zero bytes" notice may go; the
// tick count starts at INITIAL_JIFFIES, so the first notice is not held
// back for the first minutes after boot.
constinit unsigned long zero_write_warned = INITIAL_JIFFIES;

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

inode* req_inode(const nfs_page* req) { return req->open_ctx->opened_dentry->d_inode; }

// The request no longer stands for data the inode must still send. The
// group's last member to get here takes the group off its page.
void nfs_inode_remove_request(nfs_page* req) {
    inode* i = req_inode(req);
    const bool last = nfs_page_group_sync_on_bit(req, REQ_SYNC_REMOVE);
    const bool counted = test_and_clear_bit(REQ_HOLDS_INODE, &req->req_flags);
    spin_lock(&i->i_lock);
    nfs_page* head = req->group_head;
    if (last && test_and_clear_bit(REQ_PAGE_LINKED, &head->req_flags)) {
        head->pg->private_ = 0;
        ClearPageFlag(head->pg, PG_private);
    }
    if (counted) NFS_I(i)->page_request_count--;
    spin_unlock(&i->i_lock);
    if (counted) nfs_release_request(req);
}

// A new, locked request becomes the page's: the page names it and the
// inode counts it until it is detached.
void inode_add_request(inode* i, nfs_page* req) {
    WARN_ON_ONCE(req->next_in_group != req);
    ignore_result(nfs_lock_request(req));
    const nfs_rpc_ops* ops = NFS_PROTO(i);
    const bool deleg_write = ops->have_delegation && ops->have_delegation(i, FMODE_WRITE);
    spin_lock(&i->i_lock);
    // Under a write delegation the server learns of our changes only when
    // they are sent: the first unsent write moves the change version on
    // here, so that the file reads as changed since the server last told.
    if (deleg_write && NFS_I(i)->page_request_count == 0) i->i_version++;
    set_bit(REQ_PAGE_LINKED, &req->req_flags);
    req->pg->private_ = reinterpret_cast<unsigned long>(req);
    SetPageFlag(req->pg, PG_private);
    NFS_I(i)->page_request_count++;
    WARN_ON_ONCE(test_and_set_bit(REQ_HOLDS_INODE, &req->req_flags));
    atomic_inc(&req->refcount);
    spin_unlock(&i->i_lock);
}

// Under the inode's lock: the head request of the page's group, referenced.
nfs_page* find_head_request_locked(page* p) {
    if (!PageFlag(p, PG_private)) return nullptr;
    auto* req = reinterpret_cast<nfs_page*>(p->private_);
    WARN_ON_ONCE(req->group_head != req);
    atomic_inc(&req->refcount);
    return req;
}

nfs_page* find_head_request(inode* i, page* p) {
    spin_lock(&i->i_lock);
    nfs_page* req = find_head_request_locked(p);
    spin_unlock(&i->i_lock);
    return req;
}

// Written unstably: the request waits for a COMMIT to whoever wrote it
// (the metadata server, or the data server of its bucket).
void mark_request_commit(nfs_page* req, nfs_pgio_header* h) {
    req->write_cookie = h->res.verf;
    nfs_commit_scope scope;
    nfs_init_cinfo(&scope, h->ino, nullptr);
    nfs_mark_request_commit(req, h->res.ds_commit ? h->args.lseg : nullptr, &scope, h->ds.index);
}

// The page no longer holds data only the server's memory has.
void nfs_clear_page_commit(nfs_page* req) {
    page* p = req->pg;
    mod_zone_page_state(page_zone(p), NR_UNSTABLE_NFS, -1);
    dec_bdi_stat(&NFS_SERVER(req->open_ctx->opened_dentry->d_inode)->bdi, BDI_RECLAIMABLE);
}

// A request that did not reach the server stays on its page, dirty again.
void redirty_request(nfs_page* req) {
    ignore_result(__set_page_dirty_nobuffers(req->pg));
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
        const bool unstable = nfs_write_needs_commit(h);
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
                nfs_inode_remove_request(req);
            } else if (unstable) {
                mark_request_commit(req, h);
            } else {
                nfs_inode_remove_request(req);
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
    NFS_PROTO(h->ino)->write_setup(h, msg, p);
}

int wb_priority(const wb_control* wbc) {
    if (wbc->flags & WBC_FROM_RECLAIM) return IO_HIGH_PRIORITY | IO_STABLE;
    int how = 0;
    if (wbc->sync_mode == SYNC_WAIT_ALL) how = IO_STABLE_IF_SINGLE;
    if (wbc->flags & (WBC_PERIODIC | WBC_BACKGROUND)) how |= IO_LOW_PRIORITY;
    return how;
}

// A writable open of the file for a dirty page that no write made a
// request for (a store through a shared mapping): the newest, else one
// made on any of the inode's names.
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

// Unlocks the members of a group from first up to (not including) stop.
void unlock_members(nfs_page* first, nfs_page* stop) {
    for (nfs_page* t = first; t != stop; t = t->next_in_group) nfs_unlock_request(t);
}

void clear_barriers(nfs_page* req) {
    for (unsigned bit = REQ_SYNC_TEARDOWN; bit <= REQ_SYNC_REMOVE; bit++) clear_bit(bit, &req->req_flags);
}

// Members cut off a joined head: each becomes a lone request and drops
// what it held as part of the group.
void destroy_cut_members(inode* i, nfs_page* head, nfs_page* sub) {
    while (sub) {
        nfs_page* next = sub->next_in_group;
        WARN_ON_ONCE(sub->group_head != head);
        sub->next_in_group = sub->group_head = sub;
        nfs_unlock_request(sub);
        // The teardown mark is one of the barriers: read it before they go.
        const bool torn_down = test_bit(REQ_SYNC_TEARDOWN, &sub->req_flags);
        clear_barriers(sub);
        if (torn_down) {
            // Its last reference went while the group lived on.
            WARN_ON_ONCE(test_bit(REQ_ON_COMMIT_LIST, &sub->req_flags));
            nfs_free_request(sub);
        } else {
            nfs_release_request(head);
            if (test_and_clear_bit(REQ_HOLDS_INODE, &sub->req_flags)) {
                spin_lock(&i->i_lock);
                NFS_I(i)->page_request_count--;
                spin_unlock(&i->i_lock);
                nfs_release_request(sub);
            } else {
                WARN_ON_ONCE(1);
            }
        }
        sub = next;
    }
}

// Gathers the page's requests into its head, locked and referenced: the
// pieces that earlier calls split off are joined back into one range.
// Null when the page has no request; -EAGAIN when nonblocking and busy.
nfs_page* lock_and_join_requests(inode* i, page* p, bool nonblock) {
    for (;;) {
        spin_lock(&i->i_lock);
        nfs_page* head = find_head_request_locked(p);
        if (!head) {
            spin_unlock(&i->i_lock);
            return nullptr;
        }
        if (nfs_page_group_lock(head, true) < 0) {
            spin_unlock(&i->i_lock);
            if (!nonblock) nfs_page_group_lock_wait(head);
            nfs_release_request(head);
            if (nonblock) return static_cast<nfs_page*>(ERR_PTR(-EAGAIN));
            continue;
        }
        u32 total = 0;
        nfs_page* busy = nullptr;
        nfs_page* sub = head;
        do {
            if (sub->file_offset == head->file_offset + total) {
                total += sub->length;
            } else if (sub->file_offset < head->file_offset ||
                       sub->file_offset + sub->length > head->file_offset + total) {
                WARN_ON_ONCE(1);
                unlock_members(head, sub);
                nfs_page_group_unlock(head);
                spin_unlock(&i->i_lock);
                nfs_release_request(head);
                return static_cast<nfs_page*>(ERR_PTR(-EIO));
            }
            if (!nfs_lock_request(sub)) {
                unlock_members(head, sub);
                WARN_ON_ONCE(test_bit(REQ_SYNC_TEARDOWN, &sub->req_flags));
                atomic_inc(&sub->refcount);
                busy = sub;
                break;
            }
            sub = sub->next_in_group;
        } while (sub != head);
        if (busy) {
            nfs_page_group_unlock(head);
            spin_unlock(&i->i_lock);
            nfs_release_request(head);
            const int err = nonblock ? -EAGAIN : nfs_wait_on_request(busy);
            nfs_release_request(busy);
            if (err) return static_cast<nfs_page*>(ERR_PTR(err));
            continue;
        }
        nfs_commit_scope scope;
        nfs_init_cinfo(&scope, i, nullptr);
        nfs_lseg_puts puts = {};
        sub = head;
        do {
            if (test_bit(REQ_ON_COMMIT_LIST, &sub->req_flags)) {
                nfs_clear_request_commit(sub, &scope, &puts);
                nfs_clear_page_commit(sub);
            }
            sub = sub->next_in_group;
        } while (sub != head);
        nfs_page* cut = nullptr;
        if (head->next_in_group != head) {
            cut = head->next_in_group;
            nfs_page* last = cut;
            while (last->next_in_group != head) last = last->next_in_group;
            last->next_in_group = nullptr;
            head->next_in_group = head;
            head->length = total;
        }
        clear_barriers(head);
        if (!test_and_set_bit(REQ_HOLDS_INODE, &head->req_flags)) atomic_inc(&head->refcount);
        nfs_page_group_unlock(head);
        spin_unlock(&i->i_lock);
        nfs_lseg_put_all(&puts);
        destroy_cut_members(i, head, cut);
        return head;
    }
}

struct writeback_desc {
    nfs_pageio pgio;
    nfs_open_context* ctx;  // for pages dirtied without a write request
    bool hold_tail;         // leave a partly filled last page to the writer
};

// A background pass leaves the file's last page when it is partly filled
// and the file was written within the last second: a writer appending to
// it (a recorder) fills that page next, and would wait for its WRITE, sent
// behind whatever the pass put on the wire before it (a few WRITEs, or a
// reader's READs), for longer than its source buffers. The page goes with
// the next pass once the page is full or the writes pause, and always with
// a data-integrity pass (fsync, close, sync).
bool hold_tail_page(const wb_control* wbc, const inode* i) {
    if (wbc->sync_mode == SYNC_WAIT_ALL || (wbc->flags & WBC_TAGGED)) return false;
    const unsigned long t = read_once(NFS_I(i)->last_update);
    return t && time_before(jiffies, t + HZ);
}

bool is_partial_tail(const inode* i, const page* p) {
    const loff_t size = i_size_read(i);
    return (size & ~PAGE_MASK) && p->index == static_cast<unsigned long>(size >> PAGE_SHIFT);
}

// A dirty page without a request gets one over its bytes in the file,
// when they are all known: a page that holds only what writes put into it
// had them sent with their requests (it is dirty again only because a
// busy request put it back), and its other bytes are not the file's.
nfs_page* request_for_unrequested_page(writeback_desc* wd, inode* i, page* p) {
    const u32 len = nfs_page_length(p);
    if (!len || !PageFlag(p, PG_uptodate)) return nullptr;
    if (!wd->ctx) wd->ctx = write_context(i);
    if (!wd->ctx) return static_cast<nfs_page*>(ERR_PTR(-EBADF));
    nfs_page* req = nfs_create_request(wd->ctx, p, nullptr, 0, len);
    if (!IS_ERR(req)) inode_add_request(i, req);
    return req;
}

// One locked page whose dirty bit writeback cleared; the page stays locked.
int do_writepage(page* p, wb_control* wbc, writeback_desc* wd) {
    nfs_pageio* d = &wd->pgio;
    inode* i = d->ino;
    nfs_server* s = NFS_SERVER(i);
    nfs_inc_stats(s, EV_VFS_WRITEPAGE);
    nfs_add_bytes(s, BY_WRITE_PAGES, 1);
    nfs_pageio_cond_complete(d, p->index);
    nfs_page* req = lock_and_join_requests(i, p, wbc->sync_mode == SYNC_NO_WAIT);
    if (!req) req = request_for_unrequested_page(wd, i, p);
    if (!req) return 0;
    if (IS_ERR(req)) {
        const int err = static_cast<int>(PTR_ERR(req));
        ignore_result(redirty_page_for_writepage(wbc, p));
        return err == -EAGAIN ? 0 : err;
    }
    set_writeback(s, p);
    WARN_ON_ONCE(test_bit(REQ_ON_COMMIT_LIST, &req->req_flags));
    if (nfs_pageio_add_request(d, req)) return 0;
    if (list_empty(&req->queue_link)) redirty_request(req);
    if (d->error == -EAGAIN) {
        ignore_result(redirty_page_for_writepage(wbc, p));
        return 0;
    }
    return d->error;
}

int writepages_callback(page* p, wb_control* wbc, void* data) {
    auto* wd = static_cast<writeback_desc*>(data);
    if (wd->hold_tail && is_partial_tail(wd->pgio.ino, p)) {
        ignore_result(redirty_page_for_writepage(wbc, p));
        unlock_page(p);
        return 0;
    }
    const int err = do_writepage(p, wbc, wd);
    unlock_page(p);
    return err;
}

// Whether a write into the page may grow its request to the whole page:
// the page must hold what the server holds, and no other client may
// write the file meanwhile (a delegation or a whole-file write lock).
bool can_extend_write(file* f, page* p, inode* i) {
    if (f->f_flags & O_DSYNC) return false;
    const nfs_rpc_ops* ops = NFS_PROTO(i);
    const nfs_inode* ni = NFS_I(i);
    const bool deleg_read = ops->have_delegation && ops->have_delegation(i, FMODE_READ);
    if (!(deleg_read && !(ni->validity & RECHECK_FORCED))) {
        if ((ni->validity & RECHECK_PAGECACHE) || test_bit(NI_INVALIDATING, &ni->state_bits)) return false;
    }
    if ((ni->validity & STALE_DATA) || !PageFlag(p, PG_uptodate)) return false;
    if (ops->have_delegation && ops->have_delegation(i, FMODE_WRITE)) return true;
    file_lock_ctx* flctx = i->i_flctx;
    if (!flctx) return false;
    if (!list_empty(&flctx->flc_posix)) {
        const file_lock* fl = container_of(flctx->flc_posix.next, file_lock, fl_list);
        return fl->fl_start == 0 && fl->fl_end == OFFSET_MAX && fl->fl_type == F_WRLCK;
    }
    if (!list_empty(&flctx->flc_flock)) {
        const file_lock* fl = container_of(flctx->flc_flock.next, file_lock, fl_list);
        return fl->fl_type == F_WRLCK;
    }
    return false;
}

// The page's head request grown to take in the new range, locked; null
// when the page has none (or had one that could not take the range and
// was written out).
nfs_page* try_to_update_request(inode* i, page* p, u32 offset, u32 bytes) {
    if (!PageFlag(p, PG_private)) return nullptr;
    const u32 end = offset + bytes;
    spin_lock(&i->i_lock);
    nfs_page* req;
    for (;;) {
        req = find_head_request_locked(p);
        if (!req) {
            spin_unlock(&i->i_lock);
            return nullptr;
        }
        WARN_ON_ONCE(req->next_in_group != req);
        const u32 rqend = req->file_offset + req->length;
        if (offset > rqend || end < req->file_offset) {
            // One page holds one range: the old one goes first.
            spin_unlock(&i->i_lock);
            nfs_release_request(req);
            const int err = nfs_wb_page(i, p);
            return err < 0 ? static_cast<nfs_page*>(ERR_PTR(err)) : nullptr;
        }
        if (nfs_lock_request(req)) break;
        spin_unlock(&i->i_lock);
        const int err = nfs_wait_on_request(req);
        nfs_release_request(req);
        if (err) return static_cast<nfs_page*>(ERR_PTR(err));
        spin_lock(&i->i_lock);
    }
    const u32 rqend = req->file_offset + req->length;
    if (offset < req->file_offset) req->file_offset = req->mem_offset = offset;
    req->length = (end > rqend ? end : rqend) - req->file_offset;
    nfs_lseg_puts puts = {};
    if (test_bit(REQ_ON_COMMIT_LIST, &req->req_flags)) {
        // Written again, it is no longer waiting for a COMMIT.
        nfs_commit_scope scope;
        nfs_init_cinfo(&scope, i, nullptr);
        nfs_clear_request_commit(req, &scope, &puts);
        nfs_clear_page_commit(req);
    }
    spin_unlock(&i->i_lock);
    nfs_lseg_put_all(&puts);
    return req;
}

// Whether the group's ranges cover every byte of the page in the file.
bool group_covers_page(nfs_page* head, u32 len) {
    ignore_result(nfs_page_group_lock(head, false));
    u32 pos = 0;
    while (pos < len) {
        nfs_page* hit = nullptr;
        nfs_page* t = head;
        do {
            if (t->mem_offset <= pos && pos < t->mem_offset + t->length) hit = t;
            t = t->next_in_group;
        } while (!hit && t != head);
        if (!hit) break;
        WARN_ON_ONCE(hit->mem_offset != pos && pos == 0);
        pos = hit->mem_offset + hit->length;
    }
    nfs_page_group_unlock(head);
    WARN_ON_ONCE(pos > len);
    return pos == len;
}

int updatepage_setup(nfs_open_context* ctx, inode* i, page* p, u32 offset, u32 count) {
    nfs_page* req = try_to_update_request(i, p, offset, count);
    if (!req) {
        req = nfs_create_request(ctx, p, nullptr, offset, count);
        if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
        inode_add_request(i, req);
    } else if (IS_ERR(req)) {
        return static_cast<int>(PTR_ERR(req));
    }
    nfs_server* s = NFS_SERVER(i);
    spin_lock(&i->i_lock);
    const loff_t size = i_size_read(i);
    const unsigned long last = size > 0 ? static_cast<unsigned long>((size - 1) >> PAGE_SHIFT) : 0;
    if (size == 0 || p->index >= last) {
        const loff_t end = (static_cast<loff_t>(p->index) << PAGE_SHIFT) + offset + count;
        if (end > size) {
            i_size_write(i, end);
            nfs_inc_stats(s, EV_EXTEND_WRITE);
        }
    }
    spin_unlock(&i->i_lock);
    if (!PageFlag(p, PG_uptodate) && group_covers_page(req, nfs_page_length(p))) SetPageFlag(p, PG_uptodate);
    ignore_result(__set_page_dirty_nobuffers(p));
    nfs_unlock_and_release_request(req);
    return 0;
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
    if (!nfs_wdata_cachep) return -ENOMEM;
    nfs_cdata_cachep = kmem_cache_create("nfs_commit_data", sizeof(nfs_commit_data), 0, SLAB_HWCACHE_ALIGN, nullptr);
    if (!nfs_cdata_cachep) return -ENOMEM;
    nfs_commit_mempool = mempool_create(4, mempool_alloc_slab, mempool_free_slab, nfs_cdata_cachep);
    return nfs_commit_mempool ? 0 : -ENOMEM;
}

// Writeback throttles writers once this much is in flight on a mount.
void nfs_init_congestion() {
    long kb = 64 * static_cast<long>(int_sqrt(totalram_pages));
    nfs_congestion_kb = static_cast<int>(kb > 256 * 1024 ? 256 * 1024 : kb);
}

void nfs_pageio_init_write(nfs_pageio* d, inode* i, int how, const nfs_pgio_completion_ops* cops) {
    nfs_pageio_init(d, i, pnfs_pageio_ops(i, true), cops, &nfs_rw_write_ops, NFS_SERVER(i)->wsize, how);
}

// A WRITE reply's attributes may arrive after those of a later GETATTR:
// they are applied over newer ones only when they show the file grown by
// this very write, which no earlier record can know of.
void nfs_writeback_update_inode(nfs_pgio_header* h) {
    nfs_fattr* f = h->res.fattr;
    if (!f) return;
    inode* i = h->ino;
    spin_lock(&i->i_lock);
    if ((f->present & ATTR_HAS_SIZE) && f->byte_size == h->args.offset + h->res.count) {
        const u64 cap = 0x7ffffffffffffffeULL;
        const loff_t size = static_cast<loff_t>(f->byte_size > cap ? cap : f->byte_size);
        if (size >= i_size_read(i)) nfs_fattr_set_barrier(f);
    }
    ignore_result(nfs_post_op_update_inode_force_wcc_locked(i, f));
    spin_unlock(&i->i_lock);
}

// Asks the mount's authenticator whether the key behind the open's
// credential is about to expire; the answer stays with the credential.
int nfs_key_timeout_notify(file* f, inode* i) {
    nfs_open_context* ctx = nfs_file_open_context(f);
    return ctx ? rpcauth_key_timeout_notify(NFS_CLIENT(i)->auth, ctx->opener_cred) : 0;
}

// Whether that key is about to expire: then writes go to the server at
// once, while the key still opens it.
bool nfs_ctx_key_to_expire(nfs_open_context* ctx) { return ctx && rpcauth_cred_key_to_expire(ctx->opener_cred); }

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
    // A file opened for synchronous writes has every WRITE stable; so do
    // pages written again after a server lost them, which a server that
    // keeps restarting would otherwise lose again and again.
    if (IS_SYNC(i) || test_and_clear_bit(NI_RESEND_STABLE, &NFS_I(i)->state_bits)) how |= IO_STABLE;
    nfs_pageio_init_write(&wd->pgio, i, how, &nfs_async_write_completion_ops);
    wd->ctx = nullptr;
    wd->hold_tail = hold_tail_page(wbc, i);
    const int err = write_cache_pages(mapping, wbc, writepages_callback, wd);
    nfs_pageio_complete(&wd->pgio);
    const int perr = wd->pgio.error;
    if (wd->ctx) put_nfs_open_context(wd->ctx);
    kfree(wd);
    if (err < 0) return err;
    return perr < 0 && perr != -EAGAIN ? perr : 0;
}

// The page comes locked with its dirty bit cleared for I/O, and stays locked.
int writepage_locked(page* p, wb_control* wbc, int how) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    writeback_desc wd;
    if (IS_SYNC(i) || test_and_clear_bit(NI_RESEND_STABLE, &NFS_I(i)->state_bits)) how |= IO_STABLE;
    nfs_pageio_init_write(&wd.pgio, i, how, &nfs_async_write_completion_ops);
    wd.ctx = nullptr;
    wd.hold_tail = false;
    int err = do_writepage(p, wbc, &wd);
    nfs_pageio_complete(&wd.pgio);
    if (wd.ctx) put_nfs_open_context(wd.ctx);
    if (!err && wd.pgio.error < 0 && wd.pgio.error != -EAGAIN) err = wd.pgio.error;
    return err;
}

}  // namespace

namespace {

// What a background pass may leave in flight on the mount. A writer
// appending to a file waits for the WRITE of its last, partly filled
// page, and that WRITE queues behind everything sent before it: with the
// whole dirty set in flight (tens of MB) a recorder stalls for seconds
// and its source overflows. A few WRITEs' worth keeps the link busy.
long background_flight(const nfs_server* s) {
    const long pages = 4 * static_cast<long>(s->wsize_pages ? s->wsize_pages : 1);
    return max(256L, min(pages, congestion_on()));
}

// Room a background pass has left, after waiting for some when none is
// (the flusher sleeps here, holding nothing).
long background_room(nfs_server* s) {
    const long limit = background_flight(s);
    for (;;) {
        const long room = limit - atomic_read(&s->writeback_pages);
        if (room > 0 || fatal_signal_pending(current)) return room > 0 ? room : 0;
        ignore_result(congestion_wait(BLK_RW_ASYNC, HZ / 50));
    }
}

}  // namespace

int nfs_writepages(address_space* mapping, wb_control* wbc) {
    inode* i = mapping->host;
    nfs_inode* ni = NFS_I(i);
    const bool background = wbc->sync_mode != SYNC_WAIT_ALL && !(wbc->flags & WBC_TAGGED);
    const long room = background ? background_room(NFS_SERVER(i)) : 0;
    int err = out_of_line_wait_on_bit_lock(&ni->state_bits, NI_FLUSHING, nfs_wait_bit_killable, TASK_KILLABLE);
    if (err) return err;
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_WRITEPAGES);
    // A background pass takes no more than that room; the flusher comes
    // back for the rest, and it is told exactly what was written.
    const long budget = wbc->to_write;
    const long take = background && room < budget ? room : budget;
    wbc->to_write = take;
    err = writepages_with(mapping, wbc, wb_priority(wbc));
    wbc->to_write = budget - (take - wbc->to_write);
    // Data-integrity write-back through a layout: the completions of its
    // WRITEs mark the inode owing the LAYOUTCOMMIT that the inode's own
    // write-back, next, is to send.
    if (wbc->sync_mode == SYNC_WAIT_ALL && ni->layout) {
        const int st = filemap_fdatawait(mapping);
        if (!err) err = st;
    }
    smp_mb__before_atomic();
    clear_bit(NI_FLUSHING, &ni->state_bits);
    smp_mb__after_atomic();
    wake_up_bit(&ni->state_bits, NI_FLUSHING);
    return err;
}

int nfs_writepage(page* p, wb_control* wbc) {
    const int err = writepage_locked(p, wbc, wb_priority(wbc));
    unlock_page(p);
    return err;
}

// Writes the locked page and commits it, waiting, until no request of
// it is left. A server that keeps losing what it was sent is not asked
// for ever.
int nfs_wb_page(inode* i, page* p) {
    wb_control wbc = {};
    wbc.sync_mode = SYNC_WAIT_ALL;
    wbc.range_start = static_cast<loff_t>(p->index) << PAGE_SHIFT;
    wbc.range_end = wbc.range_start + PAGE_SIZE - 1;
    for (int round = 0;; round++) {
        if (round == 16) return -EIO;
        wait_on_page_writeback(p);
        if (clear_page_dirty_for_io(p)) {
            const int err = writepage_locked(p, &wbc, wb_priority(&wbc));
            if (err) return err;
            continue;
        }
        if (!PageFlag(p, PG_private)) return 0;
        const int err = nfs_commit_inode(i, IO_SYNC);
        if (err < 0) return err;
    }
}

// The page leaves the file: its requests go without being written.
int nfs_wb_page_cancel(inode* i, page* p) {
    wait_on_page_writeback(p);
    nfs_page* req = lock_and_join_requests(i, p, false);
    if (IS_ERR(req)) return static_cast<int>(PTR_ERR(req));
    if (req) {
        nfs_inode_remove_request(req);
        nfs_unlock_and_release_request(req);
    }
    return 0;
}

// Before new data goes into the page, a request it cannot join is
// written out: one of another page or open, one split over several
// calls, or one of another lock owner while the file has locks.
int nfs_flush_incompatible(file* f, page* p) {
    inode* i = file_inode(f);
    nfs_open_context* ctx = nfs_file_open_context(f);
    for (;;) {
        nfs_page* req = find_head_request(i, p);
        if (!req) return 0;
        bool flush = req->pg != p || req->open_ctx != ctx || req->next_in_group != req;
        file_lock_ctx* flctx = i->i_flctx;
        if (!flush && req->lock_ctx && flctx && (!list_empty(&flctx->flc_posix) || !list_empty(&flctx->flc_flock)))
            flush = req->lock_ctx->owner_files != current->files || req->lock_ctx->owner_pid != current->tgid;
        nfs_release_request(req);
        if (!flush) return 0;
        const int err = nfs_wb_page(i, p);
        if (err) return err;
    }
}

// Records the bytes just copied into the page as its write request.
int nfs_updatepage(file* f, page* p, u32 offset, u32 count) {
    inode* i = file_inode(f);
    nfs_open_context* ctx = nfs_file_open_context(f);
    nfs_inc_stats(NFS_SERVER(i), EV_VFS_UPDATEPAGE);
    if (can_extend_write(f, p, i)) {
        const u32 len = nfs_page_length(p);
        count = offset + count > len ? offset + count : len;
        offset = 0;
    }
    const int err = ctx ? updatepage_setup(ctx, i, p, offset, count) : -EBADF;
    write_once(NFS_I(i)->last_update, jiffies);
    if (err < 0) {
        nfs_zap_mapping(i, i->i_mapping);
        return err;
    }
    ignore_result(__set_page_dirty_nobuffers(p));
    return 0;
}

int nfs_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned flags, page** pagep, void**) {
    inode* i = mapping->host;
    const unsigned long index = static_cast<unsigned long>(pos >> PAGE_SHIFT);
    const u32 off = static_cast<u32>(pos & ~PAGE_MASK);
    for (bool once = false;; once = true) {
        int err = out_of_line_wait_on_bit(&NFS_I(i)->state_bits, NI_FLUSHING, nfs_wait_bit_killable, TASK_KILLABLE);
        if (err) return err;
        inode_dio_wait(i);
        page* p = grab_cache_page_write_begin(mapping, index, flags);
        if (!p) return -ENOMEM;
        wait_on_page_writeback(p);
        err = nfs_flush_incompatible(f, p);
        if (err) {
            unlock_page(p);
            page_cache_release(p);
            return err;
        }
        // A partial write into a page the file was opened to read is read
        // first, so that the page can serve reads; a write-only open
        // sends only the bytes written.
        const u32 plen = nfs_page_length(p);
        if (!once && (f->f_mode & FMODE_READ) && !PageFlag(p, PG_uptodate) && !PageFlag(p, PG_private) && plen &&
            (off != 0 || off + len < plen)) {
            err = nfs_readpage(f, p);
            page_cache_release(p);
            if (err) return err;
            continue;
        }
        *pagep = p;
        return 0;
    }
}

int nfs_write_end(file* f, address_space*, loff_t pos, unsigned, unsigned copied, page* p, void*) {
    const u32 off = static_cast<u32>(pos & ~PAGE_MASK);
    const u32 end = off + copied;
    if (!PageFlag(p, PG_uptodate)) {
        const u32 plen = nfs_page_length(p);
        if (plen == 0) {
            memzero_page(p, 0, off);
            memzero_page(p, end, PAGE_SIZE - end);
            SetPageFlag(p, PG_uptodate);
        } else if (end >= plen) {
            memzero_page(p, end, PAGE_SIZE - end);
            if (off == 0) SetPageFlag(p, PG_uptodate);
        } else {
            memzero_page(p, plen, PAGE_SIZE - plen);
        }
    }
    flush_dcache_page(p);
    // Nothing copied (a fault in the source): the writer tries again.
    const int st = copied ? nfs_updatepage(f, p, off, copied) : 0;
    unlock_page(p);
    page_cache_release(p);
    if (st < 0) return st;
    if (nfs_ctx_key_to_expire(nfs_file_open_context(f))) {
        const int err = nfs_wb_all(file_inode(f));
        if (err < 0) return err;
    }
    return static_cast<int>(copied);
}

// A dirty page about to be dropped (its dirty bit already cleared) is
// written stably and committed first, and stays locked.
int nfs_launder_page(page* p) {
    inode* i = static_cast<address_space*>(p->mapping)->host;
    nfs_fscache_wait_on_page_write(i, p);
    wb_control wbc = {};
    wbc.sync_mode = SYNC_WAIT_ALL;
    wbc.to_write = 1;
    const int err = writepage_locked(p, &wbc, IO_STABLE);
    return err ? err : nfs_wb_page(i, p);
}

// A page that still carries a write request stays; a COMMIT is started
// so that it can go later.
int nfs_release_page(page* p, gfp_t gfp) {
    if (p->mapping && PageFlag(p, PG_private)) {
        ignore_result(nfs_commit_inode(static_cast<address_space*>(p->mapping)->host, 0));
        if (PageFlag(p, PG_private)) return 0;
    }
    return nfs_fscache_release_page(p, gfp);
}

// ---- COMMIT ----

namespace {

void nfs_commit_clear_lock(inode* i) {
    nfs_inode* ni = NFS_I(i);
    smp_mb__before_atomic();
    clear_bit(NI_COMMITTING, &ni->state_bits);
    smp_mb__after_atomic();
    wake_up_bit(&ni->state_bits, NI_COMMITTING);
}

void nfs_commit_release_pages(nfs_commit_data* data);

const nfs_commit_done_ops nfs_commit_completion_ops = {
    .on_error = nfs_commit_clear_lock,
    .on_complete = nfs_commit_release_pages,
};

void mark_inode_datasync(inode* i) { __mark_inode_dirty(i, I_DIRTY_DATASYNC); }


// A killable wait for a bit to clear or to be ours.
int wait_commit_bit(inode* i, bool lock) {
    unsigned long* w = &NFS_I(i)->state_bits;
    return lock ? out_of_line_wait_on_bit_lock(w, NI_COMMITTING, nfs_wait_bit_killable, TASK_KILLABLE)
                : out_of_line_wait_on_bit(w, NI_COMMITTING, nfs_wait_bit_killable, TASK_KILLABLE);
}

void nfs_commit_prepare(rpc_task* task, void* data) {
    auto* d = static_cast<nfs_commit_data*>(data);
    const nfs_rpc_ops* ops = NFS_PROTO(d->ino);
    if (ops->commit_rpc_prepare && ops->commit_rpc_prepare(task, d)) return;
    rpc_call_start(task);
}

void nfs_commit_done(rpc_task* task, void* data) {
    auto* d = static_cast<nfs_commit_data*>(data);
    ignore_result(NFS_PROTO(d->ino)->commit_done(task, d));
}

void nfs_commit_release(void* data) {
    auto* d = static_cast<nfs_commit_data*>(data);
    const nfs_rpc_ops* ops = NFS_PROTO(d->ino);
    if (ops->commit_release) ops->commit_release(d);
    nfs_commit_release_unsent(d);
}

const rpc_call_ops nfs_commit_ops = {
    .prepare = nfs_commit_prepare,
    .call_done = nfs_commit_done,
    .count_stats = nullptr,
    .release = nfs_commit_release,
};

// The server's answer to a COMMIT of written pages: those written under
// the verifier it gives are stable; the others it lost (it restarted
// since their WRITE), so their pages go out again.
void nfs_commit_release_pages(nfs_commit_data* data) {
    const int status = data->task.status;
    while (!list_empty(&data->requests)) {
        nfs_page* req = container_of(data->requests.next, nfs_page, queue_link);
        list_del_init(&req->queue_link);
        clear_bit(REQ_ON_COMMIT_LIST, &req->req_flags);
        nfs_clear_page_commit(req);
        // Each COMMIT answers for its own server's writes only.
        const write_verifier& verf = data->res.verf;
        if (status < 0) {
            set_ctx_error(req->open_ctx, status);
        } else if (memcmp(req->write_cookie.data, verf.data, sizeof(verf.data))) {
            // The request stays on its page and goes out with the next
            // writeback; a truncation waits for its lock, so the page is
            // still in the file.
            ignore_result(__set_page_dirty_nobuffers(req->pg));
            set_bit(CTX_RESEND_WRITES, &req->open_ctx->flag_bits);
            set_bit(NI_RESEND_STABLE, &NFS_I(data->ino)->state_bits);
            nfs_unlock_and_release_request(req);
            continue;
        }
        nfs_inode_remove_request(req);
        nfs_unlock_and_release_request(req);
    }
    nfs_server* s = NFS_SERVER(data->ino);
    if (atomic_read(&s->writeback_pages) < congestion_off()) clear_bdi_congested(&s->bdi, BLK_RW_ASYNC);
    if (atomic_dec_return(&NFS_I(data->ino)->commit_queue.rpcs_in_flight) == 0) nfs_commit_clear_lock(data->ino);
}

// The metadata server's requests to DST, the buckets' to their
// committing lists.
int nfs_scan_commit(inode*, list_link* dst, nfs_commit_scope* scope) {
    constexpr int max = 0x7fffffff;
    int n = 0;
    nfs_lseg_puts puts = {};
    spin_lock(scope->scope_lock);
    if (scope->queue->waiting_count > 0) {
        n = nfs_scan_commit_list(&scope->queue->waiting, dst, scope, max);
        nfs_commit_buckets* b = nfs_scope_buckets(scope);
        if (b && b->nwritten != 0) n += pnfs_generic_scan_commit_lists(scope, b, max - n, &puts);
    }
    spin_unlock(scope->scope_lock);
    nfs_lseg_put_all(&puts);
    return n;
}

}  // namespace

void nfs_init_cinfo(nfs_commit_scope* scope, inode* i, void* direct_req) {
    if (direct_req) {
        nfs_init_cinfo_from_dreq(scope, direct_req);
        return;
    }
    scope->scope_lock = &i->i_lock;
    scope->queue = &NFS_I(i)->commit_queue;
    scope->direct_req = nullptr;
    scope->completion_ops = &nfs_commit_completion_ops;
    scope->ino = i;
    scope->ds = nullptr;
}

void nfs_init_commit_buckets(nfs_commit_buckets* b) {
    b->nwritten = b->ncommitting = 0;
    for (nfs_commit_bucket& bk : b->bucket) {
        INIT_LIST_HEAD(&bk.written);
        INIT_LIST_HEAD(&bk.committing);
        bk.wlseg = bk.clseg = nullptr;
        bk.direct_how = -1;
    }
}

nfs_commit_buckets* nfs_scope_buckets(nfs_commit_scope* scope) {
    return scope->direct_req ? scope->ds : pnfs_get_ds_info(scope->ino);
}

void nfs_lseg_put_later(nfs_lseg_puts* p, pnfs_layout_segment* seg) {
    if (!seg) return;
    if (WARN_ON_ONCE(p->n == sizeof(p->seg) / sizeof(p->seg[0]))) return;
    p->seg[p->n++] = seg;
}

void nfs_lseg_put_all(nfs_lseg_puts* p) {
    for (u32 k = 0; k < p->n; k++) pnfs_put_lseg(p->seg[k]);
    p->n = 0;
}

void nfs_request_add_commit_list_locked(nfs_page* req, list_link* dst, nfs_commit_scope* scope) {
    set_bit(REQ_ON_COMMIT_LIST, &req->req_flags);
    list_add_tail(&req->queue_link, dst);
    scope->queue->waiting_count++;
}

void nfs_commit_account_page(nfs_page* req, nfs_commit_scope* scope) {
    if (scope->direct_req) return;
    inode* i = req->open_ctx->opened_dentry->d_inode;
    mod_zone_page_state(page_zone(req->pg), NR_UNSTABLE_NFS, 1);
    inc_bdi_stat(&NFS_SERVER(i)->bdi, BDI_RECLAIMABLE);
    mark_inode_datasync(i);
}

void nfs_request_add_commit_list(nfs_page* req, list_link* dst, nfs_commit_scope* scope) {
    spin_lock(scope->scope_lock);
    nfs_request_add_commit_list_locked(req, dst, scope);
    spin_unlock(scope->scope_lock);
    nfs_commit_account_page(req, scope);
}

// Through the layout's bucket when the write went to a data server.
void nfs_mark_request_commit(nfs_page* req, pnfs_layout_segment* lseg, nfs_commit_scope* scope, u32 index) {
    if (lseg)
        pnfs_layout_mark_request_commit(req, lseg, scope, index);
    else
        nfs_request_add_commit_list(req, &scope->queue->waiting, scope);
}

void nfs_request_remove_commit_list(nfs_page* req, nfs_commit_scope* scope) {
    if (!test_and_clear_bit(REQ_ON_COMMIT_LIST, &req->req_flags)) return;
    list_del_init(&req->queue_link);
    scope->queue->waiting_count--;
}

void nfs_clear_request_commit(nfs_page* req, nfs_commit_scope* scope, nfs_lseg_puts* puts) {
    if (!test_bit(REQ_ON_COMMIT_LIST, &req->req_flags)) return;
    if (test_and_clear_bit(REQ_LAYOUT_COMMIT, &req->req_flags)) {
        // On a bucket's written list: the last to go takes the bucket's
        // segment with it.
        if (nfs_commit_buckets* b = nfs_scope_buckets(scope)) {
            b->nwritten--;
            if (req->queue_link.next == req->queue_link.prev) {
                nfs_commit_bucket* bk = container_of(req->queue_link.next, nfs_commit_bucket, written);
                nfs_lseg_put_later(puts, bk->wlseg);
                bk->wlseg = nullptr;
            }
        }
    }
    nfs_request_remove_commit_list(req, scope);
}

// Moves unlocked requests from src to dst, locked and referenced; scope_lock held.
int nfs_scan_commit_list(list_link* src, list_link* dst, nfs_commit_scope* scope, int max) {
    int n = 0;
    list_link* pos = src->next;
    while (pos != src) {
        nfs_page* req = container_of(pos, nfs_page, queue_link);
        list_link* next = pos->next;
        if (!nfs_lock_request(req)) {
            pos = next;
            continue;
        }
        atomic_inc(&req->refcount);
        // The next element may have gone while the lock was dropped.
        if (__cond_resched_lock(scope->scope_lock)) next = pos->next;
        nfs_request_remove_commit_list(req, scope);
        clear_bit(REQ_LAYOUT_COMMIT, &req->req_flags);
        list_add_tail(&req->queue_link, dst);
        n++;
        if (n == max && !scope->direct_req) break;
        pos = next;
    }
    return n;
}

int nfs_generic_commit_list(inode* i, list_link* reqs, int how, nfs_commit_scope* scope) {
    spin_lock(scope->scope_lock);
    nfs_commit_buckets* b = nfs_scope_buckets(scope);
    // Committing requests hold their segments, and so the buckets.
    const bool to_ds = b && b->ncommitting > 0;
    spin_unlock(scope->scope_lock);
    if (to_ds) return pnfs_commit_list(i, reqs, how, scope, b);
    if (list_empty(reqs)) {
        scope->completion_ops->on_error(i);
        return 0;
    }
    nfs_commit_data* data = nfs_commitdata_alloc();
    if (!data) {
        nfs_retry_commit(reqs, nullptr, scope, 0);
        scope->completion_ops->on_error(i);
        return -ENOMEM;
    }
    nfs_init_commit(data, reqs, nullptr, scope);
    atomic_inc(&scope->queue->rpcs_in_flight);
    return nfs_initiate_commit(NFS_CLIENT(i), data, how, 0);
}

nfs_commit_data* nfs_commitdata_alloc() {
    auto* data = static_cast<nfs_commit_data*>(mempool_alloc(nfs_commit_mempool, GFP_NOIO));
    if (!data) return nullptr;
    memset(data, 0, sizeof(*data));
    INIT_LIST_HEAD(&data->requests);
    INIT_LIST_HEAD(&data->records_link);
    return data;
}
EXPORT_SYMBOL(nfs_commitdata_alloc);

void nfs_init_commit(nfs_commit_data* data, list_link* reqs, pnfs_layout_segment* lseg, nfs_commit_scope* scope) {
    nfs_page* first = container_of(reqs->next, nfs_page, queue_link);
    inode* i = first->open_ctx->opened_dentry->d_inode;
    list_splice_init(reqs, &data->requests);
    data->ino = i;
    data->cred = first->open_ctx->opener_cred;
    data->completion_ops = scope->completion_ops;
    data->direct_req = scope->direct_req;
    data->lseg = lseg;
    // One COMMIT covers the whole file.
    data->args = {NFS_FH(i), 0, 0};
    data->context = get_nfs_open_context(first->open_ctx);
    nfs_fattr_init(&data->attrs);
    data->res = {&data->attrs, 0, {}};
}
EXPORT_SYMBOL(nfs_init_commit);

// Started and left to run: a caller that waits does so on the scope's
// COMMITs in flight, so that every record goes out at once.
int nfs_initiate_commit(rpc_clnt* clnt, nfs_commit_data* data, int how, u16 flags) {
    const nfs_rpc_ops* ops = NFS_PROTO(data->ino);
    rpc_message msg = {nullptr, &data->args, &data->res, data->cred};
    rpc_task_params p = nfs_async_task_params(&data->task, clnt, &msg, &nfs_commit_ops, data, flags);
    const int prio = how & (IO_LOW_PRIORITY | IO_HIGH_PRIORITY);
    p.priority = static_cast<s8>(prio == IO_LOW_PRIORITY ? -1 : prio == IO_HIGH_PRIORITY ? 1 : 0);
    ops->commit_setup(data, &msg, &p);
    rpc_task* task = rpc_run_task(&p);
    if (IS_ERR(task)) return static_cast<int>(PTR_ERR(task));
    rpc_put_task(task);
    return 0;
}
EXPORT_SYMBOL(nfs_initiate_commit);

void nfs_commit_free(nfs_commit_data* data) { mempool_free(data, nfs_commit_mempool); }
EXPORT_SYMBOL(nfs_commit_free);

void nfs_commitdata_release(nfs_commit_data* data) {
    if (data->context) put_nfs_open_context(data->context);
    nfs_commit_free(data);
}
EXPORT_SYMBOL(nfs_commitdata_release);

void nfs_commit_release_unsent(nfs_commit_data* data) {
    data->completion_ops->on_complete(data);
    if (data->lseg || data->ds.clp) pnfs_commit_release(data);
    nfs_commitdata_release(data);
}

void nfs_retry_commit(list_link* reqs, pnfs_layout_segment* lseg, nfs_commit_scope* scope, u32 index) {
    while (!list_empty(reqs)) {
        nfs_page* req = container_of(reqs->next, nfs_page, queue_link);
        list_del_init(&req->queue_link);
        nfs_mark_request_commit(req, lseg, scope, index);
        // Counted once: it was counted when it first waited.
        if (!scope->direct_req) nfs_clear_page_commit(req);
        nfs_unlock_and_release_request(req);
    }
}
EXPORT_SYMBOL(nfs_retry_commit);

// Sends one COMMIT for every request written unstably; with IO_SYNC waits
// for its answer. Returns the number of requests sent.
int nfs_commit_inode(inode* i, int how) {
    if (!NFS_PROTO(i)->commit_setup) return 0;
    const bool may_wait = how & IO_SYNC;
    if (test_and_set_bit(NI_COMMITTING, &NFS_I(i)->state_bits)) {
        if (!may_wait) {
            mark_inode_datasync(i);
            return 0;
        }
        const int err = wait_commit_bit(i, true);
        if (err) {
            mark_inode_datasync(i);
            return err;
        }
    }
    nfs_commit_scope scope;
    nfs_init_cinfo(&scope, i, nullptr);
    list_link head;
    INIT_LIST_HEAD(&head);
    const int n = nfs_scan_commit(i, &head, &scope);
    if (n == 0) {
        nfs_commit_clear_lock(i);
        return 0;
    }
    const int err = nfs_generic_commit_list(i, &head, how, &scope);
    if (err < 0) return err;
    if (!may_wait) {
        // The COMMIT may still fail: a later sync must look again.
        mark_inode_datasync(i);
        return n;
    }
    const int werr = wait_commit_bit(i, false);
    return werr ? werr : n;
}

int nfs_write_inode(inode* i, void* arg) {
    auto* wbc = static_cast<wb_control*>(arg);
    nfs_inode* ni = NFS_I(i);
    if (read_once(ni->commit_queue.waiting_count) == 0) return 0;
    int ret;
    if (wbc->sync_mode == SYNC_WAIT_ALL) {
        ret = nfs_commit_inode(i, IO_SYNC);
    } else {
        // Most requests are still being written: commit them together later.
        if (read_once(ni->commit_queue.waiting_count) <= (read_once(ni->page_request_count) >> 1)) {
            mark_inode_datasync(i);
            return 0;
        }
        ret = nfs_commit_inode(i, 0);
    }
    if (ret < 0) {
        mark_inode_datasync(i);
        return ret;
    }
    if (wbc->sync_mode != SYNC_WAIT_ALL) wbc->to_write = wbc->to_write > ret ? wbc->to_write - ret : 0;
    return 0;
}

void nfs_drop_commits(inode* i) {
    nfs_commit_queue* q = &NFS_I(i)->commit_queue;
    nfs_commit_scope scope;
    nfs_init_cinfo(&scope, i, nullptr);
    nfs_lseg_puts puts = {};
    spin_lock(&i->i_lock);
    if (nfs_commit_buckets* b = nfs_scope_buckets(&scope)) {
        // Locked and referenced by the move: given back as they are dropped.
        LIST_HEAD(reqs);
        pnfs_generic_recover_commit_reqs(&reqs, &scope, b, &puts);
        while (!list_empty(&reqs)) {
            nfs_page* req = container_of(reqs.next, nfs_page, queue_link);
            list_move_tail(&req->queue_link, &q->waiting);
            set_bit(REQ_ON_COMMIT_LIST, &req->req_flags);
            nfs_unlock_request(req);
            nfs_release_request(req);
        }
    }
    spin_unlock(&i->i_lock);
    nfs_lseg_put_all(&puts);
    while (!list_empty(&q->waiting)) {
        nfs_page* req = container_of(q->waiting.next, nfs_page, queue_link);
        list_del_init(&req->queue_link);
        clear_bit(REQ_ON_COMMIT_LIST, &req->req_flags);
        nfs_clear_page_commit(req);
        nfs_inode_remove_request(req);
    }
    q->waiting_count = 0;
}

// Writes and commits everything; pages a restarted server lost are
// written again, a few times at most.
int nfs_wb_all(inode* i) {
    for (int round = 0; round < 4; round++) {
        int err = filemap_write_and_wait(i->i_mapping);
        if (err) return err;
        err = nfs_commit_inode(i, IO_SYNC);
        if (err < 0) return err;
        if (!mapping_tagged(i->i_mapping, PCTAG_DIRTY)) return 0;
    }
    return -EIO;
}

}  // namespace nfs
