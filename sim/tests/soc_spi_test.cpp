// The SPI master and its chips, on the board as --spi and --spi-test-port
// build them: chip selects, shifts timed by the divider, the done
// interrupt through the level-1 controller, the wire log, and the chip
// models' commands framed by their select line.
#include <gtest/gtest.h>

#include <vector>

#include "soc/board.h"
#include "soc/options.h"
#include "soc/spi_master.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

using M = SpiMaster;
constexpr uint64_t kL1Tp0 = 0x10411400, kMaskClear0 = 0x24, kStatus0 = 0x00;
constexpr uint32_t kLine32Bit = 1u << 31;

struct SpiFixture : ::testing::Test {
    Clock clock;
    FakeBus bus;
    FakeLines cpu;
    FakeMemory mem;
    FakeRun run;
    HostWaits waits;
    std::unique_ptr<Board> board;

    void build(const std::vector<std::string>& chips, bool test_port = true) {
        BoardConfig cfg;
        cfg.uart[0] = "none";
        cfg.spi_test_port = test_port;
        for (const auto& c : chips) {
            std::string error;
            ASSERT_TRUE(parse_board_option("spi", c, cfg, error)) << error;
        }
        board = std::make_unique<Board>(cfg, clock, bus, cpu, mem, run, waits);
        bus.write(kL1Tp0 + kMaskClear0, kLine32Bit);
    }
    uint32_t reg(uint32_t off) { return bus.read(M::kBase + off); }
    void set(uint32_t off, uint32_t v) { bus.write(M::kBase + off, v); }
    void run_until_idle() {
        for (int i = 0; i < 1000 && (reg(M::kRegStatus) & M::kStatusBusy); ++i) clock.advance_to(clock.now() + 1000);
    }
    // One shift of `out` on line `cs` (select, bytes, deselect unless `hold`).
    std::vector<uint8_t> xfer(unsigned cs, const std::vector<uint8_t>& out, bool hold = false) {
        set(M::kRegCs, reg(M::kRegCs) & ~(1u << cs));
        for (size_t i = 0; i < out.size(); i += 4) {
            uint32_t w = 0;
            for (size_t b = 0; b < 4 && i + b < out.size(); ++b) w |= uint32_t(out[i + b]) << (8 * b);
            set(M::kRegTx + uint32_t(i), w);
        }
        set(M::kRegCount, uint32_t(out.size()));
        run_until_idle();
        std::vector<uint8_t> in(out.size());
        for (size_t i = 0; i < out.size(); ++i) in[i] = uint8_t(reg(M::kRegRx + uint32_t(i & ~3u)) >> (8 * (i & 3)));
        if (!hold) set(M::kRegCs, reg(M::kRegCs) | (1u << cs));
        return in;
    }
    std::vector<uint32_t> drain_log() {
        std::vector<uint32_t> v;
        for (uint32_t n = reg(M::kRegLogCount) & 0xffff; n; --n) v.push_back(reg(M::kRegLogRead));
        return v;
    }
    static uint32_t cs_entry(unsigned line, bool level) { return M::kLogCs | (level ? 1u << 8 : 0) | line; }
    static uint32_t byte_entry(uint8_t mosi, uint8_t miso, uint32_t cs) {
        return M::kLogByte | cs << 16 | uint32_t(miso) << 8 | mosi;
    }
};

TEST_F(SpiFixture, ShiftTakesItsClocksAndRaisesTheDoneInterrupt) {
    build({"loopback@1"});
    EXPECT_EQ(reg(M::kRegId), M::kId);
    EXPECT_EQ(reg(M::kRegCs), 0xffu);
    set(M::kRegIrqEn, 1);
    set(M::kRegCtrl, 3u << 8);  // DIV 3: 16 x 4 reference clocks a byte
    set(M::kRegCs, 0xfd);
    set(M::kRegTx, 0x44332211);
    set(M::kRegCount, 4);
    uint64_t t0 = clock.now();
    EXPECT_EQ(reg(M::kRegStatus), M::kStatusBusy);
    EXPECT_EQ(reg(M::kRegCount), 4u);
    // Busy: the buffer and the lines keep what the shift started with.
    set(M::kRegCs, 0xff);
    set(M::kRegTx, 0);
    EXPECT_EQ(reg(M::kRegCs), 0xfdu);
    uint64_t done = t0 + clock.from_ticks(4 * 16 * 4, M::kRefHz);
    clock.advance_to(done - 1);
    EXPECT_EQ(reg(M::kRegStatus) & M::kStatusBusy, M::kStatusBusy);
    EXPECT_FALSE(bus.read(kL1Tp0 + kStatus0) & kLine32Bit);
    clock.advance_to(done);
    EXPECT_EQ(reg(M::kRegStatus), M::kStatusDone);
    EXPECT_TRUE(bus.read(kL1Tp0 + kStatus0) & kLine32Bit);
    EXPECT_EQ(reg(M::kRegRx), 0x33221100u);  // the loopback gives back the byte before
    set(M::kRegStatus, M::kStatusDone);
    EXPECT_FALSE(bus.read(kL1Tp0 + kStatus0) & kLine32Bit);
}

