// Exception entry and return: codes, EPC/BD, BadVAddr, vectors, nesting.
#include "cpu_harness.h"

namespace sim::test {
namespace {

// Both suites share this row type. The user suite reads neither r2 nor EPC, so its rows need no
// label f.
struct ExcCase {
    const char* name;
    const char* code;   // the faulting instruction carries the label f
    int exc;            // expected ExcCode
    int ce;             // expected Cause.CE
    // Held in 64 bits so that -1 stays distinct from a real address: 0x80000102 is positive here
    // and passes the >= 0 check, while a 32-bit int would make it negative.
    int64_t badvaddr;   // -1: not checked
    bool r2 = false;
};

class KernelExceptions : public MachineTest, public ::testing::WithParamInterface<ExcCase> {};

// The handler counts in $s4, keeps Status, Cause, EPC and BadVAddr in $s3, $s5, $s6 and $s7, and
// returns past the faulting instruction. Exit status 0 therefore also proves that the program
// carried on after it.
TEST_P(KernelExceptions, RecordsCauseAndResumes) {
    const ExcCase& c = GetParam();
    cfg.isa_r2 = c.r2;
    // $s0 gets the address of f before the fault, to be compared with EPC, and $s1 reads Status
    // only after the handler has returned. The .align 4 puts buf on a 16-byte boundary, so lwc1
    // and sdc1 use aligned addresses and the disabled coprocessor is the only thing left to fault
    // on.
    boot(std::string(kRecordAndSkip) + "la $s0, f\n li $t7, 0x1234\n" + c.code +
         "\n mfc0 $s1, $12\n exit 0\n .data\n.align 4\nbuf: .word 1, 2\n");
    ASSERT_EQ(run(), 0) << c.name;
    EXPECT_EQ(reg(s4), 1u) << c.name << ": exceptions taken";
    EXPECT_EQ(exc_code(reg(s5)), uint32_t(c.exc)) << c.name;
    EXPECT_EQ((reg(s5) >> 28) & 3, uint32_t(c.ce)) << c.name;
    // No row faults in a delay slot. With BD set, EPC would name the branch before f and not f
    // itself.
    EXPECT_EQ(reg(s5) >> 31, 0u) << c.name << ": BD";
    EXPECT_EQ(reg(s6), reg(s0)) << c.name << ": EPC";
    EXPECT_TRUE(reg(s3) & st::EXL) << c.name;
    EXPECT_FALSE(reg(s1) & st::EXL) << c.name << ": ERET clears EXL";
    if (c.badvaddr >= 0) {
        EXPECT_EQ(reg(s7), uint32_t(c.badvaddr)) << c.name;
    }
}

// The operands sit at the edge of each condition: tgei compares 5 with 5, sub takes 1 from
// 0x80000000, and lw adds 2 to 0x80000100 to give the misaligned 0x80000102. The sc row has no ll
// before it, so the address error must come whether or not a link is held. Rows with .word place
// the encoding directly, so the assembler need not accept the instruction.
const ExcCase kKernelCases[] = {
    {"syscall", "f: syscall", exc::Sys, 0, -1},
    {"break", "f: break", exc::Bp, 0, -1},
    {"teq", "f: teq $zero, $zero", exc::Tr, 0, -1},
    {"tgei", "li $t0, 5\n f: tgei $t0, 5", exc::Tr, 0, -1},
    {"tltu", "li $t0, 1\n li $t1, -1\n f: tltu $t0, $t1", exc::Tr, 0, -1},
    {"add_overflow", "li $t0, 0x7FFFFFFF\n f: add $t7, $t0, $t0", exc::Ov, 0, -1},
    {"addi_overflow", "li $t0, 0x80000000\n f: addi $t7, $t0, -1", exc::Ov, 0, -1},
    {"sub_overflow", "li $t0, 0x80000000\n li $t1, 1\n f: sub $t7, $t0, $t1", exc::Ov, 0, -1},
    {"lw_unaligned", "li $t0, 0x80000100\n f: lw $t7, 2($t0)", exc::AdEL, 0, 0x80000102},
    {"lh_unaligned", "li $t0, 0x80000001\n f: lh $t7, 0($t0)", exc::AdEL, 0, 0x80000001},
    {"sw_unaligned", "li $t0, 0x80000102\n f: sw $t7, 0($t0)", exc::AdES, 0, 0x80000102},
    {"sh_unaligned", "li $t0, 0x80000103\n f: sh $t7, 0($t0)", exc::AdES, 0, 0x80000103},
    {"sc_unaligned", "li $t0, 0x80000102\n f: sc $t7, 0($t0)", exc::AdES, 0, 0x80000102},
    {"mfc1", "f: mfc1 $t7, $f0", exc::CpU, 1, -1},
    {"lwc1", "la $t0, buf\n f: lwc1 $f2, 0($t0)", exc::CpU, 1, -1},
    {"sdc1", "la $t0, buf\n f: sdc1 $f2, 0($t0)", exc::CpU, 1, -1},
    {"movf", "f: movf $t7, $t0, $fcc0", exc::CpU, 1, -1},
    {"cop1x", "f: .word 0x4C000000", exc::CpU, 1, -1},
    {"rdhwr", "f: .word 0x7C03E83B", exc::RI, 0, -1},
    {"rdhwr_r2", "f: .word 0x7C03E83B", exc::RI, 0, -1, true},
    {"seb_needs_r2", "f: .word 0x7C083C20", exc::RI, 0, -1},
    {"reserved_opcode", "f: .word 0xEC000000", exc::RI, 0, -1},
    {"reserved_special", "f: .word 0x00000005", exc::RI, 0, -1},
};

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique
// within a suite, which a new row's name must respect.
std::string exc_name(const ::testing::TestParamInfo<ExcCase>& i) { return i.param.name; }

INSTANTIATE_TEST_SUITE_P(Cases, KernelExceptions, ::testing::ValuesIn(kKernelCases), exc_name);

// The 32-bit sum would be 0xFFFFFFFE. The trap must come before the write-back, so $t7 still holds
// 0x1234 when the handler resumes at the exit.
TEST_F(MachineTest, OverflowLeavesDestinationAlone) {
    boot(std::string(kRecordAndSkip) + "li $t7, 0x1234\n li $t0, 0x7FFFFFFF\n add $t7, $t0, $t0\n exit 0\n");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(t7), 0x1234u);
}

// Maps VA 0-0x1FFF onto physical 0-0x1FFF (the test program's first page at
// 0x1000) and enters user mode at `user`.
const char kEnterUser[] = R"(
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
        eret
user:
)";

