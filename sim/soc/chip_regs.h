// Chip identity, option status and reset control (0x10404000):
//   +0x000 chip family/revision (read-only)   +0x030 option status (read-only)
//   +0x304 reset-source enable (bit 0)        +0x308 software master reset (bit 0)
// A master reset with its source enabled ends the run as a reset; the
// machine then restarts the board or stops.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "soc/register_block.h"

namespace sim {

class ChipRegs : public RegisterBlock {
public:
    static constexpr uint64_t kBase = 0x10404000;
    static constexpr uint32_t kSize = 0x400;
    // Every block the box has is there: SATA and USB report enabled.
    static constexpr uint32_t kSataDisabled = 1u << 21;
    static constexpr uint32_t kUsbDisabled = 1u << 27;
    static constexpr uint32_t kOptionStatus = 0;

    ChipRegs(uint32_t chip_id, RunControl& run) : chip_id_(chip_id), run_(run) {}

    const char* name() const override { return "chip"; }
    void reset() override { latch_clear(); }

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    uint32_t chip_id_;
    RunControl& run_;
};

}  // namespace sim
