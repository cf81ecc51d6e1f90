// Grace periods against a reader on the other CPU (thread processor 1
// through the second-thread harness, as a bare job: CPU 1 is taken offline
// for each suite, so these are the bare CPU's rules): callbacks wait for it, numbering of
// callbacks queued during a grace period, the batch limit under a flood,
// callbacks queued where no callbacks run, lazy frees, and the forcing
// interval kept in its range.
#include <asm/processor.h>
#include <asm/timex.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/slab.h>

#include "../tree.h"
#include "tests/kernel/second-cpu-offline.h"
#include "tests/kernel/second-thread.h"

namespace {

constexpr u32 TP1_WAIT = 400000000;

// A read-side section on TP1, held until released.
struct held_reader {
    volatile u32 in_section;
    volatile u32 release;
    volatile u32 leaving;  // set just before the section ends
    u32 hold_cycles;       // when non-zero, releases itself after that many
};

void hold_reader(void* arg) {
    auto* h = static_cast<held_reader*>(arg);
    rcu_read_lock();
    h->in_section = 1;
    u32 t0 = static_cast<u32>(get_cycles());
    while (!h->release && (!h->hold_cycles || static_cast<u32>(get_cycles()) - t0 < h->hold_cycles)) cpu_relax();
    h->leaving = 1;
    smp_mb();
    rcu_read_unlock();
}

alignas(16) constinit u8 tp1_stack[4096];

struct reader_fixture {
    held_reader h = {};
    second_thread tp1;
    bool start() {
        if (!tp1.start(hold_reader, &h, tp1_stack, sizeof tp1_stack)) return false;
        while (!h.in_section) cpu_relax();
        return true;
    }
    u32 release() {
        h.release = 1;
        return tp1.wait(TP1_WAIT);
    }
};

struct stamped_cb {
    rcu_callback head;
    volatile bool ran;
    unsigned long completed_at;  // rcu_batches_completed() when it ran
};

void stamp(rcu_callback* head) {
    auto* s = container_of(head, stamped_cb, head);
    s->completed_at = rcu_batches_completed();
    s->ran = true;
}

void wait_gp_in_progress(rcu::rcu_flavor* f) {
    while (!rcu::gp_in_progress(f)) schedule_timeout_uninterruptible(1);
}

// Lets the grace-period machinery run (a barrier would take the bare
// CPU's shortcut) until cond holds or a second has passed.
template <typename Cond>
bool wait_until(Cond cond) {
    unsigned long end = jiffies + HZ;
    while (!cond() && time_before(jiffies, end)) schedule_timeout_uninterruptible(1);
    return cond();
}

}  // namespace

KTEST_SUITE(callbacks_wait_for_the_other_cpu) {
    second_cpu_offline bare_tp1;
    reader_fixture r;
    KT_ASSERT(t, r.start());
    stamped_cb first = {}, second = {};
    // A grace period already running began before the reader and ends
    // without it: the one that counts starts after it.
    unsigned long before_reader = rcu_batches_started();
    call_rcu_sched(&first.head, stamp);
    KT_EXPECT(t, wait_until([&] {
        return rcu::gp_in_progress(&rcu::sched_flavor) && rcu_batches_started() != before_reader;
    }));
    unsigned long g = rcu_batches_started();
    // Queued while grace period g runs: it needs the one after.
    call_rcu_sched(&second.head, stamp);
    // Ten forcing passes and more: the reader on CPU 1 holds everything.
    schedule_timeout_uninterruptible(40);
    KT_EXPECT(t, !first.ran);
    KT_EXPECT(t, !second.ran);
    KT_EXPECT_EQ(t, rcu_batches_started(), g);
    KT_EXPECT(t, rcu_batches_completed() != g);

    KT_EXPECT_EQ(t, r.release(), static_cast<u32>(TP1_DONE));
    KT_EXPECT(t, wait_until([&] { return first.ran && second.ran; }));
    KT_EXPECT(t, static_cast<long>(first.completed_at - g) >= 0);
    KT_EXPECT(t, static_cast<long>(second.completed_at - (g + 1)) >= 0);
}

namespace {
constexpr int FLOOD = 10001;
constinit rcu_callback flood[FLOOD];
constinit volatile int flood_runs;
void count_flood(rcu_callback*) { flood_runs = flood_runs + 1; }
}  // namespace

