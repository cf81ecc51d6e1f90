// A full-MAC USB Wi-Fi adapter and the firmware that runs on it.
//
// The adapter enumerates as a vendor-class high-speed device (1209:7510)
// with one interface of four bulk endpoints: 0x01 OUT carries the
// firmware download and then commands, 0x81 IN the download
// acknowledgements and then command responses and events, 0x02 OUT
// transmit descriptors with their frames, 0x82 IN receive descriptors
// with theirs. Messages end with a short (or zero-length) packet, or when
// the length their header declares has arrived.
//
// Boot ROM: vendor request 1 (IN, 4 bytes) reads the state (0 waiting for
// an image, 1 firmware running). A download block is {type 32-bit (1
// data, 4 last), offset 32-bit, length 32-bit, CRC-32 of the data} and up
// to 2048 data bytes; each is acknowledged on 0x81 with {status, offset}
// (status 0 taken, else refused). The image is {"MWXF", payload length,
// payload, CRC-32 of the payload}; after a good last block the firmware
// runs.
//
// Firmware: a command is the 32-bit word 0xF00DFACE then the command
// {id, size, sequence, result, body}; its response comes back on 0x81
// behind the same word, with bit 15 of the id set. An event is the word
// 0x0EE7E1A5, the 32-bit cause (number and type of the interface in bits
// 16-31) and its body. The firmware answers the initialisation commands,
// scans the networks it was given (legacy scan responses), associates
// with them (open, WEP keys, or WPA2-PSK with the 4-way handshake run here
// as the access point), takes keys, and bridges the data of the network
// joined (all share one air) to a host network device. Hostile cases (`hostile=CASE+CASE...`) make it
// send what a broken or malicious firmware would (tdls-ies: the direct-link
// peer's set-up response with elements past their fields; tdls-mic: from
// its second set-up on a protected network, the peer's set-up response
// carries a MIC that does not check; addba-flood: on the open network,
// receive agreements asked for by the access point for every TID, then
// by 8 stations that are not it, every TID; tx-stall: the data
// endpoint stops taking frames until the device is reset); `silent=N` leaves the
// N-th command after start-up unanswered (once: after the host resets the
// device, the firmware answers again).
//
// Management frames (registration command 0x010C {action, subtype
// mask}): received ones go to the host as packet type 0xE5, a 16-bit
// length and the frame with four addresses; the host's come the same way
// behind the firmware's 8-byte management header, and one whose
// descriptor asks for a status (flag 0x20, token at byte 17) is answered
// with the transmit-status event 0x0074 {type, token, status}, status 0
// only for a frame laid out right. Once associated, the micro-AP's
// station sends an SA query request when the host takes action frames;
// its report says whether the answer (an SA query response with its
// transaction) came.
//
// 100 ms after the host tears the direct link down the peer sends a
// discovery request, and reports in a UDP datagram to the host's port
// 5354 whether the host's discovery response was right, and each
// discovery request of the host.
// The direct-link peer answers a set-up request 300 ms later; once the
// host configured the link, frames for the peer whose descriptor marks
// them as the link's (flag 0x10) reach it (on the WPA2 network only once
// the peer checked the host's confirm and the host installed the key
// both derived, for the peer's address), and it answers echo requests
// among them over the link (receive descriptor flag bit 0); frames for
// it sent through the access point get no answer.
//
// Wake-up filters (0x009A) and coalescing rules (0x010A) are checked as
// the firmware takes them and refused (result 1) when malformed; a
// magic-packet filter must carry the adapter's own address.
//
// A channel switch announcement (element 37) among the running AP's
// custom IEs is remembered; the open AP's station report names the
// channel it runs on, "as announced" when the last announcement named it.
//
// Micro-AP: the BSS configuration command's TLVs are checked as the
// firmware takes them (an SSID of at most 32 bytes, at most 14 rates,
// custom IE records of at most 256 bytes in slots below 16, their list's
// length the sum of theirs; anything else is refused with result 2); BSS
// start is answered with the BSS-started and BSS-active events, and 100
// ms later one emulated station (MwifiexStation, 02:53:54:00:00:01)
// associates, with its association request in the event. A deauthentication
// of it is answered with the station-left event.
//
// Radar (`radar=CH[:N]+...`): radar is heard on channel CH one second into
// the N-th period (default the first) the firmware listens there: a
// channel availability check (the channel report request, answered with
// the channel report event: radar in its basic report) or a running BSS
// (the radar-detected event). A check needs 802.11h on with master radar
// detection (SNMP object 10 set to 3); one without radar is reported
// clean at its end. Hostile radar-cut answers a check with a report whose
// second TLV runs past the event and a radar event cut before its radar
// word.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <deque>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/clock.h"
#include "media/net_wire.h"
#include "media/usb_device.h"
#include "media/msg_mutator.h"
#include "media/usb_mwifiex_sta.h"

