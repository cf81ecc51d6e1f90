// The BSC I2C masters with the chip models on their buses: messages in
// chunks, repeated starts, NACKs, lost arbitration, a chip that holds the
// clock, the EEPROM's pointer, pages and packet error codes, the
// gyroscope's samples and data-ready pin, and the --i2c option.
#include <gtest/gtest.h>

#include <vector>

#include "media/i2c_bus.h"
#include "media/i2c_eeprom.h"
#include "media/i2c_mpu3050.h"
#include "soc/bsc_i2c.h"
#include "soc/options.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

using B = BscI2c;

// One master, number 0, on a bus that starts empty. Tests attach chip models with add, then drive
// the master through its registers by chunk or read_regs, and simulated time moves only when the
// clock is advanced.
struct BscFixture : ::testing::Test {
    Clock clock;
    FakeLines lines;
    I2cBus bus;
    // Declared last because it is constructed from the three members above; members are built in
    // declaration order and destroyed in reverse.
    B bsc{0, clock, lines, bus};

    // Hands ownership of the chip to the bus and returns a plain pointer, good only while the bus
    // keeps the chip. An address above 0x7f is attached as a 10-bit one. The model name must be
    // known, since the lookup result is dereferenced at once.
    I2cChip* add(const std::string& model, uint16_t addr, std::map<std::string, std::string> keys = {},
                 uint32_t arb_loss = 0) {
        I2cChipContext ctx{addr, keys, clock, lines};
        std::string error;
        auto chip = find_i2c_model(model)->make(ctx, error);
        EXPECT_TRUE(chip) << error;
        I2cChip* raw = chip.get();
        bus.attach(addr & 0x3ff, addr > 0x7f, std::move(chip), arb_loss);
        return raw;
    }
    uint32_t reg(uint32_t off) { return bsc.read(off, 4); }
    void set(uint32_t off, uint32_t v) { bsc.write(off, v, 4); }
    // One chunk: its bytes in, GO, the clock run until the master is done
    // (at most `limit_us`); the status it ended with.
    uint32_t chunk(uint32_t addr, uint32_t ctl, std::vector<uint8_t>& bytes, uint64_t limit_us = 10'000) {
        // Packs bytes little-endian, four to a data register: {0x10, 1, 2} becomes the word
        // 0x00020110. An empty vector writes no data and sends a count of 0.
        for (size_t i = 0; i < bytes.size(); i += 4) {
            uint32_t w = 0;
            for (size_t j = 0; j < 4 && i + j < bytes.size(); ++j) w |= uint32_t(bytes[i + j]) << (8 * j);
            set(B::kRegData + uint32_t(i), w);
        }
        set(B::kRegAddr, addr);
        set(B::kRegCount, uint32_t(bytes.size()));
        set(B::kRegCtl, ctl | B::kCtlIntEn);
        set(B::kRegCmd, B::kCmdGo);
        // The limit keeps a chip that never releases the clock from hanging the test; the status
        // then comes back still busy and nothing is acknowledged.
        cycles_t end = clock.now() + clock.from_ticks(limit_us, 1'000'000);
        while ((reg(B::kRegStatus) & B::kStBusy) && clock.now() < end) clock.advance(1000);
        uint32_t st = reg(B::kRegStatus);
        // Overwrites the caller's bytes after writes as well as reads. Byte 5 comes from the
        // register at offset 4, shifted right by 8.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(reg(B::kRegData + uint32_t(i & ~3u)) >> (8 * (i & 3)));
        // A finished chunk must have raised the interrupt line, and clearing the status bits must
        // drop it, so the next chunk starts clean. The value returned was read before the
        // clearing.
        if (st & B::kStDone) {
            EXPECT_TRUE(lines.level[B::kLine[0]]);
            set(B::kRegStatus, B::kStDone | B::kStNack | B::kStArbLost);
            EXPECT_FALSE(lines.level[B::kLine[0]]);
        }
        return st;
    }
    // Register `reg` of a chip with a one-byte pointer: a write of it, a
    // repeated start and a read of `n` bytes.
    std::vector<uint8_t> read_regs(uint16_t addr, uint8_t at, size_t n) {
        std::vector<uint8_t> p = {at}, data(n);
        // Bits 8 to 15 of the status count the bytes moved; they are masked off here and checked
        // in the read below.
        EXPECT_EQ(chunk(addr, B::kCtlNoStop, p) & ~0xff00u, B::kStDone);
        EXPECT_EQ(chunk(addr, B::kCtlRead, data), B::kStDone | uint32_t(n) << 8);
        return data;
    }
};

