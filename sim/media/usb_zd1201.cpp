/*
 * Plays the adapter's firmware between the host's USB transfers and the simulated air. Vendor
 * requests collect and check an image; until it passes, both OUT endpoints answer Nak. A finished
 * transfer on endpoint 2 goes to command(), which works on the records in rids_, and one on
 * endpoint 1 to data_frame(), which sends to air_. Replies, link notices and received frames share
 * the queue in_, which data_in() hands out in order. A bus reset drops the image, the queue and
 * the link.
 */
#include "media/usb_zd1201.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace sim {

namespace {

constexpr char kMagic[] = "ZD1201SIMFW";  // 11 bytes, then the kind byte
constexpr size_t kMps = 64;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
void put16le(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}
std::vector<uint8_t> u16v(uint16_t x) { return {uint8_t(x), uint8_t(x >> 8)}; }
void append(std::vector<uint8_t>& v, const uint8_t* p, size_t n) {
    size_t at = v.size();
    v.resize(at + n);
    if (n) std::memcpy(&v[at], p, n);
}

}  // namespace

// Request 2 in class_request() checks this layout: magic, kind, payload, then the little-endian
// sum of all bytes before it. It wants more than 16 bytes, so payload must be at least 1.
std::vector<uint8_t> zd1201_firmware_image(bool ap, size_t payload) {
    std::vector<uint8_t> img(kMagic, kMagic + 11);
    img.push_back(ap ? 'A' : 'S');
    for (size_t i = 0; i < payload; ++i) img.push_back(uint8_t(i * 7 + 3));
    uint32_t sum = 0;
    for (uint8_t b : img) sum += b;
    for (int i = 0; i < 4; ++i) img.push_back(uint8_t(sum >> (8 * i)));
    return img;
}

UsbZd1201::UsbZd1201(Clock& clock, std::unique_ptr<WifiAir> air, Options opt)
    : UsbFunction(UsbSpeed::Full), clock_(clock), air_(std::move(air)), opt_(opt), mutator_(opt.mutate) {
    reset_firmware();
    if (opt_.unplug_at >= 0)
        clock_.schedule(clock_.from_ticks(uint64_t(opt_.unplug_at * 1e6), 1'000'000), [this] { unplug(); });
    if (opt_.cycles > 0) clock_.schedule(clock_.from_ticks(3'000'000, 1'000'000), [this] { cycle(opt_.cycles); });
}

void UsbZd1201::cycle(int left) {
    unplug();
    clock_.schedule(clock_.now() + clock_.from_ticks(500'000, 1'000'000), [this, left] {
        replug();
        if (left > 1)
            clock_.schedule(clock_.now() + clock_.from_ticks(uint64_t(opt_.cycle_up * 1e6), 1'000'000),
                           [this, left] { cycle(left - 1); });
    });
}

std::vector<uint8_t> UsbZd1201::device_descriptor() const {
    return {18, 1, 0x10, 0x01, 0, 0, 0, 64, 0x86, 0x05, 0x00, 0x34, 0x00, 0x01, 0, 0, 0, 1};
}

std::vector<uint8_t> UsbZd1201::config_descriptor() const {
    // 39 is the total length, 9 + 9 + 3 * 7. The endpoints' 64 bytes must equal kMps, by which
    // data_out() and data_in() tell the end of a transfer.
    return {9, 2, 39, 0, 1, 1, 0, 0x80, 250,  //
            9, 4, 0, 0, 3, 0xff, 0, 0, 0,     // vendor-specific
            7, 5, 0x81, 2, 64, 0, 0,          //
            7, 5, 0x01, 2, 64, 0, 0,          //
            7, 5, 0x02, 2, 64, 0, 0};
}

void UsbZd1201::bus_reset() {
    UsbFunction::bus_reset();
    fw_.clear();
    fw_ok_ = false;
    reset_firmware();
}

