// Atomic counters, compare-and-exchange, bit operations and a bit lock
// hammered from two contexts at once, with exact final counts:
//
// - both thread processors, in the load-linked/store-conditional form (the
//   simulator interleaves them in fixed or random quanta; CTest runs this
//   group under both);
// - one thread against its own timer interrupts, in both forms.
//
// The interrupt-disabling form is checked against interrupts only: it
// masks interrupts on the local CPU and nothing else, so two CPUs using it
// on one word lose updates by design. It serves CPUs without
// load-linked/store-conditional, which are never two threads of one core.
#include <asm/atomic.h>
#include <asm/bitops.h>
#include <asm/cmpxchg.h>
#include <asm/cpu-info.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>
#include <ulvek/printk.h>

#include "tests/kernel/second-thread.h"
#include "timer-irq.h"

namespace {

constexpr u32 ITER = 3000;
enum : u32 { CTX_TP0, CTX_TP1, CTX_IRQ, CTX_COUNT };

struct shared_words {
    atomic_t counter;         // atomic_inc
    atomic_t added;           // atomic_add_return(3)
    int cas;                  // incremented through cmpxchg
    unsigned long bits;       // 8 bits per context, flipped by that context only
    unsigned long lock;       // bit 0 taken with test_and_set_bit_lock
    volatile u32 locked;      // plain increments under the lock
    volatile u32 owner;       // the lock holder, checked inside
};

struct context_result {
    u32 returned_sum;  // of the atomic_add_return results
    u32 last_returned;
    u32 interleaved;   // another context's add came between two of ours
    u32 errors;        // one of our bits changed under us, or the lock was shared
};

constinit shared_words w = {};
constinit context_result results[CTX_COUNT] = {};
constinit volatile u32 go = 0;
constinit u32 irq_round = 0;
constinit volatile u32 racy = 0;

alignas(8) constinit u8 tp1_stack[8192] = {};

void reset_words() {
    w = {};
    for (auto& r : results) r = {};
    go = 0;
    irq_round = 0;
}

// One round of every operation on the shared words.
void hammer_once(u32 ctx, u32 i, bool take_lock) {
    context_result& r = results[ctx];
    atomic_inc(&w.counter);
    u32 v = static_cast<u32>(atomic_add_return(3, &w.added));
    r.returned_sum += v;
    if (r.last_returned && v != r.last_returned + 3) r.interleaved++;
    r.last_returned = v;

    int old = read_once(w.cas);
    for (int seen; (seen = cmpxchg(&w.cas, old, old + 1)) != old;) old = seen;

    // Our bit is clear between rounds; a non-atomic update by another
    // context to its own bits of the word would bring back a stale copy.
    unsigned long bit = ctx * 8 + (i & 7);
    if (test_and_set_bit(bit, &w.bits)) r.errors++;
    change_bit(bit, &w.bits);
    if (test_bit(bit, &w.bits)) r.errors++;
    set_bit(bit, &w.bits);
    if (!test_and_clear_bit(bit, &w.bits)) r.errors++;
    clear_bit(bit, &w.bits);

    if (take_lock) {
        while (test_and_set_bit_lock(0, &w.lock)) {
        }
        w.owner = ctx;
        w.locked = w.locked + 1;
        if (w.owner != ctx) r.errors++;
        clear_bit_unlock(0, &w.lock);
    }
}

void tp1_hammer(void*) {
    while (!go) {
    }
    for (u32 i = 0; i < ITER; i++) hammer_once(CTX_TP1, i, true);
}

void irq_hammer(void*) { hammer_once(CTX_IRQ, irq_round++, false); }

// Every counter saw exactly `rounds` updates, and the add results were
// 3, 6, ..., 3 * rounds, each handed to exactly one context.
void check_totals(ktest* t, u32 rounds) {
    KT_EXPECT_EQ(t, atomic_read(&w.counter), static_cast<int>(rounds));
    KT_EXPECT_EQ(t, atomic_read(&w.added), static_cast<int>(3 * rounds));
    KT_EXPECT_EQ(t, w.cas, static_cast<int>(rounds));
    KT_EXPECT_EQ(t, w.bits, 0ul);
    u32 sum = 0;
    for (auto& r : results) {
        sum += r.returned_sum;
        KT_EXPECT_EQ(t, r.errors, 0u);
    }
    KT_EXPECT_EQ(t, sum, 3 * rounds * (rounds + 1) / 2);
}

struct llsc_override {
    u64 saved = boot_cpu_data().options;
    explicit llsc_override(bool llsc) {
        boot_cpu_data().options = llsc ? (saved | CPU_OPT_LLSC) : (saved & ~CPU_OPT_LLSC);
    }
    ~llsc_override() { boot_cpu_data().options = saved; }
};

}  // namespace

KTEST_SUITE(atomics_two_threads) {
    KT_ASSERT(t, kernel_uses_llsc());
    reset_words();
    second_thread tp1;
    KT_ASSERT(t, tp1.start(tp1_hammer, nullptr, tp1_stack, sizeof(tp1_stack)));
    u32 t0 = read_c0_count();
    while (tp1.job().state == TP1_IDLE && read_c0_count() - t0 < 10000000) {
    }
    KT_ASSERT(t, tp1.job().state == TP1_RUNNING);
    go = 1;
    for (u32 i = 0; i < ITER; i++) hammer_once(CTX_TP0, i, true);

    u32 state = tp1.wait(100000000);
    if (!KT_EXPECT_EQ(t, state, static_cast<u32>(TP1_DONE)))
        pr_err("atomics_two_threads: TP1 cause %08x epc %08x bad address %08x\n", tp1.job().cause, tp1.job().epc,
               tp1.job().badvaddr);
    check_totals(t, 2 * ITER);
    KT_EXPECT_EQ(t, w.locked, 2 * ITER);
    KT_EXPECT_EQ(t, w.lock, 0ul);
    // The two really ran at once: each saw the other's adds between its own.
    KT_EXPECT(t, results[CTX_TP0].interleaved > 0 && results[CTX_TP1].interleaved > 0);
}

KTEST_SUITE(atomics_against_interrupts) {
    // The forms switch for the whole kernel: the second CPU, whose atomics
    // would switch with them, stays offline throughout.
    second_cpu_offline quiet;
    for (bool llsc : values<bool>(true, false)) {
        llsc_override form(llsc);
        reset_words();
        u32 irqs;
        {
            timer_irq_scope irq(irq_hammer, nullptr, 250, 250);
            for (u32 i = 0; i < ITER; i++) hammer_once(CTX_TP0, i, false);
            irqs = irq.count();
        }
        KT_EXPECT(t, irqs >= 100);
        KT_EXPECT_EQ(t, irqs, irq_round);
        check_totals(t, ITER + irqs);
        KT_EXPECT(t, results[CTX_TP0].interleaved > 0);
    }

    // The counts above can fail: the same interrupts land inside a plain
    // read-modify-write and lose updates.
    racy = 0;
    u32 irqs;
    {
        timer_irq_scope irq([](void*) { racy = racy + 1; }, nullptr, 250, 250);
        for (u32 i = 0; i < 20000; i++) racy = racy + 1;
        irqs = irq.count();
    }
    KT_EXPECT(t, irqs >= 100);
    KT_EXPECT(t, racy < 20000 + irqs);
}
