// CPU hot-plug of the second CPU, cross-CPU calls and stop-machine, with
// the real second thread processor.
#include <asm/irqflags.h>
#include <ulvek/completion.h>
#include <ulvek/cpu.h>
#include <ulvek/cpumask.h>
#include <ulvek/delay.h>
#include <ulvek/errno.h>
#include <ulvek/interrupt.h>
#include <ulvek/init.h>
#include <ulvek/jiffies.h>
#include <ulvek/kernel.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/panic.h>
#include <ulvek/percpu.h>
#include <ulvek/percpu_counter.h>
#include <ulvek/printk.h>
#include <ulvek/radix-tree.h>
#include <ulvek/sched.h>
#include <ulvek/smp.h>
#include <ulvek/smpboot.h>
#include <ulvek/stop_machine.h>
#include <ulvek/string.h>
#include <ulvek/suspend.h>
#include <ulvek/freezer.h>
#include <ulvek/timer.h>

#include <ulvek/slab.h>

#include "../sched/tests/kthread_fixture.h"
#include "mm/slab.h"
#include "tests/kernel/cpu-pin.h"
#include "tests/kernel/log-count.h"

namespace {

constexpr unsigned SECOND_CPU = 1;

struct call_record {
    int cpu;
    bool in_irq_ctx;
    bool irqs_were_off;
    unsigned runs;
};

void record_call(void* arg) {
    auto* r = static_cast<call_record*>(arg);
    r->cpu = static_cast<int>(smp_processor_id());
    r->in_irq_ctx = in_irq();
    r->irqs_were_off = irqs_disabled();
    r->runs++;
}

}  // namespace

// A call with wait has run on the other CPU, in its interrupt, by the time
// it returns; a call to this CPU runs here at once.
KTEST_SUITE(cross_cpu_call_wait) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    // On the second CPU itself the call would run at once, not in an interrupt.
    cpu_pin on_first(0);
    for (unsigned round = 0; round < 3; round++) {
        call_record r = {-1, false, false, 0};
        KT_EXPECT_EQ(t, smp_call_function_single(SECOND_CPU, record_call, &r, 1), 0);
        KT_EXPECT_EQ(t, r.runs, 1u);
        KT_EXPECT_EQ(t, r.cpu, static_cast<int>(SECOND_CPU));
        KT_EXPECT(t, r.in_irq_ctx);
        KT_EXPECT(t, r.irqs_were_off);
    }
    call_record here = {-1, false, false, 0};
    unsigned self = get_cpu();
    KT_EXPECT_EQ(t, smp_call_function_single(self, record_call, &here, 1), 0);
    put_cpu();
    KT_EXPECT_EQ(t, here.cpu, static_cast<int>(self));
    KT_EXPECT_EQ(t, here.runs, 1u);
}

namespace {

struct cond_calls {
    unsigned want;      // bit per CPU the condition picks
    unsigned asked;     // bit per CPU the condition was asked about
    unsigned ran;       // bit per CPU the function ran on
};
bool pick_cpu(int cpu, void* arg) {
    auto* c = static_cast<cond_calls*>(arg);
    c->asked |= 1u << cpu;
    return c->want & (1u << cpu);
}
void note_cpu(void* arg) {
    __atomic_fetch_or(&static_cast<cond_calls*>(arg)->ran, 1u << smp_processor_id(), __ATOMIC_RELAXED);
}

}  // namespace

// A call to this CPU runs at once with interrupts off even unwaited; one to
// a CPU that is offline or does not exist is refused without running.
KTEST_SUITE(cross_cpu_call_refusals) {
    cpu_pin on_first(0);
    call_record here = {};
    KT_EXPECT_EQ(t, smp_call_function_single(0, record_call, &here, 0), 0);
    KT_EXPECT(t, here.runs == 1 && here.irqs_were_off && !here.in_irq_ctx);
    call_record none = {};
    KT_EXPECT_EQ(t, smp_call_function_single(NR_CPUS + 1, record_call, &none, 1), -ENXIO);
    KT_ASSERT(t, cpu_down(SECOND_CPU) == 0);
    KT_EXPECT_EQ(t, smp_call_function_single(SECOND_CPU, record_call, &none, 1), -ENXIO);
    cpumask only_second = CPU_MASK_NONE;
    cpumask_set_cpu(SECOND_CPU, &only_second);
    KT_EXPECT_EQ(t, smp_call_function_any(&only_second, record_call, &none, 1), -ENXIO);
    KT_EXPECT_EQ(t, cpu_up(SECOND_CPU), 0);
    KT_EXPECT_EQ(t, none.runs, 0u);
}