TEST_F(BscFixture, EepromWritesAPageAndReadsItBackAcrossARepeatedStart) {
    add("eeprom", 0x50);
    std::vector<uint8_t> w = {0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9};  // 9 bytes into an 8-byte page
    EXPECT_EQ(chunk(0x50, 0, w), B::kStDone | 10u << 8);
    // The ninth byte wraps to the start of the page, so 9 replaces the 1 at 0x10, while 0x18, in
    // the next page, still reads as erased.
    EXPECT_EQ(read_regs(0x50, 0x10, 9), (std::vector<uint8_t>{9, 2, 3, 4, 5, 6, 7, 8, 0xff}));
    // A board reset loses the pointer, not the array.
    bsc.reset();
    std::vector<uint8_t> first(1);
    EXPECT_EQ(chunk(0x50, B::kCtlRead, first) & 0xff, B::kStDone);
    EXPECT_EQ(first[0], 0xff);
    EXPECT_EQ(read_regs(0x50, 0x10, 1)[0], 9);
}

TEST_F(BscFixture, ChunksOfOneMessageGoOnWithoutStartOrStop) {
    add("eeprom", 0x51, {{"size", "4096"}, {"fill", "ramp"}});  // two address bytes
    std::vector<uint8_t> p = {0x01, 0xfe}, a(32), b(8);
    EXPECT_EQ(chunk(0x51, B::kCtlNoStop, p) & 0xff, B::kStDone);
    // No stop follows this chunk, so the next one can carry on from byte 32 without addressing the
    // chip again.
    EXPECT_EQ(chunk(0x51, B::kCtlRead | B::kCtlMore, a) & 0xff, B::kStDone);
    EXPECT_EQ(chunk(0x51, B::kCtlRead | B::kCtlNoStart, b) & 0xff, B::kStDone);
    EXPECT_EQ(a[0], 0xfe);
    EXPECT_EQ(a[2], 0x00);  // 0x200 & 0xff
    // The last byte of the second chunk is number 39 of the whole read: 0x1fe + 39 is 0x225, which
    // the ramp stores as 0x25.
    EXPECT_EQ(b[7], uint8_t(0x1fe + 39));
    // Nothing open now: going on is refused.
    EXPECT_EQ(chunk(0x51, B::kCtlRead | B::kCtlNoStart, b), B::kStDone | B::kStNack);
}

TEST_F(BscFixture, AbsentChipsNackAndLostArbitrationComesFirst) {
    // The first two attempts to reach this chip lose arbitration. The access to 0x51 below does
    // not use one up.
    add("eeprom", 0x50, {}, 2);
    std::vector<uint8_t> none;
    EXPECT_EQ(chunk(0x51, 0, none), B::kStDone | B::kStNack);
    EXPECT_EQ(chunk(0x50, 0, none), B::kStDone | B::kStArbLost);
    EXPECT_EQ(chunk(0x50, 0, none), B::kStDone | B::kStArbLost);
    EXPECT_EQ(chunk(0x50, 0, none), B::kStDone);
    // A 10-bit address is another address.
    EXPECT_EQ(chunk(0x50 | B::kAddrTen, 0, none), B::kStDone | B::kStNack);
}