// in_pos_ must return to 0 when in_ is cleared, or the next message would start partway in. 0xfc00
// starts as 1, which enable() requires; 0xfc02 starts absent, so nothing is joined until the host
// writes a name.
void UsbZd1201::reset_firmware() {
    rids_.clear();
    rids_[0xfda0] = u16v(2);
    rids_[0xfc01] = {0x02, 0x5a, 0x44, 0x12, 0x01, 0x01};
    rids_[0xfc00] = u16v(1);
    rids_[0xfc03] = u16v(6);
    rids_[0xfc0c] = u16v(100);
    rids_[0xfc82] = u16v(2500);
    rids_[0xfc83] = u16v(2500);
    rids_[0xfd44] = u16v(11);
    for (auto& o : out_) o.clear();
    in_.clear();
    in_pos_ = 0;
    enabled_ = false;
    if (air_) air_->join(nullptr, {});
}

bool UsbZd1201::class_request(const Request& r, std::vector<uint8_t>& data) {
    if ((r.type & 0x60) != 0x40) return false;  // vendor requests only
    switch (r.request) {
    case 0:  // a firmware chunk
        append(fw_, data.data(), data.size());
        return true;
    case 2: {  // the image is complete: it runs when it is one
        fw_ok_ = fw_.size() > 16 && !std::memcmp(fw_.data(), kMagic, 11);
        if (fw_ok_) {
            uint32_t sum = 0;
            for (size_t i = 0; i + 4 < fw_.size(); ++i) sum += fw_[i];
            fw_ok_ = sum == (uint32_t(fw_[fw_.size() - 4]) | uint32_t(fw_[fw_.size() - 3]) << 8 |
                             uint32_t(fw_[fw_.size() - 2]) << 16 | uint32_t(fw_[fw_.size() - 1]) << 24);
        }
        return true;
    }
    case 4:
        data = {uint8_t(fw_ok_ ? 0 : 0x80)};
        return true;
    default:
        return false;
    }
}

UsbReply UsbZd1201::data_out(uint8_t ep, const uint8_t* data, size_t len) {
    if (ep != 1 && ep != 2) return UsbReply::Stall;
    if (!fw_ok_) return UsbReply::Nak;
    std::vector<uint8_t>& t = out_[ep];
    append(t, data, len);
    if (len == kMps) return UsbReply::Ack;  // a short packet ends the transfer
    // A 128-byte transfer gets here only with a third, zero-length packet. The swap empties the
    // endpoint's buffer for the next transfer before the handler runs.
    std::vector<uint8_t> done;
    done.swap(t);
    if (ep == 2)
        command(done);
    else
        data_frame(done);
    return UsbReply::Ack;
}

UsbZd1201::~UsbZd1201() {
    if (mutator_.on())
        std::fprintf(stderr, "%s: mutated %llu of %llu messages to the host\n", name(),
                     (unsigned long long)mutator_.mutated(), (unsigned long long)mutator_.seen());
}

UsbReply UsbZd1201::data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) {
    len = 0;
    if (ep != 1) return UsbReply::Stall;
    if (in_.empty()) return UsbReply::Nak;
    // A message is mutated (or not) as its first packet goes, once the
    // bring-up's records have passed.
    constexpr uint64_t kBringUpMessages = 60;
    // The count rises only while in_pos_ is 0, so once per message however many packets it takes;
    // the 61st is the first that may be changed.
    if (in_pos_ == 0 && ++in_messages_ > kBringUpMessages &&
        (opt_.mutate_for < 0 || clock_.now() < clock_.from_ticks(uint64_t(opt_.mutate_for * 1e6), 1'000'000)))
        mutator_.maybe_mutate(in_.front(), 0);
    const std::vector<uint8_t>& m = in_.front();
    size_t n = std::min({max, kMps, m.size() - in_pos_});
    std::memcpy(buf, m.data() + in_pos_, n);
    in_pos_ += n;
    len = n;
    // A transfer ends with a short packet (a zero-length one after a whole
    // last packet).
    if (n < kMps) {
        in_.pop_front();
        in_pos_ = 0;
    }
    return UsbReply::Ack;
}

