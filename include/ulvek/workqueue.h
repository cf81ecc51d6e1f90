// Workqueues: functions queued to run later in process context, executed by
// the kernel threads of worker pools ("kworker/...").
//
// A work item's data word carries its state: the pending bit, and either
// the pool_workqueue it is queued on (with flags and flush colour) or, off
// queue, the id of the pool it last ran on. Queueing claims the pending bit
// atomically, so queueing an item twice is harmless.
#pragma once

#include <asm/bitops.h>
#include <ulvek/kernel.h>
#include <ulvek/cpumask.h>
#include <ulvek/list.h>
#include <ulvek/timer.h>

struct work_item;
struct workqueue;
struct task_struct;
using work_func_t = void (*)(work_item* work);

enum : unsigned long {
    WORK_STRUCT_PENDING_BIT = 0,
    WORK_STRUCT_DELAYED_BIT = 1,
    WORK_STRUCT_PWQ_BIT = 2,
    WORK_STRUCT_LINKED_BIT = 3,
    WORK_STRUCT_COLOR_SHIFT = 4,
    WORK_STRUCT_COLOR_BITS = 4,

    WORK_STRUCT_PENDING = 1UL << WORK_STRUCT_PENDING_BIT,
    WORK_STRUCT_DELAYED = 1UL << WORK_STRUCT_DELAYED_BIT,
    WORK_STRUCT_PWQ = 1UL << WORK_STRUCT_PWQ_BIT,
    WORK_STRUCT_LINKED = 1UL << WORK_STRUCT_LINKED_BIT,

    WORK_NR_COLORS = 15,
    WORK_NO_COLOR = WORK_NR_COLORS,
    WORK_STRUCT_FLAG_BITS = 8,
    WORK_STRUCT_FLAG_MASK = (1UL << WORK_STRUCT_FLAG_BITS) - 1,
    WORK_STRUCT_WQ_DATA_MASK = ~WORK_STRUCT_FLAG_MASK,

    // Off queue: bit 4 is "canceling", bits 5-31 the last pool's id.
    WORK_OFFQ_CANCELING_BIT = 4,
    WORK_OFFQ_CANCELING = 1UL << WORK_OFFQ_CANCELING_BIT,
    WORK_OFFQ_POOL_SHIFT = 5,
    WORK_OFFQ_POOL_NONE = 0x7FFFFFFUL,
    WORK_STRUCT_NO_POOL = WORK_OFFQ_POOL_NONE << WORK_OFFQ_POOL_SHIFT,

    WORK_BUSY_PENDING = 1,
    WORK_BUSY_RUNNING = 2,
};

struct work_item {
    unsigned long data;  // changed only by whoever owns the pending bit
    list_link entry;
    work_func_t func;
};
using work_struct = work_item;

struct delayed_work {
    work_item work;
    timer_list timer;
    workqueue* wq;  // where the timer queues the item
    int cpu;
};

struct execute_work {
    work_item work;
};

// Workqueue flags.
enum : unsigned {
    WQ_UNBOUND = 0x2,
    WQ_FREEZABLE = 0x4,
    WQ_MEM_RECLAIM = 0x8,
    WQ_HIGHPRI = 0x10,
    WQ_CPU_INTENSIVE = 0x20,
    WQ_SYSFS = 0x40,
    WQ_POWER_EFFICIENT = 0x80,
    __WQ_DRAINING = 0x10000,
    __WQ_ORDERED = 0x20000,

    WQ_MAX_ACTIVE = 512,
    WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2,
};

struct workqueue_attrs {
    int nice;
    cpumask mask;  // the CPUs its workers may run on
    bool no_numa;
};

// "Any CPU", one past the last.
#define WORK_CPU_UNBOUND NR_CPUS

#define __WORK_INITIALIZER(n, f) {WORK_STRUCT_NO_POOL, LIST_HEAD_INIT((n).entry), (f)}
#define DECLARE_WORK(n, f) work_item n = __WORK_INITIALIZER(n, f)

static inline void INIT_WORK(work_item* w, work_func_t fn) {
    w->data = WORK_STRUCT_NO_POOL;
    INIT_LIST_HEAD(&w->entry);
    w->func = fn;
}
static inline bool work_pending(const work_item* w) { return read_once(w->data) & WORK_STRUCT_PENDING; }

extern "C" void delayed_work_timer_fn(unsigned long data);

