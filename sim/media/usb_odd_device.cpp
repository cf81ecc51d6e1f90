#include "media/usb_odd_device.h"

#include <algorithm>

namespace sim {

namespace {

// Every setting names itself with string 4.
std::vector<uint8_t> interface(uint8_t number, uint8_t alt) { return {9, 4, number, alt, 2, 0x08, 0x06, 0x50, 4}; }

std::vector<uint8_t> bulk_pair(uint16_t mps) {
    uint8_t lo = uint8_t(mps), hi = uint8_t(mps >> 8);
    return {7, 5, 0x81, 2, lo, hi, 0, 7, 5, 0x02, 2, lo, hi, 0};
}

void append(std::vector<uint8_t>& v, const std::vector<uint8_t>& more) { v.insert(v.end(), more.begin(), more.end()); }

}  // namespace

const std::vector<std::string>& UsbOddDevice::variants() {
    static const std::vector<std::string> names = {"many-configs",     "ep0-size-9",    "total-past-end",
                                                   "interface-5-of-2", "duplicate-alt", "bulk-64",
                                                   "zero-length",      "bad-config-type", "hub-32-ports",
                                                   "strings-stall",    "langid-2-bytes"};
    return names;
}

bool UsbOddDevice::known(const std::string& variant) {
    const auto& v = variants();
    return std::find(v.begin(), v.end(), variant) != v.end();
}

UsbOddDevice::UsbOddDevice(std::string variant) : UsbFunction(UsbSpeed::High), variant_(std::move(variant)) {}

std::vector<uint8_t> UsbOddDevice::device_descriptor() const {
    uint8_t ep0 = variant_ == "ep0-size-9" ? 9 : 64;
    uint8_t configs = variant_ == "many-configs" ? 9 : 1;
    uint8_t cls = variant_ == "hub-32-ports" ? 9 : 0;
    return {18, 1, 0x00, 0x02, cls, 0, 0, ep0, 0x09, 0x12, 0x05, 0x75, 0x00, 0x01, 0, 0, 0, configs};
}

std::vector<uint8_t> UsbOddDevice::config_descriptor() const {
    std::vector<uint8_t> c = {9, 2, 0, 0, 1, 1, 0, 0x80, 50};
    if (variant_ == "hub-32-ports") {
        // One interrupt IN endpoint for the port-change bitmap, as a hub has.
        append(c, {9, 4, 0, 0, 1, 9, 0, 0, 0, 7, 5, 0x81, 3, 1, 0, 12});
        c[2] = uint8_t(c.size());
        return c;
    }
    if (variant_ == "bad-config-type") c[1] = 4;
    if (variant_ == "interface-5-of-2") {
        c[4] = 2;
        append(c, interface(5, 0));
    } else {
        append(c, interface(0, 0));
    }
    append(c, bulk_pair(variant_ == "bulk-64" ? 64 : 512));
    if (variant_ == "duplicate-alt") {
        append(c, interface(0, 0));
        append(c, bulk_pair(512));
    }
    if (variant_ == "zero-length") append(c, {0, 5, 1, 2});
    size_t total = c.size() + (variant_ == "total-past-end" ? 8 : 0);
    c[2] = uint8_t(total);
    c[3] = uint8_t(total >> 8);
    return c;
}

std::vector<uint8_t> UsbOddDevice::string_descriptor(uint8_t index) const {
    if (index == 0 && variant_ == "strings-stall") return {};
    if (index == 0 && variant_ == "langid-2-bytes") return {2, 3};
    if (index == 4) return ascii_string("Odd Function");
    return UsbFunction::string_descriptor(index);
}

bool UsbOddDevice::class_request(const Request& r, std::vector<uint8_t>& data) {
    // The hub descriptor: 32 ports, per-port power, no removable bits.
    if (variant_ != "hub-32-ports" || r.type != 0xA0 || r.request != 6 || (r.value >> 8) != 0x29) return false;
    data = {15, 0x29, 32, 0x01, 0x00, 50, 100, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};
    return true;
}

std::vector<uint8_t> UsbOddDevice::config_descriptor_at(uint8_t index) const {
    if (variant_ == "many-configs" && index < 2) {
        std::vector<uint8_t> c = config_descriptor();
        c[5] = uint8_t(index + 1);  // configuration values 1 and 2
        return c;
    }
    return UsbFunction::config_descriptor_at(index);
}

}  // namespace sim
