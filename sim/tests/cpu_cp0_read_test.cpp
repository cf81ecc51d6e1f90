// CP0 reads inside translated blocks. Both threads read Count, Compare,
// Cause, EPC, PRId, their own thread register and Random in a loop whose
// Compare and EPC writes move what the reads see (Count and Random read the
// time of the instruction itself, Cause the timer that the Compare write
// armed a few instructions ahead, and a software line raised before); under random interleaving of the threads
// the translator must leave what the reference interpreter leaves. In user
// mode without CU0 every read must still raise the coprocessor-unusable
// exception and leave its destination alone, in a delay slot too.
#include "cpu_harness.h"

namespace sim::test {
namespace {

const char kReads[] = R"(
        release_tp1
        jal reads
        nop
        wait_for done
        exit 0
tp1_main:
        jal reads
        nop
        signal done
1:      b 1b
        nop
reads:  li $t1, 0x100           # software line 0, which Cause reads show
        mtc0 $t1, $13
        li $s1, 120
1:      mfc0 $t0, $9
        addu $v0, $v0, $t0
        mfc0 $t1, $13
        xor $v1, $v1, $t1
        addiu $t2, $t0, 30
        mtc0 $t2, $11
        mfc0 $t3, $11
        addu $a0, $a0, $t3
        mfc0 $t1, $13
        addu $a0, $a0, $t1
        addiu $t4, $s1, 0x400
        mtc0 $t4, $14
        mfc0 $t5, $14
        addu $a1, $a1, $t5
        mfc0 $t6, $15
        mfc0 $t7, $22, 3
        addu $a2, $a2, $t7
        mfc0 $t8, $1
        addu $a3, $a3, $t8
        mfc0 $zero, $9
        mfc0 $t9, $9
        subu $s3, $t9, $t0
        addu $s4, $s4, $s3
        addiu $s1, $s1, -1
        bnez $s1, 1b
        nop
        jr $ra
        nop
        .data
done:   .word 0
)";

// The same reads in branches' delay slots, taken and not: each block holds
// its branch and the read, which must see the time and state of the slot's
// own instruction.
const char kSlotReads[] = R"(
        release_tp1
        jal reads
        nop
        wait_for done
        exit 0
tp1_main:
        jal reads
        nop
        signal done
1:      b 1b
        nop
reads:  li $t1, 0x100           # software line 0, which Cause reads show
        mtc0 $t1, $13
        li $s1, 120
1:      andi $t0, $s1, 1
        beqz $t0, 2f            # taken every other round
        mfc0 $t2, $9
        addu $s2, $s2, $t2
2:      addiu $t4, $s1, 0x400
        mtc0 $t4, $14
        bnez $t0, 3f
        mfc0 $t5, $14
        addu $s4, $s4, $t5
3:      mfc0 $t3, $13
        beq $t3, $zero, 4f      # never taken: the line is up
        mfc0 $t6, $1
        addu $s5, $s5, $t6
4:      addu $s3, $s3, $t2
        addiu $s1, $s1, -1
        bnez $s1, 1b
        mfc0 $t7, $22, 3
        jr $ra
        mfc0 $t8, $9
        .data
done:   .word 0
)";

class Cp0ReadTest : public MachineTest {};

TEST_F(Cp0ReadTest, ReadsInDelaySlotsMatchTheReferenceInterpreter) {
    for (uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const BothThreads a = run_both(kSlotReads, false, seed);
        ASSERT_EQ(a.status, 0);
        ASSERT_EQ(a.gpr[0][t5], 0x401u);
        ASSERT_NE(a.gpr[0][s2], 0u);
        ASSERT_NE(a.gpr[0][s5], 0u);
        ASSERT_NE(a.gpr[0][t7], a.gpr[1][t7]);
        expect_same(run_both(kSlotReads, true, seed), a);
        // Decoded blocks without their translations.
        cfg = box_config();
        cfg.translate_after = 1;
        cfg.interleave_random = true;
        cfg.seed = seed;
        boot(std::string(kTp1Boot) + kSlotReads);
        expect_same(outcome(run()), a);
        cfg.cache_check = CpuConfig::CacheCheck::Report;
        expect_same(run_both(kSlotReads, true, seed), a);
        cfg.cache_check = CpuConfig::CacheCheck::Off;
    }
}

TEST_F(Cp0ReadTest, TranslatedReadsMatchTheReferenceInterpreter) {
    // At full speed, and with the CPU clock divided by 4 (Count keeps the
    // base clock, so it moves 4 times as far an instruction).
    const struct {
        const char* name;
        const char* clock;
    } clocks[] = {{"full speed", ""}, {"divided by 4", "li $t1, 0x50000000\nmtc0 $t1, $22, 5\n"}};
    for (const auto& c : clocks)
        for (uint64_t seed : {1, 2, 3, 4}) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            const std::string body = std::string(c.clock) + kReads;
            const BothThreads a = run_both(body, false, seed);
            ASSERT_EQ(a.status, 0);
            // The loop's last EPC, and a Count that moved between reads.
            ASSERT_EQ(a.gpr[0][t5], 0x401u);
            ASSERT_NE(a.gpr[0][s4], 0u);
            ASSERT_NE(a.gpr[0][a2], a.gpr[1][a2]);
            expect_same(run_both(body, true, seed), a);
        }
}

// Maps VA 0x1000 onto the program's first page and enters user mode (CU0
// clear) at `user`; a system call ends the run with the exceptions counted.
const char kUserReads[] = R"(
        .section .v_general,"ax"
        mfc0 $k0, $13
        andi $k0, $k0, 0x7C
        li $k1, 8 << 2
        beq $k0, $k1, 2f
        nop
        addiu $s4, $s4, 1
        mfc0 $k1, $14
        addiu $k1, $k1, 4
        # in a delay slot: EPC at the branch, past both
        mfc0 $k0, $13
        bgez $k0, 3f
        nop
        addiu $s5, $s5, 1
        addiu $k1, $k1, 4
3:      mtc0 $k1, $14
        eret
2:      exit 0
        .text
        mtc0 $zero, $5
        mtc0 $zero, $10
        li $t0, 0x1F
        mtc0 $t0, $2
        li $t0, 0x5F
        mtc0 $t0, $3
        mtc0 $zero, $0
        tlbwi
        la $t0, user
        li $t1, 0x80000000
        subu $t0, $t0, $t1
        mtc0 $t0, $14
        li $t0, 0x12
        mtc0 $t0, $12
        li $t0, 0x55
        eret
user:   li $s1, 40
1:      mfc0 $t0, $14
        mfc0 $t0, $9
        mtc0 $s1, $14
        bnez $zero, 2f
        mfc0 $t0, $13
2:      addiu $s1, $s1, -1
        bnez $s1, 1b
        nop
        syscall
)";

TEST_F(Cp0ReadTest, UserModeReadsWithoutCu0StillTrapWhenTranslated) {
    cfg.fast_dispatch = true;
    cfg.translate = true;
    cfg.translate_after = 1;
    boot(kUserReads);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s4), 160u);
    EXPECT_EQ(reg(s5), 40u);  // the delay slot's, with BD set
    EXPECT_EQ(reg(t0), 0x55u);
    EXPECT_GT(m->code_cache()->jit()->translated(), 0u);
}

}  // namespace
}  // namespace sim::test
