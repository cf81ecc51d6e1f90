// The air around a simulated USB Wi-Fi adapter: a few networks it can
// hear in a scan, one of which (the bridged network) has an access point
// whose wired side is a host TAP device. A station that joins the bridged
// network by its name carries Ethernet frames to and from the TAP device;
// the other networks only answer scans.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "media/net_wire.h"

namespace sim {

struct WifiNetwork {
    std::string essid;
    uint8_t bssid[6];
    int channel;
    int quality;  // 0-100
    int noise;    // the adapter's own units
    bool privacy;
    bool bridged;  // the one with the TAP device behind it
};

class WifiAir {
public:
    // `tap` may be null (no wired side: frames are dropped).
    WifiAir(std::unique_ptr<NetPeer> tap, std::string essid);

    const std::vector<WifiNetwork>& networks() const { return networks_; }
    // The network of that name, or null.
    const WifiNetwork* find(const std::string& essid) const;

    // A station joined (or left: null) a network; frames from the wired
    // side reach it through `rx` while it is on the bridged network.
    void join(const WifiNetwork* net, std::function<void(Frame)> rx);
    const WifiNetwork* joined() const { return joined_; }
    // A frame the station sent: onto the wire when on the bridged network.
    void send(const Frame& frame);
    uint64_t sent() const { return sent_; }
    uint64_t received() const { return received_; }

private:
    std::unique_ptr<NetPeer> tap_;
    std::vector<WifiNetwork> networks_;
    const WifiNetwork* joined_ = nullptr;
    std::function<void(Frame)> rx_;
    uint64_t sent_ = 0, received_ = 0;
};

}  // namespace sim
