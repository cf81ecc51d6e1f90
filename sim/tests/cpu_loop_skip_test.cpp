// Count-down loops run in one step: every form gives the registers, Count,
// virtual time and interrupt points of the interpreted run, and loops that
// do anything more stay interpreted.
#include "cpu_harness.h"

namespace sim::test {
namespace {

// Inputs: t7 = iterations, s0 = Compare (0: no timer interrupt). The
// handler copies the counters a0, v0, t0 to s1..s3, the delay slots'
// results a1..a3 to k0, k1, gp and Cause, EPC, Count to s5..s7, counts in
// s4 and acknowledges. At the end t4 = a0 (exit
// overwrites it) and t5 = Count.
const char kFrame[] = R"(
        .section .v_general,"ax"
        mfc0 $s5, $13
        mfc0 $s6, $14
        mfc0 $s7, $9
        move $s1, $a0
        move $s2, $v0
        move $s3, $t0
        move $k0, $a1
        move $k1, $a2
        move $gp, $a3
        addiu $s4, $s4, 1
        mtc0 $zero, $11
        eret
        .text
        mtc0 $zero, $9
        beqz $s0, 1f
        nop
        mtc0 $s0, $11
        li $t0, 0x10008001      # IM7, IE
        mtc0 $t0, $12
1:
)";
const char kEnd[] = R"(
loop_end:
        mfc0 $t5, $9
        move $t4, $a0
        exit 0
)";

struct Outcome {
    int status = -1;
    uint32_t gpr[2][32] = {};
    uint32_t hi = 0, lo = 0, epc = 0, cause = 0, status_reg = 0;
    uint64_t now = 0, instructions[2] = {}, skipped[2] = {};
};

void expect_same(const Outcome& a, const Outcome& b, const std::string& what) {
    EXPECT_EQ(a.status, b.status) << what;
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 32; ++i) EXPECT_EQ(a.gpr[t][i], b.gpr[t][i]) << what << ": TP" << t << " r" << i;
    EXPECT_EQ(a.hi, b.hi) << what;
    EXPECT_EQ(a.lo, b.lo) << what;
    EXPECT_EQ(a.epc, b.epc) << what;
    EXPECT_EQ(a.cause, b.cause) << what;
    EXPECT_EQ(a.status_reg, b.status_reg) << what;
    EXPECT_EQ(a.now, b.now) << what << ": virtual time";
    EXPECT_EQ(a.instructions[0], b.instructions[0]) << what;
    EXPECT_EQ(a.instructions[1], b.instructions[1]) << what;
}

Outcome run_image(const ElfImage& img, MachineConfig cfg, bool skip, uint32_t iterations, uint32_t compare,
                  uint64_t cycles = 20'000'000) {
    cfg.loop_skip = skip;
    Machine m(cfg);
    Machine* mp = &m;
    m.set_firmware([mp](uint32_t a0, uint32_t, bool) {
        mp->request_exit(ExitReason::FirmwareExit, int(a0), "exit");
        return 0;
    });
    std::string err;
    Outcome o;
    if (!m.load(img, err)) {
        ADD_FAILURE() << err;
        return o;
    }
    m.cpu(0).gpr[t7] = iterations;
    m.cpu(0).gpr[s0] = compare;
    m.run_for(cycles);
    o.status = m.exited() ? m.exit_status() : -1;
    for (int t = 0; t < 2; ++t) {
        std::memcpy(o.gpr[t], m.cpu(t).gpr, sizeof o.gpr[t]);
        o.instructions[t] = m.cpu(t).instructions;
        o.skipped[t] = m.cpu(t).loop_skipped;
    }
    Cpu& c = m.cpu(0);
    o.hi = c.hi;
    o.lo = c.lo;
    o.epc = c.cp0().epc;
    o.cause = c.read_cp0(13, 0);
    o.status_reg = c.cp0().status;
    o.now = m.clock().now();
    return o;
}

struct Form {
    const char* name;
    const char* loop;  // from t7 iterations; labels loop (the target)
};
void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }

