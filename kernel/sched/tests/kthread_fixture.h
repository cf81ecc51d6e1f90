// Test threads that run to the end of their function on their own.
#pragma once

#include <ulvek/completion.h>
#include <ulvek/kthread.h>

namespace ktest_threads {

// Creates fn(arg), bound to cpu when cpu >= 0, holds a reference and wakes it.
inline task_struct* start(int (*fn)(void*), void* arg, const char* name, int cpu = -1) {
    task_struct* k = kthread_create(fn, arg, "%s", name);
    if (IS_ERR(k)) return nullptr;
    if (cpu >= 0) kthread_bind(k, cpu);
    get_task_struct(k);
    wake_up_process(k);
    return k;
}

// Waits until the function returned; its result.
inline int finish(task_struct* k) {
    wait_for_completion(k->vfork_done);
    int code = k->exit_code;
    put_task_struct(k);
    return code;
}

}  // namespace ktest_threads
