// External bus interface: five chip selects (base and configuration words)
// and the SPI chip-select word, all empty: the box's flash is NAND on chip
// select 0, which the NAND controller's chip-select register announces
// (soc/nand_ctrl.h).
#include "soc/latch_block.h"

namespace sim {

MappedBlock make_ebi() {
    return {0x10410800, 0x200,
            std::make_unique<LatchBlock>("ebi", std::vector<LatchReg>{
                                                    {0x000, 0x024},  // CS0..4 base/config
                                                    {0x120, 0x120},  // SPI chip selects
                                                })};
}

}  // namespace sim
