// Translated code takes a guest register it has just written from the host
// register that holds it rather than reading the Cpu's copy back. A place
// another way reaches (a load's slow path resuming, a conditional move not
// taken) holds something else in that host register: the op after it must
// read the register's own value. Divisions and traps run in translated
// code too: by zero, the one quotient that overflows, traps taken and not;
// so do cache ops on the unmapped segments (a mapped address still
// translates, and faults).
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

class TranslatedOpsTest : public MachineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(TranslatedOpsTest, PlacesReachedOtherwiseReadTheGuestRegisters) {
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

// The end of a program whose TP1 is never released, and its data.
const char kExitWithData[] = R"(
        exit 0
tp1_main:                       # never released
        b tp1_main
        nop
        .data
        .align 4
)";

// Pairs (dividend, divisor); each round divides both ways, sums LO and HI
// into s0 and s2 (HI and LO stay from the round before when the divisor is
// 0), then traps on equal operands: teq and tne take s4's count of
// exceptions (kRecordAndSkip) up by one a round between them.
const char kDivide[] = R"(
        la $s1, pairs
        li $t8, 8
        mthi $zero
        mtlo $zero
loop:
        lw $t0, 0($s1)
        lw $t1, 4($s1)
        div $zero, $t0, $t1
        mflo $t2
        mfhi $t3
        addu $s0, $s0, $t2
        addu $s2, $s2, $t3
        divu $zero, $t0, $t1
        mflo $t2
        mfhi $t3
        addu $s0, $s0, $t2
        addu $s2, $s2, $t3
        teq $t0, $t1
        tne $t0, $t0
        tne $t0, $t1
        tge $t1, $zero
        addiu $t8, $t8, -1
        bnez $t8, loop
        addiu $s1, $s1, 8
)";
const char kPairs[] = R"(
pairs:  .word 100, 7, -100, 7, 0x80000000, -1, 5, 0, -7, -2, 9, 9, 0xFFFFFFFF, 16, 0, 3
)";

TEST_P(TranslatedOpsTest, DivisionsAndTrapsAsTheReferenceInterpreter) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Stop : CpuConfig::CacheCheck::Off;
    cfg.alias_check = GetParam();
    const std::string program = std::string(kRecordAndSkip) + kDivide + kExitWithData + kPairs;
    const BothThreads a = run_both(program, false, 1);
    ASSERT_EQ(a.status, 0);
    // LO and HI, signed then unsigned, by pair: 14 2 14 2 | -14 -2 613566742 2
    // | INT_MIN 0 0 INT_MIN | kept: 0 INT_MIN 0 INT_MIN | 3 -1 0 -7 | 1 0 1 0
    // | 0 -1 268435455 15 | 0 0 0 0.
    EXPECT_EQ(a.gpr[0][s0], uint32_t(14 + 14 - 14 + 613566742 + 3 + 1 + 1 + 268435455) + 0x80000000u);
    EXPECT_EQ(a.gpr[0][s2], uint32_t(2 + 2 - 2 + 2 - 1 - 7 - 1 + 15) + 0x80000000u);
    // tne of unequal operands in 7 rounds, teq of equal ones in 1, tge of a
    // divisor >= 0 in 6.
    EXPECT_EQ(a.gpr[0][s4], 7u + 1u + 6u);
    expect_same(run_both(program, true, 1), a);
}

// TLB entry 0 matches VA 0-0x1FFF, invalid: a hit op there takes TLBL
// (kRecordAndSkip counts it in s4); on kseg0 and kseg1 nothing happens.
const char kCacheOps[] = R"(
        mtc0 $zero, $2
        mtc0 $zero, $3
        mtc0 $zero, $5
        mtc0 $zero, $10
        mtc0 $zero, $0
        tlbwi
        li $a0, 0x80002000
        li $a1, 0xA0002000
        li $t8, 8
loop:
        cache 0x15, 0($a0)
        cache 0x15, 64($a1)
        cache 0x15, 0x10($zero)
        cache 0x01, 0($zero)
        addiu $t8, $t8, -1
        bnez $t8, loop
        addiu $s0, $s0, 1
        exit 0
tp1_main:                       # never released
        b tp1_main
        nop
)";

