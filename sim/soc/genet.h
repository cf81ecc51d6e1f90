// The GENET Ethernet controller, revision 2: the UniMAC, the receive and
// transmit DMA engines with their descriptor rings in the block's own
// register space, the receive and transmit buffer blocks (64-byte status
// blocks, checksum offload both ways), the MDF address filter, the two
// level-2 interrupt controllers (level-1 lines 25 and 26), the MIB
// counters and the MDIO master with the internal PHY behind it.
//
// Frames go to and come from a NetPeer at the line rate the PHY
// negotiated: a transmitted frame completes (consumer index, interrupts)
// when its last bit has left; received frames queue at the port and are
// written to the ring one wire time apart.
//
// With the test port (--net-test-port, never on the box) kernel tests can
// bend the hardware's behaviour, at offsets the real block leaves unused:
//   +0x2f00  status bits ORed into the next received frame's status
//            (bit 1 CRC error; writing 0x2000 makes it a start-of-packet
//            fragment without its end)
//   +0x2f04  length field of the next received frame, in place of the real
//            one (up to 65535: the DMA status word is 16 bits)
//   +0x2f08  bit 0: the transmit engine never reports itself disabled;
//            bit 1: the same for receive; bit 2: transmitted descriptors
//            are not completed (the consumer index stands still); bit 3:
//            MDIO transactions never finish (the busy bit stays set)
//   +0x2f0c  cable: 0 pulls it, 1 plugs it back
// and frames from the wire can carry another frame exactly as it crossed
// the wire: a frame of type 0x88b6 whose payload starts with "wire" holds,
// after those four bytes, the frame from its destination address to its
// FCS, unpadded. The MAC sees that frame instead (runts, bad FCSs), which
// a host's TAP, handing over bare frames that the port pads, cannot send.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "core/clock.h"
#include "core/device.h"
#include "media/net_wire.h"
#include "soc/genet_phy.h"
#include "soc/l2_intc.h"
#include "soc/register_block.h"

namespace sim {

class Genet : public RegisterBlock {
public:
    static constexpr uint64_t kBase = 0x10430000;
    static constexpr uint32_t kSize = 0x5000;
    static constexpr int kLine0 = 25, kLine1 = 26;
    // Frames waiting at the port for the receive ring (a switch's buffer).
    static constexpr size_t kPortQueue = 512;

    struct Options {
        bool test_port = false;
    };
    Genet(Clock& clock, IrqLine& l1, PhysMemory& mem, Options opt);
    ~Genet() override;

    // Connects the cable's far end (null: nothing is there). The cable is
    // plugged when a peer is attached.
    void attach(NetPeer* peer, PcapWriter* pcap = nullptr);
    void set_cable(bool plugged) { phy_.set_cable(plugged); }
    GenetPhy& phy() { return phy_; }

    const char* name() const override { return "genet"; }
    void reset() override;

    // Frames lost at the port: queue full, or the cable out.
    uint64_t port_drops() const { return port_drops_; }

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    uint32_t& reg(uint32_t off) { return regs_[off / 4]; }
    uint32_t ring_reg(bool tx, int ring, uint32_t field) { return reg(ring_base(tx, ring) + field); }
    static uint32_t ring_base(bool tx, int ring);
    static uint32_t engine_base(bool tx) { return tx ? 0x4000 : 0x3000; }
    bool engine_on(bool tx, int ring);

    void mdio_command(uint32_t value);
    uint64_t wire_cycles(size_t bytes) const;

    // Receive side.
    // A frame at the port; `with_fcs` when it ends in the FCS it crossed
    // the wire with (the test port's carried frames), unpadded.
    struct PortFrame {
        Frame frame;
        bool with_fcs = false;
    };
    void from_wire(Frame frame);
    bool unwrap_wire_frame(PortFrame& pf);
    void schedule_rx(bool back_to_back = false);
    void accept(PortFrame& pf);
    bool address_passes(const uint8_t* dst);
    uint32_t checksum_ok(const Frame& f) const;

    // Transmit side.
    void kick_tx(bool back_to_back = false);
    int pick_tx_ring();
    void complete_tx(int ring, int descs, Frame frame);

    void count_rx(const Frame& f, bool too_long, bool crc_error);
    void count_tx(const Frame& f);

    Clock& clock_;
    IrqLine& l1_;
    PhysMemory& mem_;
    Options opt_;
    Level2Intc intc0_, intc1_;
    GenetPhy phy_;
    std::vector<uint32_t> regs_;
    NetPeer* peer_ = nullptr;
    PcapWriter* pcap_ = nullptr;

    std::deque<PortFrame> port_;
    uint64_t rx_event_ = 0;
    uint64_t rx_free_at_ = 0, tx_free_at_ = 0;  // when the wire is free again
    uint64_t tx_event_ = 0;
    bool tx_busy_ = false;
    std::function<void()> pending_tx_;  // the frame on the wire's completion
    uint64_t port_drops_ = 0;

    // Test port.
    uint32_t inject_status_ = 0;
    uint32_t inject_length_ = 0;  // 0: none
    uint32_t stall_ = 0;

    // MIB counters (receive, transmit: 29 words each; runt: 4).
    uint32_t rx_mib_[29] = {}, tx_mib_[29] = {}, runt_mib_[4] = {};
};

}  // namespace sim
