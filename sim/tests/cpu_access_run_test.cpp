// A run of loads or stores of one size through one base register (a fill or
// a copy unrolled) is tested once as a whole in translated code. Where the
// whole test fails the accesses must still go as the reference interpreter
// takes them: a run that crosses into the next page, one whose base is
// unaligned (an address error at each access, in order), stores while the
// other thread holds a link on one of the words, and a load that replaces
// the base register in the middle of a run. Bytes and halfwords keep their
// sign or zero extension.
#include "cpu_harness.h"

namespace sim::test {
namespace {

const std::string kProgram = std::string(kRecordAndSkip) + kEntryLoMacro + R"(
        # 0x00400000 -> 0x00500000 and 0x00401000 -> 0x00700000 (global,
        # index 0): a run across the two pages stores to both
        li $t0, 0x80500000
        entrylo $t0
        ori $t0, $t0, 1
        mtc0 $t0, $2
        li $t0, 0x80700000
        entrylo $t0
        ori $t0, $t0, 1
        mtc0 $t0, $3
        li $t2, 0x00400000
        mtc0 $t2, $10
        mtc0 $zero, $0
        tlbwi
        li $s1, 6
        # the pointer the run of loads below follows
        li $t0, 0x80402000
        li $t1, 0x80403000
        sw $t1, 8($t0)
        li $t2, 0x1234
        sw $t2, 4($t1)
round:
        # 16 words, 32 bytes of them in the next page
        li $a0, 0x00400FE0
        sll $a1, $s1, 8
        sw $a1, 0($a0)
        sw $a1, 4($a0)
        sw $a1, 8($a0)
        sw $a1, 12($a0)
        sw $a1, 16($a0)
        sw $a1, 20($a0)
        sw $a1, 24($a0)
        sw $a1, 28($a0)
        sw $s1, 32($a0)
        sw $s1, 36($a0)
        sw $s1, 40($a0)
        sw $s1, 44($a0)
        sw $s1, 48($a0)
        sw $s1, 52($a0)
        sw $s1, 56($a0)
        sw $s1, 60($a0)
        li $a0, 0x80500FE0
        lw $t0, 28($a0)
        li $a0, 0x80700000
        lw $t1, 0($a0)
        lw $t2, 28($a0)
        addu $s0, $s0, $t0
        addu $s0, $s0, $t1
        addu $s0, $s0, $t2
        # the third load replaces the base: the others after it follow it
        li $a2, 0x80402000
        lw $t0, 0($a2)
        lw $t1, 4($a2)
        lw $a2, 8($a2)
        lw $t3, 4($a2)
        lw $t4, 8($a2)
        lw $t5, 12($a2)
        addu $s2, $s2, $t3
        addu $s2, $s2, $a2
        # halfwords and bytes, signed and not
        li $a3, 0x80404000
        li $t4, -2
        sh $t4, 0($a3)
        sh $s1, 2($a3)
        sh $t4, 4($a3)
        lh $t5, 0($a3)
        lhu $t6, 4($a3)
        lh $t7, 2($a3)
        sb $t4, 8($a3)
        sb $s1, 9($a3)
        sb $t4, 10($a3)
        lb $t8, 8($a3)
        lbu $t9, 10($a3)
        lb $v0, 9($a3)
        addu $v1, $v1, $t5
        addu $v1, $v1, $t6
        addu $v1, $v1, $t7
        addu $v1, $v1, $t8
        addu $v1, $v1, $t9
        addu $v1, $v1, $v0
        # unaligned base, its page in the page caches: each access
        # faults, the handler goes on after it
        li $a1, 0x80405000
        lw $t0, 0($a1)
        sw $t0, 0($a1)
        li $a1, 0x80405002
        lw $t0, 0($a1)
        lw $t1, 4($a1)
        lw $t2, 8($a1)
        sw $t0, 12($a1)
        sw $t0, 16($a1)
        sw $t0, 20($a1)
        li $a3, 0x80406000
        jal store_run
        nop
        addiu $s1, $s1, -1
        bnez $s1, round
        nop
        # the other thread links a word the run stores to
        release_tp1
        wait_for linked
        li $a3, 0x80406000
        jal store_run
        nop
        signal stored
        wait_for done
        exit 0
store_run:
        sw $s1, 0($a3)
        sw $s1, 4($a3)
        sw $s1, 8($a3)
        jr $ra
        nop
tp1_main:
        li $t5, 0x80406004
        ll $t6, 0($t5)
        signal linked
        wait_for stored
        addiu $t6, $t6, 1
        sc $t6, 0($t5)
        move $s0, $t6
        signal done
1:      b 1b
        nop
        .data
        .align 4
linked: .word 0
stored: .word 0
done:   .word 0
)";

class AccessRunTest : public MachineTest {};

// (Without the cache model, whose accesses each test its own tags.)
TEST_F(AccessRunTest, RunsTheirWholeTestRefusesGoAsTheReferenceInterpreter) {
    const BothThreads a = run_both(kProgram, false, 1);
    ASSERT_EQ(a.status, 0);
    // Round k (6 down to 1) reads back k * 256 twice and k once.
    EXPECT_EQ(a.gpr[0][s0], 21u * 256u + 2u * 21u);
    // 0x1234 and the pointer, each round.
    EXPECT_EQ(a.gpr[0][s2], 6u * (0x1234u + 0x80403000u));
    // -2 twice sign-extended, 0xFFFE and 0xFE zero-extended, k twice.
    EXPECT_EQ(a.gpr[0][v1], 6u * (uint32_t(-4) + 0xFFFEu + 0xFEu) + 2u * 21u);
    // Six address errors a round, the last at the last unaligned store.
    EXPECT_EQ(a.gpr[0][s4], 36u);
    EXPECT_EQ(exc_code(a.gpr[0][s5]), uint32_t(exc::AdES));
    // The store broke the other thread's link: its SC failed.
    EXPECT_EQ(a.gpr[1][s0], 0u);
    for (uint64_t seed : {1, 7})
        expect_same(run_both(kProgram, true, seed), seed == 1 ? a : run_both(kProgram, false, seed));
}

}  // namespace
}  // namespace sim::test
