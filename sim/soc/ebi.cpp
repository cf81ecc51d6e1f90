// External bus interface: five chip selects (base and configuration words)
// and the SPI chip-select word. The box's flash is NAND on chip select 0,
// which the NAND controller's chip-select register announces
// (soc/nand_ctrl.h); with a NOR chip plugged in (--nor, --nor-chip) chip
// select 1 is enabled as its 16-bit window.
#include "soc/latch_block.h"

namespace sim {

MappedBlock make_ebi(bool nor_cs1, uint32_t nor_base, uint32_t nor_size) {
    std::vector<LatchReg> regs;
    if (nor_cs1) {
        // Base: the window's start with its size as 8 KiB << n in the low
        // bits; configuration: bit 0 enabled, bit 4 a 16-bit bus.
        uint32_t n = 0;
        while ((8192u << n) < nor_size) n++;
        regs.push_back({0x008, 0x008, nor_base | n});
        regs.push_back({0x00c, 0x00c, 0x11});
    }
    regs.push_back({0x000, 0x024});  // CS0..4 base/config
    regs.push_back({0x120, 0x120});  // SPI chip selects
    return {0x10410800, 0x200, std::make_unique<LatchBlock>("ebi", std::move(regs))};
}

}  // namespace sim
