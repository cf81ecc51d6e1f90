// Session slot tables without a server: the lowest free slot taken past
// the first 32, the table following the server's target and highest slot
// ids (a lower target honoured at once while higher slots stay busy and
// are dropped only once they came back, sequence numbers kept below and
// started afresh above), freed slots handed to waiting tasks with
// recovery's first, and draining that waits for the last slot.
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>
#include <ulvek/string.h>
#include <ulvek/sunrpc/clnt.h>

#include "fs/nfs/nfs4_fs.h"

using namespace nfs;

namespace {

struct fixture {
    nfs4_client c4;
    nfs4_session* sess;
    nfs4_compound calls[64];  // one per slot a test holds
};

fixture* setup(u32 fore_slots) {
    auto* f = static_cast<fixture*>(kzalloc(sizeof(fixture), GFP_KERNEL));
    if (!f) return nullptr;
    f->sess = nfs4_alloc_session(&f->c4);
    if (!f->sess) {
        kfree(f);
        return nullptr;
    }
    f->sess->fc_max_requests = fore_slots;
    f->sess->bc_max_requests = 1;
    if (nfs4_setup_session_slot_tables(f->sess)) {
        nfs4_free_session(f->sess);
        kfree(f);
        return nullptr;
    }
    f->c4.session = f->sess;
    return f;
}

void teardown(fixture* f) {
    nfs4_free_session(f->sess);
    kfree(f);
}

// Takes a slot for call K as the sequence step does: its id, or -errno.
int take(fixture* f, u32 k) {
    nfs4_slot_table* t = &f->sess->fc;
    spin_lock(&t->lock);
    nfs4_slot* slot = nfs4_alloc_slot(t);
    spin_unlock(&t->lock);
    if (IS_ERR(slot)) return static_cast<int>(PTR_ERR(slot));
    nfs4_sequence* seq = &f->calls[k].seq;
    seq->session = f->sess;
    seq->slot = slot;
    seq->seqid = slot->seq_nr;
    seq->done = false;
    return static_cast<int>(slot->slot_nr);
}

// Call K's SEQUENCE answered (with the server's target and highest slot
// ids), or lost without an answer.
void reply(fixture* f, u32 k, u32 target, u32 highest) {
    nfs4_sequence* seq = &f->calls[k].seq;
    seq->done = true;
    seq->status = 0;
    seq->target_highest_slot = target;
    seq->highest_slot = highest;
    ignore_result(nfs41_sequence_verdict(nullptr, seq, true));
}

void lost(fixture* f, u32 k) {
    f->calls[k].seq.done = false;
    f->calls[k].seq.status = 0;
    ignore_result(nfs41_sequence_verdict(nullptr, &f->calls[k].seq, true));
}

u32 seq_nr(fixture* f, u32 id) {
    const nfs4_slot* s = nfs4_lookup_slot(&f->sess->fc, id);
    return s ? s->seq_nr : 0;
}

}  // namespace

KTEST_SUITE(nfs4_slot_lowest_free) {
    fixture* f = setup(64);
    KT_ASSERT(t, f);
    nfs4_slot_table* tb = &f->sess->fc;
    KT_EXPECT_EQ(t, tb->max_slotid, 63u);
    KT_EXPECT_EQ(t, tb->highest_used_slotid, NFS4_NO_SLOT);
    bool in_order = true;
    for (u32 k = 0; k < 40; k++) in_order &= take(f, k) == static_cast<int>(k);
    KT_EXPECT(t, in_order);
    KT_EXPECT_EQ(t, tb->highest_used_slotid, 39u);
    // Gaps are filled from below, past the first word of the bitmap too.
    lost(f, 5);
    lost(f, 33);
    KT_EXPECT_EQ(t, take(f, 5), 5);
    KT_EXPECT_EQ(t, take(f, 33), 33);
    // The highest one back: the next lower one in use is the highest.
    lost(f, 39);
    lost(f, 38);
    KT_EXPECT_EQ(t, tb->highest_used_slotid, 37u);
    for (u32 k = 38; k < 64; k++) take(f, k);
    KT_EXPECT_EQ(t, take(f, 0), -EBUSY);
    KT_EXPECT_EQ(t, tb->highest_used_slotid, 63u);
    for (u32 k = 0; k < 64; k++) lost(f, k);
    KT_EXPECT_EQ(t, tb->highest_used_slotid, NFS4_NO_SLOT);
    teardown(f);
}

