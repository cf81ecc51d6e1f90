// An unmount's cancel of the reads and writes in flight on its mount
// meets a write whose answer the demultiplex thread has found but not yet
// completed: the cancel leaves that entry to the thread (which completes
// it once) and returns only after it has, while it gives up at once an
// entry of its mount that nothing answered.
#include <ulvek/delay.h>
#include <ulvek/err.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/slab.h>

#include "../cifsglob.h"

namespace {

using namespace cifs;

atomic_t completions;
void count_completion(work_item*) { atomic_inc(&completions); }

struct cancel_run {
    cifs_tcp_session* server;
    const super_block* sb;
    bool done;
};

int cancel_thread(void* arg) {
    auto* c = static_cast<cancel_run*>(arg);
    cifs_cancel_io_of(c->server, c->sb);
    write_once(c->done, true);
    return 0;
}

// A write of the mount in flight, its entry queued with id `id`.
MidQEntry* queue_write(cifs_tcp_session* server, cifs_writedata* w, u64 id) {
    MidQEntry* mid = cifs_alloc_mid();
    if (!mid) return nullptr;
    mid->done_fn = cifs_writev_callback;
    mid->done_arg = w;
    mid->conn = server;
    mid->mid = id;
    mid->cmd = 0x2F;  // WRITE_ANDX
    mid->req_state = req_submitted;
    spin_lock(&GlobalMid_Lock);
    list_add_tail(&mid->mid_link, &server->pending_mids);
    spin_unlock(&GlobalMid_Lock);
    return mid;
}

}  // namespace

KTEST_SUITE(smb_cancel_leaves_a_found_answer_to_its_thread) {
    struct records {
        cifs_tcp_session server;
        cifs_tcon tcon;
        cifsFileInfo cfile;
        dentry d;
        cifs_writedata found, unanswered;
    };
    auto* r = static_cast<records*>(kzalloc(sizeof(records), GFP_KERNEL));
    KT_ASSERT(t, r);
    cifs_tcp_session* server = &r->server;
    init_waitqueue_head(&server->response_q);
    init_waitqueue_head(&server->request_q);
    INIT_LIST_HEAD(&server->pending_mids);
    spin_lock_init(&server->credit_lock);
    // (SMB1's fixed request limit: the credits given back change nothing.)
    server->dialect_ops = &smb1_operations;
    server->requests_on_wire = 2;
    // Only the mount's identity is looked at.
    super_block* const sb = reinterpret_cast<super_block*>(&r->d);
    r->d.d_sb = sb;
    r->cfile.file_dentry = &r->d;
    r->cfile.tcon = &r->tcon;
    atomic_set(&completions, 0);
    cifs_writedata* const writes[] = {&r->found, &r->unanswered};
    for (cifs_writedata* w : writes) {
        INIT_WORK(&w->done_work, count_completion);
        w->handle = &r->cfile;
    }
    MidQEntry* found = queue_write(server, &r->found, 7);
    KT_ASSERT(t, found && queue_write(server, &r->unanswered, 8));
    // The thread finds the answer's entry and claims it.
    spin_lock(&GlobalMid_Lock);
    KT_EXPECT(t, smb2_find_mid(server, 7) == found);
    cifs_claim_mid(server, found);
    spin_unlock(&GlobalMid_Lock);
    cancel_run c = {server, sb, false};
    task_struct* k = kthread_run(cancel_thread, &c, "ktest-smb-cancel");
    KT_ASSERT(t, !IS_ERR(k));
    msleep(50);
    flush_workqueue(cifs_iod_wq());
    KT_EXPECT_EQ(t, atomic_read(&completions), 1);
    KT_EXPECT_EQ(t, r->unanswered.status, -EIO);
    KT_EXPECT(t, !read_once(c.done));
    // The thread completes it (as a malformed answer, to need no frame).
    u8* buf = cifs_buf_get(4 + 64);
    KT_ASSERT(t, buf);
    cifs_complete_mid(server, found, buf, 4 + 64, true);
    cifs_unclaim_mid(server);
    for (int k2 = 0; k2 < 100 && !read_once(c.done); k2++) msleep(10);
    KT_EXPECT(t, read_once(c.done));
    flush_workqueue(cifs_iod_wq());
    KT_EXPECT_EQ(t, atomic_read(&completions), 2);
    KT_EXPECT_EQ(t, r->found.status, -EIO);
    spin_lock(&GlobalMid_Lock);
    KT_EXPECT(t, list_empty(&server->pending_mids));
    spin_unlock(&GlobalMid_Lock);
    kfree(r);
}