namespace {
struct held_stop {
    bool started, release;
    int tried;
};
int hold_stopper(void* arg) {
    auto* h = static_cast<held_stop*>(arg);
    write_once(h->started, true);
    while (!read_once(h->release)) cpu_relax();
    return 0;
}
int run_held_stop(void* arg) {
    cpumask second = CPU_MASK_NONE;
    cpumask_set_cpu(SECOND_CPU, &second);
    return stop_cpus(&second, hold_stopper, arg);
}
int never_run(void* arg) {
    ++*static_cast<int*>(arg);
    return 0;
}
}  // namespace

// The stoppers' refusals: a stop of another set while one runs is refused
// at once by the trying form; a stopper that is parked with its CPU, or a
// pair with a CPU that is not active, runs nothing.
KTEST_SUITE(stopper_refusals) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    cpu_pin on_first(0);
    static held_stop h;
    h = {};
    task_struct* k = ktest_threads::start(run_held_stop, &h, "kt-stop-hold", 0);
    KT_ASSERT(t, k);
    while (!read_once(h.started)) schedule();
    cpumask first = CPU_MASK_NONE;
    cpumask_set_cpu(0, &first);
    int runs = 0;
    KT_EXPECT_EQ(t, try_stop_cpus(&first, never_run, &runs), -EAGAIN);
    write_once(h.release, true);
    KT_EXPECT_EQ(t, ktest_threads::finish(k), 0);
    KT_EXPECT_EQ(t, try_stop_cpus(&first, never_run, &runs), 0);
    KT_EXPECT_EQ(t, runs, 1);

    KT_ASSERT(t, cpu_down(SECOND_CPU) == 0);
    KT_EXPECT_EQ(t, stop_one_cpu(SECOND_CPU, never_run, &runs), -ENOENT);
    KT_EXPECT_EQ(t, stop_two_cpus(0, SECOND_CPU, never_run, &runs), -ENOENT);
    KT_EXPECT_EQ(t, cpu_up(SECOND_CPU), 0);
    KT_EXPECT_EQ(t, runs, 1);
}

// The condition is asked for each online CPU; the call runs on exactly the
// CPUs it picked, this one and the other alike.
KTEST_SUITE(cross_cpu_call_cond) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    cpu_pin on_first(0);
    for (unsigned want = 0; want < 4; want++) {
        cond_calls c = {want, 0, 0};
        on_each_cpu_cond(pick_cpu, note_cpu, &c, true, gfp_kernel);
        KT_EXPECT_EQ(t, c.asked, 3u);
        KT_EXPECT_EQ(t, c.ran, want);
    }
}

namespace {

struct stop_record {
    atomic_t runs;
    unsigned on_cpu[NR_CPUS];
    bool irqs_on_seen;
};

int count_stop(void* arg) {
    auto* r = static_cast<stop_record*>(arg);
    r->on_cpu[smp_processor_id()]++;
    if (!irqs_disabled()) r->irqs_on_seen = true;
    atomic_inc(&r->runs);
    return 0;
}

int failing_stop(void*) { return -EIO; }

}  // namespace

// stop_machine runs the function on each CPU of the mask with interrupts
// off everywhere; a null mask means one CPU; an error comes back.
KTEST_SUITE(stop_machine_both_cpus) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    stop_record all = {};
    KT_EXPECT_EQ(t, stop_machine(count_stop, &all, cpu_online_mask), 0);
    KT_EXPECT_EQ(t, atomic_read(&all.runs), 2);
    KT_EXPECT_EQ(t, all.on_cpu[0], 1u);
    KT_EXPECT_EQ(t, all.on_cpu[SECOND_CPU], 1u);
    KT_EXPECT(t, !all.irqs_on_seen);

    stop_record one = {};
    KT_EXPECT_EQ(t, stop_machine(count_stop, &one, nullptr), 0);
    KT_EXPECT_EQ(t, atomic_read(&one.runs), 1);
    KT_EXPECT_EQ(t, stop_machine(failing_stop, nullptr, cpu_online_mask), -EIO);
}

