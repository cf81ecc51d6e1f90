// Per-CPU counters, reference counts, tag pools and floating proportions.
// The kernel runs on one CPU so far: where a case needs the second one, the
// fixture marks it possible and writes its per-CPU slot directly.
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/ktest.h>
#include <ulvek/percpu-refcount.h>
#include <ulvek/percpu_counter.h>
#include <ulvek/percpu_ida.h>
#include <ulvek/proportions.h>
#include <ulvek/sched.h>
#include <ulvek/signal.h>

#include "kernel/sched/tests/kthread_fixture.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/fake-cpu-online.h"

namespace {

// Makes CPU 1 possible for the fixture's lifetime.
struct second_cpu_possible {
    bool was;
    unsigned ids;
    second_cpu_possible() : was(cpu_possible(1)), ids(nr_cpu_ids) {
        set_cpu_possible(1, true);
        nr_cpu_ids = 2;
    }
    ~second_cpu_possible() {
        set_cpu_possible(1, was);
        nr_cpu_ids = ids;
    }
};

int released;
void count_release(percpu_ref*) { released++; }
int confirmed;
void count_confirm(percpu_ref*) { confirmed++; }

}  // namespace

KTEST_SUITE(percpu_area) {
    void* a = __alloc_percpu(24, 8);
    void* b = __alloc_percpu(4, 64);
    KT_ASSERT(t, a && b);
    KT_EXPECT_EQ(t, reinterpret_cast<unsigned long>(b) % 64, 0ul);
    KT_EXPECT(t, per_cpu_ptr(a, 1) != per_cpu_ptr(a, 0));
    *static_cast<int*>(per_cpu_ptr(a, 1)) = 5;
    free_percpu(a);
    void* c = __alloc_percpu(24, 8);
    KT_EXPECT(t, c == a);  // space comes back
    KT_EXPECT_EQ(t, *static_cast<int*>(per_cpu_ptr(c, 1)), 0);  // zeroed for every CPU
    free_percpu(b);
    free_percpu(c);
}

KTEST_SUITE(percpu_counter) {
    cpu_pin on_first(0);  // the second CPU's slot is written by hand
    percpu_counter c;
    KT_ASSERT(t, percpu_counter_init(&c, 0, GFP_KERNEL) == 0);
    KT_EXPECT_EQ(t, percpu_counter_batch, 32);
    for (int i = 0; i < 31; i++) percpu_counter_add(&c, 1);
    KT_EXPECT_EQ(t, percpu_counter_read(&c), 0ll);
    KT_EXPECT_EQ(t, *this_cpu_ptr(c.deltas), 31);
    percpu_counter_add(&c, 1);
    KT_EXPECT_EQ(t, percpu_counter_read(&c), 32ll);
    KT_EXPECT_EQ(t, *this_cpu_ptr(c.deltas), 0);
    percpu_counter_add(&c, -32);
    KT_EXPECT_EQ(t, percpu_counter_read(&c), 0ll);

    percpu_counter_add(&c, 10);
    KT_EXPECT_EQ(t, percpu_counter_sum(&c), 10ll);
    KT_EXPECT_EQ(t, percpu_counter_compare(&c, 10), 0);   // close: exact sum
    KT_EXPECT_EQ(t, percpu_counter_compare(&c, 11), -1);
    KT_EXPECT_EQ(t, percpu_counter_compare(&c, -100), 1); // far: from count alone
    {
        second_cpu_possible two;
        fake_cpu_online one;
        *per_cpu_ptr(c.deltas, 1) = 7;
        KT_EXPECT_EQ(t, percpu_counter_sum(&c), 17ll);
        // CPU 1 dies: its delta joins the total.
        one.die();
        percpu_counter_hotcpu_callback(7, 1);
        KT_EXPECT_EQ(t, percpu_counter_read(&c), 7ll);
        KT_EXPECT_EQ(t, percpu_counter_sum(&c), 17ll);
    }
    percpu_counter_set(&c, 5);
    KT_EXPECT_EQ(t, percpu_counter_sum(&c), 5ll);
    percpu_counter_destroy(&c);
    KT_EXPECT(t, !percpu_counter_initialized(&c));
}

