// Workqueues: queueing and delayed items, max_active, the concurrency rule,
// non-reentrancy, cancel races, flush colours, draining, clamping, names.
#include <asm/timex.h>
#include <ulvek/completion.h>
#include <ulvek/cpumask.h>
#include <ulvek/jiffies.h>
#include <ulvek/kthread.h>
#include <ulvek/ktest.h>
#include <ulvek/sched.h>
#include <ulvek/string.h>
#include <ulvek/printk.h>
#include <ulvek/workqueue.h>

#include "kernel/workqueue_internal.h"
#include "tests/kernel/sysfs-files.h"

namespace {

// An item that records who ran it and can be held inside its function.
struct probe {
    work_item work;
    volatile int runs;
    volatile int inside;      // instances running now
    volatile int max_inside;  // most ever running at once
    task_struct* volatile ran_by;
    char comm[16];
    completion started;
    completion release;  // the function waits on it when hold is set
    bool hold;
};

void probe_fn(work_item* w) {
    auto* p = container_of(w, probe, work);
    int in = p->inside + 1;
    p->inside = in;
    if (in > p->max_inside) p->max_inside = in;
    p->ran_by = current;
    strlcpy(p->comm, current->comm, sizeof(p->comm));
    complete(&p->started);
    if (p->hold) wait_for_completion(&p->release);
    p->runs = p->runs + 1;
    p->inside = p->inside - 1;
}

void probe_init(probe* p, bool hold = false) {
    memset(p, 0, sizeof(*p));
    INIT_WORK(&p->work, probe_fn);
    init_completion(&p->started);
    init_completion(&p->release);
    p->hold = hold;
}

// Waits up to a second of ticks for cond.
template <typename F>
bool wait_until(F cond) {
    unsigned long end = jiffies + HZ;
    while (!cond()) {
        if (time_after(jiffies, end)) return false;
        schedule_timeout_uninterruptible(1);
    }
    return true;
}

}  // namespace

KTEST_SUITE(workqueue_queue_flush_cancel) {
    probe p;
    probe_init(&p);
    KT_EXPECT(t, schedule_work(&p.work));
    KT_EXPECT(t, !schedule_work(&p.work) || p.runs);  // pending already, unless it ran meanwhile
    KT_EXPECT(t, wait_until([&] { return p.runs == 1; }));
    KT_EXPECT(t, !work_pending(&p.work));
    KT_EXPECT(t, !flush_work(&p.work));  // idle: nothing to wait for

    // Queued and not yet run: cancel takes it off.
    probe held;
    probe_init(&held, true);
    workqueue* wq = alloc_workqueue("ktest_order", WQ_UNBOUND | __WQ_ORDERED, 1);
    KT_ASSERT(t, wq);
    queue_work(wq, &held.work);
    wait_for_completion(&held.started);
    probe_init(&p);
    KT_EXPECT(t, queue_work(wq, &p.work));
    KT_EXPECT(t, work_busy(&p.work) == WORK_BUSY_PENDING);
    KT_EXPECT(t, work_busy(&held.work) == WORK_BUSY_RUNNING);
    KT_EXPECT(t, cancel_work_sync(&p.work));
    KT_EXPECT(t, !work_pending(&p.work));
    complete(&held.release);
    KT_EXPECT(t, flush_work(&held.work));
    KT_EXPECT_EQ(t, held.runs, 1);
    flush_workqueue(wq);
    KT_EXPECT_EQ(t, p.runs, 0);
    destroy_workqueue(wq);

    // Delayed items: delay 0 queues at once; a pending timer is cut short
    // by flush_delayed_work and removed by cancel_delayed_work.
    static int dcount;
    dcount = 0;
    delayed_work dw;
    INIT_DELAYED_WORK(&dw, [](work_item*) { dcount++; });
    KT_EXPECT(t, schedule_delayed_work(&dw, 0));
    KT_EXPECT(t, wait_until([&] { return dcount == 1; }));
    unsigned long before = jiffies;
    KT_EXPECT(t, schedule_delayed_work(&dw, 10 * HZ));
    KT_EXPECT(t, flush_delayed_work(&dw));
    KT_EXPECT_EQ(t, dcount, 2);
    KT_EXPECT(t, time_before(jiffies, before + HZ));
    KT_EXPECT(t, schedule_delayed_work(&dw, 10 * HZ));
    KT_EXPECT(t, cancel_delayed_work(&dw));
    KT_EXPECT(t, !cancel_delayed_work(&dw));
    KT_EXPECT(t, !mod_delayed_work(system_wq, &dw, 2));  // idle before
    KT_EXPECT(t, mod_delayed_work(system_wq, &dw, 1));   // pending before: moved
    KT_EXPECT(t, wait_until([&] { return dcount == 3; }));
    KT_EXPECT(t, !delayed_work_pending(&dw));
}