// From a CPU that is not active yet (as one coming up): the caller takes
// part itself beside the active CPU's stopper, an error of either comes back.
KTEST_SUITE(stop_machine_from_inactive) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    cpu_pin pin(SECOND_CPU);
    KT_ASSERT(t, pin.pinned());
    stop_record all = {};
    int ok, failed;
    preempt_disable();
    set_cpu_active(SECOND_CPU, false);
    ok = stop_machine_from_inactive_cpu(count_stop, &all, cpu_online_mask);
    failed = stop_machine_from_inactive_cpu(failing_stop, nullptr, cpu_online_mask);
    set_cpu_active(SECOND_CPU, true);
    preempt_enable();
    KT_EXPECT_EQ(t, ok, 0);
    KT_EXPECT_EQ(t, failed, -EIO);
    KT_EXPECT_EQ(t, all.on_cpu[0], 1u);
    KT_EXPECT_EQ(t, all.on_cpu[SECOND_CPU], 1u);
    KT_EXPECT(t, !all.irqs_on_seen);
}

namespace {

struct veto_probe {
    notifier nb;
    unsigned long veto_action;  // 0: never
    int error;
    unsigned cancelled, prepared;
};

int veto_call(notifier* nb, unsigned long action, void*) {
    auto* p = container_of(nb, veto_probe, nb);
    action &= ~CPU_TASKS_FROZEN;
    if (action == CPU_UP_PREPARE || action == CPU_DOWN_PREPARE) p->prepared++;
    if (action == CPU_UP_CANCELED || action == CPU_DOWN_FAILED) p->cancelled++;
    if (p->veto_action && action == p->veto_action) return notifier_from_errno(p->error);
    return NOTIFY_OK;
}

}  // namespace

// The refusals of the hot-plug calls, and a veto: the call fails with the
// vetoing callback's error and only the callbacks before it are told to
// cancel.
KTEST_SUITE(hotplug_refusals_and_veto) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    KT_EXPECT_EQ(t, cpu_up(SECOND_CPU), -EINVAL);
    KT_EXPECT_EQ(t, cpu_up(NR_CPUS + 3), -EINVAL);
    KT_EXPECT_EQ(t, cpu_down(0), -EBUSY);  // this processor cannot go
    KT_ASSERT(t, cpu_down(SECOND_CPU) == 0);
    KT_EXPECT(t, !cpu_online(SECOND_CPU));
    // With one CPU left online the count is checked first.
    KT_EXPECT_EQ(t, cpu_down(SECOND_CPU), -EBUSY);
    KT_EXPECT_EQ(t, cpu_down(0), -EBUSY);

    veto_probe first = {{veto_call, nullptr, 20}, 0, 0, 0, 0};
    veto_probe veto = {{veto_call, nullptr, 10}, CPU_UP_PREPARE, -ENOMEM, 0, 0};
    veto_probe after = {{veto_call, nullptr, 0}, 0, 0, 0, 0};
    register_cpu_notifier(&first.nb);
    register_cpu_notifier(&veto.nb);
    register_cpu_notifier(&after.nb);
    KT_EXPECT_EQ(t, cpu_up(SECOND_CPU), -ENOMEM);
    KT_EXPECT(t, !cpu_online(SECOND_CPU));
    KT_EXPECT_EQ(t, first.cancelled, 1u);
    KT_EXPECT_EQ(t, veto.cancelled, 0u);
    KT_EXPECT_EQ(t, after.prepared, 0u);
    KT_EXPECT_EQ(t, after.cancelled, 0u);
    unregister_cpu_notifier(&veto.nb);
    unregister_cpu_notifier(&first.nb);
    unregister_cpu_notifier(&after.nb);

    KT_EXPECT_EQ(t, cpu_up(SECOND_CPU), 0);
    KT_EXPECT(t, cpu_online(SECOND_CPU));
    KT_EXPECT(t, cpu_active(SECOND_CPU));
}

// A slab cache's node keeps one batch less of free objects while a CPU is
// away, and the cap is made anew for the CPUs online when one comes up.
KTEST_SUITE(hotplug_slab_free_cap) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    kmem_cache* c = kmem_cache_create("hotplug-cap", 100, 0, KC_RCU_FREE, nullptr);
    KT_ASSERT(t, c && c->node_lists);
    const unsigned long both = 3 * c->batchcount + c->objperslab;
    KT_EXPECT_EQ(t, c->node_lists->free_cap, both);
    KT_ASSERT(t, cpu_down(SECOND_CPU) == 0);
    KT_EXPECT_EQ(t, c->node_lists->free_cap, both - c->batchcount);
    KT_ASSERT(t, cpu_up(SECOND_CPU) == 0);
    KT_EXPECT_EQ(t, c->node_lists->free_cap, 2ul * c->batchcount + c->objperslab);
    KT_EXPECT(t, c->node_lists->shared_array != nullptr);
    kmem_cache_destroy(c);
}

