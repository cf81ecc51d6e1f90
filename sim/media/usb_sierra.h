// A Sierra Wireless modem's storage face (TRU-Install): the USB stick of
// usb_storage.h under the vendor's ids (0x1199:0x0FFF), answering the two
// vendor requests of its switch-over control: GET SWOC INFO (0x0A, a
// 60-byte block with revision, SKU and firmware version) and SET SWOC MODE
// (0x0B, value 1: become a modem). The modem itself is not modelled: the
// request is counted and the device stays a stick.
#pragma once

#include "media/usb_storage.h"

namespace sim {

class UsbSierraStorage : public UsbStorage {
public:
    UsbSierraStorage(BlockImage& image, Options opt, uint16_t sku) : UsbStorage(image, std::move(opt)), sku_(sku) {}

    const char* name() const override { return "usb-sierra"; }
    unsigned modem_requests() const { return modem_requests_; }

protected:
    std::vector<uint8_t> device_descriptor() const override;
    bool class_request(const Request&, std::vector<uint8_t>& data) override;

private:
    uint16_t sku_;
    unsigned modem_requests_ = 0;
};

}  // namespace sim
