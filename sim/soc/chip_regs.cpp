/*
 * Serves the chip identity and option words as constants and keeps the two reset registers as
 * latches, whose combined state can ask the run to end.
 */
#include "soc/chip_regs.h"

namespace sim {

namespace {
constexpr uint32_t kChipId = 0x000, kOptions = 0x030, kResetEnable = 0x304,
                   kMasterReset = 0x308;
}

uint32_t ChipRegs::read32(uint32_t off) {
    switch (off) {
    case kChipId: return chip_id_;
    case kOptions: return kOptionStatus;
    case kResetEnable:
    case kMasterReset: return latch_read(off);
    default: return unknown_read(off);
    }
}

void ChipRegs::write32(uint32_t off, uint32_t value, uint32_t mask) {
    switch (off) {
    case kChipId:
    case kOptions: return;
    case kResetEnable: latch_write(off, value, mask); return;
    case kMasterReset:
        latch_write(off, value, mask);
        // Both bits are tested only on this write, so the source must be enabled first; enabling
        // it afterwards requests nothing by itself.
        if ((latch_read(kMasterReset) & 1) && (latch_read(kResetEnable) & 1))
            run_.request_exit(ExitReason::Reset, 3, "software master reset");
        return;
    default: unknown_write(off, value, mask);
    }
}

}  // namespace sim
