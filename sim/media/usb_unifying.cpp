/*
 * Emulates a wireless receiver with three HID interfaces by queueing whole reports. Calls such as
 * key(), move() and pair(), and the handlers of host requests, append to queue_, which has one
 * queue per interface; data_in() hands out one report per transaction. Host commands arrive as
 * SET_REPORT in class_request(), whose length checks hidpp_request() and dj_request() rely on when
 * they index into a report. dj_mode_ decides whether keyboard and mouse input leaves on its own
 * interface or wrapped in DJ reports on interface 2. Selecting a configuration empties the queues
 * and ends DJ mode.
 */
#include "media/usb_unifying.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace sim {

namespace {

// Interface 0: a boot keyboard without report ids.
const uint8_t kKeyboardReport[] = {
    0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0xE0, 0x29, 0xE7, 0x15, 0x00, 0x25, 0x01,
    0x75, 0x01, 0x95, 0x08, 0x81, 0x02, 0x95, 0x01, 0x75, 0x08, 0x81, 0x01, 0x95, 0x05, 0x75, 0x01,
    0x05, 0x08, 0x19, 0x01, 0x29, 0x05, 0x91, 0x02, 0x95, 0x01, 0x75, 0x03, 0x91, 0x01, 0x95, 0x06,
    0x75, 0x08, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x05, 0x07, 0x19, 0x00, 0x2A, 0xFF, 0x00, 0x81, 0x00, 0xC0,
};
// Interface 1: mouse (id 2: 16 buttons, 12-bit X and Y, wheel, pan),
// consumer control (id 3) and system control (id 4).
const uint8_t kMouseReport[] = {
    0x05, 0x01, 0x09, 0x02, 0xA1, 0x01, 0x85, 0x02, 0x09, 0x01, 0xA1, 0x00, 0x05, 0x09, 0x19, 0x01, 0x29,
    0x10, 0x15, 0x00, 0x25, 0x01, 0x95, 0x10, 0x75, 0x01, 0x81, 0x02, 0x05, 0x01, 0x16, 0x01, 0xF8, 0x26,
    0xFF, 0x07, 0x75, 0x0C, 0x95, 0x02, 0x09, 0x30, 0x09, 0x31, 0x81, 0x06, 0x15, 0x81, 0x25, 0x7F, 0x75,
    0x08, 0x95, 0x01, 0x09, 0x38, 0x81, 0x06, 0x05, 0x0C, 0x0A, 0x38, 0x02, 0x95, 0x01, 0x81, 0x06, 0xC0,
    0xC0, 0x05, 0x0C, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x03, 0x75, 0x10, 0x95, 0x02, 0x15, 0x01, 0x26, 0x8C,
    0x02, 0x19, 0x01, 0x2A, 0x8C, 0x02, 0x81, 0x00, 0xC0, 0x05, 0x01, 0x09, 0x80, 0xA1, 0x01, 0x85, 0x04,
    0x75, 0x02, 0x95, 0x01, 0x15, 0x01, 0x25, 0x03, 0x09, 0x82, 0x09, 0x81, 0x09, 0x83, 0x81, 0x60, 0x75,
    0x06, 0x81, 0x03, 0xC0,
};
// Interface 2: the vendor collections of HID++ short (0x10) and long
// (0x11) reports and DJ short (0x20) and long (0x21) reports.
const uint8_t kVendorReport[] = {
    0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x10, 0x75, 0x08, 0x95, 0x06, 0x15, 0x00, 0x26, 0xFF,
    0x00, 0x09, 0x01, 0x81, 0x00, 0x09, 0x01, 0x91, 0x00, 0xC0, 0x06, 0x00, 0xFF, 0x09, 0x02, 0xA1, 0x01,
    0x85, 0x11, 0x75, 0x08, 0x95, 0x13, 0x15, 0x00, 0x26, 0xFF, 0x00, 0x09, 0x02, 0x81, 0x00, 0x09, 0x02,
    0x91, 0x00, 0xC0, 0x06, 0x00, 0xFF, 0x09, 0x04, 0xA1, 0x01, 0x85, 0x20, 0x75, 0x08, 0x95, 0x0E, 0x15,
    0x00, 0x26, 0xFF, 0x00, 0x09, 0x41, 0x81, 0x00, 0x09, 0x41, 0x91, 0x00, 0x85, 0x21, 0x95, 0x1F, 0x15,
    0x00, 0x26, 0xFF, 0x00, 0x09, 0x42, 0x81, 0x00, 0x09, 0x42, 0x91, 0x00, 0xC0,
};

enum : uint8_t { kDtHid = 0x21, kDtReport = 0x22 };
enum : uint8_t { kGetReport = 1, kGetIdle = 2, kSetReport = 9, kSetIdle = 10 };
enum : uint8_t { kHidppShort = 0x10, kHidppLong = 0x11, kDjShort = 0x20 };
// Lengths include the report id. A DJ report is thus 3 header bytes (id, device index, type) and
// 12 bytes of parameters.
enum : uint8_t { kShortLen = 7, kLongLen = 20, kDjLen = 15 };
// DJ report types.
enum : uint8_t {
    kDjKeyboard = 0x01, kDjMouse = 0x02, kDjLeds = 0x0e, kDjUnpaired = 0x40, kDjPaired = 0x41,
    kDjConnection = 0x42, kDjSwitchMode = 0x80, kDjQueryPaired = 0x81,
};
// HID++ 1.0 sub ids and errors.
enum : uint8_t { kSetShortReg = 0x80, kGetShortReg = 0x81, kGetLongReg = 0x83, kHidpp1Error = 0x8f };
enum : uint8_t { kErrInvalidSubId = 1, kErrInvalidAddress = 2 };
constexpr uint8_t kReceiver = 0xff, kKeyboardIndex = 1, kMouseIndex = 2, kTouchpadIndex = 3, kPairingInfo = 0xb5;
constexpr uint8_t kErrBusy = 9;
// The touchpad's HID++ 2.0 features, by index: 0 root, 1 device name,
// 2 raw touchpad reports.
enum : uint8_t { kRootFeature = 0, kNameFeature = 1, kTouchpadFeature = 2 };
const char kTouchpadOwnName[] = "Wireless Touchpad";
constexpr uint16_t kTouchpadWidth = 1500, kTouchpadHeight = 1000;

// The HID descriptor and the report descriptor request both take the size from here, so they
// cannot disagree. Any number above 1 selects the vendor descriptor, so callers keep it within 0
// to 2.
const uint8_t* report_of(uint16_t ifnum, size_t& n) {
    switch (ifnum) {
    case 0: n = sizeof kKeyboardReport; return kKeyboardReport;
    case 1: n = sizeof kMouseReport; return kMouseReport;
    default: n = sizeof kVendorReport; return kVendorReport;
    }
}

std::vector<uint8_t> hid_descriptor(uint16_t ifnum) {
    size_t n;
    report_of(ifnum, n);
    return {9, kDtHid, 0x11, 0x01, 0, 1, kDtReport, uint8_t(n), uint8_t(n >> 8)};
}

}  // namespace

