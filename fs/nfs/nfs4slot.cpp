// Slot tables of version 4.1 sessions: a list of slots grown as far as
// the server lets us and shrunk when it wants fewer, a busy bitmap from
// which the lowest free slot is taken, the averaging rule that follows
// the server's target, handing freed slots straight to waiting tasks
// (privileged ones first), and draining before recovery.
#include <ulvek/bug.h>
#include <ulvek/err.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/slab.h>
#include <ulvek/sunrpc/sched.h>

#include "nfs4_fs.h"

namespace nfs {

namespace {

inline void assert_table_locked(nfs4_slot_table* t) { WARN_ON_ONCE(!spin_is_locked(&t->lock)); }

nfs4_slot* new_slot(nfs4_slot_table* t, u32 nr, u32 seq_nr, gfp_t gfp) {
    auto* slot = static_cast<nfs4_slot*>(kzalloc(sizeof(nfs4_slot), gfp));
    if (!slot) return nullptr;
    slot->table = t;
    slot->slot_nr = nr;
    slot->seq_nr = seq_nr;
    return slot;
}

// The slot with id NR, the list extended up to it when shorter; null
// when an allocation failed (the slots made so far stay).
nfs4_slot* find_or_extend(nfs4_slot_table* t, u32 nr, u32 seq_nr, gfp_t gfp) {
    nfs4_slot** p = &t->slots;
    for (u32 k = 0;; k++) {
        if (!*p) {
            *p = new_slot(t, k, seq_nr, gfp);
            if (!*p) return nullptr;
            t->max_slots++;
        }
        if (k == nr) return *p;
        p = &(*p)->next;
    }
}

// Drops the slots with ids from NR on. None of them is in use.
void truncate_slots(nfs4_slot_table* t, u32 nr) {
    nfs4_slot** p = &t->slots;
    for (u32 k = 0; *p && k < nr; k++) p = &(*p)->next;
    while (*p) {
        nfs4_slot* slot = *p;
        *p = slot->next;
        WARN_ON_ONCE(test_bit(slot->slot_nr, t->used_slots));
        kfree(slot);
        t->max_slots--;
    }
}

// Under the queue's lock (and ours): the first waiting task is given
// the slot unless the table drains and the task is not recovery's.
bool assign_slot(rpc_task* task, void* data) {
    auto* slot = static_cast<nfs4_slot*>(data);
    nfs4_slot_table* t = slot->table;
    auto* c = static_cast<nfs4_compound*>(task->msg.argument);
    if (WARN_ON_ONCE(!c)) return false;
    nfs4_sequence* seq = &c->seq;
    if (nfs4_slot_tbl_draining(t) && !seq->privileged) return false;
    slot->generation = t->generation;
    seq->session = t->session;
    seq->slot = slot;
    seq->seqid = slot->seq_nr;
    seq->done = false;
    seq->status = 0;
    seq->status_flags = 0;
    return true;
}

bool offer_slot(nfs4_slot_table* t, nfs4_slot* slot) {
    return rpc_wake_up_first(&t->slot_tbl_waitq, assign_slot, slot) != nullptr;
}

// The highest id handed out: no more than the server asked for just now,
// the slots it has, what we accepted, and what a table holds. Freed or
// newly allowed slots go to the waiters.
void set_max_slotid(nfs4_slot_table* t, u32 target) {
    u32 hi = NFS4_MAX_SLOT_TABLE - 1;
    const u32 limits[] = {target, t->server_highest_slotid, t->target_highest_slotid};
    for (u32 v : limits)
        if (v < hi) hi = v;
    t->max_slotid = hi;
    nfs41_wake_slot_table(t);
}

// Half the step from B to A, rounded away from zero: how far a target
// moved, and how far that movement itself moved.
s32 slot_diff(s32 a, s32 b) {
    if (a == b) return 0;
    return a > b ? (a - b + 1) >> 1 : (a - b - 1) >> 1;
}

bool opposite(s32 a, s32 b) { return a && b && (a < 0) != (b < 0); }

void free_chain(nfs4_slot* s) {
    while (s) {
        nfs4_slot* next = s->next;
        kfree(s);
        s = next;
    }
}

// To MAX_REQUESTS slots (at most a table's), every one starting its
// sequence at SEQ_NR. The slots wanted are made first, so that a failure
// leaves the table as it was; they may sleep, and a privileged call may
// extend the list meanwhile, so they join it under the lock.
int resize_slot_table(nfs4_slot_table* t, u32 max_requests, u32 seq_nr) {
    if (max_requests > NFS4_MAX_SLOT_TABLE) max_requests = NFS4_MAX_SLOT_TABLE;
    spin_lock(&t->lock);
    const u32 have = t->max_slots;
    spin_unlock(&t->lock);
    nfs4_slot* fresh = nullptr;
    for (u32 k = have; k < max_requests; k++) {
        nfs4_slot* s = new_slot(t, 0, seq_nr, GFP_KERNEL);
        if (!s) {
            free_chain(fresh);
            return -ENOMEM;
        }
        s->next = fresh;
        fresh = s;
    }
    spin_lock(&t->lock);
    nfs4_slot** p = &t->slots;
    for (u32 k = 0; k < max_requests; k++) {
        if (!*p) {
            if (!fresh) break;  // shrunk meanwhile: the rest is made when taken
            nfs4_slot* s = fresh;
            fresh = s->next;
            s->next = nullptr;
            s->slot_nr = k;
            *p = s;
            t->max_slots++;
        }
        p = &(*p)->next;
    }
    truncate_slots(t, max_requests);
    for (nfs4_slot* s = t->slots; s; s = s->next) {
        s->seq_nr = seq_nr;
        s->interrupted = false;
    }
    t->highest_used_slotid = NFS4_NO_SLOT;
    const u32 top = max_requests ? max_requests - 1 : NFS4_NO_SLOT;  // none to hand out
    t->target_highest_slotid = t->server_highest_slotid = t->max_slotid = top;
    t->d_target_highest_slotid = t->d2_target_highest_slotid = 0;
    spin_unlock(&t->lock);
    free_chain(fresh);  // the list had grown past what we counted
    return 0;
}

}  // namespace

// The lowest free id up to the highest allowed one, its slot made when
// the list is shorter (without sleeping: the caller holds the lock).
nfs4_slot* nfs4_alloc_slot(nfs4_slot_table* t) {
    assert_table_locked(t);
    const u32 limit = t->max_slotid == NFS4_NO_SLOT ? 0 : t->max_slotid + 1;  // at most a table's
    const u32 nr = static_cast<u32>(find_first_zero_bit(t->used_slots, limit));
    if (nr >= limit) return static_cast<nfs4_slot*>(ERR_PTR(-EBUSY));
    // A slot made now starts its sequence at 1 (the fore channel's).
    nfs4_slot* slot = find_or_extend(t, nr, 1, GFP_ATOMIC);
    if (!slot) return static_cast<nfs4_slot*>(ERR_PTR(-ENOMEM));
    set_bit(nr, t->used_slots);
    if (t->highest_used_slotid == NFS4_NO_SLOT || nr > t->highest_used_slotid) t->highest_used_slotid = nr;
    slot->generation = t->generation;
    return slot;
}

void nfs4_free_slot(nfs4_slot_table* t, nfs4_slot* slot) {
    assert_table_locked(t);
    const u32 nr = slot->slot_nr;
    clear_bit(nr, t->used_slots);
    if (nr != t->highest_used_slotid) return;
    const u32 below = static_cast<u32>(find_last_bit(t->used_slots, nr));
    t->highest_used_slotid = below < nr ? below : NFS4_NO_SLOT;
    if (t->highest_used_slotid == NFS4_NO_SLOT) nfs4_slot_tbl_drain_complete(t);
}

nfs4_slot* nfs4_lookup_slot(nfs4_slot_table* t, u32 slotid) {
    nfs4_slot* s = t->slots;
    while (s && s->slot_nr != slotid) s = s->next;
    return s;
}

void nfs4_slot_tbl_drain_complete(nfs4_slot_table* t) {
    if (nfs4_slot_tbl_draining(t)) complete(&t->complete);
}

bool nfs41_wake_and_assign_slot(nfs4_slot_table* t, nfs4_slot* slot) {
    assert_table_locked(t);
    if (slot->slot_nr > t->max_slotid) return false;
    return offer_slot(t, slot);
}

// As many waiters as there are free slots they may have get one.
void nfs41_wake_slot_table(nfs4_slot_table* t) {
    assert_table_locked(t);
    for (;;) {
        nfs4_slot* slot = nfs4_alloc_slot(t);
        if (IS_ERR(slot)) return;
        if (!offer_slot(t, slot)) {
            nfs4_free_slot(t, slot);
            return;
        }
    }
}

// The server's CB_RECALL_SLOT: its word is taken as it stands.
void nfs41_set_target_slotid(nfs4_slot_table* t, u32 target) {
    spin_lock(&t->lock);
    if (t->target_highest_slotid != target) t->generation++;
    t->target_highest_slotid = target;
    t->d_target_highest_slotid = t->d2_target_highest_slotid = 0;
    set_max_slotid(t, target);
    spin_unlock(&t->lock);
}

// After each SEQUENCE that passed on SLOT, with the reply's target and
// highest slot ids.
void nfs41_update_target_slotid(nfs4_slot_table* t, nfs4_slot* slot, u32 target, u32 highest) {
    assert_table_locked(t);
    const s32 d = slot_diff(static_cast<s32>(target), static_cast<s32>(t->target_highest_slotid));
    const s32 d2 = slot_diff(d, t->d_target_highest_slotid);
    // A target that turns back at once, and whose turn turns too, is noise.
    const bool outlier = opposite(d, t->d_target_highest_slotid) && opposite(d2, t->d2_target_highest_slotid);
    t->d_target_highest_slotid = d;
    t->d2_target_highest_slotid = d2;
    if (!outlier && target != t->target_highest_slotid) {
        t->target_highest_slotid = target;
        t->generation++;
    }
    // Slots the server no longer has go, to start their sequence afresh
    // if they come back; only a reply as new as the target moves this,
    // and only once no slot above the new highest is in use.
    if (slot->generation == t->generation && highest != t->server_highest_slotid &&
        t->highest_used_slotid != NFS4_NO_SLOT && t->highest_used_slotid <= highest) {
        if (highest < NFS4_MAX_SLOT_TABLE) truncate_slots(t, highest + 1);
        t->server_highest_slotid = highest;
    }
    set_max_slotid(t, target);
}

int nfs4_setup_slot_table(nfs4_slot_table* t, u32 max_requests, const char* queue) {
    t->highest_used_slotid = NFS4_NO_SLOT;
    spin_lock_init(&t->lock);
    rpc_init_priority_wait_queue(&t->slot_tbl_waitq, queue);
    init_completion(&t->complete);
    return resize_slot_table(t, max_requests, 0);
}

void nfs4_shutdown_slot_table(nfs4_slot_table* t) {
    spin_lock(&t->lock);
    bitmap_zero(t->used_slots, NFS4_MAX_SLOT_TABLE);
    truncate_slots(t, 0);
    spin_unlock(&t->lock);
    rpc_destroy_wait_queue(&t->slot_tbl_waitq);
}

// After each CREATE_SESSION: the fore channel's slots start at sequence
// 1, the back channel's at 0 (the server's first callback sends 1).
int nfs4_setup_session_slot_tables(nfs4_session* sess) {
    sess->fc.session = sess;
    int err = resize_slot_table(&sess->fc, sess->fc_max_requests, 1);
    if (err) return err;
    sess->bc.session = sess;
    err = resize_slot_table(&sess->bc, sess->bc_max_requests, 0);
    if (err && !sess->bc.slots) {
        spin_lock(&sess->fc.lock);
        truncate_slots(&sess->fc, 0);
        spin_unlock(&sess->fc.lock);
    }
    return err;
}

nfs4_session* nfs4_alloc_session(nfs4_client*) {
    auto* sess = static_cast<nfs4_session*>(kzalloc(sizeof(nfs4_session), GFP_KERNEL));
    if (!sess) return nullptr;
    // Empty until CREATE_SESSION sizes them.
    ignore_result(nfs4_setup_slot_table(&sess->fc, 0, "ForeChannel Slot table"));
    ignore_result(nfs4_setup_slot_table(&sess->bc, 0, "BackChannel Slot table"));
    sess->fc.session = sess->bc.session = sess;
    return sess;
}

void nfs4_free_session(nfs4_session* sess) {
    nfs4_shutdown_slot_table(&sess->fc);
    nfs4_shutdown_slot_table(&sess->bc);
    kfree(sess);
}

int nfs4_drain_slot_table(nfs4_slot_table* t) {
    set_bit(NFS4_SLOT_TBL_DRAINING, &t->slot_tbl_state);
    spin_lock(&t->lock);
    if (t->highest_used_slotid != NFS4_NO_SLOT) {
        reinit_completion(&t->complete);
        spin_unlock(&t->lock);
        return wait_for_completion_interruptible(&t->complete);
    }
    spin_unlock(&t->lock);
    return 0;
}

void nfs4_end_drain_slot_table(nfs4_slot_table* t) {
    if (!test_and_clear_bit(NFS4_SLOT_TBL_DRAINING, &t->slot_tbl_state)) return;
    spin_lock(&t->lock);
    nfs41_wake_slot_table(t);
    spin_unlock(&t->lock);
}

// Callbacks stop first: one still running may send calls on the fore
// channel (a recall's return).
int nfs4_begin_drain_session(nfs4_client* c4) {
    nfs4_session* sess = c4->session;
    if (!sess) return 0;
    const int err = nfs4_drain_slot_table(&sess->bc);
    if (err) return err;
    return nfs4_drain_slot_table(&sess->fc);
}

void nfs4_end_drain_session(nfs4_client* c4) {
    nfs4_session* sess = c4->session;
    if (!sess) return;
    nfs4_end_drain_slot_table(&sess->bc);
    nfs4_end_drain_slot_table(&sess->fc);
}

}  // namespace nfs
