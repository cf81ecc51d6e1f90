// The fair-queueing scheduler's engine: service trees keyed by time, which
// queue is served and for how long, which of its requests goes next,
// waiting for a process's next request instead of seeking away, queues of
// processes that work close together, preemption, and what completions
// teach it (think time, seeks, the device's queue depth).
#include <ulvek/bug.h>
#include <ulvek/printk.h>

#include "blk.h"
#include "cfq.h"

// Requests enter through cfq_insert_request, which files each one in its queue's FIFO and
// sector-sorted tree, puts an idle queue on a service tree and may preempt the active queue.
// cfq_dispatch_requests asks cfq_select_queue whom to serve, where null means send nothing now,
// and hands over one request per call unless forced. cfq_completed_request starts the slice clock,
// records timings, and expires the queue or arms the idle timer. The choice narrows from group to
// class to workload type to leftmost queue. The steps share cfq_device_data, whose counters
// balance only if a request passes insert, dispatch and completion in that order.
long cfq_prio_slice(cfq_device_data* cfqd, bool sync, unsigned short prio) {
    long base = cfqd->slice[sync];
    WARN_ON(prio >= IOPRIO_BE_NR);
    // Priority 4 gets the base slice, and each step away from it changes the slice by a fifth.
    // With a base of 100, priority 0 gets 180, priority 4 gets 100 and priority 7 gets 40.
    return base + base / 5 * (4 - static_cast<long>(prio));
}

// Request choice between r1 and r2 with the head assumed at last.
request* cfq_choose_req(cfq_device_data* cfqd, request* r1, request* r2, u64 last) {
    // Either argument may be null, and two nulls give null, so callers can pass missing neighbours
    // without checking.
    if (!r1 || r1 == r2) return r2;
    if (!r2) return r1;
    if (rq_is_sync(r1) != rq_is_sync(r2)) return rq_is_sync(r1) ? r1 : r2;
    if (((r1->flags ^ r2->flags) & OP_PRIO)) return (r1->flags & OP_PRIO) ? r1 : r2;
    u64 s1 = r1->sector, s2 = r2->sector;
    u64 back_max = static_cast<u64>(cfqd->back_max) * 2;
    // Distance from the head: ahead as is, a short way back at a penalty; else it wraps.
    auto distance = [&](u64 s, bool* wraps) -> u64 {
        *wraps = false;
        if (s >= last) return s - last;
        // Written as an addition because last - back_max would wrap for a head near sector 0. With
        // last 1000 and a penalty of 2, sector 996 costs 8 and beats sector 1010, which costs 10.
        if (s + back_max >= last) return (last - s) * cfqd->back_penalty;
        *wraps = true;
        return 0;
    };
    bool wrap1, wrap2;
    u64 d1 = distance(s1, &wrap1), d2 = distance(s2, &wrap2);
    if (!wrap1 && !wrap2) {
        if (d1 < d2) return r1;
        if (d2 < d1) return r2;
        // At equal cost the higher sector wins, which prefers the request ahead of the head to the
        // one behind it.
        return s1 >= s2 ? r1 : r2;
    }
    if (!wrap1) return r1;
    if (!wrap2) return r2;
    // Both lie too far back, so the lowest sector wins: the head makes one long return and then
    // sweeps upwards over both.
    return s1 <= s2 ? r1 : r2;
}

