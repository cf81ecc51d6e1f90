/*
 * Routes each start condition to the chip attached at that address and reports how the bus
 * answered. The caller then talks to the returned chip directly.
 */
#include "media/i2c_bus.h"

namespace sim {

void I2cBus::attach(uint16_t address, bool ten_bit, std::unique_ptr<I2cChip> chip, uint32_t arb_loss) {
    slots_.push_back(Slot{address, ten_bit, std::move(chip), arb_loss, arb_loss});
}

bool I2cBus::taken(uint16_t address, bool ten_bit) const {
    for (const Slot& s : slots_)
        if (s.address == address && s.ten_bit == ten_bit) return true;
    return false;
}

I2cBus::Start I2cBus::start(uint16_t address, bool ten_bit, bool read, I2cChip*& chip) {
    chip = nullptr;
    for (Slot& s : slots_) {
        // The width is part of the match, so a 7-bit and a 10-bit chip may share a number.
        if (s.address != address || s.ten_bit != ten_bit) continue;
        // With arb_loss 2, the first two starts are lost and the third reaches the chip.
        if (s.arb_loss_left) {
            --s.arb_loss_left;
            return Start::ArbitrationLost;
        }
        if (!s.chip->start(read)) return Start::Nack;
        chip = s.chip.get();
        return Start::Ack;
    }
    return Start::Nack;
}

void I2cBus::reset() {
    for (Slot& s : slots_) {
        s.arb_loss_left = s.arb_loss;
        s.chip->reset();
    }
}

}  // namespace sim
