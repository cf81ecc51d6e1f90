/*
 * Simulates a USB keyboard or mouse, from the descriptors a host reads to the input reports it
 * polls. The input calls (key, system_key, move) update the held state, queue a finished report
 * and signal a wakeup; data_in later hands the reports out, oldest first. Class requests answer
 * from the current state and leave the queues alone. The LED byte arrives by SET_REPORT or through
 * data_out, and the later one wins. Interface 1 and endpoint 3 exist only on a keyboard built with
 * system keys, with a state byte and a queue of their own.
 */
#include "media/usb_hid.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Report descriptors of the boot protocol's layouts.
const uint8_t kKeyboardReport[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x25, 0x65, 0x05, 0x07, 0x19, 0x00, 0x29, 0x65, 0x81, 0x00, 0xC0,
};
// The mouse's report protocol adds the horizontal wheel (consumer AC Pan)
// after the boot protocol's bytes and the wheel.
const uint8_t kMouseReport[] = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29, 0x03,
    0x15, 0x00, 0x25, 0x01, 0x95, 0x03, 0x75, 0x01, 0x81, 0x02, 0x95, 0x01, 0x75, 0x05, 0x81, 0x01,
    0x05, 0x01, 0x09, 0x30, 0x09, 0x31, 0x09, 0x38, 0x15, 0x81, 0x25, 0x7F, 0x75, 0x08, 0x95, 0x03,
    0x81, 0x06, 0x05, 0x0C, 0x0A, 0x38, 0x02, 0x95, 0x01, 0x81, 0x06, 0xC0, 0xC0,
};
// The keyboard's second interface: its system-control keys (Power, Sleep,
// Wake Up), one bit each, as a keyboard with such keys has them.
const uint8_t kSystemReport[] = {
    0x05, 0x01, 0x09, 0x80, 0xA1, 0x01, 0x19, 0x81, 0x29, 0x83, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x03, 0x81, 0x02, 0x95, 0x05, 0x81, 0x01, 0xC0,
};
enum : uint8_t { kDtHid = 0x21, kDtReport = 0x22 };
enum : uint8_t { kGetReport = 1, kGetIdle = 2, kGetProtocol = 3, kSetReport = 9, kSetIdle = 10, kSetProtocol = 11 };

}  // namespace

// A mouse ignores `system_keys`, so interfaces() is 1 for it and requests to interface 1 fail the
// range checks.
UsbHid::UsbHid(Kind kind, bool system_keys)
    : UsbFunction(kind == Kind::Keyboard ? UsbSpeed::Low : UsbSpeed::Full),
      kind_(kind),
      system_keys_(kind == Kind::Keyboard && system_keys) {}

// Endpoint 0 takes 8-byte packets, the one size a low-speed device may use. The closing 1, 2, 3
// are the indexes string_descriptor answers, followed by the number of configurations.
std::vector<uint8_t> UsbHid::device_descriptor() const {
    uint8_t product = kind_ == Kind::Keyboard ? 0x02 : 0x03;
    return {18, 1, 0x10, 0x01, 0, 0, 0, 8, 0x09, 0x12, product, 0x75, 0x00, 0x01, 1, 2, 3, 1};
}

std::vector<uint8_t> UsbHid::report_descriptor(uint16_t iface) const {
    if (kind_ == Kind::Mouse) return std::vector<uint8_t>(std::begin(kMouseReport), std::end(kMouseReport));
    if (iface == 1) return std::vector<uint8_t>(std::begin(kSystemReport), std::end(kSystemReport));
    return std::vector<uint8_t>(std::begin(kKeyboardReport), std::end(kKeyboardReport));
}

// The length is measured from the report table itself and stored low byte first, so an edited
// table needs no change here.
std::vector<uint8_t> UsbHid::hid_descriptor(uint16_t iface) const {
    size_t n = report_descriptor(iface).size();
    return {9, kDtHid, 0x11, 0x01, 0, 1, kDtReport, uint8_t(n), uint8_t(n >> 8)};
}

