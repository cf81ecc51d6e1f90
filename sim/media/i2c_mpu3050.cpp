/*
 * Runs a gyroscope's register file and its sample timer on the simulated clock. Writes to ordinary
 * registers go through reschedule(), which arms or cancels the timer; a sample then fills the axis
 * registers, sets the status bit, raises the pin and asks for the next one. Bus writes and reads
 * share one register pointer, so a one-byte write selects where the next read begins.
 */
#include "media/i2c_mpu3050.h"

#include <cstring>

namespace sim {

namespace {

constexpr uint64_t kPulseUs = 50;

}  // namespace

I2cMpu3050::I2cMpu3050(const Config& c, Clock& clock, IrqLine& l1)
    : cfg_(c), clock_(clock), l1_(l1), next_sample_(clock), pulse_end_(clock) {
    power_on_defaults(true);
}

// Leaves samples_ alone: a reset through the power register continues the sample sequence, while
// reset() restarts it.
void I2cMpu3050::power_on_defaults(bool sleep) {
    std::memset(regs_, 0, sizeof regs_);
    regs_[kRegId] = cfg_.id;
    regs_[kRegPwr] = sleep ? kPwrSleep : 0;
    pointer_ = 0;
    next_sample_.cancel();
    pulse_end_.cancel();
    set_pin(false);
}

void I2cMpu3050::reset() {
    power_on_defaults(true);
    samples_ = 0;
}

void I2cMpu3050::set_pin(bool on) {
    // Only changes reach the interrupt line, so repeated calls with the same level are harmless.
    if (on != pin_) l1_.set_irq(cfg_.line, on);
    pin_ = on;
}

// Samples are taken only while someone can see them: awake, with the
// data-ready interrupt enabled.
void I2cMpu3050::reschedule() {
    if (asleep() || !(regs_[kRegIntCfg] & kIntRawReady)) {
        next_sample_.cancel();
        return;
    }
    // A pending sample keeps its time, so a new divider or filter setting counts from the
    // following period.
    if (next_sample_.armed()) return;
    uint64_t internal_hz = (regs_[kRegDlpf] & 7) ? 1000 : 8000;
    // Divider 7 with the filter off gives 8 / 8000 s, or 1 ms; divider 9 with it on gives 10 /
    // 1000 s, or 10 ms.
    cycles_t period = clock_.from_ticks(regs_[kRegDiv] + 1u, internal_hz);
    next_sample_.arm(clock_.now() + period, [this] { sample(); });
}

void I2cMpu3050::sample() {
    const int16_t v[3] = {int16_t(cfg_.x + int32_t(samples_)), int16_t(cfg_.y - 2 * int32_t(samples_)),
                          int16_t(cfg_.z + 3 * int32_t(samples_))};
    ++samples_;
    for (int i = 0; i < 3; ++i) {
        // High byte first: -198 is 0xff3a, stored as 0xff then 0x3a.
        regs_[kRegX + 2 * i] = uint8_t(uint16_t(v[i]) >> 8);
        regs_[kRegX + 2 * i + 1] = uint8_t(v[i]);
    }
    regs_[kRegIntStatus] |= 1;
    set_pin(true);
    // The shortest period is 125 us, so the pulse is over before the next sample and each one
    // gives a new edge.
    if (!(regs_[kRegIntCfg] & kIntLatch)) pulse_end_.arm(clock_.now() + clock_.from_ticks(kPulseUs, 1'000'000), [this] { set_pin(false); });
    reschedule();
}

bool I2cMpu3050::start(bool read) {
    first_write_ = !read;
    return true;
}

bool I2cMpu3050::write(uint8_t byte) {
    if (first_write_) {
        pointer_ = byte & 0x7f;
        first_write_ = false;
        return true;
    }
    uint8_t reg = pointer_;
    pointer_ = (pointer_ + 1) & 0x7f;
    // The byte is acknowledged and dropped, but the pointer has already moved on, so a longer
    // write stays aligned.
    if (reg == kRegId || reg == kRegIntStatus || (reg >= kRegTemp && reg < kRegX + 6)) return true;  // read-only
    if (reg == kRegPwr && (byte & kPwrReset)) {
        power_on_defaults(false);
        return true;
    }
    regs_[reg] = byte;
    reschedule();
    return true;
}

uint8_t I2cMpu3050::read(bool) {
    uint8_t reg = pointer_;
    pointer_ = (pointer_ + 1) & 0x7f;
    // Taken before the clearing below, so a status read still returns the bit it clears.
    uint8_t b = regs_[reg];
    bool clears = reg == kRegIntStatus || (regs_[kRegIntCfg] & kIntAnyRead);
    if (clears) {
        regs_[kRegIntStatus] = 0;
        if (regs_[kRegIntCfg] & kIntLatch) set_pin(false);
    }
    return b;
}

std::unique_ptr<I2cChip> I2cMpu3050::make(I2cChipContext& ctx, std::string& error) {
    Config c;
    int64_t v;
    if (ctx.keys.count("id")) {
        if (!i2c_key_number(ctx, "id", 0, 255, v, error)) return nullptr;
        c.id = uint8_t(v);
    }
    if (ctx.keys.count("irq")) {
        if (!i2c_key_number(ctx, "irq", 1, 96, v, error)) return nullptr;
        c.line = int(v);
    }
    // Settings that are absent leave the defaults in Config, and the range checks make the
    // narrowing casts lossless.
    int16_t* axis[3] = {&c.x, &c.y, &c.z};
    const char* names[3] = {"x", "y", "z"};
    for (int i = 0; i < 3; ++i) {
        if (!ctx.keys.count(names[i])) continue;
        if (!i2c_key_number(ctx, names[i], -32768, 32767, v, error)) return nullptr;
        *axis[i] = int16_t(v);
    }
    return std::make_unique<I2cMpu3050>(c, ctx.clock, ctx.l1);
}

}  // namespace sim
