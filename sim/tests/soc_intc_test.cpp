// Level-1 and second-level interrupt controllers, driven through their
// registers the way the kernel's interrupt code uses them.
#include <gtest/gtest.h>

#include "soc/l1_intc.h"
#include "soc/l2_intc.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

constexpr uint32_t kStatus = 0x00, kMaskStatus = 0x0C, kMaskSet = 0x18, kMaskClear = 0x24;

struct L1Fixture : ::testing::Test {
    FakeLines cpu;
    Level1Intc intc{cpu};
    MmioDevice& tp0 = intc.block(0);
    MmioDevice& tp1 = intc.block(1);
};

TEST_F(L1Fixture, ComesOutOfResetWithEveryLineMaskedOnBothBlocks) {
    for (uint32_t w = 0; w < 3; ++w) {
        EXPECT_EQ(tp0.read(kMaskStatus + 4 * w, 4), 0xFFFFFFFFu);
        EXPECT_EQ(tp1.read(kMaskStatus + 4 * w, 4), 0xFFFFFFFFu);
    }
    intc.set_line(62, true);
    EXPECT_FALSE(cpu.level[2]);
    EXPECT_FALSE(cpu.level[3]);
    // The raw state is visible whatever the mask.
    EXPECT_EQ(tp0.read(kStatus + 4, 4), 1u << 29);
    EXPECT_EQ(tp1.read(kStatus + 4, 4), 1u << 29);
}

TEST_F(L1Fixture, LineNumberNIsBitNMinusOneOfTheWords) {
    struct Case { int line; uint32_t word, bit; };
    for (Case c : {Case{1, 0, 0}, {25, 0, 24}, {31, 0, 30}, {32, 0, 31}, {33, 1, 0},
                   {51, 1, 18}, {64, 1, 31}, {65, 2, 0}, {87, 2, 22}, {96, 2, 31}}) {
        intc.set_line(c.line, true);
        EXPECT_EQ(tp0.read(kStatus + 4 * c.word, 4), 1u << c.bit) << "line " << c.line;
        intc.set_line(c.line, false);
        EXPECT_EQ(tp0.read(kStatus + 4 * c.word, 4), 0u);
    }
}

TEST_F(L1Fixture, EachBlockDrivesItsOwnCpuLineThroughItsOwnMask) {
    intc.set_line(51, true);
    tp0.write(kMaskClear + 4, 1u << 18, 4);
    EXPECT_EQ(tp0.read(kMaskStatus + 4, 4), ~(1u << 18));
    EXPECT_TRUE(cpu.level[2]);
    EXPECT_FALSE(cpu.level[3]);  // still masked on TP1

    // Moving the line to TP1: mask on TP0, unmask on TP1.
    tp1.write(kMaskClear + 4, 1u << 18, 4);
    tp0.write(kMaskSet + 4, 1u << 18, 4);
    EXPECT_FALSE(cpu.level[2]);
    EXPECT_TRUE(cpu.level[3]);
    EXPECT_EQ(tp0.read(kMaskStatus + 4, 4), 0xFFFFFFFFu);
}

TEST_F(L1Fixture, LevelTriggeredOutputFollowsTheDeviceAndTheMask) {
    tp0.write(kMaskClear + 8, 1u << 1, 4);  // line 66
    intc.set_line(66, true);
    EXPECT_TRUE(cpu.level[2]);
    // Still asserted after any number of status reads: only the device drops it.
    tp0.read(kStatus + 8, 4);
    EXPECT_TRUE(cpu.level[2]);
    tp0.write(kMaskSet + 8, 1u << 1, 4);
    EXPECT_FALSE(cpu.level[2]);
    tp0.write(kMaskClear + 8, 1u << 1, 4);
    EXPECT_TRUE(cpu.level[2]);
    intc.set_line(66, false);
    EXPECT_FALSE(cpu.level[2]);
}

TEST_F(L1Fixture, OutputStaysUpWhileAnyUnmaskedLineIsAsserted) {
    tp0.write(kMaskClear, 0xFFFFFFFF, 4);
    intc.set_line(3, true);
    intc.set_line(7, true);
    int changes = cpu.changes;
    intc.set_line(3, false);
    EXPECT_TRUE(cpu.level[2]);
    EXPECT_EQ(cpu.changes, changes);  // no glitch on the CPU line
    intc.set_line(7, false);
    EXPECT_FALSE(cpu.level[2]);
}

TEST_F(L1Fixture, StatusAndMaskStatusIgnoreWritesAndResetMasksAgain) {
    tp0.write(kStatus, 0xFFFFFFFF, 4);
    tp0.write(kMaskStatus, 0, 4);
    EXPECT_EQ(tp0.read(kStatus, 4), 0u);
    EXPECT_EQ(tp0.read(kMaskStatus, 4), 0xFFFFFFFFu);

    tp0.write(kMaskClear, 0xFFFFFFFF, 4);
    intc.set_line(5, true);
    ASSERT_TRUE(cpu.level[2]);
    intc.reset();
    EXPECT_FALSE(cpu.level[2]);
    EXPECT_EQ(tp0.read(kMaskStatus, 4), 0xFFFFFFFFu);
}

TEST_F(L1Fixture, LinesOutsideOneToNinetySixAreIgnored) {
    intc.set_line(0, true);
    intc.set_line(97, true);
    intc.set_line(-5, true);
    for (uint32_t w = 0; w < 3; ++w) EXPECT_EQ(tp0.read(kStatus + 4 * w, 4), 0u);
}

TEST(Level2Intc, LatchesRaisedBitsUntilClearedAndGatesTheOutputByMask) {
    bool out = false;
    int edges = 0;
    Level2Intc l2("l2", [&](bool on) { out = on; ++edges; });
    EXPECT_EQ(l2.read(0x0C, 4), 0xFFFFFFFFu);  // all masked at reset

    l2.raise(1u << 24);
    EXPECT_EQ(l2.read(0x00, 4), 1u << 24);
    EXPECT_FALSE(out);
    l2.write(0x14, 1u << 24, 4);  // mask clear
    EXPECT_TRUE(out);
    EXPECT_EQ(l2.read(0x0C, 4), ~(1u << 24));

    // The kernel's boot sequence: mask everything, clear everything.
    l2.write(0x10, 0xFFFFFFFF, 4);
    EXPECT_FALSE(out);
    l2.write(0x08, 0xFFFFFFFF, 4);
    EXPECT_EQ(l2.read(0x00, 4), 0u);
    l2.write(0x14, 1u << 24, 4);
    EXPECT_FALSE(out);  // nothing latched any more

    l2.write(0x04, 1u << 24, 4);  // software set
    EXPECT_TRUE(out);
    l2.write(0x08, 1u << 24, 4);
    EXPECT_FALSE(out);
    EXPECT_EQ(edges, 4);
}

}  // namespace
}  // namespace sim::test
