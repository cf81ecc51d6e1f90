// A USB Bluetooth dongle (--usb-bt unix=PATH) whose radio is a controller
// at the far end of a host Unix stream socket speaking H:4 (each packet
// behind its one-byte type: 1 command, 2 ACL, 3 SCO, 4 event), such as the
// controller emulator's server.
//
// The USB side is the standard Bluetooth USB transport (device class
// 0xE0/0x01/0x01, high speed): interface 0 takes HCI commands as class
// requests (type 0x20, request 0) on the default pipe, hands events out on
// interrupt-in endpoint 0x81 (64 bytes, every microframe) and carries ACL
// data on bulk endpoints 0x02 (out) and 0x82 (in); interface 1 carries SCO
// data on isochronous endpoints 0x03 (out) and 0x83 (in), whose packet
// size is chosen by its alternate setting (0: none; 1-5: 9, 17, 25, 33 and
// 49 bytes). Each event and ACL packet ends with a short (or zero-length)
// packet, so a host transfer never waits for the next one.
//
// With `amp` set the dongle is an AMP controller's instead: protocol 0x04
// in its class triple, commands as class requests of type 0x21 and request
// 0x2B, and no SCO interface.
//
// The socket's far end going away leaves a dongle whose radio is dead:
// commands go nowhere and no events come.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "core/host_waits.h"
#include "media/usb_device.h"

namespace sim {

class UsbBt : public UsbFunction {
public:
    UsbBt(HostWaits& waits, int index) : UsbFunction(UsbSpeed::High), waits_(waits), index_(index) {}
    ~UsbBt() override;
    // Connects to the controller's socket; false with `error` set.
    bool connect(const std::string& path, std::string& error);
    const char* name() const override { return "usb-bt"; }
    uint8_t protocol() const { return amp_ ? 0x04 : 0x01; }
    uint8_t device_class() const { return vendor_class_ ? 0xFF : 0xE0; }
    bool linked() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }  // the controller's socket
    // The air loses `loss` of the L2CAP data frames (CIDs from 0x0040)
    // the controller sends the host, whole, from a generator seeded by
    // `seed`; signalling and fixed channels always arrive.
    void set_amp(bool amp) { amp_ = amp; }
    // As Broadcom's chips do, the device and its interface 0 report the
    // vendor-specific class (0xFF/0x01/0x01) rather than Bluetooth's, and
    // the product string names the chip ("BCM20702A0").
    void set_vendor_class(bool on) { vendor_class_ = on; }
    // A boot loader in place of the controller's firmware, as Intel's later
    // chips start: until the far end sends the pseudo-packet 0x85 (one
    // length byte, 0) to say its firmware runs, what the host sends on the
    // bulk pipe is commands, passed on as type 0x81 (a command that came on
    // the bulk pipe), and the far end's pseudo-packets 0x84 (an event's
    // bytes) go out on bulk-in.
    void set_boot_loader(bool on) { boot_loader_ = on; }
    // The identity it reports in its device descriptor (vendor, product,
    // release), as a dongle a quirk of the driver is for would: 0 keeps
    // the test vendor's own.
    void set_id(uint16_t vendor, uint16_t product, uint16_t release) {
        vendor_ = vendor;
        product_ = product;
        release_ = release;
    }
    void set_loss(double loss, uint64_t seed) {
        loss_ = loss;
        rng_ = seed ? seed : 1;
    }
    // The far end answers at once (an emulator, a scripted controller):
    // once nothing has crossed the socket for `ms` of wall time and every
    // command and ACL packet sent has been answered (a Command Complete or
    // Status, a Number Of Completed Packets), the box's idle time runs
    // ahead of the wall clock (0: always at wall speed). A host that is
    // slow to run the controller's program makes it wait, not jump.
    void set_settle_ms(unsigned ms) { settle_ns_ = uint64_t(ms) * 1'000'000u; }
    uint64_t dropped() const { return dropped_; }
    // Packets and bytes that crossed, by H:4 type (1..4).
    uint64_t packets(int type) const { return type >= 1 && type <= 4 ? packets_[type] : 0; }

protected:
    std::vector<uint8_t> device_descriptor() const override;
    std::vector<uint8_t> config_descriptor() const override;
    std::vector<uint8_t> string_descriptor(uint8_t index) const override;
    std::vector<uint8_t> other_descriptor(const Request&) const override;
    bool class_request(const Request&, std::vector<uint8_t>& data) override;
    void configured(uint8_t) override;
    bool select_alt(uint8_t iface, uint8_t alt) override;
    UsbReply data_out(uint8_t ep, const uint8_t* data, size_t len) override;
    UsbReply data_in(uint8_t ep, uint8_t* buf, size_t max, size_t& len) override;

private:
    // One kind of incoming packet: whole packets, the head one being handed
    // out from `pos`.
    struct InQueue {
        std::deque<std::vector<uint8_t>> packets;
        size_t pos = 0;
        bool zlp_due = false;  // the last packet filled its last USB packet exactly
    };
    void watch();
    void drain();
    void parse();
    void send(uint8_t type, const uint8_t* data, size_t len);
    UsbReply hand_out(InQueue& q, uint8_t* buf, size_t max, size_t& len, bool end_with_short);
    void hang_up();
    size_t sco_packet() const;

    HostWaits& waits_;
    int index_;
    int fd_ = -1;
    std::string path_;
    std::vector<uint8_t> rx_;  // bytes from the socket not yet parsed
    InQueue events_, acl_, sco_;
    std::vector<uint8_t> acl_out_;  // ACL bytes from the host, until a whole packet
    std::vector<uint8_t> sco_out_;  // SCO bytes, likewise
    uint8_t sco_alt_ = 0;
    uint64_t packets_[5] = {};
    bool lost(const std::vector<uint8_t>& acl);
    double loss_ = 0;
    bool amp_ = false;
    bool vendor_class_ = false;
    bool boot_loader_ = false;
    uint16_t vendor_ = 0, product_ = 0, release_ = 0x0100;
    uint64_t rng_ = 1;
    bool dropping_ = false;  // the frame whose fragments are arriving is lost
    uint64_t dropped_ = 0;
    uint64_t settle_ns_ = 0;
    // Commands, and ACL packets per link handle, sent that the controller
    // has not answered; a link that goes, or a reset, owes nothing more.
    uint64_t commands_owed_ = 0;
    std::map<uint16_t, uint64_t> acl_owed_;
    void count_answers(const std::vector<uint8_t>& event);
};

}  // namespace sim
