// USB human-interface devices of the boot protocol: a low-speed keyboard
// (8-byte reports: modifiers, reserved, six key usages; a second interface
// for its Power, Sleep and Wake Up keys) and a full-speed mouse (buttons,
// X, Y, wheel and horizontal wheel; the first three bytes in the boot
// protocol). Reports wait in a queue and leave through the interrupt IN
// endpoint one per poll; with none waiting the endpoint NAKs. The keyboard
// takes its LED report through SET_REPORT or its interrupt OUT endpoint.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "media/usb_device.h"

namespace sim {

class UsbHid : public UsbFunction {
public:
    enum class Kind { Keyboard, Mouse };
    // With `system_keys` the keyboard has its second interface.
    explicit UsbHid(Kind kind, bool system_keys = false);

    const char* name() const override { return kind_ == Kind::Keyboard ? "usb-keyboard" : "usb-mouse"; }

    // Keyboard: a key (HID usage, 0xE0-0xE7 the modifiers) goes down or up.
    void key(uint8_t usage, bool down);
    // Keyboard: a system-control key (generic-desktop usage 0x81 Power,
    // 0x82 Sleep, 0x83 Wake Up) goes down or up.
    void system_key(uint8_t usage, bool down);
    // Mouse: a movement with the buttons' state.
    void move(int8_t dx, int8_t dy, uint8_t buttons, int8_t wheel = 0, int8_t pan = 0);

    // The LED report's byte, with bit 8 set when it came by interrupt OUT.
    uint32_t leds() const { return leds_ | (leds_by_interrupt_ ? 0x100u : 0); }
    size_t pending() const { return reports_.size(); }

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> config_descriptor() const override;
    std::vector<uint8_t> string_descriptor(uint8_t index) const override;
    std::vector<uint8_t> other_descriptor(const Request&) const override;
    bool class_request(const Request&, std::vector<uint8_t>& data) override;
    UsbReply data_out(uint8_t ep, const uint8_t* data, size_t len) override;
    UsbReply data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) override;

private:
    uint16_t interfaces() const { return system_keys_ ? 2 : 1; }
    std::vector<uint8_t> report_descriptor(uint16_t iface) const;
    std::vector<uint8_t> hid_descriptor(uint16_t iface) const;
    std::vector<uint8_t> current_report() const;

    Kind kind_;
    bool system_keys_;
    std::deque<std::vector<uint8_t>> reports_;
    std::deque<uint8_t> system_reports_;
    uint8_t system_ = 0;
    uint8_t modifiers_ = 0;
    uint8_t keys_[6] = {};
    uint8_t buttons_ = 0;
    uint8_t leds_ = 0, idle_ = 0;
    bool boot_protocol_ = false;
    bool leds_by_interrupt_ = false;
};

}  // namespace sim