TEST_P(TranslatedOpsTest, CacheOpsTranslateTheirAddressAsTheReferenceInterpreter) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Report : CpuConfig::CacheCheck::Off;
    const std::string program = std::string(kRecordAndSkip) + kCacheOps;
    const BothThreads a = run_both(program, false, 1);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.gpr[0][s0], 8u);
    EXPECT_EQ(a.gpr[0][s4], 8u);  // the mapped hit op only
    EXPECT_EQ(exc_code(a.gpr[0][s5]), uint32_t(exc::TLBL));
    EXPECT_EQ(a.gpr[0][s7], 0x10u);
    expect_same(run_both(program, true, 1), a);
}

// Registers a link or a store-conditional writes, read again in the same
// block: the call's delay slot reads its return address, the branch after a
// store-conditional its result (0 without the link, 1 with it).
const char kLinks[] = R"(
        li $a1, 0x80400000
        la $t8, sub2
        li $s1, 8
loop:
        addiu $t5, $s1, 3
        sc $t5, 0($a1)
        addu $s0, $s0, $t5
        addu $s0, $s0, $t5
        ll $t6, 0($a1)
        addiu $t6, $t6, 2
        sc $t6, 0($a1)
        addu $s2, $s2, $t6
        addu $s2, $s2, $t6
        b calls
        nop
calls:
        jal sub
        addu $s3, $s3, $ra
back:
        jal sub
        addu $s3, $s3, $ra
back2:
        jalr $t9, $t8
        addu $s4, $s4, $t9
back3:
        jalr $t9, $t8
        addu $s4, $s4, $t9
back4:
        addiu $s1, $s1, -1
        bnez $s1, loop
        nop
        # s3 = 8 * (back + back2), s4 = 8 * (back3 + back4)
        la $t0, back
        la $t1, back2
        addu $t0, $t0, $t1
        sll $t0, $t0, 3
        subu $s3, $s3, $t0
        la $t0, back3
        la $t1, back4
        addu $t0, $t0, $t1
        sll $t0, $t0, 3
        subu $s4, $s4, $t0
        exit 0
sub:    jr $ra
        nop
sub2:   jr $t9
        nop
tp1_main:                       # never released
        b tp1_main
        nop
)";

TEST_P(TranslatedOpsTest, LinksAndStoreConditionalsReadBackInTheirBlock) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Stop : CpuConfig::CacheCheck::Off;
    cfg.alias_check = GetParam();
    const BothThreads a = run_both(kLinks, false, 1);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.gpr[0][s0], 0u);
    EXPECT_EQ(a.gpr[0][s2], 16u);
    EXPECT_EQ(a.gpr[0][s3], 0u);
    EXPECT_EQ(a.gpr[0][s4], 0u);
    expect_same(run_both(kLinks, true, 1), a);
}

// Branches that link (bal, PIC code's calls) link whether taken or not,
// and the delay slot sees the new $ra. Each sum less what it should be is
// 0; sub counts its calls in s5.
const char kLinkingBranches[] = R"(
        li $s1, 8
loop:
        bal sub
        addu $s0, $s0, $ra
back1:
        li $t0, 1
        bltzal $t0, sub
        addu $s2, $s2, $ra
back2:
        li $t1, -1
        bgezal $t1, sub
        addu $s3, $s3, $ra
back3:
        bltzal $t1, sub
        addu $s3, $s3, $ra
back4:
        addiu $s1, $s1, -1
        bnez $s1, loop
        nop
        la $t0, back1
        sll $t0, $t0, 3
        subu $s0, $s0, $t0
        la $t0, back2
        sll $t0, $t0, 3
        subu $s2, $s2, $t0
        la $t0, back3
        la $t1, back4
        addu $t0, $t0, $t1
        sll $t0, $t0, 3
        subu $s3, $s3, $t0
        exit 0
sub:    jr $ra
        addiu $s5, $s5, 1
tp1_main:                       # never released
        b tp1_main
        nop
)";

TEST_P(TranslatedOpsTest, LinkingBranchesLinkTakenOrNot) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Stop : CpuConfig::CacheCheck::Off;
    cfg.alias_check = GetParam();
    const BothThreads a = run_both(kLinkingBranches, false, 1);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.gpr[0][s0], 0u);
    EXPECT_EQ(a.gpr[0][s2], 0u);
    EXPECT_EQ(a.gpr[0][s3], 0u);
    EXPECT_EQ(a.gpr[0][s5], 8u * 2u);  // bal and the taken bltzal
    expect_same(run_both(kLinkingBranches, true, 1), a);
}

