// Sleepable RCU: readers may sleep; each domain (srcu_struct) has its own
// grace periods, so a slow reader delays only its own domain's writers.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/rcupdate.h>
#include <ulvek/spinlock.h>
#include <ulvek/workqueue.h>

struct srcu_reader_counts {
    unsigned long active[2];   // readers inside, by rank
    unsigned long entries[2];  // readers that ever entered, by rank
};

// A list of callbacks: tail points at the last next pointer.
struct rcu_batch {
    rcu_callback* head;
    rcu_callback** tail;
};

struct srcu_struct {
    unsigned long flips;  // readers use rank flips & 1
    srcu_reader_counts* reader_counts;  // per CPU
    spinlock batch_lock;  // guards: owned, new_batch
    bool owned;
    rcu_batch new_batch;
    rcu_batch check0_batch;
    rcu_batch check1_batch;
    rcu_batch done_batch;
    delayed_work drain_work;
};

extern "C" {
__must_check int init_srcu_struct(srcu_struct* sp);
void cleanup_srcu_struct(srcu_struct* sp);
int __srcu_read_lock(srcu_struct* sp);
void __srcu_read_unlock(srcu_struct* sp, int idx);
void call_srcu(srcu_struct* sp, rcu_callback* head, void (*func)(rcu_callback* head));
void synchronize_srcu(srcu_struct* sp);
void synchronize_srcu_expedited(srcu_struct* sp);
void srcu_barrier(srcu_struct* sp);
unsigned long srcu_batches_completed(srcu_struct* sp);
void process_srcu(work_item* work);
}

static inline int srcu_read_lock(srcu_struct* sp) {
    preempt_disable();
    int idx = __srcu_read_lock(sp);
    preempt_enable();
    return idx;
}
static inline void srcu_read_unlock(srcu_struct* sp, int idx) { __srcu_read_unlock(sp, idx); }
