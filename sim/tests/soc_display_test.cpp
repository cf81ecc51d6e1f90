// The display block: what a dump shows for each depth, panned and blanked,
// and geometry it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "soc/display.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

using D = Display;

struct DisplayFixture : ::testing::Test {
    FakeMemory mem;
    // One file per test: CTest runs the tests of this fixture side by side.
    std::string path = ::testing::TempDir() + "display-test-" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".ppm";
    // Declared after mem and path because members are built in declaration order and this one is
    // given both.
    Display disp{mem, path};

    void set(uint32_t off, uint32_t v) { disp.write(off, v, 4); }
    uint32_t reg(uint32_t off) { return disp.read(off, 4); }
    void geometry(uint32_t x, uint32_t y, uint32_t depth, uint32_t stride) {
        set(D::kRegXres, x), set(D::kRegYres, y), set(D::kRegDepth, depth), set(D::kRegStride, stride);
    }
    // The dump's pixels as 0xRRGGBB, after its header is checked.
    std::vector<uint32_t> dump(uint32_t w, uint32_t h) {
        set(D::kRegDump, 1);
        std::ifstream f(path, std::ios::binary);
        // Stream-buffer iterators copy the raw bytes; formatted reads would skip pixel values that
        // happen to be whitespace.
        std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::string header = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
        EXPECT_EQ(data.substr(0, header.size()), header);
        std::vector<uint32_t> px;
        // A missing or short file yields fewer pixels rather than a read past the end. The uint8_t
        // casts keep bytes above 0x7F from sign-extending into the other channels.
        for (size_t i = header.size(); i + 2 < data.size(); i += 3)
            px.push_back(uint8_t(data[i]) << 16 | uint8_t(data[i + 1]) << 8 | uint8_t(data[i + 2]));
        // This check does not stop the test, so callers must still guard their indexing, with
        // ASSERT_EQ or at().
        EXPECT_EQ(px.size(), size_t(w) * h);
        return px;
    }
    void TearDown() override { std::remove(path.c_str()); }
};

TEST_F(DisplayFixture, SixteenBitPixelsPannedOverAWiderVirtualScreen) {
    // A 4x2 window at (2, 1) of an 8x4 virtual screen, 16 bytes a line.
    uint16_t* ram = reinterpret_cast<uint16_t*>(mem.ram.data() + 0x1000);
    // Red fills everything from the pan origin on and blue the rest, so an ignored offset shows up
    // as blue at px[0].
    for (int y = 0; y < 4; y++)
        for (int x = 0; x < 8; x++) ram[y * 8 + x] = (x >= 2 && y >= 1) ? 0xF800 : 0x001F;
    // Virtual pixel (5, 1) less the pan of (2, 1) is window pixel (3, 0), hence px[3] below.
    ram[1 * 8 + 5] = 0x07E0;
    geometry(4, 2, 16, 16);
    set(D::kRegBase, 0x1000), set(D::kRegXoffset, 2), set(D::kRegYoffset, 1), set(D::kRegCtrl, D::kCtrlOn);
    std::vector<uint32_t> px = dump(4, 2);
    ASSERT_EQ(px.size(), 8u);
    EXPECT_EQ(px[0], 0xFF0000u);
    EXPECT_EQ(px[3], 0x00FF00u);
    EXPECT_EQ(reg(D::kRegDumps), 1u);
}

TEST_F(DisplayFixture, PaletteAndTrueColourDepths) {
    mem.ram[0x2000] = 7;
    set(D::kRegPalette + 4 * 7, 0x123456);
    geometry(1, 1, 8, 1);
    set(D::kRegBase, 0x2000), set(D::kRegCtrl, D::kCtrlOn);
    EXPECT_EQ(dump(1, 1).at(0), 0x123456u);
    // The top byte is set to show that it does not reach the 24-bit result.
    uint32_t word = 0xFFABCDEF;
    mem.write_phys(0x3000, &word, 4);
    geometry(1, 1, 32, 4);
    set(D::kRegBase, 0x3000);
    EXPECT_EQ(dump(1, 1).at(0), 0xABCDEFu);
}

TEST_F(DisplayFixture, BlankedStoppedOrPastMemoryShowsBlack) {
    // A white pixel, since RAM starts zeroed and would look black even with scan-out running.
    uint32_t white = 0xFFFFFF;
    mem.write_phys(0x100, &white, 4);
    geometry(1, 1, 32, 4);
    set(D::kRegBase, 0x100);
    EXPECT_EQ(dump(1, 1).at(0), 0u);  // scan-out off
    set(D::kRegCtrl, D::kCtrlOn | D::kCtrlBlank);
    EXPECT_EQ(dump(1, 1).at(0), 0u);
    set(D::kRegCtrl, D::kCtrlOn);
    // The same pixel now shows, so the two black results above came from the control bits.
    EXPECT_EQ(dump(1, 1).at(0), 0xFFFFFFu);
    set(D::kRegBase, 0xFFFFFFF0);  // past the RAM
    set(D::kRegYoffset, 0xFFFFFFFF);
    EXPECT_EQ(dump(1, 1).at(0), 0u);
}

TEST_F(DisplayFixture, NonsenseGeometryIsRefused) {
    EXPECT_EQ(reg(D::kRegId), D::kId);
    // Valid values go in first, so that a refused write has something recognisable to leave in
    // place.
    geometry(16, 8, 16, 32);
    set(D::kRegXres, 0), set(D::kRegYres, D::kMaxDim + 1), set(D::kRegDepth, 24);
    EXPECT_EQ(reg(D::kRegXres), 16u);
    EXPECT_EQ(reg(D::kRegYres), 8u);
    EXPECT_EQ(reg(D::kRegDepth), 16u);
    EXPECT_EQ(reg(D::kRegMaxMem), D::kMaxMem);
}

}  // namespace
}  // namespace sim::test
