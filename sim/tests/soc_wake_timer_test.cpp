// The 27 MHz wake-up timer against virtual time, read the way the kernel's
// clock source and boot-time frequency measurement read it.
#include <gtest/gtest.h>

#include "soc/wake_timer.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

constexpr uint32_t kEvent = 0x00, kSeconds = 0x04, kAlarm = 0x08, kReload = 0x0C,
                   kPrescaler = 0x10;
constexpr uint64_t k27M = 27'000'000;

struct WakeTimerFixture : ::testing::Test {
    Clock clock;  // 400 MHz
    int alarms = 0;
    WakeTimer timer{clock, [this] { ++alarms; }};

    cycles_t at_tick(uint64_t t) { return clock.from_ticks(t, k27M); }
    void go_to_tick(uint64_t t) { clock.advance_to(at_tick(t)); }
    // The kernel's reading: seconds then prescaler, retried while invalid.
    uint64_t reading() {
        for (;;) {
            uint32_t s = timer.read(kSeconds, 4);
            clock.advance(7);  // a couple of instructions apart
            uint32_t p = timer.read(kPrescaler, 4);
            if (p < k27M) return s * k27M + (k27M - p);
            clock.advance(7);
        }
    }
};

TEST_F(WakeTimerFixture, CountsSecondsAndPrescalerDownWithVirtualTime) {
    struct Case { uint64_t tick; uint32_t seconds, prescaler; };
    for (Case c : {Case{0, 0, 27'000'000}, {1, 0, 26'999'999}, {13'500'000, 0, 13'500'000},
                   {26'999'999, 0, 1}, {27'000'000, 1, 27'000'000},
                   {27'000'001, 1, 26'999'999}, {5 * k27M + 1500, 5, 27'000'000 - 1500}}) {
        go_to_tick(c.tick);
        EXPECT_EQ(timer.seconds(), c.seconds) << "tick " << c.tick;
        EXPECT_EQ(timer.prescaler(), c.prescaler) << "tick " << c.tick;
    }
}

TEST_F(WakeTimerFixture, BootMeasurementSees540000TicksIn20Milliseconds) {
    // Start-up: arm the event, program the reload, clear the seconds, and
    // see the timer move.
    timer.write(kEvent, 1, 4);
    timer.write(kReload, (timer.read(kReload, 4) & 0xFE000000) | 27'000'000, 4);
    EXPECT_EQ(timer.read(kReload, 4), 27'000'000u);
    go_to_tick(3 * k27M + 777);
    timer.write(kSeconds, 0, 4);
    EXPECT_EQ(timer.read(kSeconds, 4), 0u);
    uint64_t start = reading();
    EXPECT_EQ(start % k27M, 777u);  // the phase within the second was kept

    // 540,000 ticks of 27 MHz take 20 ms: 8,000,000 cycles at 400 MHz.
    cycles_t t0 = clock.now();
    while (reading() - start < 540'000) clock.advance(100);
    EXPECT_NEAR(static_cast<double>(clock.now() - t0), 8'000'000.0, 200.0);
}

TEST_F(WakeTimerFixture, PrescalerReadsOfATornPairAskForARetry) {
    go_to_tick(k27M - 2);
    uint32_t s = timer.read(kSeconds, 4);
    go_to_tick(k27M + 100);  // the other thread ran between the two loads
    EXPECT_EQ(s, 0u);
    EXPECT_GE(timer.read(kPrescaler, 4), 27'000'000u);
    // Only the read that closes the pair: the next ones are plain.
    EXPECT_EQ(timer.read(kPrescaler, 4), 27'000'000u - 100);
    EXPECT_EQ(reading(), 1 * k27M + 100);
}

// The reading instruction's own time, ahead of the devices' (the batch's
// start): the counter pair as at that cycle, a torn pair still asking for
// a retry, and sub-word reads of the same word.
TEST_F(WakeTimerFixture, ReadsAtTheInstructionsCycleSeeThatCycle) {
    go_to_tick(k27M - 2);
    uint32_t s = 0, p = 0, b = 0;
    ASSERT_TRUE(timer.read_at(kSeconds, 4, at_tick(k27M - 1), s));
    EXPECT_EQ(s, 0u);
    ASSERT_TRUE(timer.read_at(kPrescaler, 4, at_tick(k27M + 100), p));
    EXPECT_GE(p, 27'000'000u);  // the second moved on between the two
    ASSERT_TRUE(timer.read_at(kPrescaler, 4, at_tick(k27M + 100), p));
    EXPECT_EQ(p, 27'000'000u - 100);
    ASSERT_TRUE(timer.read_at(kPrescaler + 1, 1, at_tick(k27M + 100), b));
    EXPECT_EQ(b, ((27'000'000u - 100) >> 8) & 0xFF);
    ASSERT_TRUE(timer.read_at(kSeconds, 4, at_tick(3 * k27M + 5), s));
    EXPECT_EQ(s, 3u);
    // The devices' own time has not moved.
    EXPECT_EQ(timer.seconds(), 0u);
    EXPECT_EQ(timer.prescaler(), 2u);
}

TEST_F(WakeTimerFixture, ReloadSetsTheLengthOfASecond) {
    timer.write(kReload, 0xFE000000 | 9'000'000, 4);
    EXPECT_EQ(timer.read(kReload, 4), 0xFE000000u | 9'000'000);
    go_to_tick(9'000'000 * 3 + 5);
    EXPECT_EQ(timer.seconds(), 3u);
    EXPECT_EQ(timer.prescaler(), 9'000'000u - 5);
}

TEST_F(WakeTimerFixture, AlarmFiresWhenTheSecondsReachItAndSetsTheEvent) {
    go_to_tick(2 * k27M + 10);
    timer.write(kAlarm, timer.read(kSeconds, 4) + 2, 4);
    clock.advance_to(at_tick(4 * k27M) - 1);
    EXPECT_EQ(alarms, 0);
    EXPECT_EQ(timer.read(kEvent, 4), 0u);
    clock.advance_to(at_tick(4 * k27M));
    EXPECT_EQ(alarms, 1);
    EXPECT_EQ(timer.read(kEvent, 4), 1u);
    timer.write(kEvent, 1, 4);  // write 1 clears
    EXPECT_EQ(timer.read(kEvent, 4), 0u);
    go_to_tick(20 * k27M);
    EXPECT_EQ(alarms, 1);  // no repeat

    // An alarm that is already past never fires; moving the counter back
    // before it arms it again.
    timer.write(kAlarm, 3, 4);
    go_to_tick(30 * k27M);
    EXPECT_EQ(alarms, 1);
    timer.write(kSeconds, 1, 4);
    go_to_tick(32 * k27M);
    EXPECT_EQ(alarms, 2);
}

TEST_F(WakeTimerFixture, ResetRestartsFromZeroAndForgetsTheAlarm) {
    timer.write(kAlarm, 2, 4);
    go_to_tick(k27M + 5);
    timer.reset();
    EXPECT_EQ(timer.seconds(), 0u);
    EXPECT_EQ(timer.read(kReload, 4), 27'000'000u);
    go_to_tick(10 * k27M);
    EXPECT_EQ(alarms, 0);
}

}  // namespace
}  // namespace sim::test
