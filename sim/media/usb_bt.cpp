#include "media/usb_bt.h"
#include "media/usb_ids.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {

namespace {

constexpr uint8_t kCommand = 1, kAcl = 2, kSco = 3, kEvent = 4;
// The boot loader's pseudo-packets: a command from the bulk pipe, an event
// for the bulk pipe, the firmware has started.
constexpr uint8_t kBulkCommand = 0x81, kBulkEvent = 0x84, kBooted = 0x85;
constexpr size_t kEventMax = 64, kBulkMax = 512;
constexpr size_t kQueueLimit = 256;
// SCO packet sizes of interface 1's alternate settings.
constexpr uint8_t kScoSizes[6] = {0, 9, 17, 25, 33, 49};

// Header length and payload length of an H:4 packet of `type` from its
// header bytes; 0 for a type the dongle does not carry.
size_t header_len(uint8_t type) {
    switch (type) {
    case kAcl: return 4;
    case kSco: return 3;
    case kEvent: case kBulkEvent: return 2;
    case kBooted: return 1;
    default: return 0;
    }
}
size_t payload_len(uint8_t type, const uint8_t* h) {
    if (type == kAcl) return size_t(h[2]) | size_t(h[3]) << 8;
    if (type == kBooted) return h[0];
    return type == kSco ? h[2] : h[1];
}

}  // namespace

UsbBt::~UsbBt() {
    if (fd_ >= 0) ::close(fd_);
}

bool UsbBt::connect(const std::string& path, std::string& error) {
    sockaddr_un sa{};
    if (path.empty() || path.size() >= sizeof sa.sun_path) {
        error = "bad socket path '" + path + "'";
        return false;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
        error = path + ": " + std::strerror(errno) + " (is the controller's server running?)";
        ::close(fd);
        return false;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    fd_ = fd;
    path_ = path;
    watch();
    return true;
}

void UsbBt::watch() {
    if (fd_ < 0) return;
    waits_.add(
        fd_,
        [this] {
            drain();
            watch();
        },
        settle_ns_, [this] { return commands_owed_ || !acl_owed_.empty(); });
}

void UsbBt::drain() {
    uint8_t buf[4096];
    for (;;) {
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            rx_.insert(rx_.end(), buf, buf + n);
            if (settle_ns_) waits_.touch();
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        hang_up();
        return;
    }
    parse();
}

// The far end closed (or sent what no controller sends): the radio is dead.
void UsbBt::hang_up() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    rx_.clear();
}

void UsbBt::parse() {
    size_t at = 0;
    while (at < rx_.size()) {
        uint8_t type = rx_[at];
        const size_t h = header_len(type);
        if (!h) {  // not a stream of H:4 packets any more
            hang_up();
            return;
        }
        if (rx_.size() - at < 1 + h) break;
        const size_t total = h + payload_len(type, &rx_[at + 1]);
        if (rx_.size() - at < 1 + total) break;
        std::vector<uint8_t> pkt(rx_.begin() + long(at + 1), rx_.begin() + long(at + 1 + total));
        at += 1 + total;
        if (type == kBooted) {  // the boot loader has handed over to the firmware
            boot_loader_ = false;
            continue;
        }
        // The bulk pipe carries the boot loader's events, the firmware's
        // ACL data: a packet for the other one is dropped.
        if ((type == kBulkEvent && !boot_loader_) || (type == kAcl && boot_loader_)) continue;
        if (type == kBulkEvent) {
            count_answers(pkt);
            type = kAcl;  // on the bulk pipe
        }
        ++packets_[type];
        if (type == kEvent) count_answers(pkt);
        // Until the host configured the dongle (and chose a SCO setting),
        // nothing listens; a host that does not collect loses the oldest
        // packets, as the controller's buffers overrun.
        InQueue& q = type == kEvent ? events_ : type == kAcl ? acl_ : sco_;
        if (configuration() && (type != kSco || sco_alt_) && !(type == kAcl && lost(pkt))) {
            if (q.packets.size() >= kQueueLimit) {
                q.packets.pop_front();
                q.pos = 0;
            }
            q.packets.push_back(std::move(pkt));
        }
    }
    rx_.erase(rx_.begin(), rx_.begin() + long(at));
}

bool UsbBt::lost(const std::vector<uint8_t>& acl) {
    if (loss_ <= 0 || acl.size() < 4) return false;
    const unsigned boundary = (acl[1] >> 4) & 3;
    if (boundary == 1) {  // a continuation goes with its frame
        if (dropping_) ++dropped_;
        return dropping_;
    }
    dropping_ = false;
    if (acl.size() < 8 || (acl[6] | acl[7] << 8) < 0x0040) return false;
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    dropping_ = double(rng_ >> 11) / double(uint64_t(1) << 53) < loss_;
    if (dropping_) ++dropped_;
    return dropping_;
}

