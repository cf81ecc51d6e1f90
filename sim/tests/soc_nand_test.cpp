// The NAND controller and array, driven through the registers the way the
// kernel's driver drives them: sector reads and programs with the ECC engine,
// erases, IDs, flips corrected or not, torn operations at a power cut (the
// whole box's, disks included), and backing files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "media/block_image.h"
#include "media/disk_image.h"
#include "media/nand_array.h"
#include "media/power_cut.h"
#include "soc/l2_intc.h"
#include "soc/nand_ctrl.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

enum : uint32_t {
    kCmd = 0x04, kExt = 0x08, kAddr = 0x0c, kSpareRd = 0x20, kSpareWr = 0x30, kAcc = 0x40, kId = 0x60,
    kStatus = 0x6c, kCorr = 0x74, kUnc = 0x7c, kThreshold = 0x84, kCache = 0x200,
};
constexpr uint32_t kPage = 2048, kRawPage = 2112, kBlock = 64 * kPage;

// A chip of MIB MiB (--nand-size) on the controller.
template <uint32_t Mib>
struct NandFixtureOf : ::testing::Test {
    Clock clock;
    FakeRun run;
    bool line = false;
    Level2Intc l2{"nand-l2", [this](bool on) { line = on; }};
    NandGeometry geo = nand_geometry_of_size(Mib);
    NandArray chip{geo};
    PowerCut power{0, 1};
    std::unique_ptr<NandCtrl> ctrl;

    void SetUp() override { make(); }
    void make(uint64_t cut = 0) {
        power = PowerCut(cut, 7);
        ctrl = std::make_unique<NandCtrl>(clock, l2, chip, power, run, NandCtrl::Options{1, 0, true});
        l2.write(0x14, 1u << 24, 4);  // unmask completion
    }
    uint32_t rd(uint32_t off) { return ctrl->read(off, 4); }
    void wr(uint32_t off, uint32_t v) { ctrl->write(off, v, 4); }

    // One controller command at a byte address; runs to its completion.
    uint32_t command(uint32_t code, uint64_t addr) {
        wr(kExt, uint32_t(addr >> 32));
        wr(kAddr, uint32_t(addr));
        wr(kCmd, code << 24);
        EXPECT_FALSE(line);
        clock.advance(clock.cpu_hz() / 100);  // 10 ms: longer than any command
        EXPECT_TRUE(line);
        l2.write(0x08, 1u << 24, 4);
        return rd(kStatus) & 0xff;
    }
    // A page read as the driver does it: error registers zeroed, 4 sectors.
    void read_page(uint32_t page, uint8_t* data, uint8_t* spare = nullptr) {
        wr(kCorr, 0);
        wr(kUnc, 0);
        for (uint32_t s = 0; s < 4; ++s) {
            command(0x01, uint64_t(page) * kPage + 512 * s);
            for (uint32_t i = 0; i < 128; ++i) {
                uint32_t w = rd(kCache + 4 * i);
                for (uint32_t b = 0; b < 4; ++b) data[512 * s + 4 * i + b] = uint8_t(w >> (8 * b));
            }
            // 1 KiB sectors: the first half brings the sector's 32 spare bytes.
            if (spare && s % 2 == 0)
                for (uint32_t i = 0; i < 32; ++i)
                    spare[16 * s + i] = uint8_t(rd(spare_reg(kSpareRd, i)) >> (24 - 8 * (i % 4)));
        }
    }
    void program_page(uint32_t page, const uint8_t* data, const uint8_t* spare = nullptr) {
        for (uint32_t s = 0; s < 4; ++s) {
            for (uint32_t i = 0; i < 128; ++i) {
                const uint8_t* p = data + 512 * s + 4 * i;
                wr(kCache + 4 * i, uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24);
            }
            for (uint32_t i = 0; i < 32; i += 4) {
                uint8_t b[4] = {0xFF, 0xFF, 0xFF, 0xFF};
                if (spare && s % 2 == 0)
                    for (int k = 0; k < 4; ++k) b[k] = spare[16 * s + i + k];
                wr(spare_reg(kSpareWr, i), uint32_t(b[0]) << 24 | b[1] << 16 | b[2] << 8 | b[3]);
            }
            EXPECT_EQ(command(0x04, uint64_t(page) * kPage + 512 * s), 0xC0u);
        }
    }
    // Spare bytes 0-15 at base, 16-31 in the second bank at base + 0x110.
    static uint32_t spare_reg(uint32_t base, uint32_t byte) { return base + (byte < 16 ? 0 : 0x100) + (byte / 4) * 4; }
    std::vector<uint8_t> pattern(uint8_t seed) {
        std::vector<uint8_t> v(kPage);
        for (uint32_t i = 0; i < kPage; ++i) v[i] = uint8_t(i * 7 + seed);
        return v;
    }
};

