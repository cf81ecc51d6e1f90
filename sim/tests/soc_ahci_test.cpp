// The AHCI controller and the SATA disk behind it, driven through the
// registers and the command memory the way the kernel's driver drives them:
// link bring-up and signature, IDENTIFY by PIO, DMA and queued transfers
// through scattered PRD entries, errors (range, uncorrectable sectors, the
// NCQ error log), resets, the test port's faults, the disk's write cache
// against a power cut, and the --disk option.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "media/disk_image.h"
#include "media/power_cut.h"
#include "media/sata_disk.h"
#include "media/sata_pmp.h"
#include "soc/ahci.h"
#include "soc/board.h"
#include "soc/options.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

enum : uint32_t {
    kGhc = 0x04, kIs = 0x08, kP0 = 0x100, kPxClb = 0x00, kPxFb = 0x08, kPxIs = 0x10, kPxIe = 0x14, kPxCmd = 0x18,
    kPxTfd = 0x20, kPxSig = 0x24, kPxSsts = 0x28, kPxSctl = 0x2c, kPxSerr = 0x30, kPxSact = 0x34, kPxCi = 0x38,
    kTest = 0xf000,
};
constexpr uint32_t kClb = 0x1000, kFb = 0x2000, kTables = 0x4000, kTableSize = 0x400, kData = 0x20000;
constexpr uint32_t kIsDhrs = 1, kIsPss = 2, kIsSdbs = 8, kIsPcs = 1u << 6, kIsPrcs = 1u << 22, kIsTfes = 1u << 30;

struct Fis {
    uint8_t command = 0, feature = 0, device = 0x40, control = 0;
    uint64_t lba = 0;
    uint16_t count = 0, feature16 = 0;
};

struct AhciFixture : ::testing::Test {
    Clock clock;
    FakeLines lines;
    FakeMemory mem;
    DiskImage image;
    SataDisk disk{image};
    Ahci ahci{clock, lines, mem, Ahci::Options{true}};

    // What port 0 carries.
    virtual void plug() { ahci.attach(0, &disk, &image); }

    void SetUp() override {
        mem.ram.resize(4 << 20);
        image.open_memory(8192);  // 4 MiB
        plug();
        settle();
        w(kP0 + kPxClb, kClb);
        w(kP0 + kPxFb, kFb);
        w(kP0 + kPxCmd, 0x10);  // FRE
        w(kP0 + kPxCmd, 0x11);  // ST
        w(kP0 + kPxSerr, ~0u);
        w(kP0 + kPxIs, ~0u);
        w(kP0 + kPxIe, 0x78c0007f);
        w(kGhc, 0x80000002);
        w(kIs, ~0u);
    }

    uint32_t r(uint32_t off) { return ahci.read(off, 4); }
    void w(uint32_t off, uint32_t v) { ahci.write(off, v, 4); }
    // Runs every event due within `us`, including those that events schedule.
    void settle(uint64_t us = 100'000) {
        cycles_t until = clock.now() + clock.from_ticks(us, 1'000'000);
        while (clock.next_event() <= until) clock.advance_to(clock.next_event());
        clock.advance_to(until);
    }

    uint32_t ram32(uint32_t pa) {
        uint32_t v;
        std::memcpy(&v, &mem.ram[pa], 4);
        return v;
    }
    void put32(uint32_t pa, uint32_t v) { std::memcpy(&mem.ram[pa], &v, 4); }

    // Fills slot `slot`: header, command FIS and one PRD entry per piece
    // of `pieces` (address, bytes).
    void prepare(int slot, const Fis& f, std::vector<std::pair<uint32_t, uint32_t>> pieces, bool write,
                 bool command = true, uint32_t extra = 0) {
        uint32_t table = kTables + slot * kTableSize;
        uint8_t* t = &mem.ram[table];
        std::memset(t, 0, kTableSize);
        t[0] = 0x27;
        t[1] = command ? 0x80 : 0;
        t[2] = f.command;
        t[3] = uint8_t(f.feature16 ? f.feature16 : f.feature);
        for (int i = 0; i < 3; ++i) t[4 + i] = uint8_t(f.lba >> (8 * i)), t[8 + i] = uint8_t(f.lba >> (24 + 8 * i));
        t[7] = f.device;
        t[11] = uint8_t(f.feature16 >> 8);
        t[12] = uint8_t(f.count), t[13] = uint8_t(f.count >> 8);
        t[15] = f.control;
        for (size_t i = 0; i < pieces.size(); ++i) {
            put32(table + 128 + 16 * i, pieces[i].first);
            put32(table + 128 + 16 * i + 12, pieces[i].second - 1);
        }
        put32(kClb + 32 * slot, 5 | (write ? 0x40 : 0) | uint32_t(pieces.size()) << 16 | extra);
        put32(kClb + 32 * slot + 4, 0);
        put32(kClb + 32 * slot + 8, table);
    }
    void issue(int slot) { w(kP0 + kPxCi, 1u << slot); }
    void fill(uint32_t pa, size_t n, uint8_t seed) {
        for (size_t i = 0; i < n; ++i) mem.ram[pa + i] = uint8_t(seed + i * 13 + (i >> 9));
    }
};

