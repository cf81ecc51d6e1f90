// The Sierra Wireless storage face: the stick under the vendor's ids, with
// the SWOC vendor requests.
#include "media/usb_sierra.h"

namespace sim {

namespace {
constexpr uint16_t kVendor = 0x1199, kProduct = 0x0FFF, kFirmwareVersion = 0x0312;
constexpr uint8_t kGetSwocInfo = 0x0A, kSetSwocMode = 0x0B, kRevision = 3;
}  // namespace

std::vector<uint8_t> UsbSierraStorage::device_descriptor() const {
    std::vector<uint8_t> d = UsbStorage::device_descriptor();
    d[8] = uint8_t(kVendor);
    d[9] = uint8_t(kVendor >> 8);
    d[10] = uint8_t(kProduct);
    d[11] = uint8_t(kProduct >> 8);
    return d;
}

bool UsbSierraStorage::class_request(const Request& r, std::vector<uint8_t>& data) {
    if (r.type == 0xC0 && r.request == kGetSwocInfo && r.value == 0 && r.index == 0) {
        // Revision, 8 reserved bytes, SKU, version, 47 reserved bytes.
        data.assign(60, 0);
        data[0] = kRevision;
        data[9] = uint8_t(sku_);
        data[10] = uint8_t(sku_ >> 8);
        data[11] = uint8_t(kFirmwareVersion);
        data[12] = uint8_t(kFirmwareVersion >> 8);
        return true;
    }
    if (r.type == 0x40 && r.request == kSetSwocMode && r.value == 1 && r.length == 0) {
        ++modem_requests_;
        return true;
    }
    return UsbStorage::class_request(r, data);
}

}  // namespace sim
