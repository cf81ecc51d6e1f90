// System calls and ERET inside translated code: the block taking the
// exception goes on into the handler's block, and the block holding the
// ERET into the block it returns to, in the mode it returns to (the
// fetch page cache of that mode; the batch's end). A user program at a mapped
// address makes system calls in a loop; every fourth one leaves a software
// interrupt pending, which must be taken at the first user instruction
// after the ERET, not after that instruction's block. Each interrupt
// returns with ERET too. Meanwhile the other thread runs its own kernel
// loop. Under random interleaving the translator must leave what the
// reference interpreter leaves.
#include "cpu_harness.h"

namespace sim::test {
namespace {

const char kEretLoop[] = R"(
        .section .v_general,"ax"
        mfc0 $k0, $13
        andi $k0, $k0, 0x7C
        li $k1, 8 << 2
        bne $k0, $k1, 1f
        nop
        # a system call: on past it; every fourth raises software line 0,
        # which waits for the ERET to lower EXL
        mfc0 $k1, $14
        addiu $k1, $k1, 4
        mtc0 $k1, $14
        addiu $s4, $s4, 1
        andi $k0, $s4, 3
        bnez $k0, 2f
        nop
        li $k0, 0x100
        mtc0 $k0, $13
2:      eret
1:      bnez $k0, 3f
        nop
        # the interrupt: where it came, then its line cleared
        mfc0 $k1, $14
        addu $s5, $s5, $k1
        addiu $s6, $s6, 1
        mtc0 $zero, $13
        eret
3:      li $k1, 9 << 2
        bne $k0, $k1, 4f
        nop
        exit 0
4:      exit 0x99
        .text
        release_tp1
        # the user page: virtual 0x00400000, ASID 1
        la $t0, user_code
        entrylo $t0
        mtc0 $t0, $2
        mtc0 $zero, $3
        mtc0 $zero, $5
        li $t0, 0x00400001
        mtc0 $t0, $10
        mtc0 $zero, $0
        tlbwi
        li $t0, 0x00400000
        mtc0 $t0, $14
        # user mode, CU0, software line 0 enabled, IE; EXL until the ERET
        li $t0, 0x10000113
        mtc0 $t0, $12
        eret
tp1_main:
        li $s1, 300
5:      addiu $t1, $t1, 1
        addu $t2, $t2, $t1
        addiu $s1, $s1, -1
        bnez $s1, 5b
        nop
6:      b 6b
        nop
        .balign 4096
user_code:
        li $t1, 40
7:      addiu $t2, $t2, 3
        syscall
        addiu $t3, $t3, 5
        addiu $t1, $t1, -1
        bnez $t1, 7b
        nop
        break
)";

class EretTest : public MachineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(EretTest, TranslatedReturnsMatchTheReferenceInterpreter) {
    cfg.cache_check = GetParam() ? CpuConfig::CacheCheck::Stop : CpuConfig::CacheCheck::Off;
    cfg.alias_check = GetParam();
    const std::string body = std::string(kEntryLoMacro) + kEretLoop;
    for (uint64_t seed : {1, 2}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const BothThreads a = run_both(body, false, seed);
        ASSERT_EQ(a.status, 0);
        ASSERT_EQ(a.gpr[0][s4], 40u);
        ASSERT_EQ(a.gpr[0][t3], 200u);
        // Every interrupt came at the instruction after its system call.
        ASSERT_EQ(a.gpr[0][s6], 10u);
        ASSERT_EQ(a.gpr[0][s5], 10u * 0x0040000Cu);
        expect_same(run_both(body, true, seed), a);
        EXPECT_GT(m->code_cache()->jit()->translated(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, EretTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "cache_model" : "plain"; });

}  // namespace
}  // namespace sim::test
