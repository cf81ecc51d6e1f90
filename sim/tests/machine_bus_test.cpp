// Memory and buses: RAM windows and aliasing, XKS01, the core register
// block, chip registers (devices and latches), bus errors, the firmware hook.
#include "cpu_harness.h"
#include "soc/board.h"

namespace sim::test {
namespace {

class Bus : public MachineTest {};

struct AliasCase {
    const char* name;
    uint32_t dram_mb;
    bool aliases;
};

class RamAlias : public MachineTest, public ::testing::WithParamInterface<AliasCase> {};

TEST_P(RamAlias, LowWindowWrapsAtTheRamSize) {
    cfg.dram0_mb = GetParam().dram_mb;
    boot(R"(
        li $t0, 0x80100000
        li $t1, 0xDEADBEEF
        sw $t1, 0($t0)
        li $t0, 0x88100000      # +128 MB
        lw $s0, 0($t0)
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0) == 0xDEADBEEF, GetParam().aliases);
}

INSTANTIATE_TEST_SUITE_P(Cases, RamAlias,
                         ::testing::Values(AliasCase{"ram128", 128, true}, AliasCase{"ram256", 256, false},
                                           AliasCase{"ram512", 512, false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Bus, Xks01WindowReachesUpperRamPerThread) {
    boot(R"(
        li $t0, 0xA0000000
        lw $s0, 0($t0)
        mfc0 $t1, $22, 3
        ori $t1, $t1, 0x1200
        mtc0 $t1, $22, 3
        lw $s1, 0($t0)
        li $t0, 0xBFC00000      # 0x3FC00000: past the end of RAM
        li $t2, 0x80001000
        lw $s2, 0($t2)          # cached window unchanged below 512 MB
        mfc0 $t1, $22, 3
        li $t2, ~0x1FF0
        and $t1, $t1, $t2
        mtc0 $t1, $22, 3
        li $t0, 0xA0000000
        lw $s3, 0($t0)
        exit 0
    )");
    uint32_t lo = 0x11111111, hi = 0xCAFEF00D;
    ASSERT_TRUE(m->write_phys(0, &lo, 4));
    ASSERT_TRUE(m->write_phys(0x20000000, &hi, 4));
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), lo);
    EXPECT_EQ(reg(s1), hi);
    EXPECT_EQ(reg(s2), word(0x1000));
    EXPECT_EQ(reg(s3), lo);
    EXPECT_FALSE(tp1().cp0().xks01);
}

// With 1 GB of DRAM0 and XKS01, 0xBFC00000 is RAM to loads (0x3FC00000)
// but never to fetches: a boot-time vector there has no code.
TEST_F(Bus, BootRomWindowNeverFetchesFromRam) {
    cfg.dram0_mb = 1024;
    normal_vectors = false;  // BEV: the general vector is 0xBFC00380
    boot(R"(
        mfc0 $t1, $22, 3
        ori $t1, $t1, 0x1200
        mtc0 $t1, $22, 3
        li $t0, 0xBFC00380
        lw $s0, 0($t0)
        syscall
        exit 0
    )");
    uint32_t marker = 0x600DF00D;
    ASSERT_TRUE(m->write_phys(0x3FC00380, &marker, 4));
    EXPECT_EQ(run(), 125) << "a fault report, not zeros run from RAM";
    EXPECT_EQ(reg(s0), marker);
    EXPECT_NE(m->exit_message().find("no code at its vector 0xbfc00380"), std::string::npos)
        << m->exit_message();
}

// Past 1 GB, DRAM0 continues at 0x60000000; nothing answers between.
TEST_F(Bus, RamPastOneGigabyteSitsAt0x60000000) {
    cfg.dram0_mb = 1280;
    boot("exit 0\n");
    uint32_t v = 0x12345678, back = 0;
    EXPECT_TRUE(m->write_phys(0x4FFFFFFC, &v, 4));
    EXPECT_FALSE(m->write_phys(0x50000000, &v, 4));
    EXPECT_TRUE(m->write_phys(0x6FFFFFFC, &v, 4));
    EXPECT_TRUE(m->read_phys(0x6FFFFFFC, &back, 4));
    EXPECT_EQ(back, v);
    // Past the installed 1280 MB the window wraps onto the DRAM's start.
    uint32_t first = 0xA5A5A5A5;
    EXPECT_TRUE(m->write_phys(0, &first, 4));
    EXPECT_TRUE(m->read_phys(0x70000000, &back, 4));
    EXPECT_EQ(back, first);
    std::string err;
    MachineConfig too_big = cfg;
    too_big.dram0_mb = 2304;
    EXPECT_FALSE(Machine::validate(too_big, err));
}

TEST_F(Bus, CoreRegisterBlockAtCbr) {
    boot(R"(
        mfc0 $s0, $22, 6
        li $t0, 0xBFF0000C
        li $t1, 0x07001234
        sw $t1, 0($t0)
        li $t0, 0x9FF0000C      # the cached alias reaches the same register
        lw $s1, 0($t0)
        li $t0, 0xBFF30000
        li $t1, 0x80080800
        sw $t1, 0($t0)
        li $t0, 0xBFF20010
        lw $s2, 0($t0)
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 0x1FF00000u);
    EXPECT_EQ(reg(s1), 0x07001234u);
    EXPECT_EQ(reg(s2), 0u);
    EXPECT_EQ(m->reloc(0), 0x80080800u);
}

TEST_F(Bus, ConfigurationRegistersDescribeTheCore) {
    boot(R"(
        mfc0 $s0, $15
        mfc0 $s1, $16, 0
        mfc0 $s2, $16, 1
        mfc0 $s3, $22, 0
        li $t0, 2               # K0 is writable
        mtc0 $t0, $16
        mfc0 $s5, $16
        exit 0
    )");
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 0x0002A044u);
    EXPECT_EQ(reg(s1), 0x80000083u) << "M, MT=TLB, release 1, K0=3";
    EXPECT_EQ((reg(s2) >> 25) & 63, 31u) << "32 TLB entries";
    EXPECT_EQ(reg(s2) & 1, 0u) << "no FPU";
    EXPECT_EQ((reg(s2) >> 31), 0u) << "no Config2";
    EXPECT_EQ((reg(s2) >> 19) & 7, 5u) << "64-byte I lines";
    EXPECT_EQ((reg(s2) >> 10) & 7, 5u) << "64-byte D lines";
    EXPECT_TRUE(reg(s3) & 0x40) << "Count independent of the divider";
    EXPECT_EQ(reg(s5), 0x80000082u);
}