// The nodes a CPU preloaded for tree insertions go back to the cache when
// it goes down, through the hot-plug chain.
KTEST_SUITE(hotplug_radix_preloads) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    {
        cpu_pin on_second(SECOND_CPU);
        KT_ASSERT(t, radix_tree_preload(GFP_KERNEL) == 0);
        radix_tree_preload_end();
    }
    KT_EXPECT_EQ(t, per_cpu(radix_tree_preloads_pcpu, SECOND_CPU).nr, static_cast<int>(RADIX_TREE_PRELOAD_SIZE));
    KT_ASSERT(t, cpu_down(SECOND_CPU) == 0);
    KT_EXPECT_EQ(t, per_cpu(radix_tree_preloads_pcpu, SECOND_CPU).nr, 0);
    KT_ASSERT(t, cpu_up(SECOND_CPU) == 0);
}

// A per-CPU counter's delta on a CPU that goes down joins the total, so
// that sums over the CPUs left online stay exact.
KTEST_SUITE(hotplug_percpu_counter_fold) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    percpu_counter c;
    KT_ASSERT(t, percpu_counter_init(&c, 0, GFP_KERNEL) == 0);
    {
        cpu_pin on_second(SECOND_CPU);
        percpu_counter_add(&c, 5);  // below the batch: stays in CPU 1's delta
    }
    KT_EXPECT_EQ(t, percpu_counter_read(&c), 0ll);
    KT_ASSERT(t, cpu_down(SECOND_CPU) == 0);
    KT_EXPECT_EQ(t, percpu_counter_read(&c), 5ll);
    KT_EXPECT_EQ(t, percpu_counter_sum(&c), 5ll);
    KT_EXPECT_EQ(t, *per_cpu_ptr(c.deltas, SECOND_CPU), 0);
    KT_ASSERT(t, cpu_up(SECOND_CPU) == 0);
    KT_EXPECT_EQ(t, percpu_counter_sum(&c), 5ll);
    percpu_counter_destroy(&c);
}

namespace {

// The regular run; "ktest_hotplug_cycles=N" on the command line asks for
// more (the long run in its own test).
constexpr unsigned HOTPLUG_CYCLES = 200;
constexpr unsigned NR_TIMERS = 8;
constexpr unsigned NR_SLEEPERS = 2;

struct hotplug_load {
    timer_list timers[NR_TIMERS];
    unsigned fired[NR_TIMERS];
    volatile bool stop;
    unsigned long sleeper_rounds[NR_SLEEPERS];
    unsigned sleeper_cpu1_rounds;
};

constinit hotplug_load load = {};

void timer_fired(unsigned long i) { load.fired[i]++; }

// Sleeps in short naps until told to stop, counting rounds and how many
// ran on the second CPU.
int sleeper(void* arg) {
    auto i = reinterpret_cast<unsigned long>(arg);
    while (!read_once(load.stop)) {
        msleep(1);
        load.sleeper_rounds[i]++;
        if (smp_processor_id() == SECOND_CPU) load.sleeper_cpu1_rounds++;
    }
    return 0;
}

void arm_on_second_cpu(timer_list* timer, unsigned long i, unsigned long delay) {
    setup_timer(timer, timer_fired, i);
    timer->expiry = jiffies + delay;
    add_timer_on(timer, SECOND_CPU);
}

}  // namespace

