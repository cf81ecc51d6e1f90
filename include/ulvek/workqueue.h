// Deferred work: functions queued to run later in process context.
//
// Until worker threads exist, queued items run at a drain point, always in
// process context with interrupts enabled and outside any lock of the
// caller: run_pending_work (which start-up and the idle loop call), and the
// flush calls, which run what they wait for. A grace period of RCU is also
// noted at each drain point, so that work and RCU callbacks make progress
// together.
#pragma once

#include <ulvek/list.h>
#include <ulvek/spinlock.h>

struct work_item;
using work_func_t = void (*)(work_item* work);

struct work_item {
    list_link entry;
    work_func_t func;
    unsigned long pending;  // queued and not yet started
};
using work_struct = work_item;

struct workqueue {
    const char* name;
    spinlock lock;  // guards: items
    list_link items;
};
using workqueue_struct = workqueue;

#define WORK_CPU_UNBOUND NR_CPUS

static inline void INIT_WORK(work_item* w, work_func_t fn) {
    INIT_LIST_HEAD(&w->entry);
    w->func = fn;
    w->pending = 0;
}
static inline bool work_pending(const work_item* w) { return read_once(w->pending) != 0; }

extern "C" {
extern workqueue* const system_wq;

// Queues the item unless it is pending already; true if queued. Every CPU
// shares one list until workers exist, so the CPU is advisory.
bool queue_work_on(int cpu, workqueue* wq, work_item* work);
// Takes a pending item off its queue; true if it was pending. An item that
// is running (only its own body can call this then) is left to finish.
bool cancel_work_sync(work_item* work);
// Runs the item now if it is pending; true if it ran.
bool flush_work(work_item* work);
// Runs everything queued on wq, including items queued meanwhile.
void flush_workqueue(workqueue* wq);
// The drain point: all queues, then the RCU callbacks that are due.
void run_pending_work();
}

static inline bool queue_work(workqueue* wq, work_item* w) { return queue_work_on(WORK_CPU_UNBOUND, wq, w); }
static inline bool schedule_work(work_item* w) { return queue_work(system_wq, w); }
static inline void flush_scheduled_work() { flush_workqueue(system_wq); }
