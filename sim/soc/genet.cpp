/*
 * Models an Ethernet controller as a bank of 32-bit registers plus events on the board clock.
 * Frames from the peer wait in a port queue until their last bit would have arrived, then pass the
 * enable, length and address checks and go by DMA into receive ring 16. Writes to the transmit
 * registers start the other direction, which gathers one frame from a ring's descriptors, holds it
 * for its time on the wire and then hands it to the peer. The descriptors live in the register
 * bank itself, and ring pointers count words while ring indices run freely modulo 65536. At most
 * one receive event and one transmit frame are pending at a time.
 */
#include "soc/genet.h"

#include <algorithm>
#include <cstring>

namespace sim {

namespace {

// Block registers (offsets from the base).
enum : uint32_t {
    kSysRev = 0x000, kExtPwrMgmt = 0x080, kIntc0 = 0x200, kIntc1 = 0x240, kRbufCtrl = 0x300,
    kRbufStatus = 0x30c, kRbufChkCtrl = 0x314, kTbufCtrl = 0x600, kUmacCmd = 0x808, kMaxFrame = 0x814,
    kRxMib = 0xc00, kTxMib = 0xc80, kRuntMib = 0xcf4, kMibCtrl = 0xd80, kMdioCmd = 0xe14,
    kRbufOverflow = 0xe1c, kMpdCtrl = 0xe20, kMdfCtrl = 0xe50, kMdfEntries = 0xe54,
    kTestStatus = 0x2f00, kTestLength = 0x2f04, kTestStall = 0x2f08, kTestCable = 0x2f0c,
};
// Major 2, minor 0; EPHY revision 0x0100.
constexpr uint32_t kRevision = 0x02000100;

// Ring registers (offsets in a ring's 64-byte block). The transmit and
// receive names differ; the hardware-owned ones come first.
enum : uint32_t {
    kRingHwPtr = 0x00,    // TX read pointer / RX write pointer (words)
    kRingHwIndex = 0x04,  // TX consumer / RX producer index
    kRingSwIndex = 0x08,  // TX producer / RX consumer index
    kRingSize = 0x0c, kRingStart = 0x10, kRingEnd = 0x14,
};
// Engine control block: engine base + 0xc40.
enum : uint32_t { kDmaCtrl = 0xc44, kDmaStatus = 0xc48, kDmaPrio0 = 0xc74 };
// A descriptor is a length and status word followed by a buffer address word, so a ring pointer of
// 6 words means descriptor 3.
constexpr uint32_t kWordsPerDesc = 2;

enum : uint32_t {
    kCmdTxEn = 1u << 0, kCmdRxEn = 1u << 1, kCmdPromisc = 1u << 4, kCmdCrcFwd = 1u << 6,
    kCmdSwReset = 1u << 13,
};
// Bit 4 has two meanings: too long in a receive descriptor, checksum wanted in a transmit one.
enum : uint32_t {
    kDescEop = 1u << 14, kDescSop = 1u << 13, kDescCsumGood = 1u << 12, kDescMulticast = 1u << 5,
    kDescTooLong = 1u << 4, kDescCsum = 1u << 4, kDescCrcError = 1u << 1,
};
// These bits belong to intc0_. Transmit rings 0 to 3 report through intc1_ instead, with the ring
// number as the bit.
enum : uint32_t {
    kIrqLinkUp = 1u << 4, kIrqLinkDown = 1u << 5, kIrqRxPkt = 1u << 14, kIrqRxBuf = 1u << 15,
    kIrqTxPkt = 1u << 17, kIrqTxBuf = 1u << 18,
};
constexpr uint32_t kStatusBlock = 64;
// kMinFrame leaves out the FCS: 60 + 4 gives the 64-byte minimum on the wire.
constexpr size_t kMinFrame = 60, kEthHeader = 14, kFcs = 4;
// The test port's carrier of frames as they crossed the wire.
constexpr uint16_t kWireFrameType = 0x88b6;
constexpr uint8_t kWireFrameTag[4] = {'w', 'i', 'r', 'e'};

// MIB words (receive and transmit counters share the size bins 0..9).
enum : int {
    // Equal numbers here don't clash, because receive, transmit and runt counters index three
    // separate arrays.
    kRxPkts = 10, kRxBytes = 11, kRxMulticast = 12, kRxBroadcast = 13, kRxFcs = 14, kRxOutRange = 19,
    kRxOversize = 22,
    kRxGood = 25, kRxUnicast = 26, kRxCrc = 28,
    kTxPkts = 10, kTxMulticast = 11, kTxBroadcast = 12, kTxOversize = 16, kTxBytes = 26, kTxGood = 27,
    kTxUnicast = 28,
    kRuntPkts = 0, kRuntValidFcs = 1, kRuntBadFcs = 2, kRuntBytes = 3,
};

// len includes the FCS, and each limit is inclusive: 64 falls in bin 0, 65 in bin 1, 1518 in bin
// 5, and anything above 4095 in bin 9.
int size_bin(size_t len) {
    static constexpr size_t kTop[] = {64, 127, 255, 511, 1023, 1518, 1522, 2047, 4095};
    for (int i = 0; i < 9; ++i)
        if (len <= kTop[i]) return i;
    return 9;
}

// Bitwise reflected CRC-32. The mask -(c & 1) is all ones when the bit shifted out is 1, so the
// polynomial is applied without a branch. On the wire the result goes lowest byte first.
uint32_t crc32(const uint8_t* p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & -(c & 1));
    }
    return ~c;
}