TEST_F(SpiFixture, LogFollowsTheLinesAndTheBytes) {
    build({"loopback@0", "loopback@2,cs-high"});
    EXPECT_EQ(xfer(0, {0xa1, 0xa2}), (std::vector<uint8_t>{0x00, 0xa1}));
    // A deselect resets the loopback: the next selection starts from 0.
    EXPECT_EQ(xfer(0, {0xb1}), (std::vector<uint8_t>{0x00}));
    // An active-high chip is not selected by a low line; nothing answers.
    EXPECT_EQ(xfer(2, {0xc1}), (std::vector<uint8_t>{0xff}));
    std::vector<uint32_t> want = {
        cs_entry(0, false), byte_entry(0xa1, 0x00, 0xfe), byte_entry(0xa2, 0xa1, 0xfe), cs_entry(0, true),
        cs_entry(0, false), byte_entry(0xb1, 0x00, 0xfe), cs_entry(0, true),
        cs_entry(2, false), byte_entry(0xc1, 0xff, 0xfb), cs_entry(2, true),
    };
    EXPECT_EQ(drain_log(), want);
    EXPECT_EQ(reg(M::kRegLogRead), 0u);
    // Least significant bit first: the wire carries the reversed byte.
    set(M::kRegCtrl, M::kCtrlLsbFirst);
    xfer(0, {0x01, 0x80});
    std::vector<uint32_t> lsb = drain_log();
    ASSERT_EQ(lsb.size(), 4u);
    EXPECT_EQ(lsb[1] & 0xffff, 0x0080u);
    EXPECT_EQ(lsb[2] & 0xffff, 0x8001u);
}

TEST_F(SpiFixture, NoLogWithoutTheTestPort) {
    build({"loopback@0"}, false);
    xfer(0, {1});
    EXPECT_EQ(reg(M::kRegLogCount), 0u);
    EXPECT_EQ(reg(M::kRegLogRead), 0u);
}

TEST_F(SpiFixture, LogIsBounded) {
    build({});
    for (size_t i = 0; i < M::kLogMax; ++i) set(M::kRegCs, (i & 1) ? 0xff : 0xfe);
    set(M::kRegCs, 0xfe);
    EXPECT_EQ(reg(M::kRegLogCount), uint32_t(M::kLogMax) | M::kLogLost);
    set(M::kRegLogClear, 1);
    EXPECT_EQ(reg(M::kRegLogCount), 0u);
}

TEST_F(SpiFixture, FlashCommandsAreFramedBySelect) {
    build({"flash@1,size=8192"});
    EXPECT_EQ(xfer(1, {0x9f, 0, 0, 0}), (std::vector<uint8_t>{0xff, SpiFlash::kId[0], SpiFlash::kId[1], SpiFlash::kId[2]}));
    // Program without write enable: nothing changes.
    xfer(1, {0x02, 0, 0x10, 0x00, 0x12});
    EXPECT_EQ(xfer(1, {0x03, 0, 0x10, 0x00, 0}).back(), 0xff);
    xfer(1, {0x06});
    EXPECT_EQ(xfer(1, {0x05, 0}).back(), 0x02);
    // The program acts only when the select goes away.
    xfer(1, {0x02, 0, 0x10, 0xff, 0x12, 0x34}, true);
    EXPECT_EQ(reg(M::kRegCs) & 2, 0u);
    set(M::kRegCs, 0xff);
    // It wrapped inside its page: 0x10ff, then 0x1000.
    EXPECT_EQ(xfer(1, {0x03, 0, 0x10, 0xff, 0, 0}), (std::vector<uint8_t>{0xff, 0xff, 0xff, 0xff, 0x12, 0xff}));
    EXPECT_EQ(xfer(1, {0x03, 0, 0x10, 0x00, 0}).back(), 0x34);
    EXPECT_EQ(xfer(1, {0x05, 0}).back(), 0x00);  // write enable ends with the program
    xfer(1, {0x06});
    xfer(1, {0x20, 0, 0x10, 0x00});
    EXPECT_EQ(xfer(1, {0x03, 0, 0x10, 0x00, 0}).back(), 0xff);
}

TEST(SpiOptions, BadChipsAreRefused) {
    struct Case {
        std::vector<std::string> values;
        const char* error;  // substring; null: accepted
    } cases[] = {
        {{"flash@3"}, nullptr},
        {{"loopback@7,cs-high"}, nullptr},
        {{"flash@0,size=65536,cs-high"}, nullptr},
        {{"eeprom@0"}, "unknown model"},
        {{"flash"}, "expected MODEL@CS"},
        {{"flash@8"}, "chip select must be 0 to 7"},
        {{"flash@x"}, "chip select"},
        {{"flash@0,size=1000"}, "bad key"},
        {{"loopback@0,size=4096"}, "bad key"},
        {{"flash@1", "loopback@1"}, "already has a chip"},
    };
    for (const Case& c : cases) {
        BoardConfig cfg;
        std::string error;
        bool ok = true;
        for (const auto& v : c.values) ok = ok && parse_board_option("spi", v, cfg, error);
        if (!c.error) {
            EXPECT_TRUE(ok) << c.values.back() << ": " << error;
        } else {
            EXPECT_FALSE(ok) << c.values.back();
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

}  // namespace
}  // namespace sim::test