// Kernel loads through one base register from the unmapped window's RAM,
// its alias past the installed RAM, kseg1 and a mapped page of the same
// RAM, and unaligned: translated, the first go straight to RAM and the
// others take the page cache (or fault) as the reference interpreter's do;
// a load straight to RAM follows the first of them, also after it ran in
// place (the mapped page, out of the page cache at every round).
// The word at physical 0x400000 is 0x11223344; kRecordAndSkip counts the
// faults in s4.
const char kKernelLoads[] = R"(
        li $t0, 0x80400000
        entrylo $t0
        mtc0 $t0, $2
        mtc0 $zero, $3
        mtc0 $zero, $5
        li $t0, 0xC0000000
        mtc0 $t0, $10
        mtc0 $zero, $0
        tlbwi
        li $a0, 0x80400000
        li $t0, 0x11223344
        sw $t0, 0($a0)
        move $a2, $zero
        li $t8, 8
round:
        tlbwi                   # the mapped page leaves the page cache
        la $s1, addrs
        li $t9, 5
next:
        lw $a0, 0($s1)
        lw $t0, 0($a0)
        lw $t6, 0($s1)
        lbu $t1, 1($a0)
        lh $t2, 2($a0)
        addu $s0, $s0, $t0
        addu $s2, $s2, $t1
        addu $a2, $a2, $t2
        addu $t7, $t7, $t6
        addiu $t9, $t9, -1
        bnez $t9, next
        addiu $s1, $s1, 4
        addiu $t8, $t8, -1
        bnez $t8, round
        nop
)";
const char kAddrs[] = R"(
addrs:  .word 0x80400000, 0x84400000, 0xA0400000, 0xC0000000, 0x80400001
)";

TEST_P(TranslatedOpsTest, KernelLoadsOutsideTheUnmappedRamAsTheReferenceInterpreter) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Report : CpuConfig::CacheCheck::Off;
    cfg.dram0_mb = 64;  // 0x84400000 is 0x80400000 again
    const std::string program = std::string(kRecordAndSkip) + kEntryLoMacro + kKernelLoads + kExitWithData + kAddrs;
    const BothThreads a = run_both(program, false, 1);
    ASSERT_EQ(a.status, 0);
    // Each round: the word, byte 1 and half 1 from four addresses; from the
    // unaligned one byte 2, the word and half faulting (and kept).
    EXPECT_EQ(a.gpr[0][s0], 8u * 5u * 0x11223344u);
    EXPECT_EQ(a.gpr[0][s2], 8u * (4u * 0x33u + 0x22u));
    EXPECT_EQ(a.gpr[0][a2], 8u * 5u * 0x1122u);
    EXPECT_EQ(a.gpr[0][s4], 16u);
    EXPECT_EQ(a.gpr[0][t7], 8u * (0x80400000u + 0x84400000u + 0xA0400000u + 0xC0000000u + 0x80400001u));
    expect_same(run_both(program, true, 1), a);
}

// Kernel loads from 0xA0100000, every other round through the XKS01 window
// (physical 0x20100000, the RAM past the registers) and otherwise through
// kseg1 (physical 0x100000), which hold different words: translated, the
// window's loads take the second RAM's data straight from its host pages,
// an unaligned one still faults (kRecordAndSkip counts it in s4).
const char kWindowLoads[] = R"(
        li $t6, 0x1200
        li $a0, 0xA0100000
        mtc0 $t6, $22, 3
        li $t0, 0x11223344
        sw $t0, 0($a0)
        li $t0, 0x8899AABB
        sw $t0, 8($a0)
        mtc0 $zero, $22, 3
        li $t0, 0x55667788
        sw $t0, 0($a0)
        li $t0, 0xCCDDEEFF
        sw $t0, 8($a0)
        li $s1, 40
round:
        andi $t1, $s1, 1
        beqz $t1, 1f
        nop
        mtc0 $t6, $22, 3
