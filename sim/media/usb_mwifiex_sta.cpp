#include "media/usb_mwifiex_sta.h"

#include "media/wifi_eapol.h"

#include <cstring>
#include <string>

namespace sim {

namespace {

constexpr uint8_t kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr uint32_t kRetryMs = 1000, kPingMs = 200, kReportAfter = 3;

void put16be(std::vector<uint8_t>& v, uint16_t x) {
    v.push_back(uint8_t(x >> 8));
    v.push_back(uint8_t(x));
}
void put32be(std::vector<uint8_t>& v, uint32_t x) {
    put16be(v, uint16_t(x >> 16));
    put16be(v, uint16_t(x));
}
// Appends n bytes (a loop: vector::insert of a short array trips a false
// bounds warning of the compiler).
void append(std::vector<uint8_t>& v, const uint8_t* p, size_t n) {
    size_t at = v.size();
    v.resize(at + n);
    std::memcpy(v.data() + at, p, n);
}
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t be32(const uint8_t* p) { return uint32_t(be16(p)) << 16 | be16(p + 2); }

uint16_t checksum(const uint8_t* p, size_t n) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2) sum += be16(p + i);
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

}  // namespace

MwifiexStation::MwifiexStation(Clock& clock, const uint8_t mac[6], std::function<void(const Bytes&)> send)
    : clock_(clock), send_(std::move(send)) {
    std::memcpy(mac_, mac, 6);
}

MwifiexStation::~MwifiexStation() { stop(); }

void MwifiexStation::schedule(uint64_t& id, uint32_t ms, void (MwifiexStation::*fn)()) {
    if (id) clock_.cancel(id);
    id = clock_.schedule(clock_.now() + clock_.from_ticks(ms, 1000), [this, &id, fn] {
        id = 0;
        if (running_) (this->*fn)();
    });
}

void MwifiexStation::start(const uint8_t* pmk, const Bytes& rsn) {
    stop();
    running_ = true;
    ++xid_;
    pongs_ = 0;
    secure_ = pmk != nullptr;
    secured_ = have_ptk_ = false;
    gtk_.clear();
    if (secure_) {
        std::memcpy(pmk_, pmk, 32);
        rsn_ = rsn;
        for (int k = 0; k < 32; ++k) snonce_[k] = uint8_t(xid_ * 31 + k * 7);
        return;  // the AP's message 1 comes first
    }
    schedule(dhcp_timer_, 50, &MwifiexStation::discover);
}

// The supplicant's side: message 1 (the AP's nonce) answered with message
// 2, message 3 (its MIC checked, the group key unwrapped) with message 4.
void MwifiexStation::eapol(const uint8_t* f, size_t len) {
    using namespace eapol;
    const uint8_t* k = f + 14;
    size_t n = len - 14;
    if (!secure_ || n < kData || k[1] != 3) return;
    uint16_t info = uint16_t(k[kInfo] << 8 | k[kInfo + 1]);
    uint64_t replay = 0;
    for (int i = 0; i < 8; ++i) replay = replay << 8 | k[kReplay + i];
    size_t data_len = size_t(k[kDataLen] << 8 | k[kDataLen + 1]);
    if (!(info & kPairwise) || !(info & kAck) || kData + data_len > n) return;
    auto send_key = [&](const Bytes& body) {
        Bytes fr;
        append(fr, f + 6, 6);
        append(fr, mac_, 6);
        put16be(fr, 0x888E);
        fr.insert(fr.end(), body.begin(), body.end());
        send_(fr);
    };
    if (!(info & kMic)) {  // message 1
        std::memcpy(anonce_, k + kNonce, 32);
        derive_ptk(pmk_, f + 6, mac_, anonce_, snonce_, ptk_);
        have_ptk_ = true;
        send_key(key_frame(kPairwise | kMic | kVersion2, replay, snonce_, rsn_, ptk_));
        return;
    }
    if (!have_ptk_ || !(info & kInstall) || !(info & kEncrypted) || std::memcmp(k + kNonce, anonce_, 32) ||
        !check_mic(ptk_, k, kData + data_len))
        return;
    Bytes plain;
    if (!unwrap(ptk_ + 16, k + kData, data_len, plain)) return;
    // The group key's element: DD, length, 00-0F-AC:1, key id, reserved, key.
    for (size_t o = 0; o + 2 <= plain.size() && o + 2 + plain[o + 1] <= plain.size(); o += 2 + plain[o + 1]) {
        const uint8_t* e = &plain[o];
        if (e[0] == 0xDD && e[1] >= 6 + 16 && e[2] == 0x00 && e[3] == 0x0F && e[4] == 0xAC && e[5] == 1)
            gtk_.assign(e + 8, e + 2 + e[1]);
    }
    static const uint8_t zero[32] = {};
    send_key(key_frame(kPairwise | kMic | kSecure | kVersion2, replay, zero, {}, ptk_));
    if (!secured_) schedule(dhcp_timer_, 50, &MwifiexStation::discover);
    secured_ = true;
}

