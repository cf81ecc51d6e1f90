// Tasks woken onto another CPU in one batch: one interrupt, and the
// batch is queued in wake-up order, so two FIFO tasks of one priority
// run in the order they were woken.
#include <asm/irqflags.h>
#include <asm/atomic.h>
#include <ulvek/ktest.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "../sched.h"
#include "kthread_fixture.h"

namespace {

constexpr int OTHER_CPU = 1;

struct order_state {
    atomic_t seq;
    int ran_as[2];
    volatile int hold;  // the blocker on the other CPU spins while set
};

order_state* state;

struct sleeper_arg {
    int idx;
};

int sleeper(void* a) {
    auto* arg = static_cast<sleeper_arg*>(a);
    set_current_state(TASK_UNINTERRUPTIBLE);
    schedule();
    state->ran_as[arg->idx] = atomic_inc_return(&state->seq);
    return 0;
}

// Keeps the other CPU busy with interrupts off, so both wake-ups land in
// its list before it can take the first.
int blocker(void*) {
    local_irq_disable();
    while (state->hold) cpu_relax();
    local_irq_enable();
    return 0;
}

KTEST_SUITE(wake_list_keeps_wake_order) {
    cpu_pin pin;
    if (!cpu_active(OTHER_CPU) || !pin.pin(0)) return;  // one CPU: nothing crosses
    order_state st = {};
    state = &st;
    sleeper_arg args[2] = {{0}, {1}};
    task_struct* s[2];
    for (int i = 0; i < 2; i++) {
        s[i] = ktest_threads::start(sleeper, &args[i], "wake-order", OTHER_CPU);
        KT_ASSERT(t, s[i]);
        KT_EXPECT_EQ(t, sched_setscheduler_nocheck(s[i], SCHED_FIFO, 10), 0);
    }
    for (auto* k : s) {
        while (read_once(k->state) != TASK_UNINTERRUPTIBLE) cpu_relax();
        KT_EXPECT(t, wait_task_inactive(k, TASK_UNINTERRUPTIBLE) != 0);
    }
    st.hold = 1;
    task_struct* b = ktest_threads::start(blocker, nullptr, "wake-order-hold", OTHER_CPU);
    KT_ASSERT(t, b);
    KT_EXPECT_EQ(t, sched_setscheduler_nocheck(b, SCHED_FIFO, 20), 0);
    while (!task_curr(b)) cpu_relax();
    wake_up_process(s[0]);
    wake_up_process(s[1]);
    st.hold = 0;
    KT_EXPECT_EQ(t, ktest_threads::finish(b), 0);
    for (auto* k : s) KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
    KT_EXPECT_EQ(t, st.ran_as[0], 1);
    KT_EXPECT_EQ(t, st.ran_as[1], 2);
    state = nullptr;
}

}  // namespace
