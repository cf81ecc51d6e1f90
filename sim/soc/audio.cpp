/*
 * Models a sound block with one playback and one recording channel, each moving fixed-size periods
 * through a ring in guest memory, paced by the virtual clock. A control write starts a channel,
 * which schedules the end of its first period; that event copies the data, advances the ring
 * position, raises the channel's interrupt bit and schedules the next. Playback data is scaled by
 * the volume and appended to a WAV file, while recording takes its bytes from a WAV file loaded at
 * construction. Software must set format, rate, base, ring size and period before starting,
 * because a running channel ignores writes to them.
 */
#include "soc/audio.h"

#include <cstring>

namespace sim {

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
void put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}

// Scales one sample held in `n` bytes (little-endian) by gain / 256.
void scale_sample(uint8_t* p, unsigned n, unsigned enc, uint32_t gain) {
    if (enc == AudioBlock::kEncUnsigned) {
        // Unsigned samples are centred on half their range.
        int64_t bias = int64_t(1) << (8 * n - 1);
        uint64_t u = 0;
        for (unsigned i = 0; i < n; ++i) u |= uint64_t(p[i]) << (8 * i);
        int64_t v = (int64_t(u) - bias) * gain / 256 + bias;
        for (unsigned i = 0; i < n; ++i) p[i] = uint8_t(uint64_t(v) >> (8 * i));
        return;
    }
    unsigned bits = enc == AudioBlock::kEnc24In32 ? 24 : 8 * n;
    uint64_t u = 0;
    for (unsigned i = 0; i < n; ++i) u |= uint64_t(p[i]) << (8 * i);
    // Shifting the sample's top bit up to bit 63 and back arithmetically extends its sign. For
    // 24-in-32 samples this also discards whatever the fourth byte held.
    int64_t v = int64_t(u << (64 - bits)) >> (64 - bits);
    v = v * gain / 256;
    uint64_t w = uint64_t(v);
    // The fourth byte is rebuilt as a copy of the sign, so the 32-bit word reads as the same value
    // as its low 24 bits.
    if (enc == AudioBlock::kEnc24In32) w &= 0xffffff, w |= (v < 0 ? 0xff000000u : 0);
    for (unsigned i = 0; i < n; ++i) p[i] = uint8_t(w >> (8 * i));
}

}  // namespace

// Walks the chunks until the data chunk and returns its bytes unconverted. A format chunk has to
// come first, otherwise the read fails. On failure `out` may already hold format fields, so the
// caller must not use it.
bool read_wav(const std::string& path, WavData& out, std::string& error) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) {
        error = "cannot open " + path;
        return false;
    }
    std::vector<uint8_t> all;
    uint8_t buf[65536];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) all.insert(all.end(), buf, buf + n);
    std::fclose(f);
    if (all.size() < 12 || std::memcmp(all.data(), "RIFF", 4) || std::memcmp(all.data() + 8, "WAVE", 4)) {
        error = path + ": not a RIFF WAVE file";
        return false;
    }
    bool have_fmt = false;
    for (size_t at = 12; at + 8 <= all.size();) {
        uint32_t len = le32(&all[at + 4]);
        size_t body = at + 8;
        // A length that runs past the end of the file is cut to what is there: a data chunk
        // claiming 4000 bytes with 1000 left yields 1000. This also keeps the reads below inside
        // the buffer.
        if (len > all.size() - body) len = uint32_t(all.size() - body);
        if (!std::memcmp(&all[at], "fmt ", 4) && len >= 16) {
            uint16_t tag = le16(&all[body]);
            if (tag != 1 && tag != 3 && tag != 0xFFFE) {
                error = path + ": not PCM data";
                return false;
            }
            out.float_data = tag == 3;
            out.channels = le16(&all[body + 2]);
            out.rate = le32(&all[body + 4]);
            out.bits = le16(&all[body + 14]);
            have_fmt = true;
        } else if (!std::memcmp(&all[at], "data", 4)) {
            if (!have_fmt) break;
            out.bytes.assign(all.begin() + long(body), all.begin() + long(body + len));
            return true;
        }
        // Chunks are padded to an even size and the pad byte is not counted in the length, so a
        // 5-byte chunk is followed by the next header 6 bytes on.
        at = body + len + (len & 1);
    }
    error = path + ": no format or data chunk";
    return false;
}

