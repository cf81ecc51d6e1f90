// Page requests and their coalescing into calls: where calls start and
// end, how a request split over calls forms one page group whose barriers
// and teardown run once, and the error cut of a call's good range. The
// descriptor's sending slot only records what it would send.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/gfp.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "fs/nfs/internal.h"
#include "fs/nfs/tests/test_context.h"

using namespace nfs;

namespace {

constexpr int MAX_CALLS = 16;

struct sent_call {
    u32 requests, bytes;
    u64 offset;
};

struct fixture {
    nfs_inode* ni;
    dentry* d;
    nfs_open_context* ctx[2];
    page* pages[120];
    list_link sent;  // every request a call took, in order
    sent_call calls[MAX_CALLS];
    int ncalls;
};

fixture* fx;

int record_doio(nfs_pageio* d) {
    nfs_pageio_mirror* m = &d->mirror;
    nfs_page* first = container_of(m->requests.next, nfs_page, queue_link);
    sent_call c = {0, m->queued_bytes, req_offset(first)};
    for (list_link* l = m->requests.next; l != &m->requests; l = l->next) c.requests++;
    if (fx->ncalls < MAX_CALLS) fx->calls[fx->ncalls] = c;
    fx->ncalls++;
    list_splice_tail_init(&m->requests, &fx->sent);
    return 0;
}

const nfs_pageio_ops record_ops = {nullptr, nfs_generic_pg_test, record_doio, nullptr};

nfs_open_context* make_ctx(dentry* d, rpc_cred* cred) {
    auto* c = static_cast<nfs_open_context*>(kzalloc(sizeof(nfs_open_context), GFP_KERNEL));
    if (c) init_test_context(c, d, cred);
    return c;
}

bool setup() {
    fx = static_cast<fixture*>(kzalloc(sizeof(fixture), GFP_KERNEL));
    if (!fx) return false;
    fx->ni = static_cast<nfs_inode*>(kzalloc(sizeof(nfs_inode), GFP_KERNEL));
    fx->d = static_cast<dentry*>(kzalloc(sizeof(dentry), GFP_KERNEL));
    if (!fx->ni || !fx->d) return false;
    spin_lock_init(&fx->ni->base_inode.i_lock);
    INIT_LIST_HEAD(&fx->ni->commit_queue.waiting);
    fx->d->d_inode = &fx->ni->base_inode;
    static int cred_a, cred_b;  // only compared, never used
    fx->ctx[0] = make_ctx(fx->d, reinterpret_cast<rpc_cred*>(&cred_a));
    fx->ctx[1] = make_ctx(fx->d, reinterpret_cast<rpc_cred*>(&cred_b));
    if (!fx->ctx[0] || !fx->ctx[1]) return false;
    for (unsigned k = 0; k < 120; k++) {
        fx->pages[k] = alloc_page(GFP_KERNEL);
        if (!fx->pages[k]) return false;
        fx->pages[k]->index = k;
    }
    INIT_LIST_HEAD(&fx->sent);
    return true;
}

void start(nfs_pageio* d, u32 bsize) {
    fx->ncalls = 0;
    nfs_pageio_init(d, &fx->ni->base_inode, &record_ops, nullptr, nullptr, bsize, 0);
}

nfs_page* request(int ctx, unsigned pg, u32 offset, u32 count) {
    return nfs_create_request(fx->ctx[ctx], fx->pages[pg], nullptr, offset, count);
}

// Queues whole pages [first, first + n) of context 0.
bool add_pages(nfs_pageio* d, unsigned first, unsigned n) {
    for (unsigned k = first; k < first + n; k++) {
        nfs_page* r = request(0, k, 0, PAGE_SIZE);
        if (IS_ERR(r) || !nfs_pageio_add_request(d, r)) return false;
    }
    return true;
}

int inflight() { return atomic_read(&fx->ctx[0]->owner_context.inflight_count); }

void release_sent() {
    while (!list_empty(&fx->sent)) {
        nfs_page* r = container_of(fx->sent.next, nfs_page, queue_link);
        list_del_init(&r->queue_link);
        if (test_bit(REQ_LOCKED, &r->req_flags)) nfs_unlock_request(r);
        nfs_release_request(r);
    }
}

}  // namespace