using NandFixture = NandFixtureOf<256>;
using BigNandFixture = NandFixtureOf<2048>;

TEST_F(NandFixture, BootFirmwareStateIdAndErasedPages) {
    EXPECT_EQ(rd(0x14) & 0x100, 0x100u);  // chip select 0 is NAND
    EXPECT_EQ(rd(0x48), 0x16142200u);     // 128 KiB blocks, 256 MiB, 2 KiB pages, 4/2/2 address bytes
    EXPECT_EQ(rd(kAcc), 0xC0080050u);     // ECC both ways, BCH-8 on 1 KiB sectors, 16 spare bytes
    EXPECT_EQ(rd(kThreshold), 12u);
    command(0x07, 0);
    EXPECT_EQ(rd(kId), 0xECDA1095u);
    EXPECT_EQ(rd(kId + 4) >> 24, 0x44u);
    command(0x07, 0x20);  // no ONFI signature
    EXPECT_NE(rd(kId), 0x4F4E4649u);

    std::vector<uint8_t> data(kPage), spare(64);
    read_page(100, data.data(), spare.data());
    for (uint8_t b : data) ASSERT_EQ(b, 0xFF);
    for (uint8_t b : spare) ASSERT_EQ(b, 0xFF);
    EXPECT_EQ(rd(kCorr) | rd(kUnc), 0u);
}

// The largest chip: its own ID and geometry word, and a page near its end
// round-trips (addresses past 2^31 bytes need the extended address).
TEST_F(BigNandFixture, LargerChipAnswersItsSizeAndKeepsItsLastPages) {
    EXPECT_EQ(geo.blocks, 16384u);
    EXPECT_EQ(rd(0x48), 0x19152300u);  // 128 KiB blocks, 2 GiB, 2 KiB pages, 5/3/2 address bytes
    command(0x07, 0);
    EXPECT_EQ(rd(kId), 0xECD51095u);
    EXPECT_EQ(rd(kId + 4) >> 16, 0x44ECu);
    const uint32_t page = 16383 * 64 + 63;
    auto v = pattern(9);
    program_page(page, v.data());
    std::vector<uint8_t> got(kPage);
    read_page(page, got.data());
    EXPECT_EQ(got, v);
    read_page(page - 64, got.data());
    EXPECT_EQ(std::count(got.begin(), got.end(), 0xFF), ptrdiff_t(kPage));
}

// --no-nand: the controller is there, chip select 0 has nothing on it.
TEST_F(NandFixture, NoChipFittedAnswersNoIdAndKeepsNothing) {
    ctrl = std::make_unique<NandCtrl>(clock, l2, chip, power, run, NandCtrl::Options{1, 0, true, true});
    l2.write(0x14, 1u << 24, 4);
    command(0x07, 0);
    EXPECT_EQ(rd(kId) | rd(kId + 4), 0u);
    auto v = pattern(5);
    program_page(3, v.data());
    EXPECT_EQ(command(0x08, 0), 0xC0u);
    make();  // the chip itself was never reached
    std::vector<uint8_t> got(kPage);
    read_page(3, got.data());
    EXPECT_EQ(got, std::vector<uint8_t>(kPage, 0xFF));
}

TEST_F(NandFixture, ProgramReadEraseWithEcc) {
    auto v = pattern(3);
    std::vector<uint8_t> spare(64, 0xFF), got(kPage), gspare(64);
    spare[0] = 0x5a;  // a free spare byte travels with the data
    program_page(70, v.data(), spare.data());
    read_page(70, got.data(), gspare.data());
    EXPECT_EQ(got, v);
    EXPECT_EQ(gspare[0], 0x5a);
    EXPECT_NE(gspare[31], 0xFF);  // the code sits in the last bytes of each sector's spare
    EXPECT_EQ(rd(kCorr) | rd(kUnc), 0u);
    EXPECT_EQ(chip.reprograms(), 0u);
    program_page(70, v.data());
    EXPECT_GT(chip.reprograms(), 0u);  // a second program before an erase is counted

    EXPECT_EQ(command(0x08, 70 / 64 * kBlock), 0xC0u);
    read_page(70, got.data());
    EXPECT_EQ(got, std::vector<uint8_t>(kPage, 0xFF));
}

