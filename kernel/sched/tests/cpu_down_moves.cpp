// A kernel thread bound to a CPU that goes down is moved off it, its
// allowed set widened, and runs on.
#include <ulvek/cpu.h>
#include <ulvek/ktest.h>

#include "../../../tests/kernel/cpu-pin.h"
#include "../sched.h"
#include "kthread_fixture.h"

namespace {

constexpr int DYING_CPU = 1;

struct bound_state {
    volatile int started, stop;
    int ran_on;
};

int bound_spinner(void* a) {
    auto* st = static_cast<bound_state*>(a);
    st->started = 1;
    while (!st->stop) cond_resched();
    st->ran_on = static_cast<int>(smp_processor_id());
    return 0;
}

KTEST_SUITE(cpu_down_moves_bound_kthread) {
    if (!cpu_online(DYING_CPU) || !cpu_active(DYING_CPU)) return;
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    bound_state st = {};
    task_struct* k = ktest_threads::start(bound_spinner, &st, "bound-down", DYING_CPU);
    KT_ASSERT(t, k);
    while (!st.started) cond_resched();
    KT_EXPECT_EQ(t, task_cpu(k), static_cast<unsigned>(DYING_CPU));
    KT_EXPECT_EQ(t, cpu_down(DYING_CPU), 0);
    KT_EXPECT_EQ(t, task_cpu(k), 0u);
    KT_EXPECT(t, cpumask_test_cpu(0, tsk_cpus_allowed(k)));  // widened past the dead CPU
    st.stop = 1;
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
    KT_EXPECT_EQ(t, st.ran_on, 0);
    KT_EXPECT_EQ(t, cpu_up(DYING_CPU), 0);
    KT_EXPECT(t, cpu_online(DYING_CPU) && cpu_active(DYING_CPU));
}

}  // namespace
