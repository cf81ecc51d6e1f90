// A SATA port multiplier with four fan-out ports, as the host adapter sees
// it on its link: device 15 (the control port) answers READ and WRITE PORT
// MULTIPLIER for its general registers (GSCR: product, revision, port
// count, the PHY-event summary and its enable, the features and the
// features enabled) and for each fan-out port's SATA registers (PSCR:
// SStatus, SError, SControl); the other commands go to the device behind
// the fan-out port the FIS names.
//
// A fan-out link is reset through its SControl, comes up by itself after a
// device is plugged, and records what happened in its SError. While
// notification is enabled (GSCR 96 bit 3), a new PHY event the error enable
// (GSCR 33) selects makes the multiplier notify the host (a set-device-bits
// FIS with the N bit from the control port). The host adapter drives the
// link timing through the hooks below.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "media/ata_device.h"

namespace sim {

class DiskImage;

class SataPmp : public AtaDevice {
public:
    static constexpr int kPorts = 4;
    static constexpr int kControlPort = 15;
    static constexpr uint32_t kProductId = 0x0004'5556;  // device 0x0004, vendor 0x5556
    static constexpr uint32_t kRevision = 0x0000'010e;   // revision 1; speaks 1.0, 1.1 and 1.2
    static constexpr uint32_t kFeatNotify = 1u << 3;
    static constexpr uint32_t kSerrN = 1u << 16, kSerrX = 1u << 26;

    struct Link {
        AtaDevice* dev = nullptr;
        DiskImage* disk = nullptr;
        bool present = false;
        uint32_t det = 0, spd = 0, sctl = 0, serr = 0;
    };

    // What the host adapter does when software writes a fan-out port's
    // SControl (its DET field changed from `old_det`), and how the
    // multiplier notifies it.
    std::function<void(int port, uint32_t old_det)> on_sctl;
    std::function<void()> on_notify;

    void plug(int port, AtaDevice* dev, DiskImage* disk);
    Link& link(int port) { return links_.at(size_t(port)); }
    int ports() const { return kPorts; }

    // A fan-out link's SError gains `bits` (a PHY event).
    void add_serr(int port, uint32_t bits);

    AtaRegs signature() const override;
    AtaPlan plan(const AtaRegs& cmd, const uint8_t* packet) override;
    void execute(const AtaRegs& cmd, const uint8_t* packet, const AtaPlan& plan, std::vector<uint8_t>& data,
                 AtaRegs& out) override;
    // A reset of the multiplier's own link: its settings go back to their
    // defaults; the fan-out links stay as they are.
    void reset() override;

private:
    bool read_reg(int port, int reg, uint32_t& v) const;
    bool write_reg(int port, int reg, uint32_t v);
    uint32_t error_summary() const;

    std::vector<Link> links_ = std::vector<Link>(kPorts);
    uint32_t error_en_ = 0;
    uint32_t feat_en_ = 0;
};

}  // namespace sim
