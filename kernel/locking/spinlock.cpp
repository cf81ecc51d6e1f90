// The ticket spinlock.
//
// Taking a ticket is one load-linked/store-conditional add to the high half;
// the holder alone writes the low half, so releasing is a plain halfword
// store between two barriers.
#include <asm/barrier.h>
#include <ulvek/spinlock.h>

namespace {

// Takes the next ticket; returns the whole word as it was before.
inline u32 take_ticket(spinlock* l) {
    u32 old, tmp;
    __asm__ __volatile__(
        "	.set	push\n"
        "	.set	noat\n"
        "1:	ll	%0, %2\n"
        "	lui	%1, 1\n"
        "	addu	%1, %1, %0\n"
        "	sc	%1, %2\n"
        "	beqz	%1, 1b\n"
        "	.set	pop\n"
        : "=&r"(old), "=&r"(tmp), "+m"(l->word)
        :
        : "memory");
    return old;
}

inline void arch_lock(spinlock* l) {
    u32 ticket = take_ticket(l) >> 16;
    while (read_once(l->tickets.serving) != static_cast<u16>(ticket)) {
    }
    smp_mb();
}

inline void arch_unlock(spinlock* l) {
    smp_mb();
    write_once(l->tickets.serving, static_cast<u16>(l->tickets.serving + 1));
    smp_mb();
}

}  // namespace

void _raw_spin_lock(spinlock* l) { arch_lock(l); }
void _raw_spin_unlock(spinlock* l) { arch_unlock(l); }

int _raw_spin_trylock(spinlock* l) {
    u32 old, tmp, owner;
    __asm__ __volatile__(
        "	.set	push\n"
        "1:	ll	%0, %2\n"
        "	srl	%1, %0, 16\n"
        "	andi	%3, %0, 0xffff\n"
        "	bne	%1, %3, 2f\n"   // held: give up at once
        "	lui	%1, 1\n"
        "	addu	%1, %1, %0\n"
        "	sc	%1, %2\n"
        "	beqz	%1, 1b\n"
        "	li	%1, 1\n"
        "	b	3f\n"
        "2:	move	%1, $0\n"
        "3:\n"
        "	.set	pop\n"
        : "=&r"(old), "=&r"(tmp), "+m"(l->word), "=&r"(owner)
        :
        : "memory");
    if (tmp) smp_mb();
    return tmp;
}

unsigned long _raw_spin_lock_irqsave(spinlock* l) {
    unsigned long flags = arch_local_irq_save();
    arch_lock(l);
    return flags;
}

void _raw_spin_unlock_irqrestore(spinlock* l, unsigned long flags) {
    arch_unlock(l);
    arch_local_irq_restore(flags);
}

void _raw_spin_lock_irq(spinlock* l) {
    arch_local_irq_disable();
    arch_lock(l);
}

void _raw_spin_unlock_irq(spinlock* l) {
    arch_unlock(l);
    arch_local_irq_enable();
}

// Soft interrupts are held off by the disable count in preempt_count; the
// soft-interrupt code checks it before serving.
void local_bh_disable() { preempt_count_add(SOFTIRQ_DISABLE_OFFSET); }
void local_bh_enable() { preempt_count_sub(SOFTIRQ_DISABLE_OFFSET); }

void _raw_spin_lock_bh(spinlock* l) {
    local_bh_disable();
    arch_lock(l);
}

void _raw_spin_unlock_bh(spinlock* l) {
    arch_unlock(l);
    local_bh_enable();
}
