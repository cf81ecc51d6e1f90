// The GENET controller driven through its registers the way the kernel's
// driver drives it: rings set up, frames received into the ring with status
// blocks, filtered, counted and dropped on overflow; frames transmitted at
// the line rate with checksum offload; MDIO to the internal PHY, cable
// pulls, the test port's injected faults; the loss stage, the pcap record
// and the --net options. GenetTap talks to the host kernel through a real
// TAP device (run by the network test bed).
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

#include "core/host_waits.h"
#include "media/net_wire.h"
#include "soc/genet.h"
#include "soc/options.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

enum : uint32_t {
    kIntc0 = 0x200, kIntc1 = 0x240, kRbufCtrl = 0x300, kRbufChk = 0x314, kTbufCtrl = 0x600, kCmd = 0x808,
    kRxMib = 0xc00, kTxMib = 0xc80, kRuntMib = 0xcf4, kMdio = 0xe14, kOverflow = 0xe1c, kMdfCtrl = 0xe50,
    kMdf = 0xe54, kRdma = 0x3000, kTdma = 0x4000, kRing16 = 0xc00, kCtrl = 0xc44, kStatus = 0xc48,
    kTestStatus = 0x2f00, kTestLength = 0x2f04, kTestStall = 0x2f08, kTestCable = 0x2f0c,
};
constexpr uint32_t kBufBase = 0x10000, kTxBase = 0x90000;
const uint8_t kOwn[6] = {0x00, 0x10, 0x18, 0xab, 0xcd, 0xef};
const uint8_t kHost[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x01};

struct CapturePeer : NetPeer {
    std::vector<Frame> sent;
    void send(const Frame& f) override { sent.push_back(f); }
    void inject(Frame f) { deliver(std::move(f)); }
};

Frame make_frame(const uint8_t* dst, size_t len, uint8_t fill = 0x5a) {
    Frame f(len, fill);
    std::copy(dst, dst + 6, f.begin());
    std::copy(kHost, kHost + 6, f.begin() + 6);
    f[12] = 0x08, f[13] = 0x00;
    return f;
}

uint16_t csum(const uint8_t* p, size_t n, uint32_t sum = 0) {
    for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i]) << 8 | p[i + 1];
    if (n & 1) sum += uint32_t(p[n - 1]) << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

// A UDP/IPv4 datagram whose checksum field holds the pseudo-header sum, as
// the stack leaves it for the hardware to finish.
Frame udp_frame(const uint8_t* dst, size_t payload, bool finished) {
    Frame f = make_frame(dst, 14 + 20 + 8 + payload);
    uint8_t* ip = f.data() + 14;
    size_t total = 20 + 8 + payload;
    uint8_t hdr[20] = {0x45, 0, uint8_t(total >> 8), uint8_t(total), 0, 1, 0x40, 0, 64, 17, 0, 0,
                       192, 0, 2, 2, 192, 0, 2, 1};
    std::copy(hdr, hdr + 20, ip);
    uint16_t h = uint16_t(~csum(ip, 20));
    ip[10] = uint8_t(h >> 8), ip[11] = uint8_t(h);
    uint8_t* udp = ip + 20;
    size_t ulen = 8 + payload;
    udp[0] = 0x30, udp[1] = 0x39, udp[2] = 0x00, udp[3] = 0x35, udp[4] = uint8_t(ulen >> 8), udp[5] = uint8_t(ulen);
    for (size_t i = 0; i < payload; ++i) udp[8 + i] = uint8_t(i * 7);
    uint32_t pseudo = csum(ip + 12, 8) + 17 + uint32_t(ulen);
    uint16_t ps = csum(nullptr, 0, pseudo);
    udp[6] = uint8_t(ps >> 8), udp[7] = uint8_t(ps);
    if (finished) {
        udp[6] = udp[7] = 0;
        uint16_t c = uint16_t(~csum(udp, ulen, pseudo));
        udp[6] = uint8_t(c >> 8), udp[7] = uint8_t(c ? c : 0xffff);
    }
    return f;
}

