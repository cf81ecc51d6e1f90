// Exchange and compare-and-exchange of 32-bit words.
#pragma once

#include <asm/barrier.h>
#include <asm/irqflags.h>
#include <asm/llsc.h>
#include <ulvek/compiler.h>
#include <ulvek/types.h>

static __always_inline u32 __xchg_u32(volatile u32* m, u32 val) {
    u32 old;
    smp_mb__before_llsc();
    if (kernel_uses_llsc()) {
        u32 tmp;
        __asm__ __volatile__(
            "	.set	push\n"
            "	.set	noreorder\n"
            "1:	ll	%0, %2\n"
            "	move	%1, %z3\n"
            "	sc	%1, %2\n"
            "	beqz	%1, 1b\n"
            "	 nop\n"
            "	.set	pop\n"
            : "=&r"(old), "=&r"(tmp), "+m"(*m)
            : "Jr"(val)
            : "memory");
    } else {
        unsigned long flags = arch_local_irq_save_inline();
        old = *m;
        *m = val;
        arch_local_irq_restore_inline(flags);
    }
    smp_llsc_mb();
    return old;
}

static __always_inline u32 __cmpxchg_u32(volatile u32* m, u32 old, u32 neu) {
    u32 prev;
    smp_mb__before_llsc();
    if (kernel_uses_llsc()) {
        u32 tmp;
        __asm__ __volatile__(
            "	.set	push\n"
            "	.set	noreorder\n"
            "1:	ll	%0, %2\n"
            "	bne	%0, %z3, 2f\n"
            "	 move	%1, %z4\n"
            "	sc	%1, %2\n"
            "	beqz	%1, 1b\n"
            "	 nop\n"
            "2:\n"
            "	.set	pop\n"
            : "=&r"(prev), "=&r"(tmp), "+m"(*m)
            : "Jr"(old), "Jr"(neu)
            : "memory");
    } else {
        unsigned long flags = arch_local_irq_save_inline();
        prev = *m;
        if (prev == old) *m = neu;
        arch_local_irq_restore_inline(flags);
    }
    smp_llsc_mb();
    return prev;
}

// Typed forms for any 32-bit object (pointers, ints, enums).
template <typename T>
static __always_inline T xchg(volatile T* p, T v) {
    static_assert(sizeof(T) == 4, "xchg works on 32-bit objects");
    return __builtin_bit_cast(T, __xchg_u32(reinterpret_cast<volatile u32*>(p), __builtin_bit_cast(u32, v)));
}

template <typename T, typename U, typename V>
static __always_inline T cmpxchg(volatile T* p, U old, V neu) {
    static_assert(sizeof(T) == 4, "cmpxchg works on 32-bit objects");
    return __builtin_bit_cast(T, __cmpxchg_u32(reinterpret_cast<volatile u32*>(p),
                                               __builtin_bit_cast(u32, static_cast<T>(old)),
                                               __builtin_bit_cast(u32, static_cast<T>(neu))));
}