KTEST_SUITE(workqueue_max_active_and_reentrancy) {
    // max_active 1: the second item waits until the first finishes.
    workqueue* wq = alloc_workqueue("ktest_max1", 0, 1);
    KT_ASSERT(t, wq);
    probe a, b;
    probe_init(&a, true);
    probe_init(&b);
    queue_work_on(0, wq, &a.work);
    wait_for_completion(&a.started);
    queue_work_on(0, wq, &b.work);
    KT_EXPECT(t, workqueue_congested(0, wq));
    schedule_timeout_uninterruptible(2);
    KT_EXPECT_EQ(t, b.runs, 0);
    complete(&a.release);
    flush_workqueue(wq);
    KT_EXPECT_EQ(t, b.runs, 1);
    KT_EXPECT(t, !workqueue_congested(0, wq));

    // Queued again while it runs: it runs again afterwards, never twice at once.
    probe r;
    probe_init(&r, true);
    workqueue_set_max_active(wq, 8);
    queue_work_on(0, wq, &r.work);
    wait_for_completion(&r.started);
    KT_EXPECT(t, queue_work_on(0, wq, &r.work));
    schedule_timeout_uninterruptible(2);
    KT_EXPECT_EQ(t, r.max_inside, 1);
    complete_all(&r.release);
    flush_workqueue(wq);
    KT_EXPECT_EQ(t, r.runs, 2);
    KT_EXPECT_EQ(t, r.max_inside, 1);

    // Asked for the other CPU while it runs on CPU 0, it is queued behind
    // itself on CPU 0's pool all the same.
    if (cpu_online(1)) {
        probe_init(&r, true);
        queue_work_on(0, wq, &r.work);
        wait_for_completion(&r.started);
        KT_EXPECT(t, queue_work_on(1, wq, &r.work));
        reinit_completion(&r.started);
        complete_all(&r.release);
        wait_for_completion(&r.started);
        KT_EXPECT(t, !strncmp(r.comm, "kworker/0:", 10));
        flush_workqueue(wq);
        KT_EXPECT_EQ(t, r.runs, 2);
        KT_EXPECT_EQ(t, r.max_inside, 1);
    }
    destroy_workqueue(wq);

    // Limits: 0 means the default, out of range is clamped.
    wq = alloc_workqueue("ktest_clamp", 0, 0);
    KT_ASSERT(t, wq);
    KT_EXPECT_EQ(t, workqueue_max_active(wq), 256);
    workqueue_set_max_active(wq, 600);
    KT_EXPECT_EQ(t, workqueue_max_active(wq), 512);
    workqueue_set_max_active(wq, -3);
    KT_EXPECT_EQ(t, workqueue_max_active(wq), 1);
    destroy_workqueue(wq);
}

namespace {
struct sleeper_pair {
    work_item sleeper, waker;
    completion woken;
    task_struct *sleeper_task, *waker_task;
    volatile int order;  // 1 when the waker ran while the sleeper slept
};

void sleeper_fn(work_item* w) {
    auto* s = container_of(w, sleeper_pair, sleeper);
    s->sleeper_task = current;
    wait_for_completion(&s->woken);
}
void waker_fn(work_item* w) {
    auto* s = container_of(w, sleeper_pair, waker);
    s->waker_task = current;
    s->order = 1;
    complete(&s->woken);
}

struct busy_pair {
    work_item first, second;
    task_struct *first_task, *second_task;
};
}  // namespace

