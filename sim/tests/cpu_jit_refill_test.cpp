// The TLB refill's CP0 traffic in translated code: moves to and from the
// TLB registers, TLBP, and TLBWR from a refill handler, against the
// reference interpreter. A TLB write lets its block go on: the accesses
// and fetches after it in the block must see the entry it replaced gone. Three ASIDs over 32 pages each want 48 entries of
// a 32-entry TLB: every round refills (one load in a delay slot), and each
// ASID change must forget the pages the last one mapped. CP0 writes are
// read back, masked as the registers keep them.
#include "cpu_harness.h"

namespace sim::test {
namespace {

// The refill maps the faulting pair of ASID a, pages 2n and 2n + 1, to the
// frames at 0x400000 + a * 0x20000 + n * 0x2000.
const char kRefillStorm[] = R"(
        .section .v_refill,"ax"
        mfc0 $k1, $10
        mfc0 $k0, $8
        andi $k1, $k1, 0xFF
        sll $k1, $k1, 11
        srl $k0, $k0, 13
        andi $k0, $k0, 15
        sll $k0, $k0, 7
        addu $k0, $k0, $k1
        lui $k1, 1
        addu $k0, $k0, $k1
        ori $k0, $k0, 0x1E
        mtc0 $k0, $2
        addiu $k0, $k0, 0x40
        mtc0 $k0, $3
        mfc0 $k1, $4
        addu $s5, $s5, $k1
        addiu $s4, $s4, 1
        tlbwr
        eret
        .text
        # word 0 of the frame of ASID a, page p holds a * 100 + p
        li $a0, 0x80400000
        li $t0, 1
fa:     li $t1, 0
fp:     sll $t2, $t0, 17
        sll $t3, $t1, 12
        addu $t2, $t2, $t3
        addu $t2, $t2, $a0
        li $t3, 100
        mul $t3, $t3, $t0
        addu $t3, $t3, $t1
        sw $t3, 0($t2)
        addiu $t1, $t1, 1
        li $t4, 32
        bne $t1, $t4, fp
        nop
        addiu $t0, $t0, 1
        li $t4, 4
        bne $t0, $t4, fa
        nop
        li $s1, 12
round:
        # ASID 1 + round % 3
        li $t0, 3
        divu $zero, $s1, $t0
        mfhi $t0
        addiu $t0, $t0, 1
        mtc0 $t0, $10
        li $a1, 0x10000000
        li $t1, 31
page:
        lw $t2, 0($a1)
        addu $s0, $s0, $t2
        addiu $t1, $t1, -1
        bnez $t1, page
        addiu $a1, $a1, 4096
        b 1f
        lw $t2, 0($a1)
1:      addu $s0, $s0, $t2
        # EntryHi rewritten with its ASID (and bits it drops), probed
        mfc0 $t3, $10
        andi $t3, $t3, 0xFF
        li $t4, 0x10001F00
        or $t4, $t4, $t3
        mtc0 $t4, $10
        tlbp
        mfc0 $t5, $0
        addu $s6, $s6, $t5
        mfc0 $t5, $10
        addu $s6, $s6, $t5
        # every bit written, the registers' own read back
        li $t4, -1
        mtc0 $t4, $0
        mfc0 $t5, $0
        addu $s7, $s7, $t5
        mtc0 $t4, $5
        mfc0 $t5, $5
        addu $s7, $s7, $t5
        mtc0 $zero, $5
        mtc0 $t4, $2
        mfc0 $t5, $2
        addu $s7, $s7, $t5
        mtc0 $t4, $3
        mfc0 $t5, $3
        addu $s7, $s7, $t5
        mtc0 $t4, $4
        mfc0 $t5, $4
        addu $s7, $s7, $t5
        mtc0 $t4, $30
        mfc0 $t5, $30
        addu $s7, $s7, $t5
        addiu $s1, $s1, -1
        bnez $s1, round
        nop
        exit 0
)";

class JitRefill : public MachineTest, public ::testing::WithParamInterface<bool> {
protected:
    // One thread, translated (every block from its second run) or under
    // the reference interpreter; under the cache checker if the case asks.
    BothThreads run_one(bool translate) {
        cfg = box_config();
        cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Report : CpuConfig::CacheCheck::Off;
        cfg.fast_dispatch = translate;
        cfg.translate = translate;
        cfg.translate_after = 1;
        boot(std::string(kRecordAndExit) + kRefillStorm);
        return outcome(run());
    }
};

TEST_P(JitRefill, RefillStormAcrossAsidsAsTheReferenceInterpreter) {
    const BothThreads ref = run_one(false);
    ASSERT_EQ(ref.status, 0);
    // Each ASID in 4 of the 12 rounds, its 32 pages a * 100 + p each.
    EXPECT_EQ(ref.gpr[0][s0], 4u * (1 + 2 + 3) * 3200u + 12u * 496u);
    EXPECT_GE(ref.gpr[0][s4], 16u * 12u);  // no round finds all its pairs still mapped
    expect_same(run_one(true), ref);
}

INSTANTIATE_TEST_SUITE_P(Modes, JitRefill, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "cache_model" : "plain"; });

