// Workqueue internals shared by the pool side (workqueue.cpp) and the
// workqueue side (workqueue_queues.cpp).
#pragma once

#include <asm/atomic.h>
#include <ulvek/completion.h>
#include <ulvek/idr.h>
#include <ulvek/interrupt.h>
#include <ulvek/mutex.h>
#include <ulvek/rcupdate.h>
#include <ulvek/spinlock.h>
#include <ulvek/workqueue.h>

constexpr unsigned BUSY_WORKER_HASH_ORDER = 6;
constexpr unsigned NR_STD_WORKER_POOLS = 2;  // normal and high priority per CPU
constexpr int HIGHPRI_NICE_LEVEL = -20;
constexpr unsigned long IDLE_WORKER_TIMEOUT = 300 * HZ;
constexpr unsigned long MAYDAY_INITIAL_TIMEOUT = HZ / 100 >= 2 ? HZ / 100 : 2;
constexpr unsigned long MAYDAY_INTERVAL = HZ / 10;
constexpr unsigned long CREATE_COOLDOWN = HZ;
constexpr int WORKER_ID_LEN = 16;
constexpr int WORKER_DESC_LEN = 24;
constexpr int WQ_NAME_LEN = 24;

// Pool flags.
enum : unsigned { POOL_DISASSOCIATED = 1u << 2 };

// Worker flags; the not-running set keeps a worker out of the running count.
enum : unsigned {
    WORKER_DIE = 1u << 1,
    WORKER_IDLE = 1u << 2,
    WORKER_PREP = 1u << 3,
    WORKER_CPU_INTENSIVE = 1u << 6,
    WORKER_UNBOUND = 1u << 7,
    WORKER_REBOUND = 1u << 8,
    WORKER_NOT_RUNNING = WORKER_PREP | WORKER_CPU_INTENSIVE | WORKER_UNBOUND | WORKER_REBOUND,
};
static_assert(WORKER_NOT_RUNNING == 0x1C8);

struct worker_pool;
struct pool_workqueue;

struct worker {
    union {
        list_link entry;         // on the idle list while idle
        hash_list_link hentry;   // in the busy hash while executing
    };
    work_item* current_work;
    work_func_t current_func;
    pool_workqueue* current_pwq;
    bool desc_valid;
    list_link scheduled;  // items to run next
    task_struct* task;
    worker_pool* pool;  // a rescuer's is the pool it helps now
    list_link node;     // on pool->workers
    unsigned long last_active;
    unsigned flags;
    int id;
    char desc[WORKER_DESC_LEN];
    workqueue* rescue_wq;
};

struct worker_pool {
    spinlock lock;  // guards: the pool's lists, counts and its workers' execution state
    int cpu;
    int node;
    int id;
    unsigned flags;
    list_link worklist;
    int nr_workers;
    int nr_idle;
    list_link idle_list;  // most recently idle first
    timer_list idle_timer;
    timer_list mayday_timer;
    // Wakes a worker for items queued from a CPU that runs no tasks.
    irq_work wake_work;
    hash_list_head busy_hash[1u << BUSY_WORKER_HASH_ORDER];
    mutex manager_arb;   // guards: worker creation (one manager at a time)
    mutex attach_mutex;  // guards: workers, their CPU binding
    list_link workers;
    completion* detach_completion;
    ida worker_ida;
    workqueue_attrs* attrs;
    hash_list_link hash_node;  // in unbound_pool_hash
    int refcnt;
    alignas(64) atomic_t nr_running;
    rcu_callback rcu;
};

struct alignas(1u << WORK_STRUCT_FLAG_BITS) pool_workqueue {
    worker_pool* pool;
    workqueue* wq;
    int work_color;
    int flush_color;
    int refcnt;
    int nr_in_flight[WORK_NR_COLORS];
    int nr_active;
    int max_active;
    list_link delayed_works;
    list_link pwqs_node;    // on wq->pwqs
    list_link mayday_node;  // on wq->maydays, self-linked when not
    work_item unbound_release_work;
    rcu_callback rcu;
};