KTEST_SUITE(workqueue_concurrency_rule) {
    // An item that sleeps lets the next one of the same CPU pool start in
    // another worker; without that the pair would never finish.
    static sleeper_pair s;
    memset(&s, 0, sizeof(s));
    init_completion(&s.woken);
    INIT_WORK(&s.sleeper, sleeper_fn);
    INIT_WORK(&s.waker, waker_fn);
    queue_work_on(0, system_wq, &s.sleeper);
    queue_work_on(0, system_wq, &s.waker);
    if (!KT_EXPECT(t, wait_until([&] { return s.order == 1; }))) complete(&s.woken);  // unstick it
    flush_work(&s.sleeper);
    flush_work(&s.waker);
    KT_EXPECT(t, s.sleeper_task != s.waker_task);
    KT_EXPECT(t, s.sleeper_task && (s.sleeper_task->flags & PF_WQ_WORKER));

    // Items that never sleep run back to back in the one running worker.
    static busy_pair b;
    memset(&b, 0, sizeof(b));
    INIT_WORK(&b.first, [](work_item*) { b.first_task = current; });
    INIT_WORK(&b.second, [](work_item*) { b.second_task = current; });
    preempt_disable();  // both queued before any worker runs
    queue_work_on(0, system_wq, &b.first);
    queue_work_on(0, system_wq, &b.second);
    preempt_enable();
    flush_work(&b.first);
    flush_work(&b.second);
    KT_EXPECT(t, b.first_task == b.second_task);
}

namespace {
struct canceller {
    probe* p;
    completion done;
    volatile bool result;
};
int cancel_thread(void* arg) {
    auto* c = static_cast<canceller*>(arg);
    c->result = cancel_work_sync(&c->p->work);
    complete(&c->done);
    return 0;
}

struct flusher_arg {
    workqueue* wq;
    completion done;
};
int flush_thread(void* arg) {
    auto* f = static_cast<flusher_arg*>(arg);
    flush_workqueue(f->wq);
    complete(&f->done);
    return 0;
}
}  // namespace

KTEST_SUITE(workqueue_cancel_race_and_flushers) {
    // Two tasks cancel one running item: the second waits for the first.
    probe p;
    probe_init(&p, true);
    queue_work_on(0, system_wq, &p.work);
    wait_for_completion(&p.started);
    queue_work_on(0, system_wq, &p.work);  // pending again while it runs
    canceller c1 = {&p, {}, false}, c2 = {&p, {}, false};
    init_completion(&c1.done);
    init_completion(&c2.done);
    wake_up_process(kthread_create(cancel_thread, &c1, "kt-cancel1"));
    wake_up_process(kthread_create(cancel_thread, &c2, "kt-cancel2"));
    schedule_timeout_uninterruptible(3);
    KT_EXPECT(t, !completion_done(&c1.done) && !completion_done(&c2.done));
    complete(&p.release);
    wait_for_completion(&c1.done);
    wait_for_completion(&c2.done);
    KT_EXPECT_EQ(t, static_cast<int>(c1.result) + static_cast<int>(c2.result), 1);
    KT_EXPECT_EQ(t, p.runs, 1);
    KT_EXPECT(t, !work_pending(&p.work));

    // Fifteen flushers behind one held item: fourteen take the colours, the
    // fifteenth overflows and is served in turn.
    workqueue* wq = alloc_workqueue("ktest_flush", 0, 0);
    KT_ASSERT(t, wq);
    flush_workqueue(wq);  // empty: returns at once
    probe h;
    probe_init(&h, true);
    queue_work_on(0, wq, &h.work);
    wait_for_completion(&h.started);
    static flusher_arg f[15];
    for (auto& x : f) {
        x.wq = wq;
        init_completion(&x.done);
        wake_up_process(kthread_create(flush_thread, &x, "kt-flush"));
        schedule_timeout_uninterruptible(1);
    }
    int finished = 0;
    for (auto& x : f) finished += completion_done(&x.done);
    KT_EXPECT_EQ(t, finished, 0);
    complete(&h.release);
    for (auto& x : f) KT_EXPECT(t, wait_for_completion_timeout(&x.done, HZ) != 0);
    destroy_workqueue(wq);
}

namespace {
struct requeuer {
    work_item work;
    workqueue* wq;
    int left;
};
constinit requeuer rq;
}  // namespace