// The second CPU goes down and comes back again and again while threads
// sleep on timers and wheel timers wait on it: every timer fires exactly
// once, the threads keep running on both CPUs, nothing warns.
KTEST_SUITE(hotplug_cycles_with_timers) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    unsigned cycles = HOTPLUG_CYCLES;
    if (const char* arg = strstr(boot_command_line, "ktest_hotplug_cycles="))
        cycles = static_cast<unsigned>(simple_strtoul(arg + strlen("ktest_hotplug_cycles="), nullptr, 10));
    KT_ASSERT(t, cycles >= NR_TIMERS);
    bool warned_before = test_taint(TAINT_WARN);
    load = {};
    task_struct* k[NR_SLEEPERS];
    for (unsigned long i = 0; i < NR_SLEEPERS; i++) {
        k[i] = ktest_threads::start(sleeper, reinterpret_cast<void*>(i), "sleeper");
        KT_ASSERT(t, k[i]);
    }
    // One starts out on the second CPU: the first take-down moves it off.
    cpumask second = CPU_MASK_NONE;
    cpumask_set_cpu(SECOND_CPU, &second);
    KT_EXPECT_EQ(t, set_cpus_allowed_ptr(k[1], &second), 0);
    msleep(10);
    unsigned armed = 0, failures = 0;
    for (unsigned c = 0; c < cycles; c++) {
        if (armed < NR_TIMERS && c % (cycles / NR_TIMERS) == 0) {
            // Some expire while the CPU is down, some after many cycles.
            arm_on_second_cpu(&load.timers[armed], armed, 1 + armed * 5);
            armed++;
        }
        if (cpu_down(SECOND_CPU)) failures++;
        if (cpu_online(SECOND_CPU)) failures++;
        if (cpu_up(SECOND_CPU)) failures++;
        if (!cpu_online(SECOND_CPU)) failures++;
    }
    KT_EXPECT_EQ(t, failures, 0u);
    pr_info("hotplug: %u take-downs and bring-ups of CPU 1\n", cycles);
    msleep(NR_TIMERS * 5 + 5);
    load.stop = true;
    for (auto* kt : k) KT_EXPECT_EQ(t, ktest_threads::finish(kt), 0);
    for (unsigned i = 0; i < NR_TIMERS; i++) {
        KT_EXPECT_EQ(t, load.fired[i], 1u);
        KT_EXPECT(t, !timer_pending(&load.timers[i]));
    }
    for (unsigned i = 0; i < NR_SLEEPERS; i++) KT_EXPECT(t, load.sleeper_rounds[i] > 0);
    KT_EXPECT(t, load.sleeper_cpu1_rounds > 0);
    if (!warned_before) KT_EXPECT(t, !test_taint(TAINT_WARN));
    KT_EXPECT(t, cpu_online(SECOND_CPU) && cpu_active(SECOND_CPU));
}

namespace {

int down_during_suspend = 1;
int prepare_tries_down() {
    down_during_suspend = cpu_down(SECOND_CPU);
    return 0;
}
int mem_state(suspend_state_t state) { return state == PM_SUSPEND_MEM; }
int enter_nothing(suspend_state_t) { return 0; }

constexpr platform_suspend_ops hotplug_probe_ops = {
    .valid = mem_state, .begin = nullptr, .prepare = prepare_tries_down, .prepare_late = nullptr,
    .enter = enter_nothing, .wake = nullptr, .finish = nullptr, .suspend_again = nullptr, .end = nullptr,
    .recover = nullptr,
};

}  // namespace

// Between a suspend's start and its end, hot-plug from elsewhere is
// refused; after it, allowed again. The read side can be tried.
KTEST_SUITE(hotplug_held_off_by_suspend) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    const platform_suspend_ops* saved = suspend_ops;
    suspend_set_ops(&hotplug_probe_ops);
    freezer_do_not_count();
    int err = pm_suspend(PM_SUSPEND_MEM);
    freezer_count();
    suspend_set_ops(saved);
    KT_EXPECT_EQ(t, err, 0);
    KT_EXPECT_EQ(t, down_during_suspend, -EBUSY);
    if (!cpu_online(SECOND_CPU)) KT_EXPECT_EQ(t, cpu_up(SECOND_CPU), 0);
    KT_EXPECT(t, cpu_online(SECOND_CPU));
    KT_EXPECT_EQ(t, cpu_down(SECOND_CPU), 0);
    KT_EXPECT_EQ(t, cpu_up(SECOND_CPU), 0);

    // (Others take the lock for a moment too, the hot-plug's own work right
    // after cpu_up among them: the try may be retried.)
    bool got = false;
    for (int i = 0; i < 100 && !(got = try_get_online_cpus()); i++) msleep(1);
    KT_ASSERT(t, got);
    put_online_cpus();
}

