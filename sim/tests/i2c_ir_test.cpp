// The infra-red receiver chip models: their key schedules (refused with a
// clear error when malformed), the bytes offered over time after the first
// read, and the written offset of the Zilog and the registers of the
// AVerMedia chips.
#include <gtest/gtest.h>

#include <vector>

#include "media/i2c_chip.h"
#include "media/i2c_ir.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

struct IrFixture : ::testing::Test {
    Clock clock;
    FakeLines lines;

    std::unique_ptr<I2cChip> make(const std::string& model, const std::string& keys, std::string* error = nullptr) {
        I2cChipContext ctx{0x18, {{"keys", keys}}, clock, lines};
        std::string e;
        auto chip = find_i2c_model(model)->make(ctx, e);
        if (error) *error = e;
        return chip;
    }
    // One read transaction of n bytes (after a one-byte write when reg >= 0).
    std::vector<uint8_t> read(I2cChip& c, int n, int reg = -1) {
        if (reg >= 0) {
            c.start(false);
            c.write(uint8_t(reg));
        }
        c.start(true);
        std::vector<uint8_t> out;
        for (int i = 0; i < n; i++) out.push_back(c.read(i + 1 < n));
        c.stop();
        return out;
    }
    void ms(int n) { clock.advance(clock.from_ticks(uint64_t(n), 1000)); }
};

TEST_F(IrFixture, BadSchedulesAreRefused) {
    const char* bad[] = {"85.14", "x:85", "100:", "100:1ff", "100:85..14", "200:85/100:00", "-5:00", "100:zz"};
    for (const char* keys : bad) {
        std::string error;
        EXPECT_FALSE(make("ir-haup", keys, &error)) << keys;
        EXPECT_NE(error.find("keys="), std::string::npos) << keys << ": " << error;
    }
    EXPECT_TRUE(make("ir-haup", ""));
}

TEST_F(IrFixture, BytesFollowTheScheduleFromTheFirstRead) {
    auto c = make("ir-haup", "100:85.14/300:00");
    ms(5000);  // the schedule waits for the driver's first read
    EXPECT_EQ(read(*c, 3), (std::vector<uint8_t>{0, 0, 0}));
    ms(99);
    EXPECT_EQ(read(*c, 3), (std::vector<uint8_t>{0, 0, 0}));
    ms(1);
    EXPECT_EQ(read(*c, 3), (std::vector<uint8_t>{0x85, 0x14, 0}));  // missing bytes read 0
    ms(200);
    EXPECT_EQ(read(*c, 3), (std::vector<uint8_t>{0, 0, 0}));
    // Idle bytes by model: the KNC One says ff, FusionHDTV four zeros.
    EXPECT_EQ(read(*make("ir-knc1", ""), 1), (std::vector<uint8_t>{0xff}));
    EXPECT_EQ(read(*make("ir-fusionhdtv", ""), 4), (std::vector<uint8_t>{0, 0, 0, 0}));
}

// The monitor's key press: offered at once for its hold time, then idle,
// and it takes the place of the schedule's entries still to come.
TEST_F(IrFixture, APressReplacesTheRestOfTheSchedule) {
    auto c = make("ir-haup", "100:85.14/300:00");
    auto* ir = dynamic_cast<I2cIrReceiver*>(c.get());
    ASSERT_TRUE(ir);
    std::string error;
    EXPECT_FALSE(ir->press("85.1g", 200, error));
    EXPECT_FALSE(ir->press("85:14", 200, error));
    EXPECT_NE(error.find("ir-key"), std::string::npos) << error;
    EXPECT_EQ(read(*c, 3), (std::vector<uint8_t>{0, 0, 0}));
    ms(50);
    ASSERT_TRUE(ir->press("87.20", 400, error)) << error;
    EXPECT_EQ(read(*c, 3), (std::vector<uint8_t>{0x87, 0x20, 0}));
    ms(300);  // past the schedule's 100 ms key: the press still holds
    EXPECT_EQ(read(*c, 3), (std::vector<uint8_t>{0x87, 0x20, 0}));
    ms(100);
    EXPECT_EQ(read(*c, 3), (std::vector<uint8_t>{0, 0, 0}));
    ms(10000);
    EXPECT_EQ(read(*c, 3), (std::vector<uint8_t>{0, 0, 0}));
}

TEST_F(IrFixture, OffsetsAndRegisters) {
    auto z = make("ir-zilog", "0:01.02.03.85.14.06");
    EXPECT_EQ(read(*z, 6, 0), (std::vector<uint8_t>{1, 2, 3, 0x85, 0x14, 6}));
    EXPECT_EQ(read(*z, 2, 3), (std::vector<uint8_t>{0x85, 0x14}));
    auto a = make("ir-avermedia", "0:12.03");
    EXPECT_EQ(read(*a, 1, 0x0d), (std::vector<uint8_t>{0x12}));
    EXPECT_EQ(read(*a, 1, 0x0b), (std::vector<uint8_t>{0x03}));
    EXPECT_EQ(read(*make("ir-avermedia", ""), 1, 0x0d), (std::vector<uint8_t>{0xff}));
}

}  // namespace
}  // namespace sim::test
