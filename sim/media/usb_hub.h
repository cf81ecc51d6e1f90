// A high-speed USB hub with four downstream ports, per-port power
// switching and one transaction translator. Its status-change endpoint
// (interrupt IN, one byte: bit n for port n) answers while a port has a
// change to report, else NAKs. A port reset enables the port at once and
// resets the device behind it. Transactions for addresses below pass
// through enabled, awake ports; full- and low-speed devices behind it are
// reached as if the translator's split transactions had run.
#pragma once

#include <cstdint>

#include "media/usb_device.h"

namespace sim {

class UsbHub : public UsbFunction {
public:
    static constexpr int kPorts = 4;
    UsbHub();

    const char* name() const override { return "usb-hub"; }
    void bus_reset() override;
    void power_lost() override;
    UsbDevice* route(uint8_t addr) override;

    // Downstream port i (0-based): where devices plug in behind the hub.
    UsbSocket& port(int i) { return ports_[i]; }

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> config_descriptor() const override;
    std::vector<uint8_t> other_descriptor(const Request&) const override;
    bool class_request(const Request&, std::vector<uint8_t>& data) override;
    UsbReply data_out(uint8_t, const uint8_t*, size_t) override { return UsbReply::Stall; }
    UsbReply data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) override;

private:
    struct Port : UsbSocket {
        UsbHub* hub = nullptr;
        UsbDevice* dev = nullptr;
        bool powered = false, enabled = false, suspended = false;
        uint16_t change = 0;
        void plug(UsbDevice* d) override;
        UsbDevice* device() const override { return dev; }
        void resume_signalled() override;
        uint16_t status() const;
    };
    bool port_feature(bool set, int port, uint16_t feature);

    Port ports_[kPorts];
};

}  // namespace sim