struct GenetFixture : ::testing::Test {
    Clock clock;
    FakeLines lines;
    FakeMemory mem;
    std::unique_ptr<Genet> g;
    CapturePeer peer;

    void SetUp() override {
        mem.ram.resize(1 << 21);
        g = std::make_unique<Genet>(clock, lines, mem, Genet::Options{true});
        g->attach(&peer);
    }
    uint32_t rd(uint32_t off) { return g->read(off, 4); }
    void wr(uint32_t off, uint32_t v) { g->write(off, v, 4); }
    void run_us(uint64_t us) { clock.advance(clock.from_ticks(us, 1'000'000)); }

    // The driver's open, in short: MAC address filter (broadcast, own),
    // receive ring 16 with 256 buffers, transmit ring 16 on descriptors
    // 128-255, engines and MAC on, link negotiated.
    void open(uint32_t rbuf_ctrl = 3) {
        wr(kRbufCtrl, rbuf_ctrl);
        wr(kRbufChk, 1);
        wr(kMdf + 0, 0xffff), wr(kMdf + 4, 0xffffffff);
        wr(kMdf + 8, uint32_t(kOwn[0]) << 8 | kOwn[1]);
        wr(kMdf + 12, uint32_t(kOwn[2]) << 24 | uint32_t(kOwn[3]) << 16 | uint32_t(kOwn[4]) << 8 | kOwn[5]);
        wr(kMdfCtrl, 3u << 15);
        for (uint32_t i = 0; i < 256; ++i) wr(kRdma + 8 * i + 4, kBufBase + 2048 * i);
        uint32_t r = kRdma + kRing16;
        wr(r + 0x00, 0), wr(r + 0x04, 0), wr(r + 0x08, 0), wr(r + 0x0c, 256u << 16 | 2048);
        wr(r + 0x10, 0), wr(r + 0x14, 2 * 256 - 1), wr(r + 0x20, 0);
        uint32_t t = kTdma + kRing16;
        wr(t + 0x08, 0), wr(t + 0x04, 0), wr(t + 0x0c, 128u << 16 | 2048), wr(t + 0x10, 2 * 128);
        wr(t + 0x00, 2 * 128), wr(t + 0x20, 128), wr(t + 0x14, 2 * 256 - 1);
        wr(kRdma + kCtrl, 1 | 1u << 17);
        wr(kTdma + kCtrl, 1 | 1u << 17);
        wr(kIntc0 + 0x14, 0xffffffff);
        wr(kIntc1 + 0x14, 0xffffffff);
        wr(kCmd, 3);
        run_us(GenetPhy::kAnegUs);
        ASSERT_TRUE(g->phy().link_up());
        wr(kIntc0 + 0x08, 0xffffffff);
    }
    uint32_t rx_prod() { return rd(kRdma + kRing16 + 0x04); }
    uint32_t desc0(uint32_t i) { return rd(kRdma + 8 * i); }
    // Delivers a frame and lets its wire time pass.
    void receive(Frame f) {
        peer.inject(std::move(f));
        run_us(200);
    }
    // Posts one transmit frame in `pieces` descriptors from descriptor
    // `slot` on and bumps the producer index by as many.
    void post(const Frame& f, uint32_t& slot, uint32_t& prod, int pieces = 1, uint32_t flags = 0x40) {
        size_t per = (f.size() + pieces - 1) / pieces;
        for (int k = 0; k < pieces; ++k) {
            size_t at = k * per, len = std::min(per, f.size() - at);
            uint32_t addr = kTxBase + slot * 2048;
            std::copy(f.begin() + at, f.begin() + at + len, mem.ram.begin() + addr);
            uint32_t w0 = uint32_t(len) << 16 | flags | 0x1f << 7 | (k == 0 ? 0x2000 : 0) |
                          (k == pieces - 1 ? 0x4000 : 0);
            wr(kTdma + 8 * slot, w0);
            wr(kTdma + 8 * slot + 4, addr);
            slot = slot == 255 ? 128 : slot + 1;
        }
        prod = (prod + pieces) & 0xffff;
        wr(kTdma + kRing16 + 0x08, prod);
    }
};

