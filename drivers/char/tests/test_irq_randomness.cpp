// The interrupts' entropy: one interrupt's mix into the CPU's fast pool,
// undone step by step to find what went in.
#include <asm/irqflags.h>
#include <asm/thread_info.h>
#include <ulvek/jiffies.h>
#include <ulvek/ktest.h>
#include <ulvek/random.h>

namespace {

u32 ror(u32 x, unsigned k) { return (x >> k) | (x << (32 - k)); }

// The fast mix run backwards: each step's b and d come back from the
// rotations, then a and c from the additions.
void unmix(u32 w[4]) {
    constexpr unsigned k[4][2] = {{6, 27}, {16, 14}, {6, 27}, {16, 14}};
    u32 a = w[0], b = w[1], c = w[2], d = w[3];
    for (int s = 3; s >= 0; s--) {
        d = ror(d ^ a, k[s][1]);
        b = ror(b ^ c, k[s][0]);
        c -= d;
        a -= b;
    }
    w[0] = a;
    w[1] = b;
    w[2] = c;
    w[3] = d;
}

// Out of line, so that the interrupt's mix sees a return address in here.
[[gnu::noinline]] void one_interrupt() {
    add_interrupt_randomness(77, 0);
    asm volatile("");
}

}  // namespace

// Outside an interrupt there is no frame: the second word takes jiffies,
// the third the caller's return address, the fourth only the mix; the
// count goes up by one (or to 0 if this one spilled the pool).
KTEST_SUITE(irq_randomness_fast_mix) {
    KT_ASSERT(t, current_thread_info()->irq_regs == nullptr);
    unsigned long flags = arch_local_irq_save();
    u32 before[4], after[4];
    unsigned count_before, count_after;
    irq_fast_pool_for_tests(before, &count_before);
    const unsigned long j0 = jiffies;
    one_interrupt();
    const unsigned long j1 = jiffies;
    irq_fast_pool_for_tests(after, &count_after);
    arch_local_irq_restore(flags);

    unmix(after);
    KT_EXPECT_EQ(t, after[3], before[3]);
    const u32 now = after[1] ^ before[1];
    KT_EXPECT(t, now - static_cast<u32>(j0) <= static_cast<u32>(j1 - j0));
    const unsigned long pc = after[2] ^ before[2];
    const unsigned long fn = reinterpret_cast<unsigned long>(&one_interrupt);
    KT_EXPECT(t, pc > fn && pc < fn + 64);
    KT_EXPECT(t, count_after == ((count_before + 1) & 0xff) || count_after == 0);
}