TEST_F(AhciFixture, LinkComesUpWithTheDiskSignatureAndPort1Empty) {
    EXPECT_EQ(r(0x00) & 0x1f, 1u);             // two ports
    EXPECT_EQ((r(0x00) >> 8) & 0x1f, 31u);     // 32 slots
    EXPECT_TRUE(r(0x00) & (1u << 30));         // NCQ
    EXPECT_FALSE(r(0x00) & (1u << 31));        // 32-bit DMA only
    EXPECT_EQ(r(0x0c), 3u);
    EXPECT_EQ(r(0x10), 0x00010300u);
    EXPECT_EQ(r(kP0 + kPxSsts), 0x123u);
    EXPECT_EQ(r(kP0 + kPxSig), 0x101u);
    EXPECT_EQ(r(kP0 + kPxTfd) & 0xff, 0x50u);
    EXPECT_EQ(r(0x180 + kPxSsts), 0u);
    EXPECT_EQ(r(0x180 + kPxTfd) & 0xff, 0x7fu);
    // The signature FIS was posted while FIS reception was still off.
    EXPECT_EQ(mem.ram[kFb + 0x40], 0);
}

TEST_F(AhciFixture, IdentifyByPioEndsWithPioSetupAndInterrupt) {
    prepare(0, {.command = 0xec}, {{kData, 512}}, false);
    issue(0);
    EXPECT_EQ(r(kP0 + kPxTfd) & 0x80, 0x80u);  // busy meanwhile
    EXPECT_FALSE(lines.level[Ahci::kLine]);
    settle();
    EXPECT_EQ(r(kP0 + kPxCi), 0u);
    EXPECT_EQ(r(kP0 + kPxIs), kIsPss);
    EXPECT_TRUE(lines.level[Ahci::kLine]);
    EXPECT_EQ(r(kIs), 1u);
    EXPECT_EQ(mem.ram[kFb + 0x20], 0x5f);
    EXPECT_EQ(mem.ram[kFb + 0x20 + 15], 0x50);  // ending status
    EXPECT_EQ(ram32(kClb + 4), 512u);           // PRD byte count
    const uint8_t* id = &mem.ram[kData];
    uint8_t sum = 0;
    for (int i = 0; i < 512; ++i) sum = uint8_t(sum + id[i]);
    EXPECT_EQ(sum, 0) << "integrity word";
    EXPECT_EQ(id[510], 0xa5);
    EXPECT_EQ(id[54], 'l');  // "Ulvek..." with the bytes of each word swapped
    EXPECT_EQ(id[55], 'U');
    EXPECT_EQ(id[200] | id[201] << 8, 8192);    // LBA48 capacity
    EXPECT_EQ(id[152] | id[153] << 8, 0x0306);  // NCQ, 3.0 Gbps, host-initiated PM
    // The port interrupt clears only with PxIS, then IS.
    w(kIs, 1);
    EXPECT_TRUE(lines.level[Ahci::kLine]);
    w(kP0 + kPxIs, kIsPss);
    w(kIs, 1);
    EXPECT_FALSE(lines.level[Ahci::kLine]);
}

