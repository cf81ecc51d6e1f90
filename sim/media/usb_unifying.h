// A wireless receiver of the "Unifying" kind (046d:c52b, full speed) with
// a keyboard paired at index 1 and a mouse at index 2, and a touchpad
// (4101) that pairs at index 3 only when asked to. Three HID interfaces:
// 0 a boot keyboard (its LED reports also come on an interrupt OUT
// endpoint) and 1 a mouse (with consumer and system control reports),
// through which the paired devices' input arrives until the host switches
// the receiver to DJ mode; 2 the vendor interface, which
// takes HID++ requests (output reports 0x10, 0x11) and DJ requests (0x20)
// by SET_REPORT and sends answers, notifications and, in DJ mode, the
// paired devices' input wrapped in DJ reports (0x20) on its interrupt IN
// endpoint. The touchpad answers HID++ 2.0 (root, device name and raw
// touchpad features); it wakes on the first request after pairing, which
// it answers with a busy error before it announces its connection, and
// once switched to raw reporting sends a contact and its lift-off for
// each move while the mouse is unpaired.
#pragma once

#include <cstdint>
#include <deque>
#include <vector>

#include "media/usb_device.h"

namespace sim {

class UsbUnifying : public UsbFunction {
public:
    UsbUnifying();

    const char* name() const override { return "usb-unifying"; }

    // Input of the paired devices (index 1 the keyboard, 2 the mouse).
    void key(uint8_t usage, bool down);
    // The mouse moves; while it is unpaired, the touchpad is touched at
    // (8 * dx, 8 * dy) (bytes taken unsigned) instead.
    void move(int8_t dx, int8_t dy, uint8_t buttons);
    // Pairing changes: unpair (a 0x40 notice), pair again (0x41), the
    // radio link of a device lost (0x42 status 1). The link of index 0,
    // the receiver itself, lost: its keyboard interface stops answering on
    // its interrupt IN endpoint until the next bus reset.
    void unpair(uint8_t index);
    void pair(uint8_t index);
    void link_lost(uint8_t index);
    // Reports the host must refuse: a DJ report one byte short, a DJ
    // report for index 7, a short HID++ report for index 7.
    void send_malformed();
    // `n` long vendor reports from the receiver (a burst for queue limits).
    void burst(unsigned n);

    bool dj_mode() const { return dj_mode_; }
    uint8_t keyboard_leds() const { return kbd_leds_; }

    void bus_reset() override;

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> config_descriptor() const override;
    std::vector<uint8_t> string_descriptor(uint8_t index) const override;
    std::vector<uint8_t> other_descriptor(const Request&) const override;
    bool class_request(const Request&, std::vector<uint8_t>& data) override;
    void configured(uint8_t) override;
    UsbReply data_out(uint8_t ep, const uint8_t* data, size_t len) override;
    UsbReply data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) override;

private:
    struct Paired {
        uint16_t wpid;
        uint32_t reports;  // bit n: report id n is sent
        const char* name;
        bool paired;
    };

    void hidpp_request(const std::vector<uint8_t>& r);
    void touchpad_request(const std::vector<uint8_t>& r);
    void touch(uint16_t x, uint16_t y, bool down);
    void dj_request(const std::vector<uint8_t>& r);
    void send_dj(uint8_t index, uint8_t type, const std::vector<uint8_t>& params);
    void paired_notice(uint8_t index);
    std::vector<uint8_t> keyboard_report() const;

    std::deque<std::vector<uint8_t>> queue_[3];  // by interface
    Paired dev_[4];                              // slot 0 unused
    bool touchpad_awake_ = false;
    bool touchpad_raw_ = false;
    bool dj_mode_ = false;
    bool keyboard_deaf_ = false;
    uint8_t modifiers_ = 0, keys_[6] = {};
    uint8_t kbd_leds_ = 0;
    uint8_t registers_[256][3] = {};
};

}  // namespace sim
