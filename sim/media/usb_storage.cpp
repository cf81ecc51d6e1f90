/*
 * Emulates a Bulk-Only disk as a state machine driven by the host's packets. In the Command phase
 * a wrapper on bulk OUT goes to command(), which runs the SCSI decoder at once and compares the
 * bytes the command yields or wants with the length and direction the host announced. That leads
 * to DataIn, DataOut or straight to Status, and reading the status wrapper returns to Command.
 * data_ carries the data stage in both directions, so scsi() clears it first. A malformed wrapper
 * parks the machine in NeedReset until a bus reset, the class reset or a new configuration calls
 * reset_transport().
 */
#include "media/usb_storage.h"
#include "media/usb_ids.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

constexpr uint32_t kCbwSignature = 0x43425355, kCswSignature = 0x53425355;
constexpr size_t kCbwLength = 31, kCswLength = 13;
enum : uint8_t { kStatusGood = 0, kStatusFailed = 1, kStatusPhase = 2 };
enum : uint8_t { kGetMaxLun = 0xFE, kBulkReset = 0xFF };
// Sense keys and additional sense codes.
enum : uint8_t { kMediumError = 3, kIllegalRequest = 5, kDataProtect = 7 };
enum : uint8_t { kAscInvalidOpcode = 0x20, kAscLbaRange = 0x21, kAscInvalidField = 0x24, kAscWriteProtected = 0x27,
                 kAscUnrecoveredRead = 0x11, kAscWriteFault = 0x03 };

// The top byte is widened before the shift because 0x80 or more moved up 24 bits would not fit a
// signed int.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
void put_le32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}

}  // namespace

// The base class is initialised first and so reads opt before the move empties it; full_ can read
// opt_ because opt_ is declared ahead of it.
UsbStorage::UsbStorage(BlockImage& image, Options opt)
    : UsbFunction(opt.full_speed ? UsbSpeed::Full : UsbSpeed::High), image_(image), opt_(std::move(opt)),
      full_(opt_.full_speed) {}

void UsbStorage::bus_reset() {
    UsbFunction::bus_reset();
    reset_transport();
}

// Starts the phase and the data stage over, but leaves endpoint halts, sense data and a pending
// injected fault as they are.
void UsbStorage::reset_transport() {
    phase_ = Phase::Command;
    data_.clear();
    pos_ = 0;
    zlp_ = false;
}

// The ids sit low byte first at offsets 8 to 11, where UsbSierraStorage overwrites them, so the
// layout must keep those positions.
std::vector<uint8_t> UsbStorage::device_descriptor() const {
    // USB 2.0, class in the interface, ep0 64 bytes, release 1.00, three
    // strings, one configuration.
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, uint8_t(kUsbVendor), uint8_t(kUsbVendor >> 8),
            uint8_t(kUsbProductDisk), uint8_t(kUsbProductDisk >> 8), 0x00, 0x01, 1, 2, 3, 1};
}

std::vector<uint8_t> UsbStorage::config_descriptor() const {
    const uint8_t lo = uint8_t(mps()), hi = uint8_t(mps() >> 8);
    // The total length 32 is 9 + 9 + 7 + 7, written by hand; another descriptor here means
    // changing it.
    return {9, 2, 32, 0, 1, 1, 0, 0x80, 50,      // bus powered, 100 mA
            9, 4, 0, 0, 2, 0x08, 0x06, 0x50, 0,  // SCSI transparent, Bulk-Only
            7, 5, 0x80 | kIn, 2, lo, hi, 0,
            7, 5, kOut, 2, lo, hi, 0};
}

std::vector<uint8_t> UsbStorage::string_descriptor(uint8_t index) const {
    switch (index) {
    case 1: return ascii_string("Ulvek");
    case 2: return ascii_string("Simulated USB Disk");
    case 3: return ascii_string("0123456789AB");
    default: return UsbFunction::string_descriptor(index);
    }
}

std::vector<uint8_t> UsbStorage::other_descriptor(const Request& r) const {
    if ((r.value >> 8) == 6 && !full_) {  // device qualifier: the full-speed side
        return {10, 6, 0x00, 0x02, 0, 0, 0, 64, 1, 0};
    }
    return {};
}