TEST_F(AhciFixture, DmaWriteAndReadThroughScatteredPrds) {
    fill(kData, 8192, 7);
    prepare(3, {.command = 0x35, .lba = 100, .count = 16}, {{kData, 4096}, {kData + 4096, 2048}, {kData + 6144, 2048}},
            true);
    issue(3);
    settle();
    EXPECT_EQ(r(kP0 + kPxCi), 0u);
    EXPECT_EQ(r(kP0 + kPxIs), kIsDhrs);
    EXPECT_EQ(mem.ram[kFb + 0x40], 0x34);
    EXPECT_EQ(mem.ram[kFb + 0x42], 0x50);
    w(kP0 + kPxIs, ~0u);
    // Read back in a different scatter, into two places.
    prepare(4, {.command = 0x25, .lba = 100, .count = 16}, {{0x40000, 1000}, {0x50000, 7192}}, false);
    issue(4);
    settle();
    EXPECT_EQ(std::memcmp(&mem.ram[0x40000], &mem.ram[kData], 1000), 0);
    EXPECT_EQ(std::memcmp(&mem.ram[0x50000], &mem.ram[kData + 1000], 7192), 0);
    // 28-bit READ DMA of the same sectors through the device register.
    prepare(5, {.command = 0xc8, .device = 0x40, .lba = 104, .count = 1}, {{0x60000, 512}}, false);
    issue(5);
    settle();
    EXPECT_EQ(std::memcmp(&mem.ram[0x60000], &mem.ram[kData + 2048], 512), 0);
}

TEST_F(AhciFixture, QueuedCommandsCompleteBySetDeviceBits) {
    for (int tag = 0; tag < 4; ++tag) fill(kData + tag * 0x2000, 0x2000, uint8_t(tag * 40));
    for (int tag = 0; tag < 4; ++tag)
        prepare(tag, {.command = 0x61, .lba = uint64_t(tag) * 16, .count = uint16_t(tag << 3), .feature16 = 16},
                {{kData + tag * 0x2000, 0x2000}}, true);
    w(kP0 + kPxSact, 0xf);
    w(kP0 + kPxCi, 0xf);
    // Taken at once: CI clears, SActive holds the tags.
    EXPECT_EQ(r(kP0 + kPxCi), 0u);
    EXPECT_EQ(r(kP0 + kPxSact), 0xfu);
    settle();
    EXPECT_EQ(r(kP0 + kPxSact), 0u);
    EXPECT_EQ(r(kP0 + kPxIs), kIsSdbs);
    EXPECT_EQ(mem.ram[kFb + 0x58], 0xa1);
    w(kP0 + kPxIs, ~0u);
    for (int tag = 0; tag < 4; ++tag)
        prepare(tag, {.command = 0x60, .lba = uint64_t(3 - tag) * 16, .count = uint16_t(tag << 3), .feature16 = 16},
                {{0x100000 + tag * 0x2000, 0x2000}}, false);
    w(kP0 + kPxSact, 0xf);
    w(kP0 + kPxCi, 0xf);
    settle();
    for (int tag = 0; tag < 4; ++tag)
        EXPECT_EQ(std::memcmp(&mem.ram[0x100000 + tag * 0x2000], &mem.ram[kData + (3 - tag) * 0x2000], 0x2000), 0);
}

TEST_F(AhciFixture, FailedCommandsStopThePortUntilStartIsCleared) {
    struct Case {
        const char* what;
        Fis fis;
        uint8_t error;
        uint64_t lba;
    } cases[] = {
        {"past the end", {.command = 0x25, .lba = 8190, .count = 4}, 0x10, 8190},
        {"unreadable sector", {.command = 0x25, .lba = 20, .count = 8}, 0x40, 23},
        {"unknown command", {.command = 0x5c}, 0x04, 0},
        {"smart without its key", {.command = 0xb0, .feature = 0xda}, 0x04, 0},
    };
    w(kTest + 8, 23);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare(0, c.fis, {{kData, 4096}}, false);
        prepare(1, {.command = 0xe7}, {}, false);
        w(kP0 + kPxCi, 3);
        settle();
        EXPECT_EQ(r(kP0 + kPxIs) & kIsTfes, kIsTfes);
        EXPECT_EQ(r(kP0 + kPxTfd), uint32_t(c.error) << 8 | 0x51);
        EXPECT_EQ(r(kP0 + kPxCi), 3u) << "the flush behind it waits";
        uint64_t lba = 0;
        for (int i = 0; i < 6; ++i) lba |= uint64_t(mem.ram[kFb + 0x44 + i + (i >= 3)]) << (8 * i);
        if (c.error != 0x04) {
            EXPECT_EQ(lba, c.lba);
        }
        w(kP0 + kPxCmd, 0x10);
        EXPECT_EQ(r(kP0 + kPxCi), 0u);
        EXPECT_EQ(r(kP0 + kPxCmd) & 0x8000, 0u);
        w(kP0 + kPxIs, ~0u);
        w(kP0 + kPxCmd, 0x11);
    }
    // Writing the sector repairs it.
    fill(kData, 512, 1);
    prepare(0, {.command = 0x35, .lba = 23, .count = 1}, {{kData, 512}}, true);
    issue(0);
    settle();
    prepare(0, {.command = 0x25, .lba = 20, .count = 8}, {{kData, 4096}}, false);
    issue(0);
    settle();
    EXPECT_EQ(r(kP0 + kPxIs), kIsDhrs);
}

