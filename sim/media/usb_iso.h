// A device with isochronous endpoints. The high-speed one (for the host's
// iTD path): endpoint 0x81 streams IN packets of up to 1,024 bytes every
// microframe, 0x83 up to 512 bytes every 8 microframes, and 0x02 takes OUT
// packets of up to 1,024 bytes every microframe. The full-speed one
// (siTDs through a hub's translator, or OHCI isochronous TDs): 0x81 up to
// 192 bytes every frame, 0x83 up to 64 bytes every 2 frames, 0x85 up to
// 1,023 bytes every frame (most of a frame's time), and OUT 0x02 up to 400
// bytes every frame. IN packet n of an endpoint carries bytes (7n + i) mod
// 256, as many as the host asks for.
// OUT packets are counted and summed; the vendor request 1 (IN, 12 bytes)
// reads packets, bytes and byte sum (little-endian words), request 2
// (OUT) clears them; request 3 (IN, 4 bytes) reads how many IN packets
// endpoint 0x81 has served.
#pragma once

#include <cstdint>
#include <vector>

#include "media/usb_device.h"

namespace sim {

class UsbIso : public UsbFunction {
public:
    explicit UsbIso(UsbSpeed speed = UsbSpeed::High) : UsbFunction(speed) {}
    const char* name() const override { return "usb-iso"; }

    uint32_t out_packets() const { return out_packets_; }
    uint32_t out_bytes() const { return out_bytes_; }

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> config_descriptor() const override;
    std::vector<uint8_t> string_descriptor(uint8_t index) const override;
    std::vector<uint8_t> other_descriptor(const Request&) const override;
    bool class_request(const Request&, std::vector<uint8_t>& data) override;
    UsbReply data_out(uint8_t ep, const uint8_t* data, size_t len) override;
    UsbReply data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) override;

private:
    bool full() const { return speed() == UsbSpeed::Full; }
    size_t in_limit(uint8_t ep) const;
    size_t out_limit() const { return full() ? 400 : 1024; }

    uint32_t in_seq_[16] = {};
    uint32_t out_packets_ = 0, out_bytes_ = 0, out_sum_ = 0;
};

}  // namespace sim
