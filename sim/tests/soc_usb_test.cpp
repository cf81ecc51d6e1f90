// The USB host block driven through its registers and schedules in RAM the
// way the kernel's drivers drive it: EHCI port power, reset and hand-over
// to OHCI; control and bulk transfers through queue heads and qTDs (a
// USB stick's Bulk-Only commands over a disk image file, reads and writes
// checked against the file); short packets and the alternate next
// pointer, stalls, a vanished device, the doorbell and the test port's
// faults; OHCI's frame counter, control list and done queue; isochronous
// packets in siTDs through the hub's translator and in OHCI isochronous
// TDs; the stick's transport cases on their own; the --usb-disk and
// --usb-iso-device options.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "media/block_image.h"
#include "media/usb_hid.h"
#include "media/usb_hub.h"
#include "media/usb_iso.h"
#include "media/usb_odd_device.h"
#include "media/usb_storage.h"
#include "soc/ehci.h"
#include "soc/ohci.h"
#include "soc/options.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

// EHCI operational registers (window offsets).
enum : uint32_t {
    kCmd = 0x10, kSts = 0x14, kIntr = 0x18, kFrIndex = 0x1C, kPeriodic = 0x24, kAsync = 0x28, kConfigFlag = 0x50,
    kPortSc = 0x54, kTestFaults = 0xF0, kTestPlug = 0xF4,
};
enum : uint32_t { kPortConnect = 1, kPortCsc = 2, kPortEnabled = 4, kPortReset = 1u << 8, kPortPower = 1u << 12,
                  kPortOwner = 1u << 13 };
// OHCI registers.
enum : uint32_t {
    kOhciControl = 0x04, kOhciCmdStatus = 0x08, kOhciIntStatus = 0x0C, kOhciIntEnable = 0x10, kOhciHcca = 0x18,
    kOhciCtrlHead = 0x20, kOhciFmNumber = 0x3C, kOhciRhStatus = 0x50, kOhciPort = 0x54,
};

constexpr uint32_t kHeadQh = 0x1000, kQh = 0x1100, kQtds = 0x2000, kData = 0x10000;
constexpr uint32_t kActive = 0x80, kHalted = 0x40, kXactErr = 0x08, kIoc = 1u << 15;

// A disk image file of `sectors` sectors, sector n filled with n's low byte.
struct TempImage {
    std::string path;
    explicit TempImage(uint32_t sectors) {
        char name[] = "/tmp/usb-image-XXXXXX";
        int fd = mkstemp(name);
        path = name;
        std::vector<uint8_t> s(512);
        for (uint32_t n = 0; n < sectors; ++n) {
            std::fill(s.begin(), s.end(), uint8_t(n));
            EXPECT_EQ(write(fd, s.data(), s.size()), 512);
        }
        close(fd);
    }
    ~TempImage() { std::remove(path.c_str()); }
    std::vector<uint8_t> sector(uint32_t n) const {
        std::vector<uint8_t> s(512);
        std::ifstream f(path, std::ios::binary);
        f.seekg(std::streamoff(n) * 512);
        f.read(reinterpret_cast<char*>(s.data()), 512);
        return s;
    }
};

struct UsbRig {
    Clock clock;
    FakeLines lines;
    FakeMemory mem;
    UsbRootPort ports[2];
    std::unique_ptr<Ohci> ohci;
    std::unique_ptr<Ehci> ehci;

    UsbRig() {
        ohci = std::make_unique<Ohci>(clock, lines, mem, ports, [this](int i) { return ehci->companion_owns(i); });
        ehci = std::make_unique<Ehci>(clock, lines, mem, ports, *ohci, Ehci::Options{true});
    }
    uint32_t er(uint32_t off) { return ehci->read(off, 4); }
    void ew(uint32_t off, uint32_t v) { ehci->write(off, v, 4); }
    uint32_t orr(uint32_t off) { return ohci->read(off, 4); }
    void ow(uint32_t off, uint32_t v) { ohci->write(off, v, 4); }
    void run_ms(double ms) { clock.advance(clock.from_ticks(uint64_t(ms * 1000), 1'000'000)); }
    uint32_t rd(uint32_t pa) {
        uint32_t v;
        std::memcpy(&v, &mem.ram[pa], 4);
        return v;
    }
    void wr(uint32_t pa, uint32_t v) { std::memcpy(&mem.ram[pa], &v, 4); }

    // EHCI running with the ports routed to it and powered.
    void start_ehci() {
        ew(kCmd, 2);
        ew(kIntr, 0x37);
        ew(kConfigFlag, 1);
        for (int i = 0; i < 2; ++i) ew(kPortSc + 4 * i, kPortPower);
        // The async ring's head: a queue head with no transfers, linked to itself.
        wr(kHeadQh, kHeadQh | 2);
        wr(kHeadQh + 4, 1u << 15);
        wr(kHeadQh + 16, 1);
        wr(kHeadQh + 20, 1);
        wr(kHeadQh + 24, kHalted);
        ew(kAsync, kHeadQh);
        ew(kCmd, 1 | (1u << 5) | (1u << 16));
    }
    // Port reset as the hub driver does it: 50 ms, then cleared.
    void reset_port(int i) {
        ew(kPortSc + 4 * i, kPortPower | kPortReset);
        run_ms(50);
        ew(kPortSc + 4 * i, kPortPower);
    }

    // One qTD: PID 0 OUT, 1 IN, 2 SETUP.
    void qtd(int i, int next, uint32_t pid, uint32_t len, uint32_t buf, uint32_t toggle, bool ioc,
             int alt = -1) {
        uint32_t a = kQtds + 64 * i;
        std::memset(&mem.ram[a], 0, 64);
        wr(a, next < 0 ? 1 : kQtds + 64 * next);
        wr(a + 4, alt < 0 ? 1 : kQtds + 64 * alt);
        wr(a + 8, toggle << 31 | len << 16 | (ioc ? kIoc : 0) | 3u << 10 | pid << 8 | kActive);
        for (int p = 0; p < 5; ++p) wr(a + 12 + 4 * p, p == 0 ? buf : (buf & ~0xFFFu) + 0x1000 * p);
    }
    uint32_t token(int i) { return rd(kQtds + 64 * i + 8); }
    // Links a queue head for (address, endpoint, max packet) with qTD 0
    // first into the ring and runs until qTD `last` is done or time is up.
    // `split`: the capabilities word's hub address and port (bits 29:16)
    // of a low-speed endpoint behind a hub; 0 for high speed.
    uint32_t split = 0;
    uint32_t split_speed = 1;  // EPS: 0 full, 1 low speed
    void run_qh(uint8_t addr, uint8_t ep, uint32_t mps, int last, double max_ms = 20) {
        std::memset(&mem.ram[kQh], 0, 68);
        wr(kQh, kHeadQh | 2);
        wr(kQh + 4, addr | ep << 8 | (split ? split_speed : 2u) << 12 | 1u << 14 | mps << 16 | (split && !ep ? 1u << 27 : 0));
        wr(kQh + 8, 1u << 30 | split);
        wr(kQh + 16, kQtds);  // overlay next: the first qTD
        wr(kQh + 20, 1);
        wr(kHeadQh, kQh | 2);
        for (double t = 0; t < max_ms && (token(last) & kActive); t += 0.125) run_ms(0.125);
        wr(kHeadQh, kHeadQh | 2);
    }
    // A control transfer at `addr`; `data` carries the OUT data or gets
    // the IN data. Returns the status stage's token.
    uint32_t control(uint8_t addr, std::vector<uint8_t> setup, std::vector<uint8_t>& data) {
        std::memcpy(&mem.ram[kData], setup.data(), 8);
        bool in = setup[0] & 0x80;
        uint32_t len = setup[6] | setup[7] << 8;
        qtd(0, 1, 2, 8, kData, 0, false);
        if (len) {
            if (!in) std::memcpy(&mem.ram[kData + 0x100], data.data(), len);
            qtd(1, 2, in ? 1 : 0, len, kData + 0x100, 1, false);
            qtd(2, -1, in ? 0 : 1, 0, 0, 1, true);
        } else {
            qtd(1, -1, 1, 0, 0, 1, true);
        }
        int last = len ? 2 : 1;
        run_qh(addr, 0, split ? 8 : 64, last);
        if (in && len) {
            uint32_t got = len - ((token(1) >> 16) & 0x7FFF);
            data.assign(mem.ram.begin() + kData + 0x100, mem.ram.begin() + kData + 0x100 + got);
        }
        return token(last);
    }
};

