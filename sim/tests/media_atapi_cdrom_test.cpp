// The ATAPI CD-ROM drive: its signature and IDENTIFY PACKET DEVICE, the MMC
// answers a CD-ROM driver relies on (sense after a failure, unit attention
// after a change of disc, TOC formats with sessions, events, the tray and
// its lock), and the session chain of an image with appended sessions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <unistd.h>

#include "media/atapi_cdrom.h"
#include "soc/board.h"
#include "soc/options.h"

namespace sim::test {
namespace {

struct Answer {
    bool failed = false;
    uint8_t key = 0;
    std::vector<uint8_t> data;
};

// A disc image of `blocks` sectors with a volume descriptor at each
// sector+16 of `volumes` (start, size in blocks) and a marker word in
// every sector.
std::string make_image(uint32_t blocks, std::vector<std::pair<uint32_t, uint32_t>> volumes) {
    char name[] = "/tmp/atapi-test-XXXXXX";
    int fd = mkstemp(name);
    EXPECT_GE(fd, 0);
    std::vector<uint8_t> img(size_t(blocks) * 2048);
    for (uint32_t s = 0; s < blocks; ++s) std::memcpy(&img[size_t(s) * 2048 + 100], &s, 4);
    for (auto [start, size] : volumes) {
        uint8_t* p = &img[size_t(start + 16) * 2048];
        p[0] = 1;
        std::memcpy(p + 1, "CD001", 5);
        p[6] = 1;
        std::memcpy(p + 80, &size, 4);
    }
    EXPECT_EQ(write(fd, img.data(), img.size()), ssize_t(img.size()));
    close(fd);
    return name;
}

struct CdromFixture : ::testing::Test {
    AtapiCdrom drive;
    std::vector<std::string> files;

