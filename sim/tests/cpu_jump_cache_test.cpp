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
        .macro entrylo r
        li $t1, 0x1FFFF000
        and \r, \r, $t1
        srl \r, \r, 6
        ori \r, \r, 0x1E
        .endm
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

struct Outcome {
    int status;
    uint32_t gpr[2][32];
    uint64_t instructions[2], cycle, chained;
};

class JumpCacheTest : public MachineTest {
protected:
    Outcome run_with(bool translate, uint64_t seed) {
        cfg = box_config();
        cfg.fast_dispatch = translate;
        cfg.translate = translate;
        cfg.translate_after = 1;
        cfg.interleave_random = true;
        cfg.seed = seed;
        boot(std::string(kTp1Boot) + kProgram);
        Outcome o{};
        o.status = run();
        for (int t = 0; t < 2; ++t) {
            std::copy(m->cpu(t).gpr, m->cpu(t).gpr + 32, o.gpr[t]);
            o.instructions[t] = m->cpu(t).instructions;
        }
        o.cycle = m->clock().now();
        JitBuffer* jit = m->code_cache()->jit();
        o.chained = jit ? jit->chained() : 0;
        return o;
    }
};

TEST_F(JumpCacheTest, RemappedRewrittenAndBatchEndsMatchTheReferenceInterpreter) {
    for (uint64_t seed : {1, 2, 3, 4}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const Outcome a = run_with(false, seed);
        ASSERT_EQ(a.status, 0);
        const Outcome b = run_with(true, seed);
        EXPECT_EQ(b.status, a.status);
        for (int t = 0; t < 2; ++t)
            for (int r = 0; r < 32; ++r) EXPECT_EQ(b.gpr[t][r], a.gpr[t][r]) << "thread " << t << ", register " << r;
        EXPECT_EQ(b.instructions[0], a.instructions[0]);
        EXPECT_EQ(b.instructions[1], a.instructions[1]);
        EXPECT_EQ(b.cycle, a.cycle);
        EXPECT_GT(b.chained, 0u);
    }
}

}  // namespace
}  // namespace sim::test