// Ones'-complement sum of big-endian 16-bit words.
uint32_t sum16(const uint8_t* p, size_t n, uint32_t sum = 0) {
    // An odd last byte counts as the high half of a word: 01 02 03 gives 0x0102 + 0x0300 = 0x0402.
    // Carries stay in the upper bits until fold().
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    return sum;
}
// Loops because adding the carry can carry again: 0x1FFFF becomes 0x10000, then 1.
uint16_t fold(uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return uint16_t(sum);
}
uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }

}  // namespace

Genet::Genet(Clock& clock, IrqLine& l1, PhysMemory& mem, Options opt)
    : clock_(clock),
      l1_(l1),
      mem_(mem),
      opt_(opt),
      intc0_("genet-intrl2-0", [this](bool on) { l1_.set_irq(kLine0, on); }),
      intc1_("genet-intrl2-1", [this](bool on) { l1_.set_irq(kLine1, on); }),
      phy_(clock),
      regs_(kSize / 4) {
    phy_.set_link_listener([this](bool up) {
        // Runs on link changes reported by the PHY, so the driver learns of them through intc0_.
        intc0_.raise(up ? kIrqLinkUp : kIrqLinkDown);
        if (!up) {
            // Frames at the port are lost with the link, and so is the one
            // whose arrival is scheduled.
            port_drops_ += port_.size();
            port_.clear();
            clock_.cancel(rx_event_);
            // Must be zeroed along with the cancel, since schedule_rx() does nothing while
            // rx_event_ is set and reception would stay dead after the link returns.
            rx_event_ = 0;
        }
    });
    reset();
}

// The scheduled callbacks hold a pointer to this object, so they must not outlive it.
Genet::~Genet() {
    clock_.cancel(rx_event_);
    clock_.cancel(tx_event_);
}

// A null peer means an unplugged cable, and a null pcap means no capture.
void Genet::attach(NetPeer* peer, PcapWriter* pcap) {
    peer_ = peer;
    pcap_ = pcap;
    if (peer_) peer_->set_receiver([this](Frame f) { from_wire(std::move(f)); });
    phy_.set_cable(peer_ != nullptr);
}

// Returns registers, counters, queue and injected faults to their start values. The peer, the
// capture and port_drops_ are left as they are.
void Genet::reset() {
    std::fill(regs_.begin(), regs_.end(), 0);
    reg(kMaxFrame) = 1518;
    intc0_.reset();
    intc1_.reset();
    clock_.cancel(rx_event_);
    clock_.cancel(tx_event_);
    // Cleared so that schedule_rx() and the stall release don't take a cancelled event for a
    // pending one.
    rx_event_ = tx_event_ = 0;
    rx_free_at_ = tx_free_at_ = 0;
    tx_busy_ = false;
    port_.clear();
    inject_status_ = inject_length_ = stall_ = 0;
    std::memset(rx_mib_, 0, sizeof rx_mib_);
    std::memset(tx_mib_, 0, sizeof tx_mib_);
    std::memset(runt_mib_, 0, sizeof runt_mib_);
    phy_.set_block_power_down(false);
    phy_.reset();
}

