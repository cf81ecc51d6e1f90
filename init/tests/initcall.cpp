// Start-up functions: what one leaves wrong is put back and reported, and
// its result reaches the caller.
#include <asm/irqflags.h>
#include <ulvek/init.h>
#include <ulvek/ktest.h>
#include <ulvek/preempt.h>
#include <ulvek/string.h>

namespace {

constexpr int INITCALL_RESULT = -5;
constexpr u32 LEAKED_COUNT = 3;

int leaves_count_raised() {
    preempt_count_add(LEAKED_COUNT);
    return INITCALL_RESULT;
}

int leaves_interrupts_off() {
    local_irq_disable();
    return 0;
}

int leaves_both() {
    preempt_count_add(LEAKED_COUNT);
    local_irq_disable();
    return 1;
}

}  // namespace

KTEST_SUITE(initcall_state_restored) {
    KT_ASSERT(t, !irqs_disabled());
    const u32 count = preempt_count();
    KT_EXPECT_EQ(t, do_one_initcall(leaves_count_raised), INITCALL_RESULT);
    KT_EXPECT_EQ(t, preempt_count(), count);
    KT_EXPECT_EQ(t, do_one_initcall(leaves_interrupts_off), 0);
    KT_EXPECT(t, !irqs_disabled());
    KT_EXPECT_EQ(t, do_one_initcall(leaves_both), 1);
    KT_EXPECT(t, preempt_count() == count && !irqs_disabled());
}

// "reset_devices" is the kernel's own option: it sets the flag and never
// reaches the first program.
KTEST_SUITE(reset_devices_option) {
    KT_EXPECT_EQ(t, reset_devices, strstr(boot_command_line, "reset_devices") ? 1 : 0);
}
