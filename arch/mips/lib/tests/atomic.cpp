// Atomic counters, bit operations and interrupt masking, each run with the
// load-linked/store-conditional form and with the interrupt-disabling
// fallback (chosen by the boot CPU's capability flag, forced here).
#include <asm/atomic.h>
#include <asm/bitops.h>
#include <asm/cpu-info.h>
#include <asm/irqflags.h>
#include <ulvek/ktest.h>
#include <ulvek/ktest_values.h>

namespace {

// Runs body once with each form, restoring the real capability after.
template <typename F>
void with_each_form(F body) {
    u64 saved = boot_cpu_data().options;
    for (bool llsc : values<bool>(true, false)) {
        boot_cpu_data().options = llsc ? (saved | CPU_OPT_LLSC) : (saved & ~CPU_OPT_LLSC);
        body(llsc);
    }
    boot_cpu_data().options = saved;
}

constexpr u32 ST0_LOW5 = 0x1f;
constexpr u32 IE = ST0_IE;

}  // namespace

KTEST_SUITE(bit_operations) {
    with_each_form([t](bool llsc) {
        KT_EXPECT_EQ(t, kernel_uses_llsc(), llsc);
        unsigned long w[3] = {0, 0, 0};

        KT_EXPECT_EQ(t, test_and_set_bit(37, w), 0);
        KT_EXPECT_EQ(t, w[1], 1ul << 5);
        KT_EXPECT_EQ(t, test_and_set_bit(37, w), 1);
        KT_EXPECT_EQ(t, test_and_set_bit_lock(63, w), 0);
        KT_EXPECT_EQ(t, w[1], (1ul << 5) | (1ul << 31));

        set_bit(0, w);
        set_bit(31, w);
        set_bit(64, w);
        KT_EXPECT_EQ(t, w[0], 0x80000001ul);
        KT_EXPECT_EQ(t, w[2], 1ul);
        clear_bit(31, w);
        change_bit(1, w);
        change_bit(0, w);
        KT_EXPECT_EQ(t, w[0], 2ul);

        KT_EXPECT_EQ(t, test_and_clear_bit(1, w), 1);
        KT_EXPECT_EQ(t, test_and_clear_bit(1, w), 0);
        KT_EXPECT_EQ(t, test_and_change_bit(95, w), 0);
        KT_EXPECT_EQ(t, test_and_change_bit(95, w), 1);
        KT_EXPECT_EQ(t, w[2], 1ul);
        clear_bit_unlock(63, w);
        KT_EXPECT_EQ(t, w[1], 1ul << 5);
        KT_EXPECT(t, test_bit(37, w) && !test_bit(36, w) && test_bit(64, w));
    });

    // The out-of-line routines themselves, as modules would call them.
    unsigned long w[2] = {0, 0};
    KT_EXPECT_EQ(t, __mips_test_and_set_bit(37, w), 0);
    KT_EXPECT_EQ(t, w[1], 1ul << 5);
    __mips_set_bit(32, w);
    __mips_change_bit(33, w);
    __mips_clear_bit(37, w);
    KT_EXPECT_EQ(t, w[1], 3ul);
    KT_EXPECT_EQ(t, __mips_test_and_clear_bit(32, w), 1);
    KT_EXPECT_EQ(t, __mips_test_and_change_bit(0, w), 0);
    KT_EXPECT_EQ(t, __mips_test_and_set_bit_lock(0, w), 1);
    KT_EXPECT_EQ(t, w[0], 1ul);
}

KTEST_SUITE(atomic_counters) {
    with_each_form([t](bool) {
        atomic_t v = ATOMIC_INIT(5);
        atomic_add(3, &v);
        atomic_sub(10, &v);
        KT_EXPECT_EQ(t, atomic_read(&v), -2);
        KT_EXPECT_EQ(t, atomic_add_return(2, &v), 0);
        KT_EXPECT(t, atomic_inc_and_test(&v) == false);
        KT_EXPECT(t, atomic_dec_and_test(&v));
        KT_EXPECT_EQ(t, atomic_fetch_or(0x30, &v), 0);
        KT_EXPECT_EQ(t, atomic_fetch_and(0x21, &v), 0x30);
        KT_EXPECT_EQ(t, atomic_fetch_xor(0x3, &v), 0x20);
        KT_EXPECT_EQ(t, atomic_xchg(&v, 7), 0x23);
        KT_EXPECT_EQ(t, atomic_cmpxchg(&v, 6, 9), 7);
        KT_EXPECT_EQ(t, atomic_cmpxchg(&v, 7, 9), 7);
        KT_EXPECT_EQ(t, atomic_read(&v), 9);
        KT_EXPECT(t, !atomic_add_unless(&v, 1, 9));
        KT_EXPECT(t, atomic_add_unless(&v, 1, 0));
        KT_EXPECT_EQ(t, atomic_read(&v), 10);
        atomic_set(&v, 0);
        KT_EXPECT(t, !atomic_inc_not_zero(&v));
        KT_EXPECT_EQ(t, atomic_dec_if_positive(&v), -1);
        KT_EXPECT_EQ(t, atomic_read(&v), 0);
        atomic_set(&v, 0x7fffffff);
        KT_EXPECT_EQ(t, atomic_inc_return(&v), static_cast<int>(0x80000000u));
        KT_EXPECT(t, atomic_add_negative(0, &v));

        void* p = nullptr;
        int x = 0;
        KT_EXPECT(t, xchg(&p, static_cast<void*>(&x)) == nullptr);
        KT_EXPECT(t, cmpxchg(&p, &x, nullptr) == &x && p == nullptr);
    });
}

// Interrupt masking with the interrupt lines themselves masked, so that
// setting IE takes no interrupt while the suite looks at Status.
KTEST_SUITE(interrupt_masking) {
    u32 outer = arch_local_irq_save();
    u32 status = read_c0_status();
    KT_EXPECT_EQ(t, status & ST0_LOW5, 0u);
    write_c0_status(status & ~ST0_IM);

    arch_local_irq_enable();
    KT_EXPECT_EQ(t, read_c0_status() & ST0_LOW5, IE);
    u32 before = read_c0_status();
    u32 flags = arch_local_irq_save();
    KT_EXPECT_EQ(t, flags, before);  // the whole old Status
    KT_EXPECT_EQ(t, read_c0_status() & ST0_LOW5, 0u);

    // Nested: the inner restore leaves them off until the outer one.
    u32 inner = arch_local_irq_save();
    KT_EXPECT(t, arch_irqs_disabled_flags(inner));
    arch_local_irq_restore(inner);
    KT_EXPECT(t, irqs_disabled());
    arch_local_irq_restore(flags);
    KT_EXPECT_EQ(t, read_c0_status() & ST0_LOW5, IE);

    // Flags with IE clear keep them off even if enabled in between; the
    // other low bits of the flags never come back.
    arch_local_irq_disable();
    KT_EXPECT(t, irqs_disabled());
    u32 off = arch_local_irq_save();
    arch_local_irq_enable();
    arch_local_irq_restore(off | 0x1e);
    KT_EXPECT_EQ(t, read_c0_status() & ST0_LOW5, 0u);
    __arch_local_irq_restore(ST0_IE | 0x1e);
    KT_EXPECT_EQ(t, read_c0_status() & ST0_LOW5, IE);

    arch_local_irq_disable();
    write_c0_status((read_c0_status() & ~ST0_IM) | (status & ST0_IM));
    arch_local_irq_restore(outer);
}