// Ring 16 lands at 0xc00 from the engine base, directly below the control block at 0xc40.
uint32_t Genet::ring_base(bool tx, int ring) { return engine_base(tx) + 0x800 + uint32_t(ring) * 0x40; }

bool Genet::engine_on(bool tx, int ring) {
    uint32_t ctrl = reg(engine_base(tx) + kDmaCtrl);
    // Bit 0 enables the engine and bit ring + 1 the ring, and both must be set; ring 16 uses bit
    // 17.
    return (ctrl & 1) && (ctrl & (1u << (ring == 16 ? 17 : ring + 1)));
}

uint64_t Genet::wire_cycles(size_t bytes) const {
    // Preamble, FCS and the inter-frame gap go on the wire too.
    uint64_t bits = (std::max(bytes, kMinFrame) + 4 + 8 + 12) * 8;
    // With the link down, frames are discarded but still take time at 100 Mbit/s. A minimum frame
    // is 60 + 24 = 84 bytes or 672 bits, which is 6.72 us at that speed.
    uint64_t mbps = phy_.link_up() ? uint64_t(phy_.speed_mbps()) : 100;
    return clock_.from_ticks(bits, mbps * 1'000'000);
}

uint32_t Genet::read32(uint32_t off) {
    if (off >= kIntc0 && off < kIntc0 + Level2Intc::kSize) return intc0_.read(off - kIntc0, 4);
    if (off >= kIntc1 && off < kIntc1 + Level2Intc::kSize) return intc1_.read(off - kIntc1, 4);
    // The counter windows don't overlap: 29 transmit words from 0xc80 end at 0xcf4, where the runt
    // counters begin.
    if (off >= kRxMib && off < kRxMib + 29 * 4) return rx_mib_[(off - kRxMib) / 4];
    if (off >= kTxMib && off < kTxMib + 29 * 4) return tx_mib_[(off - kTxMib) / 4];
    if (off >= kRuntMib && off < kRuntMib + 4 * 4) return runt_mib_[(off - kRuntMib) / 4];
    switch (off) {
    case kSysRev:
        return kRevision;
    case kRbufStatus:
        // Wake-on-LAN mode is reached once magic-packet detection is on.
        return reg(kMpdCtrl) & 1;
    case 0x3000 + kDmaStatus:
        // Reads 1, meaning stopped, as soon as the enable bit is clear. Stall bit 1 keeps the
        // receive engine from ever reporting that, and stall bit 0 does the same for transmit
        // below.
        return !(reg(0x3000 + kDmaCtrl) & 1) && !(stall_ & 2);
    case 0x4000 + kDmaStatus:
        return !(reg(0x4000 + kDmaCtrl) & 1) && !(stall_ & 1);
    default:
        // Without the test port these offsets behave as plain storage.
        if (opt_.test_port && off >= kTestStatus && off <= kTestCable) {
            if (off == kTestStatus) return inject_status_;
            if (off == kTestLength) return inject_length_;
            if (off == kTestStall) return stall_;
            return phy_.cable();
        }
        return reg(off);
    }
}

void Genet::write32(uint32_t off, uint32_t value, uint32_t mask) {
    if (off >= kIntc0 && off < kIntc0 + Level2Intc::kSize) return intc0_.write(off - kIntc0, value, 4);
    if (off >= kIntc1 && off < kIntc1 + Level2Intc::kSize) return intc1_.write(off - kIntc1, value, 4);
    const uint32_t v = merge(reg(off), value, mask);
    if (opt_.test_port && off >= kTestStatus && off <= kTestCable) {
        if (off == kTestStatus) inject_status_ = v;
        if (off == kTestLength) inject_length_ = v & 0xFFFF;
        if (off == kTestCable) phy_.set_cable(v & 1);
        if (off == kTestStall) {
            // While stall bit 2 is set, kick_tx() prepares a completion without scheduling it, so
            // tx_busy_ with no tx_event_ marks one held back. A completion scheduled before the
            // bit was set still runs on time.
            bool resumed = (stall_ & 4) && !(v & 4);
            stall_ = v;
            // A completion held back by the stall goes out now.
            if (resumed && tx_busy_ && !tx_event_) tx_event_ = clock_.schedule(clock_.now(), pending_tx_);
        }
        return;
    }
    switch (off) {
    case kSysRev:
        return;
    case kUmacCmd:
        // The software reset completes at once.
        reg(off) = v & ~kCmdSwReset;
        kick_tx();
        return;
    case kExtPwrMgmt:
        reg(off) = v;
        phy_.set_block_power_down(v & 4);
        return;
    case kMibCtrl:
        reg(off) = v;
        // The counters are cleared by the write itself. A bit left set in the register doesn't
        // stop later counting.
        if (v & 1) std::memset(rx_mib_, 0, sizeof rx_mib_);
        if (v & 2) std::memset(runt_mib_, 0, sizeof runt_mib_);
        if (v & 4) std::memset(tx_mib_, 0, sizeof tx_mib_);
        return;
    case kMdioCmd:
        mdio_command(v);
        return;
    default:
        // Stored before the kick, because kick_tx() reads the indices and enables back from the
        // registers. The range tested below spans the transmit rings and their control block.
        reg(off) = v;
        // The driver posting transmit descriptors or enabling an engine.
        if (off >= 0x4800 && off < 0x4c80) kick_tx();
        return;
    }
}

