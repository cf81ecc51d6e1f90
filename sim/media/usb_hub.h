// A high-speed USB hub with four downstream ports, per-port power
// switching, port indicator lights and one transaction translator; it
// reports itself part of a compound device with port 2 built in. Its status-change endpoint
// (interrupt IN, one byte: bit n for port n) answers while a port has a
// change to report, else NAKs. A port reset enables the port at once and
// resets the device behind it. Transactions for high-speed addresses below
// pass through enabled, awake ports; full- and low-speed devices behind it
// are reached only through the translator's split transactions, which
// must name this hub and the device's port. An outcome waits in its
// endpoint's buffer until a complete split takes it, one microframe after
// the start split at the earliest; a buffer left full (its request was
// given up between the two splits) refuses that endpoint's start splits
// until CLEAR_TT_BUFFER (checked against the buffer's device, endpoint,
// type and direction, and translator 1) or RESET_TT empties it.
#pragma once

#include <cstdint>
#include <vector>

#include "media/usb_device.h"

namespace sim {

class UsbHub : public UsbFunction, public UsbTranslator {
public:
    static constexpr int kPorts = 4;
    UsbHub();

    const char* name() const override { return "usb-hub"; }
    void bus_reset() override;
    void power_lost() override;
    UsbDevice* route(uint8_t addr) override;

    // Downstream port i (0-based): where devices plug in behind the hub.
    UsbSocket& port(int i) { return ports_[i]; }

    UsbTranslator* translator() override { return this; }
    UsbReply start_split(int port, UsbSpeed speed, uint8_t addr, uint8_t ep, uint8_t pid, const uint8_t* out,
                         size_t len, size_t max_in, uint64_t uframe, bool periodic = false) override;
    UsbReply complete_split(uint8_t addr, uint8_t ep, uint8_t pid, uint8_t* buf, size_t max, size_t& len,
                            uint64_t uframe, bool& nyet) override;
    // Buffers holding an outcome (host tests).
    size_t tt_buffers_held() const { return tt_.size(); }
    // Each port's indicator selector (0 automatic, 1 amber, 2 green, 3 off), four bits a port.
    uint32_t lights() const;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> config_descriptor() const override;
    std::vector<uint8_t> other_descriptor(const Request&) const override;
    std::vector<uint8_t> string_descriptor(uint8_t index) const override;
    bool class_request(const Request&, std::vector<uint8_t>& data) override;
    UsbReply data_out(uint8_t, const uint8_t*, size_t) override { return UsbReply::Stall; }
    UsbReply data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) override;

private:
    struct Port : UsbSocket {
        UsbHub* hub = nullptr;
        UsbDevice* dev = nullptr;
        bool powered = false, enabled = false, suspended = false;
        uint16_t change = 0;
        uint8_t light = 0;
        void plug(UsbDevice* d) override;
        UsbDevice* device() const override { return dev; }
        void resume_signalled() override;
        uint16_t status() const;
    };
    bool port_feature(bool set, int port, uint16_t feature);
    bool clear_tt_buffer(uint16_t devinfo);

    // One buffer per endpoint: address, endpoint number and direction.
    struct TtBuffer {
        uint8_t addr, ep;
        bool in, control;
        UsbReply reply;
        std::vector<uint8_t> data;
        uint64_t ready, expires;
    };
    std::vector<TtBuffer>::iterator tt_find(uint8_t addr, uint8_t ep, bool in, uint64_t uframe);

    Port ports_[kPorts];
    std::vector<TtBuffer> tt_;
};

}  // namespace sim