// The delay loop, the console-drain loop with an invariant load in the
// slot, counting up to a register, the sign tests both ways, and the
// longest body.
const Form kPure[] = {
    {"delay", R"(
        move $a0, $t7
        .align 3
loop:   bnez $a0, loop
        addiu $a0, $a0, -1
    )"},
    {"drain", R"(
        move $v0, $t7
loop:   sync
        addiu $v0, $v0, -1
        bnez $v0, loop
        li $a1, 1
    )"},
    {"count_up", R"(
        move $t0, $zero
        move $t1, $t7
loop:   addiu $t0, $t0, 1
        nop
        bne $t1, $t0, loop
        lui $a2, 0x1234
    )"},
    {"gtz", R"(
        move $t0, $t7
loop:   addiu $t0, $t0, -1
        ssnop
        ehb
        bgtz $t0, loop
        nop
    )"},
    {"gez", R"(
        move $a0, $t7
loop:   bgez $a0, loop
        addiu $a0, $a0, -1
    )"},
    {"ltz_up", R"(
        subu $t0, $zero, $t7
loop:   addiu $t0, $t0, 1
        sync
        bltz $t0, loop
        or $a3, $t2, $t3
    )"},
    {"lez_up", R"(
        subu $v0, $zero, $t7
loop:   blez $v0, loop
        addiu $v0, $v0, 1
    )"},
    {"longest_body", R"(
        move $t0, $t7
loop:   .rept 7
        nop
        .endr
        addiu $t0, $t0, -1
        bnez $t0, loop
        sll $a3, $t7, 3
    )"},
};

class PureLoop : public ::testing::TestWithParam<Form> {};

TEST_P(PureLoop, SkipsWithTheInterpretedResult) {
    ElfImage img = assemble(std::string(kFrame) + GetParam().loop + kEnd);
    MachineConfig cfg = box_config();
    Outcome fast = run_image(img, cfg, true, 5000, 0), slow = run_image(img, cfg, false, 5000, 0);
    ASSERT_EQ(slow.status, 0);
    expect_same(fast, slow, "no interrupt");
    EXPECT_GT(fast.skipped[0], 5000u) << "the loop was not skipped";
    EXPECT_EQ(slow.skipped[0], 0u);
}

