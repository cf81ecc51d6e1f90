// Memory barriers. SYNC orders all loads and stores on this core; the two
// thread processors share it, so the SMP barriers are the same instruction.
#pragma once

#define mb() __asm__ __volatile__("sync" ::: "memory")
#define rmb() mb()
#define wmb() mb()
#define smp_mb() mb()
#define smp_rmb() mb()
#define smp_wmb() mb()

// Around load-linked/store-conditional sequences that return a value.
#define smp_mb__before_llsc() smp_mb()
#define smp_llsc_mb() smp_mb()
#define smp_mb__before_atomic() smp_mb()
#define smp_mb__after_atomic() smp_mb()