void MwifiexStation::stop() {
    running_ = false;
    offered_ = server_ = ip_ = 0;
    if (dhcp_timer_) clock_.cancel(dhcp_timer_);
    if (ping_timer_) clock_.cancel(ping_timer_);
    dhcp_timer_ = ping_timer_ = 0;
}

void MwifiexStation::send_ip(const uint8_t* dst_mac, uint32_t dst, uint8_t proto, const Bytes& payload) {
    Bytes f;
    append(f, dst_mac, 6);
    append(f, mac_, 6);
    put16be(f, 0x0800);
    size_t ip = f.size();
    f.insert(f.end(), {0x45, 0});
    put16be(f, uint16_t(20 + payload.size()));
    put16be(f, ip_id_++);
    put16be(f, 0);
    f.push_back(64);
    f.push_back(proto);
    put16be(f, 0);
    put32be(f, ip_);
    put32be(f, dst);
    uint16_t c = checksum(&f[ip], 20);
    f[ip + 10] = uint8_t(c >> 8);
    f[ip + 11] = uint8_t(c);
    f.insert(f.end(), payload.begin(), payload.end());
    send_(f);
}

// DHCP from 0.0.0.0:68 to 255.255.255.255:67 (UDP checksum left 0).
void MwifiexStation::send_dhcp(uint8_t type) {
    Bytes d(236, 0);
    d[0] = 1;  // request
    d[1] = 1;  // Ethernet
    d[2] = 6;
    for (int k = 0; k < 4; ++k) d[4 + k] = uint8_t(xid_ >> (24 - 8 * k));
    d[10] = 0x80;  // broadcast answers
    std::memcpy(&d[28], mac_, 6);
    d.insert(d.end(), {99, 130, 83, 99, 53, 1, type});
    if (type == 3) {
        d.insert(d.end(), {50, 4});
        put32be(d, offered_);
        d.insert(d.end(), {54, 4});
        put32be(d, server_);
    }
    d.push_back(255);
    uint32_t keep = ip_;
    ip_ = 0;
    send_udp(kBroadcast, 0xffffffff, 68, 67, d);
    ip_ = keep;
}

void MwifiexStation::send_udp(const uint8_t* dst_mac, uint32_t dst, uint16_t sport, uint16_t dport, const Bytes& d) {
    Bytes u;
    put16be(u, sport);
    put16be(u, dport);
    put16be(u, uint16_t(8 + d.size()));
    put16be(u, 0);
    u.insert(u.end(), d.begin(), d.end());
    send_ip(dst_mac, dst, 17, u);
}

void MwifiexStation::discover() {
    offered_ = 0;
    send_dhcp(1);
    schedule(dhcp_timer_, kRetryMs, &MwifiexStation::discover);
}

void MwifiexStation::request() { send_dhcp(3); }