void UsbZd1201::command(const std::vector<uint8_t>& t) {
    if (t.size() < 16) return;
    if (t[0] == 1) {  // a record write, 16 bytes at a time
        if (t[1] == 0) {
            rec_.clear();
            // The count is in 16-bit words and includes the record number, so 4 words mean 6 bytes
            // of data. Chunks are padded to 16 bytes, so rec_ can hold more than rec_len_;
            // commit() cuts the rest.
            rec_len_ = size_t(le16(&t[4])) * 2 - 2;
            rec_rid_ = le16(&t[6]);
            append(rec_, t.data() + 8, t.size() - 8);
        } else {
            append(rec_, t.data() + 4, t.size() - 4);
        }
        return;
    }
    uint16_t code = le16(&t[4]), p0 = le16(&t[6]);
    switch (code) {
    case 0x00:
        enabled_ = false;
        if (air_) air_->join(nullptr, {});
        break;
    case 0x01:
        enable();
        break;
    case 0x02:
        // The notice must come before join(nullptr), after which joined() is null and status 2
        // would not be sent.
        if (enabled_ && air_ && air_->joined()) link_status(2);
        enabled_ = false;
        if (air_) air_->join(nullptr, {});
        break;
    case 0x11:
        if (p0 == 0xf101) reply_scan();
        break;
    case 0x17:
        reply_record(p0);
        break;
    case 0x21: {
        if (opt_.silent_rid == p0) break;
        auto it = rids_.find(p0);
        std::vector<uint8_t> r(16, 0);
        put16le(r, 4, 0x0121);
        put16le(r, 6, p0);
        // The length is 4 more than the data: 10 for the 6-byte 0xfc01, 4 for a record that does
        // not exist.
        put16le(r, 8, uint16_t((it == rids_.end() ? 0 : it->second.size()) + 4));
        queue(std::move(r));
        break;
    }
    case 0x0121: {
        commit(p0);
        std::vector<uint8_t> r(16, 0);
        put16le(r, 4, 0x0121);
        put16le(r, 6, p0);
        queue(std::move(r));
        break;
    }
    default:
        break;
    }
}

// Stores the assembled write only if it was for this record. A 5-byte key comes as 3 words, 6
// bytes, and loses the last one here.
void UsbZd1201::commit(uint16_t rid) {
    if (rid != rec_rid_) return;
    std::vector<uint8_t> d(rec_.begin(), rec_.begin() + std::min(rec_len_, rec_.size()));
    // Keys are 5 or 13 bytes; the word count rounds odd lengths up.
    if (rid >= 0xfc24 && rid <= 0xfc27 && (d.size() == 6 || d.size() == 14)) d.pop_back();
    rids_[rid] = d;
}

