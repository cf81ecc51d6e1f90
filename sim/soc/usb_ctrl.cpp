// USB control block (set-up, clock and PHY words). The boot firmware sets
// the over-current and power-enable polarities (bits 4 and 5); without it
// the kernel finds them clear and forces its defaults.
#include "soc/latch_block.h"

namespace sim {

MappedBlock make_usb_ctrl(bool firmware) {
    uint32_t setup = firmware ? 0x30 : 0;
    return {0x10480200, 0x100,
            std::make_unique<LatchBlock>("usb-ctrl", std::vector<LatchReg>{
                                                         {0x00, 0x00, setup},
                                                         {0x04, 0x10},
                                                     })};
}

}  // namespace sim
