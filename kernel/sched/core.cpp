// The scheduler.
//
// Until the scheduler proper exists, threads created at start-up run to
// completion, one after the other, when the boot context first schedules.
#include <ulvek/errno.h>
#include <ulvek/kernel.h>
#include <ulvek/sched.h>

namespace {
struct pending_thread {
    int (*fn)(void*);
    void* arg;
};
constinit pending_thread pending[4];
constinit unsigned npending;
constinit int last_pid;
}  // namespace

void sched_init() {}

void init_idle_bootup_task(task_struct*) {}

int kernel_thread(int (*fn)(void*), void* arg, unsigned long) {
    if (npending == ARRAY_SIZE(pending)) return -EAGAIN;
    pending[npending++] = {fn, arg};
    return ++last_pid;
}

void schedule_preempt_disabled() {
    for (unsigned i = 0; i < npending; ++i) pending[i].fn(pending[i].arg);
    npending = 0;
}
