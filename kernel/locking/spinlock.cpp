// The ticket spinlock, the reader-writer spinlock and local/global locks.
//
// Taking a ticket is one load-linked/store-conditional add to the high
// half; the holder alone writes the low half, so releasing is a plain
// halfword store between two barriers. A waiter backs off in proportion to
// its place in the queue, so the lock word is not hammered by both threads
// of the core. All of this lies in the lock text, which wait-channel
// reports skip.
#include <asm/barrier.h>
#include <asm/irqflags.h>
#include <ulvek/export.h>
#include <ulvek/interrupt.h>
#include <ulvek/smp.h>
#include <ulvek/spinlock.h>

#include "ticket.h"

// Gathers the marked functions in one section, so that in_lock_functions can recognise them with a
// single address range.
#define __lockfunc __attribute__((section(".spinlock.text")))

// Only the addresses of these two symbols matter; they bound the lock text and hold no data of
// their own.
extern "C" char __lock_text_start[], __lock_text_end[];

namespace {

constexpr u32 BACKOFF_PER_TICKET = 32;
// Keeps the low 13 bits of a ticket distance, which bounds the delay at 8191 * 32 = 262112 and
// keeps the result non-negative when the ticket has wrapped past zero.
constexpr u32 BACKOFF_MASK = 0x1fff;

// A busy count the compiler keeps.
inline void delay_loop(u32 n) {
    // Runs n + 1 times, so a delay of 0 still makes one pass between two reads of the lock word.
    for (u32 i = 0; i <= n; i++) __asm__ __volatile__("" ::: "memory");
}

inline void arch_lock(spinlock* l) { ticket_lock(l); }
inline void arch_unlock(spinlock* l) { ticket_unlock(l); }

// Takes a ticket only if it would be served at once, since a ticket once drawn has to be waited
// for. The lock is free when both halves match: 0x00050005 becomes 0x00060005 and the result is 1,
// while 0x00060005 is held and gives 0. A failed store-conditional retries inside the loop, so it
// is not reported as contention.
inline int arch_trylock(spinlock* l) {
    u32 old, tmp, owner;
    __asm__ __volatile__(
        "	.set	push\n"
        "1:	ll	%0, %2\n"
        "	srl	%1, %0, 16\n"
        "	andi	%3, %0, 0xffff\n"
        "	bne	%1, %3, 2f\n"  // held: give up at once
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
    // Only a successful try needs the barrier, which keeps the critical section from starting
    // before the lock is taken.
    if (tmp) smp_mb();
    return tmp;
}

// Reader: add one unless a writer holds the word (negative).
inline int read_acquire(rwlock* l, bool spin) {
    // Holds three things in turn: the loaded word plus one, the store-conditional's result, and
    // the final 1. The addiu sits in a branch delay slot and runs even when a writer is found, so
    // 0x80000000 comes out as 0x80000001, which can never be mistaken for 1. A spinning writer
    // leaves no mark in the word, so new readers still get in ahead of it.
    s32 tmp;
    for (;;) {
        __asm__ __volatile__(
            "	.set	push\n"
            "	.set	noreorder\n"
            "1:	ll	%0, %1\n"
            "	bltz	%0, 2f\n"
            "	 addiu	%0, %0, 1\n"
            "	sc	%0, %1\n"
            "	beqz	%0, 1b\n"
            "	 li	%0, 1\n"
            "2:\n"
            "	.set	pop\n"
            : "=&r"(tmp), "+m"(l->lock)
            :
            : "memory");
        // 1 on success; on a writer, the (negative) word plus one.
        if (tmp == 1) break;
        if (!spin) return 0;
    }
    smp_mb();
    return 1;
}

inline void read_release(rwlock* l) {
    s32 tmp;
    // Keeps the reads of the critical section ahead of the decrement that may let a writer in.
    smp_mb();
    // Other readers may change the count at the same moment, so this must be an atomic update and
    // not a plain store.
    __asm__ __volatile__(
        "	.set	push\n"
        "1:	ll	%0, %1\n"
        "	addiu	%0, %0, -1\n"
        "	sc	%0, %1\n"
        "	beqz	%0, 1b\n"
        "	.set	pop\n"
        : "=&r"(tmp), "+m"(l->lock)
        :
        : "memory");
}

// Writer: store bit 31 into a free word.
inline int write_acquire(rwlock* l, bool spin) {
    // Any nonzero word, whether readers or a writer, refuses the lock. The lui in the delay slot
    // runs on that path too, so label 2 clears the register to report failure; otherwise
    // 0x80000000 would look like success.
    s32 tmp;
    for (;;) {
        __asm__ __volatile__(
            "	.set	push\n"
            "	.set	noreorder\n"
            "1:	ll	%0, %1\n"
            "	bnez	%0, 2f\n"
            "	 lui	%0, 0x8000\n"
            "	sc	%0, %1\n"
            "	beqz	%0, 1b\n"
            "	 li	%0, 1\n"
            "	b	3f\n"
            "	 nop\n"
            "2:	move	%0, $0\n"
            "3:\n"
            "	.set	pop\n"
            : "=&r"(tmp), "+m"(l->lock)
            :
            : "memory");
        if (tmp) break;
        if (!spin) return 0;
    }
    smp_mb();
    return 1;
}

inline void write_release(rwlock* l) {
    smp_mb();
    // A plain store is enough: while bit 31 is set, readers and writers both branch away before
    // their store-conditional, so nobody else changes the word.
    l->lock = 0;
}

}  // namespace

__lockfunc void ticket_wait_turn(spinlock* l, u16 ticket, u16 serving) {
    // Operands widen to int and the mask undoes a wrap: ticket 1 with 0xffff being served gives
    // -65534, masked to 2, hence a delay of 64.
    u32 delay = ((ticket - serving) & BACKOFF_MASK) * BACKOFF_PER_TICKET;
    for (;;) {
        delay_loop(delay);
        serving = read_once(l->tickets.now_serving);
        if (serving == ticket) return;
        // One less than the distance, so the next in line polls with the shortest delay. With
        // ticket 7, serving 5 gives 32 and serving 6 gives 0. The equal case has already returned,
        // so the difference cannot drop to -1 here.
        delay = ((ticket - serving - 1) & BACKOFF_MASK) * BACKOFF_PER_TICKET;
    }
}

__lockfunc void _raw_spin_lock(spinlock* l) { arch_lock(l); }
__lockfunc void _raw_spin_unlock(spinlock* l) { arch_unlock(l); }
__lockfunc int _raw_spin_trylock(spinlock* l) { return arch_trylock(l); }
EXPORT_SYMBOL(_raw_spin_trylock);

__lockfunc int _raw_spin_trylock_bh(spinlock* l) {
    // Disabled before the try, so no soft interrupt can run on this CPU while the lock is held and
    // spin on it forever; a failed try undoes it.
    local_bh_disable();
    if (arch_trylock(l)) return 1;
    local_bh_enable();
    return 0;
}
EXPORT_SYMBOL(_raw_spin_trylock_bh);

__lockfunc unsigned long _raw_spin_lock_irqsave(spinlock* l) {
    // Interrupts go off before the lock is taken; a handler arriving in between could otherwise
    // spin on a lock its own CPU holds. The caller must hand the returned flags to the matching
    // unlock.
    unsigned long flags = arch_local_irq_save();
    arch_lock(l);
    return flags;
}

__lockfunc void _raw_spin_unlock_irqrestore(spinlock* l, unsigned long flags) {
    // Released before interrupts come back, for the same reason.
    arch_unlock(l);
    arch_local_irq_restore(flags);
}

__lockfunc void _raw_spin_lock_irq(spinlock* l) {
    arch_local_irq_disable();
    arch_lock(l);
}
EXPORT_SYMBOL(_raw_spin_lock_irq);

__lockfunc void _raw_spin_unlock_irq(spinlock* l) {
    arch_unlock(l);
    // Enables interrupts whatever their state was before the lock, so this pair suits only callers
    // that had them on; others need the irqsave form.
    arch_local_irq_enable();
}
EXPORT_SYMBOL(_raw_spin_unlock_irq);

// Soft interrupts are held off by the disable count in preempt_count; the
// last enable outside interrupt context runs those raised meanwhile, which
// would otherwise wait for the next interrupt exit.
void local_bh_disable() { preempt_count_add(SOFTIRQ_DISABLE_OFFSET); }
void local_bh_enable() {
    // Passes the address in the caller that the enable returns to.
    __local_bh_enable_ip(reinterpret_cast<unsigned long>(__builtin_return_address(0)), SOFTIRQ_DISABLE_OFFSET);
}

__lockfunc void _raw_spin_lock_bh(spinlock* l) {
    local_bh_disable();
    arch_lock(l);
}
EXPORT_SYMBOL(_raw_spin_lock_bh);

__lockfunc void _raw_spin_unlock_bh(spinlock* l) {
    // The order matters: the enable may run pending soft interrupts at once, and one that wants
    // this lock would spin forever if it were still held.
    arch_unlock(l);
    local_bh_enable();
}
EXPORT_SYMBOL(_raw_spin_unlock_bh);

// --- Reader-writer locks ----------------------------------------------

// The same five forms for each side: plain, soft-interrupt, interrupt,
// saving interrupts, and the try; all of them exported for modules.
#define RWLOCK_FORMS(side, acquire, release)                                     \
    __lockfunc void _raw_##side##_lock(rwlock* l) { acquire(l, true); }          \
    __lockfunc int _raw_##side##_trylock(rwlock* l) { return acquire(l, false); } \
    __lockfunc void _raw_##side##_unlock(rwlock* l) { release(l); }              \
    __lockfunc void _raw_##side##_lock_bh(rwlock* l) {                           \
        local_bh_disable();                                                      \
        acquire(l, true);                                                        \
    }                                                                            \
    __lockfunc void _raw_##side##_unlock_bh(rwlock* l) {                         \
        release(l);                                                              \
        local_bh_enable();                                                       \
    }                                                                            \
    __lockfunc void _raw_##side##_lock_irq(rwlock* l) {                          \
        arch_local_irq_disable();                                                \
        acquire(l, true);                                                        \
    }                                                                            \
    __lockfunc void _raw_##side##_unlock_irq(rwlock* l) {                        \
        release(l);                                                              \
        arch_local_irq_enable();                                                 \
    }                                                                            \
    __lockfunc unsigned long _raw_##side##_lock_irqsave(rwlock* l) {             \
        unsigned long flags = arch_local_irq_save();                             \
        acquire(l, true);                                                        \
        return flags;                                                            \
    }                                                                            \
    __lockfunc void _raw_##side##_unlock_irqrestore(rwlock* l, unsigned long flags) { \
        release(l);                                                              \
        arch_local_irq_restore(flags);                                           \
    }                                                                            \
    EXPORT_SYMBOL(_raw_##side##_lock);                                           \
    EXPORT_SYMBOL(_raw_##side##_trylock);                                        \
    EXPORT_SYMBOL(_raw_##side##_unlock);                                         \
    EXPORT_SYMBOL(_raw_##side##_lock_bh);                                        \
    EXPORT_SYMBOL(_raw_##side##_unlock_bh);                                      \
    EXPORT_SYMBOL(_raw_##side##_lock_irq);                                       \
    EXPORT_SYMBOL(_raw_##side##_unlock_irq);                                     \
    EXPORT_SYMBOL(_raw_##side##_lock_irqsave);                                   \
    EXPORT_SYMBOL(_raw_##side##_unlock_irqrestore);

// Yields _raw_read_lock and its siblings; the next line does the same for the writer side. The
// acquire functions get true to spin and false for the try.
RWLOCK_FORMS(read, read_acquire, read_release)
RWLOCK_FORMS(write, write_acquire, write_release)

int in_lock_functions(unsigned long addr) {
    // Half-open range: the end symbol is the first address past the lock text.
    return addr >= reinterpret_cast<unsigned long>(__lock_text_start) &&
           addr < reinterpret_cast<unsigned long>(__lock_text_end);
}

// --- Local/global locks -----------------------------------------------

void lg_lock_init(lglock*, const char*) {}
// The CPU is looked up again at unlock, so the caller must stay on the same CPU in between or it
// would release another CPU's lock.
void lg_local_lock(lglock* lg) { arch_lock(&per_cpu(*lg->lock, smp_processor_id())); }
void lg_local_unlock(lglock* lg) { arch_unlock(&per_cpu(*lg->lock, smp_processor_id())); }
// Takes the named CPU's lock from any CPU, shutting out local holders there only.
void lg_local_lock_cpu(lglock* lg, int cpu) { arch_lock(&per_cpu(*lg->lock, cpu)); }
void lg_local_unlock_cpu(lglock* lg, int cpu) { arch_unlock(&per_cpu(*lg->lock, cpu)); }

void lg_global_lock(lglock* lg) {
    unsigned cpu;
    // Holding every CPU's lock excludes all local holders. Two global lockers walk the CPUs in the
    // same order, so they meet at the first lock and cannot deadlock. Possible CPUs, not just
    // online ones, are covered, so one that comes up meanwhile is shut out as well.
    for_each_possible_cpu(cpu) arch_lock(&per_cpu(*lg->lock, cpu));
}

void lg_global_unlock(lglock* lg) {
    unsigned cpu;
    // Must walk the same set as lg_global_lock; local lockers can enter on each CPU as soon as its
    // lock is released.
    for_each_possible_cpu(cpu) arch_unlock(&per_cpu(*lg->lock, cpu));
}
