// Decoded blocks follow the memory they came from: code rewritten by a CPU
// store (through either address window, from inside the page that runs),
// by a device or firmware write, or by the other thread processor runs as
// written, with and without the cache model, and translated.
#include "cpu_harness.h"

namespace sim::test {
namespace {

constexpr uint32_t kLiV0 = 0x24020000;  // addiu $v0, $zero, imm

enum class Mode { Plain, CacheModel, Translated };

class CodeCacheTest : public MachineTest, public ::testing::WithParamInterface<Mode> {
protected:
    void set_mode() {
        if (GetParam() == Mode::CacheModel) cfg.cache_check = CpuConfig::CacheCheck::Report;
        if (GetParam() == Mode::Translated) {
            cfg.translate = true;
            cfg.translate_after = 0;  // at a block's first run
        }
    }
    // Firmware call 0x55 writes `li $v0, 3` over the word at a1, as a
    // device's transfer would.
    void boot_patching(const std::string& body) {
        set_mode();
        boot(body);
        Machine* mp = m.get();
        m->set_firmware([mp](uint32_t a0, uint32_t a1, bool) {
            if (a0 != 0x55) {
                mp->request_exit(ExitReason::FirmwareExit, int(a0), "exit");
                return 0;
            }
            const uint32_t w = kLiV0 | 3;
            mp->write_phys(a1 & 0x1FFFFFFFu, &w, 4);
            return 0;
        });
    }
};

TEST_P(CodeCacheTest, RewrittenCodeRunsAsWritten) {
    boot_patching(R"(
        la $s0, patch_me
        jal patch_me            # decoded and run: 1
        nop
        move $s1, $v0
        li $t0, 0x24020002      # a store from this page: 2
        sw $t0, 0($s0)
        jal patch_me
        nop
        move $s2, $v0
        li $a0, 0x55            # a device write: 3
        move $a1, $s0
        li $t9, 0xBFC00500
        jalr $t9
        nop
        jal patch_me
        nop
        move $s3, $v0
        li $t0, 0x24020004      # through the uncached window: 4
        lui $t1, 0x2000
        or $t1, $s0, $t1
        sw $t0, 0($t1)
        jal patch_me
        nop
        move $s4, $v0
        sh $zero, 0($s0)        # a halfword store: li $v0, 0
        jal patch_me
        nop
        move $s5, $v0
        exit 0
patch_me:
        li $v0, 1
        jr $ra
        nop
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s1), 1u);
    EXPECT_EQ(reg(s2), 2u) << "CPU store";
    EXPECT_EQ(reg(s3), 3u) << "device write";
    EXPECT_EQ(reg(s4), 4u) << "store through the other window";
    EXPECT_EQ(reg(s5), 0u) << "halfword store";
}

// Stores to data in the page of decoded code (another line) leave the code;
// a store to any line the code came from is seen.
TEST_P(CodeCacheTest, StoresBesideCodeAndIntoItsSecondLine) {
    boot_patching(R"(
        la $s0, patch_me
        la $s6, beside
        jal patch_me            # decoded and run: 1
        nop
        move $s1, $v0
        li $t1, 8
1:      sw $t1, 0($s6)          # data beside the code, in its page
        addiu $t1, $t1, -1
        bnez $t1, 1b
        sb $t1, 5($s6)
        jal patch_me            # still 1
        nop
        move $s2, $v0
        li $t0, 0x24020002      # the block's second line: 2
        sw $t0, 64($s0)
        jal patch_me
        nop
        move $s3, $v0
        lw $s4, 0($s6)
        exit 0
        .align 6
patch_me:
        .rept 16
        nop
        .endr
        li $v0, 1
        jr $ra
        nop
        .align 7
beside: .word 0, 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s1), 1u);
    EXPECT_EQ(reg(s2), 1u);
    EXPECT_EQ(reg(s3), 2u) << "store into the block's second line";
    EXPECT_EQ(reg(s4), 1u);
}

TEST_P(CodeCacheTest, CodeRewrittenByTheOtherThreadRunsAsWritten) {
    set_mode();
    boot(std::string(kTp1Boot) + R"(
        la $s0, patch_me
        release_tp1
        wait_for stored         # TP1's store shortcut now knows the page
        jal patch_me            # TP0 decodes it: 1
        nop
        move $s1, $v0
        signal decoded
        wait_for patched
        jal patch_me            # TP1 rewrote it: 5
        nop
        move $s2, $v0
        exit 0
tp1_main:
        la $t0, patch_me
        lw $t1, 0($t0)
        sw $t1, 0($t0)
        signal stored
        wait_for decoded
        la $t0, patch_me
        li $t1, 0x24020005
        sw $t1, 0($t0)
        signal patched
        b .
        nop
        .align 12               # a page of its own: TP1 never runs in it
patch_me:
        li $v0, 1
        jr $ra
        nop
        .data
        .align 12               # the flags away from the code's page
stored: .word 0
decoded: .word 0
patched: .word 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s1), 1u);
    EXPECT_EQ(reg(s2), 5u);
}

// Status read inside a block sees each write, run after run of the block.
TEST_P(CodeCacheTest, StatusReadInABlockSeesEachWrite) {
    set_mode();
    boot(R"(
        li $t0, 0x1000FF00
        mtc0 $t0, $12
        jal read_status
        nop
        move $s1, $v0
        li $t0, 0x10000400
        mtc0 $t0, $12
        jal read_status
        nop
        move $s2, $v0
        exit 0
read_status:
        addiu $t1, $t1, 1
        mfc0 $v0, $12
        jr $ra
        nop
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s1), 0x1000FF00u);
    EXPECT_EQ(reg(s2), 0x10000400u);
}

// Leading zeros and ones counted inside a block: no bit, the top bit, a
// middle bit, every bit.
TEST_P(CodeCacheTest, LeadingBitCountsInABlock) {
    set_mode();
    boot(R"(
        li $a0, 0
        jal count
        nop
        move $s0, $v0
        move $s1, $v1
        li $a0, 0x80000000
        jal count
        nop
        move $s2, $v0
        move $s3, $v1
        li $a0, 0xFFFF0000
        jal count
        nop
        move $s4, $v0
        move $s5, $v1
        li $a0, 0x00010000
        jal count
        nop
        move $s6, $v0
        li $a0, 0xFFFFFFFF
        jal count
        nop
        move $s7, $v1
        exit 0
count:
        clz $v0, $a0
        clo $v1, $a0
        jr $ra
        nop
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 32u);
    EXPECT_EQ(reg(s1), 0u);
    EXPECT_EQ(reg(s2), 0u);
    EXPECT_EQ(reg(s3), 1u);
    EXPECT_EQ(reg(s4), 0u);
    EXPECT_EQ(reg(s5), 16u);
    EXPECT_EQ(reg(s6), 15u);
    EXPECT_EQ(reg(s7), 32u);
}

INSTANTIATE_TEST_SUITE_P(Modes, CodeCacheTest,
                         ::testing::Values(Mode::Plain, Mode::CacheModel, Mode::Translated),
                         [](const auto& info) {
                             return info.param == Mode::Plain        ? "plain"
                                    : info.param == Mode::CacheModel ? "cache_model"
                                                                     : "translated";
                         });

}  // namespace
}  // namespace sim::test