KTEST_SUITE(percpu_ref) {
    second_cpu_possible two;
    percpu_ref r;
    released = 0;
    KT_ASSERT(t, percpu_ref_init(&r, count_release, 0, GFP_KERNEL) == 0);
    KT_EXPECT_EQ(t, (u32)atomic_read(&r.count), PERCPU_COUNT_BIAS + 1);
    u32* counters = reinterpret_cast<u32*>(r.percpu_word);
    // A get on CPU 0 and a put on CPU 1.
    percpu_ref_get(&r);
    (*per_cpu_ptr(counters, 1))--;
    percpu_ref_kill(&r);
    KT_EXPECT(t, r.on_switched != nullptr);
    KT_EXPECT_EQ(t, released, 0);
    rcu_barrier();  // the grace period: sums the counters, confirms, drops
    KT_EXPECT(t, r.on_switched == nullptr);
    KT_EXPECT_EQ(t, released, 1);
    KT_EXPECT_EQ(t, atomic_read(&r.count), 0);
    KT_EXPECT(t, percpu_ref_is_zero(&r));

    // Re-arming returns to per-CPU mode with one reference.
    percpu_ref_reinit(&r);
    KT_EXPECT_EQ(t, (u32)atomic_read(&r.count), PERCPU_COUNT_BIAS + 1);
    KT_EXPECT_EQ(t, r.percpu_word & 3, 0ul);
    KT_EXPECT_EQ(t, *per_cpu_ptr(counters, 1), 0u);

    // Two switches with confirmations: the second waits for the first.
    confirmed = 0;
    percpu_ref_switch_to_atomic(&r, count_confirm);
    percpu_ref_switch_to_atomic(&r, count_confirm);
    KT_EXPECT_EQ(t, confirmed, 1);
    rcu_barrier();
    KT_EXPECT_EQ(t, confirmed, 2);
    KT_EXPECT_EQ(t, atomic_read(&r.count), 1);
    percpu_ref_switch_to_percpu(&r);
    KT_EXPECT_EQ(t, r.percpu_word & 3, 0ul);

    // Killing twice warns and drops a second reference.
    percpu_ref_get(&r);
    percpu_ref_kill(&r);
    rcu_barrier();
    KT_EXPECT_EQ(t, atomic_read(&r.count), 1);
    released = 0;
    percpu_ref_kill(&r);
    KT_EXPECT_EQ(t, released, 1);
    // A dead ref stays atomic when asked to go back.
    percpu_ref_switch_to_percpu(&r);
    KT_EXPECT(t, (r.percpu_word & 3) == 3 && !r.stay_atomic);
    percpu_ref_exit(&r);
    KT_EXPECT_EQ(t, r.percpu_word, 3ul);

    percpu_ref a;
    KT_ASSERT(t, percpu_ref_init(&a, count_release, PERCPU_REF_INIT_ATOMIC, GFP_KERNEL) == 0);
    KT_EXPECT(t, atomic_read(&a.count) == 1 && (a.percpu_word & 3) == 1 && a.stay_atomic);
    percpu_ref_exit(&a);
    KT_ASSERT(t, percpu_ref_init(&a, count_release, PERCPU_REF_INIT_DEAD, GFP_KERNEL) == 0);
    KT_EXPECT(t, atomic_read(&a.count) == 0 && (a.percpu_word & 3) == 3);
    percpu_ref_exit(&a);
}

