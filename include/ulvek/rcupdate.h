// Read-copy-update: lock-free readers, writers that defer frees.
//
// Readers bracket their walk with rcu_read_lock/rcu_read_unlock (or the
// _sched variants, the same thing in this non-pre-emptible kernel) and load
// shared pointers with rcu_dereference. Writers publish with
// rcu_assign_pointer and free what they unlinked with call_rcu_sched, or
// wait with synchronize_sched.
//
// Grace periods, until the tick and scheduler drive them: a callback runs
// once every online CPU has been seen outside any read-side section after
// the callback was queued. synchronize_rcu/synchronize_sched wait for the
// readers of the other CPU; callbacks run only where that is known to be
// safe, outside every lock of the caller: rcu_barrier and the deferred work
// run point (run_pending_work, see workqueue.h). call_rcu never runs the
// callback itself: its caller may still be using the object it retired.
#pragma once

#include <asm/barrier.h>
#include <asm/thread_info.h>
#include <ulvek/compiler.h>
#include <ulvek/cpumask.h>
#include <ulvek/types.h>

struct rcu_callback {
    rcu_callback* next;
    void (*func)(rcu_callback* head);
};
using rcu_head = rcu_callback;

extern "C" {
// Per-CPU read-side nesting depth and count of read sections left.
extern unsigned int rcu_read_nesting[NR_CPUS];
extern unsigned int rcu_read_exits[NR_CPUS];

void call_rcu(rcu_callback* head, void (*func)(rcu_callback* head));
void call_rcu_sched(rcu_callback* head, void (*func)(rcu_callback* head));
void synchronize_rcu();
void synchronize_sched();
void rcu_barrier();
void rcu_barrier_sched();
// Number of callbacks queued and not yet run.
unsigned long rcu_pending_callbacks();
}

namespace rcu_detail {
static __always_inline unsigned int cpu_id() { return current_thread_info()->cpu; }
}  // namespace rcu_detail

// The full barriers order the nesting count against the section's loads:
// a writer that sees the count at zero knows the section has not yet read
// what the writer removed. (A tick-driven grace period will make them
// unnecessary.)
static __always_inline void rcu_read_lock() {
    rcu_read_nesting[rcu_detail::cpu_id()]++;
    smp_mb();
}

static __always_inline void rcu_read_unlock() {
    smp_mb();
    unsigned int cpu = rcu_detail::cpu_id();
    if (--rcu_read_nesting[cpu] == 0) rcu_read_exits[cpu]++;
}

static __always_inline void rcu_read_lock_sched() { rcu_read_lock(); }
static __always_inline void rcu_read_unlock_sched() { rcu_read_unlock(); }
static __always_inline bool rcu_read_lock_held() { return rcu_read_nesting[rcu_detail::cpu_id()] != 0; }

// Loads a pointer that a writer publishes; dependent loads through it see
// what the writer stored before publishing (no extra barrier on this CPU).
#define rcu_dereference(p) read_once(p)
#define rcu_dereference_raw(p) read_once(p)
#define rcu_dereference_protected(p, cond) (p)
#define rcu_access_pointer(p) read_once(p)

// Publishes v: everything stored before becomes visible before the pointer.
#define rcu_assign_pointer(p, v)        \
    do {                                \
        smp_wmb();                      \
        write_once((p), static_cast<__typeof__(p)>(v)); \
    } while (0)

#define RCU_INIT_POINTER(p, v) write_once((p), static_cast<__typeof__(p)>(v))

// Scoped read-side section.
class rcu_read_guard {
  public:
    rcu_read_guard() { rcu_read_lock(); }
    ~rcu_read_guard() { rcu_read_unlock(); }
    rcu_read_guard(const rcu_read_guard&) = delete;
    rcu_read_guard& operator=(const rcu_read_guard&) = delete;
};
