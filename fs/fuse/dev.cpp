// The request engine between the file operations and the daemon: request
// records, admission, the queues, /dev/fuse reads and writes, the
// notifications the daemon sends unasked, and the end of a connection.
#include <asm/barrier.h>
#include <asm/cacheflush.h>
#include <asm/uaccess.h>
#include <ulvek/bug.h>
#include <ulvek/cred.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/init.h>
#include <ulvek/miscdevice.h>
#include <ulvek/mm.h>
#include <ulvek/pagemap.h>
#include <ulvek/pagevec.h>
#include <ulvek/pipe_fs_i.h>
#include <ulvek/poll.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>
#include <ulvek/slab.h>
#include <ulvek/splice.h>
#include <ulvek/string.h>
#include <ulvek/uio.h>
#include <ulvek/writeback.h>

#include "fuse_i.h"

namespace fuse {

namespace {

kmem_cache* request_cache;

// A connection may hold this many background requests, queued or sent,
// before new requests of its callers wait for room: each close queues a
// release without waiting, so a daemon that answers opens but never
// releases would otherwise make the kernel keep one per close.
u64 backlog_limit(const fuse_conn* fc) { return 4ull * fc->max_background; }

void request_init(fuse_request* req, page** pages, page_slice* slices, u32 capacity) {
    memset(req, 0, sizeof(*req));
    INIT_LIST_HEAD(&req->queue_link);
    INIT_LIST_HEAD(&req->interrupt_link);
    INIT_LIST_HEAD(&req->writeback_link);
    init_waitqueue_head(&req->waitq);
    atomic_set(&req->refcount, 1);
    req->page_array = pages;
    req->page_slices = slices;
    req->page_capacity = capacity;
}

fuse_request* request_alloc(u32 capacity, gfp_t gfp) {
    auto* req = static_cast<fuse_request*>(kmem_cache_alloc(request_cache, gfp));
    if (!req) return nullptr;
    page** pages = nullptr;
    page_slice* slices = nullptr;
    if (capacity > 1) {
        pages = static_cast<page**>(kcalloc(capacity, sizeof(page*), gfp));
        slices = static_cast<page_slice*>(kcalloc(capacity, sizeof(page_slice), gfp));
        if (!pages || !slices) {
            kfree(pages);
            kfree(slices);
            kmem_cache_free(request_cache, req);
            return nullptr;
        }
    }
    request_init(req, pages, slices, capacity);
    if (capacity <= 1) {
        req->page_array = &req->inline_page;
        req->page_slices = &req->inline_slice;
    }
    return req;
}

// The next unique id; 0 is never used.
u64 next_unique(fuse_conn* fc) {
    if (++fc->unique_counter == 0) fc->unique_counter = 1;
    return fc->unique_counter;
}

void fill_caller(fuse_request* req) {
    const cred* c = current_cred();
    req->in_h.uid = c->fsuid;
    req->in_h.gid = c->fsgid;
    req->in_h.pid = task_pid_vnr(current);
}

bool forget_pending(fuse_conn* fc) { return fc->forget_head.next != nullptr; }

bool request_pending(fuse_conn* fc) {
    return !list_empty(&fc->pending_queue) || !list_empty(&fc->interrupt_queue) || forget_pending(fc);
}

u32 args_len(u32 n, const arg_slot* args) {
    u32 len = 0;
    for (u32 k = 0; k < n; k++) len += args[k].size;
    return len;
}

void wake_daemon(fuse_conn* fc) {
    wake_up(&fc->waitq);
    kill_fasync(&fc->async_notify_list, SIGIO, POLL_IN);
}

void queue_request(fuse_conn* fc, fuse_request* req) {
    req->in_h.len = sizeof(in_header) + args_len(req->in_count, req->in_args);
    list_add_tail(&req->queue_link, &fc->pending_queue);
    req->state = req_state::queued;
    if (!req->counted_waiting) {
        req->counted_waiting = true;
        atomic_inc(&fc->waiting_count);
    }
    wake_daemon(fc);
}

void queue_interrupt(fuse_conn* fc, fuse_request* req) {
    if (list_empty(&req->interrupt_link)) list_add_tail(&req->interrupt_link, &fc->interrupt_queue);
    wake_daemon(fc);
}

void flush_bg_queue(fuse_conn* fc) {
    while (fc->background_active < fc->max_background && !list_empty(&fc->background_queue)) {
        auto* req = list_first_entry(&fc->background_queue, fuse_request, queue_link);
        list_del_init(&req->queue_link);
        fc->background_active++;
        req->in_h.unique = next_unique(fc);
        queue_request(fc, req);
    }
}

// Called with conn_lock held; returns with it released.
void request_end(fuse_conn* fc, fuse_request* req) {
    end_fn end = req->on_end;
    req->on_end = nullptr;
    list_del_init(&req->queue_link);
    list_del_init(&req->interrupt_link);
    req->state = req_state::done;
    if (req->is_background) {
        req->is_background = false;
        if (fc->background_count == fc->max_background) fc->alloc_blocked = 0;
        if (!fc->alloc_blocked && waitqueue_active(&fc->blocked_waitq)) wake_up(&fc->blocked_waitq);
        if (fc->background_count == fc->congestion_threshold && fc->is_connected && fc->bdi_ready) {
            clear_bdi_congested(&fc->backing_dev, 0);
            clear_bdi_congested(&fc->backing_dev, 1);
        }
        fc->background_count--;
        fc->background_active--;
        if (fc->background_count + 1 == backlog_limit(fc)) wake_up(&fc->blocked_waitq);
        flush_bg_queue(fc);
    }
    spin_unlock(&fc->conn_lock);
    wake_up(&req->waitq);
    if (end) end(fc, req);
    fuse_put_request(fc, req);
}

void wait_answer(fuse_conn* fc, fuse_request* req) {
    if (!fc->lacks_interrupt) {
        if (!signal_pending(current)) {
            (void)wait_event_interruptible(req->waitq, req->state == req_state::done);
            if (req->is_aborted) goto aborted;
            if (req->state == req_state::done) return;
        }
        spin_lock(&fc->conn_lock);
        req->is_interrupted = true;
        if (req->state == req_state::sent) queue_interrupt(fc, req);
        spin_unlock(&fc->conn_lock);
    }
    if (!req->send_forced) {
        // Only a fatal signal ends this wait.
        (void)wait_event_killable(req->waitq, req->state == req_state::done);
        if (req->is_aborted) goto aborted;
        if (req->state == req_state::done) return;
        spin_lock(&fc->conn_lock);
        if (req->state == req_state::queued) {
            list_del_init(&req->queue_link);
            list_del_init(&req->interrupt_link);
            spin_unlock(&fc->conn_lock);
            req->out_h.error = -EINTR;
            fuse_put_request(fc, req);
            return;
        }
        spin_unlock(&fc->conn_lock);
    }
    wait_event(req->waitq, req->state == req_state::done);
    if (!req->is_aborted) return;
aborted:
    // The buffers may still be in the copier's hands.
    wait_event(req->waitq, !req->copy_locked);
}

// Older daemons send or expect shorter records.
void apply_compat_sizes(fuse_conn* fc, fuse_call_args* a) {
    u32 minor = fc->proto_minor;
    if (minor < 4 && a->opcode == OP_STATFS) a->out_args[0].size = 48;
    if (minor < 9) {
        switch (a->opcode) {
        case OP_LOOKUP: case OP_SYMLINK: case OP_MKNOD: case OP_MKDIR: case OP_LINK: case OP_CREATE:
            a->out_args[0].size = 120;
            break;
        case OP_GETATTR: case OP_SETATTR:
            a->out_args[0].size = 96;
            break;
        default:
            break;
        }
    }
    if (minor < 12 && (a->opcode == OP_MKNOD || a->opcode == OP_CREATE)) a->in_args[0].size = 8;
}

// ---- copying between requests and the daemon's buffers ----

// Moves n bytes between a value and the iterator when no request is
// attached (headers, notifications, interrupts, forgets): nothing waits for
// such a copy, so it may fault on the daemon's buffer.
bool copy_value(iov_iter* it, void* value, u32 n, bool to_daemon) {
    return (to_daemon ? copy_to_iter(value, n, it) : copy_from_iter(value, n, it)) == n;
}

// The pipe buffers a spliced write runs over, for page moving.
struct splice_move {
    fuse_conn* fc;
    pipe_info* pipe;
    pipe_buf* bufs;
    const bio_segment* segs;
};

// The pipe slots a splice read fills: fresh pages for the message's bytes,
// and the request's own pages, referenced, for its page-list data.
constexpr unsigned SPLICE_SLOTS_MAX = MAX_PAGES_PER_REQ + 2;
struct splice_slots {
    page* pages[SPLICE_SLOTS_MAX];
    partial_page partial[SPLICE_SLOTS_MAX];
    unsigned used;
    unsigned max;  // the pipe's capacity, at most SPLICE_SLOTS_MAX
    u32 room;      // bytes the splice asked for
};

// One copy between a request's buffers and the daemon's. While bytes move
// the request carries its copy mark, and an abort or the aborted caller
// waits for the mark before the request's buffers go back to their owner:
// nothing under the mark may fault, for the daemon's buffer may map a file
// of this very mount, whose fault waits for the daemon. A user buffer is
// reached directly with faults off while it is present; once a copy falls
// short, the rest goes a page (a window) at a time: the page is pinned,
// faulting it in if need be, with the mark clear, and the bytes then move
// through its kernel address under the mark. The pages of a splice are the
// kernel's own and are copied straight. Messages without a request (no
// mark) are copied plainly, faults and all.
struct copy_cursor {
    fuse_conn* fc;
    iov_iter* it;       // the daemon's buffer, or none for a splice read
    splice_slots* out;  // ... which fills these
    fuse_request* req;
    bool to_daemon;
    bool user;        // the daemon's user buffer
    bool pinning;     // ... reached through pinned windows from here on
    splice_move* mv;  // page moving, for a spliced reply
    page* pg;         // the window's pinned page, or none
    u32 window_offset;  // in the pinned page, or in the splice's last fresh one
    u32 window_len;
};

// A fault taken under it fails the copy instead of being served.
struct faults_off {
    faults_off() { preempt_count_add(1); }
    ~faults_off() { preempt_count_sub(1); }
};

copy_cursor cursor_init(fuse_conn* fc, iov_iter* it, bool to_daemon, splice_move* mv = nullptr) {
    return {fc, it, nullptr, nullptr, to_daemon, !(it->mode & (ITER_KVEC | ITER_BVEC)), false, mv, nullptr, 0, 0};
}

copy_cursor cursor_init(fuse_conn* fc, splice_slots* out) {
    return {fc, nullptr, out, nullptr, true, false, false, nullptr, nullptr, 0, 0};
}

// Bytes the daemon's buffer takes.
u32 cursor_room(const copy_cursor* c) { return c->out ? c->out->room : iov_iter_count(c->it); }

// An aborted request is not marked again: its buffers are gone.
int lock_request(copy_cursor* c) {
    if (!c->req) return 0;
    spin_lock(&c->fc->conn_lock);
    const int err = c->req->is_aborted ? -ENOENT : 0;
    if (!err) c->req->copy_locked = true;
    spin_unlock(&c->fc->conn_lock);
    return err;
}

void unlock_request(copy_cursor* c) {
    if (!c->req) return;
    spin_lock(&c->fc->conn_lock);
    c->req->copy_locked = false;
    const bool aborted = c->req->is_aborted;
    spin_unlock(&c->fc->conn_lock);
    if (aborted) wake_up(&c->req->waitq);
}

// What the kernel wrote through its own alias of the page reaches the
// daemon's view of it; the pin is dropped.
void finish_window(copy_cursor* c) {
    if (!c->pg) return;
    if (c->to_daemon) {
        flush_data_cache_page(reinterpret_cast<unsigned long>(page_address(c->pg)));
        ignore_result(set_page_dirty_lock(c->pg));
    }
    put_page(c->pg);
    c->pg = nullptr;
    c->window_len = 0;
}

// The page under the iterator, pinned (for writing when the kernel fills
// it) while the request is not marked.
int fill_window(copy_cursor* c) {
    unlock_request(c);
    finish_window(c);
    size_t start;
    const ssize_t n = iov_iter_get_pages(c->it, &c->pg, iov_iter_count(c->it), 1, &start);
    if (n <= 0) {
        c->pg = nullptr;
        return n ? static_cast<int>(n) : -EFAULT;
    }
    c->window_offset = static_cast<u32>(start);
    c->window_len = static_cast<u32>(n);
    return lock_request(c);
}

// A fresh page for the splice's next pipe slot, allocated while the
// request is not marked.
int fill_splice_page(copy_cursor* c) {
    splice_slots* out = c->out;
    if (out->used == out->max) return -EIO;
    unlock_request(c);
    page* p = alloc_page(GFP_KERNEL);
    if (!p) return -ENOMEM;
    out->pages[out->used] = p;
    out->partial[out->used++] = {0, 0, 0};
    c->window_offset = 0;
    c->window_len = PAGE_SIZE;
    return lock_request(c);
}

// The copy is over: the mark is cleared before the last page is let go,
// which may wait for the page's lock.
void cursor_done(copy_cursor* c) {
    unlock_request(c);
    finish_window(c);
}

u32 plain_copy(copy_cursor* c, char* v, u32 n) {
    if (!v) {
        iov_iter_advance(c->it, n);
        return n;
    }
    return c->to_daemon ? copy_to_iter(v, n, c->it) : copy_from_iter(v, n, c->it);
}

// Moves n bytes between a kernel buffer and the daemon's; with no buffer
// (a page-list slot without a page) the daemon's bytes are skipped.
int cursor_copy(copy_cursor* c, void* value, u32 n) {
    auto* v = static_cast<char*>(value);
    if (!c->out && !c->pinning) {
        u32 done;
        if (c->req) {
            faults_off guard;
            done = plain_copy(c, v, n);
        } else {
            done = plain_copy(c, v, n);
        }
        if (done == n) return 0;
        if (!c->user || !c->req) return -EFAULT;
        // Not present. Pinned windows from here on: what they write goes
        // through the kernel's alias of a page, which no later direct copy
        // to the same page may overtake.
        c->pinning = true;
        if (v) v += done;
        n -= done;
    }
    while (n) {
        if (!c->window_len) {
            const int err = c->out ? fill_splice_page(c) : fill_window(c);
            if (err) return err;
        }
        const u32 k = n < c->window_len ? n : c->window_len;
        page* p = c->out ? c->out->pages[c->out->used - 1] : c->pg;
        char* w = static_cast<char*>(page_address(p)) + c->window_offset;
        if (v) {
            if (c->to_daemon) memcpy(w, v, k);
            else memcpy(v, w, k);
            v += k;
        } else if (c->out) {
            memset(w, 0, k);  // a fresh page holds someone's old data
        }
        if (c->out) c->out->partial[c->out->used - 1].len += k;
        else iov_iter_advance(c->it, k);
        c->window_offset += k;
        c->window_len -= k;
        n -= k;
    }
    return 0;
}

// A splice read hands the request's page itself to the pipe.
int splice_page_ref(copy_cursor* c, page* p, page_slice s, u32 n) {
    splice_slots* out = c->out;
    if (out->used == out->max) return -EIO;
    get_page(p);
    out->pages[out->used] = p;
    out->partial[out->used++] = {s.offset, n, 0};
    c->window_len = 0;  // what follows takes a fresh page
    return 0;
}

// A page the page cache may take over: nobody else holds or maps it.
bool page_stealable(page* np) {
    // The flags a fresh page may not carry, but for those a page taken
    // from a pipe buffer may.
    constexpr unsigned long checked = page_check_at_prep & ~((1ul << PG_locked) | (1ul << PG_referenced) |
                                                             (1ul << PG_uptodate) | (1ul << PG_lru) |
                                                             (1ul << PG_active) | (1ul << PG_reclaim));
    if (page_mapped(np) || np->mapping || page_count(np) != 1 || (np->flags & checked)) {
        pr_warn("fuse: trying to steal weird page\n");
        pr_warn("  page=%p index=%li flags=%08lx, count=%i, mapcount=%i, mapping=%p\n", static_cast<void*>(np),
                static_cast<long>(np->index), np->flags, page_count(np), page_mapcount(np), np->mapping);
        return false;
    }
    return true;
}

// Page moving: the spliced buffer under the iterator, a whole page, takes
// the place of the request's page k in the page cache. 1: moved (the
// iterator is past it); 0: copy instead; negative: the copy's error.
int move_page(splice_move* mv, iov_iter* it, fuse_request* req, u32 k) {
    if (!(it->mode & ITER_BVEC) || it->skip) return 0;
    pipe_buf* b = &mv->bufs[it->bvec - mv->segs];
    if (b->len != PAGE_SIZE || b->offset || !b->ops || b->ops->steal(mv->pipe, b)) return 0;
    page* np = b->pg;  // locked by the steal
    page* old = req->page_array[k];
    SetPageFlag(np, PG_uptodate);
    bool ok = page_stealable(np);
    if (ok) {
        // Each is a fault of the page cache's owner: warned one by one.
        bool busy = WARN_ON_AT(page_mapped(old), "fs/fuse/dev", __LINE__);
        busy |= WARN_ON_AT(PageFlag(old, PG_private), "fs/fuse/dev", __LINE__);
        busy |= WARN_ON_AT(PageFlag(old, PG_dirty) || PageFlag(old, PG_writeback), "fs/fuse/dev", __LINE__);
        busy |= WARN_ON_AT(PageFlag(old, PG_mlocked), "fs/fuse/dev", __LINE__);
        ok = !busy && PageFlag(old, PG_locked);
    }
    if (!ok) {
        unlock_page(np);
        return 0;
    }
    int err = replace_page_cache_page(old, np, GFP_KERNEL);
    if (err) {
        unlock_page(np);
        return err;
    }
    if (!(b->flags & PIPE_BUF_LRU)) lru_cache_add_file(np);
    // The buffer's reference on the page is the request's now.
    b->ops = nullptr;
    spin_lock(&mv->fc->conn_lock);
    const bool aborted = req->is_aborted;
    if (!aborted) req->page_array[k] = np;
    spin_unlock(&mv->fc->conn_lock);
    if (aborted) {
        unlock_page(np);
        put_page(np);
        err = -ENOENT;
    } else {
        unlock_page(old);
        put_page(old);
    }
    iov_iter_advance(it, PAGE_SIZE);
    return err ? err : 1;
}

int copy_pages(copy_cursor* c, u32 nbytes, bool zeroing) {
    fuse_request* req = c->req;
    for (u32 k = 0; k < req->page_count && (nbytes || zeroing); k++) {
        page* p = req->page_array[k];
        page_slice s = req->page_slices[k];
        u32 n = nbytes < s.length ? nbytes : s.length;
        if (c->mv && p && req->out_replace_pages && s.offset == 0 && s.length == PAGE_SIZE && n == PAGE_SIZE) {
            const int moved = move_page(c->mv, c->it, req, k);
            if (moved < 0) return moved;
            if (moved) {
                nbytes -= n;
                continue;
            }
        }
        if (c->out && p) {
            const int err = n ? splice_page_ref(c, p, s, n) : 0;
            if (err) return err;
            nbytes -= n;
            continue;
        }
        if (zeroing && p && n < PAGE_SIZE) memzero_page(p, 0, PAGE_SIZE);
        if (n) {
            const int err = cursor_copy(c, p ? static_cast<char*>(page_address(p)) + s.offset : nullptr, n);
            if (err) return err;
        }
        // Written through the kernel's alias: user mappings of the page
        // must see it.
        if (p && !c->to_daemon) flush_dcache_page(p);
        nbytes -= n;
    }
    return 0;
}

int copy_args(copy_cursor* c, u32 n, const arg_slot* args, bool last_is_pages, bool zeroing) {
    for (u32 k = 0; k < n; k++) {
        const arg_slot& a = args[k];
        const int err = (k == n - 1 && last_is_pages) ? copy_pages(c, a.size, zeroing)
                                                      : cursor_copy(c, const_cast<void*>(a.value), a.size);
        if (err) return err;
    }
    return 0;
}

// ---- device reads ----

ssize_t read_interrupt(fuse_conn* fc, fuse_request* req, copy_cursor* c) {
    list_del_init(&req->interrupt_link);
    req->interrupt_unique = next_unique(fc);
    in_header h = {};
    interrupt_in arg = {req->in_h.unique};
    h.len = sizeof(h) + sizeof(arg);
    h.opcode = OP_INTERRUPT;
    h.unique = req->interrupt_unique;
    spin_unlock(&fc->conn_lock);
    if (cursor_room(c) < h.len) return -EINVAL;
    int err = cursor_copy(c, &h, sizeof(h));
    if (!err) err = cursor_copy(c, &arg, sizeof(arg));
    return err ? err : static_cast<ssize_t>(h.len);
}

forget_link* dequeue_forget(fuse_conn* fc, u32 max, u32* count) {
    forget_link* head = fc->forget_head.next;
    forget_link** newhead = &head;
    u32 n = 0;
    for (; *newhead && n < max; n++) newhead = &(*newhead)->next;
    fc->forget_head.next = *newhead;
    *newhead = nullptr;
    if (!fc->forget_head.next) fc->forget_tail = &fc->forget_head;
    if (count) *count = n;
    return head;
}

ssize_t read_forget(fuse_conn* fc, copy_cursor* c) {
    const u32 buflen = cursor_room(c);
    if (fc->proto_minor < 16 || !fc->forget_head.next->next) {
        forget_link* f = dequeue_forget(fc, 1, nullptr);
        forget_in arg = {f->one.nlookup};
        in_header h = {};
        h.len = sizeof(h) + sizeof(arg);
        h.opcode = OP_FORGET;
        h.unique = next_unique(fc);
        h.nodeid = f->one.nodeid;
        spin_unlock(&fc->conn_lock);
        kfree(f);
        if (buflen < h.len) return -EINVAL;
        int err = cursor_copy(c, &h, sizeof(h));
        if (!err) err = cursor_copy(c, &arg, sizeof(arg));
        return err ? err : static_cast<ssize_t>(h.len);
    }
    if (buflen < sizeof(in_header) + sizeof(batch_forget_in)) {
        spin_unlock(&fc->conn_lock);
        return -EINVAL;
    }
    u32 max = (buflen - sizeof(in_header) - sizeof(batch_forget_in)) / sizeof(forget_one);
    u32 count;
    forget_link* head = dequeue_forget(fc, max, &count);
    in_header h = {};
    batch_forget_in arg = {count, 0};
    h.len = sizeof(h) + sizeof(arg) + count * sizeof(forget_one);
    h.opcode = OP_BATCH_FORGET;
    h.unique = next_unique(fc);
    spin_unlock(&fc->conn_lock);
    int err = cursor_copy(c, &h, sizeof(h));
    if (!err) err = cursor_copy(c, &arg, sizeof(arg));
    while (head) {
        forget_link* f = head;
        head = f->next;
        if (!err) err = cursor_copy(c, &f->one, sizeof(f->one));
        kfree(f);
    }
    return err ? err : static_cast<ssize_t>(h.len);
}

// One message into the daemon's buffer, which the cursor c (with no
// request attached) reaches.
ssize_t dev_do_read(fuse_conn* fc, file* f, copy_cursor* c) {
restart:
    spin_lock(&fc->conn_lock);
    if ((f->f_flags & O_NONBLOCK) && fc->is_connected && !request_pending(fc)) {
        spin_unlock(&fc->conn_lock);
        return -EAGAIN;
    }
    while (fc->is_connected && !request_pending(fc)) {
        spin_unlock(&fc->conn_lock);
        int err = wait_event_interruptible_exclusive(fc->waitq, !fc->is_connected || request_pending(fc));
        spin_lock(&fc->conn_lock);
        if (err && !request_pending(fc) && fc->is_connected) {
            spin_unlock(&fc->conn_lock);
            return -ERESTARTSYS;
        }
    }
    if (!fc->is_connected) {
        spin_unlock(&fc->conn_lock);
        return -ENODEV;
    }
    if (!list_empty(&fc->interrupt_queue)) {
        auto* req = list_first_entry(&fc->interrupt_queue, fuse_request, interrupt_link);
        return read_interrupt(fc, req, c);
    }
    if (forget_pending(fc)) {
        if (list_empty(&fc->pending_queue) || fc->forget_credit-- > 0) return read_forget(fc, c);
        if (fc->forget_credit <= -8) fc->forget_credit = 16;
    }
    auto* req = list_first_entry(&fc->pending_queue, fuse_request, queue_link);
    req->state = req_state::reading;
    list_move(&req->queue_link, &fc->copying_list);
    u32 len = req->in_h.len;
    if (cursor_room(c) < len) {
        req->out_h.error = req->in_h.opcode == OP_SETXATTR ? -E2BIG : -EIO;
        request_end(fc, req);
        goto restart;
    }
    req->copy_locked = true;
    spin_unlock(&fc->conn_lock);
    c->req = req;
    int err = cursor_copy(c, &req->in_h, sizeof(req->in_h));
    if (!err) err = copy_args(c, req->in_count, req->in_args, req->in_last_is_pages, false);
    cursor_done(c);
    c->req = nullptr;
    spin_lock(&fc->conn_lock);
    req->copy_locked = false;
    if (req->is_aborted) {
        request_end(fc, req);
        return -ENODEV;
    }
    if (err) {
        req->out_h.error = -EIO;
        request_end(fc, req);
        return err;
    }
    if (!req->reply_expected) {
        request_end(fc, req);
        return len;
    }
    req->state = req_state::sent;
    list_move_tail(&req->queue_link, &fc->sent_queue);
    if (req->is_interrupted) queue_interrupt(fc, req);
    spin_unlock(&fc->conn_lock);
    return len;
}

// ---- device writes ----

fuse_request* request_find(fuse_conn* fc, u64 unique) {
    fuse_request* req;
    list_for_each_entry(req, &fc->sent_queue, queue_link) {
        if (req->in_h.unique == unique || req->interrupt_unique == unique) return req;
    }
    return nullptr;
}

// Checks the reply's length against what the request expects, trimming a
// variable last argument.
int check_reply_len(fuse_request* req, u32 nbytes) {
    if (req->out_h.error) return nbytes == sizeof(out_header) ? 0 : -EINVAL;
    u32 want = sizeof(out_header) + args_len(req->out_count, req->out_args);
    if (nbytes > want) return -EINVAL;
    if (nbytes < want) {
        if (!req->out_last_variable || !req->out_count) return -EINVAL;
        arg_slot& last = req->out_args[req->out_count - 1];
        u32 diff = want - nbytes;
        if (diff > last.size) return -EINVAL;
        last.size -= diff;
    }
    return 0;
}

ssize_t notify_store(fuse_conn* fc, iov_iter* it, u32 size) {
    notify_store_out o;
    if (size < sizeof(o) || !copy_value(it, &o, sizeof(o), false)) return -EINVAL;
    if (o.size != size - sizeof(o)) return -EINVAL;
    down_read(&fc->killsb);
    int err = -ENOENT;
    inode* i = fc->super ? fuse_ilookup(fc, o.nodeid) : nullptr;
    if (i) {
        address_space* mapping = i->i_mapping;
        loff_t end = o.offset + o.size;
        loff_t file_size = i_size_read(i);
        if (end > file_size) {
            file_size = end;
            fuse_write_update_size(i, end);
        }
        unsigned long index = o.offset >> PAGE_CACHE_SHIFT;
        u32 offset = o.offset & (PAGE_CACHE_SIZE - 1);
        u32 left = o.size;
        err = 0;
        while (left) {
            u32 n = PAGE_CACHE_SIZE - offset < left ? PAGE_CACHE_SIZE - offset : left;
            page* p = find_or_create_page(mapping, index, mapping_gfp_mask(mapping));
            if (!p) {
                err = -ENOMEM;
                break;
            }
            u32 got = copy_page_from_iter(p, offset, n, it);
            flush_dcache_page(p);
            if (got == n && !offset && (n == PAGE_CACHE_SIZE || static_cast<loff_t>(index) * PAGE_CACHE_SIZE + n == file_size))
                SetPageFlag(p, PG_uptodate);
            unlock_page(p);
            page_cache_release(p);
            if (got != n) {
                err = -EFAULT;
                break;
            }
            left -= n;
            offset = 0;
            index++;
        }
        iput(i);
    }
    up_read(&fc->killsb);
    return err ? err : static_cast<ssize_t>(size + sizeof(out_header));
}

void retrieve_end(fuse_conn*, fuse_request* req) {
    for (u32 k = 0; k < req->page_count; k++) page_cache_release(req->page_array[k]);
}

ssize_t notify_retrieve(fuse_conn* fc, iov_iter* it, u32 size) {
    notify_retrieve_out o;
    if (size != sizeof(o) || !copy_value(it, &o, sizeof(o), false)) return -EINVAL;
    down_read(&fc->killsb);
    int err = -ENOENT;
    inode* i = fc->super ? fuse_ilookup(fc, o.nodeid) : nullptr;
    if (i) {
        loff_t file_size = i_size_read(i);
        u32 count = 0;
        if (static_cast<loff_t>(o.offset) <= file_size) {
            loff_t avail = file_size - o.offset;
            count = avail < o.size ? static_cast<u32>(avail) : o.size;
        }
        u32 offset = o.offset & (PAGE_CACHE_SIZE - 1);
        u32 pages = (count + offset + PAGE_CACHE_SIZE - 1) >> PAGE_CACHE_SHIFT;
        if (pages > MAX_PAGES_PER_REQ) pages = MAX_PAGES_PER_REQ;
        fuse_request* req = fuse_get_req(fc, pages);
        if (IS_ERR(req)) {
            err = PTR_ERR(req);
        } else {
            req->in_h.opcode = OP_NOTIFY_REPLY;
            req->in_h.nodeid = o.nodeid;
            req->in_count = 2;
            req->in_last_is_pages = true;
            req->on_end = retrieve_end;
            unsigned long index = o.offset >> PAGE_CACHE_SHIFT;
            u32 total = 0;
            while (total < count && req->page_count < pages) {
                page* p = find_get_page(i->i_mapping, index);
                if (!p) break;
                u32 n = PAGE_CACHE_SIZE - offset < count - total ? PAGE_CACHE_SIZE - offset : count - total;
                req->page_array[req->page_count] = p;
                req->page_slices[req->page_count] = {n, offset};
                req->page_count++;
                total += n;
                offset = 0;
                index++;
            }
            req->scratch.retrieve.offset = o.offset;
            req->scratch.retrieve.size = total;
            req->in_args[0] = {sizeof(notify_retrieve_in), &req->scratch.retrieve};
            req->in_args[1] = {total, nullptr};
            req->in_h.unique = o.notify_unique;
            spin_lock(&fc->conn_lock);
            if (fc->is_connected) {
                queue_request(fc, req);
                err = 0;
                spin_unlock(&fc->conn_lock);
            } else {
                spin_unlock(&fc->conn_lock);
                retrieve_end(fc, req);
                req->on_end = nullptr;
                fuse_put_request(fc, req);
                err = -ENODEV;
            }
        }
        iput(i);
    }
    up_read(&fc->killsb);
    return err ? err : static_cast<ssize_t>(size + sizeof(out_header));
}

// An entry notice: a name of 1 to 1024 bytes and its terminating byte.
ssize_t notify_entry(fuse_conn* fc, iov_iter* it, u32 size, bool with_child) {
    u64 parent, child = 0;
    u32 namelen;
    u32 head = with_child ? sizeof(notify_delete_out) : sizeof(notify_inval_entry_out);
    if (size < head) return -EINVAL;
    if (with_child) {
        notify_delete_out o;
        if (!copy_value(it, &o, sizeof(o), false)) return -EINVAL;
        parent = o.parent, child = o.child, namelen = o.namelen;
    } else {
        notify_inval_entry_out o;
        if (!copy_value(it, &o, sizeof(o), false)) return -EINVAL;
        parent = o.parent, namelen = o.namelen;
    }
    if (namelen > NAME_MAX_LEN) return -ENAMETOOLONG;
    if (size != head + namelen + 1) return -EINVAL;
    char* buf = static_cast<char*>(kzalloc(NAME_MAX_LEN + 1, GFP_KERNEL));
    if (!buf) return -ENOMEM;
    int err = -EINVAL;
    if (copy_value(it, buf, namelen + 1, false)) {
        buf[namelen] = 0;
        qstr name = QSTR_INIT(buf, namelen);
        name.hash = full_name_hash(name.name, namelen);
        down_read(&fc->killsb);
        err = fc->super ? fuse_reverse_inval_entry(fc->super, parent, child, &name) : -ENOENT;
        up_read(&fc->killsb);
    }
    kfree(buf);
    return err ? err : static_cast<ssize_t>(size + sizeof(out_header));
}

ssize_t dev_notify(fuse_conn* fc, s32 code, iov_iter* it, u32 size) {
    switch (code) {
    case NOTIFY_POLL: {
        notify_poll_wakeup_out o;
        if (size != sizeof(o) || !copy_value(it, &o, sizeof(o), false)) return -EINVAL;
        fuse_notify_poll_wakeup(fc, &o);
        return size + sizeof(out_header);
    }
    case NOTIFY_INVAL_INODE: {
        notify_inval_inode_out o;
        if (size != sizeof(o) || !copy_value(it, &o, sizeof(o), false)) return -EINVAL;
        down_read(&fc->killsb);
        int err = fc->super ? fuse_reverse_inval_inode(fc->super, o.ino, o.off, o.len) : -ENOENT;
        up_read(&fc->killsb);
        return err ? err : static_cast<ssize_t>(size + sizeof(out_header));
    }
    case NOTIFY_INVAL_ENTRY:
        return notify_entry(fc, it, size, false);
    case NOTIFY_DELETE:
        return notify_entry(fc, it, size, true);
    case NOTIFY_STORE:
        return notify_store(fc, it, size);
    case NOTIFY_RETRIEVE:
        return notify_retrieve(fc, it, size);
    default:
        return -EINVAL;
    }
}

ssize_t dev_do_write(fuse_conn* fc, iov_iter* it, splice_move* mv = nullptr) {
    u32 nbytes = iov_iter_count(it);
    out_header oh;
    if (nbytes < sizeof(oh)) return -EINVAL;
    if (!copy_value(it, &oh, sizeof(oh), false)) return -EFAULT;
    if (oh.len != nbytes) return -EINVAL;
    if (!oh.unique) return dev_notify(fc, oh.error, it, nbytes - sizeof(oh));
    if (oh.error > 0 || oh.error < MIN_ERROR) return -EINVAL;
    spin_lock(&fc->conn_lock);
    fuse_request* req = fc->is_connected ? request_find(fc, oh.unique) : nullptr;
    if (!req) {
        spin_unlock(&fc->conn_lock);
        return -ENOENT;
    }
    if (req->interrupt_unique == oh.unique) {
        if (nbytes != sizeof(oh)) {
            spin_unlock(&fc->conn_lock);
            return -EINVAL;
        }
        if (oh.error == -ENOSYS) fc->lacks_interrupt = true;
        else if (oh.error == -EAGAIN) queue_interrupt(fc, req);
        spin_unlock(&fc->conn_lock);
        return nbytes;
    }
    req->state = req_state::writing;
    list_move(&req->queue_link, &fc->copying_list);
    req->out_h = oh;
    req->copy_locked = true;
    spin_unlock(&fc->conn_lock);
    int err = check_reply_len(req, nbytes);
    if (!err && !oh.error) {
        copy_cursor c = cursor_init(fc, it, false, req->out_replace_pages ? mv : nullptr);
        c.req = req;
        err = copy_args(&c, req->out_count, req->out_args, req->out_last_is_pages, req->out_zero_pages);
        cursor_done(&c);
    }
    spin_lock(&fc->conn_lock);
    req->copy_locked = false;
    if (req->is_aborted) {
        err = -ENOENT;
    } else if (err) {
        req->out_h.error = -EIO;
    }
    request_end(fc, req);
    return err ? err : static_cast<ssize_t>(nbytes);
}

// Ends every request on the list with ECONNABORTED (conn_lock held).
void end_requests(fuse_conn* fc, list_link* head) {
    while (!list_empty(head)) {
        auto* req = list_first_entry(head, fuse_request, queue_link);
        req->out_h.error = -ECONNABORTED;
        request_end(fc, req);
        spin_lock(&fc->conn_lock);
    }
}

void end_queues(fuse_conn* fc) {
    fc->max_background = UINT32_MAX;
    flush_bg_queue(fc);
    end_requests(fc, &fc->pending_queue);
    end_requests(fc, &fc->sent_queue);
    forget_link* f = dequeue_forget(fc, UINT32_MAX, nullptr);
    while (f) {
        forget_link* next = f->next;
        kfree(f);
        f = next;
    }
}

void wake_pollers(fuse_conn* fc) {
    for (rbtree_node* n = rb_first(&fc->polled_tree); n; n = rb_next(n))
        wake_up_interruptible_all(&container_of(n, fuse_file, poll_node)->poll_wait);
}

// Read and write run on the connection the mount stored in the file.
fuse_conn* dev_conn(file* f) { return static_cast<fuse_conn*>(read_once(f->private_data)); }

ssize_t fuse_dev_read(kiocb* iocb, iov_iter* to) {
    fuse_conn* fc = dev_conn(iocb->ki_filp);
    if (!fc) return -EPERM;
    copy_cursor c = cursor_init(fc, to, true);
    return dev_do_read(fc, iocb->ki_filp, &c);
}

ssize_t fuse_dev_write(kiocb* iocb, iov_iter* from) {
    fuse_conn* fc = dev_conn(iocb->ki_filp);
    if (!fc) return -EPERM;
    return dev_do_write(fc, from);
}

// Pages handed to a pipe by a splice read belong to nobody else: they may
// be released, never stolen.
void dev_pipe_buf_release(pipe_info*, pipe_buf* buf) { put_page(buf->pg); }
int dev_pipe_buf_steal(pipe_info*, pipe_buf*) { return 1; }
const pipe_buf_ops dev_pipe_buf_ops = {0, generic_pipe_buf_confirm, dev_pipe_buf_release, dev_pipe_buf_steal,
                                       generic_pipe_buf_get};

// One message read into fresh pages and the request's own page-list pages,
// which then go into the pipe whole.
ssize_t fuse_dev_splice_read(file* f, loff_t*, pipe_info* pipe, size_t len, unsigned flags) {
    fuse_conn* fc = dev_conn(f);
    if (!fc) return -EPERM;
    splice_slots slots;
    splice_slots* out = &slots;
    out->used = 0;
    out->max = pipe->slots < SPLICE_SLOTS_MAX ? pipe->slots : SPLICE_SLOTS_MAX;
    out->room = static_cast<u32>(len < out->max * PAGE_SIZE ? len : out->max * PAGE_SIZE);
    copy_cursor c = cursor_init(fc, out);
    ssize_t ret = out->room ? dev_do_read(fc, f, &c) : 0;
    if (ret > 0) {
        mutex_lock(&pipe->mtx);
        const bool readers = pipe->readers;
        const bool fits = readers && out->used <= pipe->slots - pipe->nr_full;
        mutex_unlock(&pipe->mtx);
        if (fits) {
            splice_page_desc spd = {out->pages, out->partial, out->used, out->used, flags, &dev_pipe_buf_ops};
            out->used = 0;  // the pipe's now
            ret = splice_to_pipe(pipe, &spd);
        } else {
            // The message was taken off the queue: it is lost.
            if (!readers) send_sig(SIGPIPE, current, 0);
            ret = readers ? -EIO : -EPIPE;
        }
    }
    for (unsigned k = 0; k < out->used; k++) put_page(out->pages[k]);
    return ret;
}

// A reply (or notification) written from a pipe: the whole message must
// be in the pipe already. Its buffers are taken out (a last one only in
// part: shared), the message is written from them as one device write,
// and they are released.
ssize_t fuse_dev_splice_write(pipe_info* pipe, file* f, loff_t*, size_t len, unsigned flags) {
    fuse_conn* fc = dev_conn(f);
    if (!fc) return -EPERM;
    const unsigned cap = pipe->slots;
    auto* bufs = static_cast<pipe_buf*>(kcalloc(cap, sizeof(pipe_buf), GFP_KERNEL));
    auto* segs = static_cast<bio_segment*>(kcalloc(cap, sizeof(bio_segment), GFP_KERNEL));
    if (!bufs || !segs) {
        kfree(bufs);
        kfree(segs);
        return -ENOMEM;
    }
    pipe_lock(pipe);
    size_t have = 0;
    for (unsigned k = 0; k < pipe->nr_full && have < len; k++) have += pipe->ring[(pipe->first + k) % pipe->slots].len;
    if (have < len) {
        pipe_unlock(pipe);
        kfree(bufs);
        kfree(segs);
        return -EINVAL;
    }
    unsigned n = 0;
    for (size_t rem = len; rem; n++) {
        pipe_buf* pb = pipe->ring + pipe->first;
        if (pb->len <= rem) {
            bufs[n] = *pb;
            pb->ops = nullptr;
            rem -= pb->len;
            pipe->first = (pipe->first + 1) % pipe->slots;
            pipe->nr_full--;
        } else {
            // Shared: the pipe keeps the rest of it.
            pb->ops->get(pipe, pb);
            bufs[n] = *pb;
            bufs[n].flags &= ~PIPE_BUF_GIFT;
            bufs[n].len = static_cast<unsigned>(rem);
            pb->offset += static_cast<unsigned>(rem);
            pb->len -= static_cast<unsigned>(rem);
            rem = 0;
        }
    }
    pipe_unlock(pipe);
    // Room in the pipe for its writers again.
    wake_up_interruptible(&pipe->wait);
    ssize_t ret = 0;
    for (unsigned k = 0; k < n && !ret; k++) {
        ret = bufs[k].ops->confirm(pipe, &bufs[k]);
        segs[k] = {bufs[k].pg, bufs[k].len, bufs[k].offset};
    }
    if (!ret) {
        iov_iter it;
        iov_iter_bvec(&it, ITER_BVEC | WRITE, segs, n, static_cast<u32>(len));
        splice_move mv = {fc, pipe, bufs, segs};
        ret = dev_do_write(fc, &it, flags & SPLICE_F_MOVE ? &mv : nullptr);
    }
    // Moved pages left their buffers.
    for (unsigned k = 0; k < n; k++)
        if (bufs[k].ops) bufs[k].ops->release(pipe, &bufs[k]);
    kfree(bufs);
    kfree(segs);
    return ret;
}

unsigned fuse_dev_poll(file* f, poll_wait_table* wait) {
    fuse_conn* fc = dev_conn(f);
    if (!fc) return POLLERR;
    poll_wait(f, &fc->waitq, wait);
    unsigned mask = POLLOUT | POLLWRNORM;
    spin_lock(&fc->conn_lock);
    if (!fc->is_connected) mask = POLLERR;
    else if (request_pending(fc)) mask |= POLLIN | POLLRDNORM;
    spin_unlock(&fc->conn_lock);
    return mask;
}

int fuse_dev_fasync(int fd, file* f, int on) {
    fuse_conn* fc = dev_conn(f);
    if (!fc) return -EPERM;
    return fasync_helper(fd, f, on, &fc->async_notify_list);
}

int fuse_dev_open(inode*, file* f) {
    f->private_data = nullptr;
    return 0;
}

miscdevice fuse_miscdevice = {
    .minor = 229,
    .name = "fuse",
    .fops = &fuse_dev_operations,
    .mode = 0666,
};

}  // namespace

const file_operations fuse_dev_operations = {
    .llseek = no_llseek,
    .read = new_sync_read,
    .write = new_sync_write,
    .read_iter = fuse_dev_read,
    .write_iter = fuse_dev_write,
    .poll = fuse_dev_poll,
    .open = fuse_dev_open,
    .release = fuse_dev_release,
    .fasync = fuse_dev_fasync,
    .splice_write = fuse_dev_splice_write,
    .splice_read = fuse_dev_splice_read,
};
EXPORT_SYMBOL(fuse_dev_operations);

fuse_conn* fuse_get_dev_conn(file* f) { return dev_conn(f); }
void fuse_set_dev_conn(file* f, fuse_conn* fc) { write_once(f->private_data, static_cast<void*>(fc)); }

fuse_request* fuse_request_alloc(u32 pages) { return request_alloc(pages, GFP_KERNEL); }
fuse_request* fuse_request_alloc_nofs(u32 pages) { return request_alloc(pages, GFP_NOFS); }

void fuse_request_free(fuse_request* req) {
    if (req->page_array != &req->inline_page) {
        kfree(req->page_array);
        kfree(req->page_slices);
    }
    kmem_cache_free(request_cache, req);
}

void __fuse_get_request(fuse_request* req) { atomic_inc(&req->refcount); }

namespace {
bool may_allocate(const fuse_conn* fc, bool background) {
    if (!read_once(fc->init_done)) return false;
    if (background) return !fc->alloc_blocked;
    return fc->background_count < backlog_limit(fc) || !read_once(fc->is_connected);
}

fuse_request* get_req(fuse_conn* fc, u32 pages, bool background) {
    atomic_inc(&fc->waiting_count);
    int err;
    if (wait_event_killable(fc->blocked_waitq, may_allocate(fc, background))) {
        err = -EINTR;
        goto out;
    }
    smp_rmb();
    if (!fc->is_connected) {
        err = -ENOTCONN;
        goto out;
    }
    {
        fuse_request* req = fuse_request_alloc(pages);
        if (!req) {
            if (background) wake_up(&fc->blocked_waitq);
            err = -ENOMEM;
            goto out;
        }
        fill_caller(req);
        req->counted_waiting = true;
        req->is_background = background;
        return req;
    }
out:
    atomic_dec(&fc->waiting_count);
    return static_cast<fuse_request*>(ERR_PTR(err));
}

fuse_request* take_reserved(fuse_conn* fc, file* f) {
    fuse_request* req = nullptr;
    auto* ff = static_cast<fuse_file*>(f->private_data);
    do {
        wait_event(fc->reserved_req_waitq, read_once(ff->reserved_request));
        spin_lock(&fc->conn_lock);
        if (ff->reserved_request) {
            req = ff->reserved_request;
            ff->reserved_request = nullptr;
            req->reserved_from = get_file(f);
        }
        spin_unlock(&fc->conn_lock);
    } while (!req);
    return req;
}
}  // namespace

fuse_request* fuse_get_req(fuse_conn* fc, u32 pages) { return get_req(fc, pages, false); }
fuse_request* fuse_get_req_for_background(fuse_conn* fc, u32 pages) { return get_req(fc, pages, true); }

fuse_request* fuse_get_req_nofail_nopages(fuse_conn* fc, file* f) {
    atomic_inc(&fc->waiting_count);
    wait_event(fc->blocked_waitq, read_once(fc->init_done));
    smp_rmb();
    fuse_request* req = fuse_request_alloc(0);
    if (!req) req = take_reserved(fc, f);
    fill_caller(req);
    req->counted_waiting = true;
    req->is_background = false;
    return req;
}

void fuse_put_request(fuse_conn* fc, fuse_request* req) {
    if (!atomic_dec_and_test(&req->refcount)) return;
    if (req->is_background) {
        spin_lock(&fc->conn_lock);
        if (!fc->alloc_blocked) wake_up(&fc->blocked_waitq);
        spin_unlock(&fc->conn_lock);
    }
    if (req->counted_waiting) atomic_dec(&fc->waiting_count);
    if (req->reserved_from) {
        file* f = req->reserved_from;
        auto* ff = static_cast<fuse_file*>(f->private_data);
        request_init(req, req->page_array, req->page_slices, req->page_capacity);
        spin_lock(&fc->conn_lock);
        ff->reserved_request = req;
        spin_unlock(&fc->conn_lock);
        wake_up_all(&fc->reserved_req_waitq);
        fput(f);
        return;
    }
    fuse_request_free(req);
}

void fuse_request_send(fuse_conn* fc, fuse_request* req) {
    req->reply_expected = true;
    spin_lock(&fc->conn_lock);
    if (!fc->is_connected) {
        spin_unlock(&fc->conn_lock);
        req->out_h.error = -ENOTCONN;
        return;
    }
    if (fc->init_failed) {
        spin_unlock(&fc->conn_lock);
        req->out_h.error = -ECONNREFUSED;
        return;
    }
    req->in_h.unique = next_unique(fc);
    queue_request(fc, req);
    __fuse_get_request(req);
    spin_unlock(&fc->conn_lock);
    wait_answer(fc, req);
    smp_rmb();
}

void fuse_request_send_background_locked(fuse_conn* fc, fuse_request* req) {
    req->reply_expected = true;
    fc->background_count++;
    if (fc->background_count == fc->max_background) fc->alloc_blocked = 1;
    if (fc->background_count == fc->congestion_threshold && fc->bdi_ready) {
        set_bdi_congested(&fc->backing_dev, 0);
        set_bdi_congested(&fc->backing_dev, 1);
    }
    list_add_tail(&req->queue_link, &fc->background_queue);
    flush_bg_queue(fc);
}

void fuse_request_send_background(fuse_conn* fc, fuse_request* req) {
    spin_lock(&fc->conn_lock);
    if (!fc->is_connected) {
        req->is_background = false;
        req->out_h.error = -ENOTCONN;
        __fuse_get_request(req);  // request_end drops one
        request_end(fc, req);
        fuse_put_request(fc, req);
        return;
    }
    fuse_request_send_background_locked(fc, req);
    spin_unlock(&fc->conn_lock);
}

ssize_t fuse_simple_request(fuse_conn* fc, fuse_call_args* args) {
    fuse_request* req = fuse_get_req(fc, 0);
    if (IS_ERR(req)) return PTR_ERR(req);
    apply_compat_sizes(fc, args);
    req->in_h.opcode = args->opcode;
    req->in_h.nodeid = args->node_id;
    req->in_count = args->in_count;
    memcpy(req->in_args, args->in_args, sizeof(args->in_args));
    req->out_last_variable = args->out_last_variable;
    req->out_count = args->out_count;
    memcpy(req->out_args, args->out_args, sizeof(args->out_args));
    fuse_request_send(fc, req);
    ssize_t ret = req->out_h.error;
    if (!ret && args->out_last_variable) ret = req->out_args[req->out_count - 1].size;
    fuse_put_request(fc, req);
    return ret;
}

void fuse_queue_forget(fuse_conn* fc, forget_link* link, u64 node_id, u64 lookup_count) {
    link->one.nodeid = node_id;
    link->one.nlookup = lookup_count;
    link->next = nullptr;
    spin_lock(&fc->conn_lock);
    if (fc->is_connected) {
        fc->forget_tail->next = link;
        fc->forget_tail = link;
        wake_daemon(fc);
    } else {
        kfree(link);
    }
    spin_unlock(&fc->conn_lock);
}

void fuse_force_forget(file* f, u64 node_id) {
    fuse_conn* fc = get_fuse_conn(file_inode(f));
    fuse_request* req = fuse_get_req_nofail_nopages(fc, f);
    forget_in arg = {1};
    req->in_h.opcode = OP_FORGET;
    req->in_h.nodeid = node_id;
    req->in_count = 1;
    req->in_args[0] = {sizeof(arg), &arg};
    req->send_forced = true;
    spin_lock(&fc->conn_lock);
    if (fc->is_connected) {
        req->in_h.unique = next_unique(fc);
        queue_request(fc, req);
        __fuse_get_request(req);
        spin_unlock(&fc->conn_lock);
        wait_answer(fc, req);
    } else {
        spin_unlock(&fc->conn_lock);
    }
    fuse_put_request(fc, req);
}

void fuse_set_initialized(fuse_conn* fc) {
    smp_wmb();
    write_once(fc->init_done, 1);
}

void fuse_abort_conn(fuse_conn* fc) {
    spin_lock(&fc->conn_lock);
    if (!fc->is_connected) {
        spin_unlock(&fc->conn_lock);
        return;
    }
    fc->is_connected = 0;
    fc->alloc_blocked = 0;
    fuse_set_initialized(fc);
    while (!list_empty(&fc->copying_list)) {
        auto* req = list_first_entry(&fc->copying_list, fuse_request, queue_link);
        req->is_aborted = true;
        req->out_h.error = -ECONNABORTED;
        req->state = req_state::done;
        list_del_init(&req->queue_link);
        list_del_init(&req->interrupt_link);
        wake_up(&req->waitq);
        end_fn end = req->on_end;
        if (end) {
            req->on_end = nullptr;
            __fuse_get_request(req);
            spin_unlock(&fc->conn_lock);
            wait_event(req->waitq, !req->copy_locked);
            end(fc, req);
            fuse_put_request(fc, req);
            spin_lock(&fc->conn_lock);
        }
    }
    end_queues(fc);
    wake_pollers(fc);
    spin_unlock(&fc->conn_lock);
    wake_up_all(&fc->waitq);
    wake_up_all(&fc->blocked_waitq);
    kill_fasync(&fc->async_notify_list, SIGIO, POLL_IN);
}

int fuse_dev_release(inode*, file* f) {
    fuse_conn* fc = dev_conn(f);
    if (!fc) return 0;
    spin_lock(&fc->conn_lock);
    fc->is_connected = 0;
    fc->alloc_blocked = 0;
    fuse_set_initialized(fc);
    end_queues(fc);
    wake_pollers(fc);
    spin_unlock(&fc->conn_lock);
    wake_up_all(&fc->blocked_waitq);
    ignore_result(fasync_helper(-1, f, 0, &fc->async_notify_list));
    fuse_conn_put(fc);
    return 0;
}
EXPORT_SYMBOL(fuse_dev_release);

int fuse_dev_init() {
    request_cache = kmem_cache_create("fuse_request", sizeof(fuse_request), 0, 0, nullptr);
    if (!request_cache) return -ENOMEM;
    int err = misc_register(&fuse_miscdevice);
    if (err) kmem_cache_destroy(request_cache);
    return err;
}

void fuse_dev_cleanup() {
    ignore_result(misc_deregister(&fuse_miscdevice));
    kmem_cache_destroy(request_cache);
}

}  // namespace fuse
