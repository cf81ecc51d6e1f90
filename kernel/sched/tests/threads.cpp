// Kernel threads, context switches, wake-ups, wait queues and completions,
// on real threads made by kthreadd.
#include <asm/timex.h>
#include <ulvek/completion.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/wait.h>

#include "../clock.h"
#include "kthread_fixture.h"
#include "tests/kernel/cpu-pin.h"

namespace {

constinit volatile int ran;

int record_run(void* arg) {
    ran = 1;
    return reinterpret_cast<int>(arg);
}

// Tells its creator it runs, then sleeps until stopped, parking when
// asked. Nothing pre-empts it between the completion and the sleep, so its
// creator resumes only once it sleeps.
int sleep_until_stopped(void* started) {
    complete(static_cast<completion*>(started));
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (kthread_should_stop()) break;
        if (kthread_should_park()) {
            __set_current_state(TASK_RUNNING);
            kthread_parkme();
            complete(static_cast<completion*>(started));
            continue;
        }
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    return 7;
}

}  // namespace

KTEST_SUITE(kthread_lifecycle) {
    // Created but never woken: stopping it never runs the function.
    ran = 0;
    task_struct* k = kthread_create(record_run, reinterpret_cast<void*>(5), "kt-%d", 1);
    KT_ASSERT(t, !IS_ERR(k));
    KT_EXPECT_STREQ(t, k->comm, "kt-1");
    KT_EXPECT_EQ(t, k->state, TASK_UNINTERRUPTIBLE);
    KT_EXPECT_EQ(t, kthread_stop(k), -EINTR);
    KT_EXPECT_EQ(t, ran, 0);

    // Woken: runs, and stop returns its result.
    completion started;
    init_completion(&started);
    k = kthread_run(sleep_until_stopped, &started, "kt-stop");
    KT_ASSERT(t, !IS_ERR(k));
    wait_for_completion(&started);
    KT_EXPECT_EQ(t, k->state, TASK_INTERRUPTIBLE);
    KT_EXPECT_EQ(t, kthread_stop(k), 7);

    // Parking: the thread parks and comes back, then stops.
    k = kthread_run(sleep_until_stopped, &started, "kt-park");
    KT_ASSERT(t, !IS_ERR(k));
    wait_for_completion(&started);
    KT_EXPECT_EQ(t, kthread_park(k), 0);
    KT_EXPECT_EQ(t, k->state, TASK_PARKED);
    KT_EXPECT_EQ(t, kthread_park(k), 0);  // already parked: at once
    kthread_unpark(k);
    wait_for_completion(&started);
    KT_EXPECT_EQ(t, k->state, TASK_INTERRUPTIBLE);
    KT_EXPECT_EQ(t, kthread_stop(k), 7);
    KT_EXPECT_EQ(t, kthread_park(current), -ENOSYS);  // process 1 is no kthreadd thread
}

namespace {

struct self_park {
    int parked_result;
    bool flag_after, flag_after_unpark;
};

// Parking itself only raises the flag: there is nobody to wait for.
int park_self(void* arg) {
    auto* s = static_cast<self_park*>(arg);
    s->parked_result = kthread_park(current);
    s->flag_after = kthread_should_park();
    kthread_unpark(current);
    s->flag_after_unpark = kthread_should_park();
    return 0;
}

}  // namespace

// A thread parking itself returns at once with the flag raised, and its
// own unpark lowers it.
KTEST_SUITE(kthread_self_park) {
    self_park s = {-1, false, true};
    task_struct* k = ktest_threads::start(park_self, &s, "kt-selfpark");
    KT_ASSERT(t, k);
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
    KT_EXPECT_EQ(t, s.parked_result, 0);
    KT_EXPECT(t, s.flag_after && !s.flag_after_unpark);

}

namespace {

struct waiter_arg {
    waitqueue_head* q;
    volatile int* cond;
    bool exclusive;
    volatile int woken;
    completion* report;  // completed once queued, and after each wake-up
};

int wq_waiter(void* p) {
    auto* w = static_cast<waiter_arg*>(p);
    DEFINE_WAIT(wait);
    for (;;) {
        if (w->exclusive) prepare_to_wait_exclusive(w->q, &wait, TASK_UNINTERRUPTIBLE);
        else prepare_to_wait(w->q, &wait, TASK_UNINTERRUPTIBLE);
        if (*w->cond || kthread_should_stop()) break;
        if (!w->woken) complete(w->report);
        schedule();
        w->woken = w->woken + 1;
        complete(w->report);
        if (kthread_should_stop()) break;
    }
    finish_wait(w->q, &wait);
    return 0;
}

}  // namespace