// Command Complete and Command Status answer a command each (a Reset's
// completion drops every link's packets); Number Of Completed Packets (on
// an AMP controller Number Of Completed Data Blocks) hands back the ACL
// packets it counts; Disconnection Complete (Disconnection Logical Link
// Complete) ends a link's.
void UsbBt::count_answers(const std::vector<uint8_t>& event) {
    if (event.size() < 2) return;
    const uint8_t code = event[0];
    if ((code == 0x0e || code == 0x0f) && commands_owed_) --commands_owed_;
    if (code == 0x0e && event.size() >= 5 && (event[3] | event[4] << 8) == 0x0c03) acl_owed_.clear();
    if (code == 0x05 && event.size() >= 5 && !event[2]) acl_owed_.erase(uint16_t((event[3] | event[4] << 8) & 0x0fff));
    if (code == 0x46 && event.size() >= 5 && !event[2]) acl_owed_.erase(uint16_t((event[3] | event[4] << 8) & 0x0fff));
    // Entries of (handle, packets) after the count; blocks follow on AMP.
    size_t first, step;
    if (code == 0x13 && event.size() >= 3) first = 2, step = 4;
    else if (code == 0x48 && event.size() >= 5) first = 4, step = 6;
    else return;
    const size_t n = event[first];
    for (size_t i = 0; i < n && first + 1 + step * i + 3 < event.size(); ++i) {
        const size_t at = first + 1 + step * i;
        const uint16_t handle = uint16_t((event[at] | event[at + 1] << 8) & 0x0fff);
        const uint64_t done = event[at + 2] | uint64_t(event[at + 3]) << 8;
        auto it = acl_owed_.find(handle);
        if (it == acl_owed_.end()) continue;
        it->second -= std::min(it->second, done);
        if (!it->second) acl_owed_.erase(it);
    }
}

void UsbBt::send(uint8_t type, const uint8_t* data, size_t len) {
    if (fd_ < 0) return;
    if (type == kBulkCommand) {
        ++commands_owed_;
    } else {
        ++packets_[type];
        if (type == kCommand) ++commands_owed_;
    }
    if (type == kAcl && len >= 2) ++acl_owed_[uint16_t((data[0] | data[1] << 8) & 0x0fff)];
    if (settle_ns_) waits_.touch();
    std::vector<uint8_t> out(1 + len);
    out[0] = type;
    std::memcpy(out.data() + 1, data, len);
    // The socket is local and the peer reads promptly; a write that does
    // not go through whole leaves the stream unframed, so the link ends.
    size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
        if (n > 0) {
            done += size_t(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            fd_set w;
            FD_ZERO(&w);
            FD_SET(fd_, &w);
            timeval tv{1, 0};
            if (::select(fd_ + 1, nullptr, &w, nullptr, &tv) > 0) continue;
        }
        hang_up();
        return;
    }
}

std::vector<uint8_t> UsbBt::device_descriptor() const {
    // Bluetooth class (wireless controller, RF, Bluetooth programming),
    // vendor 0x1209, a product of its own for each dongle.
    const uint16_t vendor = vendor_ ? vendor_ : kUsbVendor;
    const uint16_t product = vendor_ ? product_ : uint16_t(kUsbProductBtFirst + index_);
    return {18, 1, 0x00, 0x02, device_class(), 0x01, protocol(), 64, uint8_t(vendor), uint8_t(vendor >> 8),
            uint8_t(product), uint8_t(product >> 8),
            uint8_t(release_), uint8_t(release_ >> 8), 1, 2, 3, 1};
}

std::vector<uint8_t> UsbBt::config_descriptor() const {
    std::vector<uint8_t> c = {9, 2, 0, 0, uint8_t(amp_ ? 1 : 2), 1, 0, 0xE0, 50,
                              // interface 0: events and ACL data
                              9, 4, 0, 0, 3, device_class(), 0x01, protocol(), 0,
                              7, 5, 0x81, 0x03, kEventMax, 0x00, 1,   // interrupt in, every microframe
                              7, 5, 0x02, 0x02, 0x00, 0x02, 0,        // bulk out, 512 bytes
                              7, 5, 0x82, 0x02, 0x00, 0x02, 0};       // bulk in, 512 bytes
    // interface 1: SCO data, one alternate setting per packet size
    for (uint8_t alt = 0; alt < (amp_ ? 0 : 6); ++alt) {
        const uint8_t sz = kScoSizes[alt];
        const uint8_t more[] = {9, 4, 1, alt, 2, 0xE0, 0x01, 0x01, 0,
                                7, 5, 0x03, 0x01, sz, 0, 1,   // isochronous out
                                7, 5, 0x83, 0x01, sz, 0, 1};  // isochronous in
        c.insert(c.end(), std::begin(more), std::end(more));
    }
    c[2] = uint8_t(c.size());
    c[3] = uint8_t(c.size() >> 8);
    return c;
}