TEST_F(GenetFixture, ReceivedFrameLandsInTheRingBehindStatusBlockAndPad) {
    open();
    Frame f = udp_frame(kOwn, 100, true);
    receive(f);
    EXPECT_EQ(rx_prod(), 1u);
    uint32_t w0 = desc0(0);
    EXPECT_EQ(w0 >> 16, 64 + 2 + f.size());
    EXPECT_EQ(w0 & 0x7000, 0x7000u) << "start, end and checksum good";
    uint32_t sb;
    std::memcpy(&sb, &mem.ram[kBufBase], 4);
    EXPECT_EQ(sb, w0) << "the status block's first word repeats the descriptor's";
    EXPECT_TRUE(std::equal(f.begin(), f.end(), mem.ram.begin() + kBufBase + 66));
    EXPECT_EQ(rd(kIntc0) & 0xc000, 0xc000u);
    EXPECT_TRUE(lines.level[Genet::kLine0]);

    // A short frame is padded on the wire; a corrupted checksum is not good.
    Frame bad = udp_frame(kOwn, 100, true);
    bad.back() ^= 1;
    receive(bad);
    receive(make_frame(kOwn, 42));
    EXPECT_EQ(desc0(1) & 0x1000, 0u);
    EXPECT_EQ(desc0(2) >> 16, 64 + 2 + 60u);
    EXPECT_EQ(rd(kRxMib + 4 * 10), 3u) << "rx_pkts";
    EXPECT_EQ(rd(kRxMib + 4 * 0), 1u) << "64-byte bin";
}

TEST_F(GenetFixture, FilterPassesBroadcastOwnAndListedAddressesOnly) {
    open(0);
    const uint8_t bcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const uint8_t other[6] = {0x00, 0x10, 0x18, 0x00, 0x00, 0x01};
    const uint8_t group[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb};
    // Entry 2 holds the group but is enabled only where the case says.
    wr(kMdf + 16, 0x0100), wr(kMdf + 20, 0x5e0000fb);
    struct Case {
        const uint8_t* dst;
        uint32_t extra_enables;
        bool promisc;
        bool passes;
    } cases[] = {
        {bcast, 0, false, true}, {kOwn, 0, false, true}, {other, 0, false, false}, {group, 0, false, false},
        {group, 1u << 14, false, true}, {other, 0, true, true},
    };
    uint32_t expect = 0;
    for (const Case& c : cases) {
        wr(kMdfCtrl, 3u << 15 | c.extra_enables);
        wr(kCmd, 3 | (c.promisc ? 0x10 : 0));
        receive(make_frame(c.dst, 80));
        expect += c.passes;
        EXPECT_EQ(rx_prod(), expect) << "case " << &c - cases;
    }
    EXPECT_EQ(desc0(2) & 0x20, 0x20u) << "the group frame is marked multicast";
    EXPECT_EQ(desc0(0) & 0x20, 0u) << "broadcast is not";
    // Nothing passes with every entry disabled.
    wr(kCmd, 3);
    wr(kMdfCtrl, 0);
    receive(make_frame(bcast, 80));
    EXPECT_EQ(rx_prod(), expect);
}

TEST_F(GenetFixture, FullRingCountsOverflowAndIndicesWrapAt65536) {
    open();
    // Start just below the wrap, as a long-running ring would be.
    wr(kRdma + kRing16 + 0x04, 0xfff0);
    wr(kRdma + kRing16 + 0x08, 0xfff0);
    for (int i = 0; i < 257; ++i) peer.inject(make_frame(kOwn, 60));
    run_us(257 * 10);
    EXPECT_EQ(rx_prod(), (0xfff0u + 256) & 0xffff);
    EXPECT_EQ(rd(kOverflow), 1u);
    // The driver hands 10 buffers back; ten more frames fit.
    wr(kRdma + kRing16 + 0x08, (0xfff0 + 10) & 0xffff);
    for (int i = 0; i < 11; ++i) peer.inject(make_frame(kOwn, 60));
    run_us(11 * 10);
    EXPECT_EQ(rx_prod(), (0xfff0u + 266) & 0xffff);
    EXPECT_EQ(rd(kOverflow), 2u);
    // The hardware position went round the 256 descriptors.
    EXPECT_EQ(rd(kRdma + kRing16 + 0x00), 2 * 10u);
}

