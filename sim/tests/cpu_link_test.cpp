// LL and SC in translated blocks: both threads increment one word through
// LL/SC loops while the other's stores break their links, SC runs without a
// link (aligned: 0 and nothing stored; unaligned: the address error), and LL
// links through the unmapped segment, a TLB mapping and the XKS01 window,
// each read back through LLAddr. Under random interleaving of the threads
// the translator must leave the same registers, memory, instruction counts
// and time as the reference interpreter.
#include "cpu_harness.h"

namespace sim::test {
namespace {

const char kProgram[] = R"(
        # 0x00400000 -> the page of `shared` (global, index 0)
        la $t0, shared
        entrylo $t0
        mtc0 $t0, $2
        mtc0 $zero, $3
        li $t2, 0x00400000
        mtc0 $t2, $10
        mtc0 $zero, $0
        tlbwi
        la $s0, shared
        li $a1, 0x00400010
        li $a3, 0xA0000040
        li $t6, 0x1200
        release_tp1
        li $s1, 150
loop:
1:      ll $t0, 0($s0)
        addiu $t0, $t0, 1
        sc $t0, 0($s0)
        beqz $t0, 1b
        nop
        # the link is gone: nothing stored, 0
        li $t1, 0x55
        sc $t1, 4($s0)
        addu $v0, $v0, $t1
        lw $t2, 4($s0)
        addu $v1, $v1, $t2
        # unaligned without a link: the address error
        sc $t1, 2($s0)
        # LLAddr through the TLB
        ll $t3, 0($a1)
        mfc0 $t4, $17
        addu $a2, $a2, $t4
        # now and then through the XKS01 window (which drops every
        # translation: the second LL finds the page cached)
        andi $t5, $s1, 7
        bnez $t5, 4f
        nop
        mtc0 $t6, $22, 3
        ll $t3, 0($a3)
        ll $t3, 0($a3)
        mfc0 $t4, $17
        mtc0 $zero, $22, 3
        addu $t8, $t8, $t4
4:      addiu $s1, $s1, -1
        bnez $s1, loop
        nop
        wait_for done
        lw $fp, 0($s0)
        exit 0
tp1_main:
        la $s0, shared
        li $s1, 150
2:      ll $t0, 0($s0)
        addiu $t0, $t0, 1
        sc $t0, 0($s0)
        beqz $t0, 2b
        nop
        addiu $s1, $s1, -1
        bnez $s1, 2b
        nop
        signal done
3:      addiu $s2, $s2, 1
        b 3b
        nop
        .data
        .align 13
shared: .word 0, 0, 0, 0, 0, 0
done:   .word 0
)";

class LinkTest : public MachineTest {};

TEST_F(LinkTest, TranslatedLinksMatchTheReferenceInterpreter) {
    for (uint64_t seed : {1, 2, 3, 4, 5, 6}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const std::string body = std::string(kRecordAndSkip) + kEntryLoMacro + kProgram;
        const BothThreads a = run_both(body, false, seed);
        ASSERT_EQ(a.status, 0);
        // Every increment landed, the unlinked SCs stored nothing, each
        // unaligned one faulted.
        ASSERT_EQ(a.gpr[0][fp], 300u);
        ASSERT_EQ(a.gpr[0][v0], 0u);
        ASSERT_EQ(a.gpr[0][v1], 0u);
        ASSERT_EQ(a.gpr[0][s4], 150u);
        expect_same(run_both(body, true, seed), a);
    }
}

// TP1 holds a link in the page TP0 stores to: each store of TP0's loop
// asks to break it (another word's: it stays), a call after which the
// block takes its host registers again from the Cpu. $t0's first write of
// a round waits in its host register for the second: the call must find
// it written out.
const char kHeldLink[] = R"(
        la $s0, linked
        release_tp1
        wait_for held
        li $t9, 50
        move $t0, $zero
loop:
        addiu $t0, $t0, 1
        sw $t9, 4($s0)
        addu $v1, $v1, $t0
        addiu $t0, $t0, 1
        addiu $t9, $t9, -1
        bnez $t9, loop
        nop
        exit 0
tp1_main:
        la $s0, linked
        ll $t0, 0($s0)
        signal held
3:      b 3b
        nop
        .data
        .align 12               # a page of its own: the stores keep the code
linked: .word 0, 0
held:   .word 0
)";

TEST_F(LinkTest, WritesKeptInHostRegistersReachTheOtherThreadsLinkBreak) {
    for (uint64_t seed : {1, 2}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const BothThreads a = run_both(kHeldLink, false, seed);
        ASSERT_EQ(a.status, 0);
        EXPECT_EQ(a.gpr[0][v1], 50u * 50u);  // the odd numbers to 99
        expect_same(run_both(kHeldLink, true, seed), a);
    }
}

// TP1's link made by a translated LL (the loop's last round) and held
// while TP0 stores to its word: the store breaks it, so TP1's SC stores
// nothing. A thread's LL tells the other's stores that a link is held
// (they test their own copy of it); a translated LL that did not would
// leave the SC to succeed. (The translated stores' own test of it:
// AccessRunTest and the test above.)
const char kLinkedByTranslatedLl[] = R"(
        la $s0, linked
        release_tp1
        wait_for held
        li $t9, 0x77
        sw $t9, 0($s0)
        signal stored
        wait_for done
        exit 0
tp1_main:
        la $s0, linked
        li $s1, 20
1:      ll $t0, 0($s0)
        addiu $s1, $s1, -1
        bnez $s1, 1b
        nop
        signal held
        wait_for stored
        li $s2, 0x55
        sc $s2, 0($s0)
        lw $s3, 0($s0)
        signal done
3:      b 3b
        nop
        .data
        .align 12               # a page of its own: the stores keep the code
linked: .word 0, 0
held:   .word 0
stored: .word 0
done:   .word 0
)";

TEST_F(LinkTest, StoresBreakALinkMadeByATranslatedLl) {
    for (uint64_t seed : {1, 2}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const BothThreads a = run_both(kLinkedByTranslatedLl, false, seed);
        ASSERT_EQ(a.status, 0);
        EXPECT_EQ(a.gpr[1][s2], 0u);
        EXPECT_EQ(a.gpr[1][s3], 0x77u);  // TP0's store, not the SC's
        expect_same(run_both(kLinkedByTranslatedLl, true, seed), a);
    }
}

}  // namespace
}  // namespace sim::test
