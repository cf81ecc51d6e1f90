// A station of the full-MAC adapter's micro-AP, run inside the adapter's
// firmware model: once associated it asks for an address by DHCP
// (broadcast flag set, so the server answers to the broadcast address),
// answers ARP and ICMP echo requests for the address it took, and sends
// echo requests of its own to the server every 200 ms; after the third
// reply it tells the server so in a UDP datagram to port 5354
// ("station: 3 echo replies"). Frames are
// Ethernet II as the AP's data path carries them.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/clock.h"

namespace sim {

class MwifiexStation {
public:
    using Bytes = std::vector<uint8_t>;
    MwifiexStation(Clock& clock, const uint8_t mac[6], std::function<void(const Bytes&)> send);
    ~MwifiexStation();
    // Associated: DHCP starts. Departed: everything stops.
    void start();
    void stop();
    // A frame of the AP for this station (or for all).
    void receive(const uint8_t* f, size_t len);
    bool running() const { return running_; }
    uint32_t address() const { return ip_; }
    uint64_t echo_replies() const { return pongs_; }

private:
    void discover();
    void request();
    void ping();
    void send_ip(const uint8_t* dst_mac, uint32_t dst, uint8_t proto, const Bytes& payload);
    void send_dhcp(uint8_t type);
    void send_udp(const uint8_t* dst_mac, uint32_t dst, uint16_t sport, uint16_t dport, const Bytes& data);
    void schedule(uint64_t& id, uint32_t ms, void (MwifiexStation::*fn)());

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
};

}  // namespace sim