namespace {

struct stranded {
    tasklet_struct tasklet;
    unsigned runs;
    bool killed;
};
stranded* stranded_one;

void stranded_fn(unsigned long data) { reinterpret_cast<stranded*>(data)->runs++; }
void schedule_here(void* arg) { tasklet_schedule(static_cast<tasklet_struct*>(arg)); }

// Before the soft-interrupt code hands the dead CPU's tasklets over.
int take_stranded(notifier*, unsigned long action, void* hcpu) {
    if ((action & ~CPU_TASKS_FROZEN) == CPU_DEAD && reinterpret_cast<unsigned long>(hcpu) == SECOND_CPU &&
        stranded_one) {
        tasklet_kill_immediate(&stranded_one->tasklet, SECOND_CPU);
        stranded_one->killed = true;
    }
    return NOTIFY_OK;
}
notifier take_stranded_nb = {take_stranded, nullptr, 100};

}  // namespace

// A tasklet left on the list of a CPU that went down can be taken off
// there: it is not handed to the CPU that remains and does not run.
KTEST_SUITE(tasklet_kill_on_dead_cpu) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    cpu_pin on_first(0);
    static stranded s;
    s = {};
    tasklet_init(&s.tasklet, stranded_fn, reinterpret_cast<unsigned long>(&s));
    // Disabled, it stays queued on the second CPU however often that runs it.
    tasklet_disable_nosync(&s.tasklet);
    KT_ASSERT(t, smp_call_function_single(SECOND_CPU, schedule_here, &s.tasklet, 1) == 0);
    stranded_one = &s;
    KT_ASSERT(t, register_cpu_notifier(&take_stranded_nb) == 0);
    KT_EXPECT_EQ(t, cpu_down(SECOND_CPU), 0);
    unregister_cpu_notifier(&take_stranded_nb);
    stranded_one = nullptr;
    KT_EXPECT(t, s.killed);
    tasklet_enable(&s.tasklet);
    msleep(10);
    KT_EXPECT_EQ(t, s.runs, 0u);
    // Its state is left as it was: the owner clears it.
    KT_EXPECT(t, test_bit(TASKLET_STATE_SCHED, &s.tasklet.state));
    clear_bit(TASKLET_STATE_SCHED, &s.tasklet.state);
    KT_EXPECT_EQ(t, cpu_up(SECOND_CPU), 0);
}

namespace {

struct handed_over {
    tasklet_struct tasklets[2];
    int order[2];
    int cpu[2];
    int ran;
};

void note_run(unsigned long data) {
    auto* h = reinterpret_cast<handed_over*>(data >> 1 << 1);
    int i = h->ran++;
    if (i < 2) {
        h->order[i] = static_cast<int>(data & 1);
        h->cpu[i] = static_cast<int>(smp_processor_id());
    }
}

}  // namespace

// Tasklets queued on a CPU that goes down run on the CPU that took the
// notice, after those already queued there.
KTEST_SUITE(tasklets_handed_over_by_dead_cpu) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    cpu_pin on_first(0);
    static handed_over h;
    h = {};
    static_assert(alignof(handed_over) >= 2);
    for (unsigned long i = 0; i < 2; i++) {
        tasklet_init(&h.tasklets[i], note_run, reinterpret_cast<unsigned long>(&h) | i);
        tasklet_disable_nosync(&h.tasklets[i]);  // both stay queued until the hand-over is done
    }
    tasklet_schedule(&h.tasklets[0]);
    KT_ASSERT(t, smp_call_function_single(SECOND_CPU, schedule_here, &h.tasklets[1], 1) == 0);
    KT_EXPECT_EQ(t, cpu_down(SECOND_CPU), 0);
    // Both enabled before the next pass, which then runs them in list order.
    local_bh_disable();
    tasklet_enable(&h.tasklets[0]);
    tasklet_enable(&h.tasklets[1]);
    local_bh_enable();
    for (auto& tl : h.tasklets) tasklet_kill(&tl);
    KT_EXPECT_EQ(t, h.ran, 2);
    KT_EXPECT(t, h.order[0] == 0 && h.order[1] == 1);
    KT_EXPECT(t, h.cpu[0] == 0 && h.cpu[1] == 0);
    KT_EXPECT_EQ(t, cpu_up(SECOND_CPU), 0);
}

namespace {
int note_thread_cpu(void* arg) {
    *static_cast<int*>(arg) = static_cast<int>(smp_processor_id());
    return 0;
}
}  // namespace