class RecordingDevice : public MmioDevice {
public:
    const char* name() const override { return "recorder"; }
    uint32_t read(uint32_t off, int size) override {
        last_read = off;
        last_size = size;
        return 0xF00 ^ off;
    }
    void write(uint32_t off, uint32_t v, int size) override {
        last_write = off;
        value = v;
        last_size = size;
    }
    uint32_t last_read = ~0u, last_write = ~0u, value = 0;
    int last_size = 0;
};

TEST_F(Bus, RegisterSpaceDispatchesToDevicesAndLatches) {
    boot(R"(
        li $t0, 0xB0500010
        lw $s0, 0($t0)
        li $t1, 0xBEEF
        sh $t1, 0x12($t0)
        li $t0, 0xB0400100      # nothing mapped: a latch
        li $t1, 0x12345678
        sw $t1, 0($t0)
        li $t1, 0xAB
        sb $t1, 1($t0)
        lw $s1, 0($t0)
        lhu $s2, 2($t0)
        lw $s3, 4($t0)
        exit 0
    )");
    RecordingDevice dev;
    m->map_mmio(0x10500000, 0x100, &dev);
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s0), 0xF10u);
    EXPECT_EQ(dev.last_read, 0x10u);
    EXPECT_EQ(dev.last_write, 0x22u);
    EXPECT_EQ(dev.value, 0xBEEFu);
    EXPECT_EQ(dev.last_size, 2);
    EXPECT_EQ(reg(s1), 0x1234AB78u);
    EXPECT_EQ(reg(s2), 0x1234u);
    EXPECT_EQ(reg(s3), 0u);
}