1:      lw $t2, 0($a0)
        lh $t3, 10($a0)
        lbu $t4, 9($a0)
        lw $t5, 2($a0)
        addu $s0, $s0, $t2
        addu $s0, $s0, $t3
        addu $s2, $s2, $t4
        mtc0 $zero, $22, 3
        addiu $s1, $s1, -1
        bnez $s1, round
        nop
)";

TEST_P(TranslatedOpsTest, KernelLoadsThroughTheWideWindowAsTheReferenceInterpreter) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Report : CpuConfig::CacheCheck::Off;
    cfg.dram0_mb = 512;
    const std::string program = std::string(kRecordAndSkip) + kWindowLoads + kExitWithData;
    const BothThreads a = run_both(program, false, 1);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.gpr[0][s2], 20u * 0xAAu + 20u * 0xEEu);
    EXPECT_EQ(a.gpr[0][s0], 20u * (0x11223344u + 0xFFFF8899u) + 20u * (0x55667788u + 0xFFFFCCDDu));
    EXPECT_EQ(a.gpr[0][s4], 40u);
    expect_same(run_both(program, true, 1), a);
}

// A loop whose registers stay in host registers all through: ops compute
// in their destination's host register, in place when it is their first
// source, with byte and word immediates, the other source in a host
// register, the same register thrice, or the destination itself (which
// must be read before it is overwritten); shifts and loads too.
const char kInPlace[] = R"(
        li $s1, 300
        li $t0, 0x12345678
        li $t1, 0x0F0F0F0F
        li $t2, 3
        li $t3, 0
        li $s0, 0x80400000
loop:
        addiu $t0, $t0, 0x77
        addiu $t0, $t0, -300
        xori $t0, $t0, 0x8001
        addu $t3, $t3, $t0
        subu $t1, $t1, $t0
        xor $t0, $t0, $t1
        nor $t1, $t1, $t3
        and $t3, $t3, $t1
        or $t2, $t2, $t0
        andi $t2, $t2, 0xF0F3
        addu $t2, $t2, $t2
        subu $t3, $t3, $t2
        nor $t0, $t0, $t0
        sw $t0, 0($s0)          # (rax and rcx no longer known)
        subu $t1, $t2, $t1
        addu $t3, $t0, $t2
        xori $t2, $t3, 0x5A5A
        sll $t0, $t0, 3
        srl $t1, $t3, 5
        sra $t3, $t3, 1
        addu $t2, $zero, $t2
        sw $t0, 4($s0)
        or $t3, $t1, $t3
        lb $t1, 1($s0)
        lhu $t2, 2($s0)
        lbu $t3, 7($s0)
        addu $t1, $t1, $t3
        lh $t0, 4($s0)
        lw $t3, 4($s0)
        addiu $s1, $s1, -1
        bnez $s1, loop
        nop
        exit 0
tp1_main:                       # never released
        b tp1_main
        nop
)";

TEST_P(TranslatedOpsTest, OpsOnTheirOwnSourceAsTheReferenceInterpreter) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Stop : CpuConfig::CacheCheck::Off;
    uint32_t x0 = 0x12345678, x1 = 0x0F0F0F0F, x2 = 3, x3 = 0;
    uint32_t m0 = 0, m1 = 0;  // the words stored at 0x80400000 and 0x80400004
    for (int i = 0; i < 300; ++i) {
        x0 = ((x0 + 0x77 - 300) ^ 0x8001);
        x3 += x0;
        x1 -= x0;
        x0 ^= x1;
        x1 = ~(x1 | x3);
        x3 &= x1;
        x2 |= x0;
        x2 &= 0xF0F3;
        x2 += x2;
        x3 -= x2;
        x0 = ~x0;
        m0 = x0;
        x1 = x2 - x1;
        x3 = x0 + x2;
        x2 = x3 ^ 0x5A5A;
        x0 <<= 3;
        x1 = x3 >> 5;
        x3 = uint32_t(int32_t(x3) >> 1);
        m1 = x0;
        x3 = x1 | x3;
        x1 = uint32_t(int8_t(m0 >> 8));
        x2 = m0 >> 16;
        x3 = m1 >> 24;
        x1 += x3;
        x0 = uint32_t(int16_t(m1));
        x3 = m1;
    }
    const BothThreads a = run_both(kInPlace, false, 1);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.gpr[0][t0], x0);
    EXPECT_EQ(a.gpr[0][t1], x1);
    EXPECT_EQ(a.gpr[0][t2], x2);
    EXPECT_EQ(a.gpr[0][t3], x3);
    expect_same(run_both(kInPlace, true, 1), a);
}

