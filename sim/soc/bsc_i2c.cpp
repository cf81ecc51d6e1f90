#include "soc/bsc_i2c.h"

#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kSpeedHz[4] = {100'000, 400'000, 1'000'000, 50'000};
constexpr uint32_t kBitsPerByte = 9;  // eight data bits and the acknowledge

}  // namespace

void BscI2c::reset() {
    done_.cancel();
    if (open_) open_->stop();
    open_ = nullptr;
    addr_ = count_ = ctl_ = status_ = 0;
    std::memset(data_, 0, sizeof data_);
    update_line();
    // The chips lose power with the board.
    bus_.reset();
}

void BscI2c::update_line() {
    bool on = (status_ & kStDone) && (ctl_ & kCtlIntEn);
    if (on != line_) l1_.set_irq(kLine[index_], on);
    line_ = on;
}

uint32_t BscI2c::read32(uint32_t off) {
    if (off >= kRegData && off < kRegData + kWindow) {
        const uint8_t* b = data_ + (off - kRegData);
        return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    }
    switch (off) {
    case kRegAddr: return addr_;
    case kRegCount: return count_;
    case kRegCtl: return ctl_;
    case kRegCmd: return 0;
    case kRegStatus: return status_;
    default: return unknown_read(off);
    }
}

void BscI2c::write32(uint32_t off, uint32_t value, uint32_t mask) {
    if (off >= kRegData && off < kRegData + kWindow) {
        uint8_t* b = data_ + (off - kRegData);
        for (int i = 0; i < 4; ++i)
            if (mask & (0xffu << (8 * i))) b[i] = uint8_t(value >> (8 * i));
        return;
    }
    switch (off) {
    case kRegAddr: addr_ = merge(addr_, value, mask) & (0x3ff | kAddrTen); break;
    case kRegCount: count_ = merge(count_, value, mask) & 0x3f; break;
    case kRegCtl: ctl_ = merge(ctl_, value, mask) & 0x31f; update_line(); break;
    case kRegCmd:
        if (value & mask & kCmdAbort) abort();
        else if ((value & mask & kCmdGo) && !(status_ & kStBusy)) go();
        break;
    case kRegStatus:
        status_ &= ~(value & mask & (kStDone | kStNack | kStArbLost));
        update_line();
        break;
    default: unknown_write(off, value, mask); break;
    }
}

// The chunk's bytes move on the wires at once; the master reports them
// done when they would have crossed at the bus's speed.
void BscI2c::go() {
    const bool read = ctl_ & kCtlRead;
    const bool ten = addr_ & kAddrTen;
    const uint32_t n = count_ > kWindow ? kWindow : count_;
    uint32_t bits = 0;
    status_ = kStBusy;
    if (!(ctl_ & kCtlNoStart)) {
        // A start (or a repeated start when a message is open) and the
        // address: two bytes for a 10-bit one.
        open_ = nullptr;
        bits += kBitsPerByte * (ten ? 2 : 1) + 1;
        I2cChip* chip = nullptr;
        switch (bus_.start(uint16_t(addr_ & 0x3ff), ten, read, chip)) {
        case I2cBus::Start::ArbitrationLost: finish(kStArbLost, bits, 0); return;
        case I2cBus::Start::Nack: finish(kStNack, bits + 1, 0); return;
        case I2cBus::Start::Ack: break;
        }
        open_ = chip;
        open_read_ = read;
    } else if (!open_ || open_read_ != read) {
        finish(kStNack, 0, 0);
        return;
    }
    uint32_t moved = 0;
    bool nack = false;
    for (uint32_t i = 0; i < n; ++i) {
        bits += kBitsPerByte;
        if (read) {
            data_[i] = open_->read(i + 1 < n || (ctl_ & kCtlMore));
        } else if (!open_->write(data_[i])) {
            nack = true;
            break;
        }
        ++moved;
    }
    int64_t hold = (ctl_ & kCtlNoStart) ? 0 : open_->hold_us();
    status_ |= moved << 8;
    finish(nack ? uint32_t(kStNack) : 0u, bits, hold);
}

// A NACK or lost arbitration ends the message (with a stop for a NACK);
// otherwise a stop follows unless the message goes on.
void BscI2c::finish(uint32_t status, uint32_t bits, int64_t hold_us) {
    const bool ends = status || !(ctl_ & (kCtlNoStop | kCtlMore));
    if (ends && open_) {
        if (!(status & kStArbLost)) open_->stop();
        open_ = nullptr;
    }
    if (ends) bits += 1;
    if (hold_us < 0) {
        // The clock stays low: the master waits for ever (until ABORT).
        status_ |= status;
        return;
    }
    cycles_t when = clock_.now() + clock_.from_ticks(bits, kSpeedHz[(ctl_ >> 8) & 3]) +
                    clock_.from_ticks(uint64_t(hold_us), 1'000'000);
    done_.arm(when, [this, status] {
        status_ = (status_ & ~kStBusy) | status | kStDone;
        update_line();
    });
}

void BscI2c::abort() {
    done_.cancel();
    if (open_) open_->stop();
    open_ = nullptr;
    status_ = 0;
    std::memset(data_, 0, sizeof data_);
    update_line();
}

}  // namespace sim