namespace {

// Signed difference of two tick keys: true when a comes before b.
bool key_before(unsigned long a, unsigned long b) { return static_cast<long>(a - b) < 0; }

// These three helpers map null to null, so an empty tree's leftmost pointer can be passed straight
// in.
cfq_queue* rb_cfqq(rb_node* n) { return n ? container_of(n, cfq_queue, st_node) : nullptr; }
cfq_service_group* rb_cfqg(rb_node* n) { return n ? container_of(n, cfq_service_group, st_node) : nullptr; }
request* rb_rq(rb_node* n) { return n ? container_of(n, request, sort_node) : nullptr; }

// The type is worked out from the flags at each call. When a flag changes, this answer can differ
// from the tree the queue is still linked on, so code that unlinks a queue uses q->service_tree
// instead.
int cfqq_type(const cfq_queue* q) {
    if (!cfqq_flag(q, CFQQ_SYNC)) return ASYNC_WORKLOAD;
    return cfqq_flag(q, CFQQ_IDLE_WINDOW) ? SYNC_WORKLOAD : SYNC_NOIDLE_WORKLOAD;
}

// The idle class has a single tree, so type is ignored for it.
cfq_service_tree* st_for(cfq_service_group* g, int cls, int type) {
    if (cls == IDLE_WORKLOAD) return &g->service_tree_idle;
    return &g->service_trees[cls][type];
}

unsigned group_busy_queues_wl(int cls, cfq_service_group* g) {
    if (cls == IDLE_WORKLOAD) return g->service_tree_idle.count;
    return g->service_trees[cls][ASYNC_WORKLOAD].count + g->service_trees[cls][SYNC_NOIDLE_WORKLOAD].count +
           g->service_trees[cls][SYNC_WORKLOAD].count;
}

unsigned group_busy_async_queues(cfq_service_group* g) {
    return g->service_trees[RT_WORKLOAD][ASYNC_WORKLOAD].count + g->service_trees[BE_WORKLOAD][ASYNC_WORKLOAD].count;
}

long cfqq_prio_slice(cfq_device_data* cfqd, cfq_queue* q) { return cfq_prio_slice(cfqd, cfqq_flag(q, CFQQ_SYNC), q->ioprio); }

// vfraction is a fixed-point share in which 1 << CFQ_SERVICE_SHIFT means the whole, so a group
// holding the full share gets all of target_latency. The product is widened to 64 bits before the
// shift.
unsigned long group_slice(cfq_device_data* cfqd, cfq_service_group* g) {
    return static_cast<unsigned long>((static_cast<u64>(cfqd->target_latency) * g->vfraction) >> CFQ_SERVICE_SHIFT);
}

// The history-weighted number of busy queues of a class (updated as it is read).
unsigned group_avg_queues(cfq_device_data*, cfq_service_group* g, bool rt) {
    unsigned busy = group_busy_queues_wl(rt ? RT_WORKLOAD : BE_WORKLOAD, g);
    unsigned& avg = g->busy_queues_avg[rt];
    unsigned lo = avg < busy ? avg : busy, hi = avg < busy ? busy : avg;
    // The larger value weighs three times the smaller, so the average rises quickly and decays
    // slowly: from 1 with 5 busy it goes to 4, from 4 with 0 busy to 3. Rounding keeps it from
    // dropping below 1 once it has been there. An extra call moves it another step.
    avg = (lo + 3 * hi + 2) / 4;
    return avg;
}

// Shrinks the priority slice when the class's queues together would overrun the group's share.
// With slice and sync slice 100, 5 queues, a group share of 300 and slice_idle 8, 500 is expected,
// so the slice becomes 100 * 300 / 500 = 60, above the floor of 16. With latency set, each call
// also advances the busy average.
unsigned long scaled_cfqq_slice(cfq_device_data* cfqd, cfq_queue* q) {
    unsigned long slice = static_cast<unsigned long>(cfqq_prio_slice(cfqd, q));
    if (cfqd->latency) {
        unsigned iq = group_avg_queues(cfqd, q->cfqg, cfq_class_rt(q));
        unsigned long sync_slice = cfqd->slice[1];
        unsigned long expect = sync_slice * iq;
        unsigned long gslice = group_slice(cfqd, q->cfqg);
        if (expect > gslice) {
            unsigned long base_low = 2 * cfqd->slice_idle * slice / sync_slice;
            if (base_low > slice) base_low = slice;
            unsigned long scaled = slice * gslice / expect;
            slice = scaled > base_low ? scaled : base_low;
        }
    }
    return slice;
}

// Called at the first completion of a turn rather than at selection, so the time the first request
// needs is not taken from the slice.
void set_prio_slice(cfq_device_data* cfqd, cfq_queue* q) {
    unsigned long slice = scaled_cfqq_slice(cfqd, q);
    q->slice_start = jiffies;
    q->slice_end = jiffies + slice;
    q->allocated_slice = slice;
}

// The request must still be linked in the sort tree, as its neighbours are the candidates. The
// result is null when it is the last one left, which is how draining loops learn that the queue is
// empty.
request* cfq_find_next_rq(cfq_device_data* cfqd, cfq_queue* q, request* last) {
    BUG_ON(RB_EMPTY_NODE(&last->sort_node));
    rb_node* rbprev = rb_prev(&last->sort_node);
    rb_node* rbnext = rb_next(&last->sort_node);
    request* prev = rb_rq(rbprev);
    request* next = nullptr;
    if (rbnext) {
        next = rb_rq(rbnext);
    } else {
        // Past the highest sector the search wraps to the lowest one, unless that is the request
        // itself.
        rbnext = rb_first(&q->sort_list);
        if (rbnext && rbnext != &last->sort_node) next = rb_rq(rbnext);
    }
    return cfq_choose_req(cfqd, next, prev, last->sector);
}

// The group tree: groups ordered by virtual disk time.
void group_st_insert(cfq_service_tree* st, cfq_service_group* g) {
    // Keys are compared as signed distances from min_vdisktime, so the order survives a wrap of
    // the 64-bit counter.
    s64 key = static_cast<s64>(g->vdisktime - st->min_vdisktime);
    rb_insert_leftmost(&g->st_node, &st->rb, &st->left, [&](rb_node* n, rb_node* at) {
        (void)n;
        return key < static_cast<s64>(rb_cfqg(at)->vdisktime - st->min_vdisktime);
    });
}

// Lowers st->count although group_st_insert does not raise it. A caller that takes a group off and
// puts it back must therefore restore the count itself.
void group_st_erase(cfq_service_tree* st, cfq_service_group* g) {
    if (RB_EMPTY_NODE(&g->st_node)) return;
    rb_erase_leftmost(&g->st_node, &st->rb, &st->left);
    st->count--;
}

void cfq_group_service_tree_add(cfq_service_tree* st, cfq_service_group* g) {
    group_st_insert(st, g);
    st->count++;
    g->nr_active++;
    g->children_weight += g->leaf_weight;
    unsigned v = static_cast<unsigned>((static_cast<u64>(1u << CFQ_SERVICE_SHIFT) * g->leaf_weight) / g->children_weight);
    // The floor of 1 matters because a zero share would give the group no slice, and
    // cfq_group_served would skip charging it.
    g->vfraction = v ? v : 1;
}

void cfq_group_service_tree_del(cfq_service_tree* st, cfq_service_group* g) {
    g->nr_active--;
    g->children_weight -= g->leaf_weight;
    // The share is cleared with the last activation, so any charge for the group's final turn has
    // to be made before this runs.
    if (!g->nr_active) {
        WARN_ON_ONCE(g->children_weight);
        g->vfraction = 0;
    }
    group_st_erase(st, g);
}

void group_notify_queue_add(cfq_device_data* cfqd, cfq_service_group* g) {
    cfq_service_tree* st = &cfqd->grp_service_tree;
    g->nr_cfqq++;
    if (!RB_EMPTY_NODE(&g->st_node)) return;
    rb_node* last = rb_last(&st->rb);
    // A group that returns joins behind the last one instead of resuming its old vdisktime, so
    // going empty and coming back gains it nothing. On an empty tree it starts at the current
    // minimum.
    g->vdisktime = last ? rb_cfqg(last)->vdisktime + CFQ_IDLE_DELAY : st->min_vdisktime;
    cfq_group_service_tree_add(st, g);
}

void group_notify_queue_del(cfq_device_data* cfqd, cfq_service_group* g) {
    BUG_ON(g->nr_cfqq < 1);
    if (--g->nr_cfqq) return;
    cfq_group_service_tree_del(&cfqd->grp_service_tree, g);
    // Leftover workload time is dropped with the last queue, so cfq_choose_cfqg picks a fresh
    // workload when the group returns.
    g->saved_wl_slice = 0;
}

// Links or relinks a queue under a new key, which is a tick count: the smaller it is, the sooner
// the queue is served. The queue may already be on this tree, on another one or on none.
void cfq_service_tree_add(cfq_device_data* cfqd, cfq_queue* q, bool add_front) {
    cfq_service_tree* st = st_for(q->cfqg, cfqq_class(q), cfqq_type(q));
    unsigned long key;
    if (cfq_class_idle(q)) {
        key = CFQ_IDLE_DELAY;
        rb_node* last = rb_last(&st->rb);
        // An idle-class queue goes behind the current last one. If it is itself the last, or the
        // tree is empty, the key counts from now, so its own old key does not push it further
        // back.
        key += (last && last != &q->st_node) ? rb_cfqq(last)->rb_key : jiffies;
    } else if (!add_front) {
        // Lower priorities are pushed back further the more queues share the group. With a sync
        // base of 100 and 3 queues, a priority 4 sync queue lands 2 * (180 - 100) = 160 ticks
        // later and a priority 0 one lands at now.
        long offset = static_cast<long>(q->cfqg->nr_cfqq - 1) *
                      (cfq_prio_slice(cfqd, true, 0) - cfq_prio_slice(cfqd, cfqq_flag(q, CFQQ_SYNC), q->ioprio));
        // Unused time from the last turn moves the queue forward, and an overrun, stored as a
        // negative value, moves it back. It is zeroed so that it counts once.
        key = jiffies + offset - q->slice_resid;
        q->slice_resid = 0;
    } else {
        cfq_queue* first = rb_cfqq(st->left);
        key = (first ? first->rb_key : jiffies) - CFQ_FRONT_OFFSET;
    }
    bool new_cfqq = RB_EMPTY_NODE(&q->st_node);
    if (!new_cfqq) {
        if (key == q->rb_key && q->service_tree == st) return;
        // The unlink must use the tree the queue is on, not st, since its class or type may have
        // changed since it was linked.
        rb_erase_leftmost(&q->st_node, &q->service_tree->rb, &q->service_tree->left);
        q->service_tree->count--;
    }
    q->rb_key = key;
    q->service_tree = st;
    rb_insert_leftmost(&q->st_node, &st->rb, &st->left,
                       [&](rb_node*, rb_node* at) { return key_before(key, rb_cfqq(at)->rb_key); });
    st->count++;
    // The group counts a queue once, when it is first linked. The front insertion used by
    // preemption requires a queue already on the round robin, which has been counted.
    if (add_front || !new_cfqq) return;
    group_notify_queue_add(cfqd, q->cfqg);
}

// Files the queue by the sector of its next request so that close_cooperator_in_tree can find
// neighbours. p_root is non-null exactly while the queue is linked here. It stays null for the
// idle class, for a queue without a next request and when another queue already holds that sector.
void cfq_prio_tree_add(cfq_device_data* cfqd, cfq_queue* q) {
    if (q->p_root) {
        rb_erase(&q->p_node, q->p_root);
        RB_CLEAR_NODE(&q->p_node);
        q->p_root = nullptr;
    }
    if (cfq_class_idle(q) || !q->next_rq) return;
    rb_root* root = &cfqd->prio_trees[q->org_ioprio];
    u64 key = q->next_rq->sector;
    rb_node** p = &root->top_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        cfq_queue* c = container_of(parent, cfq_queue, p_node);
        u64 ck = c->next_rq->sector;
        if (key > ck)
            p = &parent->right;
        else if (key < ck)
            p = &parent->left;
        else
            return;  // a queue with this position is already there
    }
    rb_link_node(&q->p_node, parent, p);
    rb_insert_color(&q->p_node, root);
    q->p_root = root;
}

