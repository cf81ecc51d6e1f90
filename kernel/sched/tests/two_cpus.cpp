// The scheduler with both CPUs: shares by weight on one CPU, completions
// and wake-ups across CPUs, and the cross-CPU wake-up figure.
#include <asm/time.h>
#include <asm/timex.h>
#include <ulvek/bug.h>
#include <ulvek/completion.h>
#include <ulvek/cpumask.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/printk.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/string.h>

#include "../../rcu/tree.h"
#include "../../time/tests/tick-running.h"
#include "tests/kernel/cpu-pin.h"
#include "../sched.h"
#include "kthread_fixture.h"
#include "timed_hog.h"

namespace {

constexpr unsigned SECOND_CPU = 1;

constinit volatile bool hogs_stop;

int hog(void*) {
    while (!read_once(hogs_stop)) cond_resched();
    return 0;
}

}  // namespace

// Two hogs on one CPU, nice 0 and nice 5: CPU time splits by weight
// (1024 : 335) within a few percent.
KTEST_SUITE(weight_ratio_nice0_nice5) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    constexpr unsigned RUN_MS = 1000;
    hogs_stop = false;
    task_struct* k[2];
    for (int i = 0; i < 2; i++) {
        k[i] = kthread_create(hog, nullptr, "hog/%d", i);
        KT_ASSERT(t, !IS_ERR(k[i]));
        kthread_bind(k[i], SECOND_CPU);
        get_task_struct(k[i]);
    }
    set_user_nice(k[1], 5);
    for (auto* kt : k) wake_up_process(kt);
    msleep(RUN_MS);
    u64 rt0 = task_sched_runtime(k[0]), rt1 = task_sched_runtime(k[1]);
    hogs_stop = true;
    for (auto* kt : k) KT_EXPECT_EQ(t, ktest_threads::finish(kt), 0);
    KT_ASSERT(t, rt1 > 0);
    // ratio x 1000 against 1024/335 = 3.057
    u32 ratio = static_cast<u32>(rt0 * 1000 / rt1);
    pr_info("weight ratio nice 0 : nice 5 = %u.%03u\n", ratio / 1000, ratio % 1000);
    KT_EXPECT(t, ratio > 2900 && ratio < 3210);
    // Together they had the whole CPU.
    u64 total_ms = (rt0 + rt1) / 1000000;
    KT_EXPECT(t, total_ms > RUN_MS * 9 / 10);
}

namespace {

// A hog that notes each of its turns on the CPU in virtual time: a gap in
// its own readings of the clock longer than any interrupt is a turn of the
// other hog.
constexpr u32 MAX_TURNS = 64;
constexpr ktime_t TURN_GAP_NS = 200 * 1000;
struct turn_log {
    ktime_t until;
    u32 nr;
    u32 turn_ns[MAX_TURNS];
};

int turn_hog(void* arg) {
    auto* l = static_cast<turn_log*>(arg);
    ktime_t start = ktime_get(), last = start;
    for (;;) {
        ktime_t now = ktime_get();
        if (now - last > TURN_GAP_NS) {
            // The first turn began before the other hog ran: not a whole one.
            if (start != 0 && l->nr < MAX_TURNS) l->turn_ns[l->nr++] = static_cast<u32>(last - start);
            start = now;
        }
        if (now >= l->until) break;
        last = now;
        cond_resched();
    }
    return 0;
}

u32 median_turn(turn_log* l) {
    // Few entries: an insertion sort.
    for (u32 i = 1; i < l->nr; i++)
        for (u32 j = i; j > 0 && l->turn_ns[j - 1] > l->turn_ns[j]; j--) {
            u32 x = l->turn_ns[j];
            l->turn_ns[j] = l->turn_ns[j - 1];
            l->turn_ns[j - 1] = x;
        }
    return l->turn_ns[l->nr / 2];
}

}  // namespace

// Two hogs on one CPU take turns of the slice their weights give them out
// of the latency period: not one tick each, and not the whole CPU. The
// switch comes at the first tick past the slice; and the scheduler clock
// counts ticks, which on the CPU without the timekeeping duty its tick may
// read just before the other CPU advances them, so a turn there may run up
// to two ticks over the slice.
KTEST_SUITE(slice_length_two_hogs) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    struct {
        int nice[2];
    } const cases[] = {{{0, 0}}, {{0, 5}}};
    constexpr u32 RUN_MS = 300;
    constexpr u32 TICK_NS = 1000000;
    for (const auto& c : cases) {
        turn_log logs[2] = {};
        task_struct* k[2];
        ktime_t until = ms_from_now(RUN_MS);
        for (int i = 0; i < 2; i++) {
            logs[i].until = until;
            k[i] = kthread_create(turn_hog, &logs[i], "slice/%d", i);
            KT_ASSERT(t, !IS_ERR(k[i]));
            kthread_bind(k[i], SECOND_CPU);
            get_task_struct(k[i]);
            set_user_nice(k[i], c.nice[i]);
        }
        for (auto* kt : k) wake_up_process(kt);
        for (auto* kt : k) KT_EXPECT_EQ(t, ktest_threads::finish(kt), 0);
        u32 w[2] = {sched_prio_to_weight[c.nice[0] + 20], sched_prio_to_weight[c.nice[1] + 20]};
        for (int i = 0; i < 2; i++) {
            KT_ASSERT(t, logs[i].nr >= 5);
            u32 slice = static_cast<u32>(static_cast<u64>(sysctl_sched_latency) * w[i] / (w[0] + w[1]));
            u32 turn = median_turn(&logs[i]);
            pr_info("slice: nice %d against %d: turn %u us, slice %u us, %u turns\n", c.nice[i],
                    c.nice[1 - i], turn / 1000, slice / 1000, logs[i].nr);
            KT_EXPECT(t, turn + TICK_NS / 2 >= slice && turn <= slice + TICK_NS * 5 / 2);
        }
    }
}