// $zero as an operand: moves through it each way round, a negation,
// branches against it, stores of it in every size beside stored bytes that
// must stay.
const char kZero[] = R"(
        li $s1, 20
        li $a0, 0x80400000
        li $t0, 0x12345678
loop:
        addu $t1, $zero, $t0
        or $t2, $t0, $zero
        xor $t3, $zero, $t0
        subu $t4, $t0, $zero
        subu $t9, $zero, $t0
        addu $s6, $s6, $t9
        addu $s0, $s0, $t1
        addu $s0, $s0, $t2
        addu $s2, $s2, $t3
        addu $s2, $s2, $t4
        sw $t0, 0($a0)
        sb $zero, 1($a0)
        sw $t0, 4($a0)
        sh $zero, 6($a0)
        sw $t0, 8($a0)
        sw $zero, 8($a0)
        lw $t5, 0($a0)
        lw $t6, 4($a0)
        lw $t7, 8($a0)
        addu $s3, $s3, $t5
        addu $s3, $s3, $t6
        beq $t7, $zero, 1f
        addiu $t8, $s1, 3
        addiu $s4, $s4, 1
1:      bne $t5, $zero, 2f
        addu $s5, $s5, $t8
        addiu $s4, $s4, 100
2:      addiu $s1, $s1, -1
        bnez $s1, loop
        nop
        exit 0
tp1_main:                       # never released
        b tp1_main
        nop
)";

TEST_P(TranslatedOpsTest, ZeroOperandsAsTheReferenceInterpreter) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Stop : CpuConfig::CacheCheck::Off;
    const BothThreads a = run_both(kZero, false, 1);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.gpr[0][s0], 40u * 0x12345678u);
    EXPECT_EQ(a.gpr[0][s2], 40u * 0x12345678u);
    EXPECT_EQ(a.gpr[0][s3], 20u * (0x12340078u + 0x5678u));
    EXPECT_EQ(a.gpr[0][s4], 0u);
    EXPECT_EQ(a.gpr[0][s5], 270u);  // the rounds' s1 + 3
    EXPECT_EQ(a.gpr[0][s6], 0u - 20u * 0x12345678u);
    expect_same(run_both(kZero, true, 1), a);
}

// A register written and soon written again keeps its new value in its
// host register only, until then: a run of stores between (one base
// register, plain moves) must store that value, and the run of loads after
// (whose plain moves write their registers out) must still write it out
// where its loads fault. Odd rounds load from the invalid page at 0
// (kRecordAndSkip counts the faults in s4): $t0 keeps its increment there.
const char kDeferredWrites[] = R"(
        mtc0 $zero, $2
        mtc0 $zero, $3
        mtc0 $zero, $5
        mtc0 $zero, $10
        mtc0 $zero, $0
        tlbwi
        li $a0, 0x80400000
        li $t0, 1000
        sw $t0, 0($a0)
        sw $t0, 4($a0)
        sw $t0, 8($a0)
        la $s1, bases
        li $t9, 8
        move $t0, $zero
next:
        lw $a1, 0($s1)
        addiu $t0, $t0, 1
        sw $t0, 16($a0)
        sw $t0, 20($a0)
        sw $t0, 24($a0)
        lw $t1, 0($a1)
        lw $t0, 4($a1)
        lw $t2, 8($a1)
        lw $t3, 20($a0)
        addu $v1, $v1, $t3
        addu $s0, $s0, $t0
        addu $s2, $s2, $t1
        addiu $t9, $t9, -1
        bnez $t9, next
        addiu $s1, $s1, 4
)";
const char kBases[] = R"(
bases:  .word 0x80400000, 0, 0x80400000, 0, 0x80400000, 0, 0x80400000, 0
)";