void Genet::mdio_command(uint32_t v) {
    constexpr uint32_t kData = 0xFFFF, kWrite = 1u << 26, kRead = 1u << 27, kFail = 1u << 28,
                       kBusy = 1u << 29;
    // Without the busy bit the word is just stored. Stall bit 3 stores it with busy still set, so
    // the transaction never appears to finish.
    if (!(v & kBusy) || (stall_ & 8)) {
        reg(kMdioCmd) = v;
        return;
    }
    // Transactions finish at once: revision 2 has no MDIO-done interrupt,
    // and the driver finds the busy bit already clear.
    int phy = (v >> 21) & 31, r = (v >> 16) & 31;
    // The register number is in bits 16 to 20 and the PHY address in bits 21 to 25: 0x28220000
    // reads register 2 of PHY 1. If both read and write are set, the read wins. A failed read
    // returns 0xFFFF with the fail bit.
    v &= ~(kBusy | kFail);
    if (v & kRead) {
        uint16_t data;
        if (phy_.read(phy, r, data)) v = (v & ~kData) | data;
        else v |= kFail | kData;
    } else if (v & kWrite) {
        phy_.write(phy, r, uint16_t(v & kData));
    }
    reg(kMdioCmd) = v;
}

// ------------------------------------------------------------ receive

void Genet::from_wire(Frame frame) {
    // A full queue or a dead link drops the newcomer and counts it in port_drops_; frames already
    // queued stay.
    if (!phy_.link_up() || port_.size() >= kPortQueue) {
        ++port_drops_;
        return;
    }
    PortFrame pf{std::move(frame)};
    // The sender's MAC pads short frames; a host TAP hands them over bare.
    if (!unwrap_wire_frame(pf) && pf.frame.size() >= kEthHeader && pf.frame.size() < kMinFrame)
        pf.frame.resize(kMinFrame, 0);
    // Captured ahead of the address filter and ring checks, so the capture includes frames that
    // accept() later drops. An unwrapped frame is recorded with its FCS.
    if (pcap_) pcap_->record(pf.frame);
    port_.push_back(std::move(pf));
    schedule_rx();
}

// Strips the 18-byte carrier (14 header, 4 tag) and leaves the inner frame with its own FCS. Such
// a frame skips the padding in from_wire(), which lets runts and bad checksums reach accept().
bool Genet::unwrap_wire_frame(PortFrame& pf) {
    constexpr size_t kPayload = kEthHeader + sizeof kWireFrameTag;
    Frame& f = pf.frame;
    if (!opt_.test_port || f.size() < kPayload || be16(f.data() + 12) != kWireFrameType ||
        !std::equal(std::begin(kWireFrameTag), std::end(kWireFrameTag), f.begin() + kEthHeader))
        return false;
    f.erase(f.begin(), f.begin() + kPayload);
    pf.with_fcs = true;
    return true;
}