TEST_F(AhciFixture, QueuedErrorKeepsSActiveUntilTheLogIsRead) {
    w(kTest + 8, 40);
    prepare(0, {.command = 0x60, .lba = 0, .count = 0 << 3, .feature16 = 8}, {{kData, 4096}}, false);
    prepare(1, {.command = 0x60, .lba = 36, .count = 1 << 3, .feature16 = 8}, {{kData, 4096}}, false);
    prepare(2, {.command = 0x60, .lba = 64, .count = 2 << 3, .feature16 = 8}, {{kData, 4096}}, false);
    w(kP0 + kPxSact, 7);
    w(kP0 + kPxCi, 7);
    settle();
    EXPECT_EQ(r(kP0 + kPxIs), kIsSdbs | kIsTfes);  // tag 0 finished, tag 1 failed
    EXPECT_EQ(r(kP0 + kPxSact), 6u);
    EXPECT_EQ(r(kP0 + kPxTfd), 0x4051u);
    // Recovery: stop, restart, read the NCQ error log.
    w(kP0 + kPxCmd, 0x10);
    w(kP0 + kPxIs, ~0u);
    w(kP0 + kPxCmd, 0x11);
    prepare(0, {.command = 0x2f, .lba = 0x10, .count = 1}, {{0x30000, 512}}, false);
    issue(0);
    settle();
    EXPECT_EQ(mem.ram[0x30000], 1) << "tag 1";
    EXPECT_EQ(mem.ram[0x30002], 0x51);
    EXPECT_EQ(mem.ram[0x30003], 0x40);
    EXPECT_EQ(mem.ram[0x30004], 40);
    // Read again: no error left.
    issue(0);
    settle();
    EXPECT_EQ(mem.ram[0x30000], 0x80);
}

TEST_F(AhciFixture, SoftResetAnswersWithTheSignature) {
    prepare(0, {.control = 0x04}, {}, false, false, 0x500);
    issue(0);
    EXPECT_EQ(r(kP0 + kPxCi), 0u);
    EXPECT_EQ(r(kP0 + kPxTfd) & 0x80, 0x80u);
    prepare(0, {.control = 0}, {}, false, false);
    issue(0);
    settle();
    EXPECT_EQ(r(kP0 + kPxTfd) & 0xff, 0x50u);
    EXPECT_EQ(r(kP0 + kPxIs), kIsDhrs);
    EXPECT_EQ(mem.ram[kFb + 0x4c], 1);  // sector count 1 of the signature
}

TEST_F(AhciFixture, LinkFaultsAndResets) {
    // A dropped link: PhyRdy change, commands lost, COMRESET brings it back.
    prepare(0, {.command = 0x25, .lba = 0, .count = 8}, {{kData, 4096}}, false);
    issue(0);
    w(kTest + 0, 1);
    EXPECT_EQ(r(kP0 + kPxSsts) & 0xf, 1u);
    EXPECT_EQ(r(kP0 + kPxIs), kIsPrcs);
    EXPECT_TRUE(lines.level[Ahci::kLine]);
    settle();
    EXPECT_EQ(r(kP0 + kPxCi), 1u) << "never answered";
    w(kP0 + kPxCmd, 0x10);
    w(kP0 + kPxSctl, 0x301);
    w(kP0 + kPxSctl, 0x300);
    settle();
    EXPECT_EQ(r(kP0 + kPxSsts), 0x123u);
    EXPECT_EQ(r(kP0 + kPxTfd) & 0xff, 0x50u);
    w(kP0 + kPxSerr, ~0u);
    EXPECT_EQ(r(kP0 + kPxIs) & (kIsPcs | kIsPrcs), 0u) << "cleared with SError";

    // Speed limited to 1.5 Gbps by SControl.
    w(kP0 + kPxSctl, 0x311);
    w(kP0 + kPxSctl, 0x310);
    settle();
    EXPECT_EQ(r(kP0 + kPxSsts), 0x113u);

    // A swallowed command stays issued.
    w(kP0 + kPxCmd, 0x11);
    w(kTest + 4, 1);
    prepare(0, {.command = 0xe7}, {}, false);
    issue(0);
    settle();
    EXPECT_EQ(r(kP0 + kPxCi), 1u);
    w(kP0 + kPxCmd, 0x10);

    // Unplugged: connect change, and no COMRESET finds it; plugged back:
    // the link comes up by itself.
    w(kP0 + kPxSerr, ~0u);
    w(kTest + 0xc, 0);
    EXPECT_EQ(r(kTest + 0xc), 0u);
    EXPECT_EQ(r(kP0 + kPxIs) & (kIsPcs | kIsPrcs), kIsPcs | kIsPrcs);
    w(kP0 + kPxSctl, 0x301);
    w(kP0 + kPxSctl, 0x300);
    settle();
    EXPECT_EQ(r(kP0 + kPxSsts), 0u);
    w(kP0 + kPxSerr, ~0u);
    w(kTest + 0xc, 1);
    settle();
    EXPECT_EQ(r(kP0 + kPxSsts) & 0xf, 3u);
    EXPECT_EQ(r(kP0 + kPxIs) & kIsPcs, kIsPcs);
    EXPECT_EQ(r(kP0 + kPxSig), 0x101u);
}

