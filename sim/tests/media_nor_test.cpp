// The NOR chip models driven by bus cycles as the command sets send them:
// the query table, toggling status while an erase runs and its suspension,
// the Intel chip's status register and power-up locks, torn operations at a
// power cut, and the backing file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <vector>

#include "media/nor_chip.h"
#include "media/power_cut.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

struct NorFixture : ::testing::Test {
    Clock clock;
    FakeRun run;
    PowerCut power{0, 1};
    std::unique_ptr<NorChip> chip;

    void make(const char* kind, uint64_t cut = 0) {
        power = PowerCut(cut, 3);
        chip = std::make_unique<NorChip>(clock, power, run);
        std::string error;
        ASSERT_TRUE(chip->set_kind(kind, error)) << error;
    }
    // x16 chip on a 16-bit bus: chip word w sits at byte 2w.
    void cmd(uint32_t word, uint16_t v) { chip->write(word * 2, v, 2); }
    uint16_t rd(uint32_t word) { return uint16_t(chip->read(word * 2, 2)); }
    void unlock() {
        cmd(0x555, 0xAA);
        cmd(0x2AA, 0x55);
    }
    void wait_us(uint64_t us) { clock.advance(clock.from_ticks(us, 1'000'000)); }
};

TEST_F(NorFixture, AmdQueryTableAndAutoselect) {
    make("amd-top");
    cmd(0x55, 0x98);
    EXPECT_EQ(rd(0x10), 'Q');
    EXPECT_EQ(rd(0x11), 'R');
    EXPECT_EQ(rd(0x12), 'Y');
    EXPECT_EQ(rd(0x13), 0x02);
    EXPECT_EQ(rd(0x27), 22);
    EXPECT_EQ(rd(0x2C), 2);
    // The top-boot table lists the boot blocks first; byte 15 says top.
    EXPECT_EQ(rd(0x2D) | rd(0x2F) << 16, (8u - 1) | 32u << 16);
    EXPECT_EQ(rd(0x40 + 15), 3);
    // The window shows the chip twice: the mirror is in query mode too.
    EXPECT_EQ(uint16_t(chip->read((4u << 20) + 0x20, 2)), 'Q');
    cmd(0, 0xF0);
    EXPECT_EQ(rd(0x10), 0xFFFF);
    unlock();
    cmd(0x555, 0x90);
    EXPECT_EQ(rd(0), 0x0089);
    EXPECT_EQ(rd(1), 0x227E);
}

TEST_F(NorFixture, JedecChipIgnoresTheQuery) {
    make("jedec");
    cmd(0x55, 0x98);
    EXPECT_EQ(rd(0x10), 0xFFFF);
    unlock();
    cmd(0x555, 0x90);
    EXPECT_EQ(rd(0), 0x0001);
    EXPECT_EQ(rd(1), 0x2249);
}

TEST_F(NorFixture, AmdEraseTogglesUntilDoneAndSuspends) {
    make("amd-bottom");
    unlock();
    cmd(0x555, 0xA0);
    cmd(0x8000, 0x1234);  // byte 0x10000: the first 64 KiB block
    EXPECT_NE(rd(0x8000), rd(0x8000));  // busy: DQ6 toggles
    wait_us(16);
    EXPECT_EQ(rd(0x8000), 0x1234);
    unlock();
    cmd(0x555, 0x80);
    unlock();
    cmd(0x8000, 0x30);
    EXPECT_NE(rd(0x8000), rd(0x8000));
    wait_us(10000);
    cmd(0x8000, 0xB0);  // suspend: reads of other blocks return data
    EXPECT_EQ(rd(0x8000), rd(0x8000));
    wait_us(100000);
    cmd(0x8000, 0x30);  // resume: 22 ms of the 32 are left
    EXPECT_NE(rd(0x8000), rd(0x8000));
    wait_us(21000);
    EXPECT_NE(rd(0x8000), rd(0x8000));
    wait_us(2000);
    EXPECT_EQ(rd(0x8000), 0xFFFF);
}

