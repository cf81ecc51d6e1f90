// The GENET block's internal 10/100 Ethernet PHY, reached over the block's
// MDIO master at address 1: the clause-22 registers (control, status with
// its latched-low link bit, identifier, advertisement, link partner), the
// vendor registers as plain storage, and the cable. Autonegotiation with
// the peer (which offers 10/100, both duplexes and pause) completes a short
// virtual time after a restart or a plug.
#pragma once

#include <cstdint>
#include <functional>

#include "core/clock.h"

namespace sim {

class GenetPhy {
public:
    static constexpr int kAddress = 1;
    // A 40 nm set-top-box EPHY.
    static constexpr uint32_t kId = 0x600d8410;
    // Time from a restart (or a plug) to autonegotiation complete.
    static constexpr uint64_t kAnegUs = 100'000;

    enum : int { kBmcr = 0, kBmsr = 1, kId1 = 2, kId2 = 3, kAnar = 4, kAnlpar = 5, kRegs = 32 };
    enum : uint16_t {
        kBmcrReset = 0x8000, kBmcrSpeed100 = 0x2000, kBmcrAneg = 0x1000, kBmcrPowerDown = 0x0800,
        kBmcrIsolate = 0x0400, kBmcrRestart = 0x0200, kBmcrFull = 0x0100,
        kBmsrAnegDone = 0x0020, kBmsrLink = 0x0004,
    };

    explicit GenetPhy(Clock& clock);
    ~GenetPhy();

    // MDIO access at `addr`; false when no PHY answers there.
    bool read(int addr, int reg, uint16_t& value);
    void write(int addr, int reg, uint16_t value);

    void set_cable(bool plugged);
    bool cable() const { return cable_; }
    // The block's power-management register powers the PHY down.
    void set_block_power_down(bool down);

    bool link_up() const { return link_; }
    // The negotiated (or forced) speed in Mbit/s and duplex.
    int speed_mbps() const;
    bool full_duplex() const;

    // Told of every change of the link.
    void set_link_listener(std::function<void(bool up)> f) { listener_ = std::move(f); }
    void reset();

private:
    void restart_aneg();
    void update();
    uint16_t common_modes() const;

    Clock& clock_;
    uint16_t regs_[kRegs] = {};
    bool cable_ = false;
    bool block_down_ = false;
    bool link_ = false;
    bool latched_down_ = true;  // link bit reads 0 once after any loss
    uint64_t aneg_done_at_ = 0;
    uint64_t aneg_event_ = 0;
    std::function<void(bool)> listener_;
};

}  // namespace sim
