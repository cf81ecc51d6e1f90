/*
 * Simulates a vendor-class USB device that streams a computable byte pattern on its isochronous IN
 * endpoints and tallies what arrives on OUT endpoint 2. The speed given at construction selects
 * both the descriptors and the packet limits, so a change to one has to be matched in the other.
 * data_out and data_in advance counters that class_request reports to the host.
 */
#include "media/usb_iso.h"
#include "media/usb_ids.h"

namespace sim {

std::vector<uint8_t> UsbIso::device_descriptor() const {
    // Vendor class, a product each for high and full speed.
    constexpr uint8_t v0 = uint8_t(kUsbVendor), v1 = uint8_t(kUsbVendor >> 8);
    if (full())
        return {18, 1, 0x10, 0x01, 0xFF, 0, 0, 64, v0, v1, uint8_t(kUsbProductIsoFull), uint8_t(kUsbProductIsoFull >> 8),
                0x00, 0x01, 1, 2, 0, 1};
    return {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, v0, v1, uint8_t(kUsbProductIsoHigh), uint8_t(kUsbProductIsoHigh >> 8),
            0x00, 0x01, 1, 2, 0, 1};
}

// The third byte is the total length and must follow any change of endpoints: 9 + 9 + 4 * 7 = 46
// at full speed, 9 + 9 + 3 * 7 = 39 at high speed. An endpoint's last byte is an exponent: 4 means
// 2^3 = 8 microframes.
std::vector<uint8_t> UsbIso::config_descriptor() const {
    if (full())
        return {9, 2, 46, 0, 1, 1, 0, 0x80, 50,
                9, 4, 0, 0, 4, 0xFF, 0, 0, 0,
                7, 5, 0x81, 0x01, 0xC0, 0x00, 1,   // iso IN, 192 bytes, every frame
                7, 5, 0x83, 0x01, 0x40, 0x00, 2,   // iso IN, 64 bytes, every 2 frames
                7, 5, 0x85, 0x01, 0xFF, 0x03, 1,   // iso IN, 1,023 bytes, every frame
                7, 5, 0x02, 0x01, 0x90, 0x01, 1};  // iso OUT, 400 bytes, every frame
    return {9, 2, 39, 0, 1, 1, 0, 0x80, 50,
            9, 4, 0, 0, 3, 0xFF, 0, 0, 0,
            7, 5, 0x81, 0x01, 0x00, 0x04, 1,   // iso IN, 1,024 bytes, every microframe
            7, 5, 0x83, 0x01, 0x00, 0x02, 4,   // iso IN, 512 bytes, every 8 microframes
            7, 5, 0x02, 0x01, 0x00, 0x04, 1};  // iso OUT, 1,024 bytes, every microframe
}

std::vector<uint8_t> UsbIso::string_descriptor(uint8_t index) const {
    if (index == 1) return ascii_string("Ulvek");
    if (index == 2) return ascii_string(full() ? "Full-Speed Isochronous Loopback" : "Isochronous Loopback");
    return UsbFunction::string_descriptor(index);
}

std::vector<uint8_t> UsbIso::other_descriptor(const Request& r) const {
    if (!full() && (r.value >> 8) == 6) return {10, 6, 0x00, 0x02, 0xFF, 0, 0, 64, 1, 0};  // device qualifier
    return {};
}

bool UsbIso::class_request(const Request& r, std::vector<uint8_t>& data) {
    auto put32 = [&data](uint32_t v) {
        for (int k = 0; k < 4; ++k) data.push_back(uint8_t(v >> (8 * k)));
    };
    if (r.type == 0xC0 && r.request == 1) {
        data.clear();
        for (uint32_t v : {out_packets_, out_bytes_, out_sum_}) put32(v);
        return true;
    }
    if (r.type == 0x40 && r.request == 2) {
        // The IN sequence numbers keep running, so the pattern does not restart here.
        out_packets_ = out_bytes_ = out_sum_ = 0;
        return true;
    }
    if (r.type == 0xC0 && r.request == 3) {
        data.clear();
        put32(in_seq_[1]);
        return true;
    }
    return false;
}

size_t UsbIso::in_limit(uint8_t ep) const {
    if (full()) return ep == 1 ? 192 : ep == 3 ? 64 : ep == 5 ? 1023 : 0;
    return ep == 1 ? 1024 : ep == 3 ? 512 : 0;
}

UsbReply UsbIso::data_out(uint8_t ep, const uint8_t* data, size_t len) {
    // A refused packet leaves the counters untouched; an empty one still counts as a packet.
    if (ep != 2 || len > out_limit()) return UsbReply::None;
    ++out_packets_;
    out_bytes_ += uint32_t(len);
    for (size_t i = 0; i < len; ++i) out_sum_ += data[i];
    return UsbReply::Ack;
}

UsbReply UsbIso::data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) {
    const size_t limit = in_limit(ep);
    if (!limit) return UsbReply::None;
    len = max < limit ? max : limit;
    // The limit check keeps ep to 1, 3 or 5, inside in_seq_. The number advances by one however
    // short the packet; packet 40 starts with 280 mod 256 = 24.
    const uint32_t n = in_seq_[ep]++;
    for (size_t i = 0; i < len; ++i) buf[i] = uint8_t(7 * n + i);
    return UsbReply::Ack;
}

}  // namespace sim
