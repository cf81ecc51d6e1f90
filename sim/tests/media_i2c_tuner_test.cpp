// The tuner chip models at the pins: the XC5000C's firmware check and
// reset pin, the XC4000's start, direct mode and power-down, the TDA8275 behind its demodulator's bridge, and the message
// log.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "media/i2c_chip.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

struct TunerModels : ::testing::Test {
    Clock clock;
    FakeLines lines;
    std::vector<std::unique_ptr<I2cChip>> chips;

    I2cChip* add(const std::string& model, uint16_t addr, std::map<std::string, std::string> keys = {}) {
        I2cChipContext ctx{addr, keys, clock, lines};
        std::string error;
        auto chip = find_i2c_model(model)->make(ctx, error);
        EXPECT_TRUE(chip) << error;
        chips.push_back(std::move(chip));
        return chips.back().get();
    }
    static bool send(I2cChip* c, std::vector<uint8_t> bytes) {
        if (!c->start(false)) return false;
        bool ok = true;
        for (uint8_t b : bytes) ok = c->write(b) && ok;
        c->stop();
        return ok;
    }
    static uint16_t reg16(I2cChip* c, uint16_t reg) {
        send(c, {static_cast<uint8_t>(reg >> 8), static_cast<uint8_t>(reg)});
        c->start(true);
        uint16_t v = static_cast<uint16_t>(c->read(true) << 8);
        v |= c->read(false);
        c->stop();
        return v;
    }
    // One firmware image of n bytes in 62-byte messages, the last 100 bytes
    // in the block that starts it.
    static void upload(I2cChip* c, int n, int corrupt_at = -1) {
        for (int k = 0; k < n;) {
            int len = std::min(62, k < n - 100 ? n - 100 - k : n - k);
            std::vector<uint8_t> m = {0xA0, static_cast<uint8_t>(k >= n - 100 ? 0x01 : 0x00)};
            for (int j = 0; j < len; ++j, ++k) m.push_back(static_cast<uint8_t>(7 * k + 3 + (k == corrupt_at)));
            send(c, m);
        }
    }
};

TEST_F(TunerModels, Xc5000RunsOnlyAnIntactImageAndLosesItOnReset) {
    I2cChip* gpio = add("gpio", 0x20);
    I2cChip* xc = add("xc5000", 0x64, {{"reset", "0x20"}, {"bad-uploads", "1"}});
    EXPECT_EQ(reg16(xc, 0x08), 0x2000);
    upload(xc, 300);  // the first upload counts as corrupt
    EXPECT_EQ(reg16(xc, 0x12), 0);
    send(gpio, {0x00, 0x01});
    upload(xc, 300, 17);  // a wrong byte
    EXPECT_EQ(reg16(xc, 0x08), 0x2000);
    send(gpio, {0x00, 0x01});
    upload(xc, 300);
    EXPECT_EQ(reg16(xc, 0x08), 5000);
    EXPECT_NE(reg16(xc, 0x12), 0);
    send(xc, {0x00, 0x10, 0x75, 0xD0});
    EXPECT_EQ(reg16(xc, 0x10), 0x75D0);
    send(gpio, {0x00, 0x01});  // the reset pin: firmware and registers gone
    EXPECT_EQ(reg16(xc, 0x08), 0x2000);
    EXPECT_EQ(reg16(xc, 0x10), 0);
}

TEST_F(TunerModels, Xc4000RunsFromItsStartMessageUntilPowerDownOrReset) {
    I2cChip* gpio = add("gpio", 0x23);
    I2cChip* xc = add("xc4000", 0x6a, {{"reset", "0x23"}, {"hw", "0x21"}});
    EXPECT_EQ(reg16(xc, 0x08), 0x2000);
    EXPECT_EQ(reg16(xc, 0x07), 0);
    send(xc, {0xA0, 0x00, 1, 2, 3});
    EXPECT_EQ(reg16(xc, 0x08), 0x2000);  // image data alone does not start it
    send(xc, {0xA0, 0x01, 0x14});
    EXPECT_EQ(reg16(xc, 0x08), 4000);
    EXPECT_EQ(reg16(xc, 0x07), 0x2114);
    // Direct mode takes the S-code without touching registers.
    send(xc, {0x00, 0x03, 0x75, 0xD0});
    send(xc, {0x00, 0x05, 0x00, 0x00});
    send(xc, {0x00, 0x03, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC});
    send(xc, {0x00, 0x00, 0x00, 0x00, 0x88});
    EXPECT_EQ(reg16(xc, 0x03), 0x75D0);
    send(xc, {0x00, 0x08, 0x00, 0x00});  // power down
    EXPECT_EQ(reg16(xc, 0x08), 0x2000);
    send(xc, {0xA0, 0x01, 0x14});
    send(gpio, {0x00, 0x01});  // the reset pin
    EXPECT_EQ(reg16(xc, 0x08), 0x2000);
}

TEST_F(TunerModels, TunerAnswersOnlyThroughTheClosedBridge) {
    I2cChip* demod = add("tda829x", 0x4b);
    I2cChip* tuner = add("tda827x", 0x60, {{"behind", "0x4b"}, {"version", "0x04"}});
    EXPECT_FALSE(tuner->start(true));
    send(demod, {0x21, 0xC0});
    ASSERT_TRUE(tuner->start(true));
    EXPECT_EQ(tuner->read(false), 0x04);
    tuner->stop();
    send(demod, {0x21, 0x00});
    EXPECT_FALSE(tuner->start(true));
}

TEST_F(TunerModels, LogHasOneLinePerMessageAndMarksRefusals) {
    std::string path = ::testing::TempDir() + "tuner-log.txt";
    I2cChip* pll = add("pll", 0x60, {{"log", path}, {"nak", "2"}, {"status", "0x52"}});
    EXPECT_TRUE(send(pll, {0x1F, 0xE3, 0x8E, 0x01}));
    EXPECT_FALSE(send(pll, {0x1F, 0xE3}));
    pll->start(true);
    EXPECT_EQ(pll->read(false), 0x52);
    pll->stop();
    chips.clear();
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "w 1f e3 8e 01\nw 1f e3 nak\nr 52\n");
}

}  // namespace
}  // namespace sim::test