void MwifiexStation::ping() {
    Bytes icmp = {8, 0, 0, 0, 0x53, 0x54};
    put16be(icmp, ++ping_seq_);
    for (int i = 0; i < 56; ++i) icmp.push_back(uint8_t(i));
    uint16_t c = checksum(icmp.data(), icmp.size());
    icmp[2] = uint8_t(c >> 8);
    icmp[3] = uint8_t(c);
    send_ip(server_mac_, server_, 1, icmp);
    schedule(ping_timer_, kPingMs, &MwifiexStation::ping);
}

void MwifiexStation::receive(const uint8_t* f, size_t len) {
    if (!running_ || len < 14 || !std::memcmp(f + 6, mac_, 6)) return;
    uint16_t type = be16(f + 12);
    if (type == 0x888E) return eapol(f, len);
    const uint8_t* p = f + 14;
    size_t n = len - 14;
    if (type == 0x0806 && n >= 28 && be16(p + 6) == 1 && ip_ && be32(p + 24) == ip_) {
        // Who has our address: we do.
        Bytes r;
        append(r, f + 6, 6);
        append(r, mac_, 6);
        put16be(r, 0x0806);
        append(r, p, 6);
        put16be(r, 2);
        append(r, mac_, 6);
        put32be(r, ip_);
        append(r, p + 8, 10);  // the asker's hardware and protocol addresses
        send_(r);
        return;
    }
    if (type != 0x0800 || n < 20 || (p[0] >> 4) != 4) return;
    size_t ihl = size_t(p[0] & 15) * 4, total = be16(p + 2);
    if (ihl < 20 || total > n || total < ihl) return;
    uint32_t src = be32(p + 12), dst = be32(p + 16);
    const uint8_t* l4 = p + ihl;
    size_t l4n = total - ihl;
    if (p[9] == 1 && l4n >= 8 && ip_ && dst == ip_) {
        if (l4[0] == 8) {  // echo request: the same payload back
            Bytes icmp(l4, l4 + l4n);
            icmp[0] = 0;
            icmp[2] = icmp[3] = 0;
            uint16_t c = checksum(icmp.data(), icmp.size());
            icmp[2] = uint8_t(c >> 8);
            icmp[3] = uint8_t(c);
            send_ip(f + 6, src, 1, icmp);
        } else if (l4[0] == 0 && be16(l4 + 4) == 0x5354 && ++pongs_ == kReportAfter) {
            // Told to the server, whose side cannot see our count.
            std::string text = "station: " + std::to_string(pongs_) + " echo replies" + (note_ ? note_() : "") + "\n";
            send_udp(server_mac_, server_, 5354, 5354, Bytes(text.begin(), text.end()));
        }
        return;
    }
    if (p[9] != 17 || l4n < 8 + 240 || be16(l4 + 2) != 68) return;
    const uint8_t* d = l4 + 8;
    size_t dn = l4n - 8;
    if (d[0] != 2 || be32(d + 4) != xid_ || std::memcmp(d + 28, mac_, 6) || be32(d + 236) != 0x63825363) return;
    uint8_t msg = 0;
    uint32_t server = 0;
    for (size_t o = 240; o < dn && d[o] != 255;) {
        if (d[o] == 0) {
            ++o;
            continue;
        }
        if (o + 2 > dn || o + 2 + d[o + 1] > dn) break;
        if (d[o] == 53 && d[o + 1] == 1) msg = d[o + 2];
        if (d[o] == 54 && d[o + 1] == 4) server = be32(d + o + 2);
        o += 2 + d[o + 1];
    }
    if (msg == 2 && !offered_ && server) {  // offer
        offered_ = be32(d + 16);
        server_ = server;
        request();
    } else if (msg == 5 && offered_ && server == server_) {  // acknowledged
        ip_ = be32(d + 16);
        std::memcpy(server_mac_, f + 6, 6);
        if (dhcp_timer_) clock_.cancel(dhcp_timer_);
        dhcp_timer_ = 0;
        schedule(ping_timer_, kPingMs, &MwifiexStation::ping);
    }
}

}  // namespace sim