TEST_F(AhciFixture, InterfacePowerStatesFollowIccWithinSControl) {
    w(kP0 + kPxCmd, 0x60000011);  // slumber
    EXPECT_EQ((r(kP0 + kPxSsts) >> 8) & 0xf, 6u);
    w(kP0 + kPxCmd, 0x10000011);  // active
    EXPECT_EQ((r(kP0 + kPxSsts) >> 8) & 0xf, 1u);
    w(kP0 + kPxSctl, 0x100);      // partial not allowed
    w(kP0 + kPxCmd, 0x20000011);
    EXPECT_EQ((r(kP0 + kPxSsts) >> 8) & 0xf, 1u);
    w(kP0 + kPxSctl, 0x000);
    w(kP0 + kPxCmd, 0x20000011);
    EXPECT_EQ((r(kP0 + kPxSsts) >> 8) & 0xf, 2u);
    // A command wakes the link.
    prepare(0, {.command = 0xe7}, {}, false);
    issue(0);
    settle();
    EXPECT_EQ((r(kP0 + kPxSsts) >> 8) & 0xf, 1u);
    EXPECT_EQ(r(kP0 + kPxCmd) >> 28, 0u) << "ICC reads back as idle";
}

// ALPE sends an idle link to Partial (Slumber with ASP) by itself, within
// what SControl's IPM allows; a command wakes it and its end puts it back.
TEST_F(AhciFixture, AggressivePowerManagementSleepsAnIdleLink) {
    auto ipm = [&] { return (r(kP0 + kPxSsts) >> 8) & 0xf; };
    struct {
        uint32_t sctl, cmd, idle;
    } const cases[] = {
        {0x000, 0x04000011, 2},  // ALPE: Partial
        {0x000, 0x0c000011, 6},  // ALPE and ASP: Slumber
        {0x600, 0x04000011, 2},  // medium power: Slumber refused, Partial allowed
        {0x600, 0x0c000011, 1},  // Slumber asked for but refused: the link stays active
        {0x700, 0x04000011, 1},  // nothing allowed
        {0x000, 0x10000011, 1},  // ALPE off: active
    };
    w(kP0 + kPxSerr, ~0u);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd | uint64_t(c.sctl) << 32);
        w(kP0 + kPxCmd, 0x10000011);
        w(kP0 + kPxSctl, c.sctl);
        w(kP0 + kPxCmd, c.cmd);
        EXPECT_EQ(ipm(), c.idle);
        prepare(0, {.command = 0x25, .lba = 8, .count = 1}, {{kData, 512}}, false);
        issue(0);
        EXPECT_EQ(ipm(), 1u) << "a command wakes the link";
        settle();
        EXPECT_EQ(r(kP0 + kPxCi), 0u);
        EXPECT_EQ(ipm(), c.idle);
        EXPECT_EQ(r(kP0 + kPxSerr), 0u) << "sleeping is no PHY event";
        w(kP0 + kPxIs, ~0u);
    }
}

