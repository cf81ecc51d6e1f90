#include "soc/sff_ide.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

enum : uint32_t {
    kRegData = 0x00, kRegError = 0x01, kRegNsect = 0x02, kRegLbal = 0x03, kRegLbam = 0x04, kRegLbah = 0x05,
    kRegDevice = 0x06, kRegStatus = 0x07, kRegCtl = 0x08, kRegBmCmd = 0x10, kRegBmStatus = 0x12, kRegPrd = 0x14,
    kRegId = 0x20, kRegFault = 0x24, kRegSpurious = 0x28, kRegInstant = 0x2c, kRegCommands = 0x30,
    kRegLastCommand = 0x34,
};
enum : uint8_t { kCtlNien = 0x02, kCtlSrst = 0x04, kCtlHob = 0x80 };
enum : uint8_t { kBmStart = 0x01, kBmToMemory = 0x08 };
enum : uint8_t { kBmActive = 0x01, kBmError = 0x02, kBmIntr = 0x04, kBmCapable = 0x20 };
// ATAPI interrupt reason (sector count): command/data and direction.
enum : uint8_t { kIrCod = 0x01, kIrIo = 0x02 };
constexpr uint32_t kSector = 512;
constexpr uint32_t kPacketBytes = 12;
constexpr uint8_t kDevice1 = 0x10;

bool is_multiple(uint8_t c) {
    return c == kCmdReadMultiple || c == kCmdWriteMultiple || c == kCmdReadMultipleExt || c == kCmdWriteMultipleExt ||
           c == 0xce;
}

}  // namespace

void SffIde::reset() {
    if (event_) clock_.cancel(event_);
    event_ = 0;
    for (auto* r : {feature_, nsect_, lbal_, lbam_, lbah_}) r[0] = r[1] = 0;
    device_ = error_ = 0;
    status_ = dev_ ? kAtaDrdy : 0;
    devctl_ = 0x08;
    intrq_ = false;
    bm_cmd_ = bm_status_ = 0;
    prd_ = 0;
    phase_ = Phase::Idle;
    multiple_ = 16;
    fault_ = armed_ = kFaultNone;
    stuck_ = instant_ = false;
    commands_ = 0;
    update_line();
}

void SffIde::after(uint64_t us, Clock::Callback cb) {
    if (event_) clock_.cancel(event_);
    uint64_t when = clock_.now() + (instant_ ? 0 : clock_.from_ticks(us, 1'000'000));
    event_ = clock_.schedule(when, [this, cb = std::move(cb)] {
        event_ = 0;
        cb();
    });
}

void SffIde::update_line() {
    bool on = intrq_ && !(devctl_ & kCtlNien);
    if (on != line_) {
        line_ = on;
        l1_.set_irq(kLine, on);
    }
}

void SffIde::raise() {
    intrq_ = true;
    bm_status_ |= kBmIntr;
    update_line();
}

uint8_t SffIde::status_read(bool ack) {
    // No device 1: nothing drives the bus for it.
    if (!dev_ || (device_ & kDevice1)) return 0;
    if (ack && intrq_) {
        intrq_ = false;
        update_line();
    }
    return stuck_ ? uint8_t(status_ | kAtaBsy) : status_;
}

uint32_t SffIde::read(uint32_t off, int size) {
    bool hob = devctl_ & kCtlHob;
    switch (off) {
    case kRegData: return data_read(size);
    case kRegError: return hob ? feature_[1] : error_;
    case kRegNsect: return nsect_[hob];
    case kRegLbal: return lbal_[hob];
    case kRegLbam: return lbam_[hob];
    case kRegLbah: return lbah_[hob];
    case kRegDevice: return device_;
    case kRegStatus: return status_read(true);
    case kRegCtl: return status_read(false);
    case kRegBmCmd: return bm_cmd_;
    case kRegBmStatus: return bm_status_ | kBmCapable;
    case kRegPrd: return prd_;
    case kRegId: return kId;
    case kRegFault: return fault_;
    case kRegInstant: return instant_;
    case kRegCommands: return commands_;
    case kRegLastCommand: return last_command_;
    default: return 0;
    }
}