KTEST_SUITE(nfs_pageio_coalesce) {
    KT_ASSERT(t, setup());
    nfs_pageio d;
    // Calls of wsize, none split where the limit falls on page boundaries.
    start(&d, 32768);
    KT_EXPECT(t, add_pages(&d, 0, 40));
    nfs_pageio_complete(&d);
    KT_EXPECT_EQ(t, fx->ncalls, 5);
    for (int c = 0; c < 5 && c < fx->ncalls; c++) {
        KT_EXPECT_EQ(t, fx->calls[c].bytes, 32768u);
        KT_EXPECT_EQ(t, fx->calls[c].requests, 8u);
        KT_EXPECT_EQ(t, fx->calls[c].offset, static_cast<u64>(c) * 32768);
    }
    release_sent();
    KT_EXPECT_EQ(t, inflight(), 0);

    // No call reaches 114 pages, whatever the limit says.
    start(&d, 1048576);
    KT_EXPECT(t, add_pages(&d, 0, 114));
    nfs_pageio_complete(&d);
    KT_EXPECT_EQ(t, fx->ncalls, 2);
    KT_EXPECT_EQ(t, fx->calls[0].requests, 113u);
    KT_EXPECT_EQ(t, fx->calls[1].bytes, 4096u);
    release_sent();

    // A gap inside one page, and another credential, each start a call.
    start(&d, 65536);
    KT_EXPECT(t, nfs_pageio_add_request(&d, request(0, 0, 0, 100)));
    KT_EXPECT(t, nfs_pageio_add_request(&d, request(0, 0, 200, 100)));
    KT_EXPECT(t, nfs_pageio_add_request(&d, request(0, 0, 300, 3796)));
    KT_EXPECT(t, nfs_pageio_add_request(&d, request(1, 1, 0, PAGE_SIZE)));
    nfs_pageio_complete(&d);
    KT_EXPECT_EQ(t, fx->ncalls, 3);
    KT_EXPECT_EQ(t, fx->calls[0].bytes, 100u);
    KT_EXPECT_EQ(t, fx->calls[1].bytes, 3896u);
    KT_EXPECT_EQ(t, fx->calls[1].offset, 200u);
    KT_EXPECT_EQ(t, fx->calls[2].offset, 4096u);
    release_sent();

    // Writeback's page-by-page flush: the next page joins, a gap sends.
    start(&d, 65536);
    KT_EXPECT(t, add_pages(&d, 3, 2));
    nfs_pageio_cond_complete(&d, 5);
    KT_EXPECT_EQ(t, fx->ncalls, 0);
    nfs_pageio_cond_complete(&d, 7);
    KT_EXPECT_EQ(t, fx->ncalls, 1);
    KT_EXPECT_EQ(t, fx->calls[0].bytes, 8192u);
    nfs_pageio_complete(&d);
    KT_EXPECT_EQ(t, fx->ncalls, 1);
    release_sent();

    // A context gone bad makes no request at all.
    set_bit(CTX_BAD, &fx->ctx[0]->flag_bits);
    KT_EXPECT_EQ(t, PTR_ERR(request(0, 0, 0, 10)), -EBADF);
    KT_EXPECT_EQ(t, inflight(), 0);
    clear_bit(CTX_BAD, &fx->ctx[0]->flag_bits);
}