std::vector<uint8_t> UsbBt::string_descriptor(uint8_t index) const {
    if (index == 1) return ascii_string("Ulvek");
    if (index == 2) return ascii_string(vendor_class_ ? "BCM20702A0" : "Bluetooth Dongle");
    if (index == 3) return ascii_string(("BT" + std::to_string(index_)).c_str());
    return UsbFunction::string_descriptor(index);
}

std::vector<uint8_t> UsbBt::other_descriptor(const Request& r) const {
    if ((r.value >> 8) == 6) return {10, 6, 0x00, 0x02, device_class(), 0x01, protocol(), 64, 1, 0};  // device qualifier
    return {};
}

bool UsbBt::class_request(const Request& r, std::vector<uint8_t>& data) {
    // An HCI command: class request to the interface (or the device), no
    // reply on the default pipe: the controller answers with events.
    const uint8_t request = amp_ ? 0x2B : 0;
    if ((r.type == 0x20 || r.type == 0x21 || r.type == 0x00 || r.type == 0x40) && r.request == request && data.size() >= 3 &&
        size_t(3 + data[2]) == data.size()) {
        send(kCommand, data.data(), data.size());
        return true;
    }
    return false;
}

void UsbBt::configured(uint8_t config) {
    // A fresh configuration: whatever the host did not take is stale.
    events_ = {};
    acl_ = {};
    sco_ = {};
    sco_out_.clear();
    acl_out_.clear();
    sco_alt_ = 0;
    (void)config;
}

bool UsbBt::select_alt(uint8_t iface, uint8_t alt) {
    if (iface == 0) return alt == 0;
    if (iface != 1 || alt >= 6) return false;
    sco_alt_ = alt;
    sco_out_.clear();
    return true;
}

size_t UsbBt::sco_packet() const { return kScoSizes[sco_alt_]; }

UsbReply UsbBt::hand_out(InQueue& q, uint8_t* buf, size_t max, size_t& len, bool end_with_short) {
    len = 0;
    if (q.zlp_due) {
        q.zlp_due = false;
        return UsbReply::Ack;
    }
    if (q.packets.empty()) return UsbReply::Nak;
    const std::vector<uint8_t>& p = q.packets.front();
    len = std::min(max, p.size() - q.pos);
    std::memcpy(buf, p.data() + q.pos, len);
    q.pos += len;
    if (q.pos == p.size()) {
        q.zlp_due = end_with_short && len == max;
        q.packets.pop_front();
        q.pos = 0;
    }
    return UsbReply::Ack;
}

UsbReply UsbBt::data_out(uint8_t ep, const uint8_t* data, size_t len) {
    if (ep == 0x02) {
        // ACL packets (the boot loader's commands) arrive whole in one bulk
        // transfer: the transfer's packets are joined until the announced
        // length is there.
        acl_out_.insert(acl_out_.end(), data, data + len);
        const size_t head = boot_loader_ ? 3 : 4;
        while (acl_out_.size() >= head) {
            const size_t total = head + (boot_loader_ ? acl_out_[2] : payload_len(kAcl, acl_out_.data()));
            if (acl_out_.size() < total) break;
            send(boot_loader_ ? kBulkCommand : kAcl, acl_out_.data(), total);
            acl_out_.erase(acl_out_.begin(), acl_out_.begin() + long(total));
        }
        return UsbReply::Ack;
    }
    if (ep == 0x03) {
        if (!sco_alt_ || len > sco_packet()) return UsbReply::None;
        sco_out_.insert(sco_out_.end(), data, data + len);
        while (sco_out_.size() >= 3) {
            const size_t total = 3 + payload_len(kSco, sco_out_.data());
            if (sco_out_.size() < total) break;
            send(kSco, sco_out_.data(), total);
            sco_out_.erase(sco_out_.begin(), sco_out_.begin() + long(total));
        }
        return UsbReply::Ack;
    }
    return UsbReply::Stall;
}

UsbReply UsbBt::data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) {
    if (ep == 1) return hand_out(events_, buf, std::min(max, kEventMax), len, false);
    if (ep == 2) return hand_out(acl_, buf, std::min(max, kBulkMax), len, true);
    if (ep == 3) {
        // Isochronous: every interval gets a packet, empty when no SCO
        // data waits.
        len = 0;
        if (!sco_alt_) return UsbReply::Ack;
        if (sco_.packets.empty()) return UsbReply::Ack;
        return hand_out(sco_, buf, std::min(max, sco_packet()), len, false);
    }
    return UsbReply::Stall;
}

}  // namespace sim