std::vector<uint8_t> get_descriptor(uint8_t type, uint16_t len) {
    return {0x80, 6, 0, type, 0, 0, uint8_t(len), uint8_t(len >> 8)};
}

struct StickFixture : ::testing::Test {
    TempImage file{2048};
    BlockImage image;
    std::unique_ptr<UsbStorage> stick;
    UsbRig rig;
    uint32_t tag = 1;

    void SetUp() override {
        std::string error;
        ASSERT_TRUE(image.open(file.path, false, false, error)) << error;
        stick = std::make_unique<UsbStorage>(image, UsbStorage::Options{});
    }
    // Plugged into connector 0, reset, addressed 5 and configured.
    void enumerate() {
        rig.ports[0].plug(stick.get());
        rig.start_ehci();
        rig.reset_port(0);
        ASSERT_TRUE(rig.er(kPortSc) & kPortEnabled);
        std::vector<uint8_t> d;
        EXPECT_EQ(rig.control(0, get_descriptor(1, 64), d) & (kActive | kHalted), 0u);
        ASSERT_EQ(d.size(), 18u);
        EXPECT_EQ(rig.control(0, {0, 5, 5, 0, 0, 0, 0, 0}, d) & kHalted, 0u);
        EXPECT_EQ(rig.control(5, {0, 9, 1, 0, 0, 0, 0, 0}, d) & kHalted, 0u);
    }
    // One Bulk-Only command: the wrapper, the data stage (IN into or OUT
    // from RAM at kData + 0x1000), the status wrapper. Returns its status
    // byte, or -1 when a stage did not complete.
    int command(std::vector<uint8_t> cdb, uint32_t len, bool in, uint32_t* residue = nullptr) {
        uint8_t cbw[31] = {0x55, 0x53, 0x42, 0x43};
        std::memcpy(cbw + 4, &tag, 4);
        std::memcpy(cbw + 8, &len, 4);
        cbw[12] = in ? 0x80 : 0;
        cbw[14] = uint8_t(cdb.size());
        std::memcpy(cbw + 15, cdb.data(), cdb.size());
        std::memcpy(&rig.mem.ram[kData], cbw, 31);
        rig.qtd(0, -1, 0, 31, kData, 0, true);
        rig.run_qh(5, 2, 512, 0);
        if (rig.token(0) & (kActive | kHalted)) return -1;
        if (len) {
            // Up to 20 KiB per qTD, chained.
            int n = 0;
            for (uint32_t done = 0; done < len; done += 0x4000, ++n)
                rig.qtd(n, done + 0x4000 < len ? n + 1 : -1, in ? 1 : 0, std::min(0x4000u, len - done),
                        kData + 0x1000 + done, 0, done + 0x4000 >= len);
            rig.run_qh(5, in ? 1 : 2, 512, n - 1, 200);
            if (rig.token(n - 1) & (kActive | kHalted)) return -1;
        }
        rig.qtd(0, -1, 1, 13, kData + 0x800, 0, true);
        rig.run_qh(5, 1, 512, 0);
        if (rig.token(0) & (kActive | kHalted)) return -1;
        const uint8_t* csw = &rig.mem.ram[kData + 0x800];
        EXPECT_EQ(std::memcmp(csw, "USBS", 4), 0);
        EXPECT_EQ(std::memcmp(csw + 4, &tag, 4), 0);
        if (residue) std::memcpy(residue, csw + 8, 4);
        ++tag;
        return csw[12];
    }
};

TEST_F(StickFixture, EnumeratesOnEhciAndReadsItsDescriptors) {
    enumerate();
    std::vector<uint8_t> d;
    rig.control(5, get_descriptor(2, 255), d);
    ASSERT_EQ(d.size(), 32u);
    EXPECT_EQ(d[9 + 5], 0x08);   // mass storage
    EXPECT_EQ(d[9 + 7], 0x50);   // Bulk-Only
    EXPECT_EQ(d[18 + 4] | d[18 + 5] << 8, 512);  // high-speed bulk packets
    rig.control(5, {0x80, 6, 2, 3, 0x09, 0x04, 255, 0}, d);
    ASSERT_GE(d.size(), 2u);
    EXPECT_EQ(d[0], 2 + 2 * 18);  // "Simulated USB Disk"
    // The old address answers no more: transaction errors halt the qTD.
    uint32_t t = rig.control(0, get_descriptor(1, 18), d);
    EXPECT_TRUE(rig.token(0) & kHalted);
    EXPECT_TRUE(rig.token(0) & kXactErr);
    EXPECT_EQ((rig.token(0) >> 10) & 3, 0u);
    (void)t;
    // An unknown request stalls its status stage, with the error count kept.
    EXPECT_TRUE(rig.control(5, {0x00, 0x77, 0, 0, 0, 0, 0, 0}, d) & kHalted);
    EXPECT_NE((rig.token(1) >> 10) & 3, 0u);
    EXPECT_TRUE(rig.er(kSts) & 2);  // error interrupt
}

// The chip powering down takes the connectors' power: the stick forgets
// its address and configuration; one the test port marked is gone after.
TEST_F(StickFixture, PowerDownResetsTheStickOrTakesItOut) {
    enumerate();
    EXPECT_EQ(stick->address(), 5);
    EXPECT_EQ(stick->configuration(), 1);
    rig.ehci->reset();
    EXPECT_EQ(stick->address(), 0);
    EXPECT_EQ(stick->configuration(), 0);
    EXPECT_EQ(rig.ports[0].device(), stick.get());
    EXPECT_EQ(rig.er(kConfigFlag), 0u);
    rig.ew(kTestPlug, 0x400);
    EXPECT_EQ(rig.er(kTestPlug), 1u);  // still in until the power goes
    rig.ehci->reset();
    EXPECT_EQ(rig.er(kTestPlug), 0u);
    rig.ehci->reset();  // the mark is used up
    rig.ew(kTestPlug, 0x100);
    EXPECT_EQ(rig.er(kTestPlug), 1u);
}