TEST_P(PureLoop, TimerInterruptMidLoopIsTakenAtTheSamePoint) {
    ElfImage img = assemble(std::string(kFrame) + GetParam().loop + kEnd);
    uint32_t lo = 0, hi = 0;
    ASSERT_TRUE(img.find("loop", lo) && img.find("loop_end", hi));
    MachineConfig cfg = box_config();
    // Successive Count values move the interrupt through the positions of
    // the loop, delay slot included.
    for (uint32_t compare = 2000; compare < 2005; ++compare) {
        std::string what = "Compare " + std::to_string(compare);
        Outcome fast = run_image(img, cfg, true, 5000, compare), slow = run_image(img, cfg, false, 5000, compare);
        ASSERT_EQ(slow.status, 0) << what;
        expect_same(fast, slow, what);
        EXPECT_EQ(fast.gpr[0][s4], 1u) << what;
        EXPECT_GE(fast.gpr[0][s6], lo) << what << ": EPC before the loop";
        EXPECT_LT(fast.gpr[0][s6], hi) << what << ": EPC after the loop";
        EXPECT_GT(fast.skipped[0], 0u) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, PureLoop, ::testing::ValuesIn(kPure),
                         [](const auto& info) { return std::string(info.param.name); });

// From 0 the drain loop runs 2^32 times: 2^32 - 1 more than from 1.
TEST(LoopSkip, CounterFromZeroWrapsAround) {
    ElfImage img = assemble(std::string(kFrame) + kPure[1].loop + kEnd);
    MachineConfig cfg = box_config();
    Outcome one = run_image(img, cfg, false, 1, 0);
    Outcome wrap = run_image(img, cfg, true, 0, 0, 20'000'000'000ull);
    ASSERT_EQ(one.status, 0);
    ASSERT_EQ(wrap.status, 0);
    const uint64_t extra = 4 * ((1ull << 32) - 1);
    EXPECT_EQ(wrap.instructions[0] - one.instructions[0], extra);
    EXPECT_EQ(wrap.now - one.now, extra);
    EXPECT_EQ(wrap.gpr[0][t5], one.gpr[0][t5] - 2) << "Count: 2^33 - 2 more";
    EXPECT_EQ(wrap.gpr[0][v0], 0u);
    EXPECT_EQ(wrap.gpr[0][a1], 1u);
    EXPECT_GT(wrap.skipped[0], extra - extra / 100) << "mostly skipped";
}

// Loops that touch memory or CP0, step by other amounts, or whose slot
// feeds the loop are interpreted, as are bodies too long to recognise.
struct Impure {
    const char* name;
    const char* loop;
};
const Impure kImpure[] = {
    {"load", R"(
        move $t0, $t7
        la $t2, 0x80100000
loop:   lw $t3, 0($t2)
        addiu $t0, $t0, -1
        bnez $t0, loop
        nop
    )"},
    {"store_in_slot", R"(
        move $a0, $t7
        la $t2, 0x80100000
loop:   addiu $a0, $a0, -1
        bnez $a0, loop
        sw $a0, 0($t2)
    )"},
    {"cp0_read", R"(
        move $t0, $t7
loop:   mfc0 $t3, $9
        bnez $t0, loop
        addiu $t0, $t0, -1
    )"},
    {"step_of_two", R"(
        sll $t0, $t7, 1
loop:   bnez $t0, loop
        addiu $t0, $t0, -2
    )"},
    {"two_steps", R"(
        move $t0, $t7
loop:   addiu $t0, $t0, -1
        addiu $t0, $t0, -1
        bgtz $t0, loop
        nop
    )"},
    {"slot_accumulates", R"(
        move $t0, $t7
loop:   addiu $t0, $t0, -1
        bnez $t0, loop
        addu $a1, $a1, $t7
    )"},
    {"slot_reads_counter", R"(
        move $t0, $t7
loop:   addiu $t0, $t0, -1
        bnez $t0, loop
        move $a1, $t0
    )"},
    {"slot_writes_limit", R"(
        move $t0, $zero
        move $t1, $t7
loop:   addiu $t0, $t0, 1
        bne $t0, $t1, loop
        move $t1, $t7
    )"},
    {"body_too_long", R"(
        move $t0, $t7
loop:   .rept 8
        nop
        .endr
        addiu $t0, $t0, -1
        bnez $t0, loop
        nop
    )"},
};

TEST(LoopSkip, LoopsDoingMoreStayInterpreted) {
    MachineConfig cfg = box_config();
    for (const Impure& f : kImpure) {
        ElfImage img = assemble(std::string(kFrame) + f.loop + kEnd);
        Outcome fast = run_image(img, cfg, true, 300, 0), slow = run_image(img, cfg, false, 300, 0);
        ASSERT_EQ(slow.status, 0) << f.name;
        EXPECT_EQ(fast.skipped[0], 0u) << f.name;
        expect_same(fast, slow, f.name);
    }
}

// TP1 spins in a delay loop while TP0 counts until TP1 is done: the count
// shows that the skip kept to TP1's turns.
TEST(LoopSkip, OtherThreadKeepsItsTurns) {
    ElfImage img = assemble(std::string(kTp1Boot) + R"(
        release_tp1
        la $t2, flag
1:      lw $t3, 0($t2)
        beqz $t3, 1b
        addiu $s1, $s1, 1
        mfc0 $s2, $9
        exit 0
tp1_main:
        li $a0, 200000
2:      bnez $a0, 2b
        addiu $a0, $a0, -1
        signal flag
        b .
        nop
        .data
flag:   .word 0
    )");
    for (bool random : {false, true}) {
        MachineConfig cfg = box_config();
        cfg.interleave_random = random;
        cfg.quantum = random ? 50 : 0;
        std::string what = random ? "random" : "fixed";
        Outcome fast = run_image(img, cfg, true, 0, 0, 100'000'000),
                slow = run_image(img, cfg, false, 0, 0, 100'000'000);
        ASSERT_EQ(slow.status, 0) << what;
        expect_same(fast, slow, what);
        EXPECT_GT(fast.gpr[0][s1], 1000u) << what;
        EXPECT_GT(fast.skipped[1], 0u) << what;
    }
}

}  // namespace
}  // namespace sim::test