// What a CREATE_SESSION reply grants is taken up to what we asked for
// and what a table holds; a grant of nothing, a back channel of other
// than one slot, and channels we cannot use (below) are refused and
// leave the tables as they were.
KTEST_SUITE(nfs4_slot_session_grants) {
    fixture* f = setup(4);
    KT_ASSERT(t, f);
    static const struct {
        u32 asked, fore, flags, back;
        int err;
        u32 fore_slots, back_slots;
    } cases[] = {
        {64, 2000, 2, 1, 0, 64, 1},   {4000, 2000, 2, 1, 0, NFS4_MAX_SLOT_TABLE, 1},
        {64, 8, 0, 5, 0, 8, 0},       {64, 0, 2, 1, -EINVAL, 8, 0},
        {64, 16, 2, 2, -EINVAL, 8, 0}, {64, 3, 2, 1, 0, 3, 1},
    };
    // Channels as we ask for them.
    auto granted = [](u32 fore, u32 flags, u32 back) {
        nfs4_create_session_res r = {};
        r.fore_max_request = r.fore_max_response = NFS4_FORE_CHANNEL_SIZE;
        r.fore_max_ops = NFS4_FORE_CHANNEL_OPS;
        r.back_max_request = r.back_max_response = NFS4_BACK_CHANNEL_SIZE;
        r.back_max_ops = NFS4_BACK_CHANNEL_OPS;
        r.fore_slots = fore;
        r.flags = flags;
        r.back_slots = back;
        return r;
    };
    for (const auto& c : cases) {
        nfs4_create_session_res r = granted(c.fore, c.flags, c.back);
        KT_EXPECT_EQ(t, nfs4_session_take_slots(f->sess, &r, c.asked), c.err);
        KT_EXPECT_EQ(t, f->sess->fc.max_slots, c.fore_slots);
        KT_EXPECT_EQ(t, f->sess->bc.max_slots, c.back_slots);
    }
    // Replies larger than asked for, too few operations for our longest
    // compound, a back channel whose calls or replies do not fit ours or
    // that caches replies or takes other than two operations.
    static constexpr void (*bad[])(nfs4_create_session_res*) = {
        [](nfs4_create_session_res* r) { r->fore_max_response = NFS4_FORE_CHANNEL_SIZE + 1; },
        [](nfs4_create_session_res* r) { r->fore_max_ops = NFS4_FORE_CHANNEL_OPS - 1; },
        [](nfs4_create_session_res* r) { r->back_max_request = NFS4_BACK_CHANNEL_SIZE + 1; },
        [](nfs4_create_session_res* r) { r->back_max_response = NFS4_BACK_CHANNEL_SIZE - 1; },
        [](nfs4_create_session_res* r) { r->back_max_cached = 1; },
        [](nfs4_create_session_res* r) { r->back_max_ops = 3; },
    };
    for (auto spoil : bad) {
        nfs4_create_session_res r = granted(16, 2, 1);
        spoil(&r);
        KT_EXPECT_EQ(t, nfs4_session_take_slots(f->sess, &r, 64), -EINVAL);
        KT_EXPECT_EQ(t, f->sess->fc.max_slots, 3u);  // the last grant's, from the table above
    }
    // Without a back channel its attributes are not looked at.
    nfs4_create_session_res r = granted(16, 0, 1);
    r.back_max_ops = 3;
    KT_EXPECT_EQ(t, nfs4_session_take_slots(f->sess, &r, 64), 0);
    KT_EXPECT_EQ(t, f->sess->fc.max_slots, 16u);
    KT_EXPECT_EQ(t, nfs4_fore_slots_wanted(), 64u);  // the parameter's default
    teardown(f);
}

