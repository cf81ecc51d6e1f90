#include "soc/spi_master.h"

namespace sim {

namespace {

uint8_t reverse_bits(uint8_t b) {
    b = uint8_t((b & 0xf0) >> 4 | (b & 0x0f) << 4);
    b = uint8_t((b & 0xcc) >> 2 | (b & 0x33) << 2);
    return uint8_t((b & 0xaa) >> 1 | (b & 0x55) << 1);
}

}  // namespace

void SpiMaster::reset() {
    clock_.cancel(event_);
    event_ = 0;
    left_ = 0;
    ctrl_ = status_ = irq_en_ = 0;
    set_cs(0xff);
    update_irq();
}

void SpiMaster::attach(unsigned cs, std::unique_ptr<SpiSlave> slave, bool active_high) {
    if (cs >= kLines) return;
    slots_[cs].slave = std::move(slave);
    slots_[cs].active_high = active_high;
    if (slots_[cs].slave && selected(cs, cs_)) slots_[cs].slave->select(true);
}

void SpiMaster::note(uint32_t entry) {
    if (!opt_.test_port) return;
    if (log_.size() >= kLogMax) {
        lost_ = true;
        return;
    }
    log_.push_back(entry);
}

void SpiMaster::set_cs(uint32_t levels) {
    levels &= (1u << kLines) - 1;
    uint32_t changed = cs_ ^ levels;
    uint32_t before = cs_;
    cs_ = levels;
    for (unsigned j = 0; j < kLines; ++j) {
        if (!(changed & (1u << j))) continue;
        note(kLogCs | ((levels >> j) & 1) << 8 | j);
        Slot& s = slots_[j];
        if (s.slave && selected(j, before) != selected(j, levels)) s.slave->select(selected(j, levels));
    }
}

void SpiMaster::start(uint32_t count) {
    if (count == 0 || count > kBuffer) return;
    left_ = count;
    status_ &= ~kStatusDone;
    update_irq();
    uint64_t div = (ctrl_ >> 8) & 0xff;
    uint64_t ref_cycles = uint64_t(count) * 16 * (div + 1);
    event_ = clock_.schedule(clock_.now() + clock_.from_ticks(ref_cycles, kRefHz), [this] { finish(); });
}

// The bytes cross when the shift ends: every selected chip hears MOSI, and
// MISO is the wired AND of their outputs (the line floats high without one).
void SpiMaster::finish() {
    event_ = 0;
    bool lsb = ctrl_ & kCtrlLsbFirst;
    for (uint32_t i = 0; i < left_; ++i) {
        uint8_t out = lsb ? reverse_bits(tx_[i]) : tx_[i];
        uint8_t in = 0xff;
        for (unsigned j = 0; j < kLines; ++j)
            if (slots_[j].slave && selected(j, cs_)) in &= slots_[j].slave->exchange(out);
        note(kLogByte | (cs_ & 0xff) << 16 | uint32_t(in) << 8 | out);
        rx_[i] = lsb ? reverse_bits(in) : in;
    }
    left_ = 0;
    status_ |= kStatusDone;
    update_irq();
}

void SpiMaster::update_irq() {
    bool level = (status_ & kStatusDone) && (irq_en_ & 1);
    if (level != line_) {
        line_ = level;
        l1_.set_irq(kLine, level);
    }
}

uint32_t SpiMaster::read32(uint32_t off) {
    if (off >= kRegTx && off < kRegTx + kBuffer)
        return uint32_t(tx_[off - kRegTx]) | tx_[off - kRegTx + 1] << 8 | tx_[off - kRegTx + 2] << 16 |
               uint32_t(tx_[off - kRegTx + 3]) << 24;
    if (off >= kRegRx && off < kRegRx + kBuffer)
        return uint32_t(rx_[off - kRegRx]) | rx_[off - kRegRx + 1] << 8 | rx_[off - kRegRx + 2] << 16 |
               uint32_t(rx_[off - kRegRx + 3]) << 24;
    switch (off) {
    case kRegId: return kId;
    case kRegCtrl: return ctrl_;
    case kRegCs: return cs_;
    case kRegCount: return left_;
    case kRegStatus: return status_ | (busy() ? uint32_t(kStatusBusy) : 0u);
    case kRegIrqEn: return irq_en_;
    default: break;
    }
    if (opt_.test_port) {
        switch (off) {
        case kRegLogCount: return uint32_t(log_.size()) | (lost_ ? uint32_t(kLogLost) : 0u);
        case kRegLogRead: {
            if (log_.empty()) return 0;
            uint32_t e = log_.front();
            log_.pop_front();
            return e;
        }
        case kRegLogClear: return 0;
        default: break;
        }
    }
    return unknown_read(off);
}

void SpiMaster::write32(uint32_t off, uint32_t value, uint32_t mask) {
    if (off >= kRegTx && off < kRegTx + kBuffer) {
        if (busy()) return;
        for (int b = 0; b < 4; ++b)
            if (mask & (0xffu << (8 * b))) tx_[off - kRegTx + b] = uint8_t(value >> (8 * b));
        return;
    }
    if (off >= kRegRx && off < kRegRx + kBuffer) return;
    switch (off) {
    case kRegCtrl:
        if (!busy()) ctrl_ = merge(ctrl_, value, mask) & 0xff07;
        return;
    case kRegCs:
        if (!busy()) set_cs(merge(cs_, value, mask));
        return;
    case kRegCount:
        if (!busy()) start(value & mask);
        return;
    case kRegStatus:
        if (value & mask & kStatusDone) status_ &= ~kStatusDone;
        update_irq();
        return;
    case kRegIrqEn:
        irq_en_ = merge(irq_en_, value, mask) & 1;
        update_irq();
        return;
    case kRegId: return;
    default: break;
    }
    if (opt_.test_port) {
        if (off == kRegLogClear) {
            log_.clear();
            lost_ = false;
        }
        if (off == kRegLogCount || off == kRegLogRead || off == kRegLogClear) return;
    }
    unknown_write(off, value, mask);
}

}  // namespace sim