class UserExceptions : public MachineTest, public ::testing::WithParamInterface<ExcCase> {};

// Here the handler ends the run with 0x99 and does not return. If the code under test raises
// nothing, the program stays in the endless branch, so a missing exception cannot look like a
// pass.
TEST_P(UserExceptions, TrapToKernel) {
    const ExcCase& c = GetParam();
    boot(std::string(kRecordAndExit) + kEnterUser + c.code + "\n nop\n b .\n nop\n");
    ASSERT_EQ(run(), 0x99) << c.name;
    EXPECT_EQ(exc_code(reg(s5)), uint32_t(c.exc)) << c.name;
    EXPECT_EQ((reg(s5) >> 28) & 3, uint32_t(c.ce)) << c.name;
    // Exception entry only adds EXL, which by itself gives kernel mode. KSU still says user, so
    // that a later ERET goes back to user mode.
    EXPECT_EQ(reg(s3) & (st::KSU | st::EXL), st::UM | st::EXL) << c.name << ": KSU kept, EXL set";
    if (c.badvaddr >= 0) {
        EXPECT_EQ(reg(s7), uint32_t(c.badvaddr)) << c.name;
    }
}

// kEnterUser writes 0x12 to Status, which is UM and EXL with CU0 clear, so after its ERET the
// privileged instructions raise CpU for coprocessor 0. In fetch_from_kseg0 the jr itself
// completes, and the fault belongs to the fetch at its target, hence BadVAddr 0x80001000.
const ExcCase kUserCases[] = {
    {"load_from_kseg0", "li $t0, 0x80000000\n lw $t1, 0($t0)", exc::AdEL, 0, 0x80000000},
    {"store_to_kseg1", "li $t0, 0xA0000010\n sw $t1, 0($t0)", exc::AdES, 0, 0xA0000010},
    {"fetch_from_kseg0", "li $t0, 0x80001000\n jr $t0\n nop", exc::AdEL, 0, 0x80001000},
    {"mfc0", "mfc0 $t0, $15", exc::CpU, 0, -1},
    {"mfc0_status", "addiu $t1, $t1, 1\n mfc0 $t0, $12", exc::CpU, 0, -1},
    {"mtc0", "mtc0 $zero, $12", exc::CpU, 0, -1},
    {"tlbwi", "tlbwi", exc::CpU, 0, -1},
    {"eret", "eret", exc::CpU, 0, -1},
    {"wait", "wait", exc::CpU, 0, -1},
    {"cache", "cache 0x15, 0($zero)", exc::CpU, 0, -1},
    {"cop1", "mtc1 $zero, $f0", exc::CpU, 1, -1},
    {"syscall", "syscall", exc::Sys, 0, -1},
    {"rdhwr", ".word 0x7C03E83B", exc::RI, 0, -1},
};

