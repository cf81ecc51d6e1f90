// Per-CPU reference counts and their switches between modes.
//
// A switch that must wait for the previous one to be confirmed drives the
// RCU grace periods itself (rcu_barrier) until it is, since the
// confirmation is an RCU callback and no task can sleep yet.
#include <ulvek/bug.h>
#include <ulvek/errno.h>
#include <ulvek/export.h>
#include <ulvek/percpu-refcount.h>

namespace {

inline u32* counters_of(percpu_ref* ref) {
    return reinterpret_cast<u32*>(ref->percpu_word & ~((1UL << __PERCPU_REF_FLAG_BITS) - 1));
}

void wait_for_switch(percpu_ref* ref) {
    while (read_once(ref->on_switched)) rcu_barrier_sched();
}

void percpu_ref_call_confirm_rcu(rcu_callback* head) {
    percpu_ref* ref = container_of(head, percpu_ref, rcu);
    ref->on_switched(ref);
    ref->on_switched = nullptr;
    // Drop the reference the switch took, which may release the object.
    percpu_ref_put(ref);
}

void percpu_ref_switch_to_atomic_rcu(rcu_callback* head) {
    percpu_ref* ref = container_of(head, percpu_ref, rcu);
    u32* counters = counters_of(ref);
    u32 count = 0;
    unsigned cpu;
    // The sum of all counters is right even where single ones went negative.
    for_each_possible_cpu(cpu) count += *per_cpu_ptr(counters, cpu);
    atomic_add(static_cast<int>(count - PERCPU_COUNT_BIAS), &ref->count);
    WARN_ONCE(atomic_read(&ref->count) <= 0, "percpu ref (%pf) <= 0 (%ld) after switching to atomic",
              reinterpret_cast<void*>(ref->release), static_cast<long>(atomic_read(&ref->count)));
    percpu_ref_call_confirm_rcu(head);
}

void __percpu_ref_switch_to_atomic(percpu_ref* ref, percpu_ref_func_t confirm) {
    if (!(ref->percpu_word & __PERCPU_REF_ATOMIC)) {
        ref->percpu_word |= __PERCPU_REF_ATOMIC;
        WARN_ON_ONCE(ref->on_switched);
        ref->on_switched = confirm ? confirm : percpu_ref_noop_confirm_switch;
        percpu_ref_get(ref);  // the count cannot reach zero before the switch ends
        call_rcu_sched(&ref->rcu, percpu_ref_switch_to_atomic_rcu);
        return;
    }
    if (!confirm) return;
    // Already atomic, but the caller wants a confirmation after a grace period.
    wait_for_switch(ref);
    ref->on_switched = confirm;
    percpu_ref_get(ref);
    call_rcu_sched(&ref->rcu, percpu_ref_call_confirm_rcu);
}

void __percpu_ref_switch_to_percpu(percpu_ref* ref) {
    u32* counters = counters_of(ref);
    BUG_ON(!counters);
    if (!(ref->percpu_word & __PERCPU_REF_ATOMIC)) return;
    wait_for_switch(ref);
    atomic_add(static_cast<int>(PERCPU_COUNT_BIAS), &ref->count);
    unsigned cpu;
    for_each_possible_cpu(cpu) *per_cpu_ptr(counters, cpu) = 0;
    // A CPU that sees per-CPU mode must also see the zeroed counters.
    smp_wmb();
    write_once(ref->percpu_word, ref->percpu_word & ~__PERCPU_REF_ATOMIC);
}

}  // namespace

void percpu_ref_noop_confirm_switch(percpu_ref*) {}

int percpu_ref_init(percpu_ref* ref, percpu_ref_func_t release, unsigned int flags, gfp_t gfp) {
    void* counters = __alloc_percpu_gfp(sizeof(u32), sizeof(u32), gfp);
    if (!counters) return -ENOMEM;
    ref->percpu_word = reinterpret_cast<unsigned long>(counters);
    ref->stay_atomic = false;
    u32 start = 0;
    if (flags & (PERCPU_REF_INIT_ATOMIC | PERCPU_REF_INIT_DEAD))
        ref->percpu_word |= __PERCPU_REF_ATOMIC;
    else
        start += PERCPU_COUNT_BIAS;
    if (flags & PERCPU_REF_INIT_ATOMIC) ref->stay_atomic = true;
    if (flags & PERCPU_REF_INIT_DEAD)
        ref->percpu_word |= __PERCPU_REF_DEAD;
    else
        start++;
    atomic_set(&ref->count, static_cast<int>(start));
    ref->release = release;
    ref->on_switched = nullptr;
    return 0;
}
EXPORT_SYMBOL(percpu_ref_init);

void percpu_ref_exit(percpu_ref* ref) {
    if (u32* counters = counters_of(ref)) free_percpu(counters);
    ref->percpu_word = __PERCPU_REF_ATOMIC | __PERCPU_REF_DEAD;
}
EXPORT_SYMBOL(percpu_ref_exit);

void percpu_ref_switch_to_atomic(percpu_ref* ref, percpu_ref_func_t confirm) {
    ref->stay_atomic = true;
    __percpu_ref_switch_to_atomic(ref, confirm);
}

void percpu_ref_switch_to_percpu(percpu_ref* ref) {
    ref->stay_atomic = false;
    if (!(ref->percpu_word & __PERCPU_REF_DEAD)) __percpu_ref_switch_to_percpu(ref);
}

void percpu_ref_kill_and_confirm(percpu_ref* ref, percpu_ref_func_t confirm) {
    WARN_ONCE(ref->percpu_word & __PERCPU_REF_DEAD, "%s called more than once on %pf!", __func__,
              reinterpret_cast<void*>(ref->release));
    ref->percpu_word |= __PERCPU_REF_DEAD;
    __percpu_ref_switch_to_atomic(ref, confirm);
    percpu_ref_put(ref);
}
EXPORT_SYMBOL(percpu_ref_kill_and_confirm);

void percpu_ref_reinit(percpu_ref* ref) {
    WARN_ON_ONCE(!percpu_ref_is_zero(ref));
    ref->percpu_word &= ~__PERCPU_REF_DEAD;
    percpu_ref_get(ref);
    if (!ref->stay_atomic) __percpu_ref_switch_to_percpu(ref);
}
EXPORT_SYMBOL(percpu_ref_reinit);