KTEST_SUITE(callback_flood_lifts_batch_limit) {
    second_cpu_offline bare_tp1;
    using namespace rcu;
    reader_fixture r;
    KT_ASSERT(t, r.start());
    flood_runs = 0;
    call_rcu_sched(&flood[0], count_flood);
    wait_gp_in_progress(&sched_flavor);
    rcu_cpu_data* rdp = rdp_of(&sched_flavor, smp_processor_id());
    KT_EXPECT_EQ(t, rdp->batch_limit, blimit);
    // As if no forcing pass had run since the last check: the flood asks for one.
    rdp->force_count_snap = read_once(sched_flavor.force_count);
    for (int i = 1; i < FLOOD; i++) call_rcu_sched(&flood[i], count_flood);
    // Nothing ran meanwhile: the thread that forces runs when this one sleeps.
    KT_EXPECT_EQ(t, rdp->batch_limit, BATCH_UNLIMITED);
    KT_EXPECT(t, read_once(sched_flavor.gp_request) & GP_REQ_FORCE);
    KT_EXPECT_EQ(t, r.release(), static_cast<u32>(TP1_DONE));
    KT_EXPECT(t, wait_until([&] { return read_once(rdp->cb_count) == 0; }));
    KT_EXPECT_EQ(t, flood_runs, FLOOD);
    KT_EXPECT_EQ(t, rdp->cb_count, 0);
    KT_EXPECT_EQ(t, rdp->batch_limit, blimit);
}

namespace {
struct queue_job {
    rcu_callback head;
    volatile bool ran;
};
void mark_ran(rcu_callback* head) { container_of(head, queue_job, head)->ran = true; }
void queue_from_tp1(void* arg) { call_rcu_sched(&static_cast<queue_job*>(arg)->head, mark_ran); }

struct lazy_obj {
    u32 payload[3];
    rcu_callback rcu;
};
}  // namespace

KTEST_SUITE(callbacks_from_cpus_that_run_none) {
    second_cpu_offline bare_tp1;
    // A CPU that runs no callbacks hands them to one that does; a barrier
    // on that one waits for them.
    queue_job job = {};
    {
        second_thread tp1;
        KT_ASSERT(t, tp1.start(queue_from_tp1, &job, tp1_stack, sizeof tp1_stack));
        KT_EXPECT_EQ(t, tp1.wait(TP1_WAIT), static_cast<u32>(TP1_DONE));
    }
    KT_EXPECT(t, !job.ran);
    KT_EXPECT(t, rcu_pending_callbacks() >= 1);
    rcu_barrier();
    KT_EXPECT(t, job.ran);
    KT_EXPECT_EQ(t, rcu_pending_callbacks(), 0ul);

    // A lazy callback frees its object: calling the offset would crash.
    auto* o = static_cast<lazy_obj*>(kmalloc(sizeof(lazy_obj), GFP_KERNEL));
    KT_ASSERT(t, o);
    long lazy_before = rcu::rdp_of(&rcu::sched_flavor, smp_processor_id())->lazy_count;
    kfree_rcu(o, rcu);
    KT_EXPECT_EQ(t, rcu::rdp_of(&rcu::sched_flavor, smp_processor_id())->lazy_count, lazy_before + 1);
    rcu_barrier();
    KT_EXPECT_EQ(t, rcu::rdp_of(&rcu::sched_flavor, smp_processor_id())->lazy_count, 0);
}

KTEST_SUITE(synchronize_waits) {
    second_cpu_offline bare_tp1;
    // One CPU online: nothing to wait for, no grace period started.
    unsigned long g = rcu_batches_started();
    synchronize_sched();
    synchronize_rcu_bh();
    KT_EXPECT_EQ(t, rcu_batches_started(), g);

    // With a reader on CPU 1, a wait of either flavour ends only after the
    // reader left (it leaves by itself after about 10 ms).
    for (int bh = 0; bh < 2; bh++) {
        reader_fixture r;
        r.h.hold_cycles = 2000000;
        KT_ASSERT(t, r.start());
        if (bh)
            synchronize_rcu_bh();
        else
            synchronize_sched();
        KT_EXPECT_EQ(t, r.h.leaving, 1u);
        KT_EXPECT_EQ(t, r.tp1.wait(TP1_WAIT), static_cast<u32>(TP1_DONE));
    }
}

// The interval between forcing passes is read before each wait and
// rewritten into its range when a write put it outside.
KTEST_SUITE(forcing_interval_clamped) {
    second_cpu_offline bare_tp1;
    using namespace rcu;
    reader_fixture r;
    KT_ASSERT(t, r.start());
    const unsigned long saved = jiffies_till_next_fqs;
    stamped_cb cb = {};
    write_once(jiffies_till_next_fqs, 5000ul);
    call_rcu_sched(&cb.head, stamp);
    // The reader holds the grace period: passes go on, and the next reads the write.
    KT_EXPECT(t, wait_until([&] { return read_once(jiffies_till_next_fqs) == 1000; }));
    write_once(jiffies_till_next_fqs, 0ul);
    // The thread now waits up to a second: a force request gets a pass at once.
    rcu_sched_force_quiescent_state();
    KT_EXPECT(t, wait_until([&] { return read_once(jiffies_till_next_fqs) == 1; }));
    write_once(jiffies_till_next_fqs, saved);
    KT_EXPECT_EQ(t, r.release(), static_cast<u32>(TP1_DONE));
    KT_EXPECT(t, wait_until([&] { return cb.ran; }));
}
