#include "soc/l1_intc.h"

#include "soc/log.h"

namespace sim {

namespace {
// Register groups of a block (status at +0), one word per 32 lines.
constexpr uint32_t kMaskStatus = 0x0C;
constexpr uint32_t kMaskSet = 0x18;
constexpr uint32_t kMaskClear = 0x24;
}  // namespace

Level1Intc::Level1Intc(IrqLine& cpu) : cpu_(cpu) { reset(); }

void Level1Intc::reset() {
    // The kernel masks TP1's block only once CPU 1 is online, so anything
    // but "all masked" here would let every asserted line hit TP1 at boot.
    for (auto& blk : mask_)
        for (auto& w : blk) w = 0xFFFFFFFF;
    update();
}

void Level1Intc::set_line(int line, bool level) {
    if (line < 1 || line > kLines) {
        soc_log("intc: device drove non-existent line %d", line);
        return;
    }
    int w = (line - 1) / 32;
    uint32_t bit = 1u << ((line - 1) % 32);
    // Devices tell their level after every change of their state.
    const uint32_t raw = level ? raw_[w] | bit : raw_[w] & ~bit;
    if (raw == raw_[w]) return;
    raw_[w] = raw;
    update();
}

void Level1Intc::update() {
    for (int tp = 0; tp < 2; ++tp) {
        bool on = false;
        for (int w = 0; w < 3; ++w) on |= (raw_[w] & ~mask_[tp][w]) != 0;
        if (on != out_[tp]) {
            out_[tp] = on;
            cpu_.set_irq(2 + tp, on);
        }
    }
}

uint32_t Level1Intc::Block::read32(uint32_t off) {
    uint32_t w = (off % 0x0C) / 4;
    if (off < kMaskStatus) return owner_.raw_[w];
    // Set/clear registers read back as the mask they just changed.
    return owner_.mask_[tp_][w];
}

void Level1Intc::Block::write32(uint32_t off, uint32_t value, uint32_t mask) {
    uint32_t w = (off % 0x0C) / 4;
    uint32_t bits = value & mask;
    if (off >= kMaskClear) {
        owner_.mask_[tp_][w] &= ~bits;
    } else if (off >= kMaskSet) {
        owner_.mask_[tp_][w] |= bits;
    } else {
        return;  // status and mask status are read-only
    }
    owner_.update();
}

}  // namespace sim
