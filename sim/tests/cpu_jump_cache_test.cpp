// Translated blocks go on into the block at a computed or far target
// through a jump cache that the translated code tests itself. What it keeps
// must stop answering when the target's code is rewritten, when the target's
// virtual page is mapped to another page (from another page or from within
// it), and when the batch has no room for the target's block; both thread
// processors keep their own. Each program runs under random interleaving of
// the two threads and must leave the same registers, instruction counts and
// time as under the reference interpreter.
#include "cpu_harness.h"

namespace sim::test {
namespace {

// TP0 calls code mapped at 0x00600000 (a computed jump to another page,
// then a computed jump within that page), now and then mapping the virtual
// page to the other of two code pages and rewriting both; TP1 calls a
// routine in another page in a loop meanwhile.
const char kProgram[] = R"(
        la $t0, codeA
        entrylo $t0
        mtc0 $t0, $2
        mtc0 $zero, $3
        li $t2, 0x00600000
        mtc0 $t2, $10
        li $t3, 1
        mtc0 $t3, $0
        tlbwi
        mtc0 $zero, $10
        release_tp1
        li $s1, 96
        li $t9, 1
loop:
        lui $k0, 0x60
        jalr $k0
        nop
        andi $t0, $s1, 7
        bnez $t0, 1f
        nop
        # codeA <-> codeB at 0x00600000
        li $t3, 1
        mtc0 $t3, $0
        tlbr
        mfc0 $t0, $2
        xori $t0, $t0, 0x40
        mtc0 $t0, $2
        tlbwi
1:      andi $t0, $s1, 7
        xori $t0, $t0, 4
        bnez $t0, 2f
        nop
        # both pages' inner routines add another constant (never in the
        # iteration that maps the other page: each must be seen alone)
        la $t4, codeA
        lw $t5, 0x100($t4)
        xori $t5, $t5, 8
        sw $t5, 0x100($t4)
        lw $t5, 0x1100($t4)
        xori $t5, $t5, 8
        sw $t5, 0x1100($t4)
2:      addiu $s1, $s1, -1
        bnez $s1, loop
        nop
        exit 0
tp1_main:
        la $s0, far
3:      jalr $s0
        nop
        addiu $s1, $s1, 1
        b 3b
        nop
        .align 12
far:    sll $t8, $s2, 1
        addu $s2, $s2, $t8
        jr $ra
        addiu $s2, $s2, 1
        .align 13
codeA:  sll $t8, $t9, 1
        addu $t9, $t9, $t8
        addiu $t9, $t9, 1
        lui $t7, 0x60
        ori $t7, $t7, 0x100
        jr $t7
        nop
        .org codeA + 0x100
        addiu $t9, $t9, 3
        sll $t8, $t9, 2
        jr $ra
        addu $t9, $t9, $t8
        .align 12
codeB:  sll $t8, $t9, 2
        addu $t9, $t9, $t8
        addiu $t9, $t9, 5
        lui $t7, 0x60
        ori $t7, $t7, 0x100
        jr $t7
        nop
        .org codeB + 0x100
        addiu $t9, $t9, 7
        sll $t8, $t9, 3
        jr $ra
        addu $t9, $t9, $t8
)";

// Two routines in other pages whose jump-cache entries share one slot, each
// called from a block whose one way out is a fixed jump to it: the entry
// the block looks up answers only for its own target.
const char kSharedSlot[] = R"(
        li $s1, 64
loop:
        jal r1
        nop
        jal r2
        nop
        addiu $s1, $s1, -1
        bnez $s1, loop
        nop
        exit 0
tp1_main:                       # never released
        b tp1_main
        nop
        .align 16
r1:     jr $ra
        addiu $s3, $s3, 1
        .org r1 + 0x8010
r2:     jr $ra
        addiu $s6, $s6, 3
)";

// Code mapped at 0x00600000 calls 0x00601000 twice with fixed jumps (each
// its block's one way out of the page), so the callee's computed return has
// two targets in another page, while TP0 now and then maps either virtual
// page to the other of two code pages and rewrites the code after each
// return or the callees (in other rounds than the callers' pages, whose
// rewriting retranslates the calls): the calls' and the return's own links
// must stop answering for each. TP1 makes a fixed call to another page
// meanwhile.
const char kFarLinks[] = R"(
        la $t0, callerA
        entrylo $t0
        mtc0 $t0, $2
        la $t0, calleeA
        entrylo $t0
        mtc0 $t0, $3
        li $t2, 0x00600000
        mtc0 $t2, $10
        li $t3, 1
        mtc0 $t3, $0
        tlbwi
        mtc0 $zero, $10
        release_tp1
        li $s1, 96
        li $t9, 1
loop:
        lui $k0, 0x60
        jalr $k0
        nop
        andi $t0, $s1, 7
        bnez $t0, 1f
        nop
        # the callers' or the callees' pages swap at 0x0060x000
        li $t3, 1
        mtc0 $t3, $0
        tlbr
        andi $t0, $s1, 8
        bnez $t0, 3f
        nop
        mfc0 $t0, $2
        xori $t0, $t0, 0x40
        b 4f
        mtc0 $t0, $2
3:      mfc0 $t0, $3
        xori $t0, $t0, 0x40
        mtc0 $t0, $3
4:      tlbwi
1:      andi $t0, $s1, 7
        xori $t0, $t0, 4
        bnez $t0, 6f
        nop
        # the code after each return adds another constant
        la $t4, callerA
        addiu $t4, $t4, 12
        jal flip
        nop
        addiu $t4, $t4, 0x1000
        jal flip
        nop
        addiu $t4, $t4, 12
        jal flip
        nop
        addiu $t4, $t4, -0x1000
        jal flip
        nop