TEST_F(NorFixture, AmdOtpBlockLocks) {
    make("amd-top");
    unlock();
    cmd(0x555, 0x88);
    unlock();
    cmd(0x555, 0xA0);
    cmd(3, 0x00AB);
    wait_us(16);
    EXPECT_EQ(rd(3), 0x00AB);
    unlock();
    cmd(0x555, 0x90);
    cmd(0, 0x00);
    EXPECT_EQ(rd(3), 0xFFFF);  // the array under it
    unlock();
    cmd(0x555, 0x40);
    EXPECT_EQ(rd(0) & 0xFF, 0xFF);
    cmd(0, 0xA0);
    cmd(0, 0xFE);
    wait_us(16);
    EXPECT_EQ(rd(0) & 1, 0);
    cmd(0, 0x90);
    cmd(0, 0x00);
    unlock();
    cmd(0x555, 0x88);
    unlock();
    cmd(0x555, 0xA0);
    cmd(4, 0x0000);  // locked: no change
    wait_us(16);
    EXPECT_EQ(rd(4), 0xFFFF);
}

TEST_F(NorFixture, IntelStatusLocksAndSuspend) {
    make("intel");
    cmd(0x10000, 0x40);  // block 1 is locked at power-up
    cmd(0x10000, 0x0000);
    EXPECT_EQ(rd(0x10000) & 0x92, 0x92);  // ready, program error, locked
    cmd(0x10000, 0x50);
    cmd(0x10000, 0x60);
    cmd(0x10000, 0xD0);
    cmd(0x10000, 0x20);
    cmd(0x10000, 0xD0);
    EXPECT_EQ(rd(0x10000) & 0x80, 0);  // erasing
    // The other partition reads status with its "other partition" bit.
    cmd(0x100000, 0x70);
    EXPECT_EQ(rd(0x100000) & 0x81, 0x01);
    wait_us(5000);
    cmd(0x10000, 0xB0);
    EXPECT_EQ(rd(0x10000) & 0xC0, 0xC0);  // ready, erase suspended
    cmd(0x10000, 0xD0);
    wait_us(26000);
    EXPECT_EQ(rd(0x10000) & 0x80, 0);
    wait_us(1000);
    EXPECT_EQ(rd(0x10000), 0x80);
    cmd(0x10000, 0xFF);
    EXPECT_EQ(rd(0x10000), 0xFFFF);
}

TEST_F(NorFixture, PowerCutTearsAnEraseAndEndsTheRun) {
    make("amd-bottom", 2);
    unlock();
    cmd(0x555, 0xA0);
    cmd(0x8000, 0x0000);
    wait_us(16);
    unlock();
    cmd(0x555, 0x80);
    unlock();
    cmd(0x8000, 0x30);
    EXPECT_EQ(run.why, ExitReason::PowerCut);
    EXPECT_EQ(run.status, 4);
}

TEST_F(NorFixture, BackingFileTakesProgramsUnlessSnapshot) {
    char path[] = "/tmp/nor-test-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> data(4096, 0x5A);
    ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
    close(fd);
    for (bool snapshot : {true, false}) {
        make("amd-bottom");
        std::string error;
        ASSERT_TRUE(chip->open(path, snapshot, error)) << error;
        EXPECT_EQ(rd(0), 0x5A5A);
        EXPECT_EQ(rd(2048), 0xFFFF);  // past the file: erased
        unlock();
        cmd(0x555, 0xA0);
        cmd(1, 0x0011);
        std::ifstream f(path, std::ios::binary);
        std::vector<char> back(4096);
        f.read(back.data(), 4096);
        EXPECT_EQ(uint8_t(back[2]), snapshot ? 0x5A : 0x10);
    }
    unlink(path);
}

}  // namespace
}  // namespace sim::test
