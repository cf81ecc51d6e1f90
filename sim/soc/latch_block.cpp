/*
 * Answers guest reads from latches with fixed ready and busy bits laid over them, taking the first
 * table entry whose range holds the offset.
 */
#include "soc/latch_block.h"

namespace sim {

LatchBlock::LatchBlock(const char* name, std::vector<LatchReg> regs)
    : name_(name), regs_(std::move(regs)) {
    reset();
}

void LatchBlock::reset() {
    latch_clear();
    for (const auto& r : regs_)
        if (r.reset)
            for (uint32_t off = r.first; off <= r.last; off += 4) latch_preset(off, r.reset);
}

const LatchReg* LatchBlock::find(uint32_t off) const {
    for (const auto& r : regs_)
        if (off >= r.first && off <= r.last) return &r;
    return nullptr;
}

uint32_t LatchBlock::read32(uint32_t off) {
    const LatchReg* r = find(off);
    if (!r) return unknown_read(off);
    // The ones go on after the zeros, so a bit listed in both reads 1.
    return (latch_read(off) & ~r->zeros) | r->ones;
}

void LatchBlock::write32(uint32_t off, uint32_t value, uint32_t mask) {
    if (find(off))
        latch_write(off, value, mask);
    else
        unknown_write(off, value, mask);
}

}  // namespace sim