bool UsbStorage::class_request(const Request& r, std::vector<uint8_t>& data) {
    if (r.type == 0xA1 && r.request == kGetMaxLun && r.value == 0 && r.length == 1) {
        // A highest unit number of 0 means one unit, which is why command() rejects a wrapper with
        // any other unit number.
        data = {0};
        return true;
    }
    if (r.type == 0x21 && r.request == kBulkReset && r.value == 0 && r.length == 0) {
        reset_transport();
        return true;
    }
    return false;
}

// Also fails the command: status_ travels in the status wrapper, while the key and codes wait for
// a REQUEST SENSE.
void UsbStorage::sense(uint8_t key, uint8_t asc, uint8_t ascq) {
    key_ = key;
    asc_ = asc;
    ascq_ = ascq;
    status_ = kStatusFailed;
}

// Decodes address and count by opcode; on false the sense is already set. The address is compared
// first so that the subtraction cannot wrap: with 1000 sectors, address 990 and count 20 fail
// because only 10 are left. The size cap also keeps count times the sector size within the 32 bits
// of out_len.
bool UsbStorage::rw_range(const uint8_t* cdb, uint64_t& lba, uint32_t& count) {
    switch (cdb[0]) {
    case 0x08: case 0x0A:
        // The short form has a 21-bit address, and a count of 0 stands for 256 blocks; in the
        // longer forms 0 moves nothing.
        lba = (cdb[1] & 0x1F) << 16 | cdb[2] << 8 | cdb[3];
        count = cdb[4] ? cdb[4] : 256;
        break;
    case 0x28: case 0x2A: case 0x2F:
        lba = be32(cdb + 2);
        count = cdb[7] << 8 | cdb[8];
        break;
    case 0xA8: case 0xAA:
        lba = be32(cdb + 2);
        count = be32(cdb + 6);
        break;
    default:  // 16-byte forms
        lba = be64(cdb + 2);
        count = be32(cdb + 10);
        break;
    }
    // A command larger than the transport can carry is refused too.
    if (lba > image_.sectors() || count > image_.sectors() - lba || count > (1u << 22) / BlockImage::kSector * 32) {
        sense(kIllegalRequest, kAscLbaRange);
        return false;
    }
    return true;
}

