// Chips on the BSC I2C buses (--i2c MODEL@ADDR[,bus=N][,KEY=VALUE...]).
//
// A chip model sees the bus as the chip's pins would: a start (or repeated
// start) naming it with the direction bit, the bytes the master writes (each
// acknowledged or not), the bytes it reads (the master says whether it
// acknowledges, i.e. wants more), and the stop. It may stretch the clock
// after its address and may drive an interrupt line of the level-1
// controller (the box wires such pins to spare level-1 inputs).
//
// Adding a model: write a class deriving from I2cChip in a file of its own
// and add one line for it to the table in i2c_models.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/device.h"

namespace sim {

class I2cChip {
public:
    virtual ~I2cChip() = default;
    // A start condition with this chip's address; false: no acknowledge.
    virtual bool start(bool read) = 0;
    // A byte from the master; false: not acknowledged.
    virtual bool write(uint8_t byte) = 0;
    // A byte for the master; `more`: the master acknowledges it and goes on.
    virtual uint8_t read(bool more) = 0;
    // The stop condition (also sent when the controller aborts).
    virtual void stop() {}
    // After acknowledging its address the chip holds the clock low this
    // long, in microseconds (-1: until the master aborts).
    virtual int64_t hold_us() const { return 0; }
    // Power-on state (software master reset of the board).
    virtual void reset() {}
};

// What a model is made from: its address, its settings (KEY=VALUE, every key it does
// not take already refused), the board clock and the level-1 lines.
struct I2cChipContext {
    uint16_t address;  // its address on the bus
    std::map<std::string, std::string> keys;
    Clock& clock;
    IrqLine& l1;
};

struct I2cModel {
    const char* name;
    // Settings it takes (besides the bus's own: bus=, arb-loss=), and help.
    std::vector<std::string> keys;
    const char* help;
    // Null with `error` set for a bad setting.
    std::function<std::unique_ptr<I2cChip>(I2cChipContext& ctx, std::string& error)> make;
};

// Every model, in the order --help lists them.
const std::vector<I2cModel>& i2c_models();
const I2cModel* find_i2c_model(const std::string& name);

// Helpers for models reading their settings: a number in C notation
// (decimal, 0x hexadecimal) within [lo, hi].
bool i2c_key_number(const I2cChipContext& ctx, const std::string& key, int64_t lo, int64_t hi, int64_t& out,
                    std::string& error);

}  // namespace sim