// Blocks smaller than a page share it, and one runs over a page boundary:
// each access reaches the block that holds it, at its own offset, and the
// gaps between them are latches. Mapped after the image is loaded, as a
// board maps its blocks, so the first access sees all of them.
class TaggedDevice : public MmioDevice {
public:
    explicit TaggedDevice(uint32_t tag) : tag_(tag) {}
    const char* name() const override { return "tagged"; }
    uint32_t read(uint32_t off, int) override { return tag_ << 16 | off; }
    void write(uint32_t, uint32_t, int) override {}

private:
    uint32_t tag_;
};

TEST_F(Bus, BlocksSharingAPageOrSpanningTwoAnswerTheirOwnRange) {
    boot(R"(
        li $t0, 0xB0408440
        lw $s0, 0($t0)          # first block of the page
        lw $s1, 0x14($t0)       # its last word
        lw $s2, 0x18($t0)       # the second block, right after it
        lw $s3, 0x30($t0)       # past both: a latch
        li $t0, 0xB0500FF8
        lw $s4, 0($t0)          # the third block, in its first page
        lw $s5, 0x100($t0)      # and in its second
        lw $s6, 0x208($t0)      # past its end
        li $t0, 0xB0407FFC
        lw $s7, 0($t0)          # the page below: nothing
        exit 0
    )");
    TaggedDevice a(1), b(2), c(3);
    m->map_mmio(0x10500F00, 0x200, &c);
    m->map_mmio(0x10408458, 0x18, &b);
    m->map_mmio(0x10408440, 0x18, &a);
    ASSERT_EQ(run(), 0);
    // s0..s7 in the order loaded: the block's tag in the high half, its offset in the low.
    const uint32_t want[8] = {0x10000, 0x10014, 0x20000, 0, 0x300F8, 0x301F8, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(reg(s0 + i), want[i]) << "s" << i;
}

// The fast loops call a device's registers in kseg0 and kseg1 directly,
// by a table of the blocks they found: whatever moves the blocks (a block
// mapped over part of another, the core block moved over the page and
// back, XKS01 turning kseg1 into RAM) must reach them as the reference
// interpreter's walk of the bus does, in loops run often enough to be
// translated.
class MappingDevice final : public MmioDevice {
public:
    MappingDevice(Machine& m, MmioDevice& later) : m_(m), later_(later) {}
    const char* name() const override { return "mapper"; }
    uint32_t read(uint32_t off, int) override { return 1u << 16 | off; }
    // A write at 0xFC maps `later` over 0x40..0x4F, as a board enables a block.
    void write(uint32_t off, uint32_t, int) override {
        if (off == 0xFC) m_.map_mmio(0x10408040, 0x10, &later_);
    }

private:
    Machine& m_;
    MmioDevice& later_;
};

TEST_F(Bus, DirectDeviceAccessesFollowTheBlocksAsTheyMove) {
    const char* program = R"(
        lui $a1, 0xB040
        ori $a1, $a1, 0x8000
        li $t1, 0x55
        sw $t1, 0x900($a1)       # a latch past the second block
        jal pass
        nop
        move $s0, $v0
        move $s1, $v1
        sw $zero, 0xFC($a1)      # the third block hides part of the first
        lw $s2, 0x44($a1)
        jal pass
        nop
        move $s3, $v1
        lw $t0, 0($a1)
        li $t1, 0x10400000       # the core block over the page
        mtc0 $t1, $22, 6
        li $t1, 0x77
        sw $t1, 0xC($a1)
        lw $s4, 0xC($a1)
        lw $s5, 0x804($a1)
        li $t1, 0x1FF00000
        mtc0 $t1, $22, 6
        jal pass
        nop
        move $s6, $v0
        lui $a2, 0x9040          # the block through kseg0
        ori $a2, $a2, 0x8000
        lw $t4, 0x804($a2)
        mfc0 $t1, $22, 3         # XKS01: kseg1 reaches RAM, kseg0 the blocks
        ori $t1, $t1, 0x1200
        mtc0 $t1, $22, 3
        lw $s7, 0($a1)
        lw $t5, 0x804($a2)
        mfc0 $t1, $22, 3
        li $t2, ~0x1FF0
        and $t1, $t1, $t2
        mtc0 $t1, $22, 3
        exit 0
pass:
        li $t3, 8
        move $v0, $zero
        move $v1, $zero
1:      lw $t0, 0x804($a1)
        addu $v0, $v0, $t0
        lw $t0, 0x900($a1)
        addu $v0, $v0, $t0
        lw $t0, 0($a1)
        addu $v0, $v0, $t0
        lw $t0, 0x44($a1)       # after the first block's word
        addu $v1, $v1, $t0
        addiu $t3, $t3, -1
        bnez $t3, 1b
        nop
        jr $ra
        nop
    )";
    const uint32_t ram = 0xCAFE0123;
    const uint32_t first = 8 * (0x10000 + 0x30004 + 0x55);
    const uint32_t want[8] = {first, 8 * 0x10044, 0x20004, 8 * 0x20004, 0x77, 0, first, ram};
    const struct {
        const char* name;
        bool fast, translate;
    } ways[] = {{"reference", false, false}, {"fast", true, false}, {"translated", true, true}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        cfg = box_config();
        cfg.fast_dispatch = way.fast;
        cfg.translate = way.translate;
        cfg.translate_after = 1;
        boot(program);
        TaggedDevice later(2), other(3);
        MappingDevice first_block(*m, later);
        m->map_mmio(0x10408000, 0x100, &first_block);
        m->map_mmio(0x10408800, 0x40, &other);
        ASSERT_TRUE(m->write_phys(0x30408000, &ram, 4));
        ASSERT_EQ(run(), 0);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(reg(s0 + i), want[i]) << "s" << i;
        EXPECT_EQ(reg(t4), 0x30004u);
        EXPECT_EQ(reg(t5), 0x30004u);
    }
}

