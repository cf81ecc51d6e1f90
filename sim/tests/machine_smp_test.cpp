// Both thread processors: TP1 release and reset state, LL/SC between the
// threads, software interrupt routing through CP0 22.1, interleaving.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "cpu_harness.h"

namespace sim::test {
namespace {

class Smp : public MachineTest {
protected:
    // Puts the shared TP1 boot code ahead of the test's own program. The programs passed here
    // supply the second thread's code at tp1_main; tests that need only TP0 call boot directly.
    void boot_smp(const std::string& body) { boot(std::string(kTp1Boot) + body); }
};

TEST_F(Smp, Tp1StartsAtRelocatedResetVectorWhenReleased) {
    // TP0 spins for about 300,000 instructions and then samples the flag that TP1 raises, so a TP1
    // that ran too early would leave a nonzero s2. Only after that does it release TP1.
    boot_smp(R"(
        li $t0, 100000          # TP1 must stay in reset meanwhile
1:      addiu $t0, $t0, -1
        bnez $t0, 1b
        nop
        la $t2, flag
        lw $s2, 0($t2)
        mfc0 $s1, $22, 3
        release_tp1
        wait_for flag
        exit 0
tp1_main:
        mfc0 $s0, $12
        mfc0 $s1, $22, 3
        mfc0 $s2, $14, 0
        signal flag
        b .
        nop
        .data
flag:   .word 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s2, 0), 0u) << "TP1 ran before its release";
    // The thread id is the top bit of CP0 22.3, and each thread reads its own value.
    EXPECT_EQ(reg(s1, 0) >> 31, 0u) << "TP0 thread id";
    EXPECT_EQ(reg(s1, 1) >> 31, 1u) << "TP1 thread id";
    EXPECT_EQ(reg(s0, 1) & (st::BEV | st::ERL), st::BEV | st::ERL);
    // 0xA0000000 is the kseg1 view of physical address 0, not the usual MIPS vector at 0xBFC00000.
    // Entry 0 of the ring is the first one recorded for TP1.
    EXPECT_EQ(tp1().ring_[0].pc, 0xA0000000u) << "first fetch at the uncached reset vector";
}

TEST_F(Smp, LlScCountsExactlyUnderRandomInterleaving) {
    cfg.interleave_random = true;
    cfg.seed = 11;
    // A short quantum makes it likely that a turn ends between the LL and the SC, which the check
    // for lost races below depends on.
    cfg.quantum = 7;
    // Both threads run this same text. SC leaves 1 in t0 when it stored and 0 when the link was
    // lost; a loss bumps the thread's own s3 and retries without using up a round. The numeric
    // labels are local, so the text can be pasted twice into one program.
    const char* loop = R"(
        la $t2, counter
        li $t4, 3000
2:      ll $t0, 0($t2)
        addiu $t0, $t0, 1
        sc $t0, 0($t2)
        bnez $t0, 3f
        nop
        addiu $s3, $s3, 1       # lost the race
        b 2b
        nop
3:      addiu $t4, $t4, -1
        bnez $t4, 2b
        nop
    )";
    // TP1 first jumps through a register to the linked address of its loop, whichever address
    // alias it came in on. TP0 reads the counter only after done is signalled, when both threads
    // have finished.
    boot_smp(std::string("release_tp1\n") + loop + R"(
        wait_for done
        la $t2, counter
        lw $s0, 0($t2)
        exit 0
tp1_main:
        la $t0, 1f
        jr $t0
        nop
1:)" + loop + R"(
        signal done
        b .
        nop
        .data
counter: .word 0
done:   .word 0
    )");
    ASSERT_EQ(run(50'000'000), 0);
    // 3000 successful rounds from each of two threads. One lost update would make the sum smaller.
    EXPECT_EQ(reg(s0), 6000u);
    EXPECT_GT(reg(s3, 0) + reg(s3, 1), 0u) << "no store-conditional ever failed: the threads never raced";
}

TEST_F(Smp, DeviceWriteToLinkedWordBreaksTheLink) {
    // The guest holds a link while it polls a flag that only the host sets, which gives the test a
    // fixed window for its writes. Each word sits on its own 64-byte boundary, so a write to one
    // does not touch the 64-byte block of another.
    boot(R"(
        la $t2, word
        ll $t0, 0($t2)
        la $t5, go
1:      lw $t6, 0($t5)
        beqz $t6, 1b
        nop
        li $t0, 5
        sc $t0, 0($t2)
        move $s0, $t0
        la $t2, word2           # a write elsewhere leaves a link alone
        ll $t0, 0($t2)
        la $t5, go2
1:      lw $t6, 0($t5)
        beqz $t6, 1b
        nop
        sc $t0, 0($t2)
        move $s1, $t0
        exit 0
        .data
        .align 6
word:   .word 0
        .align 6
go:     .word 0
        .align 6
word2:  .word 0
        .align 6
go2:    .word 0
    )");
    // The program spins with the word's and the flag's addresses in t2, t5.
    ASSERT_EQ(run(20000), -1);
    uint32_t word_pa = tp0().gpr[t2] & 0x1FFFFFFF;
    uint32_t go_pa = tp0().gpr[t5] & 0x1FFFFFFF;
    uint32_t one = 1, seven = 7;
    ASSERT_TRUE(m->write_phys(word_pa, &seven, 4));
    ASSERT_TRUE(m->write_phys(go_pa, &one, 4));
    ASSERT_EQ(run(20000), -1);
    ASSERT_TRUE(m->write_phys(word_pa, &seven, 4));  // not the linked word now
    // With 64-byte spacing the words lie at 0, 0x40, 0x80 and 0xC0 from word, so go2 is 0x80 past
    // go.
    ASSERT_TRUE(m->write_phys(go_pa + 0x80, &one, 4));
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 0u) << "SC succeeded after a DMA write to its word";
    EXPECT_EQ(reg(s1), 1u);
}

