// Grace-period latency (virtual time from call_rcu to the callback), with
// the other CPU absent, with a bare reader CPU that keeps leaving its
// sections, and with both CPUs under the scheduler, idle and busy; run with
// "ktest_bench" on the command line.
#include <asm/processor.h>
#include <asm/timex.h>
#include <ulvek/init.h>
#include <ulvek/err.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/rcupdate.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>

#include "tests/kernel/second-cpu-offline.h"
#include "tests/kernel/second-thread.h"

namespace {

constexpr int ROUNDS = 20;
constexpr u32 COUNTS_PER_US = 200;  // CP0 Count runs at 200 MHz

struct timed_cb {
    rcu_callback head;
    volatile u32 done_at;
};

void record(rcu_callback* head) { container_of(head, timed_cb, head)->done_at = static_cast<u32>(get_cycles()); }

// Mean latency in microseconds over ROUNDS callbacks, queued one at a time.
u32 gp_latency_us() {
    u64 total = 0;
    for (int i = 0; i < ROUNDS; i++) {
        timed_cb cb = {};
        u32 t0 = static_cast<u32>(get_cycles());
        call_rcu_sched(&cb.head, record);
        unsigned long end = jiffies + HZ;
        while (!read_once(cb.done_at) && time_before(jiffies, end)) schedule_timeout_uninterruptible(1);
        total += read_once(cb.done_at) - t0;
    }
    return static_cast<u32>(total / ROUNDS / COUNTS_PER_US);
}

struct churn {
    volatile u32 stop;
};

void reader_churn(void* arg) {
    auto* c = static_cast<churn*>(arg);
    while (!c->stop) {
        rcu_read_lock();
        for (int i = 0; i < 100; i++) cpu_relax();
        rcu_read_unlock();
    }
}

alignas(16) constinit u8 tp1_stack[4096];

}  // namespace

KTEST_SUITE(bench_grace_period_latency) {
    if (!strstr(boot_command_line, "ktest_bench")) return;
    second_cpu_offline bare_tp1;  // the figures are the bare CPU's
    pr_info("bench: grace period, one CPU: %u us\n", gp_latency_us());
    churn c = {};
    second_thread tp1;
    KT_ASSERT(t, tp1.start(reader_churn, &c, tp1_stack, sizeof tp1_stack));
    pr_info("bench: grace period, reader CPU 1: %u us\n", gp_latency_us());
    c.stop = 1;
    KT_EXPECT_EQ(t, tp1.wait(400000000), static_cast<u32>(TP1_DONE));
}

namespace {

struct load_thread {
    volatile u32 stop;
};

// Kernel work that gives up the CPU only where a non-preemptible kernel
// does: at its conditional reschedule points.
int busy_loop(void* arg) {
    auto* l = static_cast<load_thread*>(arg);
    while (!l->stop && !kthread_should_stop()) {
        for (int i = 0; i < 2000; i++) cpu_relax();
        cond_resched();
    }
    while (!kthread_should_stop()) schedule_timeout_interruptible(1);
    return 0;
}

}  // namespace

// Both CPUs under the scheduler: idle, then with a busy kernel thread on
// each CPU.
KTEST_SUITE(bench_grace_period_latency_smp) {
    if (!strstr(boot_command_line, "ktest_bench")) return;
    pr_info("bench: grace period, both CPUs idle: %u us\n", gp_latency_us());
    load_thread l = {};
    task_struct* k[2];
    for (unsigned cpu = 0; cpu < 2; cpu++) {
        k[cpu] = kthread_create_on_cpu(busy_loop, &l, cpu, "ktest-load/%u");
        KT_ASSERT(t, !IS_ERR(k[cpu]));
        wake_up_process(k[cpu]);
    }
    pr_info("bench: grace period, both CPUs busy in the kernel: %u us\n", gp_latency_us());
    l.stop = 1;
    for (task_struct* task : k) kthread_stop(task);
}
