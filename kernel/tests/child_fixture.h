// Test children of the runner: kernel threads that take signals the way a
// return to user mode does.
#pragma once

#include <ulvek/sched.h>
#include <ulvek/signal.h>

namespace ktest_children {

// Sleeps until a signal is pending, then acts on it (default actions end or
// stop the task); returns when the signal did not end the task.
inline void wait_and_take_signal() {
    for (;;) {
        set_current_state(TASK_INTERRUPTIBLE);
        if (signal_pending(current)) break;
        schedule();
    }
    __set_current_state(TASK_RUNNING);
    siginfo info;
    k_sigaction ka;
    ignore_result(get_signal(&info, &ka));
}

}  // namespace ktest_children
