/*
 * Latches event bits raised by devices or by software writes and turns them, with a mask, into one
 * output level. Each change of status or mask ends in update(), which calls the output only when
 * the level differs from the last one sent, so raising a bit that is already pending stays silent.
 */
#include "soc/l2_intc.h"

namespace sim {

Level2Intc::Level2Intc(const char* name, std::function<void(bool)> output)
    : name_(name), output_(std::move(output)) {}

void Level2Intc::reset() {
    status_ = 0;
    mask_ = 0xFFFFFFFF;
    update();
}

void Level2Intc::mask_all() {
    mask_ = 0xFFFFFFFF;
    update();
}

void Level2Intc::raise(uint32_t bits) {
    status_ |= bits;
    update();
}

void Level2Intc::update() {
    bool on = pending();
    if (on == out_) return;
    out_ = on;
    if (output_) output_(on);
}

uint32_t Level2Intc::read32(uint32_t off) {
    switch (off) {
    case 0x00: return status_;
    case 0x0C:
    case 0x10:
    case 0x14: return mask_;
    case 0x04:
    case 0x08: return 0;
    default: return unknown_read(off);
    }
}

void Level2Intc::write32(uint32_t off, uint32_t value, uint32_t mask) {
    uint32_t bits = value & mask;
    switch (off) {
    case 0x00:
    case 0x0C: return;  // read-only
    case 0x04: status_ |= bits; break;
    // Only bits written as one are cleared: status 0x5 with 0x1 written leaves 0x4.
    case 0x08: status_ &= ~bits; break;
    case 0x10: mask_ |= bits; break;
    case 0x14: mask_ &= ~bits; break;
    default: unknown_write(off, value, mask); return;
    }
    update();
}

}  // namespace sim