void cfq_resort_rr_list(cfq_device_data* cfqd, cfq_queue* q) {
    if (cfqq_flag(q, CFQQ_ON_RR)) {
        cfq_service_tree_add(cfqd, q, false);
        cfq_prio_tree_add(cfqd, q);
    }
}

void cfq_add_cfqq_rr(cfq_device_data* cfqd, cfq_queue* q) {
    BUG_ON(cfqq_flag(q, CFQQ_ON_RR));
    // The flag must be set before the resort, which ignores queues without it.
    cfqq_set(q, CFQQ_ON_RR);
    cfqd->busy_queues++;
    if (cfqq_flag(q, CFQQ_SYNC)) cfqd->busy_sync_queues++;
    cfq_resort_rr_list(cfqd, q);
}

void update_ttime(cfq_device_data* cfqd, cfq_think_time* tt) {
    unsigned long elapsed = jiffies - tt->last_end_request;
    unsigned long cap = 2ul * cfqd->slice_idle;
    // The cap keeps one long pause from dominating the mean for many samples afterwards.
    if (elapsed > cap) elapsed = cap;
    // Decaying sums scaled by 256: each update keeps 7/8 of the old value and adds 1/8 of the new
    // one. The sample count runs 32, 60, 84 and levels off below 256.
    tt->ttime_samples = (7 * tt->ttime_samples + 256) / 8;
    tt->ttime_total = (7 * tt->ttime_total + 256 * elapsed) / 8;
    // The divisor is at least 32 after the update above, so this cannot divide by zero even on the
    // first sample.
    tt->ttime_mean = (tt->ttime_total + 128) / tt->ttime_samples;
}

// Too few samples count as not big, so a process with no record yet still gets waited for.
bool ttime_big(cfq_device_data*, const cfq_think_time* tt, unsigned limit) {
    return tt->ttime_samples > CFQ_TTIME_VALID_SAMPLES && tt->ttime_mean > limit;
}
bool ttime_valid(const cfq_think_time* tt) { return tt->ttime_samples > CFQ_TTIME_VALID_SAMPLES; }

void update_io_seektime(cfq_device_data* cfqd, cfq_queue* q, request* rq) {
    u64 sdist = 0;
    // A last position of 0 means there is no earlier request to compare with, so the first one
    // counts as no seek.
    if (q->last_request_pos) sdist = q->last_request_pos < rq->sector ? rq->sector - q->last_request_pos
                                                                         : q->last_request_pos - rq->sector;
    // One bit per request, the newest in the lowest place. On a non-rotational device the bit
    // records a small request, elsewhere a long jump.
    q->seek_history <<= 1;
    if (blk_queue_nonrot(cfqd->queue))
        q->seek_history |= blk_rq_sectors(rq) < CFQ_SSD_SEEK_THR;
    else
        q->seek_history |= sdist > CFQ_SEEK_THR;
}

// Decides whether the queue is worth waiting for. Changing the flag also changes what cfqq_type
// returns, but the queue stays on its present service tree until cfq_service_tree_add next moves
// it.
void update_idle_window(cfq_device_data* cfqd, cfq_queue* q, cfq_icq* cic) {
    if (!cfqq_flag(q, CFQQ_SYNC) || cfq_class_idle(q)) return;
    bool old = cfqq_flag(q, CFQQ_IDLE_WINDOW);
    bool enable = old;
    // Four queued requests mark the queue as deep, which exempts it from the seek test below. The
    // mark is taken back when idling brings nothing or when the queue runs dry early in its slice.
    if (q->queued[0] + q->queued[1] >= 4) cfqq_set(q, CFQQ_DEEP);
    if (q->next_rq && (q->next_rq->flags & OP_NOIDLE))
        enable = false;
    else if (!atomic_read(&cic->icq.link_ctx->active_users) || !cfqd->slice_idle ||
             (!cfqq_flag(q, CFQQ_DEEP) && cfqq_seeky(q)))
        enable = false;
    else if (ttime_valid(&cic->ttime))
        enable = cic->ttime.ttime_mean <= cfqd->slice_idle;
    // While the think time has too few samples, and nothing above ruled idling out, the old
    // setting stays.
    if (enable)
        cfqq_set(q, CFQQ_IDLE_WINDOW);
    else
        cfqq_clear(q, CFQQ_IDLE_WINDOW);
}

// The queue must be linked on a service tree, so this cannot be asked once cfq_del_cfqq_rr has
// run.
bool cfq_should_idle(cfq_device_data* cfqd, cfq_queue* q) {
    cfq_service_tree* st = q->service_tree;
    BUG_ON(!st);
    BUG_ON(!st->count);
    if (!cfqd->slice_idle || cfq_class_idle(q)) return false;
    if (cfqq_flag(q, CFQQ_IDLE_WINDOW) && !(blk_queue_nonrot(cfqd->queue) && cfqd->hw_tag)) return true;
    // Without an idle window, the last sync queue on its tree is still waited for, unless the tree
    // as a whole has proved slow to send more.
    return st->count == 1 && cfqq_flag(q, CFQQ_SYNC) && !ttime_big(cfqd, &st->ttime, cfqd->slice_idle);
}

// Finds a queue whose next request lies within CFQ_CLOSE_THR of pos. With no exact match the
// descent ends at one of the two neighbours of pos, so checking that node and the one on the other
// side of pos is enough.
cfq_queue* close_cooperator_in_tree(cfq_device_data* cfqd, rb_root* root, u64 pos) {
    if (RB_EMPTY_ROOT(root)) return nullptr;
    rb_node* n = root->top_node;
    rb_node* parent = nullptr;
    while (n) {
        parent = n;
        cfq_queue* c = container_of(n, cfq_queue, p_node);
        u64 s = c->next_rq->sector;
        if (s == pos) return c;
        n = pos > s ? n->right : n->left;
    }
    (void)cfqd;
    auto near = [&](rb_node* x) {
        if (!x) return false;
        u64 s = container_of(x, cfq_queue, p_node)->next_rq->sector;
        return (s > pos ? s - pos : pos - s) <= CFQ_CLOSE_THR;
    };
    if (near(parent)) return container_of(parent, cfq_queue, p_node);
    cfq_queue* c = container_of(parent, cfq_queue, p_node);
    // If the node found lies below pos, the other neighbour is its successor, otherwise its
    // predecessor. With pos 1000 and a last node at 5000, the predecessor is the one to test.
    rb_node* other = c->next_rq->sector < pos ? rb_next(parent) : rb_prev(parent);
    return near(other) ? container_of(other, cfq_queue, p_node) : nullptr;
}

cfq_queue* cfq_close_cooperator(cfq_device_data* cfqd, cfq_queue* cur) {
    if (cfq_class_idle(cur) || !cfqq_flag(cur, CFQQ_SYNC) || cfqq_seeky(cur)) return nullptr;
    // A queue alone in its group can have no partner, since partners must share the group.
    if (cur->cfqg->nr_cfqq == 1) return nullptr;
    cfq_queue* c = close_cooperator_in_tree(cfqd, &cfqd->prio_trees[cur->org_ioprio], cfqd->last_position);
    if (!c || c == cur) return nullptr;
    if (c->cfqg != cur->cfqg || !cfqq_flag(c, CFQQ_SYNC) || cfqq_seeky(c)) return nullptr;
    if (cfq_class_rt(c) != cfq_class_rt(cur)) return nullptr;
    return c;
}