TEST_F(AhciFixture, EnclosureMessagesTakeTimeAndSgpioIsAnswered) {
    constexpr uint32_t kEmLoc = 0x1c, kEmCtl = 0x20, kBuf = 0x400, kLedSeen = 0xf100, kSent = 0xf0f4;
    EXPECT_TRUE(r(0x00) & (1u << 6)) << "CAP.EMS";
    EXPECT_EQ(r(kEmLoc), 0x01000008u) << "buffer at 0x400, 8 dwords";
    EXPECT_EQ(r(kEmCtl), 0x00090000u) << "LED and SGPIO, separate receive buffer, activity by software";
    // An LED word for port 1, slot 2: sent after a while, TM clear again.
    w(kBuf, 0x400);
    w(kBuf + 4, 0x00010201);
    w(kEmCtl, 1u << 8);
    EXPECT_EQ(r(kEmCtl) & (1u << 8), 1u << 8);
    settle(50);
    EXPECT_EQ(r(kLedSeen + 0x20 + 8), 0u) << "still being sent";
    settle(500);
    EXPECT_EQ(r(kEmCtl) & (1u << 8), 0u);
    EXPECT_EQ(r(kLedSeen + 0x20 + 8), 0x00010201u);
    EXPECT_EQ(r(kSent), 1u);
    // Words naming no such port or slot are sent but change nothing.
    w(kBuf + 4, 0x00010805);
    w(kEmCtl, 1u << 8);
    settle(500);
    EXPECT_EQ(r(kSent), 2u);
    // SGPIO: answered in the receive buffer with MR; MR clears by writing 1.
    w(kBuf, 0x03000800);
    w(kBuf + 4, 0x11223344);
    w(kBuf + 8, 0x55667788);
    w(kBuf + 0x20, 0xdeadbeef);  // the receive buffer is read only
    EXPECT_EQ(r(kBuf + 0x20), 0u);
    w(kEmCtl, 1u << 8);
    settle(500);
    EXPECT_EQ(r(kEmCtl) & 1u, 1u);
    EXPECT_EQ(r(kBuf + 0x24), 0x11223344u);
    EXPECT_EQ(r(kBuf + 0x28), 0x55667788u);
    w(kEmCtl, 1u);
    EXPECT_EQ(r(kEmCtl) & 1u, 0u);
    // A reset drops a message still being sent.
    w(kEmCtl, 1u << 8);
    w(kEmCtl, 1u << 9);
    EXPECT_EQ(r(kEmCtl) & 0x301u, 0u);
    settle(500);
    EXPECT_EQ(r(kSent), 3u);
}

TEST_F(AhciFixture, HostResetBringsTheLinkBackAndClearsInterrupts) {
    prepare(0, {.command = 0xec}, {{kData, 512}}, false);
    issue(0);
    settle();
    EXPECT_TRUE(lines.level[Ahci::kLine]);
    w(kGhc, 1);
    EXPECT_EQ(r(kGhc), 0x80000000u);
    EXPECT_FALSE(lines.level[Ahci::kLine]);
    EXPECT_EQ(r(kP0 + kPxCmd), 1u << 22);  // only FBSCP, a capability
    settle();
    EXPECT_EQ(r(kP0 + kPxSsts), 0x123u);
}

// How a run's end leaves a disk's cached sectors: an end of the run (the
// guest's power-off, a time-out, a signal) writes them out; a cut from
// outside between two writes (the monitor's) loses them, as one that
// lands on another medium does.
TEST(DiskImage, EndOfRunWritesTheCacheAndOnlyACutLosesIt) {
    for (bool cut : {false, true}) {
        char path[] = "/tmp/ulvek-disk-XXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 16 * 512), 0);
        close(fd);
        std::vector<uint8_t> ones(512 * 2, 1);
        {
            PowerCut power(0, 1);
            DiskImage d(&power);
            std::string error;
            ASSERT_TRUE(d.open(path, false, false, error)) << error;
            ASSERT_TRUE(d.write(5, 2, ones.data(), false));
            if (cut) power.cut();
            EXPECT_EQ(d.dead(), cut);
            EXPECT_EQ(d.write(9, 1, ones.data(), true), !cut);
        }
        std::ifstream f(path, std::ios::binary);
        std::vector<char> got(16 * 512);
        f.read(got.data(), std::streamsize(got.size()));
        for (uint64_t lba : {5, 6, 9}) EXPECT_EQ(got[lba * 512], cut ? 0 : 1) << (cut ? "cut" : "end") << " sector " << lba;
        unlink(path);
    }
}

