#include "media/i2c_tuner.h"

#include <map>

namespace sim {

// ---- What every tuner model shares ----

I2cTunerChip::~I2cTunerChip() {
    if (open_) finish();
    if (log_) std::fclose(log_);
}

const std::vector<std::string>& I2cTunerChip::common_keys() {
    static const std::vector<std::string> keys = {"log", "nak", "naks", "stall", "garbage"};
    return keys;
}

bool I2cTunerChip::configure(const I2cChipContext& ctx, std::string& error) {
    int64_t v = 0;
    if (ctx.keys.count("nak") && !i2c_key_number(ctx, "nak", 1, 1'000'000, nak_at_, error)) return false;
    if (ctx.keys.count("naks") && !i2c_key_number(ctx, "naks", 1, 1'000'000, naks_, error)) return false;
    if (ctx.keys.count("stall") && !i2c_key_number(ctx, "stall", 1, 1'000'000, stall_at_, error)) return false;
    if (ctx.keys.count("garbage")) {
        if (!i2c_key_number(ctx, "garbage", 0, 1, v, error)) return false;
        garbage_ = v;
    }
    auto it = ctx.keys.find("log");
    if (it != ctx.keys.end()) {
        log_ = std::fopen(it->second.c_str(), "w");
        if (!log_) {
            error = "log=" + it->second + ": cannot write it";
            return false;
        }
    }
    return true;
}

void I2cTunerChip::finish() {
    if (log_) {
        std::fputs(reading_ ? "r" : "w", log_);
        for (uint8_t b : bytes_) std::fprintf(log_, " %02x", b);
        if (refused_) std::fputs(" nak", log_);
        std::fputc('\n', log_);
        std::fflush(log_);
    }
    if (!reading_ && !refused_) on_write(bytes_);
    bytes_.clear();
    open_ = false;
}

bool I2cTunerChip::start(bool read) {
    if (open_) finish();  // a repeated start ends the message before it
    ++messages_;
    open_ = true;
    reading_ = read;
    stalled_ = stall_at_ && messages_ == stall_at_;
    refused_ = false;
    const bool nak = nak_at_ && messages_ >= nak_at_ && messages_ < nak_at_ + naks_;
    if (nak && read) {
        refused_ = true;
        finish();
        return false;
    }
    refused_ = nak;  // a write: its first data byte is refused
    return true;
}

bool I2cTunerChip::write(uint8_t byte) {
    if (!open_) return false;
    bytes_.push_back(byte);
    return !refused_;
}

uint8_t I2cTunerChip::read(bool) {
    if (!open_) return 0xff;
    uint8_t b;
    if (garbage_) {
        noise_ = noise_ * 1103515245u + 12345u;
        b = static_cast<uint8_t>(noise_ >> 16);
    } else {
        b = on_read(bytes_.size());
    }
    bytes_.push_back(b);
    return b;
}

void I2cTunerChip::stop() {
    if (open_) finish();
    stalled_ = false;
}

void I2cTunerChip::reset() {
    open_ = false;
    bytes_.clear();
    messages_ = 0;
    stalled_ = false;
    power_on();
}

namespace {

bool key(const I2cChipContext& ctx, const char* name, int64_t lo, int64_t hi, int64_t& out, std::string& error) {
    return !ctx.keys.count(name) || i2c_key_number(ctx, name, lo, hi, out, error);
}

template <typename Chip>
std::unique_ptr<I2cChip> make_chip(I2cChipContext& ctx, std::string& error) {
    auto chip = std::make_unique<Chip>();
    if (!chip->setup(ctx, error)) return nullptr;
    return chip;
}

std::vector<std::string> keys_with(std::vector<std::string> own) {
    own.insert(own.end(), I2cTunerChip::common_keys().begin(), I2cTunerChip::common_keys().end());
    return own;
}

// A PLL tuner module or an IF demodulator: writes are latched as they
// come; every read byte is the status byte (status=0xNN).
class StatusByteChip : public I2cTunerChip {
public:
    bool setup(const I2cChipContext& ctx, std::string& error) {
        int64_t v = status_;
        if (!configure(ctx, error) || !key(ctx, "status", 0, 255, v, error)) return false;
        status_ = static_cast<uint8_t>(v);
        return true;
    }

protected:
    void on_write(const std::vector<uint8_t>&) override {}
    uint8_t on_read(size_t) override { return status_; }

private:
    uint8_t status_ = 0x40;
};

// An FM receiver with the 5-byte control block: the status block gives
// back the divider last written, ready, the level and stereo flags.
class Tea5767Chip : public I2cTunerChip {
public:
    bool setup(const I2cChipContext& ctx, std::string& error) {
        return configure(ctx, error) && key(ctx, "level", 0, 15, level_, error) &&
               key(ctx, "stereo", 0, 1, stereo_, error) && key(ctx, "id", 0, 15, id_, error);
    }

protected:
    void on_write(const std::vector<uint8_t>& b) override {
        if (b.size() >= 2) div_ = static_cast<uint16_t>((b[0] & 0x3F) << 8 | b[1]);
        standby_ = b.size() >= 4 && (b[3] & 0x40);
    }
    uint8_t on_read(size_t i) override {
        switch (i) {
        case 0: return static_cast<uint8_t>(0x80 | (div_ >> 8));
        case 1: return static_cast<uint8_t>(div_);
        case 2: return static_cast<uint8_t>((stereo_ && !standby_ ? 0x80 : 0) | 0x37);
        case 3: return static_cast<uint8_t>((standby_ ? 0 : level_) << 4 | id_);
        default: return 0;
        }
    }
    void power_on() override { div_ = 0, standby_ = false; }

private:
    int64_t level_ = 10, stereo_ = 1, id_ = 0;
    uint16_t div_ = 0;
    bool standby_ = false;
};

// An FM receiver with the 16-byte register block and its identification.
class Tea5761Chip : public I2cTunerChip {
public:
    bool setup(const I2cChipContext& ctx, std::string& error) {
        return configure(ctx, error) && key(ctx, "level", 0, 15, level_, error) &&
               key(ctx, "stereo", 0, 1, stereo_, error) && key(ctx, "chip", 0, 0xFFFF, chip_, error);
    }

protected:
    void on_write(const std::vector<uint8_t>& b) override {
        if (b.size() >= 3) div_ = static_cast<uint16_t>((b[1] & 0x3F) << 8 | b[2]);
    }
    uint8_t on_read(size_t i) override {
        switch (i) {
        case 2: return static_cast<uint8_t>(div_ >> 8);
        case 3: return static_cast<uint8_t>(div_);
        case 9: return static_cast<uint8_t>(level_ << 4 | (level_ ? 0x08 : 0) | (stereo_ ? 0x04 : 0));
        case 13: return 0x2B;
        case 14: return static_cast<uint8_t>(chip_ >> 8);
        case 15: return static_cast<uint8_t>(chip_);
        default: return 0;
        }
    }
    void power_on() override { div_ = 0; }

private:
    int64_t level_ = 9, stereo_ = 1, chip_ = 0x5761;
    uint16_t div_ = 0;
};

// A silicon tuner of 24-bit register words (register in the low nibble);
// the word 0x0000FB asks for the identification word (id=N in bits 13-9).
class Mc44s803Chip : public I2cTunerChip {
public:
    bool setup(const I2cChipContext& ctx, std::string& error) {
        return configure(ctx, error) && key(ctx, "id", 0, 31, id_, error);
    }

protected:
    void on_write(const std::vector<uint8_t>&) override {}
    uint8_t on_read(size_t i) override {
        const uint32_t word = static_cast<uint32_t>(id_) << 9;
        return i < 3 ? static_cast<uint8_t>(word >> (16 - 8 * i)) : 0;
    }

private:
    int64_t id_ = 0x14;
};

// A double-conversion tuner with a register file addressed by the first
// byte of a write. Register 0x0E is the status (bit 0 oscillator good,
// bits 1-2 the PLLs locked: lock=0|1), 0x0F the VCO report (vco=0..7),
// 0x11-0x14 the company code, part (part=0xNN) and revision.
class Mt20xxChip : public I2cTunerChip {
public:
    bool setup(const I2cChipContext& ctx, std::string& error) {
        if (!configure(ctx, error) || !key(ctx, "part", 0, 255, part_, error) || !key(ctx, "lock", 0, 1, lock_, error) ||
            !key(ctx, "vco", 0, 7, vco_, error))
            return false;
        power_on();
        return true;
    }

protected:
    void on_write(const std::vector<uint8_t>& b) override {
        if (b.empty()) return;
        pointer_ = b[0] & 0x1F;
        for (size_t i = 1; i < b.size(); ++i) {
            if (pointer_ < 0x0E) regs_[pointer_] = b[i];
            pointer_ = (pointer_ + 1) & 0x1F;
        }
    }
    uint8_t on_read(size_t) override {
        uint8_t v;
        switch (pointer_) {
        case 0x0E: v = static_cast<uint8_t>(0x01 | (lock_ ? 0x06 : 0)); break;
        case 0x0F: v = static_cast<uint8_t>(vco_); break;
        default: v = regs_[pointer_]; break;
        }
        pointer_ = (pointer_ + 1) & 0x1F;
        return v;
    }
    void power_on() override {
        for (auto& r : regs_) r = 0;
        regs_[0x11] = 0x30;
        regs_[0x12] = 0x00;
        regs_[0x13] = static_cast<uint8_t>(part_);
        regs_[0x14] = 0x01;
        pointer_ = 0;
    }

private:
    int64_t part_ = 0x04, lock_ = 1, vco_ = 0;
    uint8_t regs_[32] = {};
    unsigned pointer_ = 0;
};


// The I2C bridges of the IF demodulators, by the demodulator's address:
// whether each is closed (passing the tuner behind it).
std::map<uint16_t, bool>& bridges() {
    static std::map<uint16_t, bool> closed;
    return closed;
}

// A TDA8290 (chip=8290) or TDA8295 (chip=8295) demodulator: 2-byte
// register writes, combined register reads; register 0x21 (0x45 on the
// TDA8295) closes the bridge with bits 6-7 set. lock=0|1 is the PLL (0x1B
// bit 7; 0x26 bit 0), agc=N the AGC reading (0x1D).
class Tda829xChip : public I2cTunerChip {
public:
    bool setup(const I2cChipContext& ctx, std::string& error) {
        address_ = ctx.address;
        if (!configure(ctx, error) || !key(ctx, "chip", 8290, 8295, chip_, error) || !key(ctx, "lock", 0, 1, lock_, error) ||
            !key(ctx, "agc", 0, 255, agc_, error))
            return false;
        if (chip_ != 8290 && chip_ != 8295) {
            error = "chip=" + std::to_string(chip_) + ": expected 8290 or 8295";
            return false;
        }
        power_on();
        return true;
    }

protected:
    void on_write(const std::vector<uint8_t>& b) override {
        if (b.empty()) return;
        pointer_ = b[0];
        for (size_t i = 1; i < b.size(); ++i) {
            regs_[pointer_] = b[i];
            if (pointer_ == (chip_ == 8290 ? 0x21 : 0x45)) bridges()[address_] = (b[i] & 0xC0) == 0xC0;
            pointer_ = static_cast<uint8_t>(pointer_ + 1);
        }
    }
    uint8_t on_read(size_t) override {
        uint8_t v;
        switch (pointer_) {
        case 0x1B: v = chip_ == 8290 && lock_ ? 0x80 : 0x00; break;
        case 0x1D: v = static_cast<uint8_t>(agc_); break;
        case 0x1F: v = chip_ == 8290 ? 0x89 : 0x00; break;
        case 0x26: v = chip_ == 8295 && lock_ ? 0x01 : 0x00; break;
        case 0x2F: v = chip_ == 8295 ? 0x8A : 0x00; break;
        default: v = regs_[pointer_]; break;
        }
        pointer_ = static_cast<uint8_t>(pointer_ + 1);
        return v;
    }
    void power_on() override {
        static constexpr uint8_t reset[8] = {0x00, 0x01, 0x00, 0x48, 0x04, 0x04, 0x10, 0x00};
        for (auto& r : regs_) r = 0;
        for (int i = 0; i < 8; ++i) regs_[i] = reset[i];
        pointer_ = 0;
        bridges()[address_] = false;
    }

private:
    uint16_t address_ = 0;
    int64_t chip_ = 8290, lock_ = 1, agc_ = 0x40;
    uint8_t regs_[256] = {};
    uint8_t pointer_ = 0;
};

// A TDA8275 (version=0x00) or TDA8275A (version=0x04) tuner: writes from a
// sub-address, reads of the version byte and the AGC2 reading (agc2=N in
// the second byte's high nibble). behind=ADDR: it sits behind that
// demodulator's bridge and answers only while the bridge is closed.
class Tda827xChip : public I2cTunerChip {
public:
    bool setup(const I2cChipContext& ctx, std::string& error) {
        return configure(ctx, error) && key(ctx, "version", 0, 255, version_, error) &&
               key(ctx, "agc2", 0, 15, agc2_, error) && key(ctx, "behind", -1, 0x7F, behind_, error);
    }
    bool start(bool read) override {
        if (behind_ >= 0 && !bridges()[static_cast<uint16_t>(behind_)]) return false;
        return I2cTunerChip::start(read);
    }

protected:
    void on_write(const std::vector<uint8_t>&) override {}
    uint8_t on_read(size_t i) override {
        return i == 0 ? static_cast<uint8_t>(version_) : static_cast<uint8_t>(agc2_ << 4);
    }

private:
    int64_t version_ = 0, agc2_ = 4, behind_ = -1;
};


// A TDA18271 (chip=c1|c2, default c2): 39 registers written from the
// address in the first byte; a read returns them from register 0. The
// chip's own bits: EP1 bit 3 once the register image was written and the
// image-rejection run ended (EP4 written 0x64 after every register was), EP1 bit 4 once an RF
// tracking-filter measurement ran (EP4 calibration mode 3); EB10 the power
// detector (power=0..63, default 63); TM's low nibble the thermometer
// (tm=0..15). behind=ADDR as for the TDA8275.
class Tda18271Chip : public I2cTunerChip {
public:
    bool setup(const I2cChipContext& ctx, std::string& error) {
        if (!configure(ctx, error) || !key(ctx, "power", 0, 63, power_, error) || !key(ctx, "tm", 0, 15, tm_, error) ||
            !key(ctx, "behind", -1, 0x7F, behind_, error))
            return false;
        auto it = ctx.keys.find("chip");
        if (it != ctx.keys.end()) {
            if (it->second != "c1" && it->second != "c2") {
                error = "chip=" + it->second + ": expected c1 or c2";
                return false;
            }
            c1_ = it->second == "c1";
        }
        power_on();
        return true;
    }
    bool start(bool read) override {
        if (behind_ >= 0 && !bridges()[static_cast<uint16_t>(behind_)]) return false;
        return I2cTunerChip::start(read);
    }

protected:
    void on_write(const std::vector<uint8_t>& b) override {
        if (b.empty()) return;
        pointer_ = b[0];
        for (size_t i = 1; i < b.size(); ++i) {
            const unsigned r = (b[0] + i - 1) % 39;
            regs_[r] = b[i];
            written_ |= uint64_t(1) << r;
            if (r == 6 && written_ == (uint64_t(1) << 39) - 1 && b[i] == 0x64) ir_done_ = true;
            if (r == 6 && (b[i] & 3) == 3) rf_done_ = true;
        }
    }
    uint8_t on_read(size_t i) override {
        const unsigned r = (pointer_ + i) % 39;
        switch (r) {
        case 0: return c1_ ? 0x83 : 0x84;
        case 1: return static_cast<uint8_t>((regs_[1] & 0xF0) | tm_);
        case 3: return static_cast<uint8_t>((regs_[3] & ~0x18) | (ir_done_ ? 0x08 : 0) | (rf_done_ ? 0x10 : 0));
        case 25: return static_cast<uint8_t>((regs_[25] & 0xC0) | power_);
        default: return regs_[r];
        }
    }
    void power_on() override {
        for (auto& r : regs_) r = 0;
        pointer_ = 0;
        written_ = 0;
        ir_done_ = rf_done_ = false;
    }

private:
    int64_t power_ = 63, tm_ = 4, behind_ = -1;
    bool c1_ = false, ir_done_ = false, rf_done_ = false;
    uint64_t written_ = 0;  // registers written since power-on
    uint8_t regs_[39] = {};
    unsigned pointer_ = 0;
};

// Chips whose reset pin a GPIO expander drives, by the expander's address.
std::map<uint16_t, std::vector<I2cTunerChip*>>& reset_lines() {
    static std::map<uint16_t, std::vector<I2cTunerChip*>> lines;
    return lines;
}

// An 8-bit GPIO expander: a written byte sets the port; bit 0 going from
// low to high pulses the reset pins of the chips wired to it (reset=ADDR
// on theirs). Reads give the port.
class GpioChip : public I2cTunerChip {
public:
    bool setup(const I2cChipContext& ctx, std::string& error) {
        address_ = ctx.address;
        return configure(ctx, error);
    }

protected:
    void on_write(const std::vector<uint8_t>& b) override {
        for (uint8_t v : b) {
            if (!(port_ & 1) && (v & 1))
                for (I2cTunerChip* c : reset_lines()[address_]) c->pin_reset();
            port_ = v;
        }
    }
    uint8_t on_read(size_t) override { return port_; }

private:
    uint16_t address_ = 0;
    uint8_t port_ = 0xFF;
};

// A chip's reset pin wired to a GPIO expander (reset=ADDR), cut again when
// the chip goes.
class ResetWire {
public:
    void connect(I2cTunerChip* chip, int64_t gpio) {
        if (gpio < 0) return;
        chip_ = chip;
        gpio_ = static_cast<uint16_t>(gpio);
        reset_lines()[gpio_].push_back(chip);
    }
    ~ResetWire() {
        if (!chip_) return;
        auto& v = reset_lines()[gpio_];
        for (auto it = v.begin(); it != v.end(); ++it)
            if (*it == chip_) {
                v.erase(it);
                break;
            }
    }

private:
    I2cTunerChip* chip_ = nullptr;
    uint16_t gpio_ = 0;
};

// An XC5000 (variant=5000) or XC5000C (variant=5000c) running uploaded
// firmware: 16-bit registers written in 4-byte messages, read after a
// 2-byte register number. Firmware comes in messages with the prefix A0 00
// (A0 01: the last, which starts it); image byte k must be (7k + 3) & 0xFF.
// Without running firmware the product id reads 0x2000, the checksum 0.
// bad-uploads=K: the first K uploads are taken as corrupt; reset=ADDR: the
// GPIO expander driving its reset pin; lock=N: the lock register.
class Xc5000Chip : public I2cTunerChip {
public:
    bool setup(const I2cChipContext& ctx, std::string& error) {
        if (!configure(ctx, error) || !key(ctx, "bad-uploads", 0, 1000, bad_uploads_, error) ||
            !key(ctx, "reset", -1, 0x7F, reset_, error) || !key(ctx, "lock", 0, 2, lock_, error))
            return false;
        auto it = ctx.keys.find("variant");
        if (it != ctx.keys.end()) {
            if (it->second != "5000" && it->second != "5000c") {
                error = "variant=" + it->second + ": expected 5000 or 5000c";
                return false;
            }
            c_variant_ = it->second == "5000c";
        }
        wire_.connect(this, reset_);
        return true;
    }

protected:
    void on_write(const std::vector<uint8_t>& b) override {
        if (b.size() >= 2 && b[0] == 0xA0) {
            for (size_t i = 2; i < b.size(); ++i)
                if (b[i] != static_cast<uint8_t>(7 * image_++ + 3)) intact_ = false;
            // Every message of the last block carries its prefix: the
            // first of them counts the upload.
            if (b[1] == 0x01) {
                if (!in_last_) ++uploads_;
                in_last_ = true;
                running_ = intact_ && uploads_ > bad_uploads_;
            } else {
                in_last_ = false;
            }
            return;
        }
        if (b.size() >= 2) pointer_ = static_cast<uint16_t>(b[0] << 8 | b[1]);
        if (b.size() == 4) regs_[pointer_] = static_cast<uint16_t>(b[2] << 8 | b[3]);
    }
    uint8_t on_read(size_t i) override {
        uint16_t v;
        switch (pointer_) {
        case 0x04: v = running_ ? static_cast<uint16_t>(lock_) : 0; break;
        case 0x07: v = running_ ? 0x1412 : 0; break;
        case 0x08: v = running_ ? 5000 : 0x2000; break;
        case 0x09: v = 0; break;
        case 0x12: v = running_ ? 0x4A5C : 0; break;
        case 0x13: v = running_ ? 0x0010 : 0; break;
        case 0x806C: v = running_ ? 0x0010 : 0x00FF; break;
        default: v = regs_.count(pointer_) ? regs_[pointer_] : 0; break;
        }
        return static_cast<uint8_t>(i == 0 ? v >> 8 : v);
    }
    void power_on() override {
        running_ = false;
        intact_ = true;
        in_last_ = false;
        image_ = 0;
        regs_.clear();
    }

private:
    int64_t bad_uploads_ = 0, reset_ = -1, lock_ = 1;
    ResetWire wire_;
    bool c_variant_ = true;
    bool running_ = false, intact_ = true, in_last_ = false;
    int64_t uploads_ = 0;
    uint32_t image_ = 0;
    uint16_t pointer_ = 0;
    std::map<uint16_t, uint16_t> regs_;
};


// An XC4000 running the images the host uploads after a reset: 16-bit
// registers written as 00 REG HI LO, read after 00 REG. Image data comes in
// messages with the prefix A0 xx; A0 01 VV starts the firmware, whose
// version reads back as VV (major and minor nibbles). Writing 0 to register
// 0x05 enters direct mode, where a 13-byte message (00 and 12 bytes) is an
// S-code and 00 00 00 00 88 leaves it. Register 0x08 written 0 powers the
// chip down. Reads: 0x04 lock (lock=N), 0x07 hardware (hw=0xNN, default
// 0x10) and firmware version, 0x08 the product (4000 running, else 0x2000;
// product=N), 0x0A signal (signal=N), 0x0B noise (noise=N), others as
// written. reset=ADDR: the GPIO expander driving its reset pin.
class Xc4000Chip : public I2cTunerChip {
public:
    bool setup(const I2cChipContext& ctx, std::string& error) {
        if (!configure(ctx, error) || !key(ctx, "reset", -1, 0x7F, reset_, error) ||
            !key(ctx, "lock", 0, 2, lock_, error) || !key(ctx, "hw", 0, 0xFF, hw_, error) ||
            !key(ctx, "product", 0, 0xFFFF, product_, error) || !key(ctx, "signal", 0, 0xFFFF, signal_, error) ||
            !key(ctx, "noise", 0, 0xFFFF, noise_, error))
            return false;
        wire_.connect(this, reset_);
        return true;
    }

protected:
    void on_write(const std::vector<uint8_t>& b) override {
        if (b.size() >= 2 && b[0] == 0xA0) {
            if (b[1] == 0x01 && b.size() == 3) fw_version_ = b[2], running_ = true;
            return;
        }
        if (direct_) {
            if (b.size() == 5 && b[4] == 0x88) direct_ = false;
            return;  // the S-code bytes themselves only go to the log
        }
        if (b.size() >= 2) pointer_ = b[1];
        if (b.size() != 4) return;
        const uint16_t v = static_cast<uint16_t>(b[2] << 8 | b[3]);
        regs_[pointer_] = v;
        if (pointer_ == 0x05 && v == 0) direct_ = true;
        if (pointer_ == 0x08 && v == 0) power_on();  // powered down: the firmware is gone
    }
    uint8_t on_read(size_t i) override {
        uint16_t v;
        switch (pointer_) {
        case 0x04: v = running_ ? static_cast<uint16_t>(lock_) : 0; break;
        case 0x07: v = running_ ? static_cast<uint16_t>(hw_ << 8 | fw_version_) : 0; break;
        case 0x08: v = running_ ? static_cast<uint16_t>(product_) : 0x2000; break;
        case 0x0A: v = static_cast<uint16_t>(signal_); break;
        case 0x0B: v = static_cast<uint16_t>(noise_); break;
        default: v = regs_.count(pointer_) ? regs_[pointer_] : 0; break;
        }
        return static_cast<uint8_t>(i == 0 ? v >> 8 : v);
    }
    void power_on() override {
        running_ = direct_ = false;
        fw_version_ = 0;
        regs_.clear();
    }

private:
    int64_t reset_ = -1, lock_ = 1, hw_ = 0x10, product_ = 4000, signal_ = 0x4000, noise_ = 0x0100;
    ResetWire wire_;
    bool running_ = false, direct_ = false;
    uint8_t fw_version_ = 0, pointer_ = 0;
    std::map<uint8_t, uint16_t> regs_;
};

// An XC2028/XC3028 running the images the host downloads: every write is
// taken; a 2-byte write names a 16-bit register to read back: 0x0001 the
// frequency error (afc=N, signed), 0x0002 lock (lock=0..2), 0x0004 the
// version (version=0xNNNN: hardware and firmware nibbles), 0x0008 the
// product (product=2028|3028), 0x0040 the signal quality (quality=0..7).
class Xc2028Chip : public I2cTunerChip {
public:
    bool setup(const I2cChipContext& ctx, std::string& error) {
        return configure(ctx, error) && key(ctx, "afc", -32768, 32767, afc_, error) &&
               key(ctx, "lock", 0, 2, lock_, error) && key(ctx, "version", 0, 0xFFFF, version_, error) &&
               key(ctx, "product", 0, 0xFFFF, product_, error) && key(ctx, "quality", 0, 7, quality_, error);
    }

protected:
    void on_write(const std::vector<uint8_t>& b) override {
        if (b.size() == 2) pointer_ = static_cast<uint16_t>(b[0] << 8 | b[1]);
    }
    uint8_t on_read(size_t i) override {
        int64_t v;
        switch (pointer_) {
        case 0x0001: v = afc_; break;
        case 0x0002: v = lock_; break;
        case 0x0004: v = version_; break;
        case 0x0008: v = product_; break;
        case 0x0040: v = quality_; break;
        default: v = 0; break;
        }
        const uint16_t w = static_cast<uint16_t>(v);
        return static_cast<uint8_t>(i == 0 ? w >> 8 : w);
    }

private:
    int64_t afc_ = -2, lock_ = 1, version_ = 0x1232, product_ = 3028, quality_ = 5;
    uint16_t pointer_ = 0;
};

}  // namespace

std::vector<I2cModel> i2c_tuner_models() {
    return {
        {"pll", keys_with({"status"}),
         "a PLL tuner module (4-byte divider, control and\n"
         "band writes): status=0xNN (the status byte, default\n"
         "0x40: locked); the tuner faults: log=FILE, nak=N,\n"
         "naks=K, stall=N, garbage=1",
         make_chip<StatusByteChip>},
        {"tda9887", keys_with({"status"}),
         "an analogue IF demodulator (sub-address and\n"
         "registers B, C, E): status=0xNN; the tuner faults",
         make_chip<StatusByteChip>},
        {"tea5767", keys_with({"level", "stereo", "id"}),
         "a 5-byte FM receiver: level=0..15, stereo=0|1,\n"
         "id=0..15 (chip id); the tuner faults",
         make_chip<Tea5767Chip>},
        {"tea5761", keys_with({"level", "stereo", "chip"}),
         "a 16-byte register FM receiver: level=0..15,\n"
         "stereo=0|1, chip=0xNNNN (default 0x5761); the\n"
         "tuner faults",
         make_chip<Tea5761Chip>},
        {"mc44s803", keys_with({"id"}),
         "a silicon tuner of 24-bit register words: id=N\n"
         "(default 0x14); the tuner faults",
         make_chip<Mc44s803Chip>},
        {"mt20xx", keys_with({"part", "lock", "vco"}),
         "a double-conversion tuner's register file:\n"
         "part=0xNN (0x04 default, 0x42...), lock=0|1,\n"
         "vco=0..7; the tuner faults",
         make_chip<Mt20xxChip>},
        {"tda829x", keys_with({"chip", "lock", "agc"}),
         "a TDA8290/TDA8295 demodulator with its bridge to\n"
         "the tuner: chip=8290|8295, lock=0|1, agc=N; the\n"
         "tuner faults",
         make_chip<Tda829xChip>},
        {"tda827x", keys_with({"version", "agc2", "behind"}),
         "a TDA8275/TDA8275A tuner: version=0xNN (0x04: the\n"
         "A variant), agc2=N, behind=ADDR (the demodulator\n"
         "whose bridge it sits behind); the tuner faults",
         make_chip<Tda827xChip>},
        {"xc5000", keys_with({"variant", "bad-uploads", "reset", "lock"}),
         "an XC5000/XC5000C running uploaded firmware:\n"
         "variant=5000|5000c, bad-uploads=K (the first K\n"
         "uploads fail their checksum), reset=ADDR (its\n"
         "reset pin's GPIO expander), lock=N; the tuner faults",
         make_chip<Xc5000Chip>},
        {"xc4000", keys_with({"reset", "lock", "hw", "product", "signal", "noise"}),
         "an XC4000 running uploaded images: reset=ADDR (its\n"
         "reset pin's GPIO expander), lock=N, hw=0xNN (the\n"
         "hardware version), product=N (default 4000),\n"
         "signal=N, noise=N; the tuner faults",
         make_chip<Xc4000Chip>},
        {"xc2028", keys_with({"afc", "lock", "version", "product", "quality"}),
         "an XC2028/XC3028 running downloaded images:\n"
         "afc=N, lock=0..2, version=0xNNNN (default 0x1232),\n"
         "product=2028|3028, quality=0..7; the tuner faults",
         make_chip<Xc2028Chip>},
        {"tda18271", keys_with({"chip", "power", "tm", "behind"}),
         "a TDA18271 silicon tuner: chip=c1|c2 (default c2),\n"
         "power=0..63 (the power detector), tm=0..15 (the\n"
         "thermometer), behind=ADDR; the tuner faults",
         make_chip<Tda18271Chip>},
        {"gpio", keys_with({}),
         "an 8-bit GPIO expander whose bit 0 rising pulses\n"
         "the reset pins wired to it; the tuner faults",
         make_chip<GpioChip>},
    };
}

}  // namespace sim