TEST_F(BscFixture, AHeldClockKeepsTheMasterBusyUntilAbortOrRelease) {
    add("hold", 0x30);
    add("hold", 0x31, {{"ms", "5"}});
    std::vector<uint8_t> one = {0};
    EXPECT_EQ(chunk(0x30, 0, one, 100'000) & 0xff, B::kStBusy);
    set(B::kRegCmd, B::kCmdGo);  // ignored while busy
    set(B::kRegCmd, B::kCmdAbort);
    EXPECT_EQ(reg(B::kRegStatus), 0u);
    // Gives up after 4 ms of a 5 ms hold; the 2 ms added below carry the clock past its end.
    EXPECT_EQ(chunk(0x31, 0, one, 4'000) & 0xff, B::kStBusy);
    clock.advance(clock.from_ticks(2, 1000));
    EXPECT_EQ(reg(B::kRegStatus) & 0xff, B::kStDone);
}

TEST_F(BscFixture, BytesTakeTheirTimeAtTheChosenSpeed) {
    add("eeprom", 0x50);
    // Driven by hand, since chunk would run the clock to completion and turn interrupts on.
    std::vector<uint8_t> w(11, 0);
    set(B::kRegCtl, 0);
    for (size_t i = 0; i < w.size(); i += 4) set(B::kRegData + uint32_t(i), 0);
    set(B::kRegAddr, 0x50);
    set(B::kRegCount, 11);
    set(B::kRegCmd, B::kCmdGo);
    // Start, 12 bytes of 9 bits, stop: about 1.1 ms at 100 kHz.
    clock.advance(clock.from_ticks(1000, 1'000'000));
    EXPECT_TRUE(reg(B::kRegStatus) & B::kStBusy);
    clock.advance(clock.from_ticks(200, 1'000'000));
    EXPECT_FALSE(reg(B::kRegStatus) & B::kStBusy);
    EXPECT_FALSE(lines.level[B::kLine[0]]);  // interrupts off
}

TEST_F(BscFixture, PecEepromChecksWrittenCodesAndSendsOnes) {
    add("eeprom", 0x50, {{"pec", "1"}});
    // Code over 0xa0 0x05 0x42.
    auto crc = [](std::vector<uint8_t> bytes) {
        // CRC-8 with polynomial 7, starting from 0, high bit first. A lone byte 0x01 shifts up to
        // 0x80, then leaves 0x07.
        uint8_t c = 0;
        for (uint8_t b : bytes) {
            c ^= b;
            for (int i = 0; i < 8; ++i) c = uint8_t(c & 0x80 ? (c << 1) ^ 7 : c << 1);
        }
        return c;
    };
    // 0xa0 is address 0x50 shifted left with the write bit clear. Flipping one bit of the code
    // must leave the cell erased.
    std::vector<uint8_t> bad = {0x05, 0x42, uint8_t(crc({0xa0, 0x05, 0x42}) ^ 1)};
    chunk(0x50, 0, bad);
    EXPECT_EQ(read_regs(0x50, 0x05, 2)[0], 0xff);
    std::vector<uint8_t> good = {0x05, 0x42, crc({0xa0, 0x05, 0x42})};
    chunk(0x50, 0, good);
    // The second byte is the chip's code, not the cell at 0x06. It covers the pointer write and,
    // after the repeated start, the read address 0xa1.
    EXPECT_EQ(read_regs(0x50, 0x05, 2), (std::vector<uint8_t>{0x42, crc({0xa0, 0x05, 0xa1, 0x42})}));
}

TEST_F(BscFixture, GyroscopeSamplesOnlyAwakeAndPulsesItsPinPerSample) {
    auto* gyro = static_cast<I2cMpu3050*>(add("mpu3050", 0x68, {{"irq", "41"}}));
    auto write_reg = [&](uint8_t r, uint8_t v) {
        std::vector<uint8_t> b = {r, v};
        EXPECT_EQ(chunk(0x68, 0, b) & 0xff, B::kStDone);
    };
    EXPECT_TRUE(gyro->asleep());
    EXPECT_EQ(read_regs(0x68, 0x00, 1)[0], 0x69);
    write_reg(0x3e, 0x80);  // reset: awake
    write_reg(0x3e, 0x03);
    // The divider is this value plus one: 1 kHz over 200 gives 5 samples a second.
    write_reg(0x15, 199);
    write_reg(0x16, 0x1b);
    write_reg(0x17, 0x07);
    int rises = 0;
    bool was = false;
    // Steps must be shorter than the pin's pulse, or rising edges would be missed.
    for (int us = 0; us < 1'000'000; us += 10) {  // one second: 5 samples
        clock.advance(clock.from_ticks(10, 1'000'000));
        if (lines.level[41] && !was) ++rises;
        was = lines.level[41];
    }
    EXPECT_EQ(rises, 5);
    EXPECT_EQ(read_regs(0x68, 0x1d, 6), (std::vector<uint8_t>{0xff, 0x3c, 0x03, 0xe0, 0x30, 0x45}));  // sample 4
    // Reading this status register clears it, hence 1 and then 0.
    EXPECT_EQ(read_regs(0x68, 0x1a, 1)[0], 1);
    EXPECT_EQ(read_regs(0x68, 0x1a, 1)[0], 0);
    // Sets the sleep bit and keeps the low bits; another second must then add no samples.
    write_reg(0x3e, 0x43);  // sleep
    clock.advance(clock.from_ticks(1, 1));
    EXPECT_EQ(gyro->samples(), 5u);
}

TEST(BscI2cOption, ChipsAreParsedAndBadOnesRefused) {
    BoardConfig cfg;
    std::string error;
    ASSERT_TRUE(parse_board_option("i2c", "eeprom@50", cfg, error)) << error;
    ASSERT_TRUE(parse_board_option("i2c", "mpu3050@68,bus=2,irq=40,arb-loss=3", cfg, error)) << error;
    ASSERT_EQ(cfg.i2c.size(), 2u);
    EXPECT_EQ(cfg.i2c[1].bus, 2);
    EXPECT_EQ(cfg.i2c[1].address, 0x68);
    EXPECT_EQ(cfg.i2c[1].arb_loss, 3u);
    EXPECT_EQ(cfg.i2c[1].keys.at("irq"), "40");
    // The configuration is shared with the lines above, so the first entry fails only because that
    // address is already taken.
    for (const char* bad : {"eeprom@50", "tuner@60", "eeprom", "eeprom@400", "eeprom@51,bus=3", "eeprom@52,speed=1",
                            "eeprom@53,size"}) {
        EXPECT_FALSE(parse_board_option("i2c", bad, cfg, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    std::string help = board_options_help();
    EXPECT_NE(help.find("--i2c MODEL@ADDR"), std::string::npos);
    EXPECT_NE(help.find("mpu3050: "), std::string::npos);
}

}  // namespace
}  // namespace sim::test