// The medium under a file: writes wait in the cache until a flush; a power
// cut loses what was cached and ends the run.
TEST(DiskImage, WriteCacheFlushAndPowerCut) {
    char path[] = "/tmp/ulvek-disk-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 64 * 512), 0);
    close(fd);
    auto file_sector = [&](uint64_t lba) {
        std::ifstream f(path, std::ios::binary);
        f.seekg(std::streamoff(lba * 512));
        return f.get();
    };
    std::vector<uint8_t> ones(512 * 4, 1), twos(512 * 4, 2);
    {
        PowerCut power(0, 1);
        DiskImage d(&power);
        std::string error;
        ASSERT_TRUE(d.open(path, false, false, error)) << error;
        ASSERT_TRUE(d.write(0, 4, ones.data(), false));
        EXPECT_EQ(file_sector(0), 0) << "still cached";
        ASSERT_TRUE(d.write(8, 1, ones.data(), true));
        EXPECT_EQ(file_sector(8), 1) << "FUA goes through";
        ASSERT_TRUE(d.flush());
        EXPECT_EQ(file_sector(3), 1);
        EXPECT_EQ(power.count(), 5u);
    }
    {
        PowerCut power(3, 1);
        uint64_t cut_at = ~0ull;
        DiskImage d(&power, [&](uint64_t lba) { cut_at = lba; });
        std::string error;
        ASSERT_TRUE(d.open(path, false, false, error));
        ASSERT_TRUE(d.write(10, 4, twos.data(), false));
        EXPECT_FALSE(d.flush());
        EXPECT_EQ(cut_at, 12u);
        EXPECT_TRUE(d.dead());
        EXPECT_FALSE(d.write(0, 1, twos.data(), true));
    }
    // Destroyed without its cache: 10 and 11 landed, 13 never did.
    EXPECT_EQ(file_sector(10), 2);
    EXPECT_EQ(file_sector(11), 2);
    EXPECT_EQ(file_sector(13), 0);
    EXPECT_EQ(file_sector(0), 1);
    {
        DiskImage d;
        std::string error;
        ASSERT_TRUE(d.open(path, true, false, error));
        EXPECT_FALSE(d.write(0, 1, twos.data(), false)) << "read-only";
        DiskImage s;
        ASSERT_TRUE(s.open(path, false, true, error));
        ASSERT_TRUE(s.write(0, 1, twos.data(), true));
        uint8_t back[512];
        ASSERT_TRUE(s.read(0, 1, back));
        EXPECT_EQ(back[0], 2);
    }
    EXPECT_EQ(file_sector(0), 1) << "the snapshot left the file alone";
    std::remove(path);
    DiskImage odd;
    std::string error;
    EXPECT_FALSE(odd.open("/nonexistent/disk.img", false, false, error));
    EXPECT_NE(error.find("cannot open"), std::string::npos);
}

TEST(AhciOptions, DiskOption) {
    struct Case {
        const char* value;
        bool ok, ro, snapshot;
        const char* file;
    } cases[] = {
        {"disk.img", true, false, false, "disk.img"},
        {"disk.img,ro", true, true, false, "disk.img"},
        {"disk.img,snapshot,ro", true, true, true, "disk.img"},
        {"disk.img,rw", false, false, false, ""},
        {",ro", false, false, false, ""},
        {"", false, false, false, ""},
    };
    for (const Case& c : cases) {
        BoardConfig cfg;
        std::string error;
        EXPECT_EQ(parse_board_option("disk", c.value, cfg, error), c.ok) << c.value;
        if (!c.ok) continue;
        EXPECT_EQ(cfg.disk.file, c.file);
        EXPECT_EQ(cfg.disk.read_only, c.ro);
        EXPECT_EQ(cfg.disk.snapshot, c.snapshot);
    }
    BoardConfig cfg;
    std::string error;
    EXPECT_TRUE(parse_board_option("sata-test-port", "", cfg, error));
    EXPECT_TRUE(cfg.sata_test_port);
}

}  // namespace
}  // namespace sim::test

