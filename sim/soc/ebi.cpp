// External bus interface: five chip selects (base and configuration words)
// and the SPI chip-select word, all empty: the box's flash is NAND on chip
// select 0, which the NAND controller's chip-select register announces.
#include "soc/latch_block.h"

namespace sim {

MappedBlock make_ebi() {
    return {0x10410800, 0x200,
            std::make_unique<LatchBlock>("ebi", std::vector<LatchReg>{
                                                    {0x000, 0x024},  // CS0..4 base/config
                                                    {0x120, 0x120},  // SPI chip selects
                                                })};
}

// Only this register of the NAND controller for now: bit 8 + n says the
// boot firmware set chip select n up as NAND.
MappedBlock make_nand_cs_select() {
    return {0x10412814, 4,
            std::make_unique<LatchBlock>("nand-cs-select",
                                         std::vector<LatchReg>{{0x0, 0x0, 1u << 8}})};
}

}  // namespace sim