void Genet::schedule_rx(bool back_to_back) {
    if (rx_event_ || port_.empty()) return;
    // A frame that waited follows the last one's bits at once (the clock
    // may already stand past the time that one ended).
    uint64_t start = back_to_back ? rx_free_at_ : std::max(clock_.now(), rx_free_at_);
    // Delivery happens when the last bit is in, and the same moment is the earliest start of the
    // next frame.
    rx_free_at_ = start + wire_cycles(port_.front().frame.size());
    rx_event_ = clock_.schedule(rx_free_at_, [this] {
        // Cleared first, or the schedule_rx(true) at the end would return at once and the queue
        // would stall.
        rx_event_ = 0;
        if (port_.empty()) return;
        PortFrame pf = std::move(port_.front());
        port_.pop_front();
        accept(pf);
        schedule_rx(true);
    });
}

// Exact match against 17 entries; entry 0 is enabled by bit 16 and entry 16 by bit 0. Broadcast
// gets no special treatment and needs an entry of its own.
bool Genet::address_passes(const uint8_t* dst) {
    const uint32_t enables = reg(kMdfCtrl);
    for (int k = 0; k <= 16; ++k) {
        if (!(enables & (1u << (16 - k)))) continue;
        // The first word holds the first two address bytes, the second the other four:
        // 02:00:00:12:34:56 is 0x0200 and 0x00123456.
        uint32_t w0 = reg(kMdfEntries + 8 * k), w1 = reg(kMdfEntries + 8 * k + 4);
        uint8_t a[6] = {uint8_t(w0 >> 8), uint8_t(w0), uint8_t(w1 >> 24), uint8_t(w1 >> 16), uint8_t(w1 >> 8),
                        uint8_t(w1)};
        if (std::memcmp(a, dst, 6) == 0) return true;
    }
    return false;
}

// Whether the frame is TCP or UDP over IPv4 or IPv6 with a correct
// checksum (and, for IPv4, a correct header checksum).
uint32_t Genet::checksum_ok(const Frame& f) const {
    // 34 bytes cover a minimal IPv4 header; the IPv6 branch checks for its 40 bytes itself.
    if (f.size() < kEthHeader + 20) return false;
    const uint8_t* ip = f.data() + kEthHeader;
    size_t room = f.size() - kEthHeader;
    uint16_t type = be16(f.data() + 12);
    uint32_t pseudo;
    const uint8_t* l4;
    size_t l4len;
    int proto;
    if (type == 0x0800) {
        size_t ihl = (ip[0] & 15) * 4u, total = be16(ip + 2);
        // total may be smaller than room, because short frames carry padding: a 40-byte datagram
        // in a 60-byte frame leaves 6 bytes that must stay out of the sum.
        if ((ip[0] >> 4) != 4 || ihl < 20 || total < ihl || total > room) return false;
        // A sum that includes a correct stored checksum folds to 0xFFFF.
        if (fold(sum16(ip, ihl)) != 0xFFFF) return false;
        // The mask covers the more-fragments bit and the offset but not don't-fragment, so 0x4000
        // passes and 0x2000 doesn't.
        if (be16(ip + 6) & 0x3FFF) return false;  // a fragment: no whole segment to check
        proto = ip[9];
        l4 = ip + ihl;
        l4len = total - ihl;
        pseudo = sum16(ip + 12, 8) + uint32_t(proto) + uint32_t(l4len);
    } else if (type == 0x86DD) {
        if (room < 40) return false;
        l4len = be16(ip + 4);
        if (40 + l4len > room) return false;
        // Extension headers aren't followed: a next header other than TCP or UDP ends in false
        // below.
        proto = ip[6];
        l4 = ip + 40;
        pseudo = sum16(ip + 8, 32) + uint32_t(proto) + uint32_t(l4len);
    } else {
        return false;
    }
    if (proto == 17) {
        // Over IPv4 a zero UDP checksum means the sender made none, so there is nothing to
        // confirm.
        if (l4len < 8 || (type == 0x0800 && be16(l4 + 6) == 0)) return false;
    } else if (proto != 6 || l4len < 20) {
        return false;
    }
    return fold(sum16(l4, l4len, pseudo)) == 0xFFFF;
}

