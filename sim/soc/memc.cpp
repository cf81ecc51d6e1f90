// Memory controller 0. The self-refresh set-up at boot polls the status
// bit 1 until it clears; the standby wake-up polls the ready bit.
#include "soc/latch_block.h"

namespace sim {

MappedBlock make_memc() {
    return {0x103B0000, 0x8000,
            std::make_unique<LatchBlock>(
                "memc0", std::vector<LatchReg>{
                             {0x1004, 0x1200},                  // words saved over S3
                             {0x2020, 0x2020},                  // self-refresh timeout
                             {0x2028, 0x2028, 0, 0, 1u << 1},   // status: never busy
                             {0x6010, 0x6010, 0, 1u << 0},      // ready after wake-up
                             {0x60A4, 0x60A4},
                         })};
}

}  // namespace sim