void UsbStorage::scsi(const uint8_t* cdb, uint32_t& out_len) {
    out_len = 0;
    data_.clear();
    status_ = kStatusGood;
    // Sense data lasts until the next command. REQUEST SENSE is exempt because it must copy the
    // values before clearing them itself.
    if (cdb[0] != 0x03) key_ = asc_ = ascq_ = 0;
    const bool ro = image_.read_only();
    switch (cdb[0]) {
    case 0x00: case 0x1B: case 0x1E: case 0x2F:  // TEST UNIT READY, START STOP, PREVENT ALLOW, VERIFY
        return;
    case 0x35: case 0x91:  // SYNCHRONIZE CACHE
        if (!image_.flush()) sense(kMediumError, kAscWriteFault);
        return;
    case 0x03:  // REQUEST SENSE, fixed format
        data_.assign(18, 0);
        data_[0] = 0x70;
        data_[2] = key_;
        data_[7] = 10;
        data_[12] = asc_;
        data_[13] = ascq_;
        key_ = asc_ = ascq_ = 0;
        // Replies are cut to the allocation length in the command; a length of 0 leaves no data
        // stage at all.
        data_.resize(std::min<size_t>(data_.size(), cdb[4]));
        return;
    case 0x12: {  // INQUIRY
        if (cdb[1] & 1) return sense(kIllegalRequest, kAscInvalidField);
        static const char id[] = "Ulvek   USB Disk        1.00";
        data_.assign(36, 0);
        data_[1] = 0x80;  // removable
        data_[2] = 0x04;  // SPC-2
        data_[3] = 0x02;
        // Counts the bytes after this one, 36 - 5 = 31. The id text fills bytes 8 to 35 as
        // space-padded fields of 8, 16 and 4 characters.
        data_[4] = 31;
        std::memcpy(&data_[8], id, 28);
        data_.resize(std::min<size_t>(data_.size(), cdb[3] << 8 | cdb[4]));
        return;
    }
    case 0x1A: case 0x5A: {  // MODE SENSE (6), (10): the caching page, write-through
        uint8_t page = cdb[2] & 0x3F;
        if (page != 0x3F && page != 0x08) return sense(kIllegalRequest, kAscInvalidField);
        bool ten = cdb[0] == 0x5A;
        size_t hdr = ten ? 8 : 4;
        data_.assign(hdr + 20, 0);
        data_[hdr] = 0x08;
        data_[hdr + 1] = 0x12;
        // The length field leaves itself out: 28 - 2 = 26 in the long form, 24 - 1 = 23 in the
        // short one. It is set before the cut below, so the host learns the full size even from a
        // truncated reply.
        if (ten) {
            data_[1] = uint8_t(data_.size() - 2);
            data_[3] = ro ? 0x80 : 0;
        } else {
            data_[0] = uint8_t(data_.size() - 1);
            data_[2] = ro ? 0x80 : 0;
        }
        size_t alloc = ten ? (cdb[7] << 8 | cdb[8]) : cdb[4];
        data_.resize(std::min(data_.size(), alloc));
        return;
    }
    case 0x25: {  // READ CAPACITY (10)
        data_.assign(8, 0);
        uint64_t last = image_.sectors() - 1;
        // A last address beyond 32 bits is reported as all ones, the cue for the host to ask again
        // with the 16-byte command.
        put_be32(&data_[0], last > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(last));
        put_be32(&data_[4], BlockImage::kSector);
        return;
    }
    case 0x9E: {  // SERVICE ACTION IN: READ CAPACITY (16)
        if ((cdb[1] & 0x1F) != 0x10) return sense(kIllegalRequest, kAscInvalidOpcode);
        data_.assign(32, 0);
        uint64_t last = image_.sectors() - 1;
        put_be32(&data_[0], uint32_t(last >> 32));
        put_be32(&data_[4], uint32_t(last));
        put_be32(&data_[8], BlockImage::kSector);
        data_.resize(std::min<size_t>(data_.size(), be32(cdb + 10)));
        return;
    }
    case 0x08: case 0x28: case 0xA8: case 0x88: {  // READ
        uint64_t lba;
        uint32_t count;
        if (!rw_range(cdb, lba, count)) return;
        data_.resize(size_t(count) * BlockImage::kSector);
        if (!image_.read(lba, count, data_.data())) {
            // With the buffer empty, command() takes the path without a data stage: the waiting
            // host gets a stall, then a failed status with the full residue.
            data_.clear();
            sense(kMediumError, kAscUnrecoveredRead);
        }
        return;
    }
    case 0x0A: case 0x2A: case 0xAA: case 0x8A: {  // WRITE: the data stage comes first
        // Refusing before out_len is set makes command() stall the OUT pipe instead of collecting
        // data that cannot be written.
        if (ro) return sense(kDataProtect, kAscWriteProtected);
        uint64_t lba;
        uint32_t count;
        if (!rw_range(cdb, lba, count)) return;
        out_len = count * BlockImage::kSector;
        return;
    }
    default:
        return sense(kIllegalRequest, kAscInvalidOpcode);
    }
}

// Second half of a WRITE, run once the data stage is complete. It decodes the range again from the
// saved command, and data_ must already hold count whole sectors.
void UsbStorage::scsi_write(const uint8_t* cdb) {
    uint64_t lba;
    uint32_t count;
    status_ = kStatusGood;
    if (rw_range(cdb, lba, count) && !image_.write(lba, count, data_.data())) sense(kMediumError, kAscWriteFault);
}

// Fills the status wrapper and enters Status. An injected fault affects this one wrapper; with
// StallCsw the wrapper and phase are kept, so the host can still read it after clearing the halt.
void UsbStorage::finish_status(uint32_t residue, uint8_t status) {
    put_le32(csw_, kCswSignature);
    put_le32(csw_ + 4, fault_ == Fault::BadTag ? tag_ + 1 : tag_);
    put_le32(csw_ + 8, residue);
    csw_[12] = fault_ == Fault::PhaseError ? uint8_t(kStatusPhase) : status;
    if (fault_ == Fault::StallCsw) set_halt(0x80 | kIn, true);
    fault_ = Fault::None;
    phase_ = Phase::Status;
}