KTEST_SUITE(nfs4_slot_target_and_highest) {
    fixture* f = setup(64);
    KT_ASSERT(t, f);
    nfs4_slot_table* tb = &f->sess->fc;
    for (u32 k = 0; k < 40; k++) take(f, k);
    // Slot 0 has had two answers before the server wants fewer slots.
    reply(f, 0, 63, 63);
    KT_EXPECT_EQ(t, take(f, 0), 0);
    KT_EXPECT_EQ(t, seq_nr(f, 0), 2u);
    // Target 15: no id above it is handed out, at once, though 16..39
    // are still in use; the server still has all 64.
    reply(f, 0, 15, 63);
    KT_EXPECT_EQ(t, tb->target_highest_slotid, 15u);
    KT_EXPECT_EQ(t, tb->max_slotid, 15u);
    KT_EXPECT_EQ(t, take(f, 0), 0);  // slot 0 again (lowest free)
    lost(f, 20);
    KT_EXPECT_EQ(t, take(f, 20), -EBUSY);  // 20 is free but above the target
    // The server drops to 16 slots while 21..39 are busy: they are
    // not dropped under their calls.
    reply(f, 0, 15, 15);
    KT_EXPECT_EQ(t, tb->server_highest_slotid, 63u);
    KT_EXPECT_EQ(t, tb->max_slots, 64u);
    for (u32 k = 16; k < 40; k++)
        if (k != 20) lost(f, k);
    KT_EXPECT_EQ(t, tb->highest_used_slotid, 15u);
    // Once they are back, the next answer drops them.
    KT_EXPECT_EQ(t, take(f, 0), 0);
    reply(f, 0, 15, 15);
    KT_EXPECT_EQ(t, tb->server_highest_slotid, 15u);
    KT_EXPECT_EQ(t, tb->max_slots, 16u);
    KT_EXPECT_EQ(t, seq_nr(f, 0), 5u);  // kept across the shrink
    // Back to 63: the target at once, the slots only with an answer on
    // a slot taken since.
    KT_EXPECT_EQ(t, take(f, 0), 0);
    reply(f, 0, 63, 63);
    KT_EXPECT_EQ(t, tb->target_highest_slotid, 63u);
    KT_EXPECT_EQ(t, tb->max_slotid, 15u);
    KT_EXPECT_EQ(t, take(f, 0), 0);
    reply(f, 0, 63, 63);
    KT_EXPECT_EQ(t, tb->server_highest_slotid, 63u);
    KT_EXPECT_EQ(t, tb->max_slotid, 63u);
    // The list grows with the ids taken; slots made anew start at 1.
    KT_EXPECT_EQ(t, take(f, 0), 0);
    for (u32 k = 16; k < 48; k++) take(f, k);
    KT_EXPECT_EQ(t, tb->highest_used_slotid, 47u);
    KT_EXPECT_EQ(t, tb->max_slots, 48u);
    KT_EXPECT_EQ(t, seq_nr(f, 47), 1u);
    for (u32 k = 0; k < 16; k++) lost(f, k);
    for (u32 k = 16; k < 48; k++) lost(f, k);
    // The server's CB_RECALL_SLOT is taken as it stands.
    nfs41_set_target_slotid(tb, 7);
    KT_EXPECT_EQ(t, tb->max_slotid, 7u);
    teardown(f);
}

// A target that turns round at once after a move is taken for noise.
KTEST_SUITE(nfs4_slot_target_outlier) {
    fixture* f = setup(64);
    KT_ASSERT(t, f);
    nfs4_slot_table* tb = &f->sess->fc;
    static const struct {
        u32 target;
        s32 d, d2;
        u32 accepted;
    } steps[] = {{31, -17, -9, 31}, {63, 16, 17, 31}, {63, 16, 0, 63}};
    for (const auto& s : steps) {
        take(f, 0);
        reply(f, 0, s.target, 63);
        KT_EXPECT_EQ(t, tb->d_target_highest_slotid, s.d);
        KT_EXPECT_EQ(t, tb->d2_target_highest_slotid, s.d2);
        KT_EXPECT_EQ(t, tb->target_highest_slotid, s.accepted);
        KT_EXPECT(t, tb->max_slotid <= s.accepted);
    }
    teardown(f);
}

