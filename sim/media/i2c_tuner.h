// Tuner and IF-demodulator chips: register-level models of the families
// the kernel's tuner drivers program. Each records every message it sees
// (log=FILE: one line per message, "w" and the bytes written, or "r" and
// the bytes read, "nak" where it refused), so a test can hold the traffic
// against the bytes it expects.
//
// Faults any of them can play (message numbers count from 1, this chip's
// messages only): nak=N (from message N on, naks=K of them, default 1:
// the first data byte of a write is not acknowledged, a read's address is
// not), stall=N (message N holds the clock until the master aborts),
// garbage=1 (reads answer pseudo-random bytes).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "media/i2c_chip.h"

namespace sim {

class I2cTunerChip : public I2cChip {
public:
    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read(bool more) override;
    void stop() override;
    int64_t hold_us() const override { return stalled_ ? -1 : 0; }
    void reset() override;
    ~I2cTunerChip() override;

    // The reset pin pulsed (by a GPIO expander model): power-on state.
    void pin_reset() { power_on(); }

    // The keys every tuner model takes.
    static const std::vector<std::string>& common_keys();

protected:
    // Reads the common keys; false with `error` set.
    bool configure(const I2cChipContext& ctx, std::string& error);
    // A write message's bytes, when it ends.
    virtual void on_write(const std::vector<uint8_t>& bytes) = 0;
    // Byte `index` of a read message.
    virtual uint8_t on_read(size_t index) = 0;
    virtual void power_on() {}

private:
    void finish();

    FILE* log_ = nullptr;
    int64_t nak_at_ = 0, naks_ = 1, stall_at_ = 0;
    bool garbage_ = false;
    uint32_t noise_ = 0x2545F491;
    int64_t messages_ = 0;
    bool open_ = false, reading_ = false, refused_ = false, stalled_ = false;
    std::vector<uint8_t> bytes_;
};

// The table rows of the tuner models (for i2c_models.cpp).
std::vector<I2cModel> i2c_tuner_models();

}  // namespace sim