TEST_F(Smp, PeerStoreBreaksLinkAndOwnStoreDoesNot) {
    cfg.quantum = 50;
    // TP0 takes its second link before it releases TP1 and tries the SC only after TP1 has
    // signalled, so the peer's store always falls between the two.
    boot_smp(R"(
        la $t2, word
        ll $t0, 0($t2)
        sw $t0, 0($t2)          # own store keeps the link
        sc $t0, 0($t2)
        move $s0, $t0
        ll $t0, 0($t2)
        release_tp1
        wait_for stored
        sc $t0, 0($t2)
        move $s1, $t0
        exit 0
tp1_main:
        la $t2, word
        li $t3, 9
        sw $t3, 0($t2)
        signal stored
        b .
        nop
        .data
word:   .word 0
stored: .word 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 1u);
    EXPECT_EQ(reg(s1), 0u);
}

TEST_F(Smp, SoftwareInterruptsCrossOverToTheOtherThread) {
    // The handler runs on TP1 and records into TP1's own registers: s5 keeps Cause as found, s4
    // counts entries. It must clear the line before eret, or the interrupt would be taken again
    // and s4 would pass 1. It also clears it before setting handled, so TP0's last look at Cause
    // comes after the clear.
    boot_smp(R"(
        .section .v_reloc_general,"ax"
        mfc0 $k0, $13
        move $s5, $k0
        addiu $s4, $s4, 1
        li $k1, ~0x200
        and $k0, $k0, $k1
        mtc0 $k0, $13           # the receiver clears its line
        la $k1, handled
        li $k0, 1
        sw $k0, 0($k1)
        eret
        .text
        li $t1, 0x10018000      # boot on TP0: line n goes to thread n
        mtc0 $t1, $22, 1
        release_tp1
        wait_for ready
        mfc0 $t0, $13
        ori $t0, $t0, 0x200     # IPI to TP1 through software line 1
        mtc0 $t0, $13
        mfc0 $s0, $13           # not visible here
        wait_for handled
        mfc0 $s1, $13
        exit 0
tp1_main:
        li $t0, 0x10000301      # IM0, IM1, IE, normal vectors
        mtc0 $t0, $12
        signal ready
1:      b 1b
        nop
        .data
ready:  .word 0
handled: .word 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0) & 0x300, 0u) << "TP0 sees the line it sent";
    EXPECT_EQ(reg(s1) & 0x300, 0u);
    EXPECT_EQ(reg(s4, 1), 1u) << "interrupts taken by TP1";
    EXPECT_EQ(exc_code(reg(s5, 1)), uint32_t(exc::Int));
    EXPECT_EQ(reg(s5, 1) & 0x300, 0x200u) << "TP1 sees line 1 only";
    EXPECT_EQ(m->sw_ip(1), 0u) << "TP1 did not clear its line";
}

TEST_F(Smp, SoftwareLinesArePrivateWithoutRouting) {
    boot(R"(
        li $t0, 0x100
        mtc0 $t0, $13
        mfc0 $s0, $13
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0) & 0x300, 0x100u);
    // With no routing set up, the write stays with the thread that made it and TP1's lines remain
    // clear.
    EXPECT_EQ(m->sw_ip(1), 0u);
}

// A change of routing alone moves a raised shared line to the thread it
// now reaches: Cause.IP follows without a new write of the line.
TEST_F(Smp, RoutingChangeMovesARaisedSoftwareLine) {
    boot(R"(
        li $t1, 0x10000000      # line n goes to thread n
        mtc0 $t1, $22, 1
        li $t0, 0x200           # line 1: to TP1
        mtc0 $t0, $13
        mfc0 $s0, $13
        li $t1, 0x80000000      # now line n goes to thread 1 - n
        mtc0 $t1, $22, 1
        mfc0 $s1, $13
        mtc0 $zero, $22, 1      # private lines: the shared pair reaches nobody
        mfc0 $s2, $13
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0) & 0x300, 0u);
    EXPECT_EQ(reg(s1) & 0x300, 0x200u) << "the line did not follow its routing";
    EXPECT_EQ(reg(s2) & 0x300, 0u);
}