// Two plain and two exclusive sleepers: one wake-up of one exclusive
// waiter wakes both plain ones and exactly one exclusive one.
KTEST_SUITE(waitqueue_exclusive_wakeup) {
    DECLARE_WAIT_QUEUE_HEAD(q);
    volatile int cond = 0;
    completion report;
    init_completion(&report);
    waiter_arg args[4] = {{&q, &cond, false, 0, &report}, {&q, &cond, false, 0, &report},
                          {&q, &cond, true, 0, &report}, {&q, &cond, true, 0, &report}};
    task_struct* k[4];
    for (int i = 0; i < 4; i++) {
        k[i] = kthread_run(wq_waiter, &args[i], "wq-%d", i);
        KT_ASSERT(t, !IS_ERR(k[i]));
        wait_for_completion(&report);  // queued, in this order
    }
    wake_up(&q);
    for (int i = 0; i < 3; i++) wait_for_completion(&report);
    KT_EXPECT_EQ(t, args[0].woken + args[1].woken, 2);
    KT_EXPECT_EQ(t, args[2].woken + args[3].woken, 1);
    KT_EXPECT_EQ(t, args[2].woken, 1);  // the first exclusive one queued
    for (auto* kt : k) kthread_stop(kt);
}

// The timed bit-wait actions: a deadline already past ends the wait with
// -EAGAIN before any sleep; a live one sleeps until it passes (the bit stays
// set); a cleared bit ends the wait with 0.
KTEST_SUITE(bit_wait_timeouts) {
    static unsigned long word = 1;
    const wait_bit_action_f actions[] = {bit_wait_timeout, bit_wait_io_timeout};
    for (wait_bit_action_f action : actions) {
        KT_EXPECT_EQ(t, out_of_line_wait_on_bit_timeout(&word, 0, action, TASK_UNINTERRUPTIBLE, 0), -EAGAIN);
        unsigned long start = jiffies;
        KT_EXPECT_EQ(t, out_of_line_wait_on_bit_timeout(&word, 0, action, TASK_UNINTERRUPTIBLE, 3), -EAGAIN);
        KT_EXPECT(t, static_cast<long>(jiffies - start) >= 3);
        KT_EXPECT_EQ(t, out_of_line_wait_on_bit_timeout(&word, 1, action, TASK_UNINTERRUPTIBLE, 3), 0);
    }
}

namespace {

struct handoff {
    completion start, done;
    int value;
};

int completer(void* p) {
    auto* h = static_cast<handoff*>(p);
    wait_for_completion(&h->start);
    h->value = 42;
    complete(&h->done);
    return 0;
}

}  // namespace

KTEST_SUITE(completion_handoff) {
    handoff h;
    init_completion(&h.start);
    init_completion(&h.done);
    h.value = 0;
    task_struct* k = ktest_threads::start(completer, &h, "completer");
    KT_ASSERT(t, k);
    KT_EXPECT_EQ(t, h.value, 0);  // still waiting
    complete(&h.start);
    wait_for_completion(&h.done);
    KT_EXPECT_EQ(t, h.value, 42);
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);

    // A completion before the wait lets exactly one wait through; all
    // completes lets every later one through.
    completion c;
    init_completion(&c);
    complete(&c);
    KT_EXPECT(t, try_wait_for_completion(&c));
    KT_EXPECT(t, !try_wait_for_completion(&c));
    KT_EXPECT(t, !completion_done(&c));
    complete_all(&c);
    KT_EXPECT(t, try_wait_for_completion(&c) && try_wait_for_completion(&c));
    KT_EXPECT(t, completion_done(&c));
    KT_EXPECT_EQ(t, wait_for_completion_timeout(&c, 0), 1ul);
}

namespace {

struct pingpong {
    task_struct* peer;
    volatile int* turn;
    int me;
    u32 rounds;
};

// Hands the CPU to the peer and sleeps until it hands it back.
int ping(void* p) {
    auto* pp = static_cast<pingpong*>(p);
    for (u32 i = 0; i < pp->rounds; i++) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        *pp->turn = 1 - pp->me;
        wake_up_process(pp->peer);
        while (*pp->turn != pp->me) {
            schedule();
            set_current_state(TASK_UNINTERRUPTIBLE);
        }
        __set_current_state(TASK_RUNNING);
    }
    *pp->turn = 1 - pp->me;
    wake_up_process(pp->peer);
    return 0;
}

}  // namespace

