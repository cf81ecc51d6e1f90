// A three-axis gyroscope of the MPU-3050 kind: byte registers behind an
// auto-incrementing pointer (the first written byte sets it). It samples
// while awake at the internal rate (8 kHz with the low-pass filter off,
// else 1 kHz) divided by the sample-rate divider + 1; with raw-data-ready
// enabled in the interrupt configuration each sample raises its INT pin
// (a 50 us pulse, or a level until the status is read with LATCH_INT_EN).
//
//   0x00 chip id (setting id=, default 0x69)   0x15 sample-rate divider
//   0x16 filter, full scale, sync              0x17 interrupt configuration
//   0x1a interrupt status (bit 0 data ready; cleared when read)
//   0x1b-0x1c temperature, 0x1d-0x22 X, Y, Z rates (big-endian)
//   0x3e power management: bit 7 reset (all registers to their defaults,
//        awake), bit 6 sleep (set at power-on), bits 0-2 clock select
//
// Sample n (from 0) reads X = x + n, Y = y - 2n, Z = z + 3n (16-bit, the
// settings x=, y=, z=, default -200, 1000, 12345); irq= names the level-1
// line of the INT pin (default 41).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/i2c_chip.h"
#include "soc/event_timer.h"

namespace sim {

class I2cMpu3050 : public I2cChip {
public:
    struct Config {
        uint8_t id = 0x69;
        int line = 41;
        int16_t x = -200, y = 1000, z = 12345;
    };
    enum : uint8_t {
        kRegId = 0x00, kRegDiv = 0x15, kRegDlpf = 0x16, kRegIntCfg = 0x17, kRegIntStatus = 0x1a,
        kRegTemp = 0x1b, kRegX = 0x1d, kRegPwr = 0x3e,
    };
    enum : uint8_t { kPwrReset = 0x80, kPwrSleep = 0x40, kIntRawReady = 0x01, kIntLatch = 0x20, kIntAnyRead = 0x10 };

    I2cMpu3050(const Config& c, Clock& clock, IrqLine& l1);
    static std::unique_ptr<I2cChip> make(I2cChipContext& ctx, std::string& error);

    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read(bool more) override;
    void reset() override;

    bool asleep() const { return regs_[kRegPwr] & kPwrSleep; }
    uint32_t samples() const { return samples_; }

private:
    void power_on_defaults(bool asleep);
    void reschedule();
    void sample();
    void set_pin(bool on);

    Config cfg_;
    Clock& clock_;
    IrqLine& l1_;
    EventTimer next_sample_, pulse_end_;
    uint8_t regs_[0x80] = {};
    uint8_t pointer_ = 0;
    bool first_write_ = false;
    bool pin_ = false;
    uint32_t samples_ = 0;
};

}  // namespace sim