TEST_F(GenetFixture, TransmitFinishesChecksumAndCompletesAfterWireTime) {
    open();
    wr(kTbufCtrl, 1);
    Frame f = udp_frame(kHost, 1000, false);
    Frame want = udp_frame(kHost, 1000, true);
    // 64-byte status block in front: checksum from the UDP header (S = 34)
    // into its field (S + 6); TCP/UDP bit and UDP-over-IPv4 bit.
    Frame sb(64, 0);
    uint32_t info = 0x80000000u | 34u << 16 | 0x8000 | (34 + 6);
    std::memcpy(&sb[48], &info, 4);
    sb.insert(sb.end(), f.begin(), f.end());
    uint32_t slot = 128, prod = 0;
    post(sb, slot, prod, 1, 0x40 | 0x10);
    EXPECT_TRUE(peer.sent.empty());
    // 1042 bytes + 24 of overhead at 100 Mbit/s: 85.3 us on the wire.
    run_us(84);
    EXPECT_EQ(rd(kTdma + kRing16 + 0x04), 0u);
    run_us(2);
    EXPECT_EQ(rd(kTdma + kRing16 + 0x04), 1u);
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0], want);
    EXPECT_EQ(rd(kIntc0) & 0x60000, 0x60000u);
    EXPECT_EQ(rd(kTxMib + 4 * 10), 1u) << "tx_pkts";
}

TEST_F(GenetFixture, FrameInPiecesAcrossTheRingEndAndPriorityRing) {
    open(0);
    // Three pieces starting at the ring's last descriptor.
    wr(kTdma + kRing16 + 0x00, 2 * 255);
    uint32_t slot = 255, prod = 0;
    Frame f = make_frame(kHost, 300);
    post(f, slot, prod, 3);
    run_us(50);
    ASSERT_EQ(peer.sent.size(), 1u);
    EXPECT_EQ(peer.sent[0], f);
    EXPECT_EQ(rd(kTdma + kRing16 + 0x04), 3u);
    EXPECT_EQ(rd(kTdma + kRing16 + 0x00), 2 * 130u);

    // Priority ring 1 (descriptors 32-63) completes on the second controller.
    uint32_t r1 = kTdma + 0x800 + 0x40;
    wr(r1 + 0x0c, 32u << 16 | 2048), wr(r1 + 0x10, 2 * 32), wr(r1 + 0x00, 2 * 32), wr(r1 + 0x14, 2 * 64 - 1);
    wr(kTdma + kCtrl, 1 | 1u << 17 | 1u << 2);
    std::copy(f.begin(), f.end(), mem.ram.begin() + kTxBase);
    wr(kTdma + 8 * 32, uint32_t(f.size()) << 16 | 0x6000);
    wr(kTdma + 8 * 32 + 4, kTxBase);
    wr(r1 + 0x08, 1);
    run_us(50);
    EXPECT_EQ(peer.sent.size(), 2u);
    EXPECT_EQ(rd(kIntc1) & 2, 2u);
    EXPECT_TRUE(lines.level[Genet::kLine1]);
}