void Genet::accept(PortFrame& pf) {
    Frame& frame = pf.frame;
    const uint32_t cmd = reg(kUmacCmd);
    if (!(cmd & kCmdRxEn)) return;
    // Read here without being consumed: a frame dropped before the descriptor is built leaves the
    // injected status armed for the next one.
    bool crc_error = inject_status_ & 2;
    if (pf.with_fcs) {
        // Below the 64-byte minimum (FCS included) the MAC counts the
        // frame as a runt, by whether its FCS matched, and drops it.
        const size_t len = frame.size();
        const bool fcs_ok = len >= kFcs && crc32(frame.data(), len - kFcs) ==
                                               (uint32_t(frame[len - 4]) | uint32_t(frame[len - 3]) << 8 |
                                                uint32_t(frame[len - 2]) << 16 | uint32_t(frame[len - 1]) << 24);
        if (len < kMinFrame + kFcs) {
            ++runt_mib_[kRuntPkts];
            ++runt_mib_[fcs_ok ? kRuntValidFcs : kRuntBadFcs];
            runt_mib_[kRuntBytes] += uint32_t(len);
            return;
        }
        // From here on the frame has no FCS, like one that came from the peer directly.
        frame.resize(len - kFcs);
        crc_error |= !fcs_ok;
    }
    // Too short for an Ethernet header, which the filter and the counters below read. It counts as
    // a runt in neither FCS class.
    if (frame.size() < kEthHeader) {
        ++runt_mib_[kRuntPkts];
        runt_mib_[kRuntBytes] += uint32_t(frame.size());
        return;
    }
    if (!(cmd & kCmdPromisc) && !address_passes(frame.data())) return;
    // The limit includes the FCS: at the default 1518, 1514 bytes pass and 1515 are too long. A
    // long frame is still delivered, with its flag set.
    const bool too_long = frame.size() + 4 > (reg(kMaxFrame) & 0x3FFF);
    // Counted before the ring check, so a frame lost for want of a buffer still shows in the
    // receive counters.
    count_rx(frame, too_long, crc_error);

    const uint32_t rb = ring_base(false, 16);
    const uint32_t size = reg(rb + kRingSize) >> 16, buf_len = reg(rb + kRingSize) & 0xFFFF;
    const uint32_t prod = reg(rb + kRingHwIndex) & 0xFFFF, cons = reg(rb + kRingSwIndex) & 0xFFFF;
    // The 16-bit difference survives wraparound: producer 2 and consumer 0xFFFE mean 4 buffers in
    // use. The ring is full when the difference reaches its size.
    if (!engine_on(false, 16) || size == 0 || ((prod - cons) & 0xFFFF) >= size) {
        ++reg(kRbufOverflow);
        return;
    }

    Frame data;
    data.reserve(kStatusBlock + 2 + frame.size() + 4);
    if (reg(kRbufCtrl) & 1) data.resize(kStatusBlock, 0);
    // Two bytes of padding put the IP header at a multiple of four, since 2 + 14 = 16.
    if (reg(kRbufCtrl) & 2) data.resize(data.size() + 2, 0);
    data.insert(data.end(), frame.begin(), frame.end());
    if (cmd & kCmdCrcFwd) {
        uint32_t crc = crc32(frame.data(), frame.size());
        for (int i = 0; i < 4; ++i) data.push_back(uint8_t(crc >> (8 * i)));
    }

    // A frame takes exactly one descriptor, so it is both start and end of packet.
    uint32_t status = kDescSop | kDescEop;
    if ((frame[0] & 1) && !std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xFF; }))
        status |= kDescMulticast;
    if (too_long) status |= kDescTooLong;
    if (crc_error) status |= kDescCrcError;
    if ((reg(kRbufChkCtrl) & 1) && checksum_ok(frame)) status |= kDescCsumGood;
    // One-shot: the low five bits are added to the real status, and the injection is then cleared.
    if (inject_status_) {
        status |= inject_status_ & 0x1F;
        if (inject_status_ & kDescSop) status &= ~kDescEop;  // a fragment: start without end
        inject_status_ = 0;
    }
    // Never more than one buffer's worth goes to memory.
    uint32_t written = std::min<uint32_t>(uint32_t(data.size()), buf_len);
    // The reported length can differ from the bytes written when a length is injected; the DMA
    // below still uses written.
    uint32_t length = written;
    if (inject_length_) {
        length = inject_length_;
        inject_length_ = 0;
    }
    const uint32_t word0 = length << 16 | status;
    // The status block repeats the descriptor word, lowest byte first, so this must follow the
    // last change to length and status and precede the DMA.
    if (reg(kRbufCtrl) & 1)
        for (int i = 0; i < 4; ++i) data[i] = uint8_t(word0 >> (8 * i));

    uint32_t pos = reg(rb + kRingHwPtr) / kWordsPerDesc;
    const uint32_t desc = 0x3000 + (pos & 0xFF) * kWordsPerDesc * 4;
    mem_.dma_write(reg(desc + 4), data.data(), written);
    reg(desc) = word0;
    // kRingEnd names the ring's last word, inclusive. With start 0 and end 511, position 254 moves
    // to 255, and 255 gives 512 > 511 and wraps to 0.
    pos = (pos + 1) * kWordsPerDesc > reg(rb + kRingEnd) ? reg(rb + kRingStart) / kWordsPerDesc : pos + 1;
    reg(rb + kRingHwPtr) = pos * kWordsPerDesc;
    // The index wraps at 65536, not at the ring end, so it is kept apart from the pointer.
    reg(rb + kRingHwIndex) = (prod + 1) & 0xFFFF;
    intc0_.raise(kIrqRxBuf | kIrqRxPkt);
}