void UsbStorage::command(const uint8_t* cbw) {
    uint8_t cb_len = cbw[14] & 0x1F;
    if (le32(cbw) != kCbwSignature || (cbw[13] & 0x0F) != 0 || cb_len < 1 || cb_len > 16) {
        // Not a valid wrapper: both pipes stall until the class reset.
        phase_ = Phase::NeedReset;
        set_halt(0x80 | kIn, true);
        set_halt(kOut, true);
        return;
    }
    // Counted after validation, so malformed wrappers do not advance the unplug trigger. The
    // unplug exit below queues neither data nor status.
    ++commands_;
    if (opt_.unplug_at_command && commands_ == opt_.unplug_at_command) {
        if (opt_.on_unplug) opt_.on_unplug(*this);
        return;
    }
    tag_ = le32(cbw + 4);
    host_len_ = le32(cbw + 8);
    host_in_ = cbw[12] & 0x80;
    // scsi() reads as far as byte 13 whatever length the wrapper gave, so a short command must not
    // see bytes of the previous one.
    std::memset(cdb_, 0, sizeof cdb_);
    std::memcpy(cdb_, cbw + 15, cb_len);
    uint32_t want = 0;
    scsi(cdb_, want);
    pos_ = 0;
    zlp_ = false;
    const uint32_t dev_in = uint32_t(data_.size());
    if (dev_in) {
        if (!host_len_ || !host_in_) {
            if (host_len_) set_halt(kOut, true);
            return finish_status(host_len_, kStatusPhase);
        }
        // For example, 36 bytes for a host that announced 20: 20 are sent, the residue is 0 and
        // the status is a phase error.
        if (dev_in > host_len_) {  // the device would send more than asked
            data_.resize(host_len_);
            status_ = kStatusPhase;
        }
        // 512 bytes at high speed for a host expecting 1024 fill a whole packet, so an empty
        // packet must mark the end. 36 bytes end in a short packet and need none.
        zlp_ = data_.size() < host_len_ && data_.size() % mps() == 0;
        phase_ = Phase::DataIn;
        return;
    }
    if (want) {
        if (!host_len_ || host_in_ || want > host_len_) {
            if (host_len_) set_halt(host_in_ ? uint8_t(0x80 | kIn) : uint8_t(kOut), true);
            return finish_status(host_len_, kStatusPhase);
        }
        want_ = want;
        phase_ = Phase::DataOut;
        return;
    }
    // No data stage from the device: a host that expects one is stalled.
    if (host_len_) set_halt(host_in_ ? uint8_t(0x80 | kIn) : uint8_t(kOut), true);
    finish_status(host_len_, status_);
}

UsbReply UsbStorage::data_out(uint8_t ep, const uint8_t* data, size_t len) {
    if (ep != kOut) return UsbReply::Stall;
    switch (phase_) {
    case Phase::Command:
        if (len != kCbwLength) {
            phase_ = Phase::NeedReset;
            set_halt(0x80 | kIn, true);
            set_halt(kOut, true);
            return UsbReply::Stall;
        }
        command(data);
        return UsbReply::Ack;
    case Phase::DataOut:
        // Collects all the host announced, even beyond what the command wants. With 1024 announced
        // and 512 wanted, 512 are written and the residue is 512.
        data_.insert(data_.end(), data, data + std::min<size_t>(len, host_len_ - data_.size()));
        if (data_.size() >= host_len_) {
            data_.resize(want_);
            scsi_write(cdb_);
            finish_status(host_len_ - want_, status_);
        }
        return UsbReply::Ack;
    case Phase::NeedReset:
        return UsbReply::Stall;
    default:
        // OUT packets during the IN data or status stage are put off, not refused, so the host can
        // try again.
        return UsbReply::Nak;
    }
}

UsbReply UsbStorage::data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) {
    len = 0;
    if (ep != kIn) return UsbReply::Stall;
    switch (phase_) {
    case Phase::DataIn: {
        size_t n = std::min<size_t>({max, size_t(mps()), data_.size() - pos_});
        if (n == 0 && !zlp_) break;
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        len = n;
        if (n == 0) zlp_ = false;
        // The status wrapper is prepared together with the last data packet, or with the empty one
        // if that is due, so the next IN finds it ready.
        if (pos_ == data_.size() && !zlp_)
            finish_status(host_len_ - uint32_t(data_.size()), status_);
        return UsbReply::Ack;
    }
    case Phase::Status:
        break;
    case Phase::NeedReset:
        return UsbReply::Stall;
    default:
        return UsbReply::Nak;
    }
    if (phase_ != Phase::Status) return UsbReply::Nak;
    size_t n = std::min(max, kCswLength);
    std::memcpy(buf, csw_, n);
    len = kCswLength;  // more than the host asked for is babble
    phase_ = Phase::Command;
    return UsbReply::Ack;
}

}  // namespace sim