TEST_P(TranslatedOpsTest, WritesKeptInHostRegistersReachFaultingLoads) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Report : CpuConfig::CacheCheck::Off;
    const std::string program = std::string(kRecordAndSkip) + kDeferredWrites + kExitWithData + kBases;
    const BothThreads a = run_both(program, false, 1);
    ASSERT_EQ(a.status, 0);
    // RAM rounds load 1000 into $t0; faulting rounds keep 1000 + 1. The
    // stores: 1, then 1000 + 1 or + 2 by turns.
    EXPECT_EQ(a.gpr[0][s0], 4u * 1000u + 4u * 1001u);
    EXPECT_EQ(a.gpr[0][v1], 1u + 4u * 1001u + 3u * 1002u);
    EXPECT_EQ(a.gpr[0][s2], 8u * 1000u);
    EXPECT_EQ(a.gpr[0][s4], 12u);
    expect_same(run_both(program, true, 1), a);
}

// Writes of cached registers wait in their host registers until the block
// calls out or leaves. A loop's load faulting at every round (the invalid
// page at 0, skipped by kRecordAndSkip) writes no $t1: the waiting writes
// go out before it runs in place, $t1's own among them from the first
// round on, so $t1 must hold its value from before the loop there. In the
// second loop a block's load from a fresh uncached page runs in place and
// goes on; $t2, written before the load and read after the block only, must
// come back from that call with its value.
const char kWaitingWrites[] = R"(
        mtc0 $zero, $2
        mtc0 $zero, $3
        mtc0 $zero, $5
        mtc0 $zero, $10
        mtc0 $zero, $0
        tlbwi
        li $t1, 77
        li $t9, 6
faulting:
        lw $t1, 0($zero)
        addu $s0, $s0, $t1
        addu $s0, $s0, $t1
        addiu $t9, $t9, -1
        bnez $t9, faulting
        nop
        li $a0, 0xA0400000
        li $t9, 24
fresh:
        addiu $t2, $t2, 5
        addu $t3, $t2, $t2
        lw $t4, 0($a0)
        b after
        nop
after:
        addu $s1, $s1, $t2
        addu $s2, $s2, $t3
        addiu $a0, $a0, 4096
        addiu $t9, $t9, -1
        bnez $t9, fresh
        nop
)";

TEST_P(TranslatedOpsTest, WritesWaitingInHostRegistersSurviveCallsAndFaults) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Report : CpuConfig::CacheCheck::Off;
    const std::string program = std::string(kRecordAndSkip) + kWaitingWrites + kExitWithData;
    const BothThreads a = run_both(program, false, 1);
    ASSERT_EQ(a.status, 0);
    EXPECT_EQ(a.gpr[0][s0], 12u * 77u);
    EXPECT_EQ(a.gpr[0][s4], 6u);
    // $t2 is 5, 10, ..., 120 at the rounds' ends; $t3 twice that.
    EXPECT_EQ(a.gpr[0][s1], 5u * 24u * 25u / 2u);
    EXPECT_EQ(a.gpr[0][s2], 2u * 5u * 24u * 25u / 2u);
    expect_same(run_both(program, true, 1), a);
}

// A shift by 1 to 3 whose result an add overwrites with itself plus a base
// becomes one scaled sum: the base on either side, the index the base's own
// register, the index just made (in a scratch register the base must not
// take), and the shift's source overwritten by the sum.
const char kScaledSums[] = R"(
        la $s2, table
        la $s5, table
        li $t9, 16
loop:
        andi $t1, $t9, 7
        sll $t0, $t1, 2
        addu $t0, $s2, $t0
        lw $t2, 0($t0)
        addu $s0, $s0, $t2
        sll $t3, $t1, 1
        addu $t3, $t3, $s2
        lhu $t4, 0($t3)
        addu $s1, $s1, $t4
        sll $t5, $t9, 3
        addu $t5, $t5, $t9
        addu $s3, $s3, $t5
        move $t6, $t9
        sll $t6, $t6, 1
        addu $t6, $t1, $t6
        addu $s4, $s4, $t6
        andi $t7, $t9, 3
        sll $t8, $t7, 2
        addu $t8, $s5, $t8
        lw $t2, 0($t8)
        addu $s6, $s6, $t2
        addiu $t9, $t9, -1
        bnez $t9, loop
        nop
)";
const char kTable[] = R"(
table:  .word 1, 2, 3, 4, 5, 6, 7, 8
)";

