// Deallocating a disk's sectors: DATA SET MANAGEMENT's TRIM ranges become
// holes in the image file and read back as zeros.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "media/disk_image.h"
#include "media/sata_disk.h"

namespace sim {
namespace {

constexpr uint32_t kSector = DiskImage::kSector;
constexpr uint8_t kDsm = 0x06;

struct TempImage {
    char path[32] = "/tmp/ulvek-trim-XXXXXX";
    explicit TempImage(uint64_t sectors, uint8_t fill) {
        int fd = mkstemp(path);
        std::vector<uint8_t> data(sectors * kSector, fill);
        EXPECT_EQ(::write(fd, data.data(), data.size()), ssize_t(data.size()));
        ::close(fd);
    }
    ~TempImage() { std::remove(path); }
    // Allocated bytes in [from, to) of the file, by SEEK_DATA/SEEK_HOLE.
    uint64_t data_bytes(uint64_t from, uint64_t to) const {
        int fd = ::open(path, O_RDONLY);
        uint64_t n = 0;
        for (off_t at = off_t(from); at < off_t(to);) {
            off_t d = ::lseek(fd, at, SEEK_DATA);
            if (d < 0 || d >= off_t(to)) break;
            off_t h = std::min(::lseek(fd, d, SEEK_HOLE), off_t(to));
            n += uint64_t(h - d);
            at = h;
        }
        ::close(fd);
        return n;
    }
    int byte_at(uint64_t off) const {
        int fd = ::open(path, O_RDONLY);
        uint8_t b = 0xee;
        EXPECT_EQ(::pread(fd, &b, 1, off_t(off)), 1);
        ::close(fd);
        return b;
    }
};

// One 512-byte block of TRIM range entries (little-endian: LBA in bits
// 47:0, sector count in 63:48).
std::vector<uint8_t> ranges(std::initializer_list<std::pair<uint64_t, uint16_t>> list) {
    std::vector<uint8_t> block(kSector, 0);
    size_t off = 0;
    for (auto [lba, n] : list) {
        uint64_t e = lba | uint64_t(n) << 48;
        for (int b = 0; b < 8; ++b) block[off + size_t(b)] = uint8_t(e >> (8 * b));
        off += 8;
    }
    return block;
}

AtaRegs dsm(uint8_t feature = 1, uint16_t blocks = 1) {
    AtaRegs c;
    c.command = kDsm;
    c.feature = feature;
    c.count = blocks;
    c.device = 0x40;
    return c;
}

bool all(const std::vector<uint8_t>& v, uint8_t b) {
    for (uint8_t x : v)
        if (x != b) return false;
    return true;
}

TEST(Trim, IdentifyPromisesZeroesAfterTrim) {
    DiskImage image;
    image.open_memory(4096);
    SataDisk disk(image);
    uint8_t id[512];
    disk.identify(id);
    auto word = [&](int w) { return uint16_t(id[2 * w] | id[2 * w + 1] << 8); };
    EXPECT_EQ(word(169) & 1, 1) << "TRIM";
    EXPECT_EQ(word(69) & 0x4020, 0x4020) << "deterministic zeroes after TRIM";
    EXPECT_GE(word(105), 1);
}

// Ranges trimmed through the drive: holes in the file, zeros on reading,
// cached writes to them forgotten, neighbours untouched; a write after the
// trim reads back.
TEST(Trim, RangesBecomeHolesAndReadAsZeros) {
    TempImage file(2048, 0x5a);
    DiskImage image;
    std::string error;
    ASSERT_TRUE(image.open(file.path, false, false, error)) << error;
    SataDisk disk(image);
    std::vector<uint8_t> cached(8 * kSector, 0x77);
    ASSERT_TRUE(image.write(520, 8, cached.data(), false));
    // 1024-1535 in two entries whose seam is not on a host block.
    std::vector<uint8_t> data = ranges({{512, 256}, {1024, 301}, {1325, 211}, {0, 0}});
    AtaPlan plan = disk.plan(dsm(), nullptr);
    ASSERT_EQ(plan.proto, AtaProto::DmaOut);
    ASSERT_EQ(plan.bytes, kSector);
    AtaRegs out;
    disk.execute(dsm(), nullptr, plan, data, out);
    EXPECT_EQ(out.command & kAtaErr, 0);
    ASSERT_TRUE(image.flush());
    std::vector<uint8_t> back(512 * kSector);
    ASSERT_TRUE(image.read(512, 512, back.data()));
    EXPECT_TRUE(all(std::vector<uint8_t>(back.begin(), back.begin() + 256 * kSector), 0));
    EXPECT_TRUE(all(std::vector<uint8_t>(back.begin() + 256 * kSector, back.end()), 0x5a));
    EXPECT_EQ(file.data_bytes(512 * kSector, 768 * kSector), 0u);
    EXPECT_EQ(file.data_bytes(1024 * kSector, 1536 * kSector), 0u);
    EXPECT_EQ(file.byte_at(511 * kSector), 0x5a);
    EXPECT_EQ(file.byte_at(768 * kSector), 0x5a);
    struct stat st {};
    ASSERT_EQ(::stat(file.path, &st), 0);
    EXPECT_EQ(uint64_t(st.st_size), 2048u * kSector) << "the image keeps its size";
    std::vector<uint8_t> ones(kSector, 1);
    ASSERT_TRUE(image.write(600, 1, ones.data(), true));
    ASSERT_TRUE(image.read(600, 1, back.data()));
    EXPECT_EQ(back[0], 1);
}

// A list with a range past the end, or no TRIM bit, or a block count the
// drive does not take: aborted or IDNF, and nothing is trimmed.
TEST(Trim, BadListsChangeNothing) {
    DiskImage image;
    image.open_memory(4096);
    SataDisk disk(image);
    std::vector<uint8_t> fives(16 * kSector, 5);
    ASSERT_TRUE(image.write(0, 16, fives.data(), true));
    struct Case {
        AtaRegs cmd;
        std::vector<uint8_t> list;
        uint8_t error;
    } cases[] = {
        {dsm(), ranges({{0, 8}, {4090, 8}}), kAtaIdnf},
        {dsm(), ranges({{0, 8}, {uint64_t(1) << 40, 1}}), kAtaIdnf},
        {dsm(0), ranges({{0, 8}}), kAtaAbrt},
        {dsm(1, 0), ranges({{0, 8}}), kAtaAbrt},
    };
    for (auto& c : cases) {
        AtaRegs out;
        AtaPlan plan = disk.plan(c.cmd, nullptr);
        c.list.resize(plan.bytes);
        disk.execute(c.cmd, nullptr, plan, c.list, out);
        EXPECT_TRUE(out.command & kAtaErr);
        EXPECT_EQ(out.feature, c.error);
        std::vector<uint8_t> back(16 * kSector);
        ASSERT_TRUE(image.read(0, 16, back.data()));
        EXPECT_TRUE(all(back, 5));
    }
}

// A snapshot reads zeros where it trimmed and leaves the file as it was;
// ranges that overlap or touch are merged, and writes after them win.
TEST(Trim, SnapshotKeepsTheFile) {
    TempImage file(256, 0x33);
    DiskImage image;
    std::string error;
    ASSERT_TRUE(image.open(file.path, false, true, error)) << error;
    ASSERT_TRUE(image.trim(10, 10));
    ASSERT_TRUE(image.trim(20, 5));
    ASSERT_TRUE(image.trim(15, 2));
    std::vector<uint8_t> twos(kSector, 2);
    ASSERT_TRUE(image.write(12, 1, twos.data(), true));
    std::vector<uint8_t> back(20 * kSector);
    ASSERT_TRUE(image.read(8, 20, back.data()));
    for (int s = 0; s < 20; ++s) {
        int want = (s + 8 < 10 || s + 8 >= 25) ? 0x33 : s + 8 == 12 ? 2 : 0;
        EXPECT_EQ(back[size_t(s) * kSector], want) << "sector " << s + 8;
    }
    EXPECT_FALSE(image.trim(250, 10)) << "past the end";
    EXPECT_EQ(file.byte_at(15 * kSector), 0x33);
    DiskImage ro;
    ASSERT_TRUE(ro.open(file.path, true, false, error));
    EXPECT_FALSE(ro.trim(0, 1));
}

}  // namespace
}  // namespace sim
