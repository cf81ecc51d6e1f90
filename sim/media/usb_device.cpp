/*
 * Runs the control pipe of a USB function as a small state machine and guards its other endpoints.
 * A SETUP packet that reads, or that carries no data, is executed at once; one with an OUT data
 * stage waits until the announced bytes have been gathered. The handlers for IN and OUT then carry
 * the answer and the status stage, or stall when the request was refused. Standard requests are
 * answered from descriptors and hooks that the derived device supplies. Other endpoints reach that
 * device only while it is configured, the endpoint is in its configuration descriptor and no halt
 * is set.
 */
#include "media/usb_device.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

enum : uint8_t {
    kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kSetAddress = 5, kGetDescriptor = 6,
    kGetConfiguration = 8, kSetConfiguration = 9, kGetInterface = 10, kSetInterface = 11,
};
enum : uint8_t { kDescDevice = 1, kDescConfig = 2, kDescString = 3, kDescEndpoint = 5 };
enum : uint8_t { kToDevice = 0, kToInterface = 1, kToEndpoint = 2 };
constexpr uint16_t kEndpointHalt = 0, kDeviceRemoteWakeup = 1, kTestMode = 2;

}  // namespace

void UsbFunction::bus_reset() {
    address_ = pending_address_ = 0;
    address_pending_ = false;
    // The hook runs before config_ is cleared, and only if a configuration was active.
    if (config_) configured(0);
    config_ = alt_ = 0;
    remote_wake_ = false;
    std::fill(std::begin(halt_), std::end(halt_), false);
    stage_ = Stage::Idle;
    ctl_.clear();
}

std::vector<uint8_t> UsbFunction::ascii_string(const char* s) {
    // The length counts the two header bytes and two bytes per character: "BT0" gives 8. It must
    // fit one byte, so a string can have at most 126 characters.
    std::vector<uint8_t> d{uint8_t(2 + 2 * std::strlen(s)), kDescString};
    for (; *s; ++s) put16(d, uint8_t(*s));
    return d;
}

std::vector<uint8_t> UsbFunction::string_descriptor(uint8_t index) const {
    if (index == 0) return {4, kDescString, 0x09, 0x04};  // English (US)
    return {};
}

uint16_t UsbFunction::max_packet0() const {
    std::vector<uint8_t> d = device_descriptor();
    return d.size() > 7 ? d[7] : 8;
}

bool UsbFunction::endpoint_exists(uint8_t ep_addr) const {
    std::vector<uint8_t> c = config_descriptor();
    // Steps from descriptor to descriptor by each one's length byte; a length below 2 ends the
    // walk, as a zero would otherwise loop forever.
    for (size_t i = 0; i + 1 < c.size() && c[i] >= 2; i += c[i])
        if (c[i + 1] == kDescEndpoint && i + 2 < c.size() && c[i + 2] == ep_addr) return true;
    return false;
}

bool UsbFunction::standard_request(const Request& r, std::vector<uint8_t>& data) {
    const uint8_t to = r.type & 0x1F;
    switch (r.request) {
    case kGetStatus:
        if (to == kToEndpoint) {
            uint8_t ep = uint8_t(r.index);
            // Endpoint 0 has no endpoint descriptor, so it skips the lookup.
            if ((ep & 0x0F) && !endpoint_exists(ep)) return false;
            data = {uint8_t(halted(ep) ? 1 : 0), 0};
        } else {
            uint8_t bits = to == kToDevice ? uint8_t((self_powered_ ? 1 : 0) | (remote_wake_ ? 2 : 0)) : 0;
            data = {bits, 0};
        }
        return true;
    case kClearFeature:
    case kSetFeature:
        if (to == kToEndpoint && r.value == kEndpointHalt) {
            uint8_t ep = uint8_t(r.index);
            if ((ep & 0x0F) && !endpoint_exists(ep)) return false;
            bool set = r.request == kSetFeature;
            set_halt(ep, set);
            if (!set) halt_cleared(ep);
            return true;
        }
        if (to != kToDevice) return false;
        if (r.value == kDeviceRemoteWakeup) remote_wake_ = r.request == kSetFeature;
        return r.value == kDeviceRemoteWakeup || r.value == kTestMode;
    case kSetAddress:
        if (to != kToDevice || r.value > 127 || config_) return false;
        // The status stage still runs at the old address, so the new one is only parked here until
        // in() completes that stage.
        pending_address_ = uint8_t(r.value);
        address_pending_ = true;
        return true;
    case kGetDescriptor:
        switch (r.value >> 8) {
        case kDescDevice: data = device_descriptor(); break;
        case kDescConfig: data = config_descriptor_at(uint8_t(r.value)); break;
        case kDescString: data = string_descriptor(uint8_t(r.value)); break;
        default: data = other_descriptor(r); break;
        }
        // An empty descriptor means there is none, and the request stalls.
        return !data.empty();
    case kGetConfiguration:
        data = {config_};
        return true;
    case kSetConfiguration: {
        std::vector<uint8_t> c = config_descriptor();
        // Needs an assigned address and either 0, which deconfigures, or the value in byte 5 of
        // the configuration descriptor.
        if (to != kToDevice || !address_ || (r.value != 0 && (c.size() < 9 || r.value != c[5]))) return false;
        config_ = uint8_t(r.value);
        alt_ = 0;
        std::fill(std::begin(halt_), std::end(halt_), false);
        // Called even when the same configuration is selected again, so the device drops its stale
        // data then too.
        configured(config_);
        return true;
    }
    case kGetInterface:
        if (!config_) return false;
        data = {alt_};
        return true;
    case kSetInterface:
        if (!config_ || !select_alt(uint8_t(r.index), uint8_t(r.value))) return false;
        alt_ = uint8_t(r.value);
        return true;
    default:
        return false;
    }
}

