// A SATA enclosure management bridge as it sits behind a port multiplier:
// it answers a reset with the bridge's signature (LBA mid/high 0x3C/0xC3)
// and, as one without an ATA face, aborts every command sent to it.
#pragma once

#include "media/ata_device.h"

namespace sim {

class SataSemb : public AtaDevice {
public:
    AtaRegs signature() const override {
        AtaRegs r;
        r.command = 0x50;  // DRDY | DSC
        r.count = 1;
        r.lba = 1 | 0x3cu << 8 | 0xc3u << 16;
        return r;
    }
    AtaPlan plan(const AtaRegs&, const uint8_t*) override { return AtaPlan{}; }
    void execute(const AtaRegs&, const uint8_t*, const AtaPlan&, std::vector<uint8_t>&, AtaRegs& out) override {
        out = AtaRegs{};
        out.command = 0x51;  // status: DRDY | ERR
        out.feature = 0x04;  // error: ABRT
    }
};

}  // namespace sim