KTEST_SUITE(percpu_ida) {
    cpu_pin on_first(0);  // the second CPU's slot is written by hand
    percpu_ida pool;
    KT_EXPECT_EQ(t, __percpu_ida_init(&pool, 0x80000001UL, 2, 1), -EINVAL);
    // Stacks whose byte count overflows a word are refused, not wrapped.
    static constexpr unsigned long oversized[] = {0x20000001UL, 0x3fffffffUL, 0x40000000UL, 0x80000000UL};
    for (unsigned long n : oversized)
        KT_EXPECT_EQ(t, __percpu_ida_init(&pool, n, 2, 1), -ENOMEM);
    KT_ASSERT(t, __percpu_ida_init(&pool, 4, 2, 1) == 0);
    KT_EXPECT_EQ(t, percpu_ida_alloc(&pool, TASK_RUNNING), 3);
    KT_EXPECT_EQ(t, percpu_ida_alloc(&pool, TASK_RUNNING), 2);
    KT_EXPECT_EQ(t, percpu_ida_alloc(&pool, TASK_RUNNING), 1);
    KT_EXPECT_EQ(t, percpu_ida_alloc(&pool, TASK_RUNNING), 0);
    KT_EXPECT_EQ(t, percpu_ida_alloc(&pool, TASK_RUNNING), -ENOSPC);
    percpu_ida_free(&pool, 2);
    KT_EXPECT_EQ(t, percpu_ida_free_tags(&pool, 0), 1u);
    percpu_ida_free(&pool, 0);
    // The cache reached cpu_max: one tag (the top) goes back to the stack.
    KT_EXPECT_EQ(t, percpu_ida_free_tags(&pool, 0), 1u);
    KT_EXPECT_EQ(t, percpu_ida_free_tags(&pool, nr_cpu_ids), 1u);
    unsigned sum = 0;
    KT_EXPECT_EQ(t, percpu_ida_for_each_free(
                        &pool, [](unsigned tag, void* d) { *static_cast<unsigned*>(d) += tag + 1; return 0; },
                        &sum),
                 0);
    KT_EXPECT_EQ(t, sum, 4u);  // tags 2 and 0
    percpu_ida_destroy(&pool);
}

namespace {

// An allocator on the second CPU that may sleep for its tag.
struct ida_waiter {
    percpu_ida* pool;
    bool started, done;
    int result;
};

int wait_for_tag(void* arg) {
    auto* w = static_cast<ida_waiter*>(arg);
    allow_signal(SIGUSR1);
    write_once(w->started, true);
    w->result = percpu_ida_alloc(w->pool, TASK_INTERRUPTIBLE);
    write_once(w->done, true);
    flush_signals(current);
    return 0;
}

// Starts a waiter and lets it reach its wait.
task_struct* start_waiter(ida_waiter* w, const char* name) {
    task_struct* k = ktest_threads::start(wait_for_tag, w, name, 1);
    if (!k) return nullptr;
    while (!read_once(w->started)) msleep(1);
    msleep(20);
    return k;
}

}  // namespace

// With no tag anywhere, an allocator that may sleep sleeps on the pool
// until a free wakes it, and a signal ends its wait with -ERESTARTSYS.
KTEST_SUITE(percpu_ida_sleeps) {
    KT_ASSERT(t, cpu_online(1));
    cpu_pin on_first(0);
    percpu_ida pool;
    KT_ASSERT(t, __percpu_ida_init(&pool, 1, 2, 1) == 0);
    int held = percpu_ida_alloc(&pool, TASK_RUNNING);
    KT_ASSERT(t, held == 0);

    ida_waiter w = {&pool, false, false, -1};
    task_struct* k = start_waiter(&w, "ida-sleeper");
    KT_ASSERT(t, k);
    KT_EXPECT_EQ(t, k->state, static_cast<long>(TASK_INTERRUPTIBLE));
    percpu_ida_free(&pool, static_cast<unsigned>(held));
    ktest_threads::finish(k);
    KT_EXPECT_EQ(t, w.result, 0);
    held = w.result;

    ida_waiter s = {&pool, false, false, 1};
    k = start_waiter(&s, "ida-signalled");
    KT_ASSERT(t, k);
    KT_EXPECT_EQ(t, send_sig(SIGUSR1, k, 1), 0);
    for (int ms = 0; ms < 1000 && !read_once(s.done); ms++) msleep(1);
    // The held tag goes back either way: a waiter the signal did not stop
    // takes it and ends.
    percpu_ida_free(&pool, static_cast<unsigned>(held));
    ktest_threads::finish(k);
    KT_EXPECT_EQ(t, s.result, -ERESTARTSYS);
    if (s.result >= 0) percpu_ida_free(&pool, static_cast<unsigned>(s.result));
    percpu_ida_destroy(&pool);
}