void SffIde::write(uint32_t off, uint32_t value, int size) {
    uint8_t v = uint8_t(value);
    auto push = [&](uint8_t* r) {
        r[1] = r[0];
        r[0] = v;
        devctl_ &= ~kCtlHob;
    };
    switch (off) {
    case kRegData: data_write(value, size); break;
    case kRegError: push(feature_); break;
    case kRegNsect: push(nsect_); break;
    case kRegLbal: push(lbal_); break;
    case kRegLbam: push(lbam_); break;
    case kRegLbah: push(lbah_); break;
    case kRegDevice: device_ = v; break;
    case kRegStatus: command(v); break;
    case kRegCtl: set_devctl(v); break;
    case kRegBmCmd: {
        bool was = bm_cmd_ & kBmStart;
        bm_cmd_ = v & (kBmStart | kBmToMemory);
        if (!(v & kBmStart)) {
            bm_status_ &= ~kBmActive;
        } else if (!was) {
            bm_status_ |= kBmActive;
            if (phase_ == Phase::DmaWait) after(plan_.busy_us, [this] { run_dma(); });
        }
        break;
    }
    case kRegBmStatus: bm_status_ &= ~(v & (kBmError | kBmIntr)); break;
    case kRegPrd: prd_ = value & ~3u; break;
    case kRegFault:
        if (value == kFaultNone) stuck_ = false;
        fault_ = value;
        armed_ = value;
        break;
    case kRegSpurious:
        if (value & 1) raise();
        break;
    case kRegInstant: instant_ = value & 1; break;
    default: break;
    }
}

void SffIde::set_devctl(uint8_t v) {
    bool srst_was = devctl_ & kCtlSrst;
    devctl_ = v;
    if ((v & kCtlSrst) && !srst_was) {
        // Reset asserted: whatever ran is gone.
        if (event_) clock_.cancel(event_);
        event_ = 0;
        phase_ = Phase::Busy;
        status_ = kAtaBsy;
        intrq_ = false;
        bm_status_ &= ~kBmActive;
    } else if (!(v & kCtlSrst) && srst_was) {
        after(kResetUs, [this] { signature(); });
    }
    update_line();
}

void SffIde::signature() {
    phase_ = Phase::Idle;
    if (!dev_) {
        status_ = 0;
        return;
    }
    dev_->reset();
    AtaRegs sig = dev_->signature();
    nsect_[0] = uint8_t(sig.count);
    lbal_[0] = uint8_t(sig.lba);
    lbam_[0] = uint8_t(sig.lba >> 8);
    lbah_[0] = uint8_t(sig.lba >> 16);
    device_ = 0;
    error_ = 0x01;  // diagnostics passed
    status_ = sig.command;
    multiple_ = 16;
}

void SffIde::command(uint8_t code) {
    if (!dev_ || (device_ & kDevice1)) return;
    if (status_ & (kAtaBsy | kAtaDrq)) return;  // a busy device takes no command
    commands_++;
    last_command_ = code;
    devctl_ &= ~kCtlHob;
    error_ = 0;
    intrq_ = false;
    update_line();
    cmd_ = AtaRegs{};
    cmd_.command = code;
    cmd_.feature = feature_[0];
    cmd_.feature16 = uint16_t(feature_[0] | feature_[1] << 8);
    cmd_.lba = uint64_t(lbal_[0]) | uint64_t(lbam_[0]) << 8 | uint64_t(lbah_[0]) << 16 | uint64_t(lbal_[1]) << 24 |
               uint64_t(lbam_[1]) << 32 | uint64_t(lbah_[1]) << 40;
    cmd_.device = device_;
    cmd_.count = uint16_t(nsect_[0] | nsect_[1] << 8);
    cmd_.control = devctl_;
    fault_ = armed_;
    armed_ = kFaultNone;
    status_ = kAtaBsy | kAtaDrdy;
    phase_ = Phase::Busy;
    if (fault_ == kFaultStuckBusy) stuck_ = true;
    if (fault_ == kFaultBusyIrq) after(kBlockUs, [this] { raise(); });
    if (fault_ == kFaultSwallow || fault_ == kFaultBusyIrq || stuck_ || dev_->asleep()) return;
    if (packet_cmd()) {
        // The packet is wanted at once, without an interrupt.
        pos_ = 0;
        nsect_[0] = kIrCod;
        phase_ = Phase::Packet;
        status_ = kAtaDrdy | kAtaDrq;
        return;
    }
    start(dev_->plan(cmd_, nullptr));
}