namespace sim {

class UsbMwifiex : public UsbFunction {
public:
    struct Network {
        std::string ssid;
        uint8_t bssid[6] = {};
        int channel = 6;
        enum class Security { Open, Wep, Wpa2 } security = Security::Open;
        int signal_dbm = -50;
        std::string key;  // WEP key (5 or 13 characters) or WPA2 passphrase
        // Spectrum management (802.11h): the beacon says so and carries a
        // power constraint of 3 dB; a join must bring the 802.11h TLVs.
        // Two seconds after a join it announces a channel switch (event
        // 0x0050).
        bool spectrum = false;
        // An ad-hoc network another station started (capability IBSS,
        // an IBSS parameter set): joined with command 0x002C in ad-hoc
        // mode, never associated with.
        bool ibss = false;
        // A WEP network that takes shared-key authentication only: an
        // open-system join is answered with status 13.
        bool shared_key = false;
        // A Country element with this code in its beacons (2.4 GHz).
        std::string country;
    };
    struct Options {
        std::vector<Network> networks;  // their one air is bridged
        std::vector<std::string> hostile;
        uint32_t silent = 0;  // the n-th command after start-up goes unanswered
        // The firmware's API version: 14, or 15, which also reports the
        // transmit status of data frames that ask for it.
        uint8_t api_version = 14;
        std::vector<std::pair<int, int>> radar;  // channel, the listening period that hears it
        uint64_t seed = 1;
        // Mutations of what the firmware hands the host once it answered
        // its bring-up commands, for `mutate_for` virtual seconds from
        // the start (< 0: for good).
        MsgMutator::Options mutate;
        double mutate_for = -1;
    };
    // Reads a networks file: one network a line, "SSID CHANNEL SECURITY
    // SIGNAL-DBM [KEY] [11h]" (SECURITY open, wep or wpa2; 11h: spectrum
    // management); '#' starts a comment.
    static bool load_networks(const std::string& path, std::vector<Network>& out, std::string& error);
    static std::vector<Network> default_networks();
    static bool known_hostile(const std::string& name);

    UsbMwifiex(Clock& clock, std::unique_ptr<NetPeer> air, Options opt);
    ~UsbMwifiex() override;
    const char* name() const override { return "usb-wifi-mwifiex"; }

    bool firmware_running() const { return running_; }
    uint64_t commands() const { return commands_; }

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> config_descriptor() const override;
    std::vector<uint8_t> string_descriptor(uint8_t index) const override;
    std::vector<uint8_t> other_descriptor(const Request&) const override;
    bool class_request(const Request&, std::vector<uint8_t>& data) override;
    void configured(uint8_t) override;
    UsbReply data_out(uint8_t ep, const uint8_t* data, size_t len) override;
    UsbReply data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) override;

public:
    struct Handshake;

private:
    using Bytes = std::vector<uint8_t>;
    struct Outbox {
        std::deque<Bytes> q;
        size_t pos = 0;
        bool zlp = false;  // the last packet of the head was a full one
    };
    void out_message(uint8_t ep, const Bytes& msg);
    void download_block(const Bytes& msg);
    void command(const Bytes& cmd);
    void respond(Bytes resp);
    void event(uint32_t cause, const Bytes& body);
    void transmit(const Bytes& msg);
    void to_host(const uint8_t* frame, size_t len, uint8_t bss_type = 0, bool direct_link = false);
    void direct_link_frame(const uint8_t* f, size_t len);
    void peer_to_host_later(uint32_t ms, Bytes frame);
    void tdls_discovery_response(const uint8_t* f, size_t flen, bool direct);
    void peer_report(const std::string& text);
    void from_air(Frame frame);
    void tdls_frame(const uint8_t* f, size_t len);
    bool tpk_response(const uint8_t* f, size_t len, const Bytes& link_id, Bytes& r);
    void tpk_confirm(const uint8_t* f, size_t len);
    bool hostile(const char* name) const;

