// The wires of one I2C bus: the chips on it by address, and the faults the
// bus itself injects (another master winning arbitration).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "media/i2c_chip.h"

namespace sim {

class I2cBus {
public:
    // Addresses are 7-bit (0..0x7f) or, with `ten_bit`, 10-bit.
    // `arb_loss`: this many starts addressed to the chip lose arbitration
    // to another master before the chip sees one.
    void attach(uint16_t address, bool ten_bit, std::unique_ptr<I2cChip> chip, uint32_t arb_loss = 0);
    bool taken(uint16_t address, bool ten_bit) const;

    enum class Start { Ack, Nack, ArbitrationLost };
    // A start with this address and direction; on Ack, `chip` is the chip
    // that answered.
    Start start(uint16_t address, bool ten_bit, bool read, I2cChip*& chip);
    void reset();

private:
    struct Slot {
        uint16_t address;
        bool ten_bit;
        std::unique_ptr<I2cChip> chip;
        uint32_t arb_loss, arb_loss_left;
    };
    std::vector<Slot> slots_;
};

}  // namespace sim
