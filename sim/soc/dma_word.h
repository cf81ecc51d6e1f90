// 32-bit words of the data structures a bus master walks in RAM (queue
// heads, descriptors, lists), read and written as the controller would.
#pragma once

#include <cstdint>

#include "core/device.h"

namespace sim {

inline uint32_t dma_read32(PhysMemory& mem, uint32_t pa) {
    uint32_t v = 0;
    mem.dma_read(pa, &v, 4);
    return v;
}
inline void dma_write32(PhysMemory& mem, uint32_t pa, uint32_t v) { mem.dma_write(pa, &v, 4); }

}  // namespace sim