    Bytes scan_response(const Bytes& cmd, uint32_t& dwell_ms);
    Bytes associate(const Bytes& cmd);
    void key_material(const Bytes& cmd);
    void eapol_from_station(const uint8_t* body, size_t len);
    void send_eapol(const Bytes& eapol);
    Bytes ies_of(const Network& n) const;
    void disassociate();
    bool ap_config(const Bytes& cmd);
    void ap_start();
    void ap_stop();
    void ap_station_assoc();
    void ap_transmit(const uint8_t* f, size_t len);
    void mgmt_to_host(const Bytes& frame, uint8_t bss_type);
    void mgmt_from_host(const Bytes& msg, size_t off, size_t len);
    void sa_query_request();
    bool mef_ok(const Bytes& cmd) const;
    bool coalesce_ok(const Bytes& cmd) const;
    bool domain_ok(const Bytes& cmd) const;
    void block_ack(uint16_t id, Bytes& resp);
    void push_rx(Bytes m);
    void chan_report_request(const Bytes& cmd, Bytes& resp);
    bool radar_on(int channel);
    void radar_stop();

    Clock& clock_;
    std::unique_ptr<NetPeer> air_;
    Options opt_;
    // A scan answers after its channels' dwell times; a reset forgets it.
    uint64_t scan_event_ = 0;
    uint32_t epoch_ = 0;
    std::mt19937_64 rng_;
    MsgMutator mutator_;
    Outbox outbox_[3];
    Bytes inbox_[3];
    size_t want_[3] = {};

    bool running_ = false;
    Bytes image_;
    // The firmware's code memory: the payload of the image that runs.
    // Vendor requests (IN) 2 and 3 dump it with the EEPROM: 2 the table
    // {count, then an 8-byte name and a 32-bit size each}, 3 a region's
    // 4 KiB block (value the region, index the block).
    Bytes fw_mem_;
    uint64_t commands_ = 0;
    bool silenced_ = false;
    bool scan_id_done_ = false;
    uint8_t mac_[6] = {0x02, 0x57, 0x46, 0x58, 0x00, 0x01};

    const Network* assoc_ = nullptr;  // the network joined, or none
    bool authorized_ = false;         // data may pass
    bool wep_key_ok_ = false;
    Bytes wep_key_;  // the host's last WEP key
    // tx-stall: after 20 data frames the data endpoint takes no more
    // until the device is reset.
    bool tx_stalled_ = false, tx_stall_done_ = false;
    // The air carries one frame at a time at the link's rate, both ways:
    // the data endpoint takes the next frame once the last is out, and
    // frames from the wired side wait their turn (a bounded queue, as an
    // access point's) before they reach the host.
    cycles_t air_free_at_ = 0;
    std::deque<Frame> air_rx_;
    uint64_t air_rx_event_ = 0;
    cycles_t airtime(size_t len) const;
    void air_rx_next();
    uint64_t tx_frames_ = 0;
    uint8_t tk_[16] = {};
    bool tk_installed_ = false;
    std::unique_ptr<Handshake> hs_;

    // Block-ack agreements with the joined network: the box's transmit
    // streams (per TID), and the receive agreement this access point
    // opens towards the box after 64 frames, inside which every 16th
    // frame is held back behind the next one (or 2 ms without one).
    // The direct-link peer's link as the host's operations left it (0
    // none, 1 created, 2 configured) and the frames it had.
    int tdls_link_ = 0;
    // The addresses of the echo requests the peer last answered (its
    // report to the host goes there).
    uint8_t peer_ip_[4] = {}, host_ip_[4] = {};
    uint64_t roc_event_ = 0;  // a remain-on-channel period's end
    uint64_t tdls_confirms_ = 0, tdls_teardowns_ = 0;
    bool confirm_ops_ = false;  // the last set-up confirm's operation elements as the peer wants them
    // The peer's key handshake on a protected network: nonces and key of
    // the last set-up, whether the box's confirm checked and whether the
    // box installed that key for the peer; the protected set-ups seen.
    struct Tpk {
        uint8_t snonce[32] = {}, anonce[32] = {}, tpk[32] = {};
        bool derived = false, confirmed = false, key_ok = false;
    } tpk_;
    int protected_setups_ = 0;
    bool tx_ba_[8] = {};
    bool rx_ba_ = false, addba_sent_ = false;
    uint16_t rx_seq_ = 0;
    uint64_t frames_to_host_ = 0;
    Bytes held_;
    uint64_t held_event_ = 0;

    // 802.11h: SNMP object 10 as the host set it, the listening periods
    // per channel, the pending channel report and radar event.
    uint16_t snmp_11h_ = 0;
    // The other SNMP objects a host reads and writes: RTS threshold (5),
    // short and long retry limits (6, 7), fragmentation threshold (8).
    std::map<uint16_t, uint16_t> snmp_{{5, 2347}, {6, 7}, {7, 4}, {8, 2346}};
    // Registers the host wrote (by command and offset); the EEPROM is a
    // pattern.
    std::map<uint32_t, uint32_t> regs_;
    std::vector<std::pair<int, int>> listens_;
    uint64_t chan_report_event_ = 0, radar_event_ = 0;