KTEST_SUITE(workqueue_drain_and_names) {
    // Items that requeue themselves are drained once they stop.
    rq.wq = alloc_workqueue("ktest_drain", 0, 0);
    KT_ASSERT(t, rq.wq);
    rq.left = 50;
    INIT_WORK(&rq.work, [](work_item*) {
        if (--rq.left > 0) queue_work(rq.wq, &rq.work);
    });
    queue_work(rq.wq, &rq.work);
    drain_workqueue(rq.wq);
    KT_EXPECT_EQ(t, rq.left, 0);
    destroy_workqueue(rq.wq);

    // Frozen: freezable items wait until the thaw; others still run.
    probe fz, other;
    probe_init(&fz);
    probe_init(&other);
    freeze_workqueues_begin();
    queue_work(system_freezable_wq, &fz.work);
    queue_work(system_wq, &other.work);
    flush_work(&other.work);
    schedule_timeout_uninterruptible(2);
    KT_EXPECT_EQ(t, fz.runs, 0);
    KT_EXPECT(t, !freeze_workqueues_busy());
    thaw_workqueues();
    flush_work(&fz.work);
    KT_EXPECT_EQ(t, fz.runs, 1);

    // Thread names of the pools.
    probe p;
    probe_init(&p);
    queue_work_on(0, system_wq, &p.work);
    flush_work(&p.work);
    KT_EXPECT(t, !strncmp(p.comm, "kworker/0:", 10) && p.comm[strlen(p.comm) - 1] != 'H');
    probe_init(&p);
    queue_work_on(0, system_highpri_wq, &p.work);
    flush_work(&p.work);
    KT_EXPECT(t, !strncmp(p.comm, "kworker/0:", 10) && p.comm[strlen(p.comm) - 1] == 'H');
    KT_EXPECT_EQ(t, task_nice(p.ran_by), -20);
    probe_init(&p);
    queue_work(system_unbound_wq, &p.work);
    flush_work(&p.work);
    KT_EXPECT(t, !strncmp(p.comm, "kworker/u", 9));

    // work_on_cpu returns the function's result from a worker of that CPU.
    KT_EXPECT_EQ(t, work_on_cpu(0, [](void* a) -> long { return reinterpret_cast<long>(a) + 1; },
                                reinterpret_cast<void*>(41)),
                 42L);
}