TEST_F(StickFixture, ReadsAndWritesTheImageThroughBulkOnly) {
    enumerate();
    EXPECT_EQ(command({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 8, true), 0);
    const uint8_t* cap = &rig.mem.ram[kData + 0x1000];
    EXPECT_EQ(cap[0] << 24 | cap[1] << 16 | cap[2] << 8 | cap[3], 2047);
    // 64 sectors from 100: 32 KiB over three qTDs.
    EXPECT_EQ(command({0x28, 0, 0, 0, 0, 100, 0, 0, 64, 0}, 64 * 512, true), 0);
    for (int s = 0; s < 64; ++s)
        EXPECT_EQ(rig.mem.ram[kData + 0x1000 + s * 512 + 7], uint8_t(100 + s)) << "sector " << s;
    // Write 8 sectors at 1000 and find them in the file.
    for (int i = 0; i < 8 * 512; ++i) rig.mem.ram[kData + 0x1000 + i] = uint8_t(i * 13);
    EXPECT_EQ(command({0x2A, 0, 0, 0, 0x03, 0xE8, 0, 0, 8, 0}, 8 * 512, false), 0);
    std::vector<uint8_t> s = file.sector(1003);
    for (int i = 0; i < 512; ++i) ASSERT_EQ(s[i], uint8_t((3 * 512 + i) * 13));
    // Past the end: check condition, then the sense says why.
    EXPECT_EQ(command({0x28, 0, 0, 0, 0x07, 0xFF, 0, 0, 2, 0}, 1024, true), -1);
    EXPECT_TRUE(rig.token(0) & kHalted);  // the data stage stalls
}

TEST_F(StickFixture, UnplugMidCommandHaltsTheTransfer) {
    enumerate();
    rig.ew(kTestPlug, 0x200);  // pull connector 0
    EXPECT_FALSE(rig.er(kPortSc) & kPortConnect);
    EXPECT_TRUE(rig.er(kPortSc) & kPortCsc);
    EXPECT_TRUE(rig.er(kSts) & 4);  // port change
    EXPECT_EQ(command({0x00, 0, 0, 0, 0, 0}, 0, false), -1);
    EXPECT_TRUE(rig.token(0) & kXactErr);
    // Plugged back it is a new connection at address 0.
    rig.ew(kPortSc, kPortPower | kPortCsc);
    rig.ew(kTestPlug, 0x100);
    EXPECT_TRUE(rig.er(kPortSc) & kPortConnect);
    EXPECT_FALSE(rig.er(kPortSc) & kPortEnabled);
}

TEST(Ehci, ShortReadTakesTheAlternateNext) {
    TempImage file(64);
    BlockImage image;
    std::string error;
    ASSERT_TRUE(image.open(file.path, false, false, error));
    UsbStorage stick(image, {});
    UsbRig rig;
    rig.ports[1].plug(&stick);
    rig.start_ehci();
    rig.reset_port(1);
    // Asks 64 bytes of an 18-byte descriptor; the data qTD's alternate
    // next is the status qTD, its next a qTD that must not run.
    rig.mem.ram[kData] = 0x80;
    std::memcpy(&rig.mem.ram[kData], get_descriptor(1, 64).data(), 8);
    rig.qtd(0, 1, 2, 8, kData, 0, false);
    rig.qtd(1, 3, 1, 64, kData + 0x100, 1, false, 2);
    rig.qtd(2, -1, 0, 0, 0, 1, true);
    rig.qtd(3, -1, 0, 0, 0, 1, true);
    rig.run_qh(0, 0, 64, 2);
    EXPECT_EQ(rig.token(1) & (kActive | kHalted), 0u);
    EXPECT_EQ((rig.token(1) >> 16) & 0x7FFF, 64u - 18);
    EXPECT_EQ(rig.token(2) & kActive, 0u);
    EXPECT_TRUE(rig.token(3) & kActive);
    EXPECT_TRUE(rig.er(kSts) & 1);
}

TEST(Ehci, FullSpeedDeviceIsHandedToTheCompanion) {
    TempImage file(64);
    BlockImage image;
    std::string error;
    ASSERT_TRUE(image.open(file.path, false, false, error));
    UsbStorage::Options opt;
    opt.full_speed = true;
    UsbStorage stick(image, opt);
    UsbRig rig;
    rig.ports[0].plug(&stick);
    // Before CONFIGFLAG the companion owns every port.
    EXPECT_TRUE(rig.er(kPortSc) & kPortOwner);
    rig.start_ehci();
    EXPECT_FALSE(rig.er(kPortSc) & kPortOwner);
    EXPECT_EQ((rig.er(kPortSc) >> 10) & 3, 2u);  // J: not low speed
    rig.reset_port(0);
    EXPECT_FALSE(rig.er(kPortSc) & kPortEnabled);
    EXPECT_TRUE(rig.er(kPortSc) & kPortConnect);
    // Port owner set: EHCI sees a disconnect, OHCI a connect.
    rig.ew(kPortSc, kPortPower | kPortOwner | kPortCsc);
    EXPECT_FALSE(rig.er(kPortSc) & kPortConnect);
    EXPECT_TRUE(rig.er(kPortSc) & kPortCsc);

    rig.ow(kOhciCmdStatus, 1);
    rig.ow(kOhciIntEnable, 0x80000000 | 0x42);
    rig.ow(kOhciRhStatus, 1u << 16);  // global power
    uint32_t ps = rig.orr(kOhciPort);
    EXPECT_EQ(ps & 0x10101, 0x10101u);  // connected, connect change, powered
    EXPECT_FALSE(ps & (1u << 9));       // full speed
    EXPECT_TRUE(rig.orr(kOhciIntStatus) & 0x40);
    EXPECT_TRUE(rig.lines.level[Ohci::kLine]);
    rig.ow(kOhciPort, 1u << 4);  // reset
    rig.run_ms(11);
    EXPECT_EQ(rig.orr(kOhciPort) & 0x100003, 0x100003u);  // enabled, reset change

    // A control transfer on the OHCI control list: GET_DESCRIPTOR at 0.
    const uint32_t hcca = 0x4000, ed = 0x5000, td = 0x5100, tail = 0x5300, buf = 0x6000;
    rig.wr(ed, 64u << 16);  // address 0, endpoint 0, direction from TD
    rig.wr(ed + 4, tail);
    rig.wr(ed + 8, td);
    rig.wr(ed + 12, 0);
    std::memcpy(&rig.mem.ram[buf], get_descriptor(1, 18).data(), 8);
    auto gtd = [&](uint32_t at, uint32_t next, uint32_t dp, uint32_t toggle, uint32_t cbp, uint32_t len, uint32_t di) {
        rig.wr(at, 0xF0000000 | toggle << 24 | di << 21 | dp << 19 | 1u << 18);
        rig.wr(at + 4, len ? cbp : 0);
        rig.wr(at + 8, next);
        rig.wr(at + 12, len ? cbp + len - 1 : 0);
    };
    gtd(td, td + 0x80, 0, 2, buf, 8, 7);
    gtd(td + 0x80, td + 0x100, 2, 3, buf + 0x100, 18, 7);
    gtd(td + 0x100, tail, 1, 3, 0, 0, 0);
    rig.ow(kOhciHcca, hcca);
    rig.ow(kOhciCtrlHead, ed);
    rig.ow(kOhciControl, 2u << 6 | 1u << 4);  // operational, control list
    rig.ow(kOhciCmdStatus, 2);                // control list filled
    rig.run_ms(3);
    EXPECT_EQ(rig.rd(ed + 8) & ~0xFu, tail);
    EXPECT_EQ(rig.rd(ed + 8) & 1, 0u);
    EXPECT_EQ(rig.mem.ram[buf + 0x100], 18);
    EXPECT_EQ(rig.rd(td + 0x80) >> 28, 0u);
    // The done queue, newest first, reached the HCCA.
    EXPECT_TRUE(rig.orr(kOhciIntStatus) & 2);
    EXPECT_EQ(rig.rd(hcca + 0x84) & ~1u, td + 0x100);
    EXPECT_EQ(rig.rd(td + 0x100 + 8), td + 0x80);
    EXPECT_EQ(rig.rd(td + 0x80 + 8), td);
    uint32_t frame = rig.rd(hcca + 0x80) & 0xFFFF;
    EXPECT_EQ(frame, rig.orr(kOhciFmNumber));
    EXPECT_GE(frame, 2u);
    // The test port stops the frame counter.
    rig.ew(kTestFaults, 2);
    rig.run_ms(5);
    EXPECT_EQ(rig.rd(hcca + 0x80) & 0xFFFF, frame);
    rig.ew(kTestFaults, 0);
    rig.run_ms(5);
    EXPECT_GT(rig.rd(hcca + 0x80) & 0xFFFF, frame);

    // Pulled from the companion port: OHCI reports it and EHCI gets the
    // connector back for the next device.
    rig.ports[0].plug(nullptr);
    EXPECT_EQ(rig.orr(kOhciPort) & 0x10003, 0x10000u);
    EXPECT_FALSE(rig.er(kPortSc) & kPortOwner);
}

// A low-speed keyboard behind the hub on EHCI: control transfers run as
// split transactions only when the queue head names the hub and the port;
// the interrupt endpoint's complete splits must fall after the start split
// within the frame, else the qTD counts missed microframes and halts.
TEST(Ehci, SplitTransactionsThroughTheHubsTranslator) {
    UsbRig rig;
    UsbHub hub;
    UsbHid kb(UsbHid::Kind::Keyboard);
    rig.ports[0].plug(&hub);
    hub.port(1).plug(&kb);
    rig.start_ehci();
    rig.reset_port(0);
    std::vector<uint8_t> d;
    EXPECT_EQ(rig.control(0, {0, 5, 1, 0, 0, 0, 0, 0}, d) & kHalted, 0u);
    EXPECT_EQ(rig.control(1, {0, 9, 1, 0, 0, 0, 0, 0}, d) & kHalted, 0u);
    EXPECT_EQ(rig.control(1, {0x23, 3, 8, 0, 2, 0, 0, 0}, d) & kHalted, 0u);  // port 2 power
    EXPECT_EQ(rig.control(1, {0x23, 3, 4, 0, 2, 0, 0, 0}, d) & kHalted, 0u);  // port 2 reset
    // Not as a high-speed device, nor through the wrong port or hub.
    rig.control(0, get_descriptor(1, 18), d);
    EXPECT_NE(rig.token(0) & kHalted, 0u);
    for (uint32_t wrong : {1u << 16 | 3u << 23, 2u << 16 | 2u << 23}) {
        rig.split = wrong;
        rig.control(0, get_descriptor(1, 18), d);
        EXPECT_NE(rig.token(0) & kHalted, 0u) << std::hex << wrong;
    }
    rig.split = 1u << 16 | 2u << 23;
    d.clear();
    EXPECT_EQ(rig.control(0, get_descriptor(1, 18), d) & (kActive | kHalted), 0u)
        << std::hex << rig.token(0) << " " << rig.token(1) << " " << rig.rd(kQh + 24);
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[7], 8);  // max packet 8: three IN packets, each a start and a complete split
    EXPECT_EQ(rig.control(0, {0, 5, 2, 0, 0, 0, 0, 0}, d) & kHalted, 0u);
    EXPECT_EQ(rig.control(2, {0, 9, 1, 0, 0, 0, 0, 0}, d) & kHalted, 0u);
    EXPECT_EQ(hub.tt_buffers_held(), 0u);

    // The interrupt endpoint in the periodic schedule: every frame, start
    // split in microframe 0; complete splits in `cmask`.
    constexpr uint32_t kFrames = 0x40000, kIntQh = 0x1200;
    auto poll = [&](uint32_t cmask, double ms) {
        for (uint32_t f = 0; f < 1024; ++f) rig.wr(kFrames + 4 * f, kIntQh | 2);
        std::memset(&rig.mem.ram[kIntQh], 0, 68);
        rig.wr(kIntQh, 1);
        rig.wr(kIntQh + 4, 2 | 1u << 8 | 1u << 12 | 8u << 16);
        rig.wr(kIntQh + 8, 1u << 30 | rig.split | cmask << 8 | 0x01);
        rig.wr(kIntQh + 16, kQtds);
        rig.wr(kIntQh + 20, 1);
        rig.qtd(0, -1, 1, 8, kData, 0, true);
        rig.ew(kPeriodic, kFrames);
        rig.ew(kCmd, rig.er(kCmd) | 1u << 4);
        rig.run_ms(ms);
        rig.ew(kCmd, rig.er(kCmd) & ~(1u << 4));
        rig.run_ms(1);
        return rig.token(0);
    };
    // Nothing pressed: NAKs, the qTD stays active.
    EXPECT_EQ(poll(0x06, 5) & (kActive | kHalted), kActive);
    kb.key(0x04, true);
    uint32_t tok = poll(0x06, 5);
    EXPECT_EQ(tok & (kActive | kHalted), 0u);
    EXPECT_EQ(rig.mem.ram[kData + 2], 0x04);
    // Complete splits only before the outcome is ready (microframe 0 is
    // the start split's own): missed microframes until the errors run out.
    kb.key(0x05, true);
    tok = poll(0x01, 10);
    EXPECT_EQ(tok & (kActive | kHalted | 0x04), kHalted | 0x04u);
    EXPECT_EQ((tok >> 10) & 3, 0u);
}

