// Where a batch ends is part of what the guest sees: devices read the time
// of the batch's start. The fast loops and the translator go on past a
// device read that changed nothing, moving the devices' time as a new
// batch would; a read that raises a line or schedules an event, a Status
// write or ERET that lets a pending interrupt in, and a Compare write whose
// event falls inside the batch end it there. Any other Status write or ERET
// ends no batch in any way of running. Both threads read
// a free-running counter between such instructions; every way of running
// them must leave what the reference interpreter leaves.
#include "cpu_harness.h"

namespace sim::test {
namespace {

// Register block at 0x10F00000: 0 the low word of the time, 4 raises
// hardware line 2 (read), 8 raises it 40 cycles later (read), 16 raises it
// by an event due at once (read), 20 raises it 6 cycles later (read), 12
// lowers it (write); 24 is the low word of the reading instruction's own
// cycle (a read that needs only the time, ending no batch).
class TimeDevice final : public MmioDevice {
public:
    explicit TimeDevice(Machine& m) : m_(m) {}
    const char* name() const override { return "time"; }
    uint32_t read(uint32_t off, int) override {
        switch (off) {
        case 0: return uint32_t(m_.clock().now());
        case 4: m_.set_irq(2, true); return 1;
        case 8: m_.clock().schedule(m_.clock().now() + 40, [this] { m_.set_irq(2, true); }); return 2;
        case 16: m_.clock().schedule(m_.clock().now(), [this] { m_.set_irq(2, true); }); return 3;
        case 20: m_.clock().schedule(m_.clock().now() + 6, [this] { m_.set_irq(2, true); }); return 4;
        default: return 0;
        }
    }
    bool read_at(uint32_t off, int, uint64_t cycle, uint32_t& v) override {
        if (off != 24) return false;
        v = uint32_t(cycle);
        return true;
    }
    void write(uint32_t off, uint32_t, int) override {
        if (off == 12) m_.set_irq(2, false);
    }

private:
    Machine& m_;
};
constexpr uint64_t kTimeBase = 0x10F00000;

const char kSplits[] = R"(
        .section .v_general,"ax"
        mfc0 $k0, $13
        andi $k0, $k0, 0x7C
        bnez $k0, 9f
        nop
        # the line: where it came, the time, then lowered
        mfc0 $k1, $14
        addu $s5, $s5, $k1
        addiu $s6, $s6, 1
        lui $k1, 0xB0F0
        lw $k0, 0($k1)
        addu $s3, $s3, $k0
        sw $zero, 12($k1)
        # every other time raised again: taken right after the ERET
        andi $k0, $s6, 1
        beqz $k0, 8f
        nop
        lw $k0, 4($k1)
8:      eret
9:      exit 0x99
        .text
        release_tp1
        li $s0, 0x10000401      # CU0, IM2, IE
        li $s1, 0x10000400      # the same with IE off
        mtc0 $s1, $12
        lui $a1, 0xB0F0
        li $s2, 64
loop:
        lw $t0, 0($a1)
        addu $t4, $t4, $t0
        mtc0 $s0, $12           # a pending line is taken here
        addiu $t5, $t5, 1
        lw $t0, 0($a1)
        xor $t6, $t6, $t0
        andi $t1, $s2, 3
        bnez $t1, 1f
        nop
        lw $t0, 4($a1)          # taken at the next instruction
        addiu $t5, $t5, 2
1:      andi $t1, $s2, 5
        bnez $t1, 2f
        nop
        lw $t0, 8($a1)          # taken 40 cycles on, in the loop below
2:      andi $t1, $s2, 7
        xori $t1, $t1, 3
        bnez $t1, 7f
        nop
        lw $t0, 16($a1)         # taken at the next instruction
7:      li $t2, 30
3:      addu $t8, $t8, $t2
        lw $t0, 0($a1)
        addiu $t2, $t2, -1
        bnez $t2, 3b
        addu $t9, $t9, $t0
        mtc0 $s1, $12
        lw $t0, 0($a1)
        addu $t7, $t7, $t0
        andi $t1, $s2, 6
        bnez $t1, 6f
        nop
        lw $t0, 4($a1)          # pending while IE is off: taken at the
6:                              # next loop's write
        addiu $s2, $s2, -1
        bnez $s2, loop
        nop
        wait_for done
        exit 0
tp1_main:
        mfc0 $s0, $12           # ERL set: no interrupt for this thread
        lui $a1, 0xB0F0
        li $s1, 300
4:      ori $t0, $s0, 1
        mtc0 $t0, $12
        lw $t1, 0($a1)
        addu $t2, $t2, $t1
        mtc0 $s0, $12
        lw $t1, 0($a1)
        xor $t3, $t3, $t1
        addiu $s1, $s1, -1
        bnez $s1, 4b
        nop
        signal done
5:      b 5b
        nop
        .data
done:   .word 0
)";

// One thread alone: each batch gets a fresh quantum, so where the last one
// ended decides where the devices' time next jumps a whole quantum on. A
// Compare write moves the timer's event into the batch, which must end
// there.
const char kAlone[] = R"(
        .section .v_general,"ax"
        mfc0 $k0, $13
        andi $k0, $k0, 0x7C
        bnez $k0, 9f
        nop
        mfc0 $k1, $14
        addu $s5, $s5, $k1
        addiu $s6, $s6, 1
        mfc0 $k0, $9
        lui $k1, 0x4000
        addu $k0, $k0, $k1
        mtc0 $k0, $11           # the next match far off; the line lowered
        eret
9:      exit 0x99
        .text
        li $s0, 0x10008001      # CU0, IM7, IE
        mtc0 $s0, $12
        lui $a1, 0xB0F0
        li $s2, 6
1:      lw $t0, 0($a1)
        addu $t4, $t4, $t0
        mfc0 $t0, $9
        addiu $t0, $t0, 25      # the timer in 50 cycles, in the loop below
        mtc0 $t0, $11
        li $t2, 20000           # 80,000 instructions: longer than a quantum
2:      addiu $t2, $t2, -1
        addu $t8, $t8, $t2
        bnez $t2, 2b
        nop
        lw $t0, 0($a1)
        xor $t5, $t5, $t0
        addiu $s2, $s2, -1
        bnez $s2, 1b
        nop
        exit 0
)";