// The second value is a mask in which bit n stands for DJ report type n: 0x401a has bits 1, 3, 4
// and 14 set, the first being kDjKeyboard and the last kDjLeds, and 0x0004 is kDjMouse. The
// touchpad starts unpaired.
UsbUnifying::UsbUnifying() : UsbFunction(UsbSpeed::Full) {
    dev_[kKeyboardIndex] = {0x2010, 0x401a, "Keyboard K1", true};  // keyboard, consumer, system, LEDs
    dev_[kMouseIndex] = {0x4013, 0x0004, "Logitech M1", true};
    dev_[kTouchpadIndex] = {0x4101, 0x0004, "Touchpad T1", false};
}

std::vector<uint8_t> UsbUnifying::device_descriptor() const {
    // The serial string index is 0, so the device offers no serial number; the two strings named
    // before it are those of string_descriptor().
    return {18, 1, 0x00, 0x02, 0, 0, 0, 32, 0x6d, 0x04, 0x2b, 0xc5, 0x10, 0x12, 1, 2, 0, 1};
}

std::vector<uint8_t> UsbUnifying::config_descriptor() const {
    // The total length stays 0 here and is filled in at the end, when all parts are appended: 9 +
    // 3 * (9 + 9 + 7) + 7 = 91.
    std::vector<uint8_t> c = {9, 2, 0, 0, 3, 1, 0, 0xA0, 49};  // remote wakeup, 98 mA
    const uint8_t proto[3] = {1, 2, 0};
    const uint8_t packet[3] = {8, 8, 32};
    const uint8_t interval[3] = {8, 2, 1};
    for (uint8_t i = 0; i < 3; ++i) {
        // Interface 0 declares two endpoints, which has to match the OUT endpoint added for it
        // below. The first two interfaces carry the boot subclass.
        const uint8_t intf[] = {9, 4, i, 0, uint8_t(i == 0 ? 2 : 1), 3, uint8_t(i < 2 ? 1 : 0), proto[i], 0};
        c.insert(c.end(), std::begin(intf), std::end(intf));
        std::vector<uint8_t> h = hid_descriptor(i);
        c.insert(c.end(), h.begin(), h.end());
        const uint8_t ep[] = {7, 5, uint8_t(0x81 + i), 3, packet[i], 0, interval[i]};
        c.insert(c.end(), std::begin(ep), std::end(ep));
        if (i == 0) {  // the keyboard's LEDs, endpoint 1 OUT
            const uint8_t out[] = {7, 5, 0x01, 3, 8, 0, interval[i]};
            c.insert(c.end(), std::begin(out), std::end(out));
        }
    }
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

std::vector<uint8_t> UsbUnifying::string_descriptor(uint8_t index) const {
    if (index == 1) return ascii_string("Logitech");
    if (index == 2) return ascii_string("USB Receiver");
    return UsbFunction::string_descriptor(index);
}

std::vector<uint8_t> UsbUnifying::other_descriptor(const Request& r) const {
    // Answers requests addressed to an interface, and the bound on the index is what keeps
    // report_of() from giving the vendor descriptor for an interface that does not exist.
    if ((r.type & 0x1F) != 1 || r.index > 2) return {};
    if ((r.value >> 8) == kDtReport) {
        size_t n;
        const uint8_t* d = report_of(r.index, n);
        return std::vector<uint8_t>(d, d + n);
    }
    if ((r.value >> 8) == kDtHid) return hid_descriptor(r.index);
    return {};
}

// Pairings, registers, held keys and the touchpad's state survive; the host has to switch to DJ
// mode again.
void UsbUnifying::configured(uint8_t) {
    for (auto& q : queue_) q.clear();
    dj_mode_ = false;
}

std::vector<uint8_t> UsbUnifying::keyboard_report() const {
    return {modifiers_, 0, keys_[0], keys_[1], keys_[2], keys_[3], keys_[4], keys_[5]};
}

// Short parameters are padded with zeros and anything past 12 bytes is dropped, so the report has
// its fixed length in either case.
void UsbUnifying::send_dj(uint8_t index, uint8_t type, const std::vector<uint8_t>& params) {
    std::vector<uint8_t> r(kDjLen, 0);
    r[0] = kDjShort;
    r[1] = index;
    r[2] = type;
    std::copy_n(params.begin(), std::min(params.size(), size_t(kDjLen - 3)), r.begin() + 3);
    queue_[2].push_back(r);
}

// Sends the product id and the report mask low byte first. The keyboard's 0x2010 and 0x401a become
// 0x10, 0x20, 0x1a, 0x40, 0, 0 after the leading zero.
void UsbUnifying::paired_notice(uint8_t index) {
    const Paired& d = dev_[index];
    send_dj(index, kDjPaired,
            {0, uint8_t(d.wpid), uint8_t(d.wpid >> 8), uint8_t(d.reports), uint8_t(d.reports >> 8),
             uint8_t(d.reports >> 16), uint8_t(d.reports >> 24)});
}

// Updates the held keys and queues the full state, not the change. An unpaired keyboard changes
// nothing.
void UsbUnifying::key(uint8_t usage, bool down) {
    if (!dev_[kKeyboardIndex].paired) return;
    if (usage >= 0xE0 && usage <= 0xE7) {
        // The eight modifier usages map to one bit each: 0xE1 gives bit 1, that is 0x02.
        uint8_t bit = uint8_t(1u << (usage - 0xE0));
        modifiers_ = down ? modifiers_ | bit : modifiers_ & ~bit;
    } else {
        // A press looks for a free slot, a release for the key's own. If there is none, as with a
        // seventh key held or the release of a key that is not down, no report is sent.
        uint8_t* slot = std::find(std::begin(keys_), std::end(keys_), down ? 0 : usage);
        if (slot == std::end(keys_)) return;
        *slot = down ? usage : 0;
        // Closes the gap so that held keys stay at the front in order of pressing: 4, 5, 6 without
        // 5 becomes 4, 6, 0.
        if (!down) std::rotate(slot, slot + 1, std::end(keys_));
    }
    if (!dj_mode_) {
        queue_[0].push_back(keyboard_report());
        return;
    }
    // In DJ mode the keyboard report has no reserved byte.
    send_dj(kKeyboardIndex, kDjKeyboard, {modifiers_, keys_[0], keys_[1], keys_[2], keys_[3], keys_[4], keys_[5]});
}

// Moves the mouse if it is paired. Otherwise a paired touchpad in raw mode turns the call into a
// contact frame and a release frame at the same point.
void UsbUnifying::move(int8_t dx, int8_t dy, uint8_t buttons) {
    if (!dev_[kMouseIndex].paired) {
        if (dev_[kTouchpadIndex].paired && touchpad_raw_) {
            touch(uint16_t(uint8_t(dx) * 8), uint16_t(uint8_t(dy) * 8), true);
            touch(uint16_t(uint8_t(dx) * 8), uint16_t(uint8_t(dy) * 8), false);
        }
        return;
    }
    // Buttons (16 bits), X and Y in 12 bits each, wheel, pan.
    const uint16_t x = uint16_t(dx) & 0xfff, y = uint16_t(dy) & 0xfff;
    // X and Y share the middle byte. For dx -1 and dy 2, x is 0xfff and y is 0x002, packed as
    // 0xff, 0x2f, 0x00.
    std::vector<uint8_t> p = {buttons, 0, uint8_t(x), uint8_t(x >> 8 | y << 4), uint8_t(y >> 4), 0, 0};
    if (dj_mode_) {
        send_dj(kMouseIndex, kDjMouse, p);
        return;
    }
    // On its own interface the report needs its id in front; a DJ report carries the type in its
    // header instead.
    p.insert(p.begin(), 0x02);
    queue_[1].push_back(p);
}

// The pairing changes in either mode, but the notice goes out in DJ mode alone. An index out of
// range or already unpaired is ignored.
void UsbUnifying::unpair(uint8_t index) {
    if (index < kKeyboardIndex || index > kTouchpadIndex || !dev_[index].paired) return;
    dev_[index].paired = false;
    if (dj_mode_) send_dj(index, kDjUnpaired, {});
}

void UsbUnifying::pair(uint8_t index) {
    if (index < kKeyboardIndex || index > kTouchpadIndex || dev_[index].paired) return;
    dev_[index].paired = true;
    // A newly paired touchpad starts asleep, so its first request gets the busy error and the host
    // has to turn raw reports on again.
    if (index == kTouchpadIndex) touchpad_awake_ = touchpad_raw_ = false;
    if (dj_mode_) paired_notice(index);
}

// Index 0 is no device: it silences the keyboard endpoint, which then gives no answer at all until
// a bus reset. A paired device's index sends a connection notice, in DJ mode alone.
void UsbUnifying::link_lost(uint8_t index) {
    if (index == 0) {
        keyboard_deaf_ = true;
        return;
    }
    if (index < kKeyboardIndex || index > kTouchpadIndex || !dev_[index].paired || !dj_mode_) return;
    send_dj(index, kDjConnection, {1});
}

// Queues three reports a host must cope with: a DJ report one byte short, a full-length one for
// device index 7, which does not exist, and a HID++ notice for that same index. They go out in
// either mode.
void UsbUnifying::send_malformed() {
    queue_[2].push_back(std::vector<uint8_t>(kDjLen - 1, 0));
    queue_[2].back()[0] = kDjShort;
    queue_[2].back()[1] = kKeyboardIndex;
    send_dj(7, kDjKeyboard, {});
    queue_[2].push_back({kHidppShort, 7, 0x41, 0, 0, 0, 0});
}

// Long reports numbered in bytes 2-3 whose other 16 bytes alternate
// between 1..16 and zeros, so that every one changes many values.
void UsbUnifying::burst(unsigned n) {
    // Odd-numbered reports carry 1 to 16 and even ones zeros. The number is 16 bits wide and
    // starts over after 65536 reports.
    for (unsigned i = 0; i < n; ++i) {
        std::vector<uint8_t> r(kLongLen, 0);
        r[0] = kHidppLong;
        r[1] = kReceiver;
        r[2] = uint8_t(i);
        r[3] = uint8_t(i >> 8);
        for (uint8_t k = 0; k < 16 && (i & 1); ++k) r[4 + k] = uint8_t(k + 1);
        queue_[2].push_back(r);
    }
}

// HID++ 1.0 to the receiver's registers; the paired devices answer the
// HID++ 2.0 protocol-version request of the root feature.
void UsbUnifying::hidpp_request(const std::vector<uint8_t>& r) {
    const uint8_t index = r[1], sub = r[2], reg = r[3];
    // Errors are short reports even when the request was long, and echo the sub id and register so
    // that the host can match them to its request.
    auto error = [&](uint8_t code) { queue_[2].push_back({kHidppShort, index, kHidpp1Error, sub, reg, code, 0}); };
    // Any index but 0xff addresses a device behind the receiver, which must be paired. The
    // touchpad has its own handler; keyboard and mouse know the version request alone.
    if (index != kReceiver) {
        if (index < kKeyboardIndex || index > kTouchpadIndex || !dev_[index].paired) return error(kErrInvalidAddress);
        if (index == kTouchpadIndex) return touchpad_request(r);
        if (sub == 0x00 && (reg >> 4) == 1) {  // root feature, protocol version
            // The answer has the same report id and length as the request. Byte 3 is echoed whole,
            // including the low four bits, which the test above ignores.
            std::vector<uint8_t> a(r[0] == kHidppLong ? kLongLen : kShortLen, 0);
            a[0] = r[0];
            a[1] = index;
            a[3] = reg;
            a[4] = 4;
            a[5] = 5;
            queue_[2].push_back(a);
            return;
        }
        return error(kErrInvalidSubId);
    }
    switch (sub) {
    case kSetShortReg:
        // Any register address takes a write, and a later read returns the same three bytes,
        // except for 0x02, whose answer is computed. The 7-byte minimum length guarantees that
        // bytes 4 to 6 exist.
        std::copy_n(r.begin() + 4, 3, registers_[reg]);
        queue_[2].push_back({kHidppShort, kReceiver, kSetShortReg, reg, 0, 0, 0});
        return;
    case kGetShortReg:
        if (reg == 0x02) {  // connection state: the number of paired devices
            queue_[2].push_back({kHidppShort, kReceiver, kGetShortReg, reg, 0,
                                 uint8_t(dev_[kKeyboardIndex].paired + dev_[kMouseIndex].paired), 0});
            return;
        }
        queue_[2].push_back({kHidppShort, kReceiver, kGetShortReg, reg, registers_[reg][0], registers_[reg][1],
                             registers_[reg][2]});
        return;
    case kGetLongReg: {
        // Parameter 0x40 names device 1 and 0x42 device 3. The high four bits are checked
        // separately, so a parameter outside 0x40 to 0x4f is refused whatever index it yields.
        const uint8_t n = uint8_t(r[4] - 0x40 + 1);
        if (reg != kPairingInfo || (r[4] & 0xf0) != 0x40 || n < kKeyboardIndex || n > kTouchpadIndex ||
            !dev_[n].paired)
            return error(kErrInvalidAddress);
        std::vector<uint8_t> a(kLongLen, 0);
        const std::string name = dev_[n].name;
        a[0] = kHidppLong;
        a[1] = kReceiver;
        a[2] = kGetLongReg;
        a[3] = reg;
        a[4] = r[4];
        // The name starts at byte 6 of a 20-byte report, which leaves room for 14 characters; a
        // longer one is cut and its length given as 14.
        a[5] = uint8_t(std::min<size_t>(name.size(), 14));
        std::copy_n(name.begin(), a[5], a.begin() + 6);
        queue_[2].push_back(a);
        return;
    }
    default: error(kErrInvalidSubId);
    }
}

// HID++ 2.0 of the touchpad: long answers echo the feature index and the
// function byte. Asleep, it answers with a busy error, wakes and says it
// is connected.
void UsbUnifying::touchpad_request(const std::vector<uint8_t>& r) {
    const uint8_t feature = r[2], function = uint8_t(r[3] >> 4);
    // Comes before every other check, so even an unsupported first request wakes the touchpad.
    // That request is not carried out; the host has to send it again.
    if (!touchpad_awake_) {
        touchpad_awake_ = true;
        queue_[2].push_back({kHidppShort, kTouchpadIndex, kHidpp1Error, r[2], r[3], kErrBusy, 0});
        const uint16_t wpid = dev_[kTouchpadIndex].wpid;
        queue_[2].push_back({kHidppShort, kTouchpadIndex, 0x41, 0x04, 0x00, uint8_t(wpid), uint8_t(wpid >> 8)});
        return;
    }
    std::vector<uint8_t> a(kLongLen, 0);
    a[0] = kHidppLong;
    a[1] = kTouchpadIndex;
    a[2] = feature;
    a[3] = r[3];
    // Once awake, errors take the long form marked 0xff, unlike the short error used for the busy
    // answer above.
    auto fail = [&](uint8_t code) {
        queue_[2].push_back({kHidppLong, kTouchpadIndex, 0xff, r[2], r[3], code, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    };
    // Short requests are refused here, so the code below can count on all 20 bytes.
    if (r[0] != kHidppLong) return fail(kErrInvalidSubId);
    switch (feature) {
    case kRootFeature:
        if (function == 0) {  // feature lookup by number
            const uint16_t page = uint16_t(r[4] << 8 | r[5]);
            // An index of 0 tells the host that the feature is absent, since 0 belongs to the root
            // itself.
            a[4] = page == 0x0005 ? kNameFeature : page == 0x6100 ? kTouchpadFeature : 0;
        } else if (function == 1) {  // protocol version
            a[4] = 4;
            a[5] = 5;
        } else {
            return fail(kErrInvalidSubId);
        }
        break;
    case kNameFeature: {
        const size_t n = sizeof kTouchpadOwnName - 1;
        if (function == 0) {
            a[4] = uint8_t(n);
        } else if (function == 1) {
            // Returns up to 16 characters from the offset in byte 4. The name has 17, so a host
            // needs offsets 0 and 16, the second giving the last letter alone; an offset past the
            // end gives zeros.
            for (size_t i = r[4], k = 4; i < n && k < kLongLen; ++i, ++k) a[k] = uint8_t(kTouchpadOwnName[i]);
        } else {
            return fail(kErrInvalidSubId);
        }
        break;
    }
    case kTouchpadFeature:
        if (function == 0) {  // raw info: sizes, 2 contacts, origin lower left, resolution unknown
            // Sizes go high byte first: 1500 is 0x05, 0xDC and 1000 is 0x03, 0xE8.
            a[4] = uint8_t(kTouchpadWidth >> 8);
            a[5] = uint8_t(kTouchpadWidth);
            a[6] = uint8_t(kTouchpadHeight >> 8);
            a[7] = uint8_t(kTouchpadHeight);
            a[11] = 2;
            a[12] = 1;
        } else if (function == 2) {
            // Any other value turns raw reports off again, and move() then drops its input while
            // the mouse is unpaired.
            touchpad_raw_ = r[4] == 0x05;
        } else {
            return fail(kErrInvalidSubId);
        }
        break;
    default: return fail(kErrInvalidSubId);
    }
    queue_[2].push_back(a);
}

// One contact (finger 1, a finger, pressure 20) of a raw frame that ends
// the frame.
void UsbUnifying::touch(uint16_t x, uint16_t y, bool down) {
    std::vector<uint8_t> f(kLongLen, 0);
    f[0] = kHidppLong;
    f[1] = kTouchpadIndex;
    f[2] = kTouchpadFeature;
    f[3] = 0;
    uint8_t* b = f.data() + 4;
    b[2] = uint8_t((x >> 8) & 0x3f);
    b[3] = uint8_t(x);
    // The contact flag shares a byte with the top six bits of Y: a contact at y 1000 (0x3E8) gives
    // 0x43 here and 0xE8 in the next byte.
    b[4] = uint8_t((down ? 0x40 : 0) | ((y >> 8) & 0x3f));
    b[5] = uint8_t(y);
    b[6] = 20;
    b[7] = 20;
    b[8] = 0x11;   // finger 1, end of frame
    b[15] = 0x01;  // one contact
    queue_[2].push_back(f);
}

// The OUT endpoint takes the keyboard's LED byte and stalls on an empty packet, which has no byte
// to read. The same state can be set by SET_REPORT on interface 0 or by a DJ LED report.
UsbReply UsbUnifying::data_out(uint8_t ep, const uint8_t* data, size_t len) {
    if (ep != 1 || len < 1) return UsbReply::Stall;
    kbd_leds_ = data[0];
    return UsbReply::Ack;
}

void UsbUnifying::dj_request(const std::vector<uint8_t>& r) {
    switch (r[2]) {
    // Switching affects input from now on; reports already queued stay in the form they have.
    // Leaving DJ mode takes a new configuration.
    case kDjSwitchMode: dj_mode_ = true; return;
    case kDjQueryPaired:
        // One notice per paired device, in index order, and none for the others; with nothing
        // paired the host gets no answer.
        for (uint8_t i = kKeyboardIndex; i <= kTouchpadIndex; ++i)
            if (dev_[i].paired) paired_notice(i);
        return;
    case kDjLeds:
        if (r[1] == kKeyboardIndex) kbd_leds_ = r[3];  // the paired keyboard's LED report body
        return;
    }
}

bool UsbUnifying::class_request(const Request& r, std::vector<uint8_t>& data) {
    if ((r.type & 0x1F) != 1 || r.index > 2) return false;
    if (r.type == 0xA1) {
        if (r.request == kGetIdle) {
            data = {0};
            return true;
        }
        return false;  // no feature reports, nor input reports on request
    }
    if (r.type != 0x21) return false;
    if (r.request == kSetIdle) return true;
    // Report type 2 is an output report. The check for empty data protects the reads of data[0]
    // below.
    if (r.request != kSetReport || (r.value >> 8) != 2 || data.empty()) return false;
    const uint8_t id = uint8_t(r.value);
    if (r.index == 0) {  // keyboard LEDs (no report id)
        kbd_leds_ = data[0];
        return true;
    }
    // The report id stands both in the request's value and in the first data byte, and the two
    // must agree. Interface 1 accepts no output reports.
    if (r.index != 2 || data[0] != id) return false;
    // Each id is accepted with its exact length only, so the handlers need no bounds checks for
    // their fixed offsets. An unknown DJ type still counts as accepted, though dj_request() does
    // nothing with it.
    if (id == kHidppShort && data.size() == kShortLen) hidpp_request(data);
    else if (id == kHidppLong && data.size() == kLongLen) hidpp_request(data);
    else if (id == kDjShort && data.size() == kDjLen) dj_request(data);
    else return false;
    return true;
}

void UsbUnifying::bus_reset() {
    // Ends the silence that link_lost(0) began, which makes a bus reset the host's way to recover
    // the keyboard.
    keyboard_deaf_ = false;
    UsbFunction::bus_reset();
}

UsbReply UsbUnifying::data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) {
    len = 0;
    if (ep < 1 || ep > 3) return UsbReply::Stall;
    // No answer at all, unlike the NAK of an empty queue; queued keyboard reports are kept
    // meanwhile.
    if (ep == 1 && keyboard_deaf_) return UsbReply::None;
    auto& q = queue_[ep - 1];
    if (q.empty()) return UsbReply::Nak;
    // A reference into the queue, so the copy has to come before pop_front(). If the host's buffer
    // is smaller than the report, the rest is lost with it.
    const std::vector<uint8_t>& r = q.front();
    len = std::min(r.size(), max);
    std::memcpy(buf, r.data(), len);
    q.pop_front();
    return UsbReply::Ack;
}

}  // namespace sim