// An iTD in every frame's list: each microframe's transaction moves one
// packet between the isochronous device and the buffer its page select
// and offset name (crossing into the next page), writes back the length
// and clears active; a packet over the endpoint's maximum is a transaction
// error, a device that is gone too.
TEST(Ehci, IsochronousTransactionsThroughAnItd) {
    UsbRig rig;
    UsbIso dev;
    rig.ports[0].plug(&dev);
    rig.start_ehci();
    rig.reset_port(0);
    std::vector<uint8_t> d;
    EXPECT_EQ(rig.control(0, {0, 5, 5, 0, 0, 0, 0, 0}, d) & kHalted, 0u);
    EXPECT_EQ(rig.control(5, {0, 9, 1, 0, 0, 0, 0, 0}, d) & kHalted, 0u);
    constexpr uint32_t kFrames = 0x40000, kItd = 0x3000, kBuf = 0x20000;
    auto run_itd = [&](uint32_t ep, bool in, const uint32_t (&len)[8]) {
        std::memset(&rig.mem.ram[kItd], 0, 96);
        rig.wr(kItd, 1);
        uint32_t off = 0xC00;  // the second packet crosses into the next page
        for (int uf = 0; uf < 8; ++uf) {
            const uint32_t pg = off >> 12;
            rig.wr(kItd + 4 + 4 * uf, 1u << 31 | len[uf] << 16 | (uf == 7 ? kIoc : 0) | pg << 12 | (off & 0xFFF));
            off += len[uf];
        }
        for (int pg = 0; pg < 7; ++pg) rig.wr(kItd + 36 + 4 * pg, kBuf + 0x1000 * pg);
        rig.wr(kItd + 36, rig.rd(kItd + 36) | 5 | ep << 8);
        rig.wr(kItd + 40, rig.rd(kItd + 40) | (in ? 0x800 : 0) | 1024);
        rig.wr(kItd + 44, rig.rd(kItd + 44) | 1);
        for (uint32_t f = 0; f < 1024; ++f) rig.wr(kFrames + 4 * f, kItd);  // type 0: iTD
        rig.ew(kSts, rig.er(kSts));
        rig.ew(kPeriodic, kFrames);
        rig.ew(kCmd, rig.er(kCmd) | 1u << 4);
        rig.run_ms(2);
        rig.ew(kCmd, rig.er(kCmd) & ~(1u << 4));
        rig.run_ms(1);
    };
    const uint32_t lens[8] = {100, 1000, 1024, 7, 0, 512, 300, 64};
    run_itd(1, true, lens);
    uint32_t off = 0xC00;
    for (int uf = 0; uf < 8; ++uf) {
        const uint32_t t = rig.rd(kItd + 4 + 4 * uf);
        EXPECT_EQ(t >> 28, 0u) << uf;
        EXPECT_EQ((t >> 16) & 0xFFF, lens[uf]) << uf;
        const uint8_t* p = &rig.mem.ram[kBuf + off];
        for (uint32_t k = 1; k < lens[uf]; ++k) ASSERT_EQ(p[k], uint8_t(p[0] + k)) << uf << " " << k;
        off += lens[uf];
    }
    EXPECT_NE(rig.er(kSts) & 1, 0u);  // interrupt on the last
    // OUT: the device counts what came; 1025 bytes is too much.
    const uint32_t out[8] = {10, 20, 30, 40, 1025, 60, 70, 80};
    run_itd(2, false, out);
    EXPECT_EQ(dev.out_packets(), 7u);
    EXPECT_EQ(dev.out_bytes(), 310u);
    EXPECT_EQ(rig.rd(kItd + 4 + 4 * 4) >> 28, 1u);  // transaction error
    // Pulled: every transaction errs.
    rig.ports[0].plug(nullptr);
    run_itd(1, true, lens);
    for (int uf = 0; uf < 8; ++uf) EXPECT_EQ(rig.rd(kItd + 4 + 4 * uf) >> 28, 1u) << uf;
}

// The full-speed isochronous device behind the hub on port 2 at address
// 2, configured, reached by splits through the hub's translator (address
// 1, port 2).
void iso_behind_hub(UsbRig& rig, UsbHub& hub, UsbIso& dev) {
    rig.ports[0].plug(&hub);
    hub.port(1).plug(&dev);  // port 2
    rig.start_ehci();
    rig.reset_port(0);
    std::vector<uint8_t> d;
    ASSERT_EQ(rig.control(0, {0, 5, 1, 0, 0, 0, 0, 0}, d) & kHalted, 0u);
    ASSERT_EQ(rig.control(1, {0, 9, 1, 0, 0, 0, 0, 0}, d) & kHalted, 0u);
    ASSERT_EQ(rig.control(1, {0x23, 3, 8, 0, 2, 0, 0, 0}, d) & kHalted, 0u);  // port 2 power
    ASSERT_EQ(rig.control(1, {0x23, 3, 4, 0, 2, 0, 0, 0}, d) & kHalted, 0u);  // port 2 reset
    rig.run_ms(20);
    rig.split = 1u << 16 | 2u << 23;
    rig.split_speed = 0;
    ASSERT_EQ(rig.control(0, {0, 5, 2, 0, 0, 0, 0, 0}, d) & kHalted, 0u);
    ASSERT_EQ(rig.control(2, {0, 9, 1, 0, 0, 0, 0, 0}, d) & kHalted, 0u);
    ASSERT_EQ(dev.address(), 2);
    ASSERT_EQ(dev.configuration(), 1);
}