    // The micro-AP and its one station. Security as the BSS configuration
    // set it: protocol (0x20 WPA2), key management (2 PSK), WPA2 pairwise
    // and group ciphers (0x08 CCMP), the age-out timer (100 ms units);
    // whether the host installed the station's pairwise key (the one its
    // handshake derived: data passes only then) and the group key.
    bool ap_running_ = false;
    std::string ap_ssid_;
    int ap_channel_ = 0;
    uint16_t ap_protocol_ = 0, ap_key_mgmt_ = 0;
    uint8_t ap_pairwise_ = 0, ap_group_ = 0;
    uint32_t ap_age_out_ = 0;
    bool sta_key_ok_ = false;
    Bytes ap_gtk_;
    bool ap_wpa2() const { return (ap_protocol_ & 0x20) && ap_key_mgmt_ == 2; }
    bool ap_passes(const uint8_t* f, size_t len) const;
    uint64_t ap_assoc_event_ = 0;
    // Management frames: the subtypes the host registered for (bit n for
    // subtype n), the station's SA query (sent once it associated, when
    // the host takes action frames) and whether the answer came right.
    uint32_t mgmt_reg_ = 0;
    uint64_t sa_query_event_ = 0;
    bool sa_query_ok_ = false;
    // The channel a switch announcement in the AP's custom IEs named.
    int announced_channel_ = 0;
    // Statistics (command 0x000B): data frames the host sent, those of
    // them group-addressed, group frames given to it. (Host sleep,
    // command 0x00E5, refuses conditions past the four it knows.)
    uint64_t stats_tx_ = 0, stats_mcast_tx_ = 0, stats_mcast_rx_ = 0;
    // Radio settings (settings()): the fixed transmit level (dBm, -1
    // automatic), the transmit rate bitmaps, the firmware's BSS mode
    // (0 station, 1 ad-hoc, 2 AP), its P2P mode (0 off, 1 device, 2 GO,
    // 3 client), the ad-hoc network it started (BSSID; none when empty)
    // or joined (command 0x002C: its BSSID, SSID, mode 2, the IBSS
    // capability, rates of the network's, its channel, each checked).
    bool settings(uint16_t id, Bytes& resp);
    // Data from the host: one frame (its descriptor in msg) or an A-MSDU
    // of them; A-MSDUs taken, for the debug counters.
    void transmit_frame(const Bytes& msg, const uint8_t* f, size_t len);
    void transmit_amsdu(const Bytes& msg, size_t off, size_t len);
    uint64_t amsdu_tx_ = 0;
    int tx_level_ = -1;
    // Every rate of a one-stream 2.4 GHz radio until the host sets them:
    // the four CCK, the eight OFDM rates and MCS 0-7.
    uint16_t rate_bitmaps_[18] = {0x000f, 0x00ff, 0x00ff};
    void reset_rate_bitmaps() {
        std::fill(std::begin(rate_bitmaps_), std::end(rate_bitmaps_), uint16_t(0));
        rate_bitmaps_[0] = 0x000f;
        rate_bitmaps_[1] = rate_bitmaps_[2] = 0x00ff;
    }
    int bss_mode_ = 0, p2p_mode_ = 0;
    Bytes ibss_;
    Bytes mcast_;  // the multicast groups the host listed, 6 bytes each
    MwifiexStation station_;

    // Power save (command 0x00E4: action 0xFF on, 0xFE off; the PS
    // parameter TLV's last word the idle time before a sleep). Joined and
    // idle that long, the firmware sends the sleep event (0x000B) and
    // sleeps once the host confirms (0x00E4 action 5; refused, result 1,
    // when no sleep was asked, or when anything happened since the sleep
    // event or frames still wait for the host: it stays awake). Asleep it
    // answers no command and takes no frame; vendor request 4 (OUT) wakes
    // it with the awake event (0x000A), and so does anything it has for
    // the host. Hostile no-wake: it ignores the request; sleep-cfm-lost:
    // it sleeps on a confirmation without answering it.
    enum class Ps { Awake, PreSleep, Asleep };
    Ps ps_ = Ps::Awake;
    bool ps_on_ = false;
    uint32_t ps_idle_ms_ = 1000;
    cycles_t last_busy_ = 0;
    cycles_t sleep_asked_ = 0;  // when the sleep event went
    uint64_t ps_event_ = 0;
    uint64_t asleep_dropped_ = 0;
    uint64_t unauthorized_dropped_ = 0;
    void busy();
    void ps_check();
    void wake(bool asked);
    bool ps_command(const Bytes& cmd);
};

}  // namespace sim