TEST_F(GenetFixture, MdioReachesThePhyAndAbsentAddressesFail) {
    auto mdio = [&](uint32_t cmd) {
        wr(kMdio, cmd);
        wr(kMdio, rd(kMdio) | 1u << 29);
        uint32_t v = rd(kMdio);
        EXPECT_EQ(v & 1u << 29, 0u) << "finished at once";
        return v;
    };
    auto read = [&](int phy, int reg) { return mdio(1u << 27 | phy << 21 | reg << 16); };
    EXPECT_EQ(read(1, 2) & 0xffff, GenetPhy::kId >> 16);
    EXPECT_EQ(read(1, 3) & 0xffff, GenetPhy::kId & 0xffff);
    uint32_t absent = read(5, 2);
    EXPECT_TRUE(absent & 1u << 28);
    EXPECT_EQ(absent & 0xffff, 0xffffu);
    // A master told to hang keeps the busy bit.
    wr(kTestStall, 8);
    wr(kMdio, 1u << 27 | 1 << 21 | 2 << 16 | 1u << 29);
    EXPECT_TRUE(rd(kMdio) & 1u << 29);
    wr(kTestStall, 0);
    // Vendor registers keep what was written.
    mdio(1u << 26 | 1 << 21 | 0x1d << 16 | 0x1000);
    EXPECT_EQ(read(1, 0x1d) & 0xffff, 0x1000u);

    // Link: negotiated after the cable went in; read twice (latched low).
    run_us(GenetPhy::kAnegUs);
    read(1, 1);
    EXPECT_EQ(read(1, 1) & 0x24, 0x24u) << "link and autonegotiation done";
    EXPECT_EQ(read(1, 5) & 0xffff, 0x45e1u);
    wr(kTestCable, 0);
    EXPECT_EQ(read(1, 1) & 4, 0u);
    EXPECT_EQ(rd(kIntc0) & 0x30, 0x30u) << "link up, then down";
    wr(kTestCable, 1);
    read(1, 1);
    EXPECT_EQ(read(1, 1) & 4, 0u) << "still negotiating";
    run_us(GenetPhy::kAnegUs);
    read(1, 1);
    EXPECT_EQ(read(1, 1) & 4, 4u);
    // Power-down in the PHY's own control register takes the link away.
    mdio(1u << 26 | 1 << 21 | 0 << 16 | 0x3900);
    EXPECT_FALSE(g->phy().link_up());
}

TEST_F(GenetFixture, TestPortBendsLengthsStatusAndStalls) {
    open();
    // A length word of 65535 is reported, but no more than a buffer is
    // written, even for a frame longer than one.
    mem.ram[kBufBase + 2048] = 0x77;
    wr(kTestLength, 0xffff);
    receive(make_frame(kOwn, 2100));
    EXPECT_EQ(desc0(0) >> 16, 0xffffu);
    EXPECT_EQ(desc0(0) & 0x10, 0x10u) << "too long";
    EXPECT_EQ(mem.ram[kBufBase + 2048], 0x77) << "the next buffer is untouched";
    // CRC error and a fragment: start without end.
    wr(kTestStatus, 2);
    receive(make_frame(kOwn, 100));
    EXPECT_EQ(desc0(1) & 0x6002, 0x6002u);
    wr(kTestStatus, 0x2000);
    receive(make_frame(kOwn, 100));
    EXPECT_EQ(desc0(2) & 0x6000, 0x2000u);
    EXPECT_EQ(rd(kRxMib + 4 * 14), 1u) << "rx_fcs";

    // An engine that does not stop, until the stall is lifted.
    wr(kTestStall, 1);
    wr(kTdma + kCtrl, 0);
    EXPECT_EQ(rd(kTdma + kStatus) & 1, 0u);
    wr(kTestStall, 0);
    EXPECT_EQ(rd(kTdma + kStatus) & 1, 1u);
    wr(kTdma + kCtrl, 1 | 1u << 17);

    // Transmit completions held back, then released.
    wr(kTestStall, 4);
    uint32_t slot = 128, prod = 0;
    post(make_frame(kHost, 100), slot, prod);
    run_us(1000);
    EXPECT_EQ(rd(kTdma + kRing16 + 0x04), 0u);
    wr(kTestStall, 0);
    run_us(1);
    EXPECT_EQ(rd(kTdma + kRing16 + 0x04), 1u);
    EXPECT_EQ(peer.sent.size(), 1u);
}

// Frames carried as they crossed the wire, FCS included: runts are counted
// by their FCS and dropped before the filter; a full-sized frame with a bad
// FCS arrives marked; without the test port the carrier is a frame like any.
Frame on_wire(size_t len, bool good_fcs, const uint8_t* dst = kOwn) {
    Frame inner = make_frame(dst, len - 4);
    uint32_t c = 0xffffffffu;
    for (uint8_t b : inner) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & -(c & 1));
    }
    c = ~c ^ (good_fcs ? 0 : 1);
    for (int i = 0; i < 4; ++i) inner.push_back(uint8_t(c >> (8 * i)));
    Frame f = make_frame(kOwn, 14);
    f[12] = 0x88, f[13] = 0xb6;
    // Byte by byte: GCC 12 misreads the range inserts' bounds here.
    for (uint8_t b : {'w', 'i', 'r', 'e'}) f.push_back(b);
    for (uint8_t b : inner) f.push_back(b);
    return f;
}