static inline void INIT_DELAYED_WORK(delayed_work* d, work_func_t fn) {
    INIT_WORK(&d->work, fn);
    init_timer_key(&d->timer, WHEEL_IRQ_SAFE, nullptr, nullptr);
    d->timer.callback = delayed_work_timer_fn;
    d->timer.callback_data = reinterpret_cast<unsigned long>(d);
    d->wq = nullptr;
    d->cpu = 0;
}
static inline bool delayed_work_pending(const delayed_work* d) { return work_pending(&d->work); }
static inline delayed_work* to_delayed_work(work_item* w) { return container_of(w, delayed_work, work); }

extern "C" {
extern workqueue* system_wq;
extern workqueue* system_highpri_wq;
extern workqueue* system_long_wq;
extern workqueue* system_unbound_wq;
extern workqueue* system_freezable_wq;
extern workqueue* system_power_efficient_wq;
extern workqueue* system_freezable_power_efficient_wq;

// Queueing: any context. True if queued, false if it was pending already.
bool queue_work_on(int cpu, workqueue* wq, work_item* work);
bool queue_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay);
bool mod_delayed_work_on(int cpu, workqueue* wq, delayed_work* dwork, unsigned long delay);
int execute_in_process_context(work_func_t fn, execute_work* ew);

bool cancel_work_sync(work_item* work);
bool cancel_delayed_work(delayed_work* dwork);
bool cancel_delayed_work_sync(delayed_work* dwork);
// Waits for the last queued instance to finish; true if it had to wait.
bool flush_work(work_item* work);
bool flush_delayed_work(delayed_work* dwork);
unsigned int work_busy(work_item* work);
bool workqueue_congested(int cpu, workqueue* wq);
long work_on_cpu(int cpu, long (*fn)(void* arg), void* arg);
__must_check int schedule_on_each_cpu(work_func_t func);

__printf(1, 6) workqueue* __alloc_workqueue_key(const char* fmt, unsigned flags, int max_active,
                                                void* key, const char* lock_name, ...);
void destroy_workqueue(workqueue* wq);
void drain_workqueue(workqueue* wq);
void flush_workqueue(workqueue* wq);
void workqueue_set_max_active(workqueue* wq, int max_active);
__must_check int apply_workqueue_attrs(workqueue* wq, const workqueue_attrs* attrs);
workqueue_attrs* alloc_workqueue_attrs(gfp_t gfp);
void free_workqueue_attrs(workqueue_attrs* attrs);
// The workqueue's saved limit (for tests and /sys).
int workqueue_max_active(const workqueue* wq);

void freeze_workqueues_begin();
bool freeze_workqueues_busy();
void thaw_workqueues();

bool current_is_workqueue_rescuer();
__printf(1, 2) void set_worker_desc(const char* fmt, ...);
void print_worker_info(const char* log_lvl, task_struct* task);

// Concurrency management: the scheduler calls these for tasks that carry
// PF_WQ_WORKER, on the worker's own CPU. The sleeping hook runs with the
// runqueue locked and returns an idle worker to wake, or null.
void wq_worker_waking_up(task_struct* task, int cpu);
task_struct* wq_worker_sleeping(task_struct* task, int cpu);
}

#define alloc_workqueue(fmt, flags, max_active, ...) \
    __alloc_workqueue_key((fmt), (flags), (max_active), nullptr, nullptr, ##__VA_ARGS__)
#define alloc_ordered_workqueue(fmt, flags, ...) \
    alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | (flags), 1, ##__VA_ARGS__)

static inline bool queue_work(workqueue* wq, work_item* w) { return queue_work_on(WORK_CPU_UNBOUND, wq, w); }
static inline bool queue_delayed_work(workqueue* wq, delayed_work* d, unsigned long delay) {
    return queue_delayed_work_on(WORK_CPU_UNBOUND, wq, d, delay);
}
static inline bool mod_delayed_work(workqueue* wq, delayed_work* d, unsigned long delay) {
    return mod_delayed_work_on(WORK_CPU_UNBOUND, wq, d, delay);
}
static inline bool schedule_work_on(int cpu, work_item* w) { return queue_work_on(cpu, system_wq, w); }
static inline bool schedule_work(work_item* w) { return queue_work(system_wq, w); }
static inline bool schedule_delayed_work(delayed_work* d, unsigned long delay) {
    return queue_delayed_work(system_wq, d, delay);
}
static inline void flush_scheduled_work() { flush_workqueue(system_wq); }