void cfq_setup_merge(cfq_queue* q, cfq_queue* new_q) {
    // What remains after taking off one reference per allocated request is the number of
    // references held by processes, and those are what a merge moves.
    int process_refs = new_q->ref - new_q->allocated[0] - new_q->allocated[1];
    if (!process_refs) return;
    cfq_queue* n;
    // Walks to the end of an existing merge chain. Meeting q on the way means the two are already
    // joined, and linking them again would close a loop.
    while ((n = new_q->new_cfqq)) {
        if (n == q) return;
        new_q = n;
    }
    process_refs = q->ref - q->allocated[0] - q->allocated[1];
    int new_refs = new_q->ref - new_q->allocated[0] - new_q->allocated[1];
    if (process_refs == 0 || new_refs == 0) return;
    // The side with fewer processes moves to the other. The target takes the moving references in
    // advance: with 1 process on q and 3 on new_q, q points to new_q, whose count grows by 1.
    if (new_refs >= process_refs) {
        q->new_cfqq = new_q;
        new_q->ref += process_refs;
    } else {
        new_q->new_cfqq = q;
        q->ref += new_refs;
    }
}

void cfq_arm_slice_timer(cfq_device_data* cfqd) {
    cfq_queue* q = cfqd->active_queue;
    // A non-rotational device that queues commands gains nothing from waiting, so no timer is
    // armed, not even for the group.
    if (blk_queue_nonrot(cfqd->queue) && cfqd->hw_tag) return;
    WARN_ON(!RB_EMPTY_ROOT(&q->sort_list));
    WARN_ON(cfqq_flag(q, CFQQ_SLICE_NEW));
    bool group_idle = false;
    if (!cfq_should_idle(cfqd, q)) {
        if (!cfqd->group_idle) return;
        group_idle = true;
    }
    // Requests are still in flight, and the completion of the last one comes back here.
    if (q->dispatched) return;
    cfq_icq* cic = cfqd->active_cic;
    if (!cic || !atomic_read(&cic->icq.link_ctx->active_users)) return;
    // The next request would be expected after the slice ends, so waiting is pointless. The
    // unsigned difference needs slice_end to lie ahead, and the caller tests cfq_slice_used first.
    if (ttime_valid(&cic->ttime) && q->slice_end - jiffies < cic->ttime.ttime_mean) return;
    // Group idling keeps a group from losing its place when its one queue runs dry. With other
    // queues busy there is no such danger.
    if (group_idle && q->cfqg->nr_cfqq > 1) return;
    cfqq_set(q, CFQQ_WAIT_REQUEST);
    mod_timer(&cfqd->idle_slice_timer, jiffies + (group_idle ? cfqd->group_idle : cfqd->slice_idle));
}

// Whether the queue's oldest request has waited past its FIFO expiry.
bool cfq_fifo_expired(cfq_queue* q) {
    if (list_empty(&q->fifo)) return false;
    // New requests are added at the tail, so the head is the one that has been queued longest.
    return !time_before(jiffies, list_first_entry(&q->fifo, request, queue_link)->fifo_expiry);
}

// Whether writes of the class have waited past their expiry: they are
// served next, so that a reader issuing back to back (a synchronous queue
// keeps the disk for its slices and takes it back at its next request)
// holds a write that a writer waits for no longer than its expiry.
bool cfq_async_starved(cfq_service_group* g, int cls) {
    // Looks at the leftmost async queue alone. Expired writes in a queue behind it do not count
    // until it comes to the front.
    cfq_queue* q = rb_cfqq(st_for(g, cls, ASYNC_WORKLOAD)->left);
    return q && cfq_fifo_expired(q);
}

void cfq_choose_wl_type(cfq_device_data* cfqd, cfq_service_group* g, int cls) {
    if (cfq_async_starved(g, cls)) {
        cfqd->serving_wl_type = ASYNC_WORKLOAD;
        return;
    }
    unsigned long lowest_key = 0;
    // A separate flag is needed because 0 is a valid tick key and cannot stand for "none yet".
    bool have = false;
    int cur_best = SYNC_NOIDLE_WORKLOAD;
    for (int i = 0; i <= SYNC_WORKLOAD; ++i) {
        cfq_queue* q = rb_cfqq(st_for(g, cls, i)->left);
        // The type whose first queue has the earliest key wins, and on equal keys the lower type
        // index stays.
        if (q && (!have || key_before(q->rb_key, lowest_key))) {
            lowest_key = q->rb_key;
            cur_best = i;
            have = true;
        }
    }
    cfqd->serving_wl_type = cur_best;
}

// Real-time work goes before best-effort, and idle work runs only when neither has busy queues.
// The current workload is kept until it expires, unless its tree is empty, the class changes or
// expired writes are waiting.
void choose_service_tree(cfq_device_data* cfqd, cfq_service_group* g) {
    int original_class = cfqd->serving_wl_class;
    if (group_busy_queues_wl(RT_WORKLOAD, g))
        cfqd->serving_wl_class = RT_WORKLOAD;
    else if (group_busy_queues_wl(BE_WORKLOAD, g))
        cfqd->serving_wl_class = BE_WORKLOAD;
    else {
        cfqd->serving_wl_class = IDLE_WORKLOAD;
        // Idle work gets a single tick, so the choice is soon made again.
        cfqd->workload_expires = jiffies + 1;
        return;
    }
    int cls = cfqd->serving_wl_class;
    if (original_class == cls && st_for(g, cls, cfqd->serving_wl_type)->count &&
        !time_after(jiffies, cfqd->workload_expires) &&
        (cfqd->serving_wl_type == ASYNC_WORKLOAD || !cfq_async_starved(g, cls)))
        return;
    cfq_choose_wl_type(cfqd, g, cls);
    unsigned count = st_for(g, cls, cfqd->serving_wl_type)->count;
    unsigned avg = group_avg_queues(cfqd, g, cls == RT_WORKLOAD);
    unsigned busy = group_busy_queues_wl(cls, g);
    unsigned div = avg > busy ? avg : busy;
    unsigned long gslice = group_slice(cfqd, g);
    // The workload gets the group's time in proportion to its queues. With a share of 300, 2
    // queues of this type, an average of 3 and 4 busy, it gets 300 * 2 / 4 = 150.
    unsigned long slice = div ? gslice * count / div : gslice;
    if (cfqd->serving_wl_type == ASYNC_WORKLOAD) {
        unsigned long tmp = cfqd->target_latency * group_busy_async_queues(g);
        tmp = cfqd->busy_queues ? tmp / cfqd->busy_queues : tmp;
        if (slice > tmp) slice = tmp;
        // Writes are first held to their share over all groups, then scaled by the async to sync
        // slice ratio. A slice of 75 with slices of 40 and 100 shrinks to 30.
        slice = slice * cfqd->slice[0] / cfqd->slice[1];
    } else {
        // A sync workload must outlast at least two idle waits, or waiting alone would use it up.
        unsigned long low = 2ul * cfqd->slice_idle;
        if (slice < low) slice = low;
    }
    if (slice < CFQ_MIN_WL_SLICE) slice = CFQ_MIN_WL_SLICE;
    cfqd->workload_expires = jiffies + slice;
}

void cfq_choose_cfqg(cfq_device_data* cfqd) {
    cfq_service_tree* st = &cfqd->grp_service_tree;
    cfq_service_group* g = rb_cfqg(st->left);
    if (!g) return;
    // The minimum only moves forward. Groups are keyed relative to it, and a group joining an
    // empty tree starts from it.
    if (g->vdisktime > st->min_vdisktime) st->min_vdisktime = g->vdisktime;
    cfqd->serving_group = g;
    // Resumes the workload this group was serving when its last turn ended with time left over.
    if (g->saved_wl_slice) {
        cfqd->workload_expires = jiffies + g->saved_wl_slice;
        cfqd->serving_wl_type = g->saved_wl_type;
        cfqd->serving_wl_class = g->saved_wl_class;
    } else {
        // An expiry in the past makes choose_service_tree pick a workload afresh rather than keep
        // the previous group's.
        cfqd->workload_expires = jiffies - 1;
    }
    choose_service_tree(cfqd, g);
}