std::vector<uint8_t> UsbHid::config_descriptor() const {
    const bool kb = kind_ == Kind::Keyboard;
    // The keyboard also takes its LED report on an interrupt OUT endpoint,
    // and may have a second interface for its system-control keys.
    const uint8_t endpoints = kb ? 2 : 1;
    // 27 is the configuration, interface and HID descriptors at 9 bytes each; 25 is the second
    // interface's 9 + 9 + 7. A keyboard with system keys gives 27 + 14 + 25 = 66, a mouse 27 + 7 =
    // 34. The sum must match the bytes appended below, as the host reads the set by it.
    const uint8_t total = uint8_t(27 + 7 * endpoints + (system_keys_ ? 25 : 0));
    std::vector<uint8_t> c = {9, 2, total, 0, uint8_t(interfaces()), 1, 0, 0xA0, 50,  // remote wakeup, 100 mA
                              9, 4, 0, 0, endpoints, 3, 1, uint8_t(kb ? 1 : 2), 0};  // HID, boot interface
    std::vector<uint8_t> h = hid_descriptor(0);
    c.insert(c.end(), h.begin(), h.end());
    // The IN endpoint comes first because the mouse copies just the first 7 bytes. Packet sizes 8
    // and 5 each hold one whole queued report.
    const uint8_t ep[] = {7, 5, 0x81, 3, uint8_t(kb ? 8 : 5), 0, 10, 7, 5, 0x02, 3, 1, 0, 10};
    c.insert(c.end(), std::begin(ep), std::begin(ep) + 7 * endpoints);
    if (system_keys_) {
        const uint8_t sys[] = {9, 4, 1, 0, 1, 3, 0, 0, 0};  // HID, no boot protocol
        c.insert(c.end(), std::begin(sys), std::end(sys));
        h = hid_descriptor(1);
        c.insert(c.end(), h.begin(), h.end());
        const uint8_t ep3[] = {7, 5, 0x83, 3, 1, 0, 10};
        c.insert(c.end(), std::begin(ep3), std::end(ep3));
    }
    return c;
}

std::vector<uint8_t> UsbHid::string_descriptor(uint8_t index) const {
    if (index == 1) return ascii_string("Ulvek");
    if (index == 2) return ascii_string(kind_ == Kind::Keyboard ? "Simulated Keyboard" : "Simulated Mouse");
    if (index == 3) return ascii_string(kind_ == Kind::Keyboard ? "KB-0001" : "MS-0001");
    return UsbFunction::string_descriptor(index);
}

std::vector<uint8_t> UsbHid::other_descriptor(const Request& r) const {
    if ((r.type & 0x1F) != 1 || r.index >= interfaces()) return {};  // to an interface
    if ((r.value >> 8) == kDtReport) return report_descriptor(r.index);
    if ((r.value >> 8) == kDtHid) return hid_descriptor(r.index);
    return {};
}

std::vector<uint8_t> UsbHid::current_report() const {
    if (kind_ == Kind::Keyboard) {
        std::vector<uint8_t> r = {modifiers_, 0};
        r.insert(r.end(), std::begin(keys_), std::end(keys_));
        return r;
    }
    return {buttons_, 0, 0, 0};
}

bool UsbHid::class_request(const Request& r, std::vector<uint8_t>& data) {
    // Once this check has passed, index 1 implies system_keys_.
    if ((r.type & 0x1F) != 1 || r.index >= interfaces()) return false;
    if (r.index == 1) {  // the system-control interface: its report and idle rate only
        if (r.type == 0xA1 && r.request == kGetReport) data = {system_};
        else if (r.type == 0x21 && r.request == kSetIdle) return true;
        else return false;
        return true;
    }
    if (r.type == 0xA1) {
        switch (r.request) {
        case kGetReport: data = current_report(); return true;
        case kGetIdle: data = {idle_}; return true;
        case kGetProtocol: data = {uint8_t(boot_protocol_ ? 0 : 1)}; return true;
        default: return false;
        }
    }
    if (r.type == 0x21) {
        switch (r.request) {
        case kSetReport:
            // The empty case has to stall before data[0] is read.
            if (kind_ != Kind::Keyboard || data.empty()) return false;
            leds_ = data[0];
            leds_by_interrupt_ = false;
            return true;
        case kSetIdle: idle_ = uint8_t(r.value >> 8); return true;
        case kSetProtocol:
            if (r.value > 1) return false;
            // wValue 0 selects the boot protocol and 1 the report protocol, the same coding
            // GET_PROTOCOL returns.
            boot_protocol_ = r.value == 0;
            return true;
        default: return false;
        }
    }
    return false;
}