6:      andi $t0, $s1, 7
        xori $t0, $t0, 2
        bnez $t0, 2f
        nop
        # and so do the callees, in another round
        la $t4, calleeA
        jal flip
        nop
        addiu $t4, $t4, 0x1000
        jal flip
        nop
2:      addiu $s1, $s1, -1
        bnez $s1, loop
        nop
        exit 0
flip:   lw $t5, 0($t4)
        xori $t5, $t5, 8
        sw $t5, 0($t4)
        cache 0x15, 0($t4)          # Hit_Writeback_Inv_D
        jr $ra
        cache 0x10, 0($t4)          # Hit_Invalidate_I
tp1_main:
5:      jal far
        nop
        addiu $s1, $s1, 1
        b 5b
        nop
        .align 12
far:    sll $t8, $s2, 1
        addu $s2, $s2, $t8
        jr $ra
        addiu $s2, $s2, 1
        .align 13
callerA: move $s7, $ra
        .word 0x0C180400            # jal 0x00601000
        nop
        addiu $s6, $s6, 1
        .word 0x0C180400
        nop
        addiu $s3, $s3, 1
        jr $s7
        addiu $s5, $s5, 1
        .align 12
callerB: move $s7, $ra
        .word 0x0C180400
        nop
        addiu $s6, $s6, 3
        .word 0x0C180400
        nop
        addiu $s3, $s3, 3
        jr $s7
        addiu $s5, $s5, 1
        .align 13
calleeA: addiu $t9, $t9, 3
        sll $t8, $t9, 2
        jr $ra
        addu $t9, $t9, $t8
        .align 12
calleeB: addiu $t9, $t9, 5
        sll $t8, $t9, 1
        jr $ra
        addu $t9, $t9, $t8
)";

// Kernel code calls a routine in another page of the unmapped window with
// a fixed jump (the call's one way out of its page) and rewrites that
// routine every eighth round, and the code its return goes on to in other
// rounds; TP1 calls it in a loop meanwhile. The call's link and the
// return's must stop answering once their target's page lost its blocks.
const char kWindowCallee[] = R"(
        release_tp1
        li $s1, 96
loop:
        jal callee
        nop
back:   addiu $s5, $s5, 1
        andi $t0, $s1, 7
        xori $t1, $t0, 4
        bnez $t1, 1f
        nop
        la $t4, back
        jal flip                    # adds 1 <-> adds 9
        nop
1:      bnez $t0, 2f
        nop
        la $t4, callee
        jal flip
        nop
2:      addiu $s1, $s1, -1
        bnez $s1, loop
        nop
        exit 0
flip:   lw $t5, 0($t4)
        xori $t5, $t5, 8
        sw $t5, 0($t4)
        cache 0x15, 0($t4)          # Hit_Writeback_Inv_D
        jr $ra
        cache 0x10, 0($t4)          # Hit_Invalidate_I
tp1_main:
3:      jal callee
        nop
        b 3b
        addiu $s2, $s2, 1
        .align 12
callee: addiu $s3, $s3, 1
        jr $ra
        nop
)";

class JumpCacheTest : public MachineTest {};

TEST_F(JumpCacheTest, FixedCallsIntoARewrittenWindowPageMatchTheReferenceInterpreter) {
    for (uint64_t seed : {1, 2}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const BothThreads a = run_both(kWindowCallee, false, seed);
        ASSERT_EQ(a.status, 0);
        // one call adding 1, eleven rounds of eight alternating 9 and 1,
        // then seven adding 1
        ASSERT_EQ(a.gpr[0][s3], 1u + 6 * 72 + 5 * 8 + 7);
        // five rounds adding 1, eleven of eight alternating 9 and 1, then
        // three adding 1
        ASSERT_EQ(a.gpr[0][s5], 5u + 6 * 72 + 5 * 8 + 3);
        expect_same(run_both(kWindowCallee, true, seed), a);
        EXPECT_GT(m->code_cache()->jit()->chained(), 0u);
    }
}

TEST_F(JumpCacheTest, FixedJumpsToTargetsSharingASlot) {
    const BothThreads a = run_both(kSharedSlot, false, 1);
    ASSERT_EQ(a.status, 0);
    ASSERT_EQ(a.gpr[0][s3], 64u);
    ASSERT_EQ(a.gpr[0][s6], 192u);
    expect_same(run_both(kSharedSlot, true, 1), a);
}

TEST_F(JumpCacheTest, RemappedRewrittenAndBatchEndsMatchTheReferenceInterpreter) {
    for (uint64_t seed : {1, 2, 3, 4}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const BothThreads a = run_both(std::string(kEntryLoMacro) + kProgram, false, seed);
        ASSERT_EQ(a.status, 0);
        const BothThreads b = run_both(std::string(kEntryLoMacro) + kProgram, true, seed);
        expect_same(b, a);
        EXPECT_GT(m->code_cache()->jit()->chained(), 0u);
    }
}

TEST_F(JumpCacheTest, FarCallsAndReturnsIntoRemappedAndRewrittenPagesMatchTheReferenceInterpreter) {
    for (const auto check : {CpuConfig::CacheCheck::Off, CpuConfig::CacheCheck::Report}) {
        cfg.cache_check = check;
        for (uint64_t seed : {1, 2, 3}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + (check == CpuConfig::CacheCheck::Off ? "" : ", checked"));
            const std::string body = std::string(kEntryLoMacro) + kFarLinks;
            const BothThreads a = run_both(body, false, seed);
            ASSERT_EQ(a.status, 0);
            ASSERT_EQ(a.gpr[0][s5], 96u);
            const BothThreads b = run_both(body, true, seed);
            expect_same(b, a);
            EXPECT_GT(m->code_cache()->jit()->chained(), 0u);
        }
    }
}

}  // namespace
}  // namespace sim::test