AudioBlock::AudioBlock(Clock& clock, IrqLine& l1, PhysMemory& mem, Options opt)
    : clock_(clock), l1_(l1), mem_(mem), opt_(std::move(opt)) {
    // A failed read leaves its reason in input_error_ and an empty input, so recording then
    // delivers only the fill value.
    if (!opt_.in_path.empty() && !read_wav(opt_.in_path, in_, input_error_)) in_ = WavData{};
}

AudioBlock::~AudioBlock() { close_output(); }

void AudioBlock::reset() {
    for (unsigned c = 0; c < 2; ++c) {
        // The pending event must be cancelled before the channel is overwritten, since its handle
        // is kept there. The output file and the input position survive a reset.
        stop(c);
        chan_[c] = Channel{};
    }
    irq_ = irq_en_ = 0;
    volume_ = kUnity;
    update_irq();
}

// The rest of the channel code relies on these checks: a ring of whole periods means no transfer
// wraps in the middle, and a period of whole frames makes the frame count in arm() exact. With
// size 16384 and period 4096 the position runs 0, 4096, 8192, 12288, 0.
bool AudioBlock::valid(const Channel& c) const {
    unsigned sb = sample_bytes(c);
    if (sb == 0 || sb > 4 || (encoding(c) == kEnc24In32 && sb != 4)) return false;
    if (c.rate < 4000 || c.rate > 192000) return false;
    if (c.period == 0 || c.size == 0 || c.size % c.period || c.period % frame_bytes(c)) return false;
    return true;
}

void AudioBlock::start(unsigned ch) {
    Channel& c = chan_[ch];
    if (!valid(c)) {
        // A refused start shows up to software as a control register that reads back 0.
        c.ctrl = 0;
        return;
    }
    c.pos = 0;
    c.count = 0;
    c.started = clock_.now();
    if (ch == kPlayback) open_output(c);
    arm(ch);
}

void AudioBlock::stop(unsigned ch) {
    Channel& c = chan_[ch];
    clock_.cancel(c.event);
    c.event = 0;
    c.ctrl = 0;
}

// A held channel's period ends later by as long as it was held.
void AudioBlock::hold(unsigned ch, bool on) {
    Channel& c = chan_[ch];
    // Repeating the current state must do nothing: a second hold would overwrite held_at and lose
    // the time already spent held.
    if (on == bool(c.ctrl & 2)) return;
    if (on) {
        clock_.cancel(c.event);
        c.event = 0;
        c.held_at = clock_.now();
        c.ctrl |= 2;
    } else {
        // Moving the start time forward by the length of the hold lets arm() go on computing from
        // `started` as if the pause had not happened.
        c.started += clock_.now() - c.held_at;
        c.ctrl &= ~2u;
        arm(ch);
    }
}

// Periods end at whole frames from the start, so the pace does not drift.
void AudioBlock::arm(unsigned ch) {
    Channel& c = chan_[ch];
    uint64_t frames = uint64_t(c.count + 1) * (c.period / frame_bytes(c));
    c.event = clock_.schedule(c.started + clock_.from_ticks(frames, c.rate), [this, ch] { period_done(ch); });
}

// Data moves at the end of the period, before the interrupt bit is set, so a recorded period is in
// memory by the time software is told. The count must go up before arm(), which schedules the end
// of period count + 1.
void AudioBlock::period_done(unsigned ch) {
    Channel& c = chan_[ch];
    c.event = 0;
    std::vector<uint8_t> data(c.period);
    if (ch == kPlayback) {
        gather(c, data);
        play(data, c);
    } else {
        record(data, c);
        scatter(c, data);
    }
    c.pos = (c.pos + c.period) % c.size;
    c.count++;
    irq_ |= 1u << ch;
    update_irq();
    arm(ch);
}

