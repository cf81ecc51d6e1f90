// The kernel tests' interrupt source, on the board as --test-irq-device
// builds it: through the real level-1 controller to the CPU lines.
#include <gtest/gtest.h>

#include <vector>

#include "soc/board.h"
#include "soc/test_irq.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

using T = TestIrqDevice;
constexpr uint64_t kL1Tp0 = 0x10411400, kMaskClear2 = 0x2C, kStatus2 = 0x08;

struct TestIrqFixture : ::testing::Test {
    Clock clock;
    FakeBus bus;
    FakeLines cpu;
    FakeMemory mem;
    FakeRun run;
    HostWaits waits;
    std::unique_ptr<Board> board;

    void build(bool with_device) {
        BoardConfig cfg;
        cfg.uart[0] = "none";
        cfg.test_irq_device = with_device;
        board = std::make_unique<Board>(cfg, clock, bus, cpu, mem, run, waits);
    }
    void SetUp() override {
        build(true);
        // Unmask lines 92-95 (word 2, bits 27-30) on TP0's block.
        bus.write(kL1Tp0 + kMaskClear2, 0x78000000u);
    }
    uint32_t reg(uint32_t off) { return bus.read(T::kBase + off); }
    void set(uint32_t off, uint32_t v) { bus.write(T::kBase + off, v); }
    uint32_t l1_word2() { return bus.read(kL1Tp0 + kStatus2); }
};

TEST_F(TestIrqFixture, OnlyWhenAskedForAndInAHoleOfTheChip) {
    EXPECT_EQ(reg(T::kRegId), T::kId);
    set(T::kRegId, 0);
    EXPECT_EQ(reg(T::kRegId), T::kId);
    for (const auto& m : bus.maps) {
        if (m.pa != T::kBase) {
            EXPECT_TRUE(m.pa + m.size <= T::kBase || T::kBase + T::kSize <= m.pa) << m.dev->name();
        }
    }
    bus.maps.clear();
    build(false);
    EXPECT_EQ(bus.find(T::kBase), nullptr);
}

TEST_F(TestIrqFixture, LevelSourcesFollowSetAndClearOnTheirLines) {
    set(T::kRegSet, 0xC);  // sources 2 and 3: lines 93 and 94
    EXPECT_EQ(reg(T::kRegState), 0xCu);
    EXPECT_EQ(l1_word2(), (1u << 28) | (1u << 29));
    EXPECT_TRUE(cpu.level[2]);
    clock.advance(1'000'000);
    EXPECT_TRUE(cpu.level[2]);  // a level stays
    set(T::kRegClear, 0x4);
    EXPECT_EQ(l1_word2(), 1u << 29);
    set(T::kRegClear, 0xF);
    EXPECT_EQ(l1_word2(), 0u);
    EXPECT_FALSE(cpu.level[2]);
    set(T::kRegSet, 0xFFFFFFF0u);  // no such sources: the stuck line is not among them
    EXPECT_EQ(reg(T::kRegState), 0u);
    EXPECT_EQ(l1_word2(), 0u);
}

TEST_F(TestIrqFixture, SharedLineStaysAssertedWhileEitherSourceIs) {
    set(T::kRegSet, 0x1);
    set(T::kRegSet, 0x2);
    EXPECT_EQ(l1_word2(), 1u << 27);  // line 92
    set(T::kRegClear, 0x1);
    EXPECT_EQ(l1_word2(), 1u << 27) << "source 1 still holds the line";
    EXPECT_EQ(reg(T::kRegState), 0x2u);
    set(T::kRegClear, 0x2);
    EXPECT_EQ(l1_word2(), 0u);
}

TEST_F(TestIrqFixture, PulsesLastTheirWidthAndAreCounted) {
    set(T::kRegPulseWidth, 100);
    set(T::kRegPulse, 0x4);
    EXPECT_EQ(l1_word2(), 1u << 28);  // line 93
    clock.advance(99);
    EXPECT_TRUE(cpu.level[2]);
    clock.advance(1);
    EXPECT_FALSE(cpu.level[2]);
    EXPECT_EQ(reg(T::kRegPulses), 1u);

    // A pulse on a line held as a level leaves the level in place.
    set(T::kRegSet, 0x4);
    set(T::kRegPulse, 0x4);
    clock.advance(200);
    EXPECT_EQ(l1_word2(), 1u << 28);
    EXPECT_EQ(reg(T::kRegPulses), 2u);

    set(T::kRegPulseWidth, 0);  // no zero-length pulse: it would never be seen
    EXPECT_EQ(reg(T::kRegPulseWidth), 1u);
}

TEST_F(TestIrqFixture, StuckLineStaysAssertedUntilTheBoardResets) {
    set(T::kRegStuck, 1);
    EXPECT_EQ(l1_word2(), 1u << 30);  // line 95
    set(T::kRegStuck, 0);
    set(T::kRegClear, 0xFFFFFFFFu);
    clock.advance(1'000'000);
    EXPECT_EQ(reg(T::kRegState), 1u << 4);
    EXPECT_TRUE(cpu.level[2]);

    set(T::kRegPulse, 0x1);
    board->reset();
    EXPECT_EQ(l1_word2(), 0u);
    EXPECT_EQ(reg(T::kRegState), 0u);
    EXPECT_EQ(reg(T::kRegPulseWidth), T::kDefaultPulseWidth);
    clock.advance(1'000);  // the cancelled pulse's end does nothing
    EXPECT_EQ(reg(T::kRegState), 0u);
}

TEST_F(TestIrqFixture, CacheErrorGoesToTheSinkOnlyWhenWritten) {
    set(T::kRegCacheErr, 0x1);  // no sink yet: nothing happens
    std::vector<uint32_t> seen;
    board->set_cache_error_sink([&seen](uint32_t v) { seen.push_back(v); });
    EXPECT_EQ(reg(T::kRegCacheErr), 0u);
    EXPECT_TRUE(seen.empty());
    set(T::kRegCacheErr, 0xA0000123u);
    EXPECT_EQ(seen, std::vector<uint32_t>{0xA0000123u});
    // NMIs name thread processors; no other bit reaches the sink.
    board->set_nmi_sink([&seen](uint32_t v) { seen.push_back(v); });
    set(T::kRegNmi, 0xFFFFFFFCu);
    set(T::kRegNmi, 0x2);
    EXPECT_EQ(reg(T::kRegNmi), 0u);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0xA0000123u, 0x2}));
}

}  // namespace
}  // namespace sim::test