namespace {

// A task whose prepare step is the sequence step and which ends as soon
// as it holds a slot, without sending anything.
struct waiter {
    fixture* f;
    nfs4_compound c;
    int got;  // the slot id it was handed, -1 until then
};

void waiter_prepare(rpc_task* task, void* data) {
    auto* w = static_cast<waiter*>(data);
    if (nfs4_setup_sequence_async(&w->f->c4, &w->c.seq, false, task)) return;
    w->got = static_cast<int>(w->c.seq.slot->slot_nr);
    rpc_exit(task, 0);
}
constexpr rpc_call_ops waiter_ops = {waiter_prepare, nullptr, nullptr, nullptr};

rpc_task* start_waiter(waiter* w, fixture* f, bool privileged) {
    memset(w, 0, sizeof(*w));
    w->f = f;
    w->got = -1;
    w->c.seq.privileged = privileged;
    rpc_message msg = {nullptr, &w->c, &w->c, nullptr};
    rpc_task_params p = {};
    p.message = &msg;
    p.call_ops = &waiter_ops;
    p.call_data = w;
    p.flags = TF_ASYNC;
    return rpc_run_task(&p);
}

// The task ends within a second, or is still waiting after a tenth.
bool ended(rpc_task* task) {
    for (int k = 0; k < 100 && rpc_is_activated(task); k++) schedule_timeout_uninterruptible(HZ / 100);
    return !rpc_is_activated(task);
}

bool still_waiting(rpc_task* task) {
    schedule_timeout_uninterruptible(HZ / 10);
    return rpc_is_activated(task) && rpc_is_queued(task);
}

struct drainer {
    nfs4_slot_table* t;
    int result;
    bool done;
};

int drain_thread(void* data) {
    auto* d = static_cast<drainer*>(data);
    d->result = nfs4_drain_slot_table(d->t);
    write_once(d->done, true);
    return 0;
}

bool drained(drainer* d) {
    for (int k = 0; k < 100 && !read_once(d->done); k++) schedule_timeout_uninterruptible(HZ / 100);
    return read_once(d->done);
}

void release(rpc_task* task, waiter* w) {
    ignore_result(nfs41_sequence_verdict(nullptr, &w->c.seq, false));
    rpc_put_task(task);
}

}  // namespace

