// Kernel threads made by kthreadd, with stop and park requests.
#pragma once

#include <ulvek/err.h>
#include <ulvek/sched.h>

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
extern task_struct* kthreadd_task;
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