INSTANTIATE_TEST_SUITE_P(Cases, UserExceptions, ::testing::ValuesIn(kUserCases), exc_name);

// Address 1 is misaligned for lw, and alignment is checked before translation, so this is AdEL and
// not a TLB miss. EPC must name br and not br + 4, because resuming at the slot would lose the
// branch.
TEST_F(MachineTest, DelaySlotFaultSetsBdAndPointsAtBranch) {
    boot(std::string(kRecordAndExit) + R"(
        la $s0, br
br:     b 1f
        lw $t0, 1($zero)
1:      exit 0
    )");
    ASSERT_EQ(run(), 0x99);
    EXPECT_EQ(reg(s5) >> 31, 1u);
    EXPECT_EQ(reg(s6), reg(s0));
    EXPECT_EQ(reg(s7), 1u);
    EXPECT_EQ(exc_code(reg(s5)), uint32_t(exc::AdEL));
}

// $t0 is 1, so beql is not taken and its delay slot is annulled. Had the misaligned load run, the
// handler would have ended the run with 0x99.
TEST_F(MachineTest, NotTakenLikelyBranchSkipsFaultingSlot) {
    boot(std::string(kRecordAndExit) + R"(
        li $t0, 1
        beql $t0, $zero, 1f
        lw $t0, 1($zero)
1:      exit 0
    )");
    EXPECT_EQ(run(), 0);
}

// A TLB miss while EXL is set uses the general vector and keeps EPC.
TEST_F(MachineTest, NestedExceptionKeepsEpcAndUsesGeneralVector) {
    // $s4 tells the two entries apart: the first finds it at 1, saves EPC and loads from an
    // unmapped address, and the second branches to the label second. Exit 0x77 would mean that the
    // miss went to the refill vector.
    boot(R"(
        .section .v_refill,"ax"
        exit 0x77
        .section .v_general,"ax"
        addiu $s4, $s4, 1
        li $k0, 1
        bne $s4, $k0, second
        nop
        mfc0 $s6, $14
        lw $t0, 0x4000($zero)
second: mfc0 $s2, $14
        mfc0 $s1, $13
        exit 0x55
        .text
        la $s0, f
f:      syscall
        exit 0
    )");
    ASSERT_EQ(run(), 0x55);
    EXPECT_EQ(reg(s6), reg(s0));
    EXPECT_EQ(reg(s2), reg(s0)) << "EPC must not change while EXL is set";
    // Cause, unlike EPC, is rewritten by the nested exception.
    EXPECT_EQ(exc_code(reg(s1)), uint32_t(exc::TLBL));
}

struct IntCase {
    const char* name;
    bool iv;
    // Tells which handler ran: 0x18 comes from the general vector and 0x20 from the dedicated one.
    int exit_code;
};