namespace {
struct stamp_work {
    work_item work;
    volatile u32 ran_at;
    volatile int ran_on;
};
void stamp_fn(work_item* w) {
    auto* s = container_of(w, stamp_work, work);
    s->ran_at = static_cast<u32>(get_cycles());
    s->ran_on = static_cast<int>(smp_processor_id());
}

// The files of /sys/bus/workqueue/devices/<name>: what each shows, and the
// writes the limits refuse or apply.
KTEST_SUITE(workqueue_sysfs_files) {
    workqueue* ub = alloc_workqueue("ktest_wq_ub", WQ_UNBOUND | WQ_SYSFS, 0);
    workqueue* pc = alloc_workqueue("ktest_wq_pc", WQ_SYSFS, 3);
    KT_ASSERT(t, ub && pc);
    {
        sysfs_files sys("/sys-wq");
        KT_ASSERT(t, sys.mounted());
        char pool_ids[16];
        snprintf(pool_ids, sizeof pool_ids, "0:%d\n", ub->numa_pwq_tbl[0]->pool->id);
        struct {
            const char* file;
            const char* write;  // null: read only
            long result;        // of the write
            const char* shown;  // afterwards; null: the file is absent
        } const cases[] = {
            {"ktest_wq_pc/per_cpu", nullptr, 0, "1\n"},
            {"ktest_wq_pc/max_active", "0", -EINVAL, "3\n"},
            {"ktest_wq_pc/max_active", "7", 1, "7\n"},
            {"ktest_wq_pc/nice", nullptr, 0, nullptr},
            {"ktest_wq_ub/per_cpu", nullptr, 0, "0\n"},
            {"ktest_wq_ub/max_active", nullptr, 0, "256\n"},
            {"ktest_wq_ub/pool_ids", nullptr, 0, pool_ids},
            {"ktest_wq_ub/nice", "20", -EINVAL, "0\n"},
            {"ktest_wq_ub/nice", "-20", 3, "-20\n"},
            {"ktest_wq_ub/numa", nullptr, 0, "1\n"},
            {"ktest_wq_ub/numa", "0", 1, "0\n"},
            {"ktest_wq_ub/cpumask", "1", 1, "1\n"},
        };
        for (const auto& c : cases) {
            char path[64], text[32];
            snprintf(path, sizeof path, "bus/workqueue/devices/%s", c.file);
            if (c.write) KT_EXPECT_EQ(t, sys.write(path, c.write), c.result);
            long n = sys.read(path, text, sizeof text);
            if (!c.shown) {
                KT_EXPECT_EQ(t, n, -ENOENT);
            } else if (!KT_EXPECT(t, n > 0 && !strcmp(text, c.shown))) {
                pr_info("%s: %ld \"%s\"\n", c.file, n, n > 0 ? text : "");
            }
        }
        KT_EXPECT_EQ(t, ub->unbound_attrs->nice, -20);
        KT_EXPECT(t, ub->unbound_attrs->no_numa);
    }
    destroy_workqueue(ub);
    destroy_workqueue(pc);
}

// An unbound workqueue on a pool of its own (no other user has its nice
// level), or null.
workqueue* alloc_own_pool_wq(const char* name, unsigned flags, int nice) {
    workqueue* wq = alloc_workqueue(name, WQ_UNBOUND | flags, 0);
    workqueue_attrs* attrs = alloc_workqueue_attrs(GFP_KERNEL);
    if (wq && attrs) attrs->nice = nice;
    if (!wq || !attrs || apply_workqueue_attrs(wq, attrs) != 0) {
        if (wq) destroy_workqueue(wq);
        wq = nullptr;
    }
    if (attrs) free_workqueue_attrs(attrs);
    return wq;
}

// A memory-reclaim workqueue whose pool has no worker left to take an item
// (all busy, and none can be made while the test holds the manager's seat)
// gets it run by its rescuer once the pool's distress call goes out.
KTEST_SUITE(workqueue_rescuer_runs_starved_item) {
    workqueue* wq = alloc_own_pool_wq("ktest_rescue", WQ_MEM_RECLAIM, 7);
    KT_ASSERT(t, wq && wq->rescuer);
    worker_pool* pool = wq->dfl_pwq->pool;

    mutex_lock(&pool->manager_arb);
    spin_lock_irq(&pool->lock);
    const int workers = pool->nr_workers;
    spin_unlock_irq(&pool->lock);
    static probe busy[8];
    static probe starved;
    KT_ASSERT(t, workers >= 1 && workers <= 8);
    for (int i = 0; i < workers; i++) {
        probe_init(&busy[i], true);
        queue_work(wq, &busy[i].work);
        wait_for_completion(&busy[i].started);
    }
    probe_init(&starved);
    queue_work(wq, &starved.work);
    schedule_timeout_uninterruptible(3);
    KT_EXPECT_EQ(t, starved.runs, 0);  // no worker to take it
    // What the mayday timer does 10 ms into a manager's failing attempts.
    pool->mayday_timer.callback(pool->mayday_timer.callback_data);
    KT_EXPECT(t, wait_until([&] { return starved.runs == 1; }));
    KT_EXPECT(t, starved.ran_by == wq->rescuer->task);
    KT_EXPECT(t, !strcmp(starved.comm, "ktest_rescue"));
    del_timer_sync(&pool->mayday_timer);
    mutex_unlock(&pool->manager_arb);
    for (int i = 0; i < workers; i++) complete_all(&busy[i].release);
    destroy_workqueue(wq);
}

// Idle workers beyond two are reaped once idle for 300 s, longest idle
// first; the two most recently idle stay. The pool's idle timer is fired by
// hand with the workers' idle stamps moved back, not after five minutes.
KTEST_SUITE(workqueue_idle_workers_reaped) {
    workqueue* wq = alloc_own_pool_wq("ktest_reap", 0, 6);
    KT_ASSERT(t, wq);
    worker_pool* pool = wq->dfl_pwq->pool;

    // Three items held at once need three workers; then all are idle.
    static probe held[3];
    for (auto& p : held) {
        probe_init(&p, true);
        queue_work(wq, &p.work);
    }
    for (auto& p : held) wait_for_completion(&p.started);
    for (auto& p : held) complete_all(&p.release);
    flush_workqueue(wq);
    KT_ASSERT(t, wait_until([&] {
        spin_lock_irq(&pool->lock);
        bool all_idle = pool->nr_workers >= 3 && pool->nr_idle == pool->nr_workers;
        spin_unlock_irq(&pool->lock);
        return all_idle;
    }));

    spin_lock_irq(&pool->lock);
    const int workers = pool->nr_workers;
    // Too many idle: the timer is armed for the longest idle one's 300 s.
    KT_EXPECT(t, timer_pending(&pool->idle_timer));
    worker* newest = list_first_entry(&pool->idle_list, worker, entry);
    worker* second = list_next_entry(newest, entry);
    spin_unlock_irq(&pool->lock);

    // Not yet 300 s: nobody goes, the timer waits for the oldest.
    pool->idle_timer.callback(pool->idle_timer.callback_data);
    spin_lock_irq(&pool->lock);
    KT_EXPECT_EQ(t, pool->nr_workers, workers);
    worker* oldest = list_last_entry(&pool->idle_list, worker, entry);
    // (Rounded up by the timer's slack, at most 1/256 of the wait.)
    const unsigned long due = oldest->last_active + 300 * HZ;
    KT_EXPECT(t, timer_pending(&pool->idle_timer) && time_after_eq(pool->idle_timer.expiry, due) &&
                     time_before_eq(pool->idle_timer.expiry, due + 300 * HZ / 256));
    // All idle for 300 s now.
    worker* w;
    list_for_each_entry(w, &pool->idle_list, entry) w->last_active -= 300 * HZ;
    spin_unlock_irq(&pool->lock);

    pool->idle_timer.callback(pool->idle_timer.callback_data);
    spin_lock_irq(&pool->lock);
    KT_EXPECT_EQ(t, pool->nr_workers, 2);
    KT_EXPECT_EQ(t, pool->nr_idle, 2);
    KT_EXPECT(t, list_first_entry(&pool->idle_list, worker, entry) == newest &&
                     list_last_entry(&pool->idle_list, worker, entry) == second);
    spin_unlock_irq(&pool->lock);
    // The reaped workers' threads leave the pool by themselves.
    KT_EXPECT(t, wait_until([&] {
        mutex_lock(&pool->attach_mutex);
        int attached = 0;
        worker* a;
        list_for_each_entry(a, &pool->workers, node) attached++;
        mutex_unlock(&pool->attach_mutex);
        return attached == 2;
    }));
    destroy_workqueue(wq);
}

// Mean guest instructions from queue_work_on to the function's first line,
// over rounds that ran on the queueing CPU (each CPU has its own Count).
u32 queue_to_run(workqueue* wq, bool bound) {
    constexpr int kRounds = 20;
    u64 total = 0;
    int counted = 0;
    for (int i = 0; i < kRounds; i++) {
        stamp_work s = {};
        INIT_WORK(&s.work, stamp_fn);
        preempt_disable();
        int cpu = static_cast<int>(smp_processor_id());
        u32 t0 = static_cast<u32>(get_cycles());
        queue_work_on(bound ? cpu : WORK_CPU_UNBOUND, wq, &s.work);
        preempt_enable();
        flush_work(&s.work);
        if (s.ran_on != cpu) continue;
        total += s.ran_at - t0;
        counted++;
    }
    return counted ? static_cast<u32>(total * 2 / counted) : 0;  // Count runs at half the instruction rate
}
}  // namespace

KTEST_SUITE(workqueue_latency_figure) {
    u32 bound = queue_to_run(system_wq, true);
    u32 unbound = queue_to_run(system_unbound_wq, false);
    pr_info("figure: workqueue queue-to-run, idle per-CPU pool: %u guest instructions\n", bound);
    pr_info("figure: workqueue queue-to-run, idle unbound pool: %u guest instructions\n", unbound);
    KT_EXPECT(t, bound > 0);
}
