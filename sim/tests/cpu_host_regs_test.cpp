// Translated code takes a guest register it has just written from the host
// register that holds it rather than reading the Cpu's copy back. A place
// another way reaches (a load's slow path resuming, a conditional move not
// taken) holds something else in that host register: the op after it must
// read the register's own value.
#include "cpu_harness.h"

namespace sim::test {
namespace {

const char kProgram[] = R"(
        # word k of each of 48 fresh pages holds k + 1
        li $a0, 0x80400000
        li $t0, 1
        li $t1, 49
fill:
        sw $t0, 0($a0)
        addiu $t0, $t0, 1
        bne $t0, $t1, fill
        addiu $a0, $a0, 4096
        li $a0, 0x80400000
        li $s1, 48
loop:
        # the load's page is not in the page cache yet: it runs in place
        lw $t0, 0($a0)
        addu $s0, $t0, $s0
        # moves on even rounds only; on odd ones $t2 stays 7
        andi $t3, $s1, 1
        li $t2, 7
        movz $t2, $s1, $t3
        addu $s2, $t2, $s2
        # and the other way round
        li $t4, 5
        movn $t4, $s1, $t3
        addu $s3, $t4, $s3
        addiu $s1, $s1, -1
        bnez $s1, loop
        addiu $a0, $a0, 4096
        exit 0
tp1_main:                       # never released
        b tp1_main
        nop
)";

class HostRegsTest : public MachineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(HostRegsTest, PlacesReachedOtherwiseReadTheGuestRegisters) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Stop : CpuConfig::CacheCheck::Off;
    cfg.alias_check = GetParam();
    const BothThreads a = run_both(kProgram, false, 1);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.gpr[0][s0], 48u * 49u / 2u);
    // movz: even rounds 48, 46, ..., 2 add themselves, odd ones 7; movn:
    // odd rounds 47, ..., 1 add themselves, even ones 5.
    EXPECT_EQ(a.gpr[0][s2], 600u + 24u * 7u);
    EXPECT_EQ(a.gpr[0][s3], 576u + 24u * 5u);
    expect_same(run_both(kProgram, true, 1), a);
}

INSTANTIATE_TEST_SUITE_P(Modes, HostRegsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "cache_model" : "plain"; });

}  // namespace
}  // namespace sim::test