// A per-CPU thread, created parked, runs on its CPU when unparked after
// that CPU went down and came back.
KTEST_SUITE(per_cpu_kthread_rebound) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    int ran_on = -1;
    task_struct* k = kthread_create_on_cpu(note_thread_cpu, &ran_on, SECOND_CPU, "kt-percpu/%u");
    KT_ASSERT(t, !IS_ERR(k));
    get_task_struct(k);
    KT_EXPECT_STREQ(t, k->comm, "kt-percpu/1");
    KT_EXPECT_EQ(t, k->state, TASK_PARKED);
    KT_EXPECT_EQ(t, cpu_down(SECOND_CPU), 0);
    KT_EXPECT_EQ(t, cpu_up(SECOND_CPU), 0);
    kthread_unpark(k);
    KT_EXPECT_EQ(t, kthread_stop(k), 0);
    KT_EXPECT_EQ(t, ran_on, static_cast<int>(SECOND_CPU));
    KT_EXPECT(t, k->flags & PF_NO_SETAFFINITY);
    put_task_struct(k);
}

namespace {

// Counts of each callback per CPU, for two descriptions.
struct thread_counts {
    int create[2], pre_unpark[2], setup[2], park[2], unpark[2], work[2], cleanup[2], cleanup_online[2];
    bool pending[2];
    int work_cpu;
};
thread_counts hp_counts, self_counts;
DEFINE_PER_CPU(task_struct*, hp_store);
DEFINE_PER_CPU(task_struct*, self_store);

template <thread_counts* C>
struct counting_desc {
    static int should_run(unsigned cpu) { return read_once(C->pending[cpu]); }
    static void run(unsigned cpu) {
        C->pending[cpu] = false;
        C->work_cpu = static_cast<int>(smp_processor_id());
        C->work[cpu]++;
    }
    static void create(unsigned cpu) { C->create[cpu]++; }
    static void pre_unpark(unsigned cpu) { C->pre_unpark[cpu]++; }
    static void setup(unsigned cpu) { C->setup[cpu]++; }
    static void park(unsigned cpu) { C->park[cpu]++; }
    static void unpark(unsigned cpu) { C->unpark[cpu]++; }
    static void cleanup(unsigned cpu, bool online) {
        C->cleanup[cpu]++;
        C->cleanup_online[cpu] = online;
    }
    static percpu_thread_desc desc(per_cpu_var<task_struct*>* store, bool self, const char* comm) {
        return {store, {}, should_run, run, create, setup, cleanup, park, unpark, pre_unpark, self, comm};
    }
};

template <typename F>
bool settles(F cond) {
    for (int i = 0; i < 200 && !cond(); i++) schedule_timeout_uninterruptible(1);
    return cond();
}

}  // namespace