class InterruptVector : public MachineTest, public ::testing::WithParamInterface<IntCase> {};

TEST_P(InterruptVector, FollowsCauseIv) {
    boot(std::string(R"(
        .section .v_general,"ax"
        mfc0 $s5, $13
        mfc0 $s6, $14
        mtc0 $zero, $13
        exit 0x18
        .section .v_int,"ax"
        mfc0 $s5, $13
        mfc0 $s6, $14
        mtc0 $zero, $13
        exit 0x20
        .text
        li $t0, )") + (GetParam().iv ? "0x00800100" : "0x00000100") + R"(
        la $s0, next
        li $t1, 0x10000101
        mtc0 $t1, $12
        mtc0 $t0, $13
next:   nop
        exit 0
    )");
    ASSERT_EQ(run(), GetParam().exit_code);
    EXPECT_EQ(exc_code(reg(s5)), uint32_t(exc::Int));
    EXPECT_TRUE(reg(s5) & 0x100) << "IP0 pending";
    // The interrupt is taken right after the write that raised it.
    EXPECT_EQ(reg(s6), reg(s0));
}

INSTANTIATE_TEST_SUITE_P(Cases, InterruptVector,
                         ::testing::Values(IntCase{"iv0_general", false, 0x18}, IntCase{"iv1_dedicated", true, 0x20}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(MachineTest, MaskedOrDisabledInterruptIsNotTaken) {
    boot(std::string(kRecordAndExit) + R"(
        li $t1, 0x10000201      # IM1 only, IE
        mtc0 $t1, $12
        li $t0, 0x100           # raise IP0
        mtc0 $t0, $13
        li $t1, 0x10000100      # IM0, IE off
        mtc0 $t1, $12
        nop
        exit 0
    )");
    EXPECT_EQ(run(), 0);
}

// Relocated vectors: BEV=0 sits 0x400 above the relocation base, BEV=1 at
// +0x380 (the warm-restart vector).
TEST_F(MachineTest, RelocationRegisterMovesVectors) {
    // Each handler steps EPC past the syscall and adds its own amount to $s4. The handler at the
    // unrelocated vector exits with 0x66, so a syscall that ignores the relocation fails at once.
    boot(R"(
        .section .v_reloc_general,"ax"
        mfc0 $s1, $14
        addiu $s1, $s1, 4
        mtc0 $s1, $14
        addiu $s4, $s4, 1
        eret
        .section .v_bev_general,"ax"
        addiu $s4, $s4, 0x100
        mfc0 $s1, $14
        addiu $s1, $s1, 4
        mtc0 $s1, $14
        eret
        .section .v_general,"ax"
        exit 0x66
        .text
        li $t0, 0xBFF30000
        li $t1, 0x80080800
        sw $t1, 0($t0)
        syscall
        li $t1, 0x10400000      # BEV
        mtc0 $t1, $12
        syscall
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    // 1 from the relocated general vector plus 0x100 from the BEV one: each ran exactly once.
    EXPECT_EQ(reg(s4), 0x101u);
}

// A device reports a cache error on the store that reached it: the next
// instruction is not run, ErrorEPC names it, ERL is set, CacheErr holds the
// value, and the handler at +0x100 runs even with EXL already set.
TEST_F(MachineTest, CacheErrorTakesItsVectorWithErl) {
    // The stored value is passed on as the error value, so the guest program chooses what CacheErr
    // should hold.
    struct Reporter : MmioDevice {
        Machine* m = nullptr;
        const char* name() const override { return "cache-error-reporter"; }
        uint32_t read(uint32_t, int) override { return 0; }
        void write(uint32_t, uint32_t value, int) override { m->cache_error(value); }
    } dev;
    boot(R"(
        .section .v_cache_error,"ax"
        bal 1f
        nop
1:      move $s2, $ra
        mfc0 $s5, $27
        mfc0 $s6, $30
        mfc0 $s3, $12
        exit 0
        .text
        li $t0, 0x10000002      # CU0 | EXL: taken all the same
        mtc0 $t0, $12
        la $s7, after
        li $t0, 0xB0500000
        li $t1, 0xA0000123
        sw $t1, 0($t0)
after:  li $s4, 1
        exit 0x55
    )");
    // Must be set before run, because the guest's store calls through this pointer.
    dev.m = m.get();
    // The guest stores to 0xB0500000, which is uncached kseg1: less 0xA0000000 that is physical
    // 0x10500000.
    m->map_mmio(0x10500000, 0x100, &dev);
    ASSERT_EQ(run(), 0);
    // bal leaves the address after its delay slot in $ra, so a handler running at 0x80000100 sees
    // 0x80000108. This shows the address it really executes at, not the one it was linked for.
    EXPECT_EQ(reg(s2), 0x80000108u);
    EXPECT_EQ(reg(s5), 0xA0000123u);
    // $s4 would be 1 if the instruction after the store had run.
    EXPECT_EQ(reg(s4), 0u);
    EXPECT_EQ(reg(s6), reg(s7));
    EXPECT_TRUE(reg(s3) & st::ERL);
    EXPECT_TRUE(reg(s3) & st::EXL);
}

// An NMI enters the (relocated) reset vector at the next instruction with
// Status.NMI, BEV and ERL set and ErrorEPC naming the instruction not run;
// it is taken with interrupts disabled and EXL set.
TEST_F(MachineTest, NmiEntersTheResetVectorWithNmiAndErl) {
    struct Raiser : MmioDevice {
        Machine* m = nullptr;
        const char* name() const override { return "nmi-raiser"; }
        uint32_t read(uint32_t, int) override { return 0; }
        void write(uint32_t, uint32_t, int) override { m->cpu(0).raise_nmi(); }
    } dev;
    // With the reset vector moved to 0x80000000 it coincides with the refill vector, so the NMI
    // handler is placed in .v_refill.
    boot(R"(
        .section .v_refill,"ax"
        mfc0 $s3, $12
        mfc0 $s6, $30
        exit 0
        .text
        li $t0, 0xBFF30000
        li $t1, 0x80080800      # reset vector at 0x80000000
        sw $t1, 0($t0)
        li $t0, 0x10000002      # CU0 | EXL, interrupts off
        mtc0 $t0, $12
        la $s7, after
        li $t0, 0xB0500000
        sw $zero, 0($t0)
after:  li $s4, 1
        exit 0x55
    )");
    dev.m = m.get();
    m->map_mmio(0x10500000, 0x100, &dev);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s4), 0u);
    EXPECT_EQ(reg(s6), reg(s7));
    // EXL was set by the program and must survive; the other three bits come from the NMI.
    EXPECT_EQ(reg(s3) & (st::NMI | st::BEV | st::ERL | st::EXL), st::NMI | st::BEV | st::ERL | st::EXL);
}

// Status 0x10000004 is CU0 and ERL. The simulator ends the run with status 125 and does not enter
// a handler.
TEST_F(MachineTest, ExceptionWithErlSetIsAFault) {
    boot(R"(
        li $t0, 0x10000004
        mtc0 $t0, $12
        syscall
        exit 0
    )");
    EXPECT_EQ(run(), 125);
    EXPECT_EQ(m->exit_reason(), ExitReason::GuestFault);
}

TEST_F(MachineTest, MissingBootVectorIsAFault) {
    // BEV=1 without relocation: the handler would be in the boot ROM.
    boot(R"(
        li $t0, 0x10400000
        mtc0 $t0, $12
        syscall
        exit 0
    )");
    EXPECT_EQ(run(), 125);
}

// Only ErrorEPC is loaded with the target, so an ERET that used EPC would not reach label 1. ERET
// has no delay slot, and exit 0x44 catches one that falls through.
TEST_F(MachineTest, EretReturnsToErrorEpcWhenErlSet) {
    boot(R"(
        la $t0, 1f
        mtc0 $t0, $30
        li $t0, 0x10000004
        mtc0 $t0, $12
        eret
        exit 0x44
1:      mfc0 $s0, $12
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0) & st::ERL, 0u);
}

}  // namespace
}  // namespace sim::test
