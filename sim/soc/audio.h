// The audio block (window at 0x10FC0000, level-1 line 44): one playback and
// one capture DMA channel over a ring buffer in RAM, each moving one period
// at a time, paced in virtual time at the stream's rate, with a period
// interrupt. What the playback channel moves out goes to a WAV file
// (--audio-out); what the capture channel moves in comes from one
// (--audio-in), silence once it is used up or without one.
//
//   +0x00 ID        read-only kId ("AUDI")
//   +0x04 IRQ       bit c: channel c finished a period (write 1 to clear)
//   +0x08 IRQ_EN    bit c: channel c's period raises line 44
//   +0x0C VOLUME    playback gain: bits 0-8 gain in 1/256 (reset 256),
//                   bit 16 mute; applied to the samples as they leave
// Channel c (0 playback, 1 capture) at +0x20 + 0x20 x c:
//   +0x00 CTRL      bit 0 run (0->1 starts at the ring's start), bit 1 hold
//                   (while running: moves nothing and raises nothing; 1->0
//                   goes on from where it held, the period's remainder first)
//   +0x04 FORMAT    bits 0-3 channels - 1, bits 8-10 bytes per sample
//                   (1, 2, 3 or 4 as laid out in memory), bits 12-13
//                   encoding (0 signed, 1 unsigned, 2 24 bits in 4 bytes),
//                   bit 14 planar: the ring is one equal block per channel
//                   (SIZE / channels bytes each); POS, SIZE and PERIOD
//                   still count the bytes of all channels together
//   +0x08 RATE      frames per second (4000-192000)
//   +0x0C BASE      physical address of the ring
//   +0x10 SIZE      ring bytes (a multiple of PERIOD)
//   +0x14 PERIOD    period bytes (a multiple of the frame size)
//   +0x18 POS       read-only: byte offset of the next period to move
//   +0x1C COUNT     read-only: periods moved since the start
// Writes to FORMAT, RATE, BASE, SIZE and PERIOD while running are ignored;
// a start with a bad set-up (zero sizes, SIZE not a multiple of PERIOD,
// PERIOD not a multiple of the frame, rate out of range) leaves the
// channel stopped.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/device.h"
#include "soc/register_block.h"

namespace sim {

// The data chunk of a PCM WAV file, and its layout.
struct WavData {
    unsigned channels = 0, rate = 0, bits = 0;
    bool float_data = false;
    std::vector<uint8_t> bytes;
};
// Reads a PCM WAV file (RIFF, "fmt " format 1 or 0xFFFE, "data").
bool read_wav(const std::string& path, WavData& out, std::string& error);

class AudioBlock : public RegisterBlock {
public:
    static constexpr uint64_t kBase = 0x10FC0000;
    static constexpr uint32_t kSize = 0x60;
    static constexpr int kLine = 44;
    static constexpr uint32_t kId = 0x49445541;  // "AUDI" in memory order
    static constexpr unsigned kPlayback = 0, kCapture = 1;

    enum Reg : uint32_t { kRegId = 0x00, kRegIrq = 0x04, kRegIrqEn = 0x08, kRegVolume = 0x0C, kRegChan = 0x20 };
    enum ChanReg : uint32_t {
        kCtrl = 0x00, kFormat = 0x04, kRate = 0x08, kBaseAddr = 0x0C, kRingSize = 0x10, kPeriod = 0x14,
        kPos = 0x18, kCount = 0x1C,
    };
    enum : uint32_t { kEncSigned = 0, kEncUnsigned = 1, kEnc24In32 = 2, kPlanar = 1u << 14, kMute = 1u << 16, kUnity = 256 };

    struct Options {
        std::string out_path;  // --audio-out
        std::string in_path;   // --audio-in
    };
    AudioBlock(Clock& clock, IrqLine& l1, PhysMemory& mem, Options opt);
    ~AudioBlock() override;
    const char* name() const override { return "audio"; }
    void reset() override;
    // Set when --audio-in could not be read.
    const std::string& input_error() const { return input_error_; }
    // The WAV files written so far (a new one each time the played
    // layout changes: FILE.wav, then FILE.1.wav, ...).
    const std::vector<std::string>& outputs() const { return outputs_; }

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    struct Channel {
        uint32_t ctrl = 0, format = 0, rate = 48000, base = 0, size = 0, period = 0, pos = 0, count = 0;
        uint64_t event = 0;
        cycles_t started = 0;
        cycles_t held_at = 0;  // when bit 1 was set
    };
    unsigned channels(const Channel& c) const { return (c.format & 0xf) + 1; }
    unsigned sample_bytes(const Channel& c) const { return (c.format >> 8) & 7; }
    unsigned encoding(const Channel& c) const { return (c.format >> 12) & 3; }
    unsigned frame_bytes(const Channel& c) const { return channels(c) * sample_bytes(c); }
    bool valid(const Channel& c) const;
    void start(unsigned ch);
    void stop(unsigned ch);
    void hold(unsigned ch, bool on);
    void arm(unsigned ch);
    void period_done(unsigned ch);
    // A period's bytes between the ring and frame order (planar rings).
    void gather(const Channel& c, std::vector<uint8_t>& data);
    void scatter(const Channel& c, const std::vector<uint8_t>& data);
    void play(std::vector<uint8_t>& data, const Channel& c);
    void record(std::vector<uint8_t>& data, const Channel& c);
    void open_output(const Channel& c);
    void close_output();
    void update_irq();

    Clock& clock_;
    IrqLine& l1_;
    PhysMemory& mem_;
    Options opt_;
    Channel chan_[2];
    uint32_t irq_ = 0, irq_en_ = 0, volume_ = kUnity;
    bool line_ = false;
    // Playback output.
    FILE* out_ = nullptr;
    uint32_t out_format_ = 0, out_rate_ = 0, out_bytes_ = 0;
    std::vector<std::string> outputs_;
    // Capture input.
    WavData in_;
    size_t in_at_ = 0;
    std::string input_error_;
};

}  // namespace sim