// Per-CPU threads follow their CPU: registered while CPU 1 is down, only
// CPU 0 gets one; CPU 1's is made when it comes up, parked (the park
// callback) when it goes, and the same task runs on (the unpark callback,
// not setup) when it comes back. A self-parking description's thread is left
// alone by CPU removal. Unregistering stops the offline CPU's threads too.
KTEST_SUITE(per_cpu_threads_follow_hotplug) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    cpu_pin on_first(0);
    hp_counts = {};
    self_counts = {};
    static percpu_thread_desc hp = counting_desc<&hp_counts>::desc(&hp_store, false, "kt-hp/%u");
    static percpu_thread_desc selfp = counting_desc<&self_counts>::desc(&self_store, true, "kt-self/%u");
    KT_ASSERT(t, cpu_down(SECOND_CPU) == 0);
    KT_ASSERT(t, smpboot_register_percpu_thread(&hp) == 0);
    KT_EXPECT(t, per_cpu(hp_store, 0) && !per_cpu(hp_store, SECOND_CPU));
    KT_EXPECT(t, hp_counts.create[0] == 1 && hp_counts.pre_unpark[0] == 1);
    KT_EXPECT(t, settles([] { return hp_counts.setup[0] == 1; }));

    KT_ASSERT(t, cpu_up(SECOND_CPU) == 0);
    task_struct* first = per_cpu(hp_store, SECOND_CPU);
    KT_EXPECT(t, first != nullptr);
    KT_EXPECT(t, settles([] { return hp_counts.setup[1] == 1; }));
    KT_ASSERT(t, smpboot_register_percpu_thread(&selfp) == 0);
    KT_EXPECT(t, settles([] { return self_counts.setup[1] == 1; }));

    KT_EXPECT_EQ(t, cpu_down(SECOND_CPU), 0);
    KT_EXPECT_EQ(t, hp_counts.park[1], 1);
    KT_EXPECT_EQ(t, read_once(first->state), TASK_PARKED);
    KT_EXPECT_EQ(t, self_counts.park[1], 0);
    KT_EXPECT(t, read_once(per_cpu(self_store, SECOND_CPU)->state) != TASK_PARKED);
    smpboot_unregister_percpu_thread(&selfp);
    KT_EXPECT(t, self_counts.cleanup[0] == 1 && self_counts.cleanup_online[0]);
    KT_EXPECT(t, self_counts.cleanup[1] == 1 && !self_counts.cleanup_online[1]);
    KT_EXPECT(t, !per_cpu(self_store, 0) && !per_cpu(self_store, SECOND_CPU));

    KT_EXPECT_EQ(t, cpu_up(SECOND_CPU), 0);
    KT_EXPECT(t, per_cpu(hp_store, SECOND_CPU) == first);
    KT_EXPECT(t, settles([] { return hp_counts.unpark[1] == 1; }));
    KT_EXPECT_EQ(t, hp_counts.setup[1], 1);
    KT_EXPECT_EQ(t, hp_counts.create[1], 1);
    write_once(hp_counts.pending[1], true);
    wake_up_process(first);
    KT_EXPECT(t, settles([] { return hp_counts.work[1] == 1; }));
    KT_EXPECT_EQ(t, hp_counts.work_cpu, static_cast<int>(SECOND_CPU));

    KT_EXPECT_EQ(t, cpu_down(SECOND_CPU), 0);
    smpboot_unregister_percpu_thread(&hp);
    KT_EXPECT(t, hp_counts.cleanup[0] == 1 && hp_counts.cleanup[1] == 1 && !hp_counts.cleanup_online[1]);
    KT_EXPECT(t, !per_cpu(hp_store, 0) && !per_cpu(hp_store, SECOND_CPU));
    KT_EXPECT_EQ(t, cpu_up(SECOND_CPU), 0);
}

namespace {

struct dying_work {
    irq_work work;
    volatile int ran_on;
};
dying_work* dying_one;

void dying_work_fn(irq_work* w) { container_of(w, dying_work, work)->ran_on = static_cast<int>(smp_processor_id()); }

// On the dying CPU, before the call queue's own dying flush (priority 0).
int queue_while_dying(notifier*, unsigned long action, void* hcpu) {
    if ((action & ~CPU_TASKS_FROZEN) == CPU_DYING && reinterpret_cast<unsigned long>(hcpu) == SECOND_CPU &&
        dying_one)
        irq_work_queue(&dying_one->work);
    return NOTIFY_OK;
}
notifier queue_while_dying_nb = {queue_while_dying, nullptr, 100};

}  // namespace

// Interrupt-context work left on a CPU as it goes down runs there before
// it goes, not when the CPU next comes up.
KTEST_SUITE(irq_work_run_by_dying_cpu) {
    KT_ASSERT(t, cpu_online(SECOND_CPU));
    cpu_pin on_first(0);
    static dying_work d;
    d = {};
    d.ran_on = -1;
    init_irq_work(&d.work, dying_work_fn);
    dying_one = &d;
    KT_ASSERT(t, register_cpu_notifier(&queue_while_dying_nb) == 0);
    KT_EXPECT_EQ(t, cpu_down(SECOND_CPU), 0);
    unregister_cpu_notifier(&queue_while_dying_nb);
    dying_one = nullptr;
    KT_EXPECT_EQ(t, d.ran_on, static_cast<int>(SECOND_CPU));
    KT_EXPECT_EQ(t, cpu_up(SECOND_CPU), 0);
    irq_work_sync(&d.work);
}

// A reader that leaves the hot-plug lock once more than it entered is
// reported and the count put right: hot-plug still works afterwards. A run
// of its own: the warning is its point.
KTEST_LONG_SUITE(hotplug_unbalanced_reader_reported) {
    printk(KERN_INFO "cpu: unbalanced reader mark\n");
    put_online_cpus();
    KT_EXPECT_EQ(t, log_count(" at kernel/cpu:124 ", "cpu: unbalanced reader mark"), 1);
    KT_EXPECT(t, try_get_online_cpus());
    put_online_cpus();
    KT_EXPECT_EQ(t, log_count(" at kernel/cpu:124 ", "cpu: unbalanced reader mark"), 1);
}