UsbReply UsbFunction::setup(uint8_t ep, const uint8_t pkt[8]) {
    if (ep != 0) return UsbReply::Stall;
    req_ = {pkt[0], pkt[1], uint16_t(pkt[2] | pkt[3] << 8), uint16_t(pkt[4] | pkt[5] << 8),
            uint16_t(pkt[6] | pkt[7] << 8)};
    ctl_.clear();
    ctl_pos_ = 0;
    // A new SETUP abandons the request before it, including an address whose status stage never
    // came.
    address_pending_ = false;
    if (req_.type & 0x80) {
        // Device to host: the answer is ready now; the data stage carries it.
        bool ok = run_request();
        // The host gets no more than it asked for: an 18-byte descriptor read with length 8 is cut
        // to 8.
        if (ctl_.size() > req_.length) ctl_.resize(req_.length);
        stage_ = ok ? Stage::DataIn : Stage::Stalled;
    } else if (req_.length == 0) {
        finish_out_request();
    } else {
        stage_ = Stage::DataOut;
    }
    return UsbReply::Ack;
}

bool UsbFunction::run_request() {
    // Type bits 5-6 are zero for standard requests; class and vendor ones both go to
    // class_request().
    return (req_.type & 0x60) == 0 ? standard_request(req_, ctl_) : class_request(req_, ctl_);
}

void UsbFunction::finish_out_request() {
    bool ok = run_request();
    stage_ = ok ? Stage::StatusIn : Stage::Stalled;
}

UsbReply UsbFunction::out(uint8_t ep, const uint8_t* data, size_t len) {
    if (ep != 0) {
        uint8_t a = ep & 0x0F;
        if (!config_ || !endpoint_exists(a)) return UsbReply::Stall;
        if (halted(a)) return UsbReply::Stall;
        return data_out(a, data, len);
    }
    switch (stage_) {
    case Stage::DataOut:
        // Bytes beyond the announced length are dropped. The subtraction cannot wrap, because this
        // stage ends as soon as the length is reached.
        ctl_.insert(ctl_.end(), data, data + std::min<size_t>(len, req_.length - ctl_.size()));
        if (ctl_.size() >= req_.length) finish_out_request();
        return UsbReply::Ack;
    case Stage::DataIn:
    case Stage::StatusOut:
        // The status stage of a read (the host may end the data stage early).
        stage_ = Stage::Idle;
        return UsbReply::Ack;
    case Stage::Stalled:
        return UsbReply::Stall;
    default:
        return UsbReply::Stall;
    }
}

UsbReply UsbFunction::in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) {
    len = 0;
    if (ep != 0) {
        uint8_t a = uint8_t(0x80 | (ep & 0x0F));
        if (!config_ || !endpoint_exists(a)) return UsbReply::Stall;
        if (halted(a)) return UsbReply::Stall;
        return data_in(ep & 0x0F, buf, max, len);
    }
    switch (stage_) {
    case Stage::DataIn: {
        // A 177-byte answer with 64-byte packets leaves as 64, 64 and 49; further INs get empty
        // packets until the host's OUT ends the stage.
        size_t n = std::min<size_t>({max, size_t(max_packet0()), ctl_.size() - ctl_pos_});
        std::memcpy(buf, ctl_.data() + ctl_pos_, n);
        ctl_pos_ += n;
        len = n;
        return UsbReply::Ack;
    }
    case Stage::StatusIn:
        stage_ = Stage::Idle;
        if (address_pending_) {
            address_ = pending_address_;
            address_pending_ = false;
        }
        return UsbReply::Ack;
    default:
        return UsbReply::Stall;
    }
}

}  // namespace sim
