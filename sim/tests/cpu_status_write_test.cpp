// Status writes inside translated blocks. A write that enables a pending
// interrupt must end the batch right after it, so the interrupt is taken at
// the next instruction; a write that changes the mode must reach the page
// caches and the fetch window, so that a drop to user mode traps at the
// next fetch from the kernel segment. Meanwhile the other thread toggles its
// own IE. Under random interleaving of the threads the translator must
// leave what the reference interpreter leaves. The second program writes
// EXL and KSU as an exception's way out does: a write that keeps the thread
// in kernel mode (EXL set, KSU user) changes no page cache, and a write
// that clears EXL must let a pending interrupt in at the next instruction,
// or drop to user mode, where the next fetch traps.
#include "cpu_harness.h"

namespace sim::test {
namespace {

// The interrupt and user-mode fetch handlers of both programs.
const char kVectors[] = R"(
        .section .v_general,"ax"
        mfc0 $k0, $13
        andi $k0, $k0, 0x7C
        bnez $k0, 1f
        nop
        # the interrupt: where it came, then its software line cleared
        mfc0 $k1, $14
        addu $s5, $s5, $k1
        addiu $s6, $s6, 1
        mtc0 $zero, $13
        eret
1:      li $k1, 4 << 2
        bne $k0, $k1, 2f
        nop
        # a fetch in user mode: back to kernel mode, the same fetch again
        mfc0 $k0, $12
        li $k1, ~0x18
        and $k0, $k0, $k1
        mtc0 $k0, $12
        addiu $s4, $s4, 1
        eret
2:      exit 0x99
        .text
)";

// The other thread's IE toggles.
const char kOtherThread[] = R"(
tp1_main:
        mfc0 $s0, $12
        li $s1, 200
3:      ori $t0, $s0, 1
        mtc0 $t0, $12
        addiu $t1, $t1, 1
        mtc0 $s0, $12
        addu $t2, $t2, $t1
        addiu $s1, $s1, -1
        bnez $s1, 3b
        nop
        signal done
4:      b 4b
        nop
        .data
done:   .word 0
)";

const char kStatusWrites[] = R"(
        release_tp1
        li $s0, 0x10000000      # kernel mode, CU0, IE off
        mtc0 $s0, $12
        la $s7, enabled
        li $s1, 50
loop:
        # a software interrupt waits while IE is off ...
        li $t0, 0x100
        mtc0 $t0, $13
        ori $t1, $s0, 0x101
        addiu $t2, $t2, 3
        # ... and comes as soon as IE lets it in
        mtc0 $t1, $12
enabled:
        addiu $t2, $t2, 5
        xor $t3, $t2, $s1
        mtc0 $s0, $12
        addu $t4, $t4, $t3
        # user mode at once: the next fetch (kernel segment) traps
        ori $t5, $s0, 0x10
        mtc0 $t5, $12
        addiu $t6, $t6, 7
        addiu $s1, $s1, -1
        bnez $s1, loop
        nop
        wait_for done
        exit 0
)";

const char kExitWrites[] = R"(
        release_tp1
        li $s0, 0x10000000      # kernel mode, CU0, IE off
        mtc0 $s0, $12
        la $s7, held
        li $s1, 50
loop:
        # EXL set: the software interrupt raised waits ...
        ori $t0, $s0, 0x103
        mtc0 $t0, $12
        li $t1, 0x100
        mtc0 $t1, $13
        addiu $t2, $t2, 3
        # ... until EXL drops
        ori $t3, $s0, 0x101
        mtc0 $t3, $12
held:
        addiu $t2, $t2, 5
        mtc0 $s0, $12
        # KSU user under EXL: still kernel mode
        ori $t5, $s0, 0x12
        mtc0 $t5, $12
        addiu $t6, $t6, 7
        # EXL dropped: user mode, the next fetch traps
        ori $t5, $s0, 0x10
        mtc0 $t5, $12
        addiu $t7, $t7, 1
        addiu $s1, $s1, -1
        bnez $s1, loop
        nop
        wait_for done
        exit 0
)";

class StatusWriteTest : public MachineTest {};

TEST_F(StatusWriteTest, TranslatedWritesMatchTheReferenceInterpreter) {
    // The program, and where its t7 ends (the exit program counts the
    // instructions after its drops to user mode).
    const struct {
        const char* name;
        const char* program;
        uint32_t t7;
    } programs[] = {{"IE and KSU", kStatusWrites, 0}, {"the exit's EXL and KSU", kExitWrites, 50}};
    for (const auto& p : programs)
        for (uint64_t seed : {1, 2, 3}) {
            SCOPED_TRACE(std::string(p.name) + ", seed " + std::to_string(seed));
            const std::string body = std::string(kVectors) + p.program + kOtherThread;
            const BothThreads a = run_both(body, false, seed);
            ASSERT_EQ(a.status, 0);
            // Every interrupt came at the instruction after the write
            // enabling it, and every drop to user mode trapped.
            ASSERT_EQ(a.gpr[0][s6], 50u);
            ASSERT_EQ(a.gpr[0][s4], 50u);
            ASSERT_EQ(a.gpr[0][s5], 50u * a.gpr[0][s7]);
            ASSERT_EQ(a.gpr[0][t6], 350u);
            ASSERT_EQ(a.gpr[0][t7], p.t7);
            const BothThreads b = run_both(body, true, seed);
            expect_same(b, a);
            EXPECT_GT(m->code_cache()->jit()->translated(), 0u);
        }
}

}  // namespace
}  // namespace sim::test
