// A device whose descriptors break the rules, for the enumeration code's
// repairs and refusals: each variant keeps a well-formed device otherwise
// (a high-speed bulk pair that answers nothing but NAK, its interface
// named "Odd Function").
//
// Variants (--usb-odd-device NAME):
//   many-configs      claims 9 configurations, stalls from index 2 on
//   ep0-size-9        bMaxPacketSize0 9
//   total-past-end    wTotalLength 8 bytes past the last descriptor
//   interface-5-of-2  interface number 5 in a set declaring 2
//   duplicate-alt     the same alternate setting twice
//   bulk-64           high-speed bulk endpoints of 64 bytes
//   zero-length       a descriptor of length 0 after the endpoints
//   bad-config-type   a configuration descriptor of type 4
//   hub-32-ports      a hub whose hub descriptor claims 32 ports
//   strings-stall     string descriptor 0 (the languages) stalls
//   langid-2-bytes    string descriptor 0 is a bare 2-byte header
#pragma once

#include <string>
#include <vector>

#include "media/usb_device.h"

namespace sim {

class UsbOddDevice : public UsbFunction {
public:
    // False for a name that is not a variant.
    static bool known(const std::string& variant);
    static const std::vector<std::string>& variants();
    explicit UsbOddDevice(std::string variant);

    const char* name() const override { return "usb-odd-device"; }

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> config_descriptor() const override;
    std::vector<uint8_t> config_descriptor_at(uint8_t index) const override;
    std::vector<uint8_t> string_descriptor(uint8_t index) const override;
    bool class_request(const Request& r, std::vector<uint8_t>& data) override;
    UsbReply data_out(uint8_t, const uint8_t*, size_t) override { return UsbReply::Nak; }
    UsbReply data_in(uint8_t, uint8_t*, size_t, size_t& len) override {
        len = 0;
        return UsbReply::Nak;
    }

private:
    std::string variant_;
};

}  // namespace sim