namespace sim::test {
namespace {

// The board maps the whole 64 KiB window, the test port at its end included.
// A port multiplier on port 0 with the disk on fan-out port 1.
struct PmpFixture : AhciFixture {
    SataPmp pmp;
    void plug() override {
        pmp.plug(1, &disk, &image);
        ahci.attach_pmp(0, &pmp);
    }
    // READ or WRITE PORT MULTIPLIER through slot 0; returns the value read.
    uint32_t pmp_reg(bool write, int port, int reg, uint32_t v = 0) {
        prepare(0, {.command = uint8_t(write ? 0xe8 : 0xe4), .feature = uint8_t(reg), .device = uint8_t(port),
                    .lba = (v >> 8) & 0xffffff, .count = uint16_t(v & 0xff)},
                {}, false);
        mem.ram[kTables + 1] = 0x80 | SataPmp::kControlPort;
        issue(0);
        settle();
        EXPECT_EQ(r(kP0 + kPxCi), 0u);
        const uint8_t* d2h = &mem.ram[kFb + 0x40];
        return d2h[12] | d2h[4] << 8 | d2h[5] << 16 | uint32_t(d2h[6]) << 24;
    }
};

TEST_F(PmpFixture, RegistersRoutingAndNotification) {
    EXPECT_EQ(r(kP0 + kPxSig), 0x96690101u);
    EXPECT_EQ(pmp_reg(false, 15, 0), SataPmp::kProductId);
    EXPECT_EQ(pmp_reg(false, 15, 2), 4u);
    EXPECT_EQ(pmp_reg(false, 1, 0), 0x123u) << "the disk's link came up by itself";
    EXPECT_EQ(pmp_reg(false, 1, 1), SataPmp::kSerrN | SataPmp::kSerrX);
    EXPECT_EQ(pmp_reg(false, 2, 0), 0u) << "nothing on port 2";
    // A COMRESET of fan-out port 1 through its SControl.
    pmp_reg(true, 1, 1, ~0u);
    pmp_reg(true, 1, 2, 0x301);
    EXPECT_EQ(pmp_reg(false, 1, 0) & 0xf, 1u);
    pmp_reg(true, 1, 2, 0x300);
    EXPECT_EQ(pmp_reg(false, 1, 0), 0x123u);
    EXPECT_EQ(pmp_reg(false, 15, 32), 0u) << "PHY events not enabled";
    pmp_reg(true, 15, 33, SataPmp::kSerrN);
    EXPECT_EQ(pmp_reg(false, 15, 32), 2u);
    // IDENTIFY goes to the disk behind port 1; port 2 answers nothing.
    prepare(0, {.command = 0xec}, {{kData, 512}}, false);
    mem.ram[kTables + 1] = 0x81;
    issue(0);
    settle();
    EXPECT_EQ(r(kP0 + kPxCi), 0u);
    EXPECT_EQ(mem.ram[kData + 510], 0xa5);
    w(kP0 + kPxCmd, 0x10);  // forget it and start again
    w(kP0 + kPxCmd, 0x11);
    prepare(1, {.command = 0xec}, {{kData, 512}}, false);
    mem.ram[kTables + kTableSize + 1] = 0x82;
    issue(1);
    settle();
    EXPECT_EQ(r(kP0 + kPxCi), 2u);
    w(kP0 + kPxCmd, 0x10);
    w(kP0 + kPxCmd, 0x11);
    // With notification on, a new PHY event on port 1 reaches the host.
    pmp_reg(true, 1, 1, ~0u);
    pmp_reg(true, 15, 96, SataPmp::kFeatNotify);
    w(kP0 + kPxIs, ~0u);
    EXPECT_EQ(r(kP0 + 0x3c), 0u);
    w(kTest, 0x201);  // fan-out port 1's link drops
    EXPECT_EQ(r(kP0 + 0x3c), 1u << 15);
    EXPECT_TRUE(r(kP0 + kPxIs) & kIsSdbs);
    EXPECT_EQ(pmp_reg(false, 1, 0) & 0xf, 1u);
    EXPECT_EQ(pmp_reg(false, 15, 32), 2u);
}

TEST(AhciOnBoard, WindowAndTestPort) {
    Clock clock;
    FakeBus bus;
    FakeLines cpu;
    FakeMemory mem;
    FakeRun run;
    HostWaits waits;
    BoardConfig cfg;
    cfg.uart[0] = "none";
    cfg.sata_test_port = true;
    Board board(cfg, clock, bus, cpu, mem, run, waits);
    EXPECT_EQ(bus.read(0x10181000), 0x6527ff41u);
    EXPECT_EQ(bus.read(0x1018100c), 3u);
    bus.write(0x101900f0, 1);
    EXPECT_EQ(bus.read(0x101900f0), 1u);
    EXPECT_EQ(bus.read(0x1019000c), 0u) << "no disk";
}

}  // namespace
}  // namespace sim::test
