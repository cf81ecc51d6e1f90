// The transport-stream input alone: chunks into the guest's ring, the data
// interrupt, pacing (a full ring loses chunks when paced, waits when not),
// the end of the file (and a start after it, which plays it again) and
// looping, and the option that makes it.
#include <gtest/gtest.h>

#include <vector>

#include "soc/board.h"
#include "soc/options.h"
#include "soc/ts_input.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

using T = TsInput;
constexpr uint32_t kRing = 0x1000, kRingSize = 188 * 20;

std::vector<uint8_t> packets(int n) {
    std::vector<uint8_t> d(size_t(n) * 188);
    for (size_t i = 0; i < d.size(); i++) d[i] = i % 188 == 0 ? 0x47 : uint8_t(i / 188);
    return d;
}

struct TsFixture : ::testing::Test {
    Clock clock;
    FakeLines l1;
    FakeMemory mem;
    std::unique_ptr<T> dev;

    void make(int npk, bool loop, uint64_t rate) {
        dev = std::make_unique<T>(clock, l1, mem, packets(npk), loop, rate);
        set(T::kRegBase, kRing);
        set(T::kRegSize, kRingSize);
        set(T::kRegThresh, T::kChunk);
    }
    uint32_t reg(uint32_t off) { return dev->read(off, 4); }
    void set(uint32_t off, uint32_t v) { dev->write(off, v, 4); }
    // In small steps, as the machine runs: each event may schedule the next.
    void run_ms(uint64_t ms) {
        for (uint64_t us = 0; us < ms * 1000; us += 10) clock.advance(clock.from_ticks(10, 1000000));
    }
};

TEST_F(TsFixture, UnpacedInputWaitsForTheDriverAndEnds) {
    make(30, false, 0);
    EXPECT_EQ(reg(T::kRegId), T::kId);
    set(T::kRegCtrl, T::kCtrlRun | T::kCtrlIrq);
    run_ms(10);
    // The ring holds 19 packets and one free byte short of 20: two chunks.
    EXPECT_EQ(reg(T::kRegWptr), 2 * T::kChunk);
    EXPECT_TRUE(l1.level[T::kLine]);
    EXPECT_EQ(reg(T::kRegDropped), 0u);
    EXPECT_EQ(mem.ram[kRing], 0x47);
    EXPECT_EQ(mem.ram[kRing + 188 + 1], 1);
    // The driver takes everything: the rest of the file follows, then the end.
    for (int i = 0; i < 4; i++) {
        set(T::kRegStatus, T::kStatData);
        set(T::kRegRptr, reg(T::kRegWptr));
        run_ms(10);
    }
    EXPECT_EQ(reg(T::kRegTotal), 30u * 188);
    EXPECT_TRUE(reg(T::kRegStatus) & T::kStatEnd);
    // Stopped and started again, the ended input plays from its start.
    set(T::kRegCtrl, 0);
    set(T::kRegStatus, T::kStatData);
    set(T::kRegRptr, reg(T::kRegWptr));
    set(T::kRegCtrl, T::kCtrlRun);
    EXPECT_FALSE(reg(T::kRegStatus) & T::kStatEnd);
    const uint32_t at = reg(T::kRegWptr);
    run_ms(10);
    EXPECT_EQ(reg(T::kRegTotal), 30u * 188 + T::kChunk * 2);
    EXPECT_EQ(mem.ram[kRing + (at + 188 + 1) % kRingSize], 1);
}

TEST_F(TsFixture, PacedInputLosesWholeChunksToAFullRing) {
    make(70, true, 8000000);  // 8 Mbit/s: a chunk every 1.3 ms
    set(T::kRegCtrl, T::kCtrlRun);
    run_ms(20);
    EXPECT_EQ(reg(T::kRegWptr), 2 * T::kChunk);
    EXPECT_TRUE(reg(T::kRegStatus) & T::kStatOverflow);
    EXPECT_EQ(reg(T::kRegDropped) % T::kChunk, 0u);
    EXPECT_GT(reg(T::kRegDropped), 0u);
    EXPECT_FALSE(l1.level[T::kLine]);  // interrupts off
    // Drained all along, a looping file goes round.
    for (int i = 0; i < 100; i++) {
        set(T::kRegRptr, reg(T::kRegWptr));
        run_ms(2);
    }
    EXPECT_GT(reg(T::kRegLoops), 0u);
}

TEST(TsOption, FileLoopAndRate) {
    BoardConfig cfg;
    std::string error;
    EXPECT_EQ(board_option_arity("ts"), 1);
    ASSERT_TRUE(parse_board_option("ts", "a.ts,loop,rate=24000000", cfg, error)) << error;
    EXPECT_EQ(cfg.ts.file, "a.ts");
    EXPECT_TRUE(cfg.ts.loop);
    EXPECT_EQ(cfg.ts.rate, 24000000u);
    EXPECT_FALSE(parse_board_option("ts", "a.ts,rate=fast", cfg, error));
    EXPECT_FALSE(parse_board_option("ts", "", cfg, error));
}

}  // namespace
}  // namespace sim::test
