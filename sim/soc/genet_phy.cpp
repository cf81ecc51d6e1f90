/*
 * Models the PHY as a register array plus a link state worked out from power, cable and
 * negotiation. Control register writes, cable changes and block power changes end in update(),
 * which compares the new link state with the old, latches a loss and tells the listener.
 * Negotiation is one clock event that calls update() when its time has come.
 */
#include "soc/genet_phy.h"

namespace sim {

namespace {

// Status: 100 full/half, 10 full/half, preamble suppression, autonegotiation
// able, extended register set. No extended status: no gigabit registers.
constexpr uint16_t kBmsrAbilities = 0x7849;
// Advertisement at reset: every 10/100 mode, pause, selector 802.3.
constexpr uint16_t kAnarDefault = 0x05e1;
// What the peer offers: every 10/100 mode, pause, acknowledge.
constexpr uint16_t kPartner = 0x45e1;
constexpr uint16_t kMode100Full = 0x0100, kMode100Half = 0x0080, kMode10Full = 0x0040;

}  // namespace

GenetPhy::GenetPhy(Clock& clock) : clock_(clock) { reset(); }

// The pending event's callback holds this object's address, so the event must not outlive it.
GenetPhy::~GenetPhy() { clock_.cancel(aneg_event_); }

void GenetPhy::reset() {
    for (uint16_t& r : regs_) r = 0;
    regs_[kBmcr] = kBmcrSpeed100 | kBmcrAneg | kBmcrFull;
    regs_[kId1] = uint16_t(kId >> 16);
    regs_[kId2] = uint16_t(kId);
    regs_[kAnar] = kAnarDefault;
    restart_aneg();
}

// Moves the finish time ahead, so with autonegotiation on, the update() here drops the link at
// once and the event brings it back. A forced mode ignores the time.
void GenetPhy::restart_aneg() {
    clock_.cancel(aneg_event_);
    aneg_done_at_ = clock_.now() + clock_.from_ticks(kAnegUs, 1'000'000);
    aneg_event_ = clock_.schedule(aneg_done_at_, [this] {
        aneg_event_ = 0;
        update();
    });
    update();
}

uint16_t GenetPhy::common_modes() const { return regs_[kAnar] & kPartner & 0x03e0; }

void GenetPhy::update() {
    const uint16_t bmcr = regs_[kBmcr];
    bool powered = !block_down_ && !(bmcr & (kBmcrPowerDown | kBmcrIsolate));
    bool negotiated = !(bmcr & kBmcrAneg) || (clock_.now() >= aneg_done_at_ && common_modes() != 0);
    bool up = cable_ && powered && negotiated;
    if (up == link_) return;
    link_ = up;
    // Stays set until a status read, so a loss shorter than the polling interval is still seen:
    // after the link returns, the first read shows it down, the second up.
    if (!up) latched_down_ = true;
    if (listener_) listener_(up);
}

bool GenetPhy::read(int addr, int reg, uint16_t& value) {
    if (addr != kAddress) return false;
    update();
    reg &= kRegs - 1;
    switch (reg) {
    case kBmsr: {
        uint16_t v = kBmsrAbilities;
        bool aneg = regs_[kBmcr] & kBmcrAneg;
        if (aneg && link_) v |= kBmsrAnegDone;
        if (link_ && !latched_down_) v |= kBmsrLink;
        latched_down_ = false;
        value = v;
        return true;
    }
    case kAnlpar:
        value = link_ && (regs_[kBmcr] & kBmcrAneg) ? kPartner : 0;
        return true;
    case 9: case 10: case 15:  // gigabit registers: not on a 10/100 PHY
        value = 0;
        return true;
    default:
        value = regs_[reg];
        return true;
    }
}

void GenetPhy::write(int addr, int reg, uint16_t value) {
    if (addr != kAddress) return;
    reg &= kRegs - 1;
    switch (reg) {
    case kBmcr:
        if (value & kBmcrReset) {
            reset();
            return;
        }
        regs_[kBmcr] = value & ~kBmcrRestart;
        // Restart counts only with autonegotiation enabled: 0x1200 restarts, 0x0200 alone does
        // not.
        if ((value & (kBmcrRestart | kBmcrAneg)) == (kBmcrRestart | kBmcrAneg)) restart_aneg();
        update();
        return;
    case kBmsr: case kId1: case kId2: case kAnlpar:
        return;  // read-only
    default:
        regs_[reg] = value;
        return;
    }
}

void GenetPhy::set_cable(bool plugged) {
    if (plugged == cable_) return;
    cable_ = plugged;
    // The two ends negotiate afresh whenever the cable goes in.
    if (plugged) restart_aneg();
    else update();
}

void GenetPhy::set_block_power_down(bool down) {
    if (down == block_down_) return;
    block_down_ = down;
    if (!down) restart_aneg();
    else update();
}

int GenetPhy::speed_mbps() const {
    if (!(regs_[kBmcr] & kBmcrAneg)) return regs_[kBmcr] & kBmcrSpeed100 ? 100 : 10;
    return common_modes() & (kMode100Full | kMode100Half) ? 100 : 10;
}

// The 100 Mbit/s modes win over 10 even at lesser duplex: an advertisement of 0x00e1 gives common
// modes 0x00e0, so the result is 100 half although 10 full is shared.
bool GenetPhy::full_duplex() const {
    if (!(regs_[kBmcr] & kBmcrAneg)) return regs_[kBmcr] & kBmcrFull;
    uint16_t c = common_modes();
    return c & (kMode100Full | kMode100Half) ? (c & kMode100Full) != 0 : (c & kMode10Full) != 0;
}

}  // namespace sim