KTEST_SUITE(nfs_page_groups) {
    KT_ASSERT(t, fx || setup());
    nfs_pageio d;
    // A page that straddles the limit: 2048 bytes end the first call, the
    // other 2048 go as a member of the same page group in the next.
    start(&d, 6144);
    KT_EXPECT(t, add_pages(&d, 0, 2));
    nfs_pageio_complete(&d);
    KT_EXPECT_EQ(t, fx->ncalls, 2);
    KT_EXPECT_EQ(t, fx->calls[0].bytes, 6144u);
    KT_EXPECT_EQ(t, fx->calls[1].bytes, 2048u);
    KT_EXPECT_EQ(t, fx->calls[1].offset, 6144u);
    nfs_page* tail = container_of(fx->sent.prev, nfs_page, queue_link);
    KT_EXPECT_EQ(t, tail->mem_offset, 2048u);
    KT_EXPECT(t, tail->group_head != tail && tail->group_head->next_in_group == tail);
    release_sent();
    KT_EXPECT_EQ(t, inflight(), 0);

    // One page over three calls: the barrier answers once, to the last
    // member whatever the order, and the group is freed by its last drop.
    start(&d, 1024);
    KT_EXPECT(t, nfs_pageio_add_request(&d, request(0, 9, 0, 3072)));
    nfs_pageio_complete(&d);
    KT_ASSERT(t, fx->ncalls == 3);
    nfs_page* m[3];
    int n = 0;
    for (list_link* l = fx->sent.next; l != &fx->sent && n < 3; l = l->next)
        m[n++] = container_of(l, nfs_page, queue_link);
    KT_ASSERT(t, n == 3);
    KT_EXPECT(t, m[0]->group_head == m[0] && m[1]->group_head == m[0] && m[2]->group_head == m[0]);
    KT_EXPECT_EQ(t, m[2]->file_offset, 2048u);
    KT_EXPECT(t, !nfs_page_group_sync_on_bit(m[2], REQ_SYNC_UPTODATE));
    KT_EXPECT(t, !nfs_page_group_sync_on_bit(m[0], REQ_SYNC_UPTODATE));
    KT_EXPECT(t, nfs_page_group_sync_on_bit(m[1], REQ_SYNC_UPTODATE));
    KT_EXPECT_EQ(t, m[0]->req_flags & m[1]->req_flags & m[2]->req_flags & (1UL << REQ_SYNC_UPTODATE), 0ul);
    for (int k = 0; k < 3; k++) list_del_init(&m[k]->queue_link);
    nfs_unlock_request(m[1]);
    nfs_unlock_request(m[2]);
    nfs_release_request(m[0]);
    nfs_release_request(m[2]);
    KT_EXPECT_EQ(t, inflight(), 3);
    nfs_release_request(m[1]);
    KT_EXPECT_EQ(t, inflight(), 0);
    KT_EXPECT_EQ(t, nfs_iocounter_wait(&fx->ctx[0]->owner_context), 0);

    // An error cuts the good range at the earliest failing position.
    auto* h = static_cast<nfs_pgio_header*>(kzalloc(sizeof(nfs_pgio_header), GFP_KERNEL));
    KT_ASSERT(t, h);
    spin_lock_init(&h->lock);
    h->io_start = 65536;
    h->good_bytes = 16384;
    nfs_set_pgio_error(h, -EIO, 65536 + 8192);
    nfs_set_pgio_error(h, -ENOSPC, 65536 + 4096);
    nfs_set_pgio_error(h, -EROFS, 65536 + 12288);
    KT_EXPECT_EQ(t, h->good_bytes, 4096ul);
    KT_EXPECT_EQ(t, h->error, -ENOSPC);
    KT_EXPECT(t, test_bit(HDR_FAILED, &h->hdr_flags));
    kfree(h);
}

// Collecting requests for a COMMIT: one locked by someone else (being
// written again) stays on the list; the inode's scan stops at the maximum,
// a direct request's takes every request whatever the maximum.
KTEST_SUITE(nfs_scan_commit_list) {
    const bool modes[] = {false, true};
    for (const bool direct : modes) {
        nfs_page reqs[4] = {};
        nfs_commit_queue q = {};
        INIT_LIST_HEAD(&q.waiting);
        spinlock_t lock;
        spin_lock_init(&lock);
        int dreq = 0;
        nfs_commit_scope scope = {};
        scope.scope_lock = &lock;
        scope.queue = &q;
        scope.direct_req = direct ? &dreq : nullptr;
        for (nfs_page& r : reqs) {
            atomic_set(&r.refcount, 1);
            nfs_request_add_commit_list_locked(&r, &q.waiting, &scope);
        }
        set_bit(REQ_LOCKED, &reqs[1].req_flags);
        LIST_HEAD(dst);
        spin_lock(&lock);
        const int n = nfs_scan_commit_list(&q.waiting, &dst, &scope, 2);
        spin_unlock(&lock);
        KT_EXPECT_EQ(t, n, direct ? 3 : 2);
        KT_EXPECT_EQ(t, q.waiting_count, direct ? 1ul : 2ul);
        KT_EXPECT(t, test_bit(REQ_ON_COMMIT_LIST, &reqs[1].req_flags) && q.waiting.next == &reqs[1].queue_link);
        KT_EXPECT(t, !test_bit(REQ_ON_COMMIT_LIST, &reqs[0].req_flags) && test_bit(REQ_LOCKED, &reqs[0].req_flags));
        KT_EXPECT_EQ(t, atomic_read(&reqs[0].refcount), 2);
        KT_EXPECT(t, dst.next == &reqs[0].queue_link && reqs[0].queue_link.next == &reqs[2].queue_link);
    }
}