KTEST_SUITE(nfs4_slot_waiters_and_drain) {
    fixture* f = setup(2);
    KT_ASSERT(t, f);
    nfs4_slot_table* tb = &f->sess->fc;
    static waiter w[5];
    KT_EXPECT_EQ(t, take(f, 0), 0);
    KT_EXPECT_EQ(t, take(f, 1), 1);
    // Two ordinary calls, then recovery's: all wait.
    rpc_task* n1 = start_waiter(&w[0], f, false);
    rpc_task* n2 = start_waiter(&w[1], f, false);
    rpc_task* p1 = start_waiter(&w[2], f, true);
    KT_ASSERT(t, !IS_ERR(n1) && !IS_ERR(n2) && !IS_ERR(p1));
    KT_EXPECT(t, still_waiting(n1) && still_waiting(n2) && still_waiting(p1));
    // A freed slot goes to recovery's call first, then in arrival order.
    lost(f, 1);
    KT_EXPECT(t, ended(p1));
    KT_EXPECT_EQ(t, w[2].got, 1);
    KT_EXPECT(t, still_waiting(n1));
    // Draining: it waits for the slots in use; freed ones go to no
    // ordinary call, while a privileged call still gets one.
    drainer d = {tb, -1, false};
    task_struct* th = kthread_run(drain_thread, &d, "slotdrain");
    KT_ASSERT(t, !IS_ERR(th));
    schedule_timeout_uninterruptible(HZ / 10);
    KT_EXPECT(t, !read_once(d.done));
    lost(f, 0);
    KT_EXPECT(t, still_waiting(n1) && still_waiting(n2));
    rpc_task* p2 = start_waiter(&w[3], f, true);
    KT_ASSERT(t, !IS_ERR(p2));
    KT_EXPECT(t, ended(p2));
    KT_EXPECT_EQ(t, w[3].got, 0);
    release(p1, &w[2]);
    KT_EXPECT(t, !read_once(d.done));
    release(p2, &w[3]);
    KT_EXPECT(t, drained(&d));
    KT_EXPECT_EQ(t, d.result, 0);
    KT_EXPECT(t, still_waiting(n1) && still_waiting(n2));
    // The drain's end hands the slots to the calls that waited.
    nfs4_end_drain_slot_table(tb);
    KT_EXPECT(t, ended(n1) && ended(n2));
    KT_EXPECT_EQ(t, w[0].got, 0);
    KT_EXPECT_EQ(t, w[1].got, 1);
    release(n1, &w[0]);
    release(n2, &w[1]);
    KT_EXPECT_EQ(t, tb->highest_used_slotid, NFS4_NO_SLOT);
    teardown(f);
}

// What becomes of a slot, and of the call, after each way a call on it
// can end: answered or refused, the number moves on; lost, it stays (a
// resend is a replay) and the server's word that we are out of step then
// counts as one skipped; never sent, nothing changed. A server still at
// work on the request (DELAY) has it sent again later on the same slot
// and number; a slot it does not know, or a false retry, has the call
// sent again at once, as has being out of step until the slot's number
// was already 1.
KTEST_SUITE(nfs4_slot_sequence_after_errors) {
    using V = nfs4_seq_verdict;
    struct row {
        const char* what;
        bool lost_first;  // the reply of an earlier call on the slot was lost
        u32 seq_nr;       // the slot's number when the call took it
        bool sent;
        u32 status;  // SEQUENCE's; 0 with ANSWERED for a reply that passed
        bool answered;
        V verdict;
        u32 seq_after;
        bool interrupted_after;
    };
    static constexpr row rows[] = {
        {"answered", false, 1, true, 0, true, V::go_on, 2, false},
        {"reply lost", false, 1, true, 0, false, V::go_on, 1, true},
        {"never sent", false, 1, false, 0, false, V::go_on, 1, false},
        {"another SEQUENCE error", false, 3, true, NFS4ERR_SERVERFAULT, false, V::go_on, 4, false},
        {"still at work (DELAY)", false, 3, true, NFS4ERR_DELAY, false, V::resend_later, 3, false},
        {"DELAY after a lost call", true, 1, true, NFS4ERR_DELAY, false, V::resend_later, 1, false},
        {"slot beyond the server's", false, 3, true, NFS4ERR_BADSLOT, false, V::resend, 3, false},
        {"false retry", false, 3, true, NFS4ERR_SEQ_FALSE_RETRY, false, V::resend, 4, false},
        {"out of step at 5", false, 5, true, NFS4ERR_SEQ_MISORDERED, false, V::resend, 1, false},
        {"out of step at 1", false, 1, true, NFS4ERR_SEQ_MISORDERED, false, V::go_on, 1, false},
        {"out of step after a lost call", true, 1, true, NFS4ERR_SEQ_MISORDERED, false, V::resend, 2, false},
    };
    for (const row& r : rows) {
        fixture* f = setup(4);
        KT_ASSERT(t, f);
        nfs4_lookup_slot(&f->sess->fc, 0)->seq_nr = r.seq_nr;
        KT_EXPECT_EQ(t, take(f, 0), 0);
        if (r.lost_first) {
            lost(f, 0);
            KT_EXPECT_EQ(t, take(f, 0), 0);
        }
        nfs4_sequence* seq = &f->calls[0].seq;
        seq->done = r.answered;
        seq->status = r.status;
        seq->target_highest_slot = seq->highest_slot = 3;
        const V v = nfs41_sequence_verdict(nullptr, seq, r.sent);
        const nfs4_slot* slot = nfs4_lookup_slot(&f->sess->fc, 0);
        // Only a call sent again later keeps its slot (and number).
        const bool held = r.verdict == V::resend_later;
        ktest_check(t, v == r.verdict && slot->seq_nr == r.seq_after && slot->interrupted == r.interrupted_after &&
                           (seq->slot == slot) == held && test_bit(0, f->sess->fc.used_slots) == held &&
                           (held || !seq->session),
                    r.what, __FILE__, __LINE__);
        ignore_result(nfs41_sequence_verdict(nullptr, seq, false));  // the slot kept, given back
        teardown(f);
    }
}

