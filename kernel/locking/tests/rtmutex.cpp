// Real-time mutexes: the boost follows the chain of owners and is undone
// at unlock; deadlocks are reported, and a plain lock never returns
// without the lock.
#include <ulvek/completion.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/hrtimer.h>
#include <ulvek/ktest.h>
#include <ulvek/rtmutex.h>
#include <ulvek/sched.h>
#include <ulvek/timekeeping.h>

#include "../../sched/tests/kthread_fixture.h"

namespace {

constexpr int FAIR_PRIO = 120;
constexpr int BOOST_RT_PRIORITY = 89;  // scheduler priority 10
constexpr int BOOST_PRIO = 10;
constexpr int WAIT_BLOCKED_MS = 2000;

// Sleeps until t is queued on an rt_mutex; false after the limit.
bool wait_blocked(task_struct* t) {
    for (int i = 0; i < WAIT_BLOCKED_MS; i++) {
        if (read_once(t->pi_blocked_waiter)) return true;
        msleep(1);
    }
    return false;
}

// The scenario's locks, steps and what the tasks saw.
struct chain_case {
    rt_mutex l1, l2;
    completion a_locked, b_locked, a_release, b_release;
    volatile int a_prio_after, b_prio_after;
    volatile int c_got;
    volatile int a_timed, b_interruptible, b_owned_after_plain;
};

constinit chain_case cc = {};

void chain_case_init() {
    cc = chain_case{};
    rt_mutex_init(&cc.l1);
    rt_mutex_init(&cc.l2);
    init_completion(&cc.a_locked);
    init_completion(&cc.b_locked);
    init_completion(&cc.a_release);
    init_completion(&cc.b_release);
}

// B holds L2 until released.
int chain_b(void*) {
    rt_mutex_lock(&cc.l2);
    complete(&cc.b_locked);
    wait_for_completion(&cc.b_release);
    rt_mutex_unlock(&cc.l2);
    cc.b_prio_after = current->prio;
    return 0;
}

// A holds L1 and waits for L2.
int chain_a(void*) {
    rt_mutex_lock(&cc.l1);
    complete(&cc.a_locked);
    rt_mutex_lock(&cc.l2);
    rt_mutex_unlock(&cc.l2);
    wait_for_completion(&cc.a_release);
    rt_mutex_unlock(&cc.l1);
    cc.a_prio_after = current->prio;
    return 0;
}

// C, the urgent one, waits for L1.
int chain_c(void*) {
    rt_mutex_lock(&cc.l1);
    cc.c_got = rt_mutex_owner(&cc.l1) == current;
    rt_mutex_unlock(&cc.l1);
    return 0;
}

}  // namespace

// Owner A of L1 blocked on L2 (owned by B): a priority-10 waiter on L1
// boosts both A and B; each returns to its own priority at its unlock.
KTEST_SUITE(rtmutex_boost_chain) {
    chain_case_init();
    task_struct* b = ktest_threads::start(chain_b, nullptr, "pi-b");
    KT_ASSERT(t, b);
    wait_for_completion(&cc.b_locked);
    task_struct* a = ktest_threads::start(chain_a, nullptr, "pi-a");
    KT_ASSERT(t, a);
    wait_for_completion(&cc.a_locked);
    KT_EXPECT(t, wait_blocked(a));
    KT_EXPECT_EQ(t, a->prio, FAIR_PRIO);

    task_struct* c = kthread_create(chain_c, nullptr, "pi-c");
    KT_ASSERT(t, !IS_ERR(c));
    get_task_struct(c);
    KT_EXPECT_EQ(t, sched_setscheduler_nocheck(c, SCHED_FIFO, BOOST_RT_PRIORITY), 0);
    wake_up_process(c);
    KT_EXPECT(t, wait_blocked(c));
    KT_EXPECT_EQ(t, a->prio, BOOST_PRIO);
    KT_EXPECT_EQ(t, b->prio, BOOST_PRIO);
    KT_EXPECT_EQ(t, a->normal_prio, FAIR_PRIO);
    KT_EXPECT(t, rt_mutex_next_owner(&cc.l1) == c);

    complete(&cc.b_release);
    KT_EXPECT_EQ(t, ktest_threads::finish(b), 0);
    KT_EXPECT_EQ(t, cc.b_prio_after, FAIR_PRIO);
    // A now owns only L1, still wanted by C.
    KT_EXPECT_EQ(t, a->prio, BOOST_PRIO);

    complete(&cc.a_release);
    KT_EXPECT_EQ(t, ktest_threads::finish(a), 0);
    KT_EXPECT_EQ(t, ktest_threads::finish(c), 0);
    KT_EXPECT_EQ(t, cc.a_prio_after, FAIR_PRIO);
    KT_EXPECT(t, cc.c_got);
    KT_EXPECT_EQ(t, cc.l1.owner, 0u);
    KT_EXPECT_EQ(t, cc.l2.owner, 0u);
}