// Figure: a sleep/wake hand-off between two threads of one CPU, in guest
// instructions per switch (CP0 Count runs at half the instruction rate).
// Timed from CPU 0, where the threads run: each CPU has its own Count.
KTEST_SUITE(context_switch_cost) {
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    constexpr u32 ROUNDS = 2000;
    volatile int turn = 0;
    pingpong a = {nullptr, &turn, 0, ROUNDS}, b = {nullptr, &turn, 1, ROUNDS};
    task_struct* ka = kthread_create(ping, &a, "ping");
    task_struct* kb = kthread_create(ping, &b, "pong");
    KT_ASSERT(t, !IS_ERR(ka) && !IS_ERR(kb));
    kthread_bind(ka, 0);
    kthread_bind(kb, 0);
    a.peer = kb;
    b.peer = ka;
    get_task_struct(ka);
    get_task_struct(kb);
    // pong waits for its turn first; ping then starts the rounds.
    wake_up_process(kb);
    yield();
    u32 c0 = static_cast<u32>(get_cycles());
    wake_up_process(ka);
    wait_for_completion(ka->vfork_done);
    wait_for_completion(kb->vfork_done);
    u32 counts = static_cast<u32>(get_cycles()) - c0;
    u64 done_switches = ka->nvcsw + kb->nvcsw;
    int rc_a = ka->exit_code, rc_b = kb->exit_code;
    put_task_struct(ka);
    put_task_struct(kb);
    KT_EXPECT_EQ(t, rc_a, 0);
    KT_EXPECT_EQ(t, rc_b, 0);
    KT_EXPECT(t, done_switches >= 2 * ROUNDS);
    // Each round is one switch each way plus a wake-up of the peer.
    pr_info("figure: context switch + wake-up: %u guest instructions\n", counts * 2 / (2 * ROUNDS));
}

// The tick count is extended to 64 bits: the low word wrapping must carry,
// or the scheduler clock would fall back and the run queues stand still.
KTEST_SUITE(sched_clock_wrap) {
    jiffies_extender x = {0xfffffffeu, 0};
    KT_EXPECT_EQ(t, x.extend(0xffffffffu), 0xffffffffull);
    KT_EXPECT_EQ(t, x.extend(2), 0x100000002ull);
    KT_EXPECT_EQ(t, x.extend(2), 0x100000002ull);
    KT_EXPECT_EQ(t, x.extend(0x80000000u), 0x180000000ull);
    // A word read a little before the last one is not a wrap.
    KT_EXPECT_EQ(t, x.extend(0x7ffffff0u), 0x17ffffff0ull);
    KT_EXPECT_EQ(t, x.extend(0x80000001u), 0x180000001ull);
    // The clock itself never goes back.
    u64 a = sched_clock();
    u64 b = sched_clock();
    KT_EXPECT(t, b >= a);
}

namespace {

// Both yield until enough switches were timed. A switch is timed from the
// yield of one thread to the return from yield in the other; yields that
// keep the CPU (the peer is too far ahead in virtual runtime, which with a
// tick-grained clock happens between ticks) are not switches and are left
// out. The first switches warm up: the two start apart in virtual runtime,
// by an amount that depends on what ran before, so the warm-up counts
// switches, not yields.
constexpr u32 WARM_UP = 200;
constexpr u32 MEASURED = 2000;
constexpr u32 MAX_YIELDS = 400000;  // a yield that never switches ends the run
constinit volatile u32 yield_counts[2];
constinit volatile bool yielders_stop;
constinit task_struct* yielders[2];

struct yield_window {
    u32 stamp;       // Count when last_runner called yield
    int last_runner;
    u32 seen;        // switches so far
    u64 total;       // Count summed over timed switches
    u32 switches;
};
constinit yield_window window;

int yielder(void* p) {
    int me = reinterpret_cast<int>(p);
    while (!yielders_stop) {
        u32 n = yield_counts[me] + 1;
        yield_counts[me] = n;
        if (n >= MAX_YIELDS) yielders_stop = true;
        window.last_runner = me;
        window.stamp = static_cast<u32>(get_cycles());
        yield();
        u32 now = static_cast<u32>(get_cycles());
        if (window.last_runner != me && window.seen++ >= WARM_UP && window.switches < MEASURED) {
            window.total += now - window.stamp;
            if (++window.switches == MEASURED) yielders_stop = true;
        }
    }
    return 0;
}

}  // namespace

// Figure: the bare switch between two runnable threads of one CPU (each
// yields to the other), in guest instructions per switch.
KTEST_SUITE(context_switch_yield_cost) {
    yield_counts[0] = 0;
    yield_counts[1] = 0;
    yielders_stop = false;
    window = {};
    task_struct** k = yielders;
    for (int i = 0; i < 2; i++) {
        k[i] = kthread_create(yielder, reinterpret_cast<void*>(i), "yielder/%d", i);
        KT_ASSERT(t, !IS_ERR(k[i]));
        kthread_bind(k[i], 0);  // not "this CPU": creating a thread sleeps, and we may move
        get_task_struct(k[i]);
    }
    wake_up_process(k[0]);
    wake_up_process(k[1]);
    wait_for_completion(k[0]->vfork_done);
    wait_for_completion(k[1]->vfork_done);
    for (auto* kt : yielders) put_task_struct(kt);
    KT_EXPECT_EQ(t, window.switches, MEASURED);
    if (window.switches)
        pr_info("figure: context switch (yield): %u guest instructions (%u switches timed)\n",
                static_cast<u32>(window.total * 2 / window.switches), window.switches);
}