// Fetches one period as interleaved samples. In planar format the ring is split into one equal
// part per channel, and each part advances by its share of the position: with size 16384, two
// channels and position 4096, the second channel is read at base + 8192 + 2048.
void AudioBlock::gather(const Channel& c, std::vector<uint8_t>& data) {
    if (!(c.format & kPlanar)) {
        mem_.dma_read(uint64_t(c.base) + c.pos, data.data(), data.size());
        return;
    }
    unsigned n = channels(c), sb = sample_bytes(c);
    std::vector<uint8_t> plane(c.period / n);
    for (unsigned k = 0; k < n; ++k) {
        mem_.dma_read(uint64_t(c.base) + k * (c.size / n) + c.pos / n, plane.data(), plane.size());
        for (size_t i = 0; i * sb < plane.size(); ++i) std::memcpy(&data[(i * n + k) * sb], &plane[i * sb], sb);
    }
}

// The inverse of gather(), with the same planar layout.
void AudioBlock::scatter(const Channel& c, const std::vector<uint8_t>& data) {
    if (!(c.format & kPlanar)) {
        mem_.dma_write(uint64_t(c.base) + c.pos, data.data(), data.size());
        return;
    }
    unsigned n = channels(c), sb = sample_bytes(c);
    std::vector<uint8_t> plane(c.period / n);
    for (unsigned k = 0; k < n; ++k) {
        for (size_t i = 0; i * sb < plane.size(); ++i) std::memcpy(&plane[i * sb], &data[(i * n + k) * sb], sb);
        mem_.dma_write(uint64_t(c.base) + k * (c.size / n) + c.pos / n, plane.data(), plane.size());
    }
}

void AudioBlock::play(std::vector<uint8_t>& data, const Channel& c) {
    // The volume is sampled once per period, at its end, and applies to the whole period. Muted
    // periods are still written, as silence, so the file keeps its length in time.
    uint32_t gain = volume_ & kMute ? 0 : volume_ & 0x1ff;
    if (gain != kUnity) {
        unsigned n = sample_bytes(c);
        for (size_t i = 0; i + n <= data.size(); i += n) scale_sample(&data[i], n, encoding(c), gain);
    }
    if (!out_) return;
    std::fwrite(data.data(), 1, data.size(), out_);
    out_bytes_ += uint32_t(data.size());
    // Keep the header true after every period, so that a run cut short
    // still leaves a readable file.
    uint8_t len[4];
    put32(len, 36 + out_bytes_);
    std::fseek(out_, 4, SEEK_SET);
    std::fwrite(len, 1, 4, out_);
    put32(len, out_bytes_);
    std::fseek(out_, 40, SEEK_SET);
    std::fwrite(len, 1, 4, out_);
    // Back to the end, or the next period would overwrite the samples after the header.
    std::fseek(out_, 0, SEEK_END);
    std::fflush(out_);
}

// The input position carries on across stops and restarts, so a second recording continues where
// the first left off.
void AudioBlock::record(std::vector<uint8_t>& data, const Channel& c) {
    // Silence in the channel's encoding once the input is used up.
    uint8_t fill = encoding(c) == kEncUnsigned && sample_bytes(c) == 1 ? 0x80 : 0;
    for (auto& b : data) {
        b = in_at_ < in_.bytes.size() ? in_.bytes[in_at_++] : fill;
    }
}