namespace {

constexpr s64 A_TIMEOUT_NS = 300 * 1000 * 1000;

// A holds L1 and waits for L2 with a time limit, then lets L1 go.
int cycle_a(void*) {
    rt_mutex_lock(&cc.l1);
    complete(&cc.a_locked);
    wait_for_completion(&cc.b_locked);
    hrtimer_sleeper sl;
    hrtimer_init(&sl.timer, CLOCK_MONOTONIC, MODE_ABSOLUTE);
    hrtimer_init_sleeper(&sl, current);
    hrtimer_set_expires(&sl.timer, ktime_get() + A_TIMEOUT_NS);
    cc.a_timed = rt_mutex_timed_lock(&cc.l2, &sl);
    rt_mutex_unlock(&cc.l1);
    return 0;
}

// B (urgent) holds L2 and asks for L1: the cycle.
int cycle_b(void*) {
    rt_mutex_lock(&cc.l2);
    complete(&cc.b_locked);
    wait_for_completion(&cc.b_release);
    cc.b_interruptible = rt_mutex_lock_interruptible(&cc.l1);
    rt_mutex_lock(&cc.l1);
    cc.b_owned_after_plain = rt_mutex_owner(&cc.l1) == current;
    rt_mutex_unlock(&cc.l1);
    rt_mutex_unlock(&cc.l2);
    return 0;
}

}  // namespace

// Locking one's own lock, and a cycle of two owners: the calls with a
// result get -EDEADLK; the plain lock reports the cycle and keeps waiting,
// and returns holding the lock once the other side gives up.
KTEST_SUITE(rtmutex_deadlock) {
    chain_case_init();
    rt_mutex_lock(&cc.l1);
    KT_EXPECT_EQ(t, rt_mutex_lock_interruptible(&cc.l1), -EDEADLK);
    KT_EXPECT_EQ(t, rt_mutex_trylock(&cc.l1), 0);
    KT_EXPECT(t, rt_mutex_owner(&cc.l1) == current);
    rt_mutex_unlock(&cc.l1);
    KT_EXPECT_EQ(t, cc.l1.owner, 0u);

    // A timed lock whose time already passed: free, it is taken at once.
    hrtimer_sleeper sl;
    hrtimer_init(&sl.timer, CLOCK_MONOTONIC, MODE_ABSOLUTE);
    hrtimer_init_sleeper(&sl, current);
    hrtimer_set_expires(&sl.timer, ktime_get() - 1);
    KT_EXPECT_EQ(t, rt_mutex_timed_lock(&cc.l1, &sl), 0);
    rt_mutex_unlock(&cc.l1);

    task_struct* a = ktest_threads::start(cycle_a, nullptr, "dl-a");
    KT_ASSERT(t, a);
    wait_for_completion(&cc.a_locked);
    task_struct* b = kthread_create(cycle_b, nullptr, "dl-b");
    KT_ASSERT(t, !IS_ERR(b));
    get_task_struct(b);
    KT_EXPECT_EQ(t, sched_setscheduler_nocheck(b, SCHED_FIFO, BOOST_RT_PRIORITY), 0);
    wake_up_process(b);
    KT_EXPECT(t, wait_blocked(a));
    complete(&cc.b_release);
    KT_EXPECT_EQ(t, ktest_threads::finish(a), 0);
    KT_EXPECT_EQ(t, ktest_threads::finish(b), 0);
    KT_EXPECT_EQ(t, cc.b_interruptible, -EDEADLK);
    KT_EXPECT_EQ(t, cc.a_timed, -ETIMEDOUT);
    KT_EXPECT(t, cc.b_owned_after_plain);
    KT_EXPECT_EQ(t, cc.l1.owner, 0u);
    KT_EXPECT_EQ(t, cc.l2.owner, 0u);
}
