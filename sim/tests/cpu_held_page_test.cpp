// A translated block keeps the page-cache lookup of an access for a later
// access of the same kind through the same base register. A load's lookup
// must not serve a store: not the next one through that register, nor one
// after a store that took the slow path (a page holding code), nor one after
// an SC without a link, which skips its lookup. Each store here patches a
// routine that runs next, so a store that bypassed the slow path leaves
// stale decoded code; the translator must leave what the reference
// interpreter leaves.
#include "cpu_harness.h"

namespace sim::test {
namespace {

const char kProgram[] = R"(
        la $a3, patched1
        la $s2, patched2
        la $s5, patched3
        li $s1, 64
loop:
        # a later load through $a3 keeps this load's lookup
        lw $t5, 4($a3)
        addiu $t5, $t5, 1
        sw $t5, 4($a3)
        lw $t9, 8($a3)
        # the store beside the code (a line never decoded) takes the slow path
        lw $t6, 4($s2)
        sw $zero, 64($s2)
        addiu $t6, $t6, 1
        sw $t6, 4($s2)
        lw $t9, 8($s2)
        # the SC has no link: it stores nothing and skips its lookup
        lw $t7, 4($s5)
        lw $t9, 8($s5)
        sc $t8, 0($s5)
        addiu $t7, $t7, 1
        sw $t7, 4($s5)
        jal patched1
        nop
        jal patched2
        nop
        jal patched3
        nop
        addiu $s1, $s1, -1
        bnez $s1, loop
        nop
        exit 0
tp1_main:                       # never released
        b tp1_main
        nop
        .align 12
patched1:
        jr $ra
        addiu $v1, $v1, 1
        .align 12
patched2:
        jr $ra
        addiu $s3, $s3, 1
        .align 12
patched3:
        jr $ra
        addiu $s6, $s6, 1
)";

class HeldPageTest : public MachineTest {};

TEST_F(HeldPageTest, StoresAfterSlowOrSkippedLookupsMatchTheReferenceInterpreter) {
    const BothThreads a = run_both(kProgram, false, 1);
    ASSERT_EQ(a.status, 0);
    // Round k adds 1 + k.
    ASSERT_EQ(a.gpr[0][v1], 64u + 64u * 65u / 2u);
    ASSERT_EQ(a.gpr[0][s3], 64u + 64u * 65u / 2u);
    ASSERT_EQ(a.gpr[0][s6], 64u + 64u * 65u / 2u);
    expect_same(run_both(kProgram, true, 1), a);
}

}  // namespace
}  // namespace sim::test
