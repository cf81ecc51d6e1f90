// Clock and power gating: the Ethernet and USB clock gates, the block power
// controls used around standby and the standby options. The two power-up
// status bits are polled with no time limit, so they always read ready.
#include "soc/latch_block.h"

namespace sim {

MappedBlock make_clock_gen() {
    return {0x10420000, 0x400,
            std::make_unique<LatchBlock>(
                "clock-gen", std::vector<LatchReg>{
                                 {0x0BC, 0x0BC}, {0x0C4, 0x0C8}, {0x0F8, 0x0FC},
                                 {0x114, 0x114, 0, 1u << 0},
                                 {0x11C, 0x120}, {0x130, 0x138},
                                 {0x14C, 0x14C, 0, 1u << 0},
                                 {0x154, 0x158}, {0x210, 0x218}, {0x298, 0x298},
                                 {0x338, 0x33C}, {0x348, 0x348},
                             })};
}

}  // namespace sim