cfq_queue* cfq_get_next_queue(cfq_device_data* cfqd) {
    // Counts requests still waiting here, not those already handed to the driver.
    if (!cfqd->rq_queued) return nullptr;
    cfq_service_group* g = cfqd->serving_group;
    if (!g) return nullptr;
    cfq_service_tree* st = st_for(g, cfqd->serving_wl_class, cfqd->serving_wl_type);
    if (!st->count) return nullptr;
    return rb_cfqq(st->left);
}

void __cfq_set_active_queue(cfq_device_data* cfqd, cfq_queue* q) {
    if (q) {
        // A zero start together with CFQQ_SLICE_NEW means the slice is not running yet. Until the
        // first completion, dispatch_start is the time from which usage is measured.
        q->slice_start = 0;
        q->dispatch_start = jiffies;
        q->allocated_slice = 0;
        q->slice_end = 0;
        q->slice_dispatch = 0;
        q->nr_sectors = 0;
        cfqq_clear(q, CFQQ_WAIT_REQUEST);
        cfqq_clear(q, CFQQ_MUST_DISPATCH);
        cfqq_clear(q, CFQQ_MUST_ALLOC_SLICE);
        cfqq_clear(q, CFQQ_FIFO_EXPIRE);
        cfqq_set(q, CFQQ_SLICE_NEW);
        del_timer(&cfqd->idle_slice_timer);
    }
    cfqd->active_queue = q;
}

// A null q asks for a full choice by group and workload. A given queue, such as a close
// cooperator, is taken without one.
cfq_queue* cfq_set_active_queue(cfq_device_data* cfqd, cfq_queue* q) {
    if (!q) {
        cfq_choose_cfqg(cfqd);
        q = cfq_get_next_queue(cfqd);
    }
    __cfq_set_active_queue(cfqd, q);
    return q;
}

unsigned long cfqq_slice_usage(cfq_queue* q, unsigned* unaccounted) {
    unsigned long used;
    *unaccounted = 0;
    // No completion has started the clock, or it started in this very tick, so the time since
    // selection is charged, at least one tick so that a turn is never free.
    if (!q->slice_start || q->slice_start == jiffies) {
        used = jiffies - q->dispatch_start;
        if (!used) used = 1;
    } else {
        used = jiffies - q->slice_start;
        // The charge stops at the allocated slice. If 130 ticks passed on a slice of 100, 100 are
        // charged and 30 are reported as unaccounted.
        if (used > q->allocated_slice) {
            *unaccounted = static_cast<unsigned>(used - q->allocated_slice);
            used = q->allocated_slice;
        }
    }
    return used;
}

void cfq_group_served(cfq_device_data* cfqd, cfq_service_group* g, cfq_queue* q) {
    cfq_service_tree* st = &cfqd->grp_service_tree;
    unsigned unaccounted;
    unsigned long used = cfqq_slice_usage(q, &unaccounted);
    int nr_sync = g->nr_cfqq - static_cast<int>(group_busy_async_queues(g)) - static_cast<int>(g->service_tree_idle.count);
    BUG_ON(nr_sync < 0);
    unsigned long charge = used;
    // Without idling on a queueing device, requests of several queues overlap and time says
    // little, so the charge is the number of requests sent.
    if (!cfqd->slice_idle && cfqd->hw_tag)
        charge = q->slice_dispatch;
    else if (!cfqq_flag(q, CFQQ_SYNC) && !nr_sync)
        charge = q->allocated_slice;
    // The key may only change while the group is off the tree.
    bool on_tree = !RB_EMPTY_NODE(&g->st_node);
    group_st_erase(st, g);
    // Dividing by the share makes a group with half the share advance twice as far for the same
    // use, so it comes up half as often.
    if (g->vfraction) g->vdisktime += (static_cast<u64>(charge) << 24) / g->vfraction;
    if (on_tree) {
        group_st_insert(st, g);
        st->count++;
    }
    // Unfinished workload time is saved in the group, and cfq_choose_cfqg restores it on the
    // group's next turn.
    if (time_after(cfqd->workload_expires, jiffies)) {
        g->saved_wl_slice = cfqd->workload_expires - jiffies;
        g->saved_wl_type = cfqd->serving_wl_type;
        g->saved_wl_class = cfqd->serving_wl_class;
    } else {
        g->saved_wl_slice = 0;
    }
}

void cfq_dispatch_insert(blkdev_queue* bq, request* rq) {
    cfq_device_data* cfqd = static_cast<cfq_device_data*>(bq->scheduler->sched_data);
    cfq_queue* q = RQ_CFQQ(rq);
    // The successor must be found while rq is still in the sort tree, so this comes before the
    // removal.
    q->next_rq = cfq_find_next_rq(cfqd, q, rq);
    cfq_remove_request(rq);
    q->dispatched++;
    RQ_CFQG(rq)->dispatched++;
    elv_dispatch_sort(bq, rq);
    // Indexed by the queue's sync flag, not the request's. cfq_completed_request uses the same
    // index, which keeps the two counters balanced.
    cfqd->rq_in_flight[cfqq_flag(q, CFQQ_SYNC)]++;
    q->nr_sectors += blk_rq_sectors(rq);
    // The first request of a turn pins its I/O context, which the idling decisions read.
    // __cfq_slice_expired drops the reference.
    if (!cfqd->active_cic) {
        cfq_icq* cic = RQ_CIC(rq);
        get_io_context(cic->icq.link_ctx);
        cfqd->active_cic = cic;
    }
}

request* cfq_check_fifo(cfq_queue* q) {
    // The FIFO is consulted once per turn, whatever it yields. One expired request may jump ahead,
    // after which sector order rules again, so a queue full of old requests does not turn into
    // random seeks.
    if (cfqq_flag(q, CFQQ_FIFO_EXPIRE)) return nullptr;
    cfqq_set(q, CFQQ_FIFO_EXPIRE);
    if (list_empty(&q->fifo)) return nullptr;
    request* rq = list_first_entry(&q->fifo, request, queue_link);
    return time_before(jiffies, rq->fifo_expiry) ? nullptr : rq;
}

bool cfq_may_dispatch(cfq_device_data* cfqd, cfq_queue* q) {
    // Writes in flight must drain first, since they would spoil the sequential run that idling
    // protects.
    if (cfq_should_idle(cfqd, q) && cfqd->rq_in_flight[0]) return false;
    if (cfqd->rq_in_flight[1] && !cfqq_flag(q, CFQQ_SYNC)) return false;
    // Half the quantum is a soft limit and the full quantum a hard one. With a quantum of 8, the
    // checks below begin at 4 requests in flight.
    unsigned max = cfqd->quantum / 2;
    if (!max) max = 1;
    if (cfq_class_idle(q)) max = 1;
    if (static_cast<unsigned>(q->dispatched) >= max) {
        bool promote_sync = false;
        if (cfq_class_idle(q)) return false;
        if (cfqq_flag(q, CFQQ_SYNC) && cfqd->busy_sync_queues == 1) promote_sync = true;
        // With other queues busy, going past the soft limit needs enough slice left for what is in
        // flight, at slice_idle ticks each. With 4 dispatched and slice_idle 8, at least 32 ticks
        // must remain. The one busy sync queue is exempt.
        if (cfqd->busy_queues > 1 &&
            (cfqq_flag(q, CFQQ_SLICE_NEW) ||
             time_after(jiffies + static_cast<unsigned long>(cfqd->slice_idle) * q->dispatched, q->slice_end)) &&
            !promote_sync)
            return false;
        // A queue with no competition, or the sole busy sync queue, has no limit here.
        max = (cfqd->busy_queues == 1 || promote_sync) ? ~0u : cfqd->quantum;
    }
    if (!cfqq_flag(q, CFQQ_SYNC) && cfqd->latency) {
        unsigned long last_sync = jiffies - cfqd->last_delayed_sync;
        // Write depth grows by one for each sync slice passed since a sync request was last late:
        // 250 ticks at a slice of 100 allow 2. At depth 0 one request may still go if none is in
        // flight, so writes keep moving.
        unsigned depth = static_cast<unsigned>(last_sync / cfqd->slice[1]);
        if (!depth && !q->dispatched) depth = 1;
        if (depth < max) max = depth;
    }
    return static_cast<unsigned>(q->dispatched) < max;
}