    void TearDown() override {
        for (auto& f : files) std::remove(f.c_str());
    }
    void load(std::vector<std::string> images) {
        files = images;
        std::string error;
        ASSERT_TRUE(drive.open(images, error)) << error;
    }
    Answer packet(std::vector<uint8_t> cdb, uint32_t out_bytes = 0) {
        cdb.resize(16);
        AtaRegs cmd;
        cmd.command = kCmdPacket;
        AtaPlan plan = drive.plan(cmd, cdb.data());
        std::vector<uint8_t> data(plan.bytes);
        EXPECT_TRUE(out_bytes == 0 || plan.bytes == out_bytes);
        AtaRegs out;
        drive.execute(cmd, cdb.data(), plan, data, out);
        Answer a;
        a.failed = out.command & kAtaErr;
        a.key = out.feature >> 4;
        if (!a.failed && ata_proto_in(plan.proto)) a.data = data;
        return a;
    }
    // REQUEST SENSE: key, ASC, ASCQ.
    std::array<uint8_t, 3> sense() {
        Answer a = packet({0x03, 0, 0, 0, 18});
        EXPECT_FALSE(a.failed);
        return {uint8_t(a.data[2] & 0xf), a.data[12], a.data[13]};
    }
};

TEST_F(CdromFixture, IdentifiesAsPacketDevice) {
    load({make_image(64, {{0, 64}})});
    AtaRegs sig = drive.signature();
    EXPECT_EQ((sig.lba >> 8) & 0xffff, 0xeb14u);
    AtaRegs cmd;
    cmd.command = kCmdIdentifyPacket;
    AtaPlan plan = drive.plan(cmd, nullptr);
    ASSERT_EQ(plan.bytes, 512u);
    std::vector<uint8_t> id(512);
    AtaRegs out;
    drive.execute(cmd, nullptr, plan, id, out);
    EXPECT_EQ(id[1] & 0x80, 0x80);  // ATAPI
    EXPECT_EQ(id[1] & 0x1f, 5);     // CD-ROM
    EXPECT_EQ(id[0] & 3, 0);        // 12-byte packets
    // IDENTIFY DEVICE is aborted, as packet devices do.
    cmd.command = kCmdIdentify;
    plan = drive.plan(cmd, nullptr);
    drive.execute(cmd, nullptr, plan, id, out);
    EXPECT_TRUE(out.command & kAtaErr);
}

TEST_F(CdromFixture, ReadsCapacityAndSectors) {
    load({make_image(100, {{0, 100}})});
    Answer cap = packet({0x25});
    ASSERT_FALSE(cap.failed);
    EXPECT_EQ(cap.data[3], 99);
    EXPECT_EQ(cap.data[6], 0x08);  // 2048
    Answer rd = packet({0x28, 0, 0, 0, 0, 7, 0, 0, 3}, 3 * 2048);
    ASSERT_FALSE(rd.failed);
    for (uint32_t i = 0; i < 3; ++i) {
        uint32_t marker;
        std::memcpy(&marker, &rd.data[i * 2048 + 100], 4);
        EXPECT_EQ(marker, 7 + i);
    }
    Answer r12 = packet({0xa8, 0, 0, 0, 0, 99, 0, 0, 0, 1});
    ASSERT_FALSE(r12.failed);
    // Past the end: ILLEGAL REQUEST, LBA out of range; sense then clears.
    Answer past = packet({0x28, 0, 0, 0, 0, 98, 0, 0, 3});
    EXPECT_TRUE(past.failed);
    EXPECT_EQ(past.key, 5);
    EXPECT_EQ(sense(), (std::array<uint8_t, 3>{5, 0x21, 0}));
    EXPECT_EQ(sense(), (std::array<uint8_t, 3>{0, 0, 0}));
    // Unknown opcode.
    EXPECT_EQ(packet({0xee}).key, 5);
    EXPECT_EQ(sense()[1], 0x20);
}

TEST_F(CdromFixture, InquiryLeavesVersionForTheHostToFix) {
    load({make_image(64, {{0, 64}})});
    Answer a = packet({0x12, 0, 0, 0, 36});
    ASSERT_FALSE(a.failed);
    EXPECT_EQ(a.data[0], 5);
    EXPECT_EQ(a.data[1], 0x80);
    EXPECT_EQ(a.data[2], 0);
    EXPECT_EQ(std::string(a.data.begin() + 16, a.data.begin() + 26), "SIM CD-ROM");
}

TEST_F(CdromFixture, SessionsFromAppendedVolumes) {
    // What xorriso leaves in a plain file after two sessions: a copy of the
    // newest descriptors at 16, sessions at 32 (172 blocks) and 224.
    load({make_image(300, {{0, 298}, {32, 172}, {224, 74}})});
    EXPECT_EQ(drive.sessions(), (std::vector<uint32_t>{32, 224}));
    // Session format: last session's first track and its start.
    Answer ms = packet({0x43, 0, 0, 0, 0, 0, 0, 0, 12, 0x40});
    ASSERT_FALSE(ms.failed);
    EXPECT_EQ(ms.data[3], 2);  // last session
    EXPECT_EQ(ms.data[6], 2);  // its first track
    EXPECT_EQ(ms.data[11], 224);
    // Formatted TOC in LBA from track 1: two tracks and the lead-out.
    Answer toc = packet({0x43, 0, 0, 0, 0, 0, 1, 0x03, 0x24});
    ASSERT_FALSE(toc.failed);
    ASSERT_EQ(toc.data.size(), 4u + 3 * 8);
    EXPECT_EQ(toc.data[1], 2 + 3 * 8);
    EXPECT_EQ(toc.data[4 + 2], 1);
    EXPECT_EQ(toc.data[4 + 7], 32);
    EXPECT_EQ(toc.data[12 + 2], 2);
    EXPECT_EQ(toc.data[12 + 7], 224);
    EXPECT_EQ(toc.data[20 + 2], 0xaa);
    EXPECT_EQ(toc.data[20 + 7], 44);  // 300 = 0x12c
    // Track 2 in MSF: 224 + 150 frames = 0:04:74.
    Answer msf = packet({0x43, 2, 0, 0, 0, 0, 2, 0, 12});
    ASSERT_FALSE(msf.failed);
    EXPECT_EQ((std::vector<uint8_t>(msf.data.begin() + 9, msf.data.begin() + 12)), (std::vector<uint8_t>{0, 4, 74}));
    // A track past the last one.
    EXPECT_TRUE(packet({0x43, 0, 0, 0, 0, 0, 3, 0, 12}).failed);
    // Raw TOC: four points per session.
    Answer full = packet({0x43, 2, 2, 0, 0, 0, 0, 0x10, 0});
    ASSERT_FALSE(full.failed);
    EXPECT_EQ(full.data.size(), 4u + 8 * 11);
    // A plain image is one session at 0.
    AtapiCdrom plain;
    std::string error;
    std::string f = make_image(64, {{0, 64}});
    files.push_back(f);
    ASSERT_TRUE(plain.open({f}, error));
    EXPECT_EQ(plain.sessions(), (std::vector<uint32_t>{0}));
}

TEST_F(CdromFixture, MediaChangesTrayAndLock) {
    load({make_image(64, {{0, 64}}), make_image(80, {{0, 80}})});
    EXPECT_FALSE(packet({0x00}).failed);
    auto event = [&] {
        Answer a = packet({0x4a, 1, 0, 0, 0x10, 0, 0, 0, 8});
        EXPECT_FALSE(a.failed);
        return std::pair<int, int>(a.data[4], a.data[5]);
    };
    EXPECT_EQ(event(), (std::pair<int, int>(0, 2)));
    // Not polled: refused.
    EXPECT_TRUE(packet({0x4a, 0, 0, 0, 0x10, 0, 0, 0, 8}).failed);
    // Locked: the eject command is refused and the button only asks.
    EXPECT_FALSE(packet({0x1e, 0, 0, 0, 1}).failed);
    Answer ej = packet({0x1b, 0, 0, 0, 2});
    EXPECT_TRUE(ej.failed);
    EXPECT_EQ(sense(), (std::array<uint8_t, 3>{5, 0x53, 0x02}));
    EXPECT_TRUE(drive.test_medium(0));
    EXPECT_EQ(event(), (std::pair<int, int>(1, 2)));  // eject request, disc still there
    EXPECT_FALSE(drive.tray_open());
    // Unlocked: eject opens the tray; TUR says no medium, tray open.
    EXPECT_FALSE(packet({0x1e, 0, 0, 0, 0}).failed);
    EXPECT_FALSE(packet({0x1b, 0, 0, 0, 2}).failed);
    EXPECT_EQ(event(), (std::pair<int, int>(3, 1)));
    EXPECT_TRUE(packet({0x00}).failed);
    EXPECT_EQ(sense(), (std::array<uint8_t, 3>{2, 0x3a, 2}));
    EXPECT_TRUE(packet({0x28, 0, 0, 0, 0, 0, 0, 0, 1}).failed);
    // Closing loads the disc again: a unit attention once, then ready.
    EXPECT_FALSE(packet({0x1b, 0, 0, 0, 3}).failed);
    EXPECT_EQ(event(), (std::pair<int, int>(2, 2)));
    EXPECT_TRUE(packet({0x00}).failed);
    EXPECT_EQ(sense(), (std::array<uint8_t, 3>{6, 0x28, 0}));
    EXPECT_FALSE(packet({0x00}).failed);
    // The test port swaps discs, then takes the disc out whatever the lock.
    EXPECT_TRUE(drive.test_medium(2));
    EXPECT_EQ(packet({0x25}).key, 6);
    EXPECT_EQ(packet({0x25}).data[3], 79);
    EXPECT_FALSE(packet({0x1e, 0, 0, 0, 1}).failed);
    EXPECT_TRUE(drive.test_medium(0xffffffffu));
    EXPECT_TRUE(packet({0x00}).failed);
    EXPECT_EQ(sense(), (std::array<uint8_t, 3>{2, 0x3a, 1}));
    EXPECT_FALSE(drive.test_medium(3));
}

TEST_F(CdromFixture, ConfigurationAndCapabilities) {
    load({make_image(64, {{0, 64}})});
    Answer cfg = packet({0x46, 0, 0, 0, 0, 0, 0, 0, 32});
    ASSERT_FALSE(cfg.failed);
    EXPECT_EQ(cfg.data.size(), 32u);
    EXPECT_EQ(cfg.data[6] << 8 | cfg.data[7], 0x0008);
    // One feature asked for (RT 2): random writing is not there.
    Answer rw = packet({0x46, 2, 0, 0x20, 0, 0, 0, 0, 24});
    ASSERT_FALSE(rw.failed);
    EXPECT_EQ(rw.data.size(), 8u);
    Answer ms = packet({0x5a, 0, 0x2a, 0, 0, 0, 0, 0, 128});
    ASSERT_FALSE(ms.failed);
    ASSERT_EQ(ms.data.size(), 30u);
    EXPECT_EQ(ms.data[8], 0x2a);
    EXPECT_EQ(ms.data[8 + 3], 0);               // writes nothing
    EXPECT_EQ(ms.data[8 + 6] >> 5, 1);          // tray
    EXPECT_EQ(ms.data[8 + 8] << 8 | ms.data[8 + 9], 24 * 176);
    EXPECT_TRUE(packet({0x5a, 0, 0x05, 0, 0, 0, 0, 0, 128}).failed);  // write parameters: not a writer
    // The one track: from 0 over the whole disc, nothing writable.
    Answer ti = packet({0x52, 1, 0, 0, 0, 1, 0, 0, 36, 0, 0, 0});
    ASSERT_FALSE(ti.failed);
    ASSERT_EQ(ti.data.size(), 36u);
    EXPECT_EQ(ti.data[2], 1);
    EXPECT_EQ(ti.data[7] & 3, 0);
    EXPECT_EQ(ti.data[27], 64);
    EXPECT_TRUE(packet({0x52, 1, 0, 0, 0, 2, 0, 0, 36, 0, 0, 0}).failed);
}

// GF(2^8) times x, as the frame's parity uses it.
uint8_t times_x(uint8_t a) { return uint8_t(a << 1 ^ ((a & 0x80) ? 0x1d : 0)); }

// Every P and Q codeword of a raw frame, parity included, has zero
// syndromes: sum(c_i) = 0 and sum(c_i x^(n-1-i)) = 0.
TEST_F(CdromFixture, RawFramesCarryParity) {
    load({make_image(64, {{0, 64}})});
    Answer raw = packet({0xbe, 0, 0, 0, 0, 17, 0, 0, 2, 0xf8, 0, 0}, 2 * 2352);
    ASSERT_FALSE(raw.failed);
    for (int f = 0; f < 2; ++f) {
        const uint8_t* data = raw.data.data() + f * 2352 + 12;
        EXPECT_EQ(data[3], 1);  // mode 1
        struct Code {
            int words, length, major, minor, parity;
        } const codes[] = {{86, 24, 2, 86, 2064}, {52, 43, 86, 88, 2236}};
        for (const Code& c : codes)
            for (int w = 0; w < c.words; ++w) {
                uint8_t s0 = 0, s1 = 0;
                int at = (w >> 1) * c.major + (w & 1);
                for (int i = 0; i < c.length + 2; ++i) {
                    uint8_t v = i < c.length ? data[at] : data[c.parity + w + (i - c.length) * c.words];
                    if (i < c.length) at = (at + c.minor) % (c.words * c.length);
                    s0 ^= v;
                    s1 = uint8_t(times_x(s1) ^ v);
                }
                EXPECT_EQ(s0 | s1, 0) << "frame " << f << " code " << c.words << " word " << w;
            }
    }
    // Audio sectors are not on a data track.
    EXPECT_TRUE(packet({0xbe, 0x04, 0, 0, 0, 0, 0, 0, 1, 0xf8, 0, 0}).failed);
}

// A changer of three discs: the capabilities page names it; MECHANISM
// STATUS gives the slots (all holding a disc) and the change bit of a slot
// loaded since the last report; LOAD/UNLOAD MEDIUM loads a slot (unit
// attention, its own capacity), also with removal prevented, unloads, and
// refuses a slot past the last. Without the changer option
// both commands are illegal requests.
TEST_F(CdromFixture, Changer) {
    load({make_image(64, {{0, 64}}), make_image(96, {{0, 96}}), make_image(128, {{0, 128}})});
    const std::vector<uint8_t> mech = {0xbd, 0, 0, 0, 0, 0, 0, 0, 0, 20};
    EXPECT_TRUE(packet(mech).failed);
    EXPECT_EQ(sense()[0], 5);
    drive.set_changer(true);
    Answer caps = packet({0x5a, 0, 0x2a, 0, 0, 0, 0, 0, 64});
    ASSERT_FALSE(caps.failed);
    EXPECT_EQ(caps.data[8 + 6] >> 5, 4);  // a changer
    Answer m = packet(mech);
    ASSERT_FALSE(m.failed);
    ASSERT_EQ(m.data.size(), 20u);
    EXPECT_EQ(m.data[0] & 0x1f, 0);
    EXPECT_EQ(m.data[5], 3);
    for (int i = 0; i < 3; i++) EXPECT_EQ(m.data[8 + 4 * i], 0x80) << i;
    EXPECT_TRUE(packet({0xbd, 0, 0, 0, 0, 0, 0, 0, 0, 8}).data.size() == 8);  // the header alone
    EXPECT_FALSE(packet({0xa6, 0, 0, 0, 3, 0, 0, 0, 2}).failed);
    EXPECT_EQ(drive.slot(), 2);
    EXPECT_TRUE(packet({0x00}).failed);  // unit attention for the new disc
    Answer cap = packet({0x25});
    ASSERT_FALSE(cap.failed);
    EXPECT_EQ(cap.data[3], 127);  // the last block of slot 2's disc
    m = packet(mech);
    EXPECT_EQ(m.data[0] & 0x1f, 2);
    EXPECT_EQ(m.data[8 + 8], 0x81);  // changed, reported once
    EXPECT_EQ(packet(mech).data[8 + 8], 0x80);
    EXPECT_TRUE(packet({0xa6, 0, 0, 0, 3, 0, 0, 0, 3}).failed);
    EXPECT_EQ(sense(), (std::array<uint8_t, 3>{5, 0x21, 0}));
    EXPECT_FALSE(packet({0x1e, 0, 0, 0, 1}).failed);  // prevent removal
    EXPECT_FALSE(packet({0xa6, 0, 0, 0, 3, 0, 0, 0, 0}).failed);
    EXPECT_EQ(drive.slot(), 0);
    EXPECT_TRUE(packet({0x00}).failed);  // unit attention
    EXPECT_FALSE(packet({0x1e, 0, 0, 0, 0}).failed);
    EXPECT_FALSE(packet({0xa6, 0, 0, 0, 2}).failed);  // unload
    EXPECT_TRUE(packet({0x00}).failed);
    EXPECT_EQ(sense()[0], 2);  // no disc
}

}  // namespace
}  // namespace sim::test

namespace sim::test {
namespace {

TEST(CdromOption, DiscList) {
    struct Case {
        const char* value;
        bool ok;
        std::vector<std::string> files;
        bool changer = false;
    } const cases[] = {
        {"a.iso", true, {"a.iso"}},
        {"a.iso,b.iso", true, {"a.iso", "b.iso"}},
        {"a.iso,b.iso,changer", true, {"a.iso", "b.iso"}, true},
        {"changer,a.iso", true, {"changer", "a.iso"}},
        {"a.iso,changer,", false, {}},
        {"a.iso,", false, {}},
        {",a.iso", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        BoardConfig cfg;
        std::string error;
        EXPECT_EQ(parse_board_option("cdrom", c.value, cfg, error), c.ok) << c.value;
        if (c.ok) {
            EXPECT_EQ(cfg.cdrom, c.files);
            EXPECT_EQ(cfg.cdrom_changer, c.changer) << c.value;
        }
    }
}

}  // namespace
}  // namespace sim::test