// A Compare write puts the timer's event 50 cycles ahead, inside the batch
// running (one thread alone: a whole quantum): the batch must end there,
// and the interrupt comes a few loop rounds on (the handler sums the loop's
// counter), not where the batch would have ended. Every other Status write
// and ERET ends no batch.
const char kTimerInBatch[] = R"(
        .section .v_general,"ax"
        mfc0 $k0, $13
        andi $k0, $k0, 0x7C
        bnez $k0, 9f
        nop
        addu $s4, $s4, $t2
        addiu $s6, $s6, 1
        mfc0 $k0, $9
        lui $k1, 0x4000
        addu $k0, $k0, $k1
        mtc0 $k0, $11           # the next match far off; the line lowered
        eret
9:      exit 0x99
        .text
        li $s0, 0x10008001      # CU0, IM7, IE
        li $s1, 0x10008000      # the same with IE off
        li $s2, 6
1:      mtc0 $s1, $12
        mfc0 $t0, $9
        addiu $t0, $t0, 25      # the timer in 50 cycles
        mtc0 $t0, $11
        mtc0 $s0, $12
        li $t2, 20000
2:      addiu $t2, $t2, -1
        addu $t8, $t8, $t2
        bnez $t2, 2b
        nop
        addiu $s2, $s2, -1
        bnez $s2, 1b
        nop
        exit 0
)";

// A read whose event falls a few instructions on, inside the read's own
// straight-line block: the batch goes on to the event and no further, so
// the line is taken where the reference interpreter takes it, not at the
// block's end.
const char kEventInBlock[] = R"(
        .section .v_general,"ax"
        mfc0 $k0, $13
        andi $k0, $k0, 0x7C
        bnez $k0, 9f
        nop
        mfc0 $k1, $14
        addu $s5, $s5, $k1
        addiu $s6, $s6, 1
        lui $k1, 0xB0F0
        sw $zero, 12($k1)
        eret
9:      exit 0x99
        .text
        li $s0, 0x10000401      # CU0, IM2, IE
        mtc0 $s0, $12
        lui $a1, 0xB0F0
        li $s2, 40
1:      lw $t0, 0($a1)
        addu $t9, $t9, $t0
        lw $t0, 20($a1)         # the line a few instructions on
        addiu $t1, $t1, 1
        addiu $t2, $t2, 2
        addiu $t3, $t3, 3
        addiu $t4, $t4, 4
        addiu $t5, $t5, 5
        addiu $t6, $t6, 6
        addiu $t7, $t7, 7
        addiu $t8, $t8, 8
        addiu $s2, $s2, -1
        bnez $s2, 1b
        nop
        exit 0
)";

