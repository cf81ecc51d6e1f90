// Polled completion: records start disabled; scheduled ones are polled
// round robin, a full-weight poll going to the tail; the soft interrupt
// yields after its budget and raises itself again; a disable waits for
// the record and leaves it unschedulable until enabled.
#include <ulvek/blk-iopoll.h>
#include <ulvek/delay.h>
#include <ulvek/interrupt.h>
#include <ulvek/kernel_stat.h>
#include <ulvek/ktest.h>
#include <ulvek/smp.h>

#include "tests/kernel/cpu-pin.h"

namespace {

constexpr int kWeight = 64;

struct poll_log {
    char who[16];            // which record each call polled
    unsigned run[16];        // the soft interrupt's run count at each call
    int calls;
    int stop_after;          // calls after which every record finishes
    bool always_full;        // never finish by itself
};
constinit poll_log plog;

struct named_poll {
    blk_iopoll iop;
    char name;
};

int poll_fn(blk_iopoll* iop, int budget) {
    auto* np = container_of(iop, named_poll, iop);
    if (plog.calls < int(sizeof plog.who)) {
        plog.who[plog.calls] = np->name;
        plog.run[plog.calls] = kstat_softirqs_cpu(BLOCK_IOPOLL_SOFTIRQ, smp_processor_id());
    }
    plog.calls++;
    if (plog.always_full || plog.calls < plog.stop_after) return budget;
    __blk_iopoll_complete(iop);
    return 0;
}

void wait_idle(const named_poll& a) {
    for (int i = 0; i < 100 && test_bit(IOPOLL_F_SCHED, &a.iop.state); i++) msleep(1);
}

}  // namespace

KTEST_SUITE(iopoll_round_robin_within_budget) {
    cpu_pin pin(0);
    plog = {};
    plog.stop_after = 11;  // both records finish at the 11th and 12th calls
    named_poll a, b;
    a.name = 'a';
    b.name = 'b';
    blk_iopoll_init(&a.iop, kWeight, poll_fn);
    blk_iopoll_init(&b.iop, kWeight, poll_fn);
    // Disabled from the start.
    KT_EXPECT(t, !blk_iopoll_sched_prep(&a.iop));
    blk_iopoll_enable(&a.iop);
    blk_iopoll_enable(&b.iop);
    KT_ASSERT(t, blk_iopoll_sched_prep(&a.iop) && blk_iopoll_sched_prep(&b.iop));
    KT_EXPECT(t, !blk_iopoll_sched_prep(&a.iop));  // already scheduled
    local_bh_disable();
    blk_iopoll_sched(&a.iop);
    blk_iopoll_sched(&b.iop);
    local_bh_enable();
    wait_idle(a);
    wait_idle(b);
    KT_EXPECT_EQ(t, plog.calls, 12);
    plog.who[12] = 0;
    KT_EXPECT_STREQ(t, plog.who, "abababababab");
    // 256 units a run: four polls of 64, then the next run.
    KT_EXPECT(t, plog.run[3] == plog.run[0] && plog.run[4] == plog.run[0] + 1);
    KT_EXPECT(t, plog.run[7] == plog.run[4] && plog.run[8] == plog.run[4] + 1);
    // Finished records may be scheduled again.
    KT_EXPECT(t, blk_iopoll_sched_prep(&a.iop));
    blk_iopoll_complete(&a.iop);
}

KTEST_SUITE(iopoll_disable_waits_for_the_record) {
    cpu_pin pin(0);
    plog = {};
    plog.always_full = true;
    named_poll a;
    a.name = 'a';
    blk_iopoll_init(&a.iop, kWeight, poll_fn);
    blk_iopoll_enable(&a.iop);
    KT_ASSERT(t, blk_iopoll_sched_prep(&a.iop));
    local_bh_disable();
    blk_iopoll_sched(&a.iop);
    local_bh_enable();
    // A poll that never finishes by itself is taken off at the next full
    // poll after the disable asked for it.
    blk_iopoll_disable(&a.iop);
    int calls = plog.calls;
    KT_EXPECT(t, calls >= 1);
    KT_EXPECT(t, list_empty(&a.iop.link));
    KT_EXPECT(t, !test_bit(IOPOLL_F_DISABLE, &a.iop.state));
    KT_EXPECT(t, !blk_iopoll_sched_prep(&a.iop));  // disabled until enabled
    msleep(5);
    KT_EXPECT_EQ(t, plog.calls, calls);
    blk_iopoll_enable(&a.iop);
    KT_EXPECT(t, blk_iopoll_sched_prep(&a.iop));
    blk_iopoll_complete(&a.iop);
}