namespace {

struct handoff {
    completion ping, pong;
    unsigned rounds;
    int cpu_seen;
};

int ponger(void* arg) {
    auto* h = static_cast<handoff*>(arg);
    for (unsigned i = 0; i < h->rounds; i++) {
        wait_for_completion(&h->ping);
        h->cpu_seen = static_cast<int>(smp_processor_id());
        complete(&h->pong);
    }
    return 0;
}

}  // namespace

// Completions handed back and forth between a thread on each CPU: every
// hand-off arrives, none is lost or doubled.
KTEST_SUITE(completion_across_cpus) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    handoff h;
    init_completion(&h.ping);
    init_completion(&h.pong);
    h.rounds = 500;
    h.cpu_seen = -1;
    task_struct* k = ktest_threads::start(ponger, &h, "ponger", SECOND_CPU);
    KT_ASSERT(t, k);
    unsigned got = 0;
    for (unsigned i = 0; i < h.rounds; i++) {
        complete(&h.ping);
        wait_for_completion(&h.pong);
        got++;
    }
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
    KT_EXPECT_EQ(t, got, h.rounds);
    KT_EXPECT_EQ(t, h.cpu_seen, static_cast<int>(SECOND_CPU));
    KT_EXPECT(t, !completion_done(&h.ping) && !completion_done(&h.pong));
}

namespace {

struct wake_probe {
    volatile bool asleep;
    volatile bool running;
    volatile bool quit;
};

int wakee(void* arg) {
    auto* w = static_cast<wake_probe*>(arg);
    for (;;) {
        set_current_state(TASK_UNINTERRUPTIBLE);
        w->asleep = true;
        if (read_once(w->quit)) break;
        schedule();
        w->running = true;
    }
    __set_current_state(TASK_RUNNING);
    return 0;
}

}  // namespace

// Figure (with "ktest_bench"): from the wake-up call on CPU 0 to the woken
// thread running on the idle CPU 1, in guest instructions and virtual time.
// Each thread processor has its own Count, so CPU 0 times both ends: the
// woken thread's store reaches it at once in the shared cache.
KTEST_SUITE(cross_cpu_wakeup_latency) {
    if (!bench_selected(t)) return;
    constexpr unsigned ROUNDS = 200;
    wake_probe w = {false, false, false};
    task_struct* k = ktest_threads::start(wakee, &w, "wakee", SECOND_CPU);
    KT_ASSERT(t, k);
    u64 total = 0;
    for (unsigned i = 0; i < ROUNDS; i++) {
        while (!read_once(w.asleep) || task_curr(k)) cpu_relax();
        msleep(1);  // CPU 1 goes back to its idle wait
        w.asleep = false;
        w.running = false;
        u32 c0 = static_cast<u32>(get_cycles());
        wake_up_process(k);
        while (!read_once(w.running)) {
        }
        total += static_cast<u32>(get_cycles()) - c0;
    }
    w.quit = true;
    while (!read_once(w.asleep) || task_curr(k)) cpu_relax();
    wake_up_process(k);
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
    u32 counts = static_cast<u32>(total / ROUNDS);
    u32 ns = static_cast<u32>(static_cast<u64>(counts) * 1000000000ull / mips_hpt_frequency);
    pr_info("figure: cross-CPU wake-up to running: %u guest instructions, %u.%03u virtual us\n", counts * 2,
            ns / 1000, ns % 1000);
}

// Benchmark (with "ktest_bench"): both CPUs idle for ten virtual seconds;
// the host time this run takes beyond a run without it, divided by ten, is
// the host cost of a virtual second of an idle box.
KTEST_SUITE(idle_box_ten_seconds) {
    if (!bench_selected(t) || !strstr(boot_command_line, "ktest_idle")) return;
    constexpr unsigned IDLE_MS = 10000;
    unsigned long j0 = jiffies;
    msleep(IDLE_MS);
    KT_EXPECT(t, jiffies - j0 >= IDLE_MS);
    pr_info("figure: idle box: %u virtual ms asleep\n", static_cast<unsigned>(jiffies - j0));
}