// Both threads read their own time (offset 24) four instructions apart
// round after round, with a batch-time read and an interrupt-masking
// Status write between: a pair the other thread did not run between is 4
// cycles apart.
const char kTimedReads[] = R"(
        .text
        release_tp1
        jal timed
        nop
        wait_for done
        exit 0
tp1_main:
        jal timed
        nop
        signal done
5:      b 5b
        nop
timed:  lui $a1, 0xB0F0
        mfc0 $s0, $12
        li $s1, 200
        li $s5, -1
1:      lw $t0, 24($a1)
        lw $t2, 0($a1)
        mtc0 $s0, $12
        addiu $t3, $t3, 1
        lw $t1, 24($a1)
        subu $t1, $t1, $t0
        addu $s2, $s2, $t1
        sltu $t5, $t1, $s5      # the closest pair
        movn $s5, $t1, $t5
        lw $t4, 0($a1)
        xor $s3, $s3, $t4
        addu $s4, $s4, $t2
        addiu $s1, $s1, -1
        bnez $s1, 1b
        nop
        jr $ra
        nop
        .data
done:   .word 0
)";

// Both threads run one long straight-line block round after round, with
// the turns between them a few instructions long: almost every batch ends
// inside the block and the next resumes there.
const char kCutBlocks[] = R"(
        .text
        release_tp1
        li $s2, 400
        jal crunch
        nop
        wait_for done
        exit 0
tp1_main:
        li $s2, 300
        jal crunch
        nop
        signal done
5:      b 5b
        nop
crunch:
1:      addu $t0, $t0, $s2
        xor $t1, $t1, $t0
        addiu $t2, $t2, 3
        sll $t3, $t0, 2
        addu $t4, $t4, $t3
        or $t5, $t5, $t1
        subu $t6, $t6, $t2
        addu $t7, $t7, $t4
        xor $t8, $t8, $t5
        addiu $t9, $t9, 7
        addu $s3, $s3, $t6
        xor $s4, $s4, $t7
        addu $s5, $s5, $t8
        addiu $s6, $s6, 1
        addiu $s2, $s2, -1
        bnez $s2, 1b
        addu $s7, $s7, $t9
        jr $ra
        nop
        .data
done:   .word 0
)";

class BatchSplitTest : public MachineTest {
protected:
    enum class Way { Reference, Fast, Translated, TranslatedChecked };
    std::unique_ptr<TimeDevice> dev;

    BothThreads run_way(const std::string& program, Way way, bool random = false, uint64_t seed = 1,
                        uint32_t quantum = 0, uint64_t sample_period = 0) {
        cfg = box_config();
        cfg.quantum = quantum;
        cfg.fast_dispatch = way != Way::Reference;
        cfg.translate = way == Way::Translated || way == Way::TranslatedChecked;
        cfg.translate_after = 1;
        if (way == Way::TranslatedChecked) cfg.cache_check = CpuConfig::CacheCheck::Report;
        cfg.interleave_random = random;
        cfg.seed = seed;
        boot(program);
        dev = std::make_unique<TimeDevice>(*m);
        m->map_mmio(kTimeBase, 0x20, dev.get());
        // The profiler's clock stops batches between two instructions and
        // must change nothing the guest sees.
        if (sample_period) m->set_sampler(sample_period, [](int, uint64_t) {});
        return outcome(run());
    }
};

TEST_F(BatchSplitTest, EveryWayMatchesTheReferenceInterpreter) {
    const struct {
        bool random;
        uint64_t seed;
    } runs[] = {{false, 1}, {true, 1}, {true, 2}, {true, 3}};
    for (const auto& r : runs) {
        SCOPED_TRACE((r.random ? "random interleave, seed " : "fixed quantum, seed ") + std::to_string(r.seed));
        const std::string program = std::string(kTp1Boot) + kSplits;
        const BothThreads ref = run_way(program, Way::Reference, r.random, r.seed);
        ASSERT_EQ(ref.status, 0);
        // 16 lines raised by a read with IE on, 16 + 8 by events, 15 with
        // IE off and let in by the next write; each followed by the
        // handler's own raise, taken after its ERET.
        ASSERT_EQ(ref.gpr[0][s6], 2u * (16 + 16 + 8 + 15));
        for (Way w : {Way::Fast, Way::Translated, Way::TranslatedChecked}) {
            SCOPED_TRACE("way " + std::to_string(int(w)));
            expect_same(run_way(program, w, r.random, r.seed), ref);
        }
    }
}

