#include "soc/register_block.h"

#include "soc/log.h"

namespace sim {

namespace {
uint32_t size_mask(int size) {
    return size == 1 ? 0xFFu : size == 2 ? 0xFFFFu : 0xFFFFFFFFu;
}
}  // namespace

uint32_t RegisterBlock::read(uint32_t offset, int size) {
    uint32_t shift = (offset & 3) * 8;
    return (read32(offset & ~3u) >> shift) & size_mask(size);
}

bool RegisterBlock::read_at(uint32_t offset, int size, uint64_t cycle, uint32_t& v) {
    if (!read32_at(offset & ~3u, cycle, v)) return false;
    v = (v >> ((offset & 3) * 8)) & size_mask(size);
    return true;
}

void RegisterBlock::write(uint32_t offset, uint32_t value, int size) {
    uint32_t shift = (offset & 3) * 8;
    uint32_t mask = size_mask(size) << shift;
    write32(offset & ~3u, (value << shift) & mask, mask);
}

uint32_t RegisterBlock::latch_read(uint32_t off) const {
    auto it = latches_.find(off);
    return it == latches_.end() ? 0 : it->second;
}

void RegisterBlock::latch_write(uint32_t off, uint32_t value, uint32_t mask) {
    latches_[off] = merge(latch_read(off), value, mask);
}

uint32_t RegisterBlock::unknown_read(uint32_t off) {
    note_unknown(off);
    return latch_read(off);
}

void RegisterBlock::unknown_write(uint32_t off, uint32_t value, uint32_t mask) {
    note_unknown(off);
    latch_write(off, value, mask);
}

void RegisterBlock::note_unknown(uint32_t off) {
    if (reported_.insert(off).second)
        soc_note("%s: register +0x%03x is not modelled; kept as a latch", name(), off);
}

}  // namespace sim