struct wq_flusher {
    list_link list;
    int flush_color;
    completion done;
};

struct workqueue {
    list_link pwqs;  // guards: mutex (additions visible under RCU)
    list_link list;  // on `workqueues`
    ::mutex mutex;   // guards: flush state, pwqs, saved_max_active
    int work_color;
    int flush_color;
    atomic_t nr_pwqs_to_flush;
    wq_flusher* first_flusher;
    list_link flusher_queue;
    list_link flusher_overflow;
    list_link maydays;  // guards: wq_mayday_lock
    worker* rescuer;
    int nr_drainers;
    int saved_max_active;
    workqueue_attrs* unbound_attrs;
    pool_workqueue* dfl_pwq;
    char name[WQ_NAME_LEN];
    rcu_callback rcu;
    unsigned flags;
    pool_workqueue* cpu_pwqs[NR_CPUS];  // per-CPU workqueues
    pool_workqueue* numa_pwq_tbl[1];    // unbound: one memory node
    struct wq_device* wq_dev;           // its /sys/bus/workqueue device, if any
};

// /sys/bus/workqueue (workqueue_sysfs.cpp).
__must_check int workqueue_sysfs_register(workqueue* wq);
void workqueue_sysfs_unregister(workqueue* wq);

// Pool side (workqueue.cpp).
extern mutex wq_pool_mutex;  // guards: workqueues, worker_pool_idr, unbound_pool_hash
extern spinlock wq_mayday_lock;  // guards: every workqueue's maydays
extern idr worker_pool_idr;
extern bool workqueue_freezing;

worker_pool* cpu_worker_pool(int cpu, int highpri);
void init_worker_pool(worker_pool* pool);
__must_check int worker_pool_assign_id(worker_pool* pool);
worker* alloc_worker();
worker* create_worker(worker_pool* pool);
void destroy_worker(worker* w);
void wake_up_worker(worker_pool* pool);
bool need_more_worker(const worker_pool* pool);
bool need_to_create_worker(const worker_pool* pool);
void worker_attach_to_pool(worker* w, worker_pool* pool);
void worker_detach_from_pool(worker* w, worker_pool* pool);
void insert_work(pool_workqueue* pwq, work_item* work, list_link* head, unsigned long extra_flags);
void move_linked_works(work_item* work, list_link* head, work_item** nextp);
void process_scheduled_works(worker* w);
void pwq_activate_delayed_work(work_item* work);
void get_pwq(pool_workqueue* pwq);
void put_pwq(pool_workqueue* pwq);
void put_pwq_unlocked(pool_workqueue* pwq);
void rebind_workers(worker_pool* pool);
void unbind_workers(int cpu);
void restore_unbound_workers_cpumask(worker_pool* pool, int cpu);
void put_unbound_pool(worker_pool* pool);
worker_pool* get_unbound_pool(const workqueue_attrs* attrs);

static inline pool_workqueue* work_pwq(const work_item* w) {
    unsigned long d = read_once(w->data);
    return (d & WORK_STRUCT_PWQ) ? reinterpret_cast<pool_workqueue*>(d & WORK_STRUCT_WQ_DATA_MASK) : nullptr;
}
static inline int work_color(const work_item* w) {
    return (read_once(w->data) >> WORK_STRUCT_COLOR_SHIFT) & ((1u << WORK_STRUCT_COLOR_BITS) - 1);
}
static inline int work_next_color(int color) { return (color + 1) % WORK_NR_COLORS; }

// Workqueue side (workqueue_queues.cpp).
extern list_link workqueues;
void pwq_adjust_max_active(pool_workqueue* pwq);
void pwq_unbound_release_workfn(work_item* work);
void pwq_flush_done(pool_workqueue* pwq);
void rescuer_wake(workqueue* wq);

// The function the current worker runs, or null outside workers.
work_func_t current_work_func();