// A batch that ends inside a block steps through the block's rest, and the
// next batch resumes stepping: no block starts at the instructions where
// batches happen to end, so the translator makes code for the loops' own
// blocks only, however short the turns.
TEST_F(BatchSplitTest, BatchesEndingInsideBlocksStartNoBlocksThere) {
    const std::string program = std::string(kTp1Boot) + kCutBlocks;
    for (uint32_t quantum : {20u, 37u, 1000u}) {
        SCOPED_TRACE("quantum " + std::to_string(quantum));
        const BothThreads ref = run_way(program, Way::Reference, false, 1, quantum);
        ASSERT_EQ(ref.status, 0);
        ASSERT_EQ(ref.gpr[0][s6], 400u);
        for (Way w : {Way::Translated, Way::TranslatedChecked}) {
            SCOPED_TRACE("way " + std::to_string(int(w)));
            expect_same(run_way(program, w, false, 1, quantum), ref);
            // The loop's block and the few around it: not one for each
            // instruction where batches ended (17 at the short turns).
            EXPECT_LE(m->code_cache()->jit()->translated(), 4u);
        }
    }
}

TEST_F(BatchSplitTest, OneThreadAloneGetsAFreshQuantumAndTheTimersNewEvent) {
    const BothThreads ref = run_way(kAlone, Way::Reference);
    ASSERT_EQ(ref.status, 0);
    ASSERT_EQ(ref.gpr[0][s6], 6u);
    for (Way w : {Way::Fast, Way::Translated, Way::TranslatedChecked}) {
        SCOPED_TRACE("way " + std::to_string(int(w)));
        expect_same(run_way(kAlone, w), ref);
    }
}

TEST_F(BatchSplitTest, TimedReadsSeeTheirOwnCycleAndEndNoBatch) {
    const std::string program = std::string(kTp1Boot) + kTimedReads;
    for (uint64_t seed : {1, 2}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const BothThreads ref = run_way(program, Way::Reference, true, seed);
        ASSERT_EQ(ref.status, 0);
        for (int t = 0; t < 2; ++t) {
            EXPECT_EQ(ref.gpr[t][s5], 4u) << "thread " << t;
            EXPECT_GE(ref.gpr[t][s2], 200u * 4) << "thread " << t;
        }
        for (Way w : {Way::Fast, Way::Translated, Way::TranslatedChecked}) {
            SCOPED_TRACE("way " + std::to_string(int(w)));
            expect_same(run_way(program, w, true, seed), ref);
        }
    }
}

TEST_F(BatchSplitTest, AReadsEventInsideItsOwnBlockEndsTheBatchThere) {
    const BothThreads ref = run_way(kEventInBlock, Way::Reference);
    ASSERT_EQ(ref.status, 0);
    ASSERT_EQ(ref.gpr[0][s6], 40u);
    for (Way w : {Way::Fast, Way::Translated, Way::TranslatedChecked}) {
        SCOPED_TRACE("way " + std::to_string(int(w)));
        expect_same(run_way(kEventInBlock, w), ref);
    }
}

TEST_F(BatchSplitTest, ACompareWriteIntoTheBatchEndsItThereUnderEveryWayAndTheSampler) {
    const BothThreads ref = run_way(kTimerInBatch, Way::Reference);
    ASSERT_EQ(ref.status, 0);
    ASSERT_EQ(ref.gpr[0][s6], 6u);
    // 50 cycles on: within the loop's first 20 rounds of 20,000.
    EXPECT_GT(ref.gpr[0][s4], 6u * (20000 - 20));
    for (Way w : {Way::Reference, Way::Fast, Way::Translated, Way::TranslatedChecked})
        for (uint64_t period : {0u, 7u, 1000u}) {
            if (w == Way::Reference && period == 0) continue;
            SCOPED_TRACE("way " + std::to_string(int(w)) + ", sample period " + std::to_string(period));
            expect_same(run_way(kTimerInBatch, w, false, 1, 0, period), ref);
        }
}

}  // namespace
}  // namespace sim::test
