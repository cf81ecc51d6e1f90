// Atomic bit operations on arrays of 32-bit words: bit n lives in word n / 32
// at position n mod 32.
//
// With load-linked/store-conditional they are inline loops; otherwise they
// call the out-of-line routines below, which update the word with local
// interrupts disabled (atomic against this CPU only).
#pragma once

#include <asm/barrier.h>
#include <asm/llsc.h>
#include <ulvek/compiler.h>
#include <ulvek/types.h>

extern "C" {
void __mips_set_bit(unsigned long nr, volatile unsigned long* addr);
void __mips_clear_bit(unsigned long nr, volatile unsigned long* addr);
void __mips_change_bit(unsigned long nr, volatile unsigned long* addr);
int __mips_test_and_set_bit(unsigned long nr, volatile unsigned long* addr);
int __mips_test_and_set_bit_lock(unsigned long nr, volatile unsigned long* addr);
int __mips_test_and_clear_bit(unsigned long nr, volatile unsigned long* addr);
int __mips_test_and_change_bit(unsigned long nr, volatile unsigned long* addr);
}

namespace mips_bitops {

constexpr unsigned long word_of(unsigned long nr) { return nr >> 5; }
constexpr unsigned long mask_of(unsigned long nr) { return 1UL << (nr & 31); }

// word = word OP mask (OP: "or", "and" with the inverted mask, "xor"); returns the old word.
#define MIPS_BITOP_LLSC(op)                                                               \
    static __always_inline unsigned long llsc_##op(volatile unsigned long* m, unsigned long mask) { \
        unsigned long old, temp;                                                          \
        __asm__ __volatile__(                                                             \
            "	.set	push\n"                                                         \
            "	.set	noreorder\n"                                                    \
            "1:	ll	%0, %2\n"                                                       \
            "	" #op "	%1, %0, %3\n"                                                  \
            "	sc	%1, %2\n"                                                       \
            "	beqz	%1, 1b\n"                                                       \
            "	 nop\n"                                                                \
            "	.set	pop\n"                                                          \
            : "=&r"(old), "=&r"(temp), "+m"(*m)                                           \
            : "r"(mask)                                                                   \
            : "memory");                                                                  \
        return old;                                                                       \
    }

MIPS_BITOP_LLSC(or)
MIPS_BITOP_LLSC(and)
MIPS_BITOP_LLSC(xor)
#undef MIPS_BITOP_LLSC

}  // namespace mips_bitops

static __always_inline void set_bit(unsigned long nr, volatile unsigned long* addr) {
    using namespace mips_bitops;
    if (kernel_uses_llsc())
        llsc_or(addr + word_of(nr), mask_of(nr));
    else
        __mips_set_bit(nr, addr);
}

static __always_inline void clear_bit(unsigned long nr, volatile unsigned long* addr) {
    using namespace mips_bitops;
    if (kernel_uses_llsc())
        llsc_and(addr + word_of(nr), ~mask_of(nr));
    else
        __mips_clear_bit(nr, addr);
}

static __always_inline void change_bit(unsigned long nr, volatile unsigned long* addr) {
    using namespace mips_bitops;
    if (kernel_uses_llsc())
        llsc_xor(addr + word_of(nr), mask_of(nr));
    else
        __mips_change_bit(nr, addr);
}

namespace mips_bitops {

using llsc_fn = unsigned long (*)(volatile unsigned long*, unsigned long);
using fallback_fn = int (*)(unsigned long, volatile unsigned long*);

// The old value of the bit after word OP mask (and with ~mask when clearing).
template <llsc_fn llsc, fallback_fn fallback, bool invert>
static __always_inline int test_and_op(unsigned long nr, volatile unsigned long* addr) {
    if (kernel_uses_llsc()) {
        unsigned long mask = mask_of(nr);
        return (llsc(addr + word_of(nr), invert ? ~mask : mask) & mask) != 0;
    }
    return fallback(nr, addr);
}

}  // namespace mips_bitops

// The test-and forms are full barriers.
static __always_inline int test_and_set_bit(unsigned long nr, volatile unsigned long* addr) {
    smp_mb__before_llsc();
    int res = mips_bitops::test_and_op<mips_bitops::llsc_or, __mips_test_and_set_bit, false>(nr, addr);
    smp_llsc_mb();
    return res;
}

// Acquire semantics only: what follows stays after the bit is taken.
static __always_inline int test_and_set_bit_lock(unsigned long nr, volatile unsigned long* addr) {
    int res = mips_bitops::test_and_op<mips_bitops::llsc_or, __mips_test_and_set_bit_lock, false>(nr, addr);
    smp_llsc_mb();
    return res;
}

static __always_inline int test_and_clear_bit(unsigned long nr, volatile unsigned long* addr) {
    smp_mb__before_llsc();
    int res = mips_bitops::test_and_op<mips_bitops::llsc_and, __mips_test_and_clear_bit, true>(nr, addr);
    smp_llsc_mb();
    return res;
}

static __always_inline int test_and_change_bit(unsigned long nr, volatile unsigned long* addr) {
    smp_mb__before_llsc();
    int res = mips_bitops::test_and_op<mips_bitops::llsc_xor, __mips_test_and_change_bit, false>(nr, addr);
    smp_llsc_mb();
    return res;
}

// Release: everything before stays before the bit is dropped.
static __always_inline void clear_bit_unlock(unsigned long nr, volatile unsigned long* addr) {
    smp_mb__before_atomic();
    clear_bit(nr, addr);
}

static __always_inline int test_bit(unsigned long nr, const volatile unsigned long* addr) {
    return (addr[nr >> 5] >> (nr & 31)) & 1;
}