// siTDs in every frame's list: an IN packet split at microframe 2 and
// collected by the complete splits from microframe 4 on lands in the
// buffer across a page boundary; an OUT packet of 400 bytes goes out in
// three start splits and reaches the device whole; an endpoint the
// device does not have is a transaction error.
TEST(Ehci, SplitIsochronousTransactionsThroughAnSitd) {
    UsbRig rig;
    UsbHub hub;
    UsbIso dev(UsbSpeed::Full);
    iso_behind_hub(rig, hub, dev);
    constexpr uint32_t kFrames = 0x40000, kSitd = 0x3000, kBuf = 0x20F80;
    auto run_sitd = [&](uint32_t ep_word, uint32_t masks, uint32_t len, uint32_t buf1_low) {
        std::memset(&rig.mem.ram[kSitd], 0, 64);
        rig.wr(kSitd, 1);
        rig.wr(kSitd + 4, ep_word | 2u << 24 | 1u << 16 | 2);  // hub port 2, hub 1, address 2
        rig.wr(kSitd + 8, masks);
        rig.wr(kSitd + 12, 1u << 31 | len << 16 | kActive);
        rig.wr(kSitd + 16, kBuf);
        rig.wr(kSitd + 20, ((kBuf + len - 1) & ~0xFFFu) | buf1_low);
        rig.wr(kSitd + 24, 1);
        for (uint32_t f = 0; f < 1024; ++f) rig.wr(kFrames + 4 * f, kSitd | 4);  // type 2: siTD
        rig.ew(kSts, rig.er(kSts));
        rig.ew(kPeriodic, kFrames);
        rig.ew(kCmd, rig.er(kCmd) | 1u << 4);
        rig.run_ms(2);
        rig.ew(kCmd, rig.er(kCmd) & ~(1u << 4));
        rig.run_ms(1);
        return rig.rd(kSitd + 12);
    };
    uint32_t st = run_sitd(1u << 31 | 1u << 8, 0xF004, 192, 0);
    EXPECT_EQ(st & 0xFF, 0u) << std::hex << st;
    EXPECT_EQ((st >> 16) & 0x3FF, 0u);
    const uint8_t* p = &rig.mem.ram[kBuf];
    for (uint32_t k = 1; k < 192; ++k) ASSERT_EQ(p[k], uint8_t(p[0] + k)) << k;
    EXPECT_NE(rig.er(kSts) & 1, 0u);

    st = run_sitd(2u << 8, 0x07, 400, 3 | 1u << 3);
    EXPECT_EQ(st & 0xFF, 0u) << std::hex << st;
    EXPECT_EQ(dev.out_packets(), 1u);
    EXPECT_EQ(dev.out_bytes(), 400u);

    // Two OUT packets in consecutive frames both reach the device.
    {
        constexpr uint32_t kSitd2 = 0x3100;
        for (uint32_t a : {kSitd, kSitd2}) {
            std::memset(&rig.mem.ram[a], 0, 64);
            rig.wr(a + 4, 2u << 8 | 2u << 24 | 1u << 16 | 2);
            rig.wr(a + 8, 0x70);
            rig.wr(a + 12, 400u << 16 | kActive);
            rig.wr(a + 16, kBuf);
            rig.wr(a + 20, ((kBuf + 399) & ~0xFFFu) | 3 | 1u << 3);
        }
        const uint32_t f = (rig.er(kFrIndex) >> 3) + 2;
        for (uint32_t i = 0; i < 1024; ++i) rig.wr(kFrames + 4 * i, 1);
        rig.wr(kSitd, 1);
        rig.wr(kSitd2, 1);
        rig.wr(kFrames + 4 * (f % 1024), kSitd | 4);
        rig.wr(kFrames + 4 * ((f + 1) % 1024), kSitd2 | 4);
        rig.ew(kCmd, rig.er(kCmd) | 1u << 4);
        rig.run_ms(5);
        rig.ew(kCmd, rig.er(kCmd) & ~(1u << 4));
        EXPECT_EQ(rig.rd(kSitd + 12) & 0xFF, 0u) << std::hex << rig.rd(kSitd + 12);
        EXPECT_EQ(rig.rd(kSitd2 + 12) & 0xFF, 0u) << std::hex << rig.rd(kSitd2 + 12);
        EXPECT_EQ(dev.out_packets(), 3u);
    }
    st = run_sitd(1u << 31 | 4u << 8, 0xF004, 16, 0);  // no endpoint 4
    EXPECT_EQ(st & 0xFF, kXactErr) << std::hex << st;
    EXPECT_EQ(hub.tt_buffers_held(), 0u);
}

TEST(Ehci, DoorbellFrameIndexAndGoneController) {
    UsbRig rig;
    EXPECT_EQ(rig.er(0) & 0xFF, 0x10u);
    EXPECT_TRUE(rig.er(kSts) & (1u << 12));  // halted
    rig.start_ehci();
    EXPECT_FALSE(rig.er(kSts) & (1u << 12));
    EXPECT_TRUE(rig.er(kSts) & (1u << 15));  // async schedule follows its enable
    uint32_t f0 = rig.er(kFrIndex);
    rig.run_ms(1);
    EXPECT_EQ(rig.er(kFrIndex) - f0, 8u);
    // The doorbell is answered at the end of a microframe.
    rig.ew(kCmd, rig.er(kCmd) | 0x40);
    rig.run_ms(0.25);
    EXPECT_TRUE(rig.er(kSts) & 0x20);
    EXPECT_FALSE(rig.er(kCmd) & 0x40);
    EXPECT_TRUE(rig.lines.level[Ehci::kLine]);
    rig.ew(kSts, 0x20);
    EXPECT_FALSE(rig.lines.level[Ehci::kLine]);
    // Dropped by the test port: the doorbell stays rung, no interrupt.
    rig.ew(kTestFaults, 1);
    rig.ew(kCmd, rig.er(kCmd) | 0x40);
    rig.run_ms(2);
    EXPECT_FALSE(rig.er(kSts) & 0x20);
    EXPECT_TRUE(rig.er(kCmd) & 0x40);
    // Gone: every register reads all ones.
    rig.ew(kTestFaults, 4);
    EXPECT_EQ(rig.er(kSts), 0xFFFFFFFFu);
    EXPECT_EQ(rig.er(kPortSc), 0xFFFFFFFFu);
    // Halting stops FRINDEX.
    rig.ew(kTestFaults, 0);
    rig.ew(kCmd, 0);
    f0 = rig.er(kFrIndex);
    rig.run_ms(1);
    EXPECT_EQ(rig.er(kFrIndex), f0);
    EXPECT_TRUE(rig.er(kSts) & (1u << 12));
}

// The stick's transport alone: wrappers straight to its endpoints.
struct Transport : ::testing::Test {
    TempImage file{16};
    BlockImage image;
    std::unique_ptr<UsbStorage> stick;
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(image.open(file.path, true, false, error));
        stick = std::make_unique<UsbStorage>(image, UsbStorage::Options{});
        std::vector<uint8_t> d;
        uint8_t addr[8] = {0, 5, 1, 0, 0, 0, 0, 0}, cfg[8] = {0, 9, 1, 0, 0, 0, 0, 0};
        size_t n;
        stick->setup(0, addr);
        stick->in(0, nullptr, 0, n);
        stick->setup(0, cfg);
        stick->in(0, nullptr, 0, n);
        ASSERT_EQ(stick->configuration(), 1);
    }
    UsbReply cbw(std::vector<uint8_t> cdb, uint32_t len, bool in, size_t size = 31) {
        std::vector<uint8_t> w(size);
        std::memcpy(w.data(), "USBC", 4);
        w[4] = 0x42;
        std::memcpy(&w[8], &len, 4);
        w[12] = in ? 0x80 : 0;
        w[14] = uint8_t(cdb.size());
        std::memcpy(&w[15], cdb.data(), cdb.size());
        return stick->out(2, w.data(), w.size());
    }
    // Reads IN packets until the status wrapper; returns its status, the
    // data bytes in `data`.
    int finish(std::vector<uint8_t>& data, uint32_t* residue = nullptr) {
        uint8_t buf[512];
        for (int i = 0; i < 100; ++i) {
            size_t n;
            UsbReply r = stick->in(1, buf, 512, n);
            if (r == UsbReply::Stall) {
                uint8_t clear[8] = {2, 1, 0, 0, 0x81, 0, 0, 0};
                stick->setup(0, clear);
                stick->in(0, buf, 0, n);
                continue;
            }
            if (r != UsbReply::Ack) return -1;
            if (n == 13 && std::memcmp(buf, "USBS", 4) == 0) {
                if (residue) std::memcpy(residue, buf + 8, 4);
                return buf[12];
            }
            data.insert(data.end(), buf, buf + n);
        }
        return -1;
    }
};

