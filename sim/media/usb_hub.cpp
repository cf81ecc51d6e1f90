/*
 * Simulates a high-speed hub: it keeps the state of its downstream ports, routes transactions to
 * the devices on them and reports port changes to the host. The host powers and resets a port
 * through class_request and port_feature; only a reset enables it, and only then does traffic
 * pass. High-speed devices are reached through route, slower ones through start_split, which runs
 * the transaction at once and stores the outcome for complete_split. Events on a port set bits in
 * its change word, which data_in summarises until the host clears them. All time comes from the
 * caller's microframe number.
 */
#include "media/usb_hub.h"
#include "media/usb_ids.h"

#include <algorithm>

namespace sim {

namespace {

// Port status and change bits (wPortStatus, wPortChange) and features.
enum : uint16_t {
    // The same bits serve the status and change words. kReset appears just as a change, because a
    // port reset completes within the request.
    kConnection = 1u << 0, kEnable = 1u << 1, kSuspend = 1u << 2, kReset = 1u << 4, kPower = 1u << 8,
    kLowSpeed = 1u << 9, kHighSpeed = 1u << 10,
};
enum : uint16_t {
    kFeatEnable = 1, kFeatSuspend = 2, kFeatReset = 4, kFeatPower = 8, kFeatCConnection = 16, kFeatCEnable = 17,
    kFeatCSuspend = 18, kFeatCOverCurrent = 19, kFeatCReset = 20, kFeatIndicator = 22,
};
enum : uint8_t { kGetStatus = 0, kClearFeature = 1, kSetFeature = 3, kGetDescriptor = 6, kClearTtBuffer = 8,
                 kResetTt = 9, kStopTt = 11 };
constexpr uint8_t kDtHub = 0x29;

}  // namespace

UsbHub::UsbHub() : UsbFunction(UsbSpeed::High) {
    self_powered_ = true;
    // The ports point back at this object, so a hub must not be copied or moved.
    for (Port& p : ports_) p.hub = this;
}

void UsbHub::Port::plug(UsbDevice* d) {
    if (d == dev) return;
    dev = d;
    // The device learns its socket even on an unpowered port; the connect change then waits until
    // port_feature turns the power on. The port does not own the device, which must be unplugged
    // before it is destroyed.
    if (d) d->set_home(this);
    if (!powered) return;
    if (!d) enabled = suspended = false;
    change |= kConnection;
}

// A suspended port's device resumed: the port reports it, and a hub whose
// own port sleeps passes the wakeup upstream.
void UsbHub::Port::resume_signalled() {
    if (!suspended || !enabled) return;
    suspended = false;
    change |= kSuspend;
    // This goes upstream only if the hub is itself attached and its remote wakeup is armed.
    hub->signal_wakeup();
}

// A full-speed device sets neither speed bit. An enabled high-speed one reads 0x100 + 0x400 + 2 +
// 1 = 0x503.
uint16_t UsbHub::Port::status() const {
    uint16_t s = powered ? kPower : 0;
    if (powered && dev) {
        s |= kConnection;
        if (dev->speed() == UsbSpeed::Low) s |= kLowSpeed;
        if (dev->speed() == UsbSpeed::High) s |= kHighSpeed;
    }
    if (enabled) s |= kEnable;
    if (suspended) s |= kSuspend;
    return s;
}

void UsbHub::bus_reset() {
    UsbFunction::bus_reset();
    tt_.clear();
    // The plugged devices stay in `dev`, so they show up again once the host powers the ports.
    for (Port& p : ports_) {
        p.powered = p.enabled = p.suspended = false;
        p.change = 0;
    }
}

void UsbHub::power_lost() {
    bus_reset();
    for (Port& p : ports_)
        if (p.dev) p.dev->power_lost();
}

// The search recurses through hubs behind this one. Slower devices are skipped even when their
// port is enabled, as they need split transactions.
UsbDevice* UsbHub::route(uint8_t addr) {
    if (addr == address()) return this;
    if (!configuration()) return nullptr;
    for (Port& p : ports_)
        if (p.enabled && !p.suspended && p.dev && p.dev->speed() == UsbSpeed::High)
            if (UsbDevice* d = p.dev->route(addr)) return d;
    return nullptr;
}

// --- The transaction translator ------------------------------------------

std::vector<UsbHub::TtBuffer>::iterator UsbHub::tt_find(uint8_t addr, uint8_t ep, bool in, uint64_t uframe) {
    // Expiry happens on lookup, not by a timer. A periodic transaction started in microframe 100
    // can be collected from 101 to 103 and is dropped by a lookup at 104.
    std::erase_if(tt_, [&](const TtBuffer& b) { return uframe > b.expires; });
    return std::find_if(tt_.begin(), tt_.end(),
                        [&](const TtBuffer& b) { return b.addr == addr && b.ep == ep && (b.in == in || b.control); });
}

UsbReply UsbHub::start_split(int port, UsbSpeed speed, uint8_t addr, uint8_t ep, uint8_t pid, const uint8_t* out,
                             size_t len, size_t max_in, uint64_t uframe, bool periodic) {
    if (!configuration() || port < 1 || port > kPorts) return UsbReply::None;
    Port& p = ports_[port - 1];
    // The device on the port must itself answer `addr`, at the speed the split names.
    if (!p.enabled || p.suspended || !p.dev || p.dev->speed() != speed || p.dev->route(addr) != p.dev)
        return UsbReply::None;
    const bool in = pid == 1;
    // (tt_find drops expired buffers: end() only after it.)
    if (auto held = tt_find(addr, ep, in, uframe); held != tt_.end()) return UsbReply::Nak;
    // The Ack returned below means only that the split was taken; the device's own answer, even a
    // Nak or Stall, waits in `reply`.
    TtBuffer b{addr, ep, in, pid == 2, UsbReply::None, {}, uframe + 1, periodic ? uframe + 3 : UINT64_MAX};
    if (pid == 2) {
        b.reply = p.dev->setup(ep, out);
    } else if (pid == 0) {
        b.reply = p.dev->out(ep, out, len);
    } else {
        // The extra 64 bytes leave room for a device that hands over more than `max_in`.
        b.data.resize(std::max<size_t>(max_in, 1) + 64);
        size_t got = 0;
        b.reply = p.dev->in(ep, b.data.data(), max_in, got);
        b.data.resize(b.reply == UsbReply::Ack ? got : 0);
    }
    tt_.push_back(std::move(b));
    return UsbReply::Ack;
}

UsbReply UsbHub::complete_split(uint8_t addr, uint8_t ep, uint8_t pid, uint8_t* buf, size_t max, size_t& len,
                                uint64_t uframe, bool& nyet) {
    len = 0;
    nyet = false;
    auto b = tt_find(addr, ep, pid == 1, uframe);
    if (b == tt_.end()) return UsbReply::None;
    // A buffer that is not ready stays in place, so the host can ask again in a later microframe.
    if (uframe < b->ready) {
        nyet = true;
        return UsbReply::Nak;
    }
    // Read before the erase, which invalidates `b`. An outcome is collected once; asking again
    // yields None.
    UsbReply r = b->reply;
    // More than the host asked for still reaches it: it sees the babble.
    len = std::min(b->data.size(), max + 1);
    // `buf` needs room for max + 1 bytes: with `max` 8 and 12 bytes held, 9 are copied.
    std::copy_n(b->data.begin(), len, buf);
    tt_.erase(b);
    return r;
}

// wValue: endpoint bits 3:0, device address bits 10:4, endpoint type bits
// 12:11 (0 control), direction bit 15 (IN).
bool UsbHub::clear_tt_buffer(uint16_t devinfo) {
    // For example 0x9032 names endpoint 2 of device 3, type 2, direction IN.
    const uint8_t ep = devinfo & 0xF, addr = (devinfo >> 4) & 0x7F;
    const bool control = ((devinfo >> 11) & 3) == 0, in = devinfo & 0x8000;
    // The request carries no time; microframe 0 makes the lookup drop nothing as expired.
    auto b = tt_find(addr, ep, in, 0);
    if (b != tt_.end() && b->control == control) tt_.erase(b);
    return true;
}

std::vector<uint8_t> UsbHub::device_descriptor() const {
    // Hub class, single transaction translator, a maker and a product string.
    return {18, 1, 0x00, 0x02, 9, 0, 1, 64, uint8_t(kUsbVendor), uint8_t(kUsbVendor >> 8),
            uint8_t(kUsbProductHub), uint8_t(kUsbProductHub >> 8), 0x00, 0x01, 1, 2, 0, 1};
}

std::vector<uint8_t> UsbHub::string_descriptor(uint8_t index) const {
    if (index == 1) return ascii_string("Ulvek");
    if (index == 2) return ascii_string("USB 2.0 Hub");
    return UsbFunction::string_descriptor(index);
}

// The total of 25 is 9 + 9 + 7. Interval 12 means 2^11 microframes of 125 us, which is 256 ms.
std::vector<uint8_t> UsbHub::config_descriptor() const {
    return {9, 2, 25, 0, 1, 1, 0, 0xE0, 0,   // self powered, remote wakeup
            9, 4, 0, 0, 1, 9, 0, 0, 0,       // hub interface
            7, 5, 0x81, 3, 1, 0, 12};        // status change: 1 byte every 256 ms
}

std::vector<uint8_t> UsbHub::other_descriptor(const Request& r) const {
    if ((r.value >> 8) == 6) return {10, 6, 0x00, 0x02, 9, 0, 1, 64, 1, 0};  // device qualifier
    return {};
}

bool UsbHub::port_feature(bool set, int i, uint16_t feature) {
    Port& p = ports_[i];
    switch (feature) {
    case kFeatPower:
        // Repeating the current power state must not report another connect change.
        if (set == p.powered) return true;
        p.powered = set;
        if (!set) p.enabled = p.suspended = false;
        // A device plugged in while the power was off becomes visible here, so its connect change
        // is raised now.
        if (p.dev) {
            p.change |= kConnection;
            if (!set) p.dev->power_lost();
        }
        return true;
    case kFeatReset:
        if (!set) return false;
        // Resetting an empty or unpowered port succeeds but changes nothing. Otherwise the device
        // returns to address 0 and its port opens at once.
        if (p.powered && p.dev) {
            p.dev->bus_reset();
            p.enabled = true;
            p.suspended = false;
            p.change |= kReset;
        }
        return true;
    case kFeatSuspend:
        if (set) {
            if (p.enabled) p.suspended = true;
        } else if (p.suspended) {
            // The resume completes immediately, so its change bit is set in the same request.
            p.suspended = false;
            p.change |= kSuspend;
        }
        return true;
    case kFeatEnable:
        if (set) return false;
        p.enabled = p.suspended = false;
        return true;
    case kFeatCConnection: p.change &= ~kConnection; return !set;
    case kFeatCEnable: p.change &= ~kEnable; return !set;
    case kFeatCSuspend: p.change &= ~kSuspend; return !set;
    // No over-current is ever raised, so there is nothing to clear.
    case kFeatCOverCurrent: return !set;
    case kFeatCReset: p.change &= ~kReset; return !set;
    default: return false;
    }
}

bool UsbHub::class_request(const Request& r, std::vector<uint8_t>& data) {
    // The low byte is the port; the high byte may carry the indicator selector.
    const int port = r.index & 0xFF;
    if (r.type == 0xA0 && r.request == kGetDescriptor && (r.value >> 8) == kDtHub) {
        // Per-port power switching and over-current, TT think time 8 FS bit
        // times, port indicator lights; part of a compound device whose
        // port 2 is built in (not removable).
        data = {9, kDtHub, kPorts, 0x8D, 0x00, 50, 100, 0x04, 0xFF};
        return true;
    }
    if (r.type == 0xA0 && r.request == kGetStatus) {
        data = {0, 0, 0, 0};
        return true;
    }
    if (r.type == 0x20 && (r.request == kClearFeature || r.request == kSetFeature)) return r.value <= 1;
    // Requests to the hub itself are handled above, since they name no port. From here on the port
    // number indexes ports_.
    if (port < 1 || port > kPorts) return false;
    Port& p = ports_[port - 1];
    // Status comes first, then change, both low byte first. Reading does not clear the change
    // bits.
    if (r.type == 0xA3 && r.request == kGetStatus) {
        uint16_t s = p.status();
        data = {uint8_t(s), uint8_t(s >> 8), uint8_t(p.change), uint8_t(p.change >> 8)};
        return true;
    }
    if (r.type == 0x23 && r.request == kSetFeature && r.value == kFeatIndicator) {
        // The selector (automatic, amber, green, off) is in wIndex's high byte.
        if ((r.index >> 8) > 3) return false;
        p.light = uint8_t(r.index >> 8);
        return true;
    }
    if (r.type == 0x23 && (r.request == kClearFeature || r.request == kSetFeature))
        return port_feature(r.request == kSetFeature, port - 1, r.value);
    // One translator for all ports: its number is 1.
    if (r.type == 0x23 && r.request == kClearTtBuffer) return port == 1 && clear_tt_buffer(r.value);
    if (r.type == 0x23 && r.request == kResetTt) {
        tt_.clear();
        return port == 1;
    }
    // Nothing has to be stopped, as start_split finishes each transaction before it returns.
    if (r.type == 0x23 && r.request == kStopTt) return port == 1;
    return false;
}

uint32_t UsbHub::lights() const {
    uint32_t v = 0;
    // Port 1 amber and port 3 green give 0x201.
    for (int i = 0; i < kPorts; ++i) v |= uint32_t(ports_[i].light) << (4 * i);
    return v;
}

UsbReply UsbHub::data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) {
    len = 0;
    if (ep != 1) return UsbReply::Stall;
    uint8_t map = 0;
    // Bit 0 stands for the hub itself and stays clear; changes on ports 1 and 3 give 0x0A. The map
    // is rebuilt at each poll, so a change is reported again until the host clears it.
    for (int i = 0; i < kPorts; ++i)
        if (ports_[i].change) map |= uint8_t(1u << (i + 1));
    if (!map || !max) return UsbReply::Nak;
    buf[0] = map;
    len = 1;
    return UsbReply::Ack;
}

}  // namespace sim