// A false result leaves the queue active with its request still queued, to be tried again at a
// later dispatch.
bool cfq_dispatch_request(cfq_device_data* cfqd, cfq_queue* q) {
    BUG_ON(RB_EMPTY_ROOT(&q->sort_list));
    if (!cfq_may_dispatch(cfqd, q)) return false;
    request* rq = cfq_check_fifo(q);
    if (!rq) rq = q->next_rq;
    cfq_dispatch_insert(cfqd->queue, rq);
    return true;
}

// Keeps the active queue, switches to another, or returns null to leave the device alone for now,
// because a completion or a new request is worth waiting for.
cfq_queue* cfq_select_queue(cfq_device_data* cfqd) {
    cfq_queue* q = cfqd->active_queue;
    cfq_queue* new_q = nullptr;
    if (!q) goto new_queue;
    if (!cfqd->rq_queued) return nullptr;
    // The slice was stretched just to let this lone queue receive a request. Now that it has one,
    // it can expire and be requeued without its group leaving the tree.
    if (cfqq_flag(q, CFQQ_WAIT_BUSY) && !RB_EMPTY_ROOT(&q->sort_list)) goto expire;
    // A reader that has had its turn yields to writes past their expiry.
    if (cfqq_flag(q, CFQQ_SYNC) && !cfqq_flag(q, CFQQ_SLICE_NEW) && cfq_async_starved(q->cfqg, cfqq_class(q)))
        goto expire;
    if (cfq_slice_used(q) && !cfqq_flag(q, CFQQ_MUST_DISPATCH)) {
        // The group's only queue has requests in flight, and their completion may stretch its
        // slice, so it is not expired yet.
        if (q->cfqg->nr_cfqq == 1 && RB_EMPTY_ROOT(&q->sort_list) && q->dispatched && cfq_should_idle(cfqd, q))
            return nullptr;
        goto check_group_idle;
    }
    if (!RB_EMPTY_ROOT(&q->sort_list)) return q;
    // The queue has run dry. Another one working near the head is served next without seeking, and
    // a merge is prepared so that both may later share a queue.
    new_q = cfq_close_cooperator(cfqd, q);
    if (new_q) {
        if (!q->new_cfqq) cfq_setup_merge(q, new_q);
        goto expire;
    }
    if (timer_pending(&cfqd->idle_slice_timer)) return nullptr;
    // A seeky queue that runs dry in the first half of its slice, with more time left than used,
    // loses its idle window. It is then waited for only if it is the last sync queue on its tree.
    if (cfqq_seeky(q) && cfqq_flag(q, CFQQ_IDLE_WINDOW) &&
        (cfqq_flag(q, CFQQ_SLICE_NEW) || (q->slice_end - jiffies > jiffies - q->slice_start))) {
        cfqq_clear(q, CFQQ_DEEP);
        cfqq_clear(q, CFQQ_IDLE_WINDOW);
    }
    if (q->dispatched && cfq_should_idle(cfqd, q)) return nullptr;
check_group_idle:
    if (cfqd->group_idle && q->cfqg->nr_cfqq == 1 && q->cfqg->dispatched &&
        !ttime_big(cfqd, &q->cfqg->ttime, cfqd->group_idle))
        return nullptr;
expire:
    cfq_slice_expired(cfqd, false);
new_queue:
    // new_q is null here unless a cooperator was found, and null leads to a full choice.
    return cfq_set_active_queue(cfqd, new_q);
}

int __cfq_forced_dispatch_cfqq(cfq_device_data* cfqd, cfq_queue* q) {
    int dispatched = 0;
    while (q->next_rq) {
        cfq_dispatch_insert(cfqd->queue, q->next_rq);
        dispatched++;
    }
    BUG_ON(!list_empty(&q->fifo));
    // Expiry takes the drained queue off its service tree. Without that, the loop in
    // cfq_forced_dispatch would pick it again.
    __cfq_slice_expired(cfqd, q, false);
    return dispatched;
}

// Looking at the leftmost group is enough: a group leaves the tree with its last queue, so
// repeated calls reach the next one.
cfq_queue* first_forced_queue(cfq_device_data* cfqd) {
    cfq_service_group* g = rb_cfqg(cfqd->grp_service_tree.left);
    if (!g) return nullptr;
    static constexpr int classes[] = {BE_WORKLOAD, RT_WORKLOAD};
    for (int cls : classes)
        for (int type = ASYNC_WORKLOAD; type <= SYNC_WORKLOAD; type++)
            if (cfq_queue* q = rb_cfqq(g->service_trees[cls][type].left)) return q;
    return rb_cfqq(g->service_tree_idle.left);
}

int cfq_forced_dispatch(cfq_device_data* cfqd) {
    int dispatched = 0;
    // The active queue may be on a tree with no requests left. Expiring it first unlinks it, so
    // busy_queues can reach zero.
    cfq_slice_expired(cfqd, false);
    while (cfqd->rq_queued) {
        cfq_queue* q = first_forced_queue(cfqd);
        if (!q) break;
        __cfq_set_active_queue(cfqd, q);
        dispatched += __cfq_forced_dispatch_cfqq(cfqd, q);
    }
    BUG_ON(cfqd->busy_queues);
    return dispatched;
}

// The tests run in order and the first that applies decides, so the real-time guard must precede
// the sync rule, or a best-effort reader could displace real-time writes.
bool should_preempt(cfq_device_data* cfqd, cfq_queue* new_q, request* rq) {
    cfq_queue* a = cfqd->active_queue;
    if (!a) return false;
    if (cfq_class_idle(new_q)) return false;
    if (cfq_class_idle(a)) return true;
    if (cfq_class_rt(a) && !cfq_class_rt(new_q)) return false;
    // A reader's next request takes the disk from the writes, unless they
    // have already waited past their expiry: a reader issuing back to back
    // would otherwise leave them one request per slice, and a writer that
    // must wait for one of them (a page or FAT block under write-out) waits
    // as long as the reader reads.
    if (rq_is_sync(rq) && !cfqq_flag(a, CFQQ_SYNC)) return !cfq_fifo_expired(a);
    if (new_q->cfqg != a->cfqg) return false;
    if (cfq_slice_used(a)) return true;
    // The active queue was waited for as the last one on its tree. A count of 2 means the new
    // queue has just joined it, so the reason for waiting is gone.
    if (cfqd->serving_wl_type == SYNC_NOIDLE_WORKLOAD && cfqq_type(new_q) == SYNC_NOIDLE_WORKLOAD &&
        new_q->service_tree->count == 2 && RB_EMPTY_ROOT(&a->sort_list))
        return true;
    if ((rq->flags & OP_PRIO) && !a->prio_pending) return true;
    if (cfq_class_rt(new_q) && !cfq_class_rt(a)) return true;
    if (RB_EMPTY_ROOT(&a->sort_list) && !cfq_should_idle(cfqd, a)) return true;
    // From here on, preemption makes sense only while the disk is held idle for the active queue,
    // and then only for a request close to the head.
    if (!cfqd->active_cic || !cfqq_flag(a, CFQQ_WAIT_REQUEST)) return false;
    u64 d = rq->sector > cfqd->last_position ? rq->sector - cfqd->last_position : cfqd->last_position - rq->sector;
    return d <= CFQ_CLOSE_THR;
}