TEST_F(Transport, TheThirteenCasesThatMatter) {
    std::vector<uint8_t> d;
    uint32_t residue = 0;
    // Hi > Di: INQUIRY asked with room for 64 bytes: 36 come, residue 28.
    ASSERT_EQ(cbw({0x12, 0, 0, 0, 64, 0}, 64, true), UsbReply::Ack);
    EXPECT_EQ(finish(d, &residue), 0);
    EXPECT_EQ(d.size(), 36u);
    EXPECT_EQ(residue, 28u);
    // Hi < Di: a sector read with room for 100 bytes: phase error.
    d.clear();
    cbw({0x28, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 100, true);
    EXPECT_EQ(finish(d), 2);
    // Hn < Di: data wanted, none expected: phase error, no data.
    d.clear();
    cbw({0x12, 0, 0, 0, 36, 0}, 0, true);
    EXPECT_EQ(finish(d), 2);
    EXPECT_TRUE(d.empty());
    // A write to the read-only image fails; the sense says write-protected.
    d.clear();
    cbw({0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}, 512, false);
    EXPECT_EQ(stick->out(2, d.data(), 0), UsbReply::Stall);  // the OUT pipe stalled
    EXPECT_EQ(finish(d, &residue), 1);
    EXPECT_EQ(residue, 512u);
    uint8_t clear_out[8] = {2, 1, 0, 0, 0x02, 0, 0, 0};
    size_t n;
    stick->setup(0, clear_out);
    stick->in(0, nullptr, 0, n);
    cbw({0x03, 0, 0, 0, 18, 0}, 18, true);
    d.clear();
    EXPECT_EQ(finish(d), 0);
    ASSERT_EQ(d.size(), 18u);
    EXPECT_EQ(d[2], 7);
    EXPECT_EQ(d[12], 0x27);
    // An unknown command: illegal request.
    cbw({0xC5, 0, 0, 0, 0, 0}, 0, false);
    d.clear();
    EXPECT_EQ(finish(d), 1);
    // A wrapper of the wrong size stalls both pipes until the class reset.
    EXPECT_EQ(cbw({0x00, 0, 0, 0, 0, 0}, 0, false, 30), UsbReply::Stall);
    EXPECT_EQ(stick->in(1, nullptr, 0, n), UsbReply::Stall);
    uint8_t reset[8] = {0x21, 0xFF, 0, 0, 0, 0, 0, 0};
    stick->setup(0, reset);
    stick->in(0, nullptr, 0, n);
    uint8_t clear_in[8] = {2, 1, 0, 0, 0x81, 0, 0, 0};
    for (uint8_t* c : {clear_in, clear_out}) {
        stick->setup(0, c);
        stick->in(0, nullptr, 0, n);
    }
    cbw({0x00, 0, 0, 0, 0, 0}, 0, false);
    d.clear();
    EXPECT_EQ(finish(d), 0);
}

// Transactions as the host makes them: to the hub directly, to the
// low-speed keyboard on its port 3 as start and complete splits through
// its translator (the complete split one microframe later, or NYET).
struct HubPath {
    UsbHub& hub;
    uint64_t uf = 0;
    UsbReply split(uint8_t addr, uint8_t ep, uint8_t pid, uint8_t* buf, size_t len, size_t& got) {
        UsbReply r = hub.start_split(3, UsbSpeed::Low, addr, ep, pid, buf, len, len, uf);
        if (r != UsbReply::Ack) return r;
        bool nyet = false;
        EXPECT_EQ(hub.complete_split(addr, ep, pid, buf, len, got, uf, nyet), UsbReply::Nak);
        EXPECT_TRUE(nyet);
        ++uf;
        return hub.complete_split(addr, ep, pid, buf, len, got, uf++, nyet);
    }
    UsbReply setup(uint8_t addr, const uint8_t* pkt) {
        if (addr == 1) return hub.setup(0, pkt);
        uint8_t b[8];
        std::memcpy(b, pkt, 8);
        size_t n;
        return split(addr, 0, 2, b, 8, n);
    }
    UsbReply in(uint8_t addr, uint8_t ep, uint8_t* buf, size_t max, size_t& n) {
        if (addr == 1) return hub.in(ep, buf, max, n);
        return split(addr, ep, 1, buf, max, n);
    }
    UsbReply out(uint8_t addr, uint8_t ep, uint8_t* buf, size_t len) {
        if (addr == 1) return hub.out(ep, buf, len);
        size_t n;
        return split(addr, ep, 0, buf, len, n);
    }
};

// A keyboard behind the hub: the hub's port status and change bitmap, the
// keyboard reached only through the translator, the boot report after a
// key press, the translator's buffers and their clearing.
TEST(UsbHub, PortsRouteAndReportChanges) {
    UsbHub hub;
    UsbHid kb(UsbHid::Kind::Keyboard);
    hub.port(2).plug(&kb);
    HubPath path{hub};
    auto setup = [&](uint8_t addr, std::vector<uint8_t> pkt, std::vector<uint8_t>* in = nullptr) {
        if (addr != 1 && !hub.route(1)) return UsbReply::None;
        UsbReply r = path.setup(addr, pkt.data());
        if (r != UsbReply::Ack) return r;
        uint8_t buf[64];
        size_t n;
        if (pkt[0] & 0x80) {
            while ((r = path.in(addr, 0, buf, 64, n)) == UsbReply::Ack && n) {
                if (in) in->insert(in->end(), buf, buf + n);
                if (n < 8) break;
            }
            if (r != UsbReply::Ack) return r;
            return path.out(addr, 0, buf, 0);
        }
        return path.in(addr, 0, buf, 0, n);
    };
    EXPECT_EQ(hub.route(0), &hub);
    EXPECT_EQ(hub.setup(0, std::vector<uint8_t>{0, 5, 1, 0, 0, 0, 0, 0}.data()), UsbReply::Ack);
    size_t n0;
    uint8_t b0[8];
    EXPECT_EQ(hub.in(0, b0, 0, n0), UsbReply::Ack);
    EXPECT_EQ(setup(1, {0, 9, 1, 0, 0, 0, 0, 0}), UsbReply::Ack);
    std::vector<uint8_t> d;
    EXPECT_EQ(setup(1, {0xA0, 6, 0, 0x29, 0, 0, 9, 0}, &d), UsbReply::Ack);
    ASSERT_EQ(d.size(), 9u);
    EXPECT_EQ(d[2], 4);
    // Unpowered, the port shows nothing; powered, a low-speed connection.
    uint8_t buf[8];
    size_t n;
    EXPECT_EQ(hub.in(1, buf, 1, n), UsbReply::Nak);
    EXPECT_EQ(setup(1, {0x23, 3, 8, 0, 3, 0, 0, 0}), UsbReply::Ack);
    ASSERT_EQ(hub.in(1, buf, 1, n), UsbReply::Ack);
    EXPECT_EQ(buf[0], 1u << 3);
    d.clear();
    setup(1, {0xA3, 0, 0, 0, 3, 0, 4, 0}, &d);
    ASSERT_EQ(d.size(), 4u);
    EXPECT_EQ(d[0] | d[1] << 8, 0x0301);  // connected, powered, low speed
    EXPECT_EQ(d[2], 1);                   // connect change
    // The keyboard answers through the translator only once its port is
    // enabled, and only at low speed on that port.
    EXPECT_EQ(setup(0, {0x80, 6, 0, 1, 0, 0, 18, 0}), UsbReply::None);
    setup(1, {0x23, 3, 4, 0, 3, 0, 0, 0});  // reset
    uint8_t pkt[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    EXPECT_EQ(hub.start_split(3, UsbSpeed::Full, 0, 0, 2, pkt, 8, 8, 0), UsbReply::None);
    EXPECT_EQ(hub.start_split(2, UsbSpeed::Low, 0, 0, 2, pkt, 8, 8, 0), UsbReply::None);
    EXPECT_EQ(hub.route(0), nullptr);  // not a high-speed device: no direct way
    d.clear();
    EXPECT_EQ(setup(0, {0x80, 6, 0, 1, 0, 0, 18, 0}, &d), UsbReply::Ack);
    EXPECT_EQ(d.size(), 18u);
    setup(0, {0, 5, 2, 0, 0, 0, 0, 0});
    setup(2, {0, 9, 1, 0, 0, 0, 0, 0});
    d.clear();
    EXPECT_EQ(setup(2, {0x81, 6, 0, 0x22, 0, 0, 255, 0}, &d), UsbReply::Ack);
    EXPECT_EQ(d.size(), 63u);  // the boot keyboard's report descriptor
    EXPECT_EQ(path.in(2, 1, buf, 8, n), UsbReply::Nak);
    kb.key(0xE1, true);  // left shift
    kb.key(0x04, true);  // a
    kb.key(0xE1, false);
    ASSERT_EQ(path.in(2, 1, buf, 8, n), UsbReply::Ack);
    EXPECT_EQ(buf[0], 2);
    ASSERT_EQ(path.in(2, 1, buf, 8, n), UsbReply::Ack);
    EXPECT_EQ(n, 8u);
    EXPECT_EQ(buf[0], 2);
    EXPECT_EQ(buf[2], 4);
    // A start split whose outcome nobody collects keeps its buffer: the
    // endpoint's next start split is refused until the buffer is cleared
    // (CLEAR_TT_BUFFER names device 2, endpoint 1, interrupt, IN; a
    // request for another endpoint or translator 2 clears nothing).
    ASSERT_EQ(hub.start_split(3, UsbSpeed::Low, 2, 1, 1, buf, 8, 8, 100), UsbReply::Ack);
    EXPECT_EQ(hub.start_split(3, UsbSpeed::Low, 2, 1, 1, buf, 8, 8, 101), UsbReply::Nak);
    EXPECT_EQ(setup(1, {0x23, 8, 0x21, 0x98, 2, 0, 0, 0}), UsbReply::Stall);
    EXPECT_EQ(setup(1, {0x23, 8, 0x22, 0x98, 1, 0, 0, 0}), UsbReply::Ack);  // endpoint 2
    EXPECT_EQ(hub.tt_buffers_held(), 1u);
    EXPECT_EQ(setup(1, {0x23, 8, 0x21, 0x98, 1, 0, 0, 0}), UsbReply::Ack);
    EXPECT_EQ(hub.tt_buffers_held(), 0u);
    // The report it held (shift released) went with it.
    EXPECT_EQ(path.in(2, 1, buf, 8, n), UsbReply::Nak);
    // SET_REPORT carries the LEDs.
    uint8_t caps = 2;
    EXPECT_EQ(path.setup(2, std::vector<uint8_t>{0x21, 9, 0, 2, 0, 0, 1, 0}.data()), UsbReply::Ack);
    EXPECT_EQ(path.out(2, 0, &caps, 1), UsbReply::Ack);
    EXPECT_EQ(path.in(2, 0, buf, 0, n), UsbReply::Ack);
    EXPECT_EQ(kb.leds(), 2);
    // Pulled from the hub: a connect change, and no way to it any more.
    hub.port(2).plug(nullptr);
    EXPECT_EQ(hub.in(1, buf, 1, n), UsbReply::Ack);
    EXPECT_EQ(hub.start_split(3, UsbSpeed::Low, 2, 1, 1, buf, 8, 8, 200), UsbReply::None);
}

// The keyboard handed to OHCI and polled through the HCCA's interrupt
// tree: NAKs leave its TD in place, a key press completes it.
TEST(Ohci, InterruptEndpointPolledEachFrame) {
    UsbHid kb(UsbHid::Kind::Keyboard);
    UsbRig rig;
    rig.ports[1].plug(&kb);
    rig.start_ehci();
    EXPECT_EQ((rig.er(kPortSc + 4) >> 10) & 3, 1u);  // K state: low speed
    rig.ew(kPortSc + 4, kPortPower | kPortOwner);
    rig.ow(kOhciCmdStatus, 1);
    rig.ow(kOhciRhStatus, 1u << 16);
    EXPECT_TRUE(rig.orr(kOhciPort + 4) & (1u << 9));  // low-speed device attached
    rig.ow(kOhciPort + 4, 1u << 4);
    rig.run_ms(11);
    // Address 0, then the interrupt endpoint after SET_ADDRESS and SET_CONFIGURATION.
    std::vector<uint8_t> pkt = {0, 5, 3, 0, 0, 0, 0, 0};
    kb.setup(0, pkt.data());
    size_t n;
    kb.in(0, nullptr, 0, n);
    pkt = {0, 9, 1, 0, 0, 0, 0, 0};
    kb.setup(0, pkt.data());
    kb.in(0, nullptr, 0, n);

    const uint32_t hcca = 0x4000, ed = 0x5000, td = 0x5100, tail = 0x5200, buf = 0x6000;
    for (int i = 0; i < 32; ++i) rig.wr(hcca + 4 * i, ed);
    rig.wr(ed, 3 | 1u << 7 | 2u << 11 | 1u << 13 | 8u << 16);  // address 3, ep 1, IN, low speed
    rig.wr(ed + 4, tail);
    rig.wr(ed + 8, td);
    rig.wr(ed + 12, 0);
    rig.wr(td, 0xF0000000 | 2u << 19 | 1u << 18);
    rig.wr(td + 4, buf);
    rig.wr(td + 8, tail);
    rig.wr(td + 12, buf + 7);
    rig.ow(kOhciHcca, hcca);
    rig.ow(kOhciControl, 2u << 6 | 1u << 2);  // operational, periodic list
    rig.run_ms(20);
    EXPECT_EQ(rig.rd(ed + 8) & ~0xFu, td);  // NAKed: still queued
    kb.key(0x29, true);                     // escape
    rig.run_ms(2);
    EXPECT_EQ(rig.rd(ed + 8) & ~0xFu, tail);
    EXPECT_EQ(rig.rd(td) >> 28, 0u);
    EXPECT_EQ(rig.mem.ram[buf + 2], 0x29);
}

// An OHCI isochronous TD of eight packets, one a frame from its starting
// frame: IN packets from the full-speed device, each packet's size and
// condition code in its status word (an empty one moves nothing; one over
// the endpoint's maximum gets no answer); a TD whose frames have passed
// is retired with a data overrun, its packets untouched.
TEST(Ohci, IsochronousTdRunsOnePacketAFrame) {
    UsbIso dev(UsbSpeed::Full);
    UsbRig rig;
    rig.ports[1].plug(&dev);
    rig.start_ehci();
    rig.ew(kPortSc + 4, kPortPower | kPortOwner);
    rig.ow(kOhciCmdStatus, 1);
    rig.ow(kOhciRhStatus, 1u << 16);
    rig.ow(kOhciPort + 4, 1u << 4);
    rig.run_ms(11);
    std::vector<uint8_t> pkt = {0, 5, 3, 0, 0, 0, 0, 0};
    size_t n;
    dev.setup(0, pkt.data());
    dev.in(0, nullptr, 0, n);
    pkt = {0, 9, 1, 0, 0, 0, 0, 0};
    dev.setup(0, pkt.data());
    dev.in(0, nullptr, 0, n);

    const uint32_t hcca = 0x4000, ed = 0x5000, td = 0x5100, late = 0x5140, tail = 0x5200, buf = 0x6F00;
    const uint32_t sizes[8] = {192, 100, 0, 192, 50, 200, 192, 7};
    for (int i = 0; i < 32; ++i) rig.wr(hcca + 4 * i, ed);
    rig.ow(kOhciHcca, hcca);
    rig.ow(kOhciControl, 2u << 6);  // operational: the frame number runs
    rig.run_ms(3);
    const uint32_t start = (rig.rd(hcca + 0x80) & 0xFFFF) + 3;
    rig.wr(ed, 3 | 1u << 7 | 2u << 11 | 1u << 15 | 192u << 16);  // address 3, ep 1, IN, isochronous
    rig.wr(ed + 4, tail);
    rig.wr(ed + 8, late);
    rig.wr(ed + 12, 0);
    // First a TD whose one frame is long gone, then the eight-packet one.
    rig.wr(late, 0xF0000000 | ((start - 100) & 0xFFFF));
    rig.wr(late + 4, buf & ~0xFFFu);
    rig.wr(late + 8, td);
    rig.wr(late + 12, buf + 9);
    rig.wr(late + 16, 0xE000 | (buf & 0xFFF));
    rig.wr(td, 0xF0000000 | 7u << 24 | start);
    rig.wr(td + 4, buf & ~0xFFFu);
    rig.wr(td + 8, tail);
    uint32_t off = buf & 0xFFF;  // 13-bit offsets: bit 12 is the second page
    for (int i = 0; i < 8; ++i) {
        const uint32_t w = td + 16 + 4 * (i / 2), shift = 16 * (i & 1);
        rig.wr(w, (rig.rd(w) & ~(0xFFFFu << shift)) | (0xE000 | off) << shift);
        off += sizes[i];
    }
    rig.wr(td + 12, (buf & ~0xFFFu) + off - 1);
    rig.ow(kOhciControl, 2u << 6 | 1u << 2 | 1u << 3);  // periodic and isochronous
    rig.run_ms(20);
    EXPECT_EQ(rig.rd(ed + 8) & ~0xFu, tail);
    EXPECT_EQ(rig.rd(late) >> 28, 8u);                    // data overrun
    EXPECT_EQ(rig.rd(late + 16) & 0xFFFF, 0xE000 | (buf & 0xFFF));
    EXPECT_EQ(rig.rd(td) >> 28, 0u);
    const uint8_t* p = &rig.mem.ram[buf];
    for (int i = 0; i < 8; ++i) {
        const uint16_t psw = uint16_t(rig.rd(td + 16 + 4 * (i / 2)) >> (16 * (i & 1)));
        const uint32_t want = sizes[i] > 192 ? 0 : sizes[i];
        const uint32_t cc = sizes[i] > 192 ? 5 : 0;  // over the maximum: no answer
        EXPECT_EQ(psw >> 12, cc) << i;
        EXPECT_EQ(psw & 0x7FF, want) << i;
        for (uint32_t k = 1; k < want; ++k) ASSERT_EQ(p[k], uint8_t(p[0] + k)) << i << " " << k;
        p += sizes[i];
    }
}

TEST(UsbOptions, IsochronousDeviceVariants) {
    BoardConfig cfg;
    std::string e;
    EXPECT_EQ(board_option_arity("usb-iso-device"), kOptionalValue);
    EXPECT_TRUE(parse_board_option("usb-iso-device", "", cfg, e)) << e;
    EXPECT_TRUE(cfg.usb.iso && !cfg.usb.iso_full);
    EXPECT_TRUE(parse_board_option("usb-iso-device", "full", cfg, e)) << e;
    EXPECT_TRUE(cfg.usb.iso_full);
    EXPECT_FALSE(parse_board_option("usb-iso-device", "high", cfg, e));
    EXPECT_NE(e.find("'full'"), std::string::npos) << e;
}

// The odd device's descriptors as the host reads them through EHCI.
TEST(UsbOddDevice, VariantsBreakWhatTheySay) {
    auto read = [](const std::string& variant, uint8_t type, uint8_t index, uint32_t* status) {
        UsbOddDevice dev(variant);
        UsbRig rig;
        rig.ports[0].plug(&dev);
        rig.start_ehci();
        rig.reset_port(0);
        std::vector<uint8_t> d;
        rig.control(0, {0x80, 6, index, type, 0, 0, 255, 0}, d);
        *status = rig.token(1);  // the data stage
        return d;
    };
    uint32_t st;
    EXPECT_EQ(read("ep0-size-9", 1, 0, &st)[7], 9);
    EXPECT_EQ(read("many-configs", 1, 0, &st)[17], 9);
    EXPECT_EQ(read("many-configs", 2, 1, &st)[5], 2);
    read("many-configs", 2, 2, &st);
    EXPECT_TRUE(st & kHalted);  // index 2 stalls
    EXPECT_NE((st >> 10) & 3, 0u);
    std::vector<uint8_t> c = read("total-past-end", 2, 0, &st);
    EXPECT_EQ(c[2] | c[3] << 8, int(c.size()) + 8);
    EXPECT_EQ(read("interface-5-of-2", 2, 0, &st)[9 + 2], 5);
    EXPECT_EQ(read("bad-config-type", 2, 0, &st)[1], 4);
    c = read("zero-length", 2, 0, &st);
    EXPECT_EQ(c[c.size() - 4], 0);
    EXPECT_EQ(read("duplicate-alt", 2, 0, &st).size(), 9u + 2 * (9 + 14));
    EXPECT_EQ(read("bulk-64", 2, 0, &st)[18 + 4], 64);
    EXPECT_EQ(read("hub-32-ports", 1, 0, &st)[4], 9);
    EXPECT_EQ(read("hub-32-ports", 2, 0, &st)[9 + 5], 9);
    EXPECT_EQ(read("langid-2-bytes", 3, 0, &st).size(), 2u);
    read("strings-stall", 3, 0, &st);
    EXPECT_TRUE(st & kHalted);
    BoardConfig cfg;
    std::string e;
    EXPECT_FALSE(parse_board_option("usb-odd-device", "nonsense", cfg, e));
    EXPECT_NE(e.find("many-configs, ep0-size-9"), std::string::npos) << e;
    EXPECT_TRUE(parse_board_option("usb-odd-device", "bulk-64", cfg, e));
    EXPECT_EQ(cfg.usb.devices(), 1u);
}

TEST(UsbOptions, DiskSettings) {
    BoardConfig cfg;
    std::string e;
    EXPECT_TRUE(parse_board_option("usb-disk", "/tmp/a.img,ro,snapshot", cfg, e)) << e;
    EXPECT_TRUE(parse_board_option("usb-disk", "/tmp/b.img,full,unplug-at=40,replug-after=1.5,sierra=2101", cfg, e)) << e;
    ASSERT_EQ(cfg.usb.disks.size(), 2u);
    EXPECT_EQ(cfg.usb.disks[0].sierra_sku, 0);
    EXPECT_EQ(cfg.usb.disks[1].sierra_sku, 0x2101);
    EXPECT_TRUE(cfg.usb.disks[0].read_only && cfg.usb.disks[0].snapshot);
    EXPECT_TRUE(cfg.usb.disks[1].full_speed);
    EXPECT_EQ(cfg.usb.disks[1].unplug_at_command, 40u);
    EXPECT_DOUBLE_EQ(cfg.usb.disks[1].replug_after, 1.5);
    // A third device has no connector, unless behind the hub; bad settings are named.
    EXPECT_TRUE(parse_board_option("usb-keyboard", "", cfg, e));
    EXPECT_FALSE(Board::validate(cfg, e));
    EXPECT_NE(e.find("3 devices for 2 USB ports"), std::string::npos) << e;
    EXPECT_TRUE(parse_board_option("usb-hub", "", cfg, e));
    EXPECT_TRUE(Board::validate(cfg, e)) << e;
    for (const char* bad : {"", "/tmp/a,rw", "/tmp/a,unplug-at=0", "/tmp/a,replug-after=2", "/tmp/a,unplug-at=x",
                            "/tmp/a,sierra=0", "/tmp/a,sierra=10000"}) {
        BoardConfig c;
        EXPECT_FALSE(parse_board_option("usb-disk", bad, c, e)) << bad;
        EXPECT_FALSE(e.empty());
    }
    EXPECT_TRUE(parse_board_option("usb-test-port", "", cfg, e));
    EXPECT_TRUE(cfg.usb.test_port);
}

}  // namespace
}  // namespace sim::test