// While a network is joined this returns early, so a new name in 0xfc02 takes effect only once the
// old network has been left, as by command 0x00 or 0x02.
void UsbZd1201::enable() {
    enabled_ = true;
    if (!air_ || air_->joined()) return;
    // operator[] adds an empty record if none was written, and the size test below rejects it.
    // References into a std::map survive insertions, so the second lookup does not disturb want.
    const std::vector<uint8_t>& want = rids_[0xfc02];
    const std::vector<uint8_t>& port = rids_[0xfc00];
    if (want.size() < 2 || port.size() < 2 || le16(port.data()) != 1) return;
    size_t n = std::min<size_t>(le16(want.data()), want.size() - 2);
    const WifiNetwork* net = air_->find(std::string(want.begin() + 2, want.begin() + 2 + long(n)));
    if (!net) return;
    air_->join(net, [this](Frame f) { from_air(f); });
    rids_[0xfd42] = std::vector<uint8_t>(net->bssid, net->bssid + 6);
    // The communications quality of the frames heard from the access
    // point: quality, then signal and noise in dBm (as a byte, so that
    // they read as the levels its scan entry gives).
    int signal_dbm = (net->quality * 100 + 256) / 255 - 100, noise_dbm = net->noise / 100 - 100;
    // Quality 80 gives 8256 / 255 - 100 = -68, stored as 188; noise 950 gives 9 - 100 = -91,
    // stored as 165.
    rids_[0xfd43] = {uint8_t(net->quality), 0, uint8_t(signal_dbm), 0, uint8_t(noise_dbm), 0};
    rids_[0xfc03] = u16v(uint16_t(net->channel));
    link_status(1);
    if (opt_.frag_train && net->bridged) {
        Frame big(14 + 3000, 0x5a);
        std::memcpy(big.data(), rids_[0xfc01].data(), 6);
        std::memcpy(big.data() + 6, net->bssid, 6);
        big[12] = 0x88;
        big[13] = 0xb5;  // a local experimental EtherType
        // The low four bits are the fragment number. With seq_ at 0 the fragments carry 16, 17 and
        // 18, and the whole frame after them 32.
        uint16_t seq = uint16_t(++seq_ << 4);
        for (int i = 0; i < 3; ++i)
            queue(rx_frame(big, uint16_t(seq | i), i < 2 ? 0x0400 : 0, 14 + size_t(i) * 1000, 1000));
        queue(rx_frame(big, uint16_t(++seq_ << 4), 0, 14, 100));
    }
}

void UsbZd1201::link_status(uint16_t status) {
    std::vector<uint8_t> m(10, 0);
    m[0] = 2;
    put16le(m, 2, 6);
    put16le(m, 4, 2);
    put16le(m, 6, 0xf200);
    put16le(m, 8, status);
    queue(std::move(m));
}

// The first 64-byte chunk has 8 bytes of head and up to 56 of data, later ones 4 and up to 60. The
// loop runs at least once, so an absent or empty record still gets a 9-byte reply.
void UsbZd1201::reply_record(uint16_t rid) {
    auto it = rids_.find(rid);
    std::vector<uint8_t> d = it == rids_.end() ? std::vector<uint8_t>{} : it->second;
    std::vector<uint8_t> m;
    size_t pos = 0;
    bool first = true;
    do {
        size_t start = m.size();
        size_t head = first ? 8 : 4;
        m.resize(start + head, 0);
        m[start] = 3;
        size_t n = std::min(d.size() - pos, kMps - head);
        append(m, d.data() + pos, n);
        pos += n;
        first = false;
    } while (pos < d.size());
    // The transfer's type byte ends it (alone in a chunk of its own when
    // the data fill the last one).
    m.push_back(3);
    queue(std::move(m));
}

void UsbZd1201::reply_scan() {
    std::vector<uint8_t> p(8, 0);
    put16le(p, 2, 0xf101);
    auto entry = [&p](const WifiNetwork& n, size_t essid_len) {
        std::vector<uint8_t> e(62, 0);
        e[0] = uint8_t(n.channel);
        e[2] = uint8_t(n.noise / 10);
        e[4] = uint8_t(n.quality);
        std::memcpy(&e[6], n.bssid, 6);
        e[14] = uint8_t(1 | (n.privacy ? 0x10 : 0));
        e[16] = uint8_t(essid_len);
        // The name has 32 bytes, up to the rates at 50. essid_len comes separately so that
        // bad_scan can claim 40.
        std::memcpy(&e[18], n.essid.data(), std::min<size_t>(n.essid.size(), 32));
        const uint8_t rates[] = {0x82, 0x84, 0x8b, 0x96};
        std::memcpy(&e[50], rates, sizeof rates);
        append(p, e.data(), e.size());
    };
    if (air_)
        for (const WifiNetwork& n : air_->networks()) entry(n, n.essid.size());
    if (opt_.bad_scan && air_) {
        entry(air_->networks()[1], 40);
        entry(air_->networks()[2], air_->networks()[2].essid.size());
        p.resize(p.size() - 30);
    }
    // Set last, so that it counts the words left after the bad_scan cut. Three plain entries make
    // 8 + 3 * 62 = 194 bytes, 97 words.
    put16le(p, 0, uint16_t(p.size() / 2));
    std::vector<uint8_t> m;
    // 194 bytes go as pieces of 60, 60, 60 and 14, each behind a 4-byte head with its size; a full
    // piece fills one packet.
    for (size_t pos = 0; pos < p.size(); pos += 60) {
        size_t n = std::min<size_t>(60, p.size() - pos);
        size_t at = m.size();
        m.resize(at + 4, 0);
        m[at] = 2;
        m[at + 2] = uint8_t(n);
        append(m, p.data() + pos, n);
    }
    queue(std::move(m));
}

