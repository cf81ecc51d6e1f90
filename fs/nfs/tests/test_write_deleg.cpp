// Writes under a write delegation: the first write request an inode gets
// while the server has not heard of any moves the change version on;
// later ones, and writes without the delegation, leave it. And a page
// whose request was split over two calls, one written and one sent back,
// gives both back when it is dropped.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/fs.h>
#include <ulvek/gfp.h>
#include <ulvek/ktest.h>
#include <ulvek/mm.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>

#include "fs/nfs/internal.h"
#include "fs/nfs/pagelist.h"
#include "fs/nfs/tests/test_context.h"
#include "fs/nfs/tests/test_inode_bed.h"

using namespace nfs;

namespace {

bool write_delegated;
bool have_delegation(inode*, u32) { return write_delegated; }  // a write delegation covers reading too

struct bed : test_inode_bed {
    dentry d;
    nfs_open_context ctx;
    file f;
    page* pages[2];
};

// An inode of a mount whose version says whether a write delegation is
// held, and an open file of it. Its pages are marked dirty already, so
// that no page cache is needed behind them.
bed* make_bed() {
    auto* b = static_cast<bed*>(kzalloc(sizeof(bed), GFP_KERNEL));
    if (!b) return nullptr;
    b->ops.have_delegation = have_delegation;
    inode* i = init_test_inode_bed(b);
    INIT_LIST_HEAD(&b->ni.commit_queue.waiting);
    b->d.d_inode = i;
    init_test_context(&b->ctx, &b->d, nullptr);
    b->f.f_inode = i;
    b->f.private_data = &b->ctx;
    b->f.f_mode = FMODE_READ | FMODE_WRITE;
    for (unsigned k = 0; k < 2; k++) {
        b->pages[k] = alloc_page(GFP_KERNEL);
        if (!b->pages[k]) return nullptr;
        b->pages[k]->index = k;
        b->pages[k]->mapping = &b->mapping;
        SetPageFlag(b->pages[k], PG_dirty);
    }
    return b;
}

list_link sent_reqs;

// Takes what a call would carry; nothing goes to a server.
int keep_doio(nfs_pageio* d) {
    list_splice_tail_init(&d->mirror.requests, &sent_reqs);
    return 0;
}

const nfs_pageio_ops split_ops = {nullptr, nfs_generic_pg_test, keep_doio, nullptr};

}  // namespace

KTEST_SUITE(nfs_write_change_version) {
    static const struct {
        bool delegated;
        u64 after_first, after_second;
    } cases[] = {{true, 8, 8}, {false, 7, 7}};
    for (const auto& c : cases) {
        bed* b = make_bed();
        KT_ASSERT(t, b);
        write_delegated = c.delegated;
        inode* i = &b->ni.base_inode;
        i->i_version = 7;
        KT_EXPECT_EQ(t, nfs_updatepage(&b->f, b->pages[0], 0, 100), 0);
        KT_EXPECT_EQ(t, i->i_version, c.after_first);
        KT_EXPECT_EQ(t, nfs_updatepage(&b->f, b->pages[1], 0, 100), 0);
        KT_EXPECT_EQ(t, i->i_version, c.after_second);
        KT_EXPECT_EQ(t, b->ni.page_request_count, 2u);
    }
    write_delegated = false;
}

KTEST_SUITE(nfs_write_join_torn_down) {
    bed* b = make_bed();
    KT_ASSERT(t, b);
    inode* i = &b->ni.base_inode;
    page* p = b->pages[0];
    KT_ASSERT(t, nfs_updatepage(&b->f, p, 0, PAGE_SIZE) == 0);
    auto* head = reinterpret_cast<nfs_page*>(p->private_);
    // Writeback holds the head, locked, and 2048-byte calls split it.
    KT_ASSERT(t, nfs_lock_request(head));
    atomic_inc(&head->refcount);
    INIT_LIST_HEAD(&sent_reqs);
    nfs_pageio d;
    nfs_pageio_init(&d, i, &split_ops, nullptr, nullptr, 2048, 0);
    KT_EXPECT(t, nfs_pageio_add_request(&d, head));
    nfs_pageio_complete(&d);
    nfs_page* sub = head->next_in_group;
    KT_ASSERT(t, sub != head && sub->group_head == head && sub->next_in_group == head);
    list_del_init(&head->queue_link);
    list_del_init(&sub->queue_link);
    // The second half is written stably: detached from the inode, it drops
    // its last reference and waits, torn down, for the rest of the group.
    KT_EXPECT(t, !nfs_page_group_sync_on_bit(sub, REQ_SYNC_REMOVE));
    KT_ASSERT(t, test_and_clear_bit(REQ_HOLDS_INODE, &sub->req_flags));
    b->ni.page_request_count--;
    nfs_release_request(sub);
    nfs_unlock_request(sub);
    nfs_release_request(sub);
    // The first half's call never went: back to dirty, unlocked.
    nfs_unlock_request(head);
    nfs_release_request(head);
    KT_EXPECT_EQ(t, nfs_wb_page_cancel(i, p), 0);
    KT_EXPECT_EQ(t, b->ni.page_request_count, 0u);
    KT_EXPECT(t, !PageFlag(p, PG_private));
    KT_EXPECT_EQ(t, atomic_read(&b->ctx.owner_context.inflight_count), 0);
}