void SffIde::start(const AtaPlan& plan) {
    plan_ = plan;
    data_.assign(plan.bytes, 0);
    pos_ = block_end_ = 0;
    switch (plan.proto) {
    case AtaProto::PioOut:
    case AtaProto::PacketOut:
        if (packet_cmd() && (cmd_.feature & 1)) return wait_dma();
        phase_ = Phase::DataOut;
        want_out(plan.proto == AtaProto::PacketOut);
        return;
    case AtaProto::DmaIn:
    case AtaProto::DmaOut:
        return wait_dma();
    case AtaProto::PioIn:
    case AtaProto::PacketIn:
        if (packet_cmd() && (cmd_.feature & 1)) return wait_dma();
        after(plan.busy_us, [this] {
            dev_->execute(cmd_, packet_, plan_, data_, out_);
            if (out_.command & (kAtaErr | kAtaDf)) return finish(out_);
            offer_in();
        });
        return;
    default:
        after(plan.busy_us, [this] {
            dev_->execute(cmd_, packet_, plan_, data_, out_);
            if (out_.command & kAtaErr) {
                // A failed packet command is answered as such.
            } else if (cmd_.command == kCmdSetMultiple && cmd_.count) {
                multiple_ = cmd_.count & 0xff;
            }
            finish(out_);
        });
        return;
    }
}

// A DMA command waits for the engine's start bit.
void SffIde::wait_dma() {
    phase_ = Phase::DmaWait;
    if (bm_cmd_ & kBmStart) after(plan_.busy_us, [this] { run_dma(); });
}

// Where the next DRQ block ends: a packet command's piece within its byte
// count limit (said in LBA mid/high with the interrupt reason), else one
// sector or the multiple count.
void SffIde::next_block(uint8_t ireason) {
    size_t left = data_.size() - pos_;
    if (packet_cmd()) {
        uint32_t limit = uint32_t(cmd_.lba >> 8) & 0xfffe;
        if (!limit) limit = 0xfffe;
        size_t n = std::min<size_t>(left, limit);
        nsect_[0] = ireason;
        lbam_[0] = uint8_t(n);
        lbah_[0] = uint8_t(n >> 8);
        block_end_ = pos_ + n;
    } else {
        size_t blk = is_multiple(cmd_.command) ? size_t(multiple_) * kSector : kSector;
        block_end_ = pos_ + std::min(left, blk);
    }
}

// The next DRQ block of a read, announced by an interrupt.
void SffIde::offer_in() {
    next_block(kIrIo);
    phase_ = Phase::DataIn;
    status_ = kAtaDrdy | kAtaDrq;
    if (fault_ == kFaultNoDrq) {
        // It says it is done but has moved nothing.
        phase_ = Phase::Idle;
        status_ = kAtaDrdy;
    } else if (fault_ == kFaultDrqErr) {
        status_ = kAtaDrdy | kAtaDrq | kAtaErr;
        error_ = kAtaAbrt;
    } else if (fault_ == kFaultStatus7F) {
        status_ = 0x7f;
        error_ = kAtaAbrt;
    }
    raise();
}

// The next block of a write: the first without an interrupt (ATA).
void SffIde::want_out(bool irq) {
    next_block(0);
    status_ = kAtaDrdy | kAtaDrq;
    if (irq) raise();
}

uint32_t SffIde::data_read(int size) {
    if (!dev_ || (device_ & kDevice1)) return size == 4 ? 0xffffffffu : 0xffffu;
    if (phase_ != Phase::DataIn) return 0;
    uint32_t v = 0;
    for (int i = 0; i < size; ++i)
        if (pos_ < block_end_) v |= uint32_t(data_[pos_++]) << (8 * i);
    if (pos_ >= block_end_) block_done();
    return v;
}

void SffIde::data_write(uint32_t value, int size) {
    if (!dev_ || (device_ & kDevice1)) return;
    if (phase_ == Phase::Packet) {
        for (int i = 0; i < size && pos_ < kPacketBytes; ++i) packet_[pos_++] = uint8_t(value >> (8 * i));
        if (pos_ >= kPacketBytes) packet_done();
        return;
    }
    if (phase_ != Phase::DataOut) return;
    for (int i = 0; i < size; ++i)
        if (pos_ < block_end_) data_[pos_++] = uint8_t(value >> (8 * i));
    if (pos_ >= block_end_) block_done();
}