struct BusErrorCase {
    const char* name;
    const char* code;
    int exc;
};

class BusError : public MachineTest, public ::testing::WithParamInterface<BusErrorCase> {};

TEST_P(BusError, AccessToNowhereRaisesIt) {
    cfg.dram0_mb = 256;
    // Physical 0x50000000 lies between the DRAM windows, mapped at
    // 0x00400000 by a TLB entry.
    boot(std::string(kRecordAndExit) + R"(
        mtc0 $zero, $0
        li $t1, 0x00400000
        mtc0 $t1, $10
        li $t1, (0x50000 << 6) | 0x1F
        mtc0 $t1, $2
        mtc0 $t1, $3
        mtc0 $zero, $5
        tlbwi
        li $t0, 0x00400040
        la $s0, f
f:      )" + GetParam().code + "\n nop\n exit 0\n");
    ASSERT_EQ(run(), 0x99);
    EXPECT_EQ(exc_code(reg(s5)), uint32_t(GetParam().exc));
}

INSTANTIATE_TEST_SUITE_P(Cases, BusError,
                         ::testing::Values(BusErrorCase{"load", "lw $t1, 0($t0)", exc::DBE},
                                           BusErrorCase{"store", "sb $t1, 0($t0)", exc::DBE},
                                           BusErrorCase{"fetch", "jr $t0", exc::IBE}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(Bus, FirmwareEntryCallsTheHookAndReturnsToRa) {
    boot(R"(
        li $s0, 0x5050
        li $a0, 6
        li $a1, 7
        li $t9, 0xBFC00500
        jalr $t9
        nop
        move $s1, $v0
        exit 0
    )");
    Machine* mp = m.get();
    uint32_t calls = 0;
    m->set_firmware([mp, &calls](uint32_t a0, uint32_t a1, bool) {
        if (++calls == 2) mp->request_exit(ExitReason::FirmwareExit, int(a0), "exit");
        return int32_t(a0 * a1);
    });
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(reg(s1), 42u);
    EXPECT_EQ(reg(s0), 0x5050u);
    EXPECT_EQ(calls, 2u);
}

TEST_F(Bus, LoaderPassesTheFirmwareHandoff) {
    normal_vectors = false;
    boot("exit 0\n");
    EXPECT_EQ(reg(a0), kFirmwareHandle);
    EXPECT_EQ(reg(a2), kFirmwareEntry);
    EXPECT_EQ(reg(a3), kFirmwareSeal);
    EXPECT_EQ(tp0().cp0().status, st::CU0 | st::BEV) << "kernel mode, interrupts off, boot vectors";
    EXPECT_TRUE(tp1().in_reset);
    cfg.boot_args.set = false;
    boot("exit 0\n");
    EXPECT_EQ(reg(a0) | reg(a2) | reg(a3), 0u);
}

TEST_F(Bus, PhysMemoryRefusesRangesOutsideRam) {
    cfg.dram0_mb = 256;
    boot("exit 0\n");
    uint8_t buf[16] = {};
    EXPECT_TRUE(m->write_phys(0x0FFFFFF0, buf, 16));
    EXPECT_FALSE(m->write_phys(0x0FFFFFF8, buf, 16)) << "runs into the register space";
    EXPECT_FALSE(m->read_phys(0x10000000, buf, 4)) << "register space";
    EXPECT_FALSE(m->read_phys(0x50000000, buf, 4)) << "between the DRAM windows";
    EXPECT_FALSE(m->read_phys(0xA0000000, buf, 4)) << "past the last DRAM window";
}

// Past the installed DRAM the controller's windows wrap onto it: the upper
// windows continue the DRAM offsets of the low one (0x20000000 is offset
// 256 MiB, 0x60000000 offset 1 GiB), taken modulo the DRAM's size.
struct WindowCase {
    uint32_t dram_mb;
    uint64_t pa;
    uint64_t same_as;  // the address whose word it shows
};

TEST_F(Bus, UpperWindowsAliasPastTheInstalledDram) {
    const WindowCase cases[] = {
        {64, 0x20000100, 0x100},          {64, 0x60000100, 0x100},       {64, 0x9FFFFFFC, 0x3FFFFFC},
        {512, 0x20000100, 0x20000100},    {512, 0x40000100, 0x20000100}, {512, 0x60000100, 0x100},
        {1024, 0x4FFFFFFC, 0x4FFFFFFC},   {1024, 0x60000000, 0},
    };
    for (const WindowCase& c : cases) {
        cfg.dram0_mb = c.dram_mb;
        boot("exit 0\n");
        uint32_t v = 0x5EED0000u | (c.dram_mb & 0xFFFF), got = 0;
        ASSERT_TRUE(m->write_phys(c.same_as, &v, 4));
        ASSERT_TRUE(m->read_phys(c.pa, &got, 4)) << std::hex << c.pa;
        EXPECT_EQ(got, v) << c.dram_mb << " MB, pa " << std::hex << c.pa;
        if (c.pa != c.same_as) {
            uint32_t w = ~v;
            ASSERT_TRUE(m->write_phys(c.pa, &w, 4));
            EXPECT_EQ(word(uint32_t(c.same_as)), w) << "a write through the alias";
        }
    }
}

}  // namespace
}  // namespace sim::test