// The firmware's layout of a received frame: SNAP header, EtherType,
// payload, then sequence, BSSID, frame control, destination, source,
// payload length and the type byte.
std::vector<uint8_t> UsbZd1201::rx_frame(const Frame& eth, uint16_t seq, uint16_t fc, size_t from,
                                         size_t len) const {
    // from + len must not pass the end of eth. The result is len + 33 bytes, with the sequence
    // little-endian but the length big-endian.
    std::vector<uint8_t> m = {0xaa, 0xaa, 0x03, 0x00, 0x00, 0x00, eth[12], eth[13]};
    append(m, eth.data() + from, len);
    m.push_back(uint8_t(seq));
    m.push_back(uint8_t(seq >> 8));
    const uint8_t* bssid = air_ && air_->joined() ? air_->joined()->bssid : eth.data() + 6;
    append(m, bssid, 6);
    m.push_back(uint8_t(0x08 | (fc & 0xff)));
    m.push_back(uint8_t(0x02 | (fc >> 8)));
    append(m, eth.data(), 12);
    m.push_back(uint8_t(len >> 8));
    m.push_back(uint8_t(len));
    m.push_back(1);
    return m;
}

void UsbZd1201::from_air(const Frame& f) {
    if (f.size() < 14 || !enabled_ || !attached()) return;
    // The receive FIFO is full: the frame is lost on the air, as the
    // real part loses it.
    if (in_.size() >= kMaxInQueue) {
        ++dropped_;
        return;
    }
    ++from_air_;
    if (f[12] == (kAirFragment >> 8) && f[13] == (kAirFragment & 0xff)) {
        // A station's 802.11 fragment, as the wired peer laid it out:
        // sequence control, frame control, the frame's EtherType, its
        // piece of the payload.
        if (f.size() < 20) return;
        // Rebuilds a plain Ethernet frame for rx_frame(). The sender's sequence control is kept
        // and seq_ left alone, since the fragments of one frame must share a sequence number.
        Frame inner(f.begin(), f.begin() + 12);
        inner.push_back(f[18]);
        inner.push_back(f[19]);
        inner.insert(inner.end(), f.begin() + 20, f.end());
        queue(rx_frame(inner, le16(&f[14]), uint16_t(le16(&f[16]) & 0x0400), 14, inner.size() - 14));
        return;
    }
    queue(rx_frame(f, uint16_t(++seq_ << 4), 0, 14, f.size() - 14));
}

void UsbZd1201::data_frame(const std::vector<uint8_t>& t) {
    size_t T = t.size();
    if (T < 18 || t[T - 1] != 0 || !enabled_ || !air_) return;
    // The field counts 6 SNAP bytes, the EtherType and the payload; n is the Ethernet length. A
    // 100-byte payload has 108 in the field and n = 114.
    size_t n = (size_t(t[T - 3]) << 8 | t[T - 2]) + 6;
    // Below 14 there is no EtherType, and n - 12 could wrap. The second test keeps the data ahead
    // of the addresses, which start 15 bytes before the end.
    if (n < 14 || 6 + (n - 12) > T - 15) return;
    Frame f(t.begin() + long(T - 15), t.begin() + long(T - 3));
    append(f, t.data() + 6, n - 12);
    ++to_air_;
    air_->send(f);
}

}  // namespace sim