TEST_P(TranslatedOpsTest, ScaledSumsAsTheReferenceInterpreter) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Stop : CpuConfig::CacheCheck::Off;
    const std::string program = std::string(kScaledSums) + kExitWithData + kTable;
    const BothThreads a = run_both(program, false, 1);
    ASSERT_EQ(a.status, 0);
    // Each of the rounds 16 to 1 takes word and halfword t9 & 7 of the
    // table (halfwords 1, 0, 2, 0, 3, 0, 4, 0), 9 * t9, 2 * t9 + (t9 & 7)
    // and word t9 & 3.
    EXPECT_EQ(a.gpr[0][s0], 2u * 36u);
    EXPECT_EQ(a.gpr[0][s1], 2u * 10u);
    EXPECT_EQ(a.gpr[0][s3], 9u * 136u);
    EXPECT_EQ(a.gpr[0][s4], 2u * 136u + 2u * 28u);
    EXPECT_EQ(a.gpr[0][s6], 4u * 10u);
    expect_same(run_both(program, true, 1), a);
}

// A block going on into itself from its branch's slot makes the slot's op
// on both ways; the way out must still name its target, here the start of
// the next page (a far link, made at the first way out).
const char kLoopAtPageEnd[] = R"(
        li $t8, 12
outer:
        li $t9, 20
        j loop
        nop
        .balign 4096
        .skip 4096 - 16
loop:
        addiu $s0, $s0, 3
        addiu $t9, $t9, -1
        bnez $t9, loop
        addu $s1, $s1, $s0
        addiu $t8, $t8, -1
        bnez $t8, outer
        addu $s2, $s2, $s1
)";

TEST_P(TranslatedOpsTest, LoopsLeavingAcrossTheirPageAsTheReferenceInterpreter) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Stop : CpuConfig::CacheCheck::Off;
    const std::string program = std::string(kLoopAtPageEnd) + kExitWithData;
    const BothThreads a = run_both(program, false, 1);
    ASSERT_EQ(a.status, 0);
    // s0 = 3 * n after n rounds in all; s1 sums those, s2 sums s1 by
    // outer rounds.
    uint32_t s0v = 0, s1v = 0, s2v = 0;
    for (int o = 0; o < 12; ++o) {
        for (int i = 0; i < 20; ++i) s1v += (s0v += 3);
        s2v += s1v;
    }
    EXPECT_EQ(a.gpr[0][s0], s0v);
    EXPECT_EQ(a.gpr[0][s1], s1v);
    EXPECT_EQ(a.gpr[0][s2], s2v);
    expect_same(run_both(program, true, 1), a);
}

// A conditional branch to another block of the page with a computing op
// in its slot: the taken way makes the op and goes on into that block
// itself (through the block's return until that block is translated),
// writing out first what waits in host registers ($t1, read there).
const char kTakenToAnotherBlock[] = R"(
        li $t9, 30
loop:
        andi $t0, $t9, 1
        addiu $t1, $t1, 3
        addu $t2, $t1, $t1
        beqz $t0, even
        addu $s0, $s0, $t2
        addiu $s1, $s1, 1
even:
        addu $s2, $s2, $t1
        addiu $t9, $t9, -1
        bnez $t9, loop
        nop
)";

TEST_P(TranslatedOpsTest, BranchesTakenToAnotherBlockAsTheReferenceInterpreter) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Stop : CpuConfig::CacheCheck::Off;
    const std::string program = std::string(kTakenToAnotherBlock) + kExitWithData;
    const BothThreads a = run_both(program, false, 1);
    ASSERT_EQ(a.status, 0);
    // Round n (1 to 30) makes $t1 3n and adds 6n to s0 and 3n to s2; the
    // 15 odd $t9 count in s1.
    EXPECT_EQ(a.gpr[0][s0], 6u * 465u);
    EXPECT_EQ(a.gpr[0][s1], 15u);
    EXPECT_EQ(a.gpr[0][s2], 3u * 465u);
    expect_same(run_both(program, true, 1), a);
}

INSTANTIATE_TEST_SUITE_P(Modes, TranslatedOpsTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "cache_model" : "plain"; });

}  // namespace
}  // namespace sim::test
