// Read-copy-update: lock-free readers, writers that defer frees.
//
// Readers bracket their walk with rcu_read_lock/rcu_read_unlock (or the
// _sched and _bh variants) and load shared pointers with rcu_dereference.
// Writers publish with rcu_assign_pointer and free what they unlinked with
// call_rcu_sched (or kfree_rcu), or wait with synchronize_sched.
//
// This kernel does not pre-empt kernel code, so any stretch that does not
// schedule is a reader: a grace period ends once every online CPU has
// passed a quiescent state (a context switch, user mode, idle, or a
// voluntary report) after it began. Two flavours: rcu_sched, and rcu_bh,
// whose readers run with soft interrupts disabled.
//
// The read-side marks still count sections per CPU: a CPU that runs a bare
// test job (no scheduler, no tick) reports its quiescent states only
// through them.
#pragma once

#include <asm/barrier.h>
#include <asm/thread_info.h>
#include <ulvek/compiler.h>
#include <ulvek/cpumask.h>
#include <ulvek/spinlock.h>
#include <ulvek/types.h>

struct rcu_callback {
    rcu_callback* next;
    void (*func)(rcu_callback* head);
};
using rcu_head = rcu_callback;

extern "C" {
// Per CPU: the read-side nesting depth and the count of outermost read
// sections left, side by side so that a section's end reaches both from
// one address.
struct rcu_reader_marks {
    unsigned int nesting;
    unsigned int exits;
};
extern rcu_reader_marks rcu_readers[NR_CPUS];

// A thread now runs on `cpu`: its read-side sections count there.
static inline void set_thread_cpu(thread_info* ti, unsigned int cpu) {
    ti->cpu = cpu;
    ti->rcu_marks = &rcu_readers[cpu];
}

void call_rcu(rcu_callback* head, void (*func)(rcu_callback* head));
void call_rcu_sched(rcu_callback* head, void (*func)(rcu_callback* head));
void call_rcu_bh(rcu_callback* head, void (*func)(rcu_callback* head));
// Frees the object holding head at `offset` with kfree after a grace period.
void kfree_call_rcu(rcu_callback* head, unsigned long offset);
void synchronize_rcu();
void synchronize_sched();
void synchronize_rcu_bh();
void synchronize_sched_expedited();
void synchronize_rcu_expedited();
unsigned long get_state_synchronize_rcu();
void cond_synchronize_rcu(unsigned long old);
// Queues a callback with queue_fn (a flavour's call function) and sleeps
// until it has run.
void wait_rcu_gp(void (*queue_fn)(rcu_callback* head, void (*func)(rcu_callback* head)));
void rcu_barrier();
void rcu_barrier_sched();
void rcu_barrier_bh();
unsigned long rcu_batches_started();
unsigned long rcu_batches_started_sched();
unsigned long rcu_batches_started_bh();
unsigned long rcu_batches_completed();
unsigned long rcu_batches_completed_sched();
unsigned long rcu_batches_completed_bh();
void rcu_force_quiescent_state();
void rcu_sched_force_quiescent_state();
void rcu_bh_force_quiescent_state();
void rcutorture_get_gp_data(int type, int* flags, unsigned long* gp_started, unsigned long* gp_completed);
void rcutorture_record_test_transition();
void rcutorture_record_progress();
void do_trace_rcu_torture_read(const char* name, rcu_callback* head, unsigned long secs, unsigned long c_old,
                               unsigned long c);
void rcu_early_boot_tests();
// Number of callbacks queued and not yet run, over every CPU and flavour.
unsigned long rcu_pending_callbacks();

// Quiescent states and idle tracking.
void rcu_sched_qs();
void rcu_bh_qs();
void rcu_note_context_switch();
void rcu_all_qs();
void rcu_check_callbacks(int user);
void rcu_idle_enter();
void rcu_idle_exit();
void rcu_irq_enter();
void rcu_irq_exit();
void rcu_nmi_enter();
void rcu_nmi_exit();
bool rcu_is_watching();
bool __rcu_is_watching();
int rcu_needs_cpu(unsigned long* delta);

// A CPU released into a bare test job joins grace periods as a CPU whose
// quiescent states are its read-side section exits; it leaves them when
// the job is over.
void rcu_bare_cpu_start(unsigned int cpu);
void rcu_bare_cpu_stop(unsigned int cpu);

struct notifier;
// Power-management notifier: waits are expedited from suspend preparation to resume.
int rcu_pm_notify(notifier* nb, unsigned long action, void* data);
unsigned long rcu_jiffies_till_stall_check();
void rcu_cpu_stall_reset();
void rcu_sysrq_start();
void rcu_sysrq_end();
void show_rcu_gp_kthreads();

void rcu_init();
void rcu_scheduler_starting();
void exit_rcu();

extern int rcu_expedited;
extern int rcu_cpu_stall_suppress;
extern int rcu_cpu_stall_timeout;
}

// Frees the object p points at once a grace period has passed; `field` is
// its rcu_callback member.
#define kfree_rcu(p, field) \
    kfree_call_rcu(&(p)->field, static_cast<unsigned long>(__builtin_offsetof(__typeof__(*(p)), field)))

namespace rcu_detail {
static __always_inline rcu_reader_marks* marks() { return current_thread_info()->rcu_marks; }
}  // namespace rcu_detail

// The full barriers order the nesting count against the section's loads,
// for the grace periods of a bare CPU: a grace period that sees its count
// at zero knows the section has not yet read what the writer removed.
static __always_inline void rcu_read_lock() {
    rcu_detail::marks()->nesting++;
    smp_mb();
}

static __always_inline void rcu_read_unlock() {
    smp_mb();
    rcu_reader_marks* m = rcu_detail::marks();
    if (--m->nesting == 0) m->exits++;
}

static __always_inline void rcu_read_lock_sched() { rcu_read_lock(); }
static __always_inline void rcu_read_unlock_sched() { rcu_read_unlock(); }
static __always_inline void rcu_read_lock_bh() {
    local_bh_disable();
    rcu_read_lock();
}
static __always_inline void rcu_read_unlock_bh() {
    rcu_read_unlock();
    local_bh_enable();
}
static __always_inline bool rcu_read_lock_held() { return rcu_detail::marks()->nesting != 0; }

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
