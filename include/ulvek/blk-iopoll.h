// Polled completion: a driver that would take an interrupt per completion
// schedules its poll record instead, and a per-CPU soft interrupt calls its
// poll function with a budget of work, round robin among the records,
// yielding after 256 units or one jiffy.
#pragma once

#include <ulvek/list.h>
#include <ulvek/types.h>
#include <asm/bitops.h>

struct blk_iopoll;
using blk_iopoll_fn = int (*)(blk_iopoll* iop, int budget);

enum : unsigned long {
    IOPOLL_F_SCHED = 0,     // scheduled, or disabled while not on a list
    IOPOLL_F_DISABLE = 1,   // a disable is waiting for the record
};

struct blk_iopoll {
    list_link link;
    unsigned long state;
    unsigned long data;
    int weight;
    int max;
    blk_iopoll_fn poll_fn;
};

extern "C" {
extern int blk_iopoll_enabled;
extern int blk_iopoll_budget;
void blk_iopoll_init(blk_iopoll* iop, int weight, blk_iopoll_fn poll_fn);
void blk_iopoll_sched(blk_iopoll* iop);
void blk_iopoll_complete(blk_iopoll* iop);
void __blk_iopoll_complete(blk_iopoll* iop);
void blk_iopoll_enable(blk_iopoll* iop);
void blk_iopoll_disable(blk_iopoll* iop);
}

// Claims an enabled record for scheduling: true when the caller is to
// call blk_iopoll_sched (the record was neither scheduled nor disabled).
static inline bool blk_iopoll_sched_prep(blk_iopoll* iop) {
    if (test_bit(IOPOLL_F_DISABLE, &iop->state)) return false;
    return !test_and_set_bit(IOPOLL_F_SCHED, &iop->state);
}
