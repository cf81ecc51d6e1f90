// A station of the full-MAC adapter's micro-AP, run inside the adapter's
// firmware model: once associated it asks for an address by DHCP
// (broadcast flag set, so the server answers to the broadcast address),
// answers ARP and ICMP echo requests for the address it took, and sends
// echo requests of its own to the server every 200 ms; after the third
// reply it tells the server so in a UDP datagram to port 5354
// ("station: 3 echo replies", and what the firmware's note adds). Frames
// are Ethernet II as the AP's data path carries them. On a WPA2-PSK BSS it
// first runs the supplicant's side of the 4-way handshake with the AP's
// authenticator (user space on the box): message 2 with the RSN element
// of its association request, message 3's group key unwrapped, message 4;
// DHCP starts after it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"

namespace sim {

class MwifiexStation {
public:
    using Bytes = std::vector<uint8_t>;
    MwifiexStation(Clock& clock, const uint8_t mac[6], std::function<void(const Bytes&)> send);
    ~MwifiexStation();
    // Associated: DHCP starts, or with a PMK the handshake first (rsn:
    // the element of the association request). Departed: everything stops.
    void start(const uint8_t* pmk = nullptr, const Bytes& rsn = {});
    void stop();
    // A frame of the AP for this station (or for all).
    void receive(const uint8_t* f, size_t len);
    bool running() const { return running_; }
    uint32_t address() const { return ip_; }
    uint64_t echo_replies() const { return pongs_; }
    // The handshake's pairwise and group keys, once it is done.
    bool secured() const { return secured_; }
    const uint8_t* tk() const { return ptk_ + 32; }
    const Bytes& gtk() const { return gtk_; }
    // What the report adds (the firmware's view of the BSS).
    void set_note(std::function<std::string()> note) { note_ = std::move(note); }

private:
    void discover();
    void request();
    void ping();
    void send_ip(const uint8_t* dst_mac, uint32_t dst, uint8_t proto, const Bytes& payload);
    void send_dhcp(uint8_t type);
    void send_udp(const uint8_t* dst_mac, uint32_t dst, uint16_t sport, uint16_t dport, const Bytes& data);
    void schedule(uint64_t& id, uint32_t ms, void (MwifiexStation::*fn)());
    void eapol(const uint8_t* f, size_t len);

    Clock& clock_;
    uint8_t mac_[6];
    std::function<void(const Bytes&)> send_;
    bool running_ = false;
    uint32_t xid_ = 0x53540001;
    uint32_t offered_ = 0, server_ = 0, ip_ = 0;
    uint8_t server_mac_[6] = {};
    uint16_t ping_seq_ = 0, ip_id_ = 1;
    uint64_t pongs_ = 0;
    uint64_t dhcp_timer_ = 0, ping_timer_ = 0;
    // The supplicant: PMK, the element it associated with, the AP's nonce
    // and its own, the keys.
    bool secure_ = false, secured_ = false, have_ptk_ = false;
    uint8_t pmk_[32] = {}, anonce_[32] = {}, snonce_[32] = {}, ptk_[48] = {};
    Bytes rsn_, gtk_;
    std::function<std::string()> note_;
};

}  // namespace sim