TEST_F(Smp, TlbIsSharedBetweenThreads) {
    // TP0 alone writes the TLB entry, mapping 0x00400000 to physical 0x100 << 12 = 0x100000, and
    // stores the value through the kseg0 address 0x80100000. The entry is global, so TP1's address
    // space id does not matter. TP1 can load 0x4242 only if it sees that entry.
    boot_smp(R"(
        li $t0, 0x00400000
        mtc0 $t0, $10
        li $t0, (0x100 << 6) | 0x1F
        mtc0 $t0, $2
        mtc0 $t0, $3
        mtc0 $zero, $5
        mtc0 $zero, $0
        tlbwi
        li $t1, 0x80100000
        li $t2, 0x4242
        sw $t2, 0($t1)
        release_tp1
        wait_for flag
        exit 0
tp1_main:
        li $t0, 0x10000000      # leave ERL so that kuseg is mapped
        mtc0 $t0, $12
        li $t1, 0x00400000
        lw $s0, 0($t1)
        signal flag
        b .
        nop
        .data
flag:   .word 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0, 1), 0x4242u);
}

// The two threads share the core evenly: a thread whose every few
// instructions end its batch (a Status write as interrupt save and
// restore make, a device register read) still gets its quantum, not a
// few instructions per turn while a spinning peer gets a thousand. TP1
// counts 100,000 rounds of a five-instruction loop; TP0 runs its own
// five-instruction loop meanwhile and must have done about as many.
TEST_F(Smp, ThreadsShareTheCoreEvenWhenOneEndsItsBatchesEarly) {
    struct Case {
        const char* what;
        const char* insn;
    };
    const Case cases[] = {
        {"Status write", "mtc0 $s5, $12"},
        {"device read", "lw $t6, 0($t7)"},
    };
    for (const Case& c : cases) {
        // The tested instruction is spliced in as the first of TP0's five loop instructions. The
        // Status write puts back the value read at the start, so it ends the batch without
        // changing the thread's state.
        boot_smp(std::string(R"(
        mfc0 $s5, $12
        li $t7, 0xBFF38000
        release_tp1
        la $t2, done
1:      )") + c.insn + R"(
        addiu $s0, $s0, 1
        lw $t3, 0($t2)
        beqz $t3, 1b
        nop
        exit 0
tp1_main:
        la $t5, sink
        li $t4, 100000
2:      addiu $s0, $s0, 1
        sw $s0, 0($t5)          # not a pure count-down loop
        addiu $t4, $t4, -1
        bnez $t4, 2b
        nop
        signal done
        b .
        nop
        .data
done:   .word 0
sink:   .word 0
    )");
        ASSERT_EQ(run(), 0) << c.what;
        EXPECT_EQ(reg(s0, 1), 100000u) << c.what;
        // The bounds allow 10 percent either side of TP1's 100,000 rounds, since the loops start
        // and stop at slightly different moments.
        EXPECT_GT(reg(s0, 0), 90000u) << c.what << ": TP0 starved";
        EXPECT_LT(reg(s0, 0), 110000u) << c.what;
    }
}

// Returns the whole file, or an empty string if it cannot be opened.
std::string read_file(const std::string& p) {
    std::ifstream f(p);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST_F(Smp, RandomInterleavingReplaysFromItsSeed) {
    // The threads update the counter with plain loads and stores on purpose: which updates get
    // lost depends on the interleaving, so the count reflects it. The second word is TP1's stop
    // flag for TP0.
    const char* prog = R"(
        release_tp1
1:      la $t2, counter
        lw $t0, 0($t2)
        addiu $t0, $t0, 1
        sw $t0, 0($t2)
        lw $t3, 4($t2)
        beqz $t3, 1b
        nop
        exit 0
tp1_main:
        la $t2, counter
        li $t4, 200
2:      lw $t0, 0($t2)
        addiu $t0, $t0, 3
        sw $t0, 0($t2)
        addiu $t4, $t4, -1
        bnez $t4, 2b
        nop
        li $t3, 1
        sw $t3, 4($t2)
        b .
        nop
        .data
counter: .word 0, 0
    )";
    std::string traces[3];
    uint32_t counters[3];
    // Runs 0 and 1 share a seed and must match; run 2 differs only in its seed.
    const uint64_t seeds[3] = {5, 5, 6};
    for (int i = 0; i < 3; ++i) {
        std::string path = ::testing::TempDir() + "smp_trace" + std::to_string(i);
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_TRUE(f);
        cfg.interleave_random = true;
        cfg.seed = seeds[i];
        cfg.trace = f;
        boot_smp(prog);
        ASSERT_EQ(run(), 0);
        // Closing flushes the buffered trace, so it must come after the run and before the file is
        // read back.
        std::fclose(f);
        traces[i] = read_file(path);
        counters[i] = tp0().gpr[t0];
    }
    // Two empty traces would also compare equal, so this makes sure there is something to compare.
    EXPECT_GT(traces[0].size(), 1000u);
    EXPECT_EQ(traces[0], traces[1]);
    EXPECT_EQ(counters[0], counters[1]);
    // Only the traces must differ. Two different interleavings may still end on the same count.
    EXPECT_NE(traces[0], traces[2]) << "the seed does not change the interleaving";
}

}  // namespace
}  // namespace sim::test