void UsbHid::key(uint8_t usage, bool down) {
    // Modifiers have a bit each instead of a slot: usage 0xE1 becomes bit 1, value 0x02.
    if (usage >= 0xE0 && usage <= 0xE7) {
        uint8_t bit = uint8_t(1u << (usage - 0xE0));
        modifiers_ = down ? modifiers_ | bit : modifiers_ & ~bit;
    } else {
        // A zero marks a free slot, so a press looks for the first 0 and a release for the usage
        // itself.
        uint8_t* slot = std::find(std::begin(keys_), std::end(keys_), down ? 0 : usage);
        // The release of a key that has no slot, such as that seventh one, also ends here and
        // queues nothing.
        if (slot == std::end(keys_)) return;  // seven keys at once: the report has room for six
        *slot = down ? usage : 0;
        // Releasing 4 from {4, 5, 6, 0, 0, 0} leaves {0, 5, 6, 0, 0, 0}, which rotates to {5, 6,
        // 0, 0, 0, 0}. Free slots thus stay behind the held keys.
        if (!down) std::rotate(slot, slot + 1, std::end(keys_));  // keys keep the order they went down in
    }
    // Each change queues a full snapshot, so a press and release between two polls both reach the
    // host.
    reports_.push_back(current_report());
    signal_wakeup();
}

void UsbHid::system_key(uint8_t usage, bool down) {
    if (usage < 0x81 || usage > 0x83) return;
    // Usage 0x82 gives bit 1, value 2.
    const uint8_t bit = uint8_t(1u << (usage - 0x81));
    system_ = down ? system_ | bit : system_ & ~bit;
    system_reports_.push_back(system_);
    signal_wakeup();
}

void UsbHid::move(int8_t dx, int8_t dy, uint8_t buttons, int8_t wheel, int8_t pan) {
    buttons_ = buttons & 7;
    // Movements go out as two's complement bytes (-1 is 0xFF), and successive moves are queued
    // separately, not summed.
    reports_.push_back({buttons_, uint8_t(dx), uint8_t(dy), uint8_t(wheel), uint8_t(pan)});
    signal_wakeup();
}

UsbReply UsbHid::data_out(uint8_t ep, const uint8_t* data, size_t len) {
    if (kind_ != Kind::Keyboard || ep != 2 || len != 1) return UsbReply::Stall;
    leds_ = data[0];
    leds_by_interrupt_ = true;
    return UsbReply::Ack;
}

UsbReply UsbHid::data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) {
    len = 0;
    if (ep == 3 && system_keys_) {
        if (system_reports_.empty()) return UsbReply::Nak;
        if (max) {
            buf[0] = system_reports_.front();
            len = 1;
        }
        system_reports_.pop_front();
        return UsbReply::Ack;
    }
    if (ep != 1) return UsbReply::Stall;
    if (reports_.empty()) return UsbReply::Nak;
    // Taken as a copy, since pop_front destroys the queued element.
    std::vector<uint8_t> r = reports_.front();
    reports_.pop_front();
    // Cut on delivery, not when queued, so the protocol in force at the poll decides: {1, 5, 0xFF,
    // 0, 0} leaves as {1, 5, 0xFF}.
    if (kind_ == Kind::Mouse && boot_protocol_) r.resize(3);
    len = std::min(r.size(), max);
    std::memcpy(buf, r.data(), len);
    return UsbReply::Ack;
}

}  // namespace sim