KTEST_SUITE(floating_proportions) {
    fprop_global g;
    KT_ASSERT(t, fprop_global_init(&g, GFP_KERNEL) == 0);
    KT_EXPECT(t, !fprop_new_period(&g, 1));
    fprop_local_percpu a, b;
    KT_ASSERT(t, fprop_local_init_percpu(&a, GFP_KERNEL) == 0);
    KT_ASSERT(t, fprop_local_init_percpu(&b, GFP_KERNEL) == 0);
    for (int i = 0; i < 300; i++) __fprop_inc_percpu(&g, &a);
    for (int i = 0; i < 100; i++) __fprop_inc_percpu(&g, &b);
    KT_EXPECT_EQ(t, percpu_counter_sum(&g.events), 401ll);
    // b's share is a quarter; with at most 1/8 allowed it does not count.
    __fprop_inc_percpu_max(&g, &b, 128);
    KT_EXPECT_EQ(t, percpu_counter_sum(&b.events), 100ll);
    __fprop_inc_percpu_max(&g, &b, 512);
    KT_EXPECT_EQ(t, percpu_counter_sum(&b.events), 101ll);

    percpu_counter_set(&g.events, 1000);
    KT_EXPECT(t, fprop_new_period(&g, 1));
    KT_EXPECT_EQ(t, percpu_counter_sum(&g.events), 500ll);
    unsigned long num, den;
    fprop_fraction_percpu(&g, &a, &num, &den);
    // Aging reads the approximate count (288: folded in batches of 16), so
    // 144 of the 300 events age away.
    KT_EXPECT_EQ(t, num, 156ul);
    KT_EXPECT_EQ(t, den, 500ul);

    // A type last folded 40 periods ago starts again from zero.
    fprop_local_single s;
    fprop_local_init_single(&s);
    __fprop_inc_single(&g, &s);
    g.period += 40;
    fprop_fraction_single(&g, &s, &num, &den);
    KT_EXPECT_EQ(t, num, 0ul);
    KT_EXPECT(t, den >= 1);

    // Folding still happens when the period count wraps past zero.
    g.period = 0xFFFFFFF0u;
    fprop_fraction_single(&g, &s, &num, &den);
    for (int i = 0; i < 8; i++) __fprop_inc_single(&g, &s);
    for (int i = 0; i < 32; i++) __fprop_inc_percpu(&g, &a);
    fprop_fraction_percpu(&g, &a, &num, &den);
    KT_EXPECT(t, num > 0);
    fprop_fraction_single(&g, &s, &num, &den);
    KT_EXPECT_EQ(t, num, 8ul);
    g.period = 2;  // 18 periods on
    fprop_fraction_single(&g, &s, &num, &den);
    KT_EXPECT_EQ(t, num, 0ul);
    KT_EXPECT_EQ(t, s.period, 2u);
    fprop_fraction_percpu(&g, &a, &num, &den);
    KT_EXPECT_EQ(t, num, 0ul);
    KT_EXPECT_EQ(t, a.period, 2u);
    fprop_local_destroy_percpu(&a);
    fprop_local_destroy_percpu(&b);
    fprop_global_destroy(&g);
}
