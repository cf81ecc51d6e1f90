// The ticket lock's fast paths, inline for the few hot callers that own
// their lock's whole life (the run-queue lock in the switch and the tick):
// an uncontended take is one load-linked/store-conditional add and a
// barrier. A waiter leaves for the out-of-line backoff in the lock text.
#pragma once

#include <asm/barrier.h>
#include <ulvek/spinlock.h>

// Spins until ticket is served (lock text, so wait channels skip it).
void ticket_wait_turn(spinlock* l, u16 ticket, u16 serving);

// Takes the next ticket; returns the whole word as it was before.
static inline u32 ticket_take(spinlock* l) {
    u32 old, tmp;
    __asm__ __volatile__(
        "	.set	push\n"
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

static inline void ticket_lock(spinlock* l) {
    u32 old = ticket_take(l);
    u16 ticket = static_cast<u16>(old >> 16);
    u16 serving = static_cast<u16>(old);
    if (__builtin_expect(ticket != serving, 0)) ticket_wait_turn(l, ticket, serving);
    smp_mb();
}

// The holder alone writes the served half: a plain store between barriers.
static inline void ticket_unlock(spinlock* l) {
    u16 serving = l->tickets.now_serving;
    smp_mb();
    write_once(l->tickets.now_serving, static_cast<u16>(serving + 1));
    smp_mb();
}