void Genet::count_rx(const Frame& f, bool too_long, bool crc_error) {
    size_t len = f.size() + 4;
    ++rx_mib_[size_bin(len)];
    ++rx_mib_[kRxPkts];
    rx_mib_[kRxBytes] += uint32_t(len);
    bool bcast = std::all_of(f.begin(), f.begin() + 6, [](uint8_t b) { return b == 0xFF; });
    // Broadcast is tested first because its address also has the multicast bit set.
    ++rx_mib_[bcast ? kRxBroadcast : (f[0] & 1) ? kRxMulticast : kRxUnicast];
    if (too_long) ++rx_mib_[kRxOversize];
    // A length field above the largest payload yet below the first type.
    if (const uint16_t lt = be16(f.data() + 12); lt > 1500 && lt < 0x600) ++rx_mib_[kRxOutRange];
    // A frame counts as good only if it has neither a CRC error nor excess length.
    if (crc_error) {
        ++rx_mib_[kRxFcs];
        ++rx_mib_[kRxCrc];
    } else if (!too_long) {
        ++rx_mib_[kRxGood];
    }
}

// ----------------------------------------------------------- transmit

int Genet::pick_tx_ring() {
    // Strict priority: the lowest priority value with work goes first.
    int best = -1;
    uint32_t best_prio = ~0u;
    for (int r : {0, 1, 2, 3, 16}) {
        uint32_t b = ring_base(true, r);
        // Equal producer and consumer indices mean the ring has nothing posted.
        if (!engine_on(true, r) || ((reg(b + kRingSwIndex) - reg(b + kRingHwIndex)) & 0xFFFF) == 0) continue;
        // Each register packs six 5-bit priorities: ring 16 is in the third register (16 / 6 = 2)
        // at bit 20 (4 * 5).
        uint32_t prio = (reg(0x4000 + kDmaPrio0 + 4 * uint32_t(r / 6)) >> ((r % 6) * 5)) & 0x1F;
        // Strictly less, so on a tie the ring listed first wins.
        if (prio < best_prio) best = r, best_prio = prio;
    }
    return best;
}

