// Compare writes inside translated blocks. Each thread arms its timer a
// few instructions ahead and counts down meanwhile (the first thread alone
// for the most part, in batches longer than the wait); the interrupt, taken
// where Count meets Compare, acknowledges with Compare's own value, as the
// kernel's tick does. The write must lower the line and move the timer's
// event, and the batch must end where that event falls, so that the
// interrupt comes at the same instruction as under the reference
// interpreter, whatever the interleaving of the threads.
#include "cpu_harness.h"

namespace sim::test {
namespace {

const char kCompareWrites[] = R"(
        .macro handler
        mfc0 $k0, $13
        andi $k0, $k0, 0x7C
        bnez $k0, 9f
        nop
        mfc0 $k1, $14
        addu $s5, $s5, $k1
        addiu $s6, $s6, 1
        mfc0 $k0, $11
        mtc0 $k0, $11           # acknowledged with its own value
        eret
9:      exit 0x99
        .endm
        .section .v_general,"ax"
        handler
        .section .v_reloc_general,"ax"   # the second thread's
        handler
        .text
        release_tp1
        li $s1, 40
        jal timer
        nop
        wait_for done
        exit 0
tp1_main:
        li $s1, 10
        jal timer
        nop
        signal done
        # the first thread alone from here: batches of a whole quantum
1:      wait
        b 1b
        nop
timer:  li $t0, 0x10008001      # CU0, IM7, IE
        mtc0 $t0, $12
1:      mfc0 $t0, $9
        addu $t0, $t0, $s1      # the match 2 * (s1 + 64) cycles on
        addiu $t0, $t0, 64
        mtc0 $t0, $11
        li $t2, 100
2:      addiu $t2, $t2, -1
        addu $t8, $t8, $t2
        bnez $t2, 2b
        nop
        addiu $s1, $s1, -1
        bnez $s1, 1b
        nop
        jr $ra
        nop
        .data
done:   .word 0
)";

class CompareWriteTest : public MachineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(CompareWriteTest, TranslatedWritesMatchTheReferenceInterpreter) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Stop : CpuConfig::CacheCheck::Off;
    for (uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const BothThreads a = run_both(kCompareWrites, false, seed);
        ASSERT_EQ(a.status, 0);
        // One interrupt an arming on each thread, none from the acknowledge.
        ASSERT_EQ(a.gpr[0][s6], 40u);
        ASSERT_EQ(a.gpr[1][s6], 10u);
        expect_same(run_both(kCompareWrites, true, seed), a);
        EXPECT_GT(m->code_cache()->jit()->translated(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CompareWriteTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "cache_model" : "plain"; });

}  // namespace
}  // namespace sim::test