void cfq_preempt_queue(cfq_device_data* cfqd, cfq_queue* q) {
    // Read first, because the expiry below clears active_queue.
    int old_type = cfqq_type(cfqd->active_queue);
    // Passing true keeps the unused slice as a residue, so the displaced queue gets an earlier
    // place later.
    cfq_slice_expired(cfqd, true);
    // The expiry has just saved the old workload's remaining time. It must be cleared afterwards,
    // or the group would resume that workload instead of the preempting queue's.
    if (old_type != cfqq_type(q)) q->cfqg->saved_wl_slice = 0;
    BUG_ON(!cfqq_flag(q, CFQQ_ON_RR));
    cfq_service_tree_add(cfqd, q, true);
    q->slice_end = 0;
    cfqq_set(q, CFQQ_SLICE_NEW);
}

// Must follow cfq_add_rq_rb, which puts the queue on a service tree that is dereferenced here.
void cfq_rq_enqueued(cfq_device_data* cfqd, cfq_queue* q, request* rq) {
    cfq_icq* cic = RQ_CIC(rq);
    cfqd->rq_queued++;
    if (rq->flags & OP_PRIO) q->prio_pending++;
    if (cfqq_flag(q, CFQQ_SYNC)) {
        update_ttime(cfqd, &cic->ttime);
        update_ttime(cfqd, &q->service_tree->ttime);
    }
    // Uses the end of the previous request, so last_request_pos may be updated only afterwards.
    update_io_seektime(cfqd, q, rq);
    update_idle_window(cfqd, q, cic);
    q->last_request_pos = rq_end_sector(rq);
    if (q == cfqd->active_queue) {
        if (cfqq_flag(q, CFQQ_WAIT_REQUEST)) {
            // The awaited request has come. If it is larger than a page or others are waiting, it
            // goes out at once. A small one with no competition is held until the idle timer
            // fires, which leaves time for more to join it.
            if (blk_rq_bytes(rq) > PAGE_SIZE || cfqd->busy_queues > 1) {
                del_timer(&cfqd->idle_slice_timer);
                cfqq_clear(q, CFQQ_WAIT_REQUEST);
                __blk_run_queue(cfqd->queue);
            } else {
                cfqq_set(q, CFQQ_MUST_DISPATCH);
            }
        }
    } else if (should_preempt(cfqd, q, rq)) {
        cfq_preempt_queue(cfqd, q);
        __blk_run_queue(cfqd->queue);
    }
}

// Judges whether the device queues commands from the greatest depth seen. A positive answer is
// final, a negative one can still change as later samples come in.
void update_hw_tag(cfq_device_data* cfqd) {
    cfq_queue* q = cfqd->active_queue;
    if (cfqd->rq_in_driver > cfqd->hw_tag_est_depth) cfqd->hw_tag_est_depth = cfqd->rq_in_driver;
    if (cfqd->hw_tag == 1) return;
    // With so few requests about, a shallow depth says nothing of the device.
    if (cfqd->rq_queued <= CFQ_HW_QUEUE_MIN && cfqd->rq_in_driver <= CFQ_HW_QUEUE_MIN) return;
    // Idling on one queue keeps the depth low by itself, so such samples are left out.
    if (q && cfqq_flag(q, CFQQ_IDLE_WINDOW) && q->dispatched + q->queued[0] + q->queued[1] < CFQ_HW_QUEUE_MIN &&
        cfqd->rq_in_driver < CFQ_HW_QUEUE_MIN)
        return;
    if (cfqd->hw_tag_samples++ < CFQ_HW_TAG_SAMPLES) return;
    cfqd->hw_tag = cfqd->hw_tag_est_depth >= CFQ_HW_QUEUE_MIN ? 1 : 0;
}

// If a group's only queue expired while empty, the group would leave the tree and rejoin at the
// back. This tells when to stretch the slice instead: it is used up, too short for the next
// request to arrive, or down to its last tick.
bool should_wait_busy(cfq_device_data* cfqd, cfq_queue* q) {
    if (!RB_EMPTY_ROOT(&q->sort_list) || q->cfqg->nr_cfqq > 1) return false;
    if (ttime_big(cfqd, &q->cfqg->ttime, cfqd->group_idle)) return false;
    if (cfq_slice_used(q)) return true;
    cfq_icq* cic = cfqd->active_cic;
    if (cic && ttime_valid(&cic->ttime) && q->slice_end - jiffies < cic->ttime.ttime_mean) return true;
    return q->slice_end - jiffies == 1;
}

}  // namespace

// Defers dispatch to a worker instead of running the queue here, and does nothing when no queue is
// busy.
void cfq_schedule_dispatch(cfq_device_data* cfqd) {
    if (cfqd->busy_queues) ignore_result(kblockd_schedule_work(&cfqd->unplug_work));
}

// Takes the queue off both trees and out of the busy counts. cfq_group_served must have charged
// the turn first, as the group may lose its share here.
void cfq_del_cfqq_rr(cfq_device_data* cfqd, cfq_queue* q) {
    BUG_ON(!cfqq_flag(q, CFQQ_ON_RR));
    cfqq_clear(q, CFQQ_ON_RR);
    if (!RB_EMPTY_NODE(&q->st_node)) {
        rb_erase_leftmost(&q->st_node, &q->service_tree->rb, &q->service_tree->left);
        q->service_tree->count--;
        q->service_tree = nullptr;
    }
    if (q->p_root) {
        rb_erase(&q->p_node, q->p_root);
        RB_CLEAR_NODE(&q->p_node);
        q->p_root = nullptr;
    }
    group_notify_queue_del(cfqd, q->cfqg);
    BUG_ON(!cfqd->busy_queues);
    cfqd->busy_queues--;
    if (cfqq_flag(q, CFQQ_SYNC)) cfqd->busy_sync_queues--;
}

void cfq_add_rq_rb(request* rq) {
    cfq_queue* q = RQ_CFQQ(rq);
    cfq_device_data* cfqd = q->cfqd;
    q->queued[rq_is_sync(rq)]++;
    elv_rb_add(&q->sort_list, rq);
    // For the first request next_rq is still null, so this step skips the sector tree and the call
    // below files the queue there once next_rq is set.
    if (!cfqq_flag(q, CFQQ_ON_RR)) cfq_add_cfqq_rr(cfqd, q);
    request* prev = q->next_rq;
    q->next_rq = cfq_choose_req(cfqd, q->next_rq, rq, cfqd->last_position);
    if (prev != q->next_rq) cfq_prio_tree_add(cfqd, q);
    BUG_ON(!q->next_rq);
}

void cfq_del_rq_rb(request* rq) {
    cfq_queue* q = RQ_CFQQ(rq);
    BUG_ON(!q->queued[rq_is_sync(rq)]);
    q->queued[rq_is_sync(rq)]--;
    elv_rb_del(&q->sort_list, rq);
    // Searches of the sector tree read next_rq of the queues they pass, so one without requests
    // must not stay linked. It remains on the round robin, which allows it to be waited for.
    if (cfqq_flag(q, CFQQ_ON_RR) && RB_EMPTY_ROOT(&q->sort_list) && q->p_root) {
        rb_erase(&q->p_node, q->p_root);
        RB_CLEAR_NODE(&q->p_node);
        q->p_root = nullptr;
    }
}

