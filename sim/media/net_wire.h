// What lies at the far end of the box's Ethernet cable: a host TAP device
// (real programs on this machine are the box's peers), a loopback plug, or
// nothing. Between the port and the peer an optional stage drops, delays
// and reorders frames with a seeded generator, and a recorder writes what
// crossed the wire to a pcap file stamped with virtual time.
//
// Frames are Ethernet frames from the destination address on, without the
// FCS, as a TAP device carries them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/host_waits.h"

namespace sim {

using Frame = std::vector<uint8_t>;

// The peer side of the cable. Frames for the box are handed to the receiver
// as they arrive, at the virtual time of their arrival.
class NetPeer {
public:
    virtual ~NetPeer() = default;
    // A frame the box put on the wire.
    virtual void send(const Frame& frame) = 0;
    void set_receiver(std::function<void(Frame)> rx) { rx_ = std::move(rx); }
    // Frames the peer could not take (host queue full, host side down).
    uint64_t send_failures() const { return send_failures_; }

protected:
    void deliver(Frame frame) {
        if (rx_) rx_(std::move(frame));
    }
    uint64_t send_failures_ = 0;

private:
    std::function<void(Frame)> rx_;
};

// An existing host TAP device, opened by name (the caller made it, in a
// network namespace of its own). Null with `error` set when it cannot be
// attached. Arriving frames are read whenever the machine looks at its
// host descriptors; an idle box sleeps on the device and wakes for a frame.
std::unique_ptr<NetPeer> open_tap(const std::string& ifname, HostWaits& waits, std::string& error);

// A loopback plug: every frame the box sends comes straight back to it.
std::unique_ptr<NetPeer> make_loop_plug();

// Seeded loss, reorder and delay in both directions, in front of `inner`.
struct NetImpairment {
    double loss = 0;         // probability that a frame is lost
    double reorder = 0;      // probability that a frame is held back so later ones pass it
    uint64_t delay_us = 0;   // one-way delay added to every frame
    uint64_t seed = 1;
    bool any() const { return loss > 0 || reorder > 0 || delay_us > 0; }
};
std::unique_ptr<NetPeer> make_impaired(std::unique_ptr<NetPeer> inner, const NetImpairment& how, Clock& clock);

// Frames as the box's port sent and received them, in a pcap file (link
// type Ethernet) whose time stamps are the board's virtual time.
class PcapWriter {
public:
    PcapWriter(Clock& clock) : clock_(clock) {}
    ~PcapWriter();
    bool open(const std::string& path, std::string& error);
    void record(const Frame& frame);

private:
    Clock& clock_;
    FILE* file_ = nullptr;
};

}  // namespace sim
