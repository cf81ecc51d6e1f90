// 64-bit atomic values on a 32-bit processor: each value is guarded by one
// of 16 hashed spinlocks (interrupts saved), so they work in any context.
#pragma once

#include <ulvek/types.h>

struct atomic64_t {
    s64 counter;  // low word first
};

#define ATOMIC64_INIT(i) {(i)}

extern "C" {
s64 atomic64_read(const atomic64_t* v);
void atomic64_set(atomic64_t* v, s64 i);
void atomic64_add(s64 a, atomic64_t* v);
void atomic64_sub(s64 a, atomic64_t* v);
s64 atomic64_add_return(s64 a, atomic64_t* v);
s64 atomic64_sub_return(s64 a, atomic64_t* v);
s64 atomic64_xchg(atomic64_t* v, s64 n);
s64 atomic64_cmpxchg(atomic64_t* v, s64 o, s64 n);
s64 atomic64_dec_if_positive(atomic64_t* v);
int atomic64_add_unless(atomic64_t* v, s64 a, s64 u);
// The lock that guards the value at v (for tests of the hashing).
struct spinlock* atomic64_lock_addr(const atomic64_t* v);
}

static inline void atomic64_inc(atomic64_t* v) { atomic64_add(1, v); }
static inline void atomic64_dec(atomic64_t* v) { atomic64_sub(1, v); }
static inline s64 atomic64_inc_return(atomic64_t* v) { return atomic64_add_return(1, v); }
