// A full-speed zd1201 USB 802.11b adapter (0586:3400) with its firmware's
// side of the protocol: the firmware upload on the default pipe (a
// synthetic image the build makes, checked by its magic and sum), 16-byte
// commands and record writes on bulk OUT 2, data frames on bulk OUT 1,
// and every reply, information frame and received frame on bulk IN 1.
// The firmware keeps its configuration records, scans by answering with
// the air's networks, and joins the network whose name the desired-ESSID
// record holds when the MAC is enabled; the joined bridged network's
// frames come from and go to its WifiAir.
//
// Faults for the driver's tests (--usb-wifi options):
//   unplug=SEC      the adapter is pulled that many virtual seconds in
//   silent-rid=HEX  reads of that record are never answered
//   bad-scan        the scan reply also holds an entry with a 40-byte
//                   ESSID length and ends with an entry cut short
//   frag-train      after joining, a frame in three 1000-byte fragments
//                   (more than a reassembly buffer holds), then a whole one
//   cycles=N        from 3 virtual seconds in, pulled and plugged back N
//                   times, one cycle every two seconds (pulled for half a
//                   second of it)
//   cycle-up=S      each cycle's plugged time, S seconds instead of 1.5
//                   (room for the guest to count its memory between)
//
// The wired peer sends a station's 802.11 fragment as an Ethernet frame of
// EtherType 0x88B6 (kAirFragment): destination and source are the
// fragment's addresses, then the sequence control (little-endian: sequence
// number << 4 | fragment number), the frame control (little-endian; only
// more-fragments, 0x0400, counts), the frame's own EtherType (big-endian)
// and the fragment's payload. Frames that find the adapter's receive FIFO
// full (kMaxInQueue messages waiting for the host) are lost.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "media/msg_mutator.h"
#include "media/usb_device.h"
#include "media/wifi_air.h"

namespace sim {

class UsbZd1201 : public UsbFunction {
public:
    static constexpr uint16_t kAirFragment = 0x88b6;
    static constexpr size_t kMaxInQueue = 4096;
    struct Options {
        double unplug_at = -1;
        int silent_rid = -1;
        bool bad_scan = false;
        bool frag_train = false;
        int cycles = 0;
        double cycle_up = 1.5;
        // Mutations of what the adapter hands the host past its first
        // messages (the bring-up), for `mutate_for` virtual seconds from
        // the start (< 0: for good).
        MsgMutator::Options mutate;
        double mutate_for = -1;
    };
    UsbZd1201(Clock& clock, std::unique_ptr<WifiAir> air, Options opt);
    ~UsbZd1201() override;

    const char* name() const override { return "usb-wifi-zd1201"; }
    void bus_reset() override;

    // Frames carried each way and guest-visible firmware state, for the
    // simulator's summary.
    uint64_t frames_to_air() const { return to_air_; }
    uint64_t frames_from_air() const { return from_air_; }
    uint64_t frames_dropped() const { return dropped_; }

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> config_descriptor() const override;
    bool class_request(const Request&, std::vector<uint8_t>& data) override;
    UsbReply data_out(uint8_t ep, const uint8_t* data, size_t len) override;
    UsbReply data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) override;

private:
    void reset_firmware();
    void command(const std::vector<uint8_t>& t);
    void data_frame(const std::vector<uint8_t>& t);
    void commit(uint16_t rid);
    void enable();
    void reply_record(uint16_t rid);
    void reply_scan();
    void link_status(uint16_t status);
    void from_air(const Frame& f);
    std::vector<uint8_t> rx_frame(const Frame& eth, uint16_t seq, uint16_t fc, size_t from, size_t len) const;
    void queue(std::vector<uint8_t> msg) { in_.push_back(std::move(msg)); }
    void cycle(int left);

    Clock& clock_;
    std::unique_ptr<WifiAir> air_;
    Options opt_;
    std::vector<uint8_t> fw_;
    bool fw_ok_ = false;
    std::map<uint16_t, std::vector<uint8_t>> rids_;
    std::vector<uint8_t> out_[3];  // the transfer being received per OUT endpoint
    std::vector<uint8_t> rec_;     // a record write being assembled
    uint16_t rec_rid_ = 0;
    size_t rec_len_ = 0;
    std::deque<std::vector<uint8_t>> in_;
    MsgMutator mutator_;
    uint64_t in_messages_ = 0;
    size_t in_pos_ = 0;
    bool enabled_ = false;
    uint16_t seq_ = 0;
    uint64_t to_air_ = 0, from_air_ = 0, dropped_ = 0;
};

// The synthetic firmware image of the given kind (station or access point).
std::vector<uint8_t> zd1201_firmware_image(bool ap, size_t payload);

}  // namespace sim
