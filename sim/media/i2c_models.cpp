// The chip models --i2c knows, and their settings' parsing.
#include <cstdlib>

#include "media/i2c_chip.h"
#include "media/i2c_eeprom.h"
#include "media/i2c_ir.h"
#include "media/i2c_mpu3050.h"
#include "media/i2c_tuner.h"

namespace sim {

namespace {

// Answers its address and then holds the clock low: for ms=N milliseconds,
// or (without ms=) until the master aborts. Reads give 0xff.
class I2cHold : public I2cChip {
public:
    // A negative us means no time limit; the value is passed on unchanged by hold_us().
    explicit I2cHold(int64_t us) : us_(us) {}
    bool start(bool) override { return true; }
    bool write(uint8_t) override { return true; }
    uint8_t read(bool) override { return 0xff; }
    int64_t hold_us() const override { return us_; }

private:
    int64_t us_;
};

// Keeps -1 apart from a given ms=0, which becomes a hold of 0 us. The upper limit of 3,600,000 ms
// is 3,600,000,000 us, too much for a signed 32-bit value, hence int64_t throughout.
std::unique_ptr<I2cChip> make_hold(I2cChipContext& ctx, std::string& error) {
    int64_t ms = -1;
    if (ctx.keys.count("ms") && !i2c_key_number(ctx, "ms", 0, 3'600'000, ms, error)) return nullptr;
    return std::make_unique<I2cHold>(ms < 0 ? -1 : ms * 1000);
}

}  // namespace

// The table is built on the first call and not changed afterwards, so pointers into it, such as
// those find_i2c_model() returns, stay valid.
const std::vector<I2cModel>& i2c_models() {
    static const std::vector<I2cModel> models = [] {
        std::vector<I2cModel> m = {
        {"eeprom", {"size", "addr-bytes", "page", "fill", "pec"},
         "a 24Cxx serial EEPROM: size=BYTES (default\n"
         "256), addr-bytes=1|2, page=BYTES, fill=0xNN|ramp\n"
         "(default 0xff), pec=1 (byte registers with SMBus\n"
         "packet error codes)",
         I2cEeprom::make},
        {"mpu3050", {"id", "irq", "x", "y", "z"},
         "an MPU-3050 gyroscope: id=0xNN (default\n"
         "0x69), irq=LINE (the level-1 line of its data-ready\n"
         "pin, default 41), x=, y=, z= (the first sample;\n"
         "later ones step by 1, -2 and 3)",
         I2cMpu3050::make},
        {"ir-pixelview", {"keys"},
         "TV cards' infra-red receivers, each offering\n"
         "the keys of a schedule: keys=T:BYTES/... (from T ms\n"
         "after the first read the chip offers BYTES, hex\n"
         "bytes separated by '.'). Pixelview: one byte",
         [](I2cChipContext& c, std::string& e) { return I2cIrReceiver::make(I2cIrReceiver::Kind::pixelview, c, e); }},
        {"ir-knc1", {"keys"}, "KNC One: one byte, ff no key, fe still down",
         [](I2cChipContext& c, std::string& e) { return I2cIrReceiver::make(I2cIrReceiver::Kind::knc1, c, e); }},
        {"ir-fusionhdtv", {"keys"}, "FusionHDTV: four bytes, 01 fe KEY 00",
         [](I2cChipContext& c, std::string& e) { return I2cIrReceiver::make(I2cIrReceiver::Kind::fusionhdtv, c, e); }},
        {"ir-haup", {"keys"}, "Hauppauge: three bytes, RC-5 in the first two",
         [](I2cChipContext& c, std::string& e) { return I2cIrReceiver::make(I2cIrReceiver::Kind::haup, c, e); }},
        {"ir-zilog", {"keys"}, "Hauppauge/Zilog Z8: a written offset, six\nbytes, RC-5 at 3",
         [](I2cChipContext& c, std::string& e) { return I2cIrReceiver::make(I2cIrReceiver::Kind::zilog, c, e); }},
        {"ir-avermedia", {"keys"}, "AVerMedia: registers 0x0d (key, the first\nbyte) and 0x0b (group, the second)",
         [](I2cChipContext& c, std::string& e) { return I2cIrReceiver::make(I2cIrReceiver::Kind::avermedia, c, e); }},
        {"hold", {"ms"},
         "a chip that holds the clock low after its\n"
         "address: ms=N, or until the master aborts",
         make_hold},
        };
        // The tuner list is returned by value, so its entries can be moved out; the loop keeps
        // that temporary alive until it ends.
        for (I2cModel& t : i2c_tuner_models()) m.push_back(std::move(t));
        return m;
    }();
    return models;
}

// Names must match exactly. An unknown name gives null, and if two models shared a name the
// earlier one would win.
const I2cModel* find_i2c_model(const std::string& name) {
    for (const I2cModel& m : i2c_models())
        if (name == m.name) return &m;
    return nullptr;
}

// Fails for an absent key just as for an empty one, so callers with an optional setting test for
// the key first. On failure out is left alone and keeps the caller's default.
bool i2c_key_number(const I2cChipContext& ctx, const std::string& key, int64_t lo, int64_t hi, int64_t& out,
                    std::string& error) {
    auto it = ctx.keys.find(key);
    // The conditional yields a temporary string in both cases, a copy of the setting or an empty
    // one, and the reference extends its life to the end of the function.
    const std::string& s = it == ctx.keys.end() ? std::string() : it->second;
    char* end = nullptr;
    // Base 0 takes the prefix into account: "0x10" is 16, "010" is 8 and "10" is 10.
    long long v = s.empty() ? 0 : std::strtoll(s.c_str(), &end, 0);
    // The empty test must come first, since end is still null then. Trailing characters such as in
    // "12ms" are refused, and a number too big for long long is clamped by strtoll, so it fails
    // any smaller hi.
    if (s.empty() || *end || v < lo || v > hi) {
        error = key + "=" + s + ": expected a number from " + std::to_string(lo) + " to " + std::to_string(hi);
        return false;
    }
    out = v;
    return true;
}

}  // namespace sim