TEST_F(GenetFixture, FramesAsOnTheWireCountRuntsAndBadFcs) {
    open();
    const uint8_t other[6] = {0x00, 0x10, 0x18, 0x00, 0x00, 0x01};
    receive(on_wire(60, true));
    receive(on_wire(20, true, other));  // not for us: counted all the same
    receive(on_wire(63, false));
    EXPECT_EQ(rx_prod(), 0u) << "runts never reach the ring";
    EXPECT_EQ(rd(kRuntMib + 0), 3u) << "rx_runt_pkts";
    EXPECT_EQ(rd(kRuntMib + 4), 2u) << "rx_runt_valid_fcs";
    EXPECT_EQ(rd(kRuntMib + 8), 1u) << "rx_runt_inval_fcs_align";
    EXPECT_EQ(rd(kRuntMib + 12), 60u + 20 + 63) << "rx_runt_bytes";
    EXPECT_EQ(rd(kRxMib + 4 * 10), 0u) << "rx_pkts";

    receive(on_wire(64, true));
    receive(on_wire(100, false));
    ASSERT_EQ(rx_prod(), 2u);
    EXPECT_EQ(desc0(0) >> 16, 64 + 2 + 60u) << "the FCS is not passed on";
    EXPECT_EQ(desc0(0) & 2, 0u);
    EXPECT_EQ(desc0(1) & 2, 2u) << "CRC error";
    EXPECT_EQ(rd(kRxMib + 4 * 14), 1u) << "rx_fcs";
    EXPECT_EQ(rd(kRxMib + 4 * 10), 2u) << "rx_pkts";
    EXPECT_EQ(rd(kRuntMib + 0), 3u);

    Genet plain(clock, lines, mem, Genet::Options{false});
    CapturePeer host;
    plain.attach(&host);
    plain.write(kCmd, 2 | 0x10, 4);  // receive, promiscuous
    run_us(GenetPhy::kAnegUs);
    host.inject(on_wire(20, true));
    run_us(200);
    EXPECT_EQ(plain.read(kRuntMib, 4), 0u);
    EXPECT_EQ(plain.read(kRxMib + 4 * 10, 4), 1u) << "an ordinary frame without the test port";
}

TEST_F(GenetFixture, CablePulledLosesFramesBothWays) {
    open();
    wr(kTestCable, 0);
    receive(make_frame(kOwn, 100));
    EXPECT_EQ(rx_prod(), 0u);
    uint32_t slot = 128, prod = 0;
    post(make_frame(kHost, 100), slot, prod);
    run_us(100);
    EXPECT_TRUE(peer.sent.empty());
    EXPECT_EQ(rd(kTdma + kRing16 + 0x04), 1u) << "the descriptor completes all the same";
    EXPECT_EQ(g->port_drops(), 1u);
}

TEST_F(GenetFixture, CablePulledWhileFramesWaitAtThePort) {
    open();
    // Three frames arrive at once: one is on its way into the ring, two
    // wait behind it when the cable goes.
    for (int i = 0; i < 3; ++i) peer.inject(make_frame(kOwn, 1500));
    wr(kTestCable, 0);
    run_us(1000);
    EXPECT_EQ(rx_prod(), 0u);
    EXPECT_EQ(g->port_drops(), 3u);
    // Plugged again, the port takes frames as before.
    wr(kTestCable, 1);
    run_us(GenetPhy::kAnegUs);
    receive(make_frame(kOwn, 100));
    EXPECT_EQ(rx_prod(), 1u);
}