// A server that answers BADSLOT for ever: the call is sent again at once
// ten times in a row, then the error is the caller's; the next call
// (after the caller's handling) gets its ten again.
KTEST_SUITE(nfs4_slot_resends_bounded) {
    fixture* f = setup(4);
    KT_ASSERT(t, f);
    nfs4_sequence* seq = &f->calls[0].seq;
    for (int round = 0; round < 2; round++) {
        u32 resends = 0;
        nfs4_seq_verdict v;
        do {
            KT_ASSERT(t, take(f, 0) == 0);
            seq->status = NFS4ERR_BADSLOT;
            v = nfs41_sequence_verdict(nullptr, seq, true);
            if (v == nfs4_seq_verdict::resend) resends++;
        } while (v == nfs4_seq_verdict::resend && resends < 100);
        KT_EXPECT_EQ(t, resends, 10u);
        KT_EXPECT(t, v == nfs4_seq_verdict::go_on && !seq->slot);
    }
    teardown(f);
}

// A CB_SEQUENCE on the back channel: the slot's sequence, and while the
// table drains, "wait" unless the drain is for a session reset.
KTEST_SUITE(nfs4_back_channel_sequence) {
    fixture* f = setup(4);
    KT_ASSERT(t, f);
    struct step {
        u32 slotid, seqid, cache_this;
        bool draining, resetting;
        u32 want;
    };
    static constexpr step steps[] = {
        {0, 1, 0, false, false, 0},                           // follows on
        {1, 2, 0, false, false, NFS4ERR_BADSLOT},             // one slot only
        {0, 1, 0, false, false, NFS4ERR_RETRY_UNCACHED_REP},  // replay, not cached
        {0, 1, 1, false, false, 10067},  // replay to be cached: we cache none
        {0, 5, 0, false, false, NFS4ERR_SEQ_MISORDERED},
        {0, 2, 0, true, false, NFS4ERR_DELAY},
        {0, 2, 0, true, true, NFS4ERR_BADSESSION},
        {0, 2, 0, false, false, 0},
    };
    for (const step& s : steps) {
        if (s.draining) set_bit(NFS4_SLOT_TBL_DRAINING, &f->sess->bc.slot_tbl_state);
        if (s.resetting) set_bit(CL_SESSION_RESET, &f->c4.cl_state);
        const u32 got = back_channel_sequence(&f->c4, s.slotid, s.seqid, s.cache_this);
        clear_bit(NFS4_SLOT_TBL_DRAINING, &f->sess->bc.slot_tbl_state);
        clear_bit(CL_SESSION_RESET, &f->c4.cl_state);
        if (!KT_EXPECT_EQ(t, got, s.want)) printk("  slot %u seqid %u draining %d reset %d\n", s.slotid, s.seqid, s.draining, s.resetting);
    }
    // A session granted no back channel takes no callback.
    f->sess->bc_max_requests = 0;
    KT_EXPECT_EQ(t, back_channel_sequence(&f->c4, 0, 3, 0), u32(NFS4ERR_BADSESSION));
    f->sess->bc_max_requests = 1;
    teardown(f);
}