void AudioBlock::open_output(const Channel& c) {
    if (opt_.out_path.empty()) return;
    // A restart with the same format and rate appends to the open file; a change of either needs a
    // new header and so a new file.
    if (out_ && out_format_ == c.format && out_rate_ == c.rate) return;
    close_output();
    std::string path = opt_.out_path;
    // Later files get a number before the extension: out.wav, then out.1.wav, out.2.wav. Only
    // files that opened are counted.
    if (!outputs_.empty()) {
        size_t dot = path.rfind(".wav");
        char n[16];
        std::snprintf(n, sizeof n, ".%zu", outputs_.size());
        if (dot == std::string::npos) dot = path.size();
        path.insert(dot, n, std::strlen(n));
    }
    out_ = std::fopen(path.c_str(), "wb");
    if (!out_) return;
    outputs_.push_back(path);
    out_format_ = c.format;
    out_rate_ = c.rate;
    out_bytes_ = 0;
    unsigned ch = channels(c), sb = sample_bytes(c);
    uint8_t h[44] = {};
    std::memcpy(h, "RIFF", 4);
    // The lengths start out as those of an empty file; play() rewrites them at offsets 4 and 40,
    // so this header must stay 44 bytes long.
    put32(h + 4, 36);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 1);
    put16(h + 22, uint16_t(ch));
    put32(h + 24, c.rate);
    put32(h + 28, c.rate * ch * sb);
    put16(h + 32, uint16_t(ch * sb));
    put16(h + 34, uint16_t(8 * sb));
    std::memcpy(h + 36, "data", 4);
    std::fwrite(h, 1, sizeof h, out_);
    std::fflush(out_);
}

void AudioBlock::close_output() {
    if (out_) std::fclose(out_);
    out_ = nullptr;
}

// Must run after every change to irq_ or irq_en_. A bit raised while disabled stays pending and
// drives the line once it is enabled; the line is touched only when its level changes.
void AudioBlock::update_irq() {
    bool level = (irq_ & irq_en_) != 0;
    if (level != line_) {
        line_ = level;
        l1_.set_irq(kLine, level);
    }
}

uint32_t AudioBlock::read32(uint32_t off) {
    switch (off) {
    case kRegId: return kId;
    case kRegIrq: return irq_;
    case kRegIrqEn: return irq_en_;
    case kRegVolume: return volume_;
    default: break;
    }
    if (off >= kRegChan && off < kRegChan + 0x40) {
        const Channel& c = chan_[(off - kRegChan) / 0x20];
        switch ((off - kRegChan) % 0x20) {
        case kCtrl: return c.ctrl;
        case kFormat: return c.format;
        case kRate: return c.rate;
        case kBaseAddr: return c.base;
        case kRingSize: return c.size;
        case kPeriod: return c.period;
        case kPos: return c.pos;
        case kCount: return c.count;
        default: break;
        }
    }
    return unknown_read(off);
}

void AudioBlock::write32(uint32_t off, uint32_t value, uint32_t mask) {
    switch (off) {
    case kRegId: return;
    case kRegIrq:
        // Writing 1 clears a bit: with both pending (3), writing 1 leaves 2.
        irq_ &= ~(value & mask);
        update_irq();
        return;
    case kRegIrqEn:
        irq_en_ = merge(irq_en_, value, mask) & 3;
        update_irq();
        return;
    case kRegVolume: volume_ = merge(volume_, value, mask) & (kMute | 0x1ff); return;
    default: break;
    }
    if (off >= kRegChan && off < kRegChan + 0x40) {
        unsigned ch = (off - kRegChan) / 0x20;
        Channel& c = chan_[ch];
        bool running = c.ctrl & 1;
        uint32_t v = value & mask;
        switch ((off - kRegChan) % 0x20) {
        case kCtrl:
            if (!running && (v & 1)) {
                // Set before start(), which clears it again if the settings are invalid; the hold
                // below is then skipped. Writing 3 to a stopped channel starts it and holds it at
                // once, and writing 1 later resumes it.
                c.ctrl = 1;
                start(ch);
            } else if (running && !(v & 1)) {
                stop(ch);
            }
            if (c.ctrl & 1) hold(ch, v & 2);
            return;
        case kFormat:
            // Frozen while running, as are the registers below, because valid() checks them only
            // at the start.
            if (!running) c.format = v & (0x370f | kPlanar);
            return;
        case kRate:
            if (!running) c.rate = v;
            return;
        case kBaseAddr:
            if (!running) c.base = v;
            return;
        case kRingSize:
            if (!running) c.size = v;
            return;
        case kPeriod:
            if (!running) c.period = v;
            return;
        case kPos:
        case kCount: return;
        default: break;
        }
    }
    unknown_write(off, value, mask);
}

}  // namespace sim
