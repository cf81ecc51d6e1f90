// The audio block: periods paced at the stream's rate with their
// interrupt, the played samples in the output WAV (scaled by the volume),
// the recorded ones from the input WAV, and set-ups it refuses.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "soc/audio.h"
#include "soc_fakes.h"

namespace sim::test {
namespace {

using A = AudioBlock;

struct AudioFixture : ::testing::Test {
    Clock clock;
    FakeLines l1;
    FakeMemory mem;
    std::string dir = ::testing::TempDir();
    std::unique_ptr<AudioBlock> audio;

    void build(std::string out, std::string in = "") {
        audio = std::make_unique<AudioBlock>(clock, l1, mem, A::Options{std::move(out), std::move(in)});
    }
    void wr(uint32_t off, uint32_t v) { audio->write(off, v, 4); }
    uint32_t rd(uint32_t off) { return audio->read(off, 4); }
    uint32_t ch(unsigned c, uint32_t reg) { return A::kRegChan + 0x20 * c + reg; }
    void setup(unsigned c, unsigned channels, unsigned bytes, unsigned enc, unsigned rate, uint32_t base,
               uint32_t size, uint32_t period) {
        wr(ch(c, A::kFormat), (channels - 1) | bytes << 8 | enc << 12);
        wr(ch(c, A::kRate), rate);
        wr(ch(c, A::kBaseAddr), base);
        wr(ch(c, A::kRingSize), size);
        wr(ch(c, A::kPeriod), period);
    }
    void run_to(cycles_t t) {
        while (clock.now() < t) {
            clock.advance(std::min<cycles_t>(t - clock.now(), 1000));
            clock.run_due();
        }
    }
};

TEST_F(AudioFixture, PlaybackPeriodsArePacedAtTheRateAndLandInTheWav) {
    std::string out = dir + "/audio_play.wav";
    build(out);
    // 16-bit stereo at 8000 Hz: 4 periods of 100 frames (400 bytes).
    for (uint32_t i = 0; i < 1600; ++i) mem.ram[0x1000 + i] = uint8_t(i * 7);
    setup(0, 2, 2, A::kEncSigned, 8000, 0x1000, 1600, 400);
    wr(A::kRegIrqEn, 1);
    wr(ch(0, A::kCtrl), 1);
    // A period of 100 frames lasts 12.5 ms: 5,000,000 cycles at 400 MHz.
    run_to(4'999'000);
    EXPECT_FALSE(l1.level[A::kLine]);
    EXPECT_EQ(rd(ch(0, A::kPos)), 0u);
    run_to(5'001'000);
    EXPECT_TRUE(l1.level[A::kLine]);
    EXPECT_EQ(rd(ch(0, A::kPos)), 400u);
    wr(A::kRegIrq, 1);
    EXPECT_FALSE(l1.level[A::kLine]);
    // The ring wraps after four periods; the fifth replays the first.
    run_to(25'001'000);
    EXPECT_EQ(rd(ch(0, A::kCount)), 5u);
    EXPECT_EQ(rd(ch(0, A::kPos)), 400u);
    wr(ch(0, A::kCtrl), 0);
    run_to(40'000'000);
    EXPECT_EQ(rd(ch(0, A::kCount)), 5u);
    audio.reset();

    WavData w;
    std::string error;
    ASSERT_TRUE(read_wav(out, w, error)) << error;
    EXPECT_EQ(w.channels, 2u);
    EXPECT_EQ(w.rate, 8000u);
    EXPECT_EQ(w.bits, 16u);
    ASSERT_EQ(w.bytes.size(), 2000u);
    for (uint32_t i = 0; i < 2000; ++i) ASSERT_EQ(w.bytes[i], uint8_t((i % 1600) * 7)) << i;
}

// A held channel moves nothing and raises nothing for as long as it is
// held; released, it ends the period it was in after the rest of it and
// keeps that pace, the played data in order.
TEST_F(AudioFixture, HoldStopsTheClockOfAChannelUntilReleased) {
    std::string out = dir + "/audio_hold.wav";
    build(out);
    for (uint32_t i = 0; i < 800; ++i) mem.ram[0x1000 + i] = uint8_t(i);
    // 100-frame periods of 16-bit stereo at 8000 Hz: 5,000,000 cycles each.
    setup(0, 2, 2, A::kEncSigned, 8000, 0x1000, 800, 400);
    wr(A::kRegIrqEn, 1);
    wr(ch(0, A::kCtrl), 1);
    run_to(3'000'000);
    wr(ch(0, A::kCtrl), 3);
    EXPECT_EQ(rd(ch(0, A::kCtrl)), 3u);
    run_to(50'000'000);
    EXPECT_FALSE(l1.level[A::kLine]);
    EXPECT_EQ(rd(ch(0, A::kCount)), 0u);
    wr(ch(0, A::kCtrl), 1);
    run_to(51'999'000);
    EXPECT_EQ(rd(ch(0, A::kCount)), 0u);
    run_to(52'001'000);
    EXPECT_EQ(rd(ch(0, A::kCount)), 1u);
    EXPECT_TRUE(l1.level[A::kLine]);
    run_to(57'001'000);
    EXPECT_EQ(rd(ch(0, A::kCount)), 2u);
    EXPECT_EQ(rd(ch(0, A::kPos)), 0u);
    // Holding a stopped channel starts nothing.
    wr(ch(0, A::kCtrl), 0);
    wr(ch(0, A::kCtrl), 2);
    EXPECT_EQ(rd(ch(0, A::kCtrl)), 0u);
    audio.reset();
    WavData w;
    std::string error;
    ASSERT_TRUE(read_wav(out, w, error)) << error;
    ASSERT_EQ(w.bytes.size(), 800u);
    for (uint32_t i = 0; i < 800; ++i) ASSERT_EQ(w.bytes[i], uint8_t(i)) << i;
}

// Half volume halves each sample in its own encoding; mute gives silence;
// a new layout starts a second file.
TEST_F(AudioFixture, VolumeScalesSamplesAndANewLayoutStartsANewFile) {
    std::string out = dir + "/audio_vol.wav";
    build(out);
    const int16_t s16[4] = {1000, -1000, 32767, -32768};
    std::memcpy(&mem.ram[0x2000], s16, sizeof s16);
    setup(0, 2, 2, A::kEncSigned, 48000, 0x2000, 8, 8);
    wr(A::kRegVolume, 128);
    wr(ch(0, A::kCtrl), 1);
    run_to(clock.now() + 20000);
    wr(ch(0, A::kCtrl), 0);
    // U8 mono, then muted.
    const uint8_t u8[4] = {0x80, 0xff, 0x00, 0xc0};
    std::memcpy(&mem.ram[0x3000], u8, 4);
    setup(0, 1, 1, A::kEncUnsigned, 48000, 0x3000, 4, 4);
    wr(ch(0, A::kCtrl), 1);
    run_to(clock.now() + 40000);
    wr(A::kRegVolume, 256 | A::kMute);
    run_to(clock.now() + 40000);
    wr(ch(0, A::kCtrl), 0);
    ASSERT_EQ(audio->outputs().size(), 2u);
    EXPECT_EQ(audio->outputs()[1], dir + "/audio_vol.1.wav");
    audio.reset();

    WavData a, b;
    std::string error;
    ASSERT_TRUE(read_wav(out, a, error)) << error;
    ASSERT_EQ(a.bytes.size(), 8u);
    int16_t got[4];
    std::memcpy(got, a.bytes.data(), 8);
    EXPECT_EQ(got[0], 500);
    EXPECT_EQ(got[1], -500);
    EXPECT_EQ(got[2], 16383);
    EXPECT_EQ(got[3], -16384);
    ASSERT_TRUE(read_wav(dir + "/audio_vol.1.wav", b, error)) << error;
    EXPECT_EQ(b.channels, 1u);
    EXPECT_EQ(b.bits, 8u);
    ASSERT_GE(b.bytes.size(), 8u);
    EXPECT_EQ(std::vector<uint8_t>(b.bytes.begin(), b.bytes.begin() + 4), (std::vector<uint8_t>{0x80, 0xbf, 0x40, 0xa0}));
    EXPECT_EQ(std::vector<uint8_t>(b.bytes.end() - 4, b.bytes.end()), (std::vector<uint8_t>{0x80, 0x80, 0x80, 0x80}));
}

TEST_F(AudioFixture, CaptureWritesTheInputThenSilence) {
    std::string in = dir + "/audio_in.wav";
    {
        FILE* f = std::fopen(in.c_str(), "wb");
        ASSERT_TRUE(f);
        const uint8_t hdr[44] = {'R', 'I', 'F', 'F', 42, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                 1, 0, 1, 0, 0x40, 0x1f, 0, 0, 0x80, 0x3e, 0, 0, 2, 0, 16, 0,
                                 'd', 'a', 't', 'a', 6, 0, 0, 0};
        std::fwrite(hdr, 1, 44, f);
        const uint8_t data[6] = {1, 2, 3, 4, 5, 6};
        std::fwrite(data, 1, 6, f);
        std::fclose(f);
    }
    build("", in);
    ASSERT_EQ(audio->input_error(), "");
    std::memset(&mem.ram[0x4000], 0xee, 8);
    setup(1, 1, 2, A::kEncSigned, 8000, 0x4000, 8, 4);
    wr(A::kRegIrqEn, 2);
    wr(ch(1, A::kCtrl), 1);
    run_to(clock.now() + 150'000);  // a period of two frames: 100,000 cycles
    EXPECT_TRUE(l1.level[A::kLine]);
    EXPECT_EQ(rd(A::kRegIrq), 2u);
    run_to(clock.now() + 100'000);
    EXPECT_EQ(std::vector<uint8_t>(&mem.ram[0x4000], &mem.ram[0x4008]), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0, 0}));
    run_to(clock.now() + 100'000);  // the third period is silence
    EXPECT_EQ(std::vector<uint8_t>(&mem.ram[0x4000], &mem.ram[0x4008]), (std::vector<uint8_t>{0, 0, 0, 0, 5, 6, 0, 0}));

    build("", dir + "/missing.wav");
    EXPECT_NE(audio->input_error(), "");
}

// A planar ring keeps each channel in its own block: the played file
// still has the frames in order, and a recorded period lands split.
TEST_F(AudioFixture, PlanarRingsHoldOneBlockPerChannel) {
    std::string out = dir + "/audio_planar.wav";
    build(out);
    // 16-bit stereo, 2 periods of 2 frames: left block 0x1000, right 0x1008.
    const uint16_t left[4] = {0x1111, 0x1112, 0x1113, 0x1114}, right[4] = {0x2221, 0x2222, 0x2223, 0x2224};
    std::memcpy(&mem.ram[0x1000], left, 8);
    std::memcpy(&mem.ram[0x1008], right, 8);
    setup(0, 2, 2, A::kEncSigned, 8000, 0x1000, 16, 8);
    wr(ch(0, A::kFormat), rd(ch(0, A::kFormat)) | A::kPlanar);
    wr(ch(0, A::kCtrl), 1);
    run_to(clock.now() + 250'000);  // two periods of two frames (100,000 cycles each)
    wr(ch(0, A::kCtrl), 0);
    ASSERT_EQ(rd(ch(0, A::kCount)), 2u);
    audio.reset();
    WavData w;
    std::string error;
    ASSERT_TRUE(read_wav(out, w, error)) << error;
    ASSERT_EQ(w.bytes.size(), 16u);
    uint16_t got[8];
    std::memcpy(got, w.bytes.data(), 16);
    EXPECT_EQ(std::vector<uint16_t>(got, got + 8),
              (std::vector<uint16_t>{0x1111, 0x2221, 0x1112, 0x2222, 0x1113, 0x2223, 0x1114, 0x2224}));

    std::string in = dir + "/audio_planar_in.wav";
    {
        FILE* f = std::fopen(in.c_str(), "wb");
        ASSERT_TRUE(f);
        const uint8_t hdr[44] = {'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                 1, 0, 2, 0, 0x40, 0x1f, 0, 0, 0, 0x7d, 0, 0, 4, 0, 16, 0,
                                 'd', 'a', 't', 'a', 8, 0, 0, 0};
        std::fwrite(hdr, 1, 44, f);
        const uint16_t frames[4] = {0xa1, 0xb1, 0xa2, 0xb2};
        std::fwrite(frames, 1, 8, f);
        std::fclose(f);
    }
    build("", in);
    std::memset(&mem.ram[0x4000], 0xee, 16);
    setup(1, 2, 2, A::kEncSigned, 8000, 0x4000, 16, 8);
    wr(ch(1, A::kFormat), rd(ch(1, A::kFormat)) | A::kPlanar);
    wr(ch(1, A::kCtrl), 1);
    run_to(clock.now() + 150'000);  // one period
    uint16_t ring[8];
    std::memcpy(ring, &mem.ram[0x4000], 16);
    EXPECT_EQ(std::vector<uint16_t>(ring, ring + 8),
              (std::vector<uint16_t>{0xa1, 0xa2, 0xeeee, 0xeeee, 0xb1, 0xb2, 0xeeee, 0xeeee}));
}

TEST_F(AudioFixture, ABadSetUpDoesNotStartAndRunningRegistersHold) {
    build("");
    struct Case {
        unsigned channels, bytes, enc, rate;
        uint32_t size, period;
    } cases[] = {
        {2, 2, A::kEncSigned, 48000, 1000, 0},    // no period
        {2, 2, A::kEncSigned, 48000, 1000, 300},  // ring not whole periods
        {2, 2, A::kEncSigned, 48000, 600, 6},     // period not whole frames
        {2, 2, A::kEncSigned, 1000, 400, 100},    // rate too low
        {1, 3, A::kEnc24In32, 48000, 400, 100},   // 24-in-32 needs 4 bytes
        {1, 0, A::kEncSigned, 48000, 400, 100},   // no sample width
    };
    for (const Case& c : cases) {
        setup(0, c.channels, c.bytes, c.enc, c.rate, 0x1000, c.size, c.period);
        wr(ch(0, A::kCtrl), 1);
        EXPECT_EQ(rd(ch(0, A::kCtrl)), 0u) << c.size << "/" << c.period << " at " << c.rate;
    }
    setup(0, 2, 2, A::kEncSigned, 48000, 0x1000, 400, 100);
    wr(ch(0, A::kCtrl), 1);
    EXPECT_EQ(rd(ch(0, A::kCtrl)), 1u);
    wr(ch(0, A::kRingSize), 800);
    EXPECT_EQ(rd(ch(0, A::kRingSize)), 400u);
    EXPECT_EQ(rd(A::kRegId), A::kId);
}

}  // namespace
}  // namespace sim::test
