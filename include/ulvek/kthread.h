// Kernel threads made by kthreadd, with stop and park requests.
#pragma once

#include <ulvek/err.h>
#include <ulvek/list.h>
#include <ulvek/sched.h>
#include <ulvek/spinlock.h>

struct kthread_work;

// A queue of work items served, one at a time in queue order, by one
// kernel thread running kthread_worker_fn.
struct kthread_worker {
    spinlock lock;            // guards: work_list, current_work, task (taken with interrupts saved)
    list_link work_list;
    task_struct* task;        // the serving thread, or null
    kthread_work* current_work;
};

struct kthread_work {
    list_link node;           // self-linked while not queued
    void (*func)(kthread_work* work);
    kthread_worker* worker;   // the worker it was last queued on
};

extern "C" {
__printf(4, 5) task_struct* kthread_create_on_node(int (*threadfn)(void* data), void* data, int node,
                                                   const char* namefmt, ...);
task_struct* kthread_create_on_cpu(int (*threadfn)(void* data), void* data, unsigned int cpu,
                                   const char* namefmt);
void kthread_bind(task_struct* k, unsigned int cpu);
int kthread_stop(task_struct* k);
bool kthread_should_stop();
bool kthread_should_park();
int kthread_park(task_struct* k);
void kthread_unpark(task_struct* k);
void kthread_parkme();
void* kthread_data(task_struct* k);
// kthread_data for any task: null for one that is no kernel thread.
void* probe_kthread_data(task_struct* k);
bool kthread_freezable_should_stop(bool* was_frozen);
int tsk_fork_get_node(task_struct* tsk);
extern task_struct* kthreadd_task;

void __init_kthread_worker(kthread_worker* worker, const char* name, void* key);
int kthread_worker_fn(void* worker_ptr);
bool queue_kthread_work(kthread_worker* worker, kthread_work* work);
void flush_kthread_work(kthread_work* work);
void flush_kthread_worker(kthread_worker* worker);
}

#define init_kthread_worker(worker) __init_kthread_worker((worker), #worker, nullptr)

static inline void init_kthread_work(kthread_work* work, void (*fn)(kthread_work*)) {
    INIT_LIST_HEAD(&work->node);
    work->func = fn;
    work->worker = nullptr;
}

#define kthread_create(threadfn, data, namefmt, ...) \
    kthread_create_on_node(threadfn, data, -1, namefmt, ##__VA_ARGS__)

// Creates the thread and wakes it.
#define kthread_run(threadfn, data, namefmt, ...)                              \
    ({                                                                         \
        task_struct* __k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
        if (!IS_ERR(__k)) wake_up_process(__k);                                \
        __k;                                                                   \
    })