void cfq_remove_request(request* rq) {
    cfq_queue* q = RQ_CFQQ(rq);
    // The replacement is found from rq's neighbours, so it has to happen before rq leaves the sort
    // tree.
    if (q->next_rq == rq) q->next_rq = cfq_find_next_rq(q->cfqd, q, rq);
    list_del_init(&rq->queue_link);
    cfq_del_rq_rb(rq);
    q->cfqd->rq_queued--;
    if (rq->flags & OP_PRIO) {
        WARN_ON(!q->prio_pending);
        if (q->prio_pending) q->prio_pending--;
    }
}

// Ends a turn: stops any wait, records leftover time if asked, charges the group, then requeues
// the queue or drops it if empty.
void __cfq_slice_expired(cfq_device_data* cfqd, cfq_queue* q, bool timed_out) {
    if (cfqq_flag(q, CFQQ_WAIT_REQUEST)) del_timer(&cfqd->idle_slice_timer);
    cfqq_clear(q, CFQQ_WAIT_REQUEST);
    cfqq_clear(q, CFQQ_WAIT_BUSY);
    if (cfqq_flag(q, CFQQ_COOP) && cfqq_seeky(q)) cfqq_set(q, CFQQ_SPLIT_COOP);
    if (timed_out) {
        // A slice that never started is credited in full. Otherwise the rest counts: 20 ticks left
        // give +20 and an earlier key, an overrun of 15 gives -15 and a later one.
        if (cfqq_flag(q, CFQQ_SLICE_NEW))
            q->slice_resid = static_cast<long>(scaled_cfqq_slice(cfqd, q));
        else
            q->slice_resid = static_cast<long>(q->slice_end - jiffies);
    }
    // Charging comes before the removal below, which may clear the group's share and take it off
    // the tree.
    cfq_group_served(cfqd, q->cfqg, q);
    if (cfqq_flag(q, CFQQ_ON_RR) && RB_EMPTY_ROOT(&q->sort_list)) cfq_del_cfqq_rr(cfqd, q);
    // Gives the queue a new key for its next turn and has no effect if it was just removed.
    cfq_resort_rr_list(cfqd, q);
    if (q == cfqd->active_queue) cfqd->active_queue = nullptr;
    if (cfqd->active_cic) {
        put_io_context(cfqd->active_cic->icq.link_ctx);
        cfqd->active_cic = nullptr;
    }
}

void cfq_slice_expired(cfq_device_data* cfqd, bool timed_out) {
    if (cfqd->active_queue) __cfq_slice_expired(cfqd, cfqd->active_queue, timed_out);
}

void cfq_insert_request(blkdev_queue* bq, request* rq) {
    cfq_device_data* cfqd = static_cast<cfq_device_data*>(bq->scheduler->sched_data);
    cfq_queue* q = RQ_CFQQ(rq);
    cfq_init_prio_data(q, RQ_CIC(rq));
    rq->fifo_expiry = jiffies + cfqd->fifo_expire[rq_is_sync(rq)];
    list_add_tail(&rq->queue_link, &q->fifo);
    cfq_add_rq_rb(rq);
    cfq_rq_enqueued(cfqd, q, rq);
}

int cfq_dispatch_requests(blkdev_queue* bq, int force) {
    cfq_device_data* cfqd = static_cast<cfq_device_data*>(bq->scheduler->sched_data);
    if (!cfqd->busy_queues) return 0;
    if (unlikely(force)) return cfq_forced_dispatch(cfqd);
    cfq_queue* q = cfq_select_queue(cfqd);
    if (!q) return 0;
    if (!cfq_dispatch_request(cfqd, q)) return 0;
    q->slice_dispatch++;
    cfqq_clear(q, CFQQ_MUST_DISPATCH);
    // With other queues busy, an idle-class queue gets one request per turn and an async queue a
    // number that falls with its priority. With slice_async_rq 2 and ioprio four below
    // IOPRIO_BE_NR, that is 16.
    if (cfqd->busy_queues > 1 &&
        ((!cfqq_flag(q, CFQQ_SYNC) && q->slice_dispatch >= 2ul * cfqd->slice_async_rq * (IOPRIO_BE_NR - q->ioprio)) ||
         cfq_class_idle(q))) {
        q->slice_end = jiffies + 1;
        cfq_slice_expired(cfqd, false);
    }
    return 1;
}

void cfq_completed_request(blkdev_queue* bq, request* rq) {
    cfq_queue* q = RQ_CFQQ(rq);
    cfq_device_data* cfqd = q->cfqd;
    bool sync = rq_is_sync(rq);
    // Sampled before the counter goes down, so the depth still includes this request.
    update_hw_tag(cfqd);
    WARN_ON(!cfqd->rq_in_driver);
    WARN_ON(!q->dispatched);
    if (cfqd->rq_in_driver) cfqd->rq_in_driver--;
    if (q->dispatched) q->dispatched--;
    RQ_CFQG(rq)->dispatched--;
    cfqd->rq_in_flight[cfqq_flag(q, CFQQ_SYNC)]--;
    unsigned long now = jiffies;
    if (sync) {
        RQ_CIC(rq)->ttime.last_end_request = now;
        // The queue may have left the round robin while this request was in flight, and then its
        // service_tree is null, so the tree is derived from its class and type.
        cfq_service_tree* st = cfqq_flag(q, CFQQ_ON_RR) ? q->service_tree : st_for(q->cfqg, cfqq_class(q), cfqq_type(q));
        st->ttime.last_end_request = now;
        // A sync request that took at least its expiry time restarts the slow growth of write
        // depth in cfq_may_dispatch.
        if (!time_after(rq->alloc_time + cfqd->fifo_expire[1], now)) cfqd->last_delayed_sync = now;
    }
    if (cfqd->active_queue == q) {
        bool empty = RB_EMPTY_ROOT(&q->sort_list);
        // The first completion of a turn starts the slice. This must precede the checks below,
        // which read slice_end.
        if (cfqq_flag(q, CFQQ_SLICE_NEW)) {
            set_prio_slice(cfqd, q);
            cfqq_clear(q, CFQQ_SLICE_NEW);
        }
        // Stretches the slice by one idle period and marks the queue, so cfq_select_queue expires
        // it as soon as a request arrives.
        if (should_wait_busy(cfqd, q)) {
            unsigned long extend = cfqd->slice_idle ? cfqd->slice_idle : cfqd->group_idle;
            q->slice_end = jiffies + extend;
            cfqq_set(q, CFQQ_WAIT_BUSY);
        }
        if (cfq_slice_used(q) || cfq_class_idle(q))
            cfq_slice_expired(cfqd, true);
        else if (sync && empty && !cfq_close_cooperator(cfqd, q))
            cfq_arm_slice_timer(cfqd);
    }
    // With the driver empty, no later completion will prompt a dispatch, so one is scheduled here.
    if (!cfqd->rq_in_driver) cfq_schedule_dispatch(cfqd);
    (void)bq;
}

void cfq_idle_slice_timer(unsigned long data) {
    cfq_device_data* cfqd = reinterpret_cast<cfq_device_data*>(data);
    // Runs from the timer, so it takes the queue lock itself and holds it until return.
    spin_irqsave_guard g(cfqd->queue->qlock);
    cfq_queue* q = cfqd->active_queue;
    if (q) {
        // A small request arrived during the wait and was held back, so the queue keeps its turn
        // and is merely kicked.
        if (cfqq_flag(q, CFQQ_MUST_DISPATCH)) goto out_kick;
        if (cfq_slice_used(q)) goto expire;
        if (!cfqd->busy_queues) return;
        if (!RB_EMPTY_ROOT(&q->sort_list)) goto out_kick;
        // The wait brought nothing, so the queue loses its deep mark and the seek test applies to
        // it again. Control then falls through to the expiry.
        cfqq_clear(q, CFQQ_DEEP);
    }
expire:
    cfq_slice_expired(cfqd, false);
out_kick:
    cfq_schedule_dispatch(cfqd);
}