TEST_F(NandFixture, FlipsAreCorrectedUpToTheStrengthAndReportedFromTheThreshold) {
    auto v = pattern(9);
    program_page(5, v.data());
    std::vector<uint8_t> got(kPage);
    struct Case {
        int flips;
        uint32_t threshold;
        bool corrected_reported, uncorrectable;
    };
    for (Case c : {Case{3, 12, false, false}, {3, 2, true, false}, {12, 12, true, false}, {16, 12, true, false},
                   {17, 12, false, true}}) {
        EXPECT_EQ(command(0x08, 0), 0xC0u);
        program_page(5, v.data());
        wr(kThreshold, c.threshold);
        for (int i = 0; i < c.flips; ++i) {  // all in the first 1 KiB sector
            wr(NandCtrl::kTestPage, 5);
            wr(NandCtrl::kTestFlip, uint32_t(i * 40) << 3 | (i % 8));
        }
        read_page(5, got.data());
        EXPECT_EQ(rd(kCorr) != 0 || rd(kCorr - 4) != 0, c.corrected_reported) << c.flips;
        EXPECT_EQ(rd(kUnc) != 0, c.uncorrectable) << c.flips;
        EXPECT_EQ(got == v, !c.uncorrectable) << c.flips;
    }
}

TEST_F(NandFixture, RawWritesAndFlippedErasedSectorsAreUncorrectable) {
    auto v = pattern(1);
    uint32_t acc = rd(kAcc);
    wr(kAcc, acc & ~(1u << 30));  // program without ECC
    program_page(9, v.data());
    wr(kAcc, acc);
    std::vector<uint8_t> got(kPage);
    read_page(9, got.data());
    EXPECT_NE(rd(kUnc), 0u);
    EXPECT_EQ(got, v);  // delivered as stored

    chip.flip(10, 100, 1);  // one zero bit in an erased page: BCH cannot call it clean
    read_page(10, got.data());
    EXPECT_NE(rd(kUnc), 0u);
    wr(kAcc, acc & ~(1u << 31));  // the driver's raw re-read shows the bit
    read_page(10, got.data());
    EXPECT_EQ(got[100], 0xFD);
    wr(kAcc, acc);
}

TEST_F(NandFixture, PowerCutTearsTheNthOperationAndEndsTheRun) {
    make(4);  // the fourth program command: the page's last sector, with the code
    auto v = pattern(5);
    program_page(22, v.data());
    EXPECT_EQ(run.exits, 1);
    EXPECT_EQ(run.status, 4);
    EXPECT_EQ(run.why, ExitReason::PowerCut);
    std::vector<uint8_t> raw(kRawPage);
    chip.read_cells(22, raw.data());
    int missing = 0;
    for (uint32_t i = 1536; i < 2048; ++i) {
        ASSERT_EQ(raw[i] & v[i], v[i]);  // only 1 -> 0 transitions, some of them missing
        missing += raw[i] != v[i];
    }
    EXPECT_GT(missing, 0);
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + 1536), std::vector<uint8_t>(v.begin(), v.begin() + 1536));
    std::vector<uint8_t> got(kPage);
    read_page(22, got.data());
    EXPECT_NE(rd(kUnc), 0u);  // the torn sector is never silently wrong

    // An erase torn part-way through a block.
    run = FakeRun{};
    make(1);
    for (uint32_t p = 64; p < 128; ++p) chip.program(p, 0, v.data(), kPage);
    wr(kAddr, kBlock);
    wr(kCmd, 0x08u << 24);
    EXPECT_EQ(run.status, 4);
    chip.read(127, raw.data());
    EXPECT_EQ(std::vector<uint8_t>(raw.begin(), raw.begin() + kPage), v);  // the last page still holds data
}

// The power is the whole box's: a cut that lands on a flash program takes
// the SATA disk's write cache with it (what only the cache held never
// reaches the image, even at the end of the run) and the USB stick takes
// no more writes.
TEST_F(NandFixture, PowerCutOnFlashLosesTheDisksWriteCache) {
    char disk_path[] = "/tmp/ulvek-cut-disk-XXXXXX", stick_path[] = "/tmp/ulvek-cut-stick-XXXXXX";
    for (char* p : {disk_path, stick_path}) {
        int fd = mkstemp(p);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 16 * 512), 0);
        close(fd);
    }
    make(4);  // the page's last sector
    std::vector<uint8_t> ones(512, 1);
    std::string error;
    {
        DiskImage disk(&power);
        BlockImage stick;
        ASSERT_TRUE(disk.open(disk_path, false, false, error)) << error;
        ASSERT_TRUE(stick.open(stick_path, false, false, error)) << error;
        stick.set_power_cut(&power, nullptr);
        ASSERT_TRUE(disk.write(3, 1, ones.data(), false));
        ASSERT_EQ(disk.cached(), 1u);
        auto v = pattern(5);
        program_page(22, v.data());
        ASSERT_EQ(run.why, ExitReason::PowerCut);
        EXPECT_TRUE(disk.dead());
        EXPECT_FALSE(disk.write(4, 1, ones.data(), true));
        EXPECT_FALSE(stick.write(4, 1, ones.data()));
        EXPECT_TRUE(stick.power_failed());
    }
    auto sector_byte = [](const char* path, uint64_t lba) {
        std::ifstream f(path, std::ios::binary);
        f.seekg(std::streamoff(lba * 512));
        return f.get();
    };
    EXPECT_EQ(sector_byte(disk_path, 3), 0) << "the cached sector reached the image";
    EXPECT_EQ(sector_byte(disk_path, 4), 0);
    EXPECT_EQ(sector_byte(stick_path, 4), 0);
    unlink(disk_path);
    unlink(stick_path);
}