namespace {

struct exec_probe {
    bool widen;  // allowed on every CPU before the exec step
    int cpu_before, cpu_after;
};

int exec_step(void* arg) {
    auto* e = static_cast<exec_probe*>(arg);
    if (e->widen) WARN_ON(set_cpus_allowed_ptr(current, cpu_possible_mask));
    e->cpu_before = static_cast<int>(smp_processor_id());
    sched_exec();
    e->cpu_after = static_cast<int>(smp_processor_id());
    return 0;
}

}  // namespace

// Exec puts a task that may run anywhere on the idle CPU, and leaves a task
// bound to its busy CPU where it is. The widened task may already have been
// moved there by load balancing before its exec step: what holds either
// way is where it runs after it.
KTEST_SUITE(sched_exec_placement) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    hogs_stop = false;
    task_struct* busy = ktest_threads::start(hog, nullptr, "hog/exec", 0);
    KT_ASSERT(t, busy);
    constexpr bool WIDENED[] = {true, false};
    for (bool widen : WIDENED) {
        exec_probe e = {widen, -1, -1};
        task_struct* k = ktest_threads::start(exec_step, &e, "execprobe", 0);
        KT_ASSERT(t, k);
        KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
        if (!widen) KT_EXPECT_EQ(t, e.cpu_before, 0);
        KT_EXPECT_EQ(t, e.cpu_after, widen ? static_cast<int>(SECOND_CPU) : 0);
    }
    hogs_stop = true;
    KT_EXPECT_EQ(t, ktest_threads::finish(busy), 0);
}

namespace {

// Spins, telling where it runs.
int where_hog(void* arg) {
    auto* where = static_cast<volatile int*>(arg);
    while (!read_once(hogs_stop)) {
        *where = static_cast<int>(smp_processor_id());
        cond_resched();
    }
    return 0;
}

int never_runs(void*) { return 0; }

}  // namespace

// Swapping the CPUs of two tasks: refused for tasks on one CPU or bound to
// their own; two running tasks each go on to run on the other's CPU; a
// sleeping one stays put and only its next wake-up is aimed at the other.
KTEST_SUITE(migrate_swap_two_tasks) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    hogs_stop = false;
    volatile int where[2] = {-1, -1};
    task_struct* k[2];
    for (int i = 0; i < 2; i++) {
        k[i] = ktest_threads::start(where_hog, const_cast<int*>(&where[i]), i ? "swap/b" : "swap/a",
                                    i ? SECOND_CPU : 0);
        KT_ASSERT(t, k[i]);
    }
    KT_EXPECT_EQ(t, migrate_swap(k[0], k[1]), -EINVAL);  // each bound to its CPU
    KT_EXPECT_EQ(t, migrate_swap(k[0], k[0]), -EINVAL);
    for (auto* kt : k) KT_ASSERT(t, set_cpus_allowed_ptr(kt, cpu_possible_mask) == 0);
    KT_EXPECT_EQ(t, migrate_swap(k[0], k[1]), 0);
    for (int i = 0; i < 1000 && (where[0] != static_cast<int>(SECOND_CPU) || where[1] != 0); i++) msleep(1);
    KT_EXPECT_EQ(t, where[0], static_cast<int>(SECOND_CPU));
    KT_EXPECT_EQ(t, where[1], 0);

    // Never woken: it sleeps on the CPU it was made on, and trades with
    // the hog on the other one.
    task_struct* sleeper = kthread_create(never_runs, nullptr, "swap/sleeper");
    KT_ASSERT(t, !IS_ERR(sleeper));
    unsigned sleeper_cpu = task_cpu(sleeper);
    task_struct* peer = task_cpu(k[0]) != sleeper_cpu ? k[0] : k[1];
    int peer_cpu = static_cast<int>(task_cpu(peer));
    KT_ASSERT(t, peer_cpu != static_cast<int>(sleeper_cpu));
    KT_EXPECT_EQ(t, migrate_swap(sleeper, peer), 0);
    KT_EXPECT_EQ(t, task_cpu(sleeper), sleeper_cpu);
    KT_EXPECT_EQ(t, sleeper->wake_cpu, peer_cpu);
    KT_EXPECT_EQ(t, task_cpu(peer), sleeper_cpu);
    KT_EXPECT_EQ(t, kthread_stop(sleeper), -EINTR);
    hogs_stop = true;
    for (auto* kt : k) KT_EXPECT_EQ(t, ktest_threads::finish(kt), 0);
}

// A CPU that polls instead of waiting is still idle to RCU (even progress
// counter), so grace periods do not wait on it; after the poll switch goes
// off, the CPU waits again.
KTEST_SUITE(forced_poll_idle_for_rcu) {
    if (!cpu_online(SECOND_CPU)) return;
    cpu_pin pin(0);
    KT_ASSERT(t, pin.pinned());
    cpu_idle_poll_ctrl(true);
    msleep(5);  // the other CPU's wait ends at its next tick
    unsigned idle = 0;
    for (int i = 0; i < 100; i++) {
        if (!(atomic_read(&per_cpu(rcu::dynticks, SECOND_CPU).counter) & 1)) idle++;
        udelay(50);
    }
    cpu_idle_poll_ctrl(false);
    KT_EXPECT(t, idle > 50);
    KT_EXPECT_EQ(t, read_once(cpu_idle_force_poll), 0);
}