TEST_F(GenetFixture, LoopPlugBringsSentFramesBack) {
    auto plug = make_loop_plug();
    g->attach(plug.get());
    open();
    uint32_t slot = 128, prod = 0;
    post(make_frame(kOwn, 200), slot, prod);
    run_us(50);  // out on the wire
    EXPECT_EQ(rx_prod(), 0u);
    run_us(50);  // and back in
    EXPECT_EQ(rx_prod(), 1u);
}

TEST(NetImpairment, SameSeedSameFateAndDelaysInVirtualTime) {
    auto run = [](uint64_t seed, NetImpairment how, std::vector<uint64_t>* arrivals) {
        Clock clock;
        auto inner = std::make_unique<CapturePeer>();
        CapturePeer* raw = inner.get();
        how.seed = seed;
        auto peer = make_impaired(std::move(inner), how, clock);
        std::vector<int> got;
        peer->set_receiver([&](Frame f) {
            got.push_back(f[0]);
            if (arrivals) arrivals->push_back(clock.to_ticks(clock.now(), 1'000'000));
        });
        for (int i = 0; i < 200; ++i) {
            raw->inject(Frame(60, uint8_t(i)));
            peer->send(Frame(60, uint8_t(i)));
            clock.advance(clock.from_ticks(10, 1'000'000));
        }
        clock.advance(clock.cpu_hz());
        std::vector<int> order = got;
        for (auto& f : raw->sent) order.push_back(1000 + f[0]);
        return order;
    };
    NetImpairment lossy{0.3, 0.1, 0, 1};
    auto a = run(7, lossy, nullptr), b = run(7, lossy, nullptr), c = run(8, lossy, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_GT(a.size(), 200u);
    EXPECT_LT(a.size(), 340u);
    EXPECT_FALSE(std::is_sorted(a.begin(), a.begin() + 100)) << "some frames overtaken";

    std::vector<uint64_t> at;
    auto d = run(1, NetImpairment{0, 0, 500, 1}, &at);
    EXPECT_EQ(d.size(), 400u);
    ASSERT_FALSE(at.empty());
    EXPECT_EQ(at[0], 500u) << "sent at 0, arrives 500 us later";
}

TEST(NetPcap, RecordsFramesWithVirtualTime) {
    Clock clock;
    char path[] = "/tmp/genet-pcap-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        PcapWriter w(clock);
        std::string error;
        ASSERT_TRUE(w.open(path, error)) << error;
        clock.advance(clock.from_ticks(2'500'000, 1'000'000));
        w.record(Frame(60, 0xab));
    }
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
    unlink(path);
    ASSERT_EQ(bytes.size(), 24u + 16 + 60);
    auto u32 = [&](size_t at) { return uint32_t(bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | bytes[at + 3] << 24); };
    EXPECT_EQ(u32(0), 0xa1b2c3d4u);
    EXPECT_EQ(u32(20), 1u);
    EXPECT_EQ(u32(24), 2u);
    EXPECT_EQ(u32(28), 500000u);
    EXPECT_EQ(u32(32), 60u);
}

TEST(NetOptions, ParsesKindsAndSettings) {
    struct Case {
        const char* name;
        const char* value;
        bool ok;
    } cases[] = {
        {"net", "none", true}, {"net", "loop", true}, {"net", "tap=tap0", true},
        {"net", "tap=tap0,loss=0.01,seed=5,delay=200,reorder=0.02,pcap=/tmp/x.pcap", true},
        {"net", "tap=", false}, {"net", "tap=averyveryverylongname", false}, {"net", "tap=tap0,loss=2", false},
        {"net", "tap=tap0,jitter=3", false}, {"net", "none,loss=0.1", false}, {"net", "wifi", false},
        {"net-cable", "off@1.5,on@3", true}, {"net-cable", "off@", false}, {"net-cable", "down@1", false},
    };
    for (const Case& c : cases) {
        BoardConfig cfg;
        std::string error;
        EXPECT_EQ(parse_board_option(c.name, c.value, cfg, error), c.ok) << c.name << " " << c.value << ": " << error;
    }
    BoardConfig cfg;
    std::string error;
    ASSERT_TRUE(parse_board_option("net", "tap=tap3,loss=0.25,seed=9", cfg, error));
    EXPECT_EQ(cfg.net.kind, BoardConfig::Net::Kind::Tap);
    EXPECT_EQ(cfg.net.ifname, "tap3");
    EXPECT_DOUBLE_EQ(cfg.net.impair.loss, 0.25);
    EXPECT_EQ(cfg.net.impair.seed, 9u);
}