void SffIde::packet_done() {
    phase_ = Phase::Busy;
    status_ = kAtaBsy | kAtaDrdy;
    start(dev_->plan(cmd_, packet_));
}

void SffIde::block_done() {
    bool in = phase_ == Phase::DataIn;
    if (in && (fault_ == kFaultDrqErr || fault_ == kFaultStatus7F)) {
        // The block went, but the device stays in its error with DRQ.
        data_.clear();
        pos_ = block_end_ = 0;
        return;
    }
    phase_ = Phase::Busy;
    status_ = kAtaBsy | kAtaDrdy;
    if (pos_ < data_.size()) {
        after(kBlockUs, [this, in] {
            phase_ = in ? Phase::DataIn : Phase::DataOut;
            if (in) offer_in();
            else want_out(true);
        });
        return;
    }
    if (in) {
        // The last block read: the status follows without an interrupt,
        // except that a packet command ends in its status phase.
        if (packet_cmd()) return finish(out_);
        phase_ = Phase::Idle;
        status_ = out_.command & ~(kAtaBsy | kAtaDrq);
        error_ = out_.feature;
        return;
    }
    after(plan_.busy_us, [this] {
        dev_->execute(cmd_, packet_, plan_, data_, out_);
        finish(out_);
    });
}

bool SffIde::dma_move(bool to_memory) {
    size_t done = 0;
    for (uint32_t entry = prd_; done < data_.size(); entry += 8) {
        uint32_t e[2];
        if (!mem_.dma_read(entry, e, sizeof e)) return false;
        uint32_t len = e[1] & 0xffff;
        if (!len) len = 0x10000;
        size_t n = std::min<size_t>(len, data_.size() - done);
        bool ok = to_memory ? mem_.dma_write(e[0], data_.data() + done, n) : mem_.dma_read(e[0], data_.data() + done, n);
        if (!ok) return false;
        done += n;
        if (e[1] & 0x80000000u) break;
    }
    return done == data_.size();
}

void SffIde::run_dma() {
    if (phase_ != Phase::DmaWait) return;
    bool in = ata_proto_in(plan_.proto);
    bool ok = true;
    if (in) {
        dev_->execute(cmd_, packet_, plan_, data_, out_);
        if (!(out_.command & kAtaErr)) ok = dma_move(true);
    } else {
        ok = dma_move(false);
        if (ok) dev_->execute(cmd_, packet_, plan_, data_, out_);
    }
    bm_status_ &= ~kBmActive;
    if (!ok) {
        bm_status_ |= kBmError;
        out_ = AtaRegs{};
        out_.command = kAtaDrdy | kAtaErr;
        out_.feature = kAtaAbrt;
    }
    if (fault_ == kFaultBusyAfterDma) {
        // It interrupts but claims to be busy still, until reset.
        phase_ = Phase::Busy;
        status_ = kAtaBsy | kAtaDrdy;
        raise();
        return;
    }
    finish(out_);
}

void SffIde::finish(const AtaRegs& out) {
    phase_ = Phase::Idle;
    status_ = out.command & ~(kAtaBsy | kAtaDrq);
    error_ = out.feature;
    if (packet_cmd()) {
        nsect_[0] = kIrCod | kIrIo;
    } else {
        // The device's answer stands in the registers, as a register FIS
        // would carry it: a count or address it returns (power mode,
        // SMART status, native max), or where an error struck.
        nsect_[0] = uint8_t(out.count);
        nsect_[1] = uint8_t(out.count >> 8);
        lbal_[0] = uint8_t(out.lba);
        lbam_[0] = uint8_t(out.lba >> 8);
        lbah_[0] = uint8_t(out.lba >> 16);
        lbal_[1] = uint8_t(out.lba >> 24);
        lbam_[1] = uint8_t(out.lba >> 32);
        lbah_[1] = uint8_t(out.lba >> 40);
        // A 28-bit address keeps its top four bits in the device register.
        if (out.device) device_ = uint8_t((device_ & 0xf0) | (out.device & 0x0f));
    }
    raise();
}

}  // namespace sim
