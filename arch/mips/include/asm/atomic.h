// Atomic 32-bit counters: inline load-linked/store-conditional loops, or the
// same update with local interrupts disabled when the CPU lacks them. That
// fallback masks them inline: a call there, though it never runs on this
// box, would make every caller keep its live values in saved registers.
#pragma once

#include <asm/barrier.h>
#include <asm/cmpxchg.h>
#include <asm/irqflags.h>
#include <asm/llsc.h>
#include <ulvek/compiler.h>

struct atomic_t {
    int counter;
};
#define ATOMIC_INIT(i) {(i)}

static __always_inline int atomic_read(const atomic_t* v) { return read_once(v->counter); }
static __always_inline void atomic_set(atomic_t* v, int i) { write_once(v->counter, i); }

// One operation, two forms: "op" is the instruction, "c_op" its C twin.
#define ATOMIC_OP(name, op, c_op)                                                         \
    static __always_inline void atomic_##name(int i, atomic_t* v) {                       \
        if (kernel_uses_llsc()) {                                                         \
            int temp;                                                                     \
            __asm__ __volatile__(                                                         \
                "	.set	push\n"                                                     \
                "	.set	noreorder\n"                                                \
                "1:	ll	%0, %1\n"                                                   \
                "	" #op "	%0, %0, %2\n"                                              \
                "	sc	%0, %1\n"                                                   \
                "	beqz	%0, 1b\n"                                                   \
                "	 nop\n"                                                            \
                "	.set	pop\n"                                                      \
                : "=&r"(temp), "+m"(v->counter)                                           \
                : "r"(i));                                                               \
        } else {                                                                          \
            unsigned long flags = arch_local_irq_save_inline();                                  \
            *reinterpret_cast<unsigned*>(&v->counter) c_op static_cast<unsigned>(i);    \
            arch_local_irq_restore_inline(flags);                                                \
        }                                                                                 \
    }                                                                                     \
    /* Returns the old value; a full barrier on both sides. */                           \
    static __always_inline int atomic_fetch_##name(int i, atomic_t* v) {                  \
        int old;                                                                          \
        smp_mb__before_llsc();                                                            \
        if (kernel_uses_llsc()) {                                                         \
            int temp;                                                                     \
            __asm__ __volatile__(                                                         \
                "	.set	push\n"                                                     \
                "	.set	noreorder\n"                                                \
                "1:	ll	%1, %2\n"                                                   \
                "	" #op "	%0, %1, %3\n"                                              \
                "	sc	%0, %2\n"                                                   \
                "	beqz	%0, 1b\n"                                                   \
                "	 nop\n"                                                            \
                "	.set	pop\n"                                                      \
                : "=&r"(temp), "=&r"(old), "+m"(v->counter)                               \
                : "r"(i)                                                                  \
                : "memory");                                                              \
        } else {                                                                          \
            unsigned long flags = arch_local_irq_save_inline();                                  \
            old = v->counter;                                                             \
            *reinterpret_cast<unsigned*>(&v->counter) c_op static_cast<unsigned>(i);    \
            arch_local_irq_restore_inline(flags);                                                \
        }                                                                                 \
        smp_llsc_mb();                                                                    \
        return old;                                                                       \
    }

ATOMIC_OP(add, addu, +=)
ATOMIC_OP(sub, subu, -=)
ATOMIC_OP(and, and, &=)
ATOMIC_OP(or, or, |=)
ATOMIC_OP(xor, xor, ^=)
#undef ATOMIC_OP

// Counters wrap: the arithmetic on the old value is done unsigned.
static __always_inline int atomic_add_return(int i, atomic_t* v) {
    return static_cast<int>(static_cast<unsigned>(atomic_fetch_add(i, v)) + static_cast<unsigned>(i));
}
static __always_inline int atomic_sub_return(int i, atomic_t* v) {
    return static_cast<int>(static_cast<unsigned>(atomic_fetch_sub(i, v)) - static_cast<unsigned>(i));
}
static __always_inline void atomic_inc(atomic_t* v) { atomic_add(1, v); }
static __always_inline void atomic_dec(atomic_t* v) { atomic_sub(1, v); }
static __always_inline int atomic_inc_return(atomic_t* v) { return atomic_add_return(1, v); }
static __always_inline int atomic_dec_return(atomic_t* v) { return atomic_sub_return(1, v); }
static __always_inline bool atomic_inc_and_test(atomic_t* v) { return atomic_inc_return(v) == 0; }
static __always_inline bool atomic_dec_and_test(atomic_t* v) { return atomic_dec_return(v) == 0; }
static __always_inline bool atomic_sub_and_test(int i, atomic_t* v) { return atomic_sub_return(i, v) == 0; }
static __always_inline bool atomic_add_negative(int i, atomic_t* v) { return atomic_add_return(i, v) < 0; }

static __always_inline int atomic_xchg(atomic_t* v, int n) { return xchg(&v->counter, n); }
static __always_inline int atomic_cmpxchg(atomic_t* v, int old, int n) { return cmpxchg(&v->counter, old, n); }

// Adds a unless the counter holds u; returns the old value.
static __always_inline int __atomic_add_unless(atomic_t* v, int a, int u) {
    int c = atomic_read(v);
    for (;;) {
        if (unlikely(c == u)) break;
        int old = atomic_cmpxchg(v, c, c + a);
        if (likely(old == c)) break;
        c = old;
    }
    return c;
}
static __always_inline bool atomic_add_unless(atomic_t* v, int a, int u) { return __atomic_add_unless(v, a, u) != u; }
static __always_inline bool atomic_inc_not_zero(atomic_t* v) { return atomic_add_unless(v, 1, 0); }

// Decrements unless that would go below zero; returns the new value either way.
static __always_inline int atomic_dec_if_positive(atomic_t* v) {
    int c = atomic_read(v);
    for (;;) {
        int dec = c - 1;
        if (unlikely(dec < 0)) return dec;
        int old = atomic_cmpxchg(v, c, dec);
        if (likely(old == c)) return dec;
        c = old;
    }
}