const char kTlbSet[] = R"(
        .macro tlbset index, hi, lo0, lo1
        li $t0, \index
        mtc0 $t0, $0
        li $t0, \hi
        mtc0 $t0, $10
        li $t0, \lo0
        mtc0 $t0, $2
        li $t0, \lo1
        mtc0 $t0, $3
        tlbwi
        .endm
)";

// Entry 5 maps page 0x00400000 to frame 0x100 (ASID 1 current at the end);
// the block then loads the page, rewrites entry 5 to frame 0x200 and loads
// it again.
struct RewriteCase {
    const char* name;
    const char* old_entry;
};

class JitTlbRewrite : public MachineTest, public ::testing::WithParamInterface<std::tuple<RewriteCase, bool>> {
protected:
    BothThreads run_one(const std::string& body, bool translate) {
        cfg = box_config();
        cfg.cache_check = std::get<1>(GetParam()) ? CpuConfig::CacheCheck::Report : CpuConfig::CacheCheck::Off;
        cfg.fast_dispatch = translate;
        cfg.translate = translate;
        cfg.translate_after = 1;
        boot(std::string(kTlbSet) + kRecordAndExit + body);
        return outcome(run());
    }
};

TEST_P(JitTlbRewrite, AccessAfterTheWriteInItsBlockSeesTheNewEntry) {
    const std::string body = std::string(R"(
        li $t1, 0x80100000
        li $t2, 0x1010
        sw $t2, 0($t1)
        li $t1, 0x80200000
        li $t2, 0x2020
        sw $t2, 0($t1)
        li $s1, 6
round:
)") + std::get<0>(GetParam()).old_entry + R"(
        li $t1, 0x00400000
        li $t0, 0x00400001
        mtc0 $t0, $10
        li $t0, (0x200 << 6) | 0x1E
        mtc0 $t0, $2
        mtc0 $zero, $3
        lw $t2, 0($t1)
        tlbwi
        lw $t3, 0($t1)
        addu $s0, $s0, $t2
        addu $s2, $s2, $t3
        addiu $s1, $s1, -1
        bnez $s1, round
        nop
        exit 0
)";
    const BothThreads ref = run_one(body, false);
    ASSERT_EQ(ref.status, 0);
    EXPECT_EQ(ref.gpr[0][s0], 6u * 0x1010u);
    EXPECT_EQ(ref.gpr[0][s2], 6u * 0x2020u);
    expect_same(run_one(body, true), ref);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JitTlbRewrite,
    ::testing::Combine(
        ::testing::Values(RewriteCase{"same_asid", "tlbset 5, 0x00400001, (0x100 << 6) | 0x1E, 0"},
                          // Global, written under another ASID: it maps the
                          // page for ASID 1 all the same.
                          RewriteCase{"global", R"(
        tlbset 5, 0x00400007, (0x100 << 6) | 0x1F, 0x1F
        li $t0, 1
        mtc0 $t0, $10)"}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_cache_model" : "_plain");
    });

class JitTlbCode : public JitTlbRewrite {};

// Code that remaps its own page: the instruction after the TLB write comes
// from the page's new frame, not from the block decoded from the old one.
TEST_P(JitTlbCode, FetchAfterTheWriteComesFromTheNewFrame) {
    const std::string body = R"(
        # frame 0x100: tlbwi; li $v0, 1; jr $ra; nop
        # frame 0x200: nop;   li $v0, 2; jr $ra; nop
        # (written uncached: the fetches find them in memory)
        li $t1, 0xA0100000
        li $t2, 0x42000002
        sw $t2, 0($t1)
        li $t2, 0x24020001
        sw $t2, 4($t1)
        li $t2, 0x03E00008
        sw $t2, 8($t1)
        sw $zero, 12($t1)
        li $t1, 0xA0200000
        sw $zero, 0($t1)
        li $t2, 0x24020002
        sw $t2, 4($t1)
        li $t2, 0x03E00008
        sw $t2, 8($t1)
        sw $zero, 12($t1)
        li $s1, 6
round:
        tlbset 5, 0x00400001, (0x100 << 6) | 0x1E, 0
        li $t0, (0x200 << 6) | 0x1E
        mtc0 $t0, $2
        li $t1, 0x00400000
        jalr $t1
        nop
        addu $s0, $s0, $v0
        addiu $s1, $s1, -1
        bnez $s1, round
        nop
        exit 0
)";
    const BothThreads ref = run_one(body, false);
    ASSERT_EQ(ref.status, 0);
    EXPECT_EQ(ref.gpr[0][s0], 6u * 2u);
    expect_same(run_one(body, true), ref);
}

INSTANTIATE_TEST_SUITE_P(Modes, JitTlbCode,
                         ::testing::Combine(::testing::Values(RewriteCase{"own_page", ""}), ::testing::Bool()),
                         [](const auto& info) { return std::get<1>(info.param) ? "cache_model" : "plain"; });

}  // namespace
}  // namespace sim::test