// The host kernel answers through a real TAP device: an ARP request for
// its address and a ping to it. Run inside the network test bed, which
// made the TAP and its address (NETBED_TAP, NETBED_HOST).
TEST(GenetTap, HostKernelAnswersArpAndPing) {
    const char* tap = std::getenv("NETBED_TAP");
    if (!tap) GTEST_SKIP() << "needs the network test bed (tests/net/netbed.sh)";
    HostWaits waits;
    std::string error;
    auto peer = open_tap(tap, waits, error);
    ASSERT_TRUE(peer) << error;
    std::vector<Frame> got;
    peer->set_receiver([&](Frame f) { got.push_back(std::move(f)); });
    const uint8_t box_ip[4] = {192, 0, 2, 2}, host_ip[4] = {192, 0, 2, 1};
    // Sends `frame` until an answer `pred` accepts comes (for 3 s): the host
    // drops what it sends in the first moments after the cable comes up.
    auto ask = [&](const Frame& frame, auto pred) {
        for (int i = 0; i < 30; ++i) {
            peer->send(frame);
            for (int k = 0; k < 10; ++k) {
                for (auto& f : got)
                    if (pred(f)) return true;
                waits.wait(10'000'000);
            }
        }
        return false;
    };

    Frame arp(42, 0);
    std::fill(arp.begin(), arp.begin() + 6, 0xff);
    std::copy(kOwn, kOwn + 6, arp.begin() + 6);
    const uint8_t body[] = {0x08, 0x06, 0, 1, 0x08, 0, 6, 4, 0, 1};
    std::copy(body, body + sizeof body, arp.begin() + 12);
    std::copy(kOwn, kOwn + 6, arp.begin() + 22);
    std::copy(box_ip, box_ip + 4, arp.begin() + 28);
    std::copy(host_ip, host_ip + 4, arp.begin() + 38);
    Frame reply;
    ASSERT_TRUE(ask(arp, [&](const Frame& f) {
        if (f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2) return reply = f, true;
        return false;
    })) << "no ARP reply from the host";
    uint8_t host_mac[6];
    std::copy(reply.begin() + 6, reply.begin() + 12, host_mac);

    // Ping: the reply comes back with a good ICMP checksum.
    Frame ping = make_frame(host_mac, 14 + 20 + 8 + 32);
    std::copy(kOwn, kOwn + 6, ping.begin() + 6);
    uint8_t* ip = ping.data() + 14;
    const uint8_t hdr[20] = {0x45, 0, 0, 60, 0x12, 0x34, 0x40, 0, 64, 1, 0, 0, 192, 0, 2, 2, 192, 0, 2, 1};
    std::copy(hdr, hdr + 20, ip);
    uint16_t h = uint16_t(~csum(ip, 20));
    ip[10] = uint8_t(h >> 8), ip[11] = uint8_t(h);
    uint8_t* icmp = ip + 20;
    std::fill(icmp, icmp + 40, 0);
    icmp[0] = 8, icmp[4] = 0x42, icmp[7] = 1;
    for (int i = 0; i < 32; ++i) icmp[8 + i] = uint8_t(i);
    uint16_t c = uint16_t(~csum(icmp, 40));
    icmp[2] = uint8_t(c >> 8), icmp[3] = uint8_t(c);
    EXPECT_TRUE(ask(ping, [&](const Frame& f) {
        return f.size() >= 14 + 20 + 40 && f[12] == 0x08 && f[13] == 0 && f[14 + 9] == 1 && f[34] == 0 &&
               f[38] == 0x42 && csum(f.data() + 34, 40) == 0xffff;
    })) << "no echo reply from the host";
    EXPECT_EQ(peer->send_failures(), 0u);
}

}  // namespace
}  // namespace sim::test