void Genet::kick_tx(bool back_to_back) {
    if (tx_busy_) return;
    const int ring = pick_tx_ring();
    if (ring < 0) return;
    const uint32_t b = ring_base(true, ring);
    const uint32_t avail = (reg(b + kRingSwIndex) - reg(b + kRingHwIndex)) & 0xFFFF;
    const uint32_t start = reg(b + kRingStart) / kWordsPerDesc, end = reg(b + kRingEnd);
    uint32_t pos = reg(b + kRingHwPtr) / kWordsPerDesc;

    // Gather one frame: start of packet ... end of packet.
    Frame frame;
    uint32_t descs = 0, first_flags = 0;
    bool whole = false;
    // The descriptor area has 256 entries, so the limit keeps one frame from reading a descriptor
    // twice.
    while (descs < avail && descs < 256 && !whole) {
        const uint32_t d = 0x4000 + (pos & 0xFF) * kWordsPerDesc * 4;
        const uint32_t w0 = reg(d), len = w0 >> 16;
        if (descs == 0) first_flags = w0;
        size_t at = frame.size();
        frame.resize(at + len);
        // A failed DMA read contributes no bytes, but its descriptor is still used up.
        if (!mem_.dma_read(reg(d + 4), frame.data() + at, len)) frame.resize(at);
        // A first descriptor without start of packet is consumed alone and never sent, so it can't
        // block the ring.
        whole = (w0 & kDescEop) || (descs == 0 && !(w0 & kDescSop));
        pos = (pos + 1) * kWordsPerDesc > end ? start : pos + 1;
        ++descs;
    }
    // No register has changed yet, so the next kick starts again from the same descriptor.
    if (!whole) return;  // the rest of the frame is not posted yet
    // The pointer moves now but the consumer index only in complete_tx(); until then tx_busy_
    // keeps these descriptors from being gathered again.
    reg(b + kRingHwPtr) = pos * kWordsPerDesc;

    bool send = (first_flags & kDescSop) && (reg(kUmacCmd) & kCmdTxEn) && phy_.link_up();
    if (send && (reg(kTbufCtrl) & 1)) {
        if (frame.size() < kStatusBlock) {
            send = false;
        } else {
            const uint8_t* sb = frame.data();
            // Bits 16 to 30 give where summing starts and bits 0 to 14 where the result goes, both
            // counted from the frame after the block is removed. For TCP over plain IPv4,
            // 0x80220032 sums from byte 34 and stores at byte 50.
            uint32_t info = uint32_t(sb[48]) | uint32_t(sb[49]) << 8 | uint32_t(sb[50]) << 16 |
                            uint32_t(sb[51]) << 24;
            frame.erase(frame.begin(), frame.begin() + kStatusBlock);
            size_t s = (info >> 16) & 0x7FFF, field = info & 0x7FFF;
            // Offsets outside the frame leave it unchanged, and it is still sent.
            if ((first_flags & kDescCsum) && (info & 0x80000000u) && s < frame.size() && field + 2 <= frame.size() &&
                field >= s) {
                // The stack left the pseudo-header sum in the field.
                uint16_t c = uint16_t(~fold(sum16(frame.data() + s, frame.size() - s)));
                if (c == 0 && (info & 0x8000)) c = 0xFFFF;  // UDP over IPv4: 0 means none
                frame[field] = uint8_t(c >> 8);
                frame[field + 1] = uint8_t(c);
            }
        }
    }
    // An empty frame tells complete_tx() to send and count nothing, while the descriptors are
    // still returned and the interrupt raised.
    if (!send) frame.clear();

    tx_busy_ = true;
    // Must be computed before the lambda below moves the frame away.
    const uint64_t on_wire = wire_cycles(frame.size());
    pending_tx_ = [this, ring, descs, frame = std::move(frame)]() mutable {
        tx_event_ = 0;
        complete_tx(ring, int(descs), std::move(frame));
    };
    tx_free_at_ = (back_to_back ? tx_free_at_ : std::max(clock_.now(), tx_free_at_)) + on_wire;
    if (!(stall_ & 4)) tx_event_ = clock_.schedule(tx_free_at_, pending_tx_);
}

void Genet::complete_tx(int ring, int descs, Frame frame) {
    if (!frame.empty()) {
        count_tx(frame);
        if (pcap_) pcap_->record(frame);
        if (peer_) peer_->send(frame);
    }
    const uint32_t b = ring_base(true, ring);
    // The frame's descriptors go back to the driver together, once its time on the wire is over.
    reg(b + kRingHwIndex) = (reg(b + kRingHwIndex) + uint32_t(descs)) & 0xFFFF;
    if (ring == 16) intc0_.raise(kIrqTxBuf | kIrqTxPkt);
    else intc1_.raise(1u << ring);
    // Must be cleared before kick_tx(), which returns at once while it is set. The next frame then
    // follows directly on the last one's bits.
    tx_busy_ = false;
    kick_tx(true);
}

void Genet::count_tx(const Frame& f) {
    size_t len = f.size() + 4;
    ++tx_mib_[size_bin(len)];
    ++tx_mib_[kTxPkts];
    ++tx_mib_[kTxGood];
    tx_mib_[kTxBytes] += uint32_t(len);
    bool bcast = std::all_of(f.begin(), f.begin() + 6, [](uint8_t b) { return b == 0xFF; });
    ++tx_mib_[bcast ? kTxBroadcast : (f[0] & 1) ? kTxMulticast : kTxUnicast];
    // Counted in addition to the good counter: an oversize frame still goes out.
    if (len > (reg(kMaxFrame) & 0x3FFF)) ++tx_mib_[kTxOversize];
}

}  // namespace sim