TEST(NandBacking, DataOnlyFilesGetTheirEccAndTakeWritesUnlessSnapshot) {
    char path[] = "/tmp/nand-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> img(4 * 64 * kPage, 0xFF);
    for (uint32_t i = 0; i < kPage; ++i) img[kPage + i] = uint8_t(i);  // page 1
    ASSERT_EQ(write(fd, img.data(), img.size()), ssize_t(img.size()));
    close(fd);

    for (bool snapshot : {true, false}) {
        Clock clock;
        FakeRun run;
        Level2Intc l2{"l2", [](bool) {}};
        NandArray chip{NandGeometry{}};
        PowerCut power{0, 1};
        NandCtrl ctrl(clock, l2, chip, power, run, NandCtrl::Options{});
        std::string error;
        ASSERT_TRUE(chip.open(path, snapshot, error, [&](uint32_t p, uint8_t* raw) { ctrl.fill_spare(p, raw); }))
            << error;
        EXPECT_TRUE(chip.data_only());
        std::vector<uint8_t> raw(kRawPage);
        chip.read(1, raw.data());
        EXPECT_EQ(raw[5], 5);
        EXPECT_NE(raw[kPage + 31], 0xFF);  // code filled in
        chip.erase(0);
        uint8_t zero = 0;
        chip.program(2, 0, &zero, 1);
    }
    std::ifstream f(path, std::ios::binary);
    std::vector<uint8_t> after((std::istreambuf_iterator<char>(f)), {});
    EXPECT_EQ(after.size(), img.size());
    EXPECT_EQ(after[kPage + 5], 0xFF);  // erased by the second, writing run
    EXPECT_EQ(after[2 * kPage], 0);
    unlink(path);

    NandArray chip{NandGeometry{}};
    std::string error;
    EXPECT_FALSE(chip.open("/nonexistent/nand.img", true, error, [](uint32_t, uint8_t*) {}));
    EXPECT_FALSE(error.empty());
}

// A short data-only file the box writes past its end grows to that page, and
// the erased pages it skips over read as erased when the file is opened
// again (a hole would read as a programmed page of zeros).
TEST(NandBacking, ShortDataOnlyFilesGrowWithErasedPages) {
    char path[] = "/tmp/nand-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> img(64 * kPage, 0xFF);  // one block
    img[7] = 0x12;
    ASSERT_EQ(write(fd, img.data(), img.size()), ssize_t(img.size()));
    close(fd);
    const uint32_t far = 3 * 64 + 5;  // in the fourth block
    auto open_chip = [&](NandArray& chip) {
        std::string error;
        ASSERT_TRUE(chip.open(path, false, error, [](uint32_t, uint8_t* raw) { std::memset(raw + kPage, 0, kRawPage - kPage); }))
            << error;
    };
    {
        NandArray chip{NandGeometry{}};
        open_chip(chip);
        std::vector<uint8_t> v(kPage, 0x5A);
        chip.program(far, 0, v.data(), kPage);
        chip.erase(2);  // inside the grown part: written as ones
        chip.erase(9);  // still past the end: nothing to write
    }
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), uint64_t(far + 1) * kPage);
    NandArray chip{NandGeometry{}};
    open_chip(chip);
    std::vector<uint8_t> raw(kRawPage);
    for (uint32_t p : {64u, 100u, 128u, far - 1}) {
        chip.read_cells(p, raw.data());
        EXPECT_EQ(std::count(raw.begin(), raw.end(), 0xFF), ptrdiff_t(kRawPage)) << "page " << p;
    }
    chip.read_cells(far, raw.data());
    EXPECT_EQ(std::count(raw.begin(), raw.begin() + kPage, 0x5A), ptrdiff_t(kPage));
    chip.read_cells(0, raw.data());
    EXPECT_EQ(raw[7], 0x12);
    unlink(path);
}

}  // namespace
}  // namespace sim::test
