/*
 * Links one station to a wired peer: join() sets the network and the receiver, and frames pass
 * either way only while that network is the bridged one.
 */
#include "media/wifi_air.h"

namespace sim {

WifiAir::WifiAir(std::unique_ptr<NetPeer> tap, std::string essid) : tap_(std::move(tap)) {
    networks_.push_back({std::move(essid), {0x02, 0x5a, 0x44, 0x00, 0x00, 0x01}, 6, 80, 950, false, true});
    networks_.push_back({"neighbour", {0x02, 0x5a, 0x44, 0x00, 0x00, 0x02}, 1, 40, 950, true, false});
    networks_.push_back({"far-away", {0x02, 0x5a, 0x44, 0x00, 0x00, 0x03}, 11, 10, 950, false, false});
    if (tap_)
        tap_->set_receiver([this](Frame f) {
            if (!joined_ || !joined_->bridged || !rx_) return;
            ++received_;
            rx_(std::move(f));
        });
}

// The result points into networks_, which does not change after the constructor, so joined_ can
// keep it for this object's lifetime.
const WifiNetwork* WifiAir::find(const std::string& essid) const {
    for (const WifiNetwork& n : networks_)
        if (n.essid == essid) return &n;
    return nullptr;
}

void WifiAir::join(const WifiNetwork* net, std::function<void(Frame)> rx) {
    joined_ = net;
    rx_ = std::move(rx);
}

void WifiAir::send(const Frame& frame) {
    if (!joined_ || !joined_->bridged || !tap_) return;
    ++sent_;
    tap_->send(frame);
}

}  // namespace sim
