// The joint TLB: refill and general TLB exceptions, probe/read/write,
// random and wired slots, 4 KiB and 256 MiB pages, ASIDs.
#include "cpu_harness.h"

namespace sim::test {
namespace {

const char kTlbMacros[] = R"(
        .macro tlbset index, hi, lo0, lo1, mask
        li $t0, \index
        mtc0 $t0, $0
        li $t0, \hi
        mtc0 $t0, $10
        li $t0, \lo0
        mtc0 $t0, $2
        li $t0, \lo1
        mtc0 $t0, $3
        li $t0, \mask
        mtc0 $t0, $5
        tlbwi
        .endm
        # the word `value` at kseg0 address `at`
        .macro poke at, value
        li $t1, \at
        li $t2, \value
        sw $t2, 0($t1)
        .endm
        .section .v_refill,"ax"
        mfc0 $s5, $13
        mfc0 $s6, $14
        mfc0 $s7, $8
        mfc0 $s2, $4
        mfc0 $s1, $10
        exit 0x11
        .text
)";

class Tlb : public MachineTest {
protected:
    void boot_tlb(const std::string& body) { boot(std::string(kTlbMacros) + kRecordAndExit + body); }
};

struct RefillCase {
    const char* name;
    const char* access;
    int exc;
};

class TlbRefill : public Tlb, public ::testing::WithParamInterface<RefillCase> {};

TEST_P(TlbRefill, UsesRefillVectorAndLoadsContextAndEntryHi) {
    boot_tlb(std::string(R"(
        li $t0, 0x2A            # ASID 0x2A
        mtc0 $t0, $10
        li $t0, 0x12000000      # PTEBase bits
        mtc0 $t0, $4
        li $t1, 0x7FFF6004
        la $s0, f
f:      )") + GetParam().access + "\n exit 0\n");
    ASSERT_EQ(run(), 0x11);
    EXPECT_EQ(exc_code(reg(s5)), uint32_t(GetParam().exc));
    // A fetch faults at the target itself, not at the jump.
    EXPECT_EQ(reg(s6), std::string(GetParam().name) == "fetch" ? 0x7FFF6004u : reg(s0));
    EXPECT_EQ(reg(s7), 0x7FFF6004u);
    EXPECT_EQ(reg(s2), 0x12000000u | ((0x7FFF6004u >> 13) << 4)) << "Context.BadVPN2";
    EXPECT_EQ(reg(s1), 0x7FFF602Au) << "EntryHi: VPN2 of the address, ASID kept";
}

INSTANTIATE_TEST_SUITE_P(Cases, TlbRefill,
                         ::testing::Values(RefillCase{"load", "lw $t2, 0($t1)", exc::TLBL},
                                           RefillCase{"store", "sw $t2, 0($t1)", exc::TLBS},
                                           RefillCase{"fetch", "jr $t1\n nop", exc::TLBL}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Tlb, MapsEvenAndOddPagesOfAPair) {
    boot_tlb(R"(
        tlbset 3, 0x00400000, (0x100 << 6) | 0x1F, (0x105 << 6) | 0x1F, 0
        li $t1, 0x80100010
        li $t2, 0x1111
        sw $t2, 0($t1)
        li $t1, 0x80105020
        li $t2, 0x2222
        sw $t2, 0($t1)
        li $t1, 0x00400010
        lw $s0, 0($t1)
        li $t1, 0x00401020
        lw $s1, 0($t1)
        li $t2, 0x3333
        sw $t2, 0($t1)
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 0x1111u);
    EXPECT_EQ(reg(s1), 0x2222u);
    EXPECT_EQ(word(0x105020), 0x3333u);
}

TEST_F(Tlb, ProbeReadAndWriteRoundTrip) {
    boot_tlb(R"(
        tlbset 7, 0x12346055, (0x200 << 6) | 0x17, (0x201 << 6) | 0x06, 0x6000
        li $t0, 0x12344055      # same pair under the 32 KiB mask, same ASID
        mtc0 $t0, $10
        tlbp
        mfc0 $s0, $0
        li $t0, 0x22222055
        mtc0 $t0, $10
        tlbp
        mfc0 $s1, $0
        li $t0, 7
        mtc0 $t0, $0
        mtc0 $zero, $10
        mtc0 $zero, $2
        mtc0 $zero, $3
        mtc0 $zero, $5
        tlbr
        mfc0 $s2, $10
        mfc0 $s3, $2
        mfc0 $s5, $3
        mfc0 $s6, $5
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 7u) << "probe hit";
    EXPECT_EQ(reg(s1), 0x80000000u) << "probe miss sets P";
    EXPECT_EQ(reg(s2), 0x12340055u) << "VPN2 bits under the mask read back as zero";
    EXPECT_EQ(reg(s3), (0x200u << 6) | 0x16) << "G is the AND of both halves";
    EXPECT_EQ(reg(s5), (0x201u << 6) | 0x06);
    EXPECT_EQ(reg(s6), 0x6000u);
}

TEST_F(Tlb, AsidSelectsUnlessGlobal) {
    boot_tlb(R"(
        tlbset 1, 0x00800005, (0x100 << 6) | 0x1E, (0x101 << 6) | 0x1E, 0
        tlbset 2, 0x00A00005, (0x102 << 6) | 0x1F, (0x103 << 6) | 0x1F, 0
        li $t1, 0x80100000
        li $t2, 0xAAAA
        sw $t2, 0($t1)
        li $t0, 5
        mtc0 $t0, $10
        li $t1, 0x00800000
        lw $s0, 0($t1)          # ASID 5 matches
        li $t0, 6
        mtc0 $t0, $10
        li $t1, 0x00A00000
        lw $s1, 0($t1)          # global entry, any ASID
        li $t1, 0x00800000
        lw $s2, 0($t1)          # ASID 6: miss
        exit 0
    )");
    ASSERT_EQ(run(), 0x11);
    EXPECT_EQ(reg(s0), 0xAAAAu);
    EXPECT_EQ(reg(s7), 0x00800000u);
}

struct GeneralCase {
    const char* name;
    const char* lo0;
    const char* access;
    int exc;
    uint32_t badvaddr = 0x00600040;
};

class TlbGeneral : public Tlb, public ::testing::WithParamInterface<GeneralCase> {};

TEST_P(TlbGeneral, InvalidOrCleanGoesToGeneralVector) {
    boot_tlb(std::string("tlbset 4, 0x00600000, ") + GetParam().lo0 + R"(, 0, 0
        li $t1, 0x00600040
        )" + GetParam().access + "\n exit 0\n");
    ASSERT_EQ(run(), 0x99);
    EXPECT_EQ(exc_code(reg(s5)), uint32_t(GetParam().exc));
    EXPECT_EQ(reg(s7), GetParam().badvaddr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlbGeneral,
    ::testing::Values(GeneralCase{"invalid_load", "(0x100 << 6) | 0x1D", "lw $t2, 0($t1)", exc::TLBL},
                      GeneralCase{"invalid_store", "(0x100 << 6) | 0x1D", "sw $t2, 0($t1)", exc::TLBS},
                      GeneralCase{"clean_store", "(0x100 << 6) | 0x1B", "sw $t2, 0($t1)", exc::Mod},
                      GeneralCase{"clean_swl", "(0x100 << 6) | 0x1B", "swl $t2, 1($t1)", exc::Mod, 0x00600041}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Tlb, CleanPageStillReads) {
    boot_tlb(R"(
        tlbset 4, 0x00600000, (0x100 << 6) | 0x1B, 0, 0
        li $t1, 0x80100040
        li $t2, 0x5151
        sw $t2, 0($t1)
        li $t1, 0x00600040
        lw $s0, 0($t1)
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 0x5151u);
}

TEST_F(Tlb, HugePagesMapBothHalves) {
    // 256 MiB pages: even half -> physical 0, odd half -> 0x20000000.
    boot_tlb(R"(
        tlbset 0, 0xC0000000, 0x1F, (0x20000 << 6) | 0x1F, 0x1FFFE000
        li $t1, 0x80123450
        li $t2, 0x7777
        sw $t2, 0($t1)
        li $t1, 0xC0123450
        lw $s0, 0($t1)
        li $t1, 0xDFFFFFF0
        li $t2, 0x8888
        sw $t2, 0($t1)
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 0x7777u);
    EXPECT_EQ(word(0x2FFFFFF0), 0x8888u);
}

TEST_F(Tlb, UpperMemoryEntryBeyondRamWrapsOntoIt) {
    // The kernel's wired entry maps 0xC0000000 to physical 0x40000000,
    // past this box's DRAM: the memory controller wraps it onto the DRAM
    // (0x40000000 is DRAM offset 768 MiB, a multiple of the box's 256 MiB).
    cfg.dram0_mb = 256;
    boot_tlb(R"(
        tlbset 0, 0xC0000000, 0x0100001F, 0x00000001, 0x1FFFE000
        li $t1, 0x80000100
        li $t2, 0x600D
        sw $t2, 0($t1)
        li $t1, 0xC0000100
        lw $s0, 0($t1)
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 0x600Du);
}

TEST_F(Tlb, RandomWritesNeverHitWiredEntries) {
    boot_tlb(R"(
        li $t0, 0x2000
        li $t3, 0
wired:  mtc0 $t3, $0
        mtc0 $t0, $10
        li $t1, 0x1F
        mtc0 $t1, $2
        mtc0 $t1, $3
        tlbwi
        addiu $t0, $t0, 0x2000
        addiu $t3, $t3, 1
        li $t1, 30
        bne $t3, $t1, wired
        nop
        mtc0 $t1, $6            # Wired = 30
        li $s0, 0               # Random values outside [30, 31]
        li $t3, 200
rand:   mfc0 $t1, $1
        sltiu $t2, $t1, 30
        addu $s0, $s0, $t2
        li $t1, 0x40000100      # pages clear of the wired ones
        addu $t1, $t1, $t3
        sll $t1, $t1, 13
        mtc0 $t1, $10
        tlbwr
        addiu $t3, $t3, -1
        bnez $t3, rand
        nop
        li $t3, 0               # read the wired entries back
        li $t0, 0x2000
        li $s1, 0               # mismatches
check:  mtc0 $t3, $0
        tlbr
        mfc0 $t1, $10
        xor $t1, $t1, $t0
        sltu $t1, $zero, $t1
        addu $s1, $s1, $t1
        addiu $t0, $t0, 0x2000
        addiu $t3, $t3, 1
        li $t1, 30
        bne $t3, $t1, check
        nop
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 0u) << "Random left [Wired, 31]";
    EXPECT_EQ(reg(s1), 0u) << "a wired entry was overwritten";
    EXPECT_EQ(m->tlb().wired, 30u);
}

struct DuplicateCase {
    const char* name;
    const char* second;  // the write at index 5 after index 3 holds 0x00400000 ASID 5
    bool machine_check;
};

class TlbDuplicate : public Tlb, public ::testing::WithParamInterface<DuplicateCase> {};

// A write that leaves two entries matching one address is a machine check
// (Status.TS set, the entry not written); the machine counts and reports it.
TEST_P(TlbDuplicate, SecondMatchingEntryIsAMachineCheck) {
    boot_tlb(std::string(R"(
        tlbset 3, 0x00400005, (0x100 << 6) | 0x1E, (0x101 << 6) | 0x1E, 0
        )") + GetParam().second + "\n exit 0\n");
    if (!GetParam().machine_check) {
        ASSERT_EQ(run(), 0);
        EXPECT_EQ(m->tlb_conflicts(), 0u);
        return;
    }
    ASSERT_EQ(run(), 0x99);
    EXPECT_EQ(exc_code(reg(s5)), uint32_t(exc::MCheck));
    EXPECT_NE(reg(s3) & st::TS, 0u) << "Status.TS";
    EXPECT_NE(m->tlb().entry(5).vpn2, 0x00400000u) << "the entry was written";
    EXPECT_EQ(m->tlb_conflicts(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TlbDuplicate,
    ::testing::Values(
        DuplicateCase{"same_pair_same_asid", "tlbset 5, 0x00400005, 0x1E, 0x1E, 0", true},
        DuplicateCase{"other_asid", "tlbset 5, 0x00400006, 0x1E, 0x1E, 0", false},
        DuplicateCase{"global_over_other_asid", "tlbset 5, 0x00400006, 0x1F, 0x1F, 0", true},
        DuplicateCase{"large_page_covering_it", "tlbset 5, 0x00400005, 0x1E, 0x1E, 0x1FE000", true},
        DuplicateCase{"next_pair", "tlbset 5, 0x00402005, 0x1E, 0x1E, 0", false},
        DuplicateCase{"same_index_rewritten", "tlbset 3, 0x00400005, 0x1E, 0x1E, 0\n tlbset 5, 0x00800005, 0, 0, 0", false},
        DuplicateCase{"unmapped_window_twice", "tlbset 5, 0x80000000, 0, 0, 0\n tlbset 6, 0x80000000, 0, 0, 0", false}),
    [](const auto& i) { return std::string(i.param.name); });

TEST_F(Tlb, RewritingAnEntryDropsTheOldTranslation) {
    boot_tlb(R"(
        poke 0x80100000, 0x1010
        poke 0x80200000, 0x2020
        tlbset 5, 0x00400000, (0x100 << 6) | 0x1F, 0, 0
        li $t1, 0x00400000
        lw $s0, 0($t1)
        tlbset 5, 0x00400000, (0x200 << 6) | 0x1F, 0, 0
        lw $s1, 0($t1)
        li $t0, 7               # a new ASID sees its own entry
        mtc0 $t0, $10
        tlbset 5, 0x00400007, (0x100 << 6) | 0x1E, 0, 0
        tlbset 6, 0x00400008, (0x200 << 6) | 0x1E, 0, 0
        li $t0, 8
        mtc0 $t0, $10
        lw $s2, 0($t1)
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 0x1010u);
    EXPECT_EQ(reg(s1), 0x2020u);
    EXPECT_EQ(reg(s2), 0x2020u);
}

// Only the valid pages of a pair were ever translated: a rewrite drops
// those, whichever of the two (and of 4 KiB or 64 KiB pages) they are.
TEST_F(Tlb, RewritingAPairDropsWhicheverPageWasValid) {
    boot_tlb(R"(
        poke 0x80100000, 0x1010
        poke 0x80200000, 0x2020
        poke 0x80110000, 0x1111
        poke 0x80210000, 0x2121
        poke 0x8010F000, 0x1F1F
        poke 0x8020F000, 0x2F2F
        # the even page only, 64 KiB: read at its last 4 KiB
        tlbset 5, 0x00400000, (0x100 << 6) | 0x1F, 0, 0x1E000
        li $t1, 0x0040F000
        lw $s0, 0($t1)
        tlbset 5, 0x00400000, (0x200 << 6) | 0x1F, 0, 0x1E000
        lw $s1, 0($t1)
        # the odd page only
        tlbset 6, 0x00600000, 0, (0x100 << 6) | 0x1F, 0
        li $t1, 0x00601000
        lw $s2, 0($t1)
        tlbset 6, 0x00600000, 0, (0x200 << 6) | 0x1F, 0
        lw $s3, 0($t1)
        # 64 KiB pages, both valid: the odd one read through
        tlbset 7, 0x00800000, (0x100 << 6) | 0x1F, (0x110 << 6) | 0x1F, 0x1E000
        li $t1, 0x00810000
        lw $t8, 0($t1)
        tlbset 7, 0x00800000, (0x100 << 6) | 0x1F, (0x210 << 6) | 0x1F, 0x1E000
        lw $s4, 0($t1)
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 0x1F1Fu);
    EXPECT_EQ(reg(s1), 0x2F2Fu);
    EXPECT_EQ(reg(s2), 0x1010u);
    EXPECT_EQ(reg(s3), 0x2020u);
    EXPECT_EQ(reg(t8), 0x1111u);
    EXPECT_EQ(reg(s4), 0x2121u);
}

TEST_F(Tlb, CodeFollowsTheTlbAfterItsPageWasLeft) {
    // The same mapped function, fetched again after running elsewhere,
    // must come from whatever page the TLB now names: after a rewrite of
    // its entry and after an ASID switch to another entry.
    boot_tlb(R"(
        li $t2, 0x03E00008      # jr $ra
        li $t1, 0x80100000
        sw $t2, 0($t1)
        li $t3, 0x24020001      # li $v0, 1 (the slot)
        sw $t3, 4($t1)
        li $t1, 0x80200000
        sw $t2, 0($t1)
        li $t3, 0x24020002      # li $v0, 2
        sw $t3, 4($t1)
        li $t1, 0x80300000
        sw $t2, 0($t1)
        li $t3, 0x24020003      # li $v0, 3
        sw $t3, 4($t1)
        li $t1, 0x00400000
        tlbset 5, 0x00400001, (0x100 << 6) | 0x1E, 0, 0
        jalr $t1
        nop
        move $s0, $v0
        tlbset 5, 0x00400001, (0x200 << 6) | 0x1E, 0, 0
        jalr $t1
        nop
        move $s1, $v0
        tlbset 6, 0x00400002, (0x300 << 6) | 0x1E, 0, 0
        li $t0, 2
        mtc0 $t0, $10
        jalr $t1
        nop
        move $s2, $v0
        li $t0, 1
        mtc0 $t0, $10
        jalr $t1
        nop
        move $s3, $v0
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 1u);
    EXPECT_EQ(reg(s1), 2u) << "ran the code of the entry's old page";
    EXPECT_EQ(reg(s2), 3u) << "ran the code of the old ASID's page";
    EXPECT_EQ(reg(s3), 2u) << "ran the code of the other ASID's page";
}

TEST_F(Tlb, AsidChangeForgetsEveryTranslationAfterManyRewrites) {
    // Each rewrite of an entry followed by a use of its page refills the
    // same translation cache slot. However often that happens, a later
    // ASID change must still forget the other page's translation.
    boot_tlb(R"(
        tlbset 1, 0x00404001, (0x300 << 6) | 0x1E, (0x301 << 6) | 0x1E, 0
        li $t1, 0x00404000
        lw $s0, 0($t1)
        li $s1, 1500
        li $t1, 0x00400000
1:      tlbset 0, 0x00400001, (0x310 << 6) | 0x1E, (0x311 << 6) | 0x1E, 0
        lw $t2, 0($t1)
        addiu $s1, $s1, -1
        bnez $s1, 1b
        nop
        li $t0, 2
        mtc0 $t0, $10
        li $t1, 0x00404000
        lw $s0, 0($t1)
        exit 0
    )");
    ASSERT_EQ(run(), 0x11) << "the old ASID's page was still reachable";
    EXPECT_EQ(reg(s7), 0x00404000u);
}

TEST_F(Tlb, AsidChangeForgetsKernelMappedPagesAndKeepsTheUnmappedWindow) {
    // Kernel segment 2 goes through the TLB as the user's segment does:
    // after an ASID change its page is the new ASID's. Kernel segment 0,
    // read between, stays what it was.
    boot_tlb(R"(
        poke 0x80310000, 0x1111
        poke 0x80320000, 0x2222
        tlbset 0, 0xC0000001, (0x310 << 6) | 0x1E, 0, 0
        tlbset 1, 0xC0000002, (0x320 << 6) | 0x1E, 0, 0
        li $t0, 1
        mtc0 $t0, $10
        li $t1, 0xC0000000
        li $t4, 0x80320000
        lw $s0, 0($t1)
        lw $s2, 0($t4)
        li $t0, 2
        mtc0 $t0, $10
        lw $s1, 0($t1)
        lw $s3, 0($t4)
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 0x1111u);
    EXPECT_EQ(reg(s1), 0x2222u) << "read the old ASID's page";
    EXPECT_EQ(reg(s2), 0x2222u);
    EXPECT_EQ(reg(s3), 0x2222u);
}

TEST_F(Tlb, JumpTakesItsRegionFromTheDelaySlot) {
    // A JAL in the last word of a 256 MiB region: the target's top bits
    // and the link come from the slot's address, in the next region.
    boot_tlb(R"(
        tlbset 1, 0x0FFFE000, 0, (0x400 << 6) | 0x1F, 0
        tlbset 2, 0x10000000, (0x401 << 6) | 0x1F, 0, 0
        li $t1, 0x80400FFC
        li $t2, 0x0C000040      # jal 0x?0000100
        sw $t2, 0($t1)
        li $t1, 0x80401000
        sw $zero, 0($t1)        # the slot: nop
        li $t2, 0x02200008      # jr $s1
        sw $t2, 0x100($t1)
        sw $zero, 0x104($t1)
        la $s1, back
        li $t1, 0x0FFFFFFC
        jr $t1
        nop
back:   move $s0, $ra
        exit 0
    )");
    ASSERT_EQ(run(), 0) << "jumped into the jump's own region";
    EXPECT_EQ(reg(s0), 0x10000004u);
}

}  // namespace
}  // namespace sim::test
