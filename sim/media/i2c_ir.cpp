/*
 * Plays back timed key bytes over I2C. Parsing turns the keys text into entries in time order, and
 * each byte read looks up the entry in force at that moment, with the idle bytes as the fallback.
 * The idle bytes also set the least length a model's message has. A key press edits the same
 * schedule, so reads need no second path. The read position survives from a write to a read only
 * within one transaction.
 */
#include "media/i2c_ir.h"

#include <cstdlib>
#include <vector>

namespace sim {

I2cIrReceiver::I2cIrReceiver(Kind kind, std::vector<Entry> schedule, Clock& clock)
    : kind_(kind), schedule_(std::move(schedule)), clock_(clock) {
    switch (kind_) {
    case Kind::pixelview: idle_ = {0x00}; break;
    case Kind::knc1: idle_ = {0xff}; break;
    case Kind::fusionhdtv: idle_ = {0, 0, 0, 0}; break;
    case Kind::haup: idle_ = {0, 0, 0}; break;
    case Kind::zilog: idle_ = {0, 0, 0, 0, 0, 0}; break;
    case Kind::avermedia: idle_ = {0xff, 0xff}; break;
    }
}

bool I2cIrReceiver::parse_schedule(const std::string& text, std::vector<Entry>& out, std::string& error) {
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('/', pos);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(pos, end - pos);
        size_t colon = item.find(':');
        char* stop = nullptr;
        Entry e;
        e.ms = colon == std::string::npos ? -1 : std::strtoll(item.c_str(), &stop, 10);
        // A missing colon gives -1, so the first test ends the check before colon is used as an
        // offset. Equal times pass, and the later entry then wins in offered().
        if (e.ms < 0 || stop != item.c_str() + colon || (!out.empty() && e.ms < out.back().ms)) {
            error = "keys=" + text + ": expected T:BYTES entries in time order (T in ms)";
            return false;
        }
        size_t b = colon + 1;
        // The <= lets an empty list or a trailing '.' run one more round with an empty byte, which
        // is rejected: "5:" fails here instead of giving an entry without bytes.
        while (b <= item.size()) {
            size_t dot = item.find('.', b);
            if (dot == std::string::npos) dot = item.size();
            std::string byte = item.substr(b, dot - b);
            long v = byte.empty() ? -1 : std::strtol(byte.c_str(), &stop, 16);
            if (v < 0 || v > 0xff || *stop) {
                error = "keys=" + text + ": bad byte '" + byte + "' (hex bytes separated by '.')";
                return false;
            }
            e.bytes.push_back(uint8_t(v));
            b = dot + 1;
        }
        out.push_back(std::move(e));
        pos = end + 1;
    }
    return true;
}

std::unique_ptr<I2cChip> I2cIrReceiver::make(Kind kind, I2cChipContext& ctx, std::string& error) {
    std::vector<Entry> schedule;
    auto it = ctx.keys.find("keys");
    if (it != ctx.keys.end() && !parse_schedule(it->second, schedule, error)) return nullptr;
    return std::make_unique<I2cIrReceiver>(kind, std::move(schedule), ctx.clock);
}

int64_t I2cIrReceiver::now_ms() {
    if (!started_) {
        started_ = true;
        epoch_ = clock_.now();
    }
    return int64_t(clock_.to_ticks(clock_.now() - epoch_, 1000));
}

bool I2cIrReceiver::press(const std::string& bytes, int64_t hold_ms, std::string& error) {
    std::vector<Entry> key;
    // Refusing ':' and '/' keeps the input to a single entry once "0:" is put before it.
    if (bytes.find_first_of(":/") != std::string::npos || !parse_schedule("0:" + bytes, key, error)) {
        error = "ir-key: bad bytes '" + bytes + "' (hex bytes separated by '.')";
        return false;
    }
    const int64_t now = now_ms();
    // Dropping entries from now on keeps the schedule sorted for the two appended. With entries at
    // 0, 500 and 900, a press at 600 held for 100 leaves 0, 500, 600 (key) and 700 (idle).
    std::erase_if(schedule_, [now](const Entry& e) { return e.ms >= now; });
    schedule_.push_back({now, std::move(key[0].bytes)});
    schedule_.push_back({now + hold_ms, idle_});
    return true;
}

const std::vector<uint8_t>& I2cIrReceiver::offered() {
    const int64_t ms = now_ms();
    const std::vector<uint8_t>* bytes = &idle_;
    for (const Entry& e : schedule_)
        if (e.ms <= ms) bytes = &e.bytes;
    return *bytes;
}

bool I2cIrReceiver::start(bool read) {
    if (!read) addressed_ = false;
    // A read without a write first starts at the first byte.
    if (read && !addressed_) at_ = 0;
    return true;
}

bool I2cIrReceiver::write(uint8_t byte) {
    addressed_ = true;
    if (kind_ == Kind::avermedia) at_ = byte == 0x0b ? 1 : 0;
    else at_ = byte;
    return true;
}

uint8_t I2cIrReceiver::read(bool) {
    const std::vector<uint8_t>& bytes = offered();
    const std::vector<uint8_t>& shape = idle_;
    // An entry shorter than the idle bytes is padded with 0, and past both lengths the bus reads
    // 0xff. For haup a two-byte key reads as its two bytes, 0, then 0xff.
    uint8_t b = at_ < bytes.size() ? bytes[at_] : at_ < shape.size() ? 0 : 0xff;
    ++at_;
    return b;
}

void I2cIrReceiver::stop() { addressed_ = false; }

// The schedule and its epoch are kept, so keys go on at their old times after a reset.
void I2cIrReceiver::reset() {
    at_ = 0;
    addressed_ = false;
}

}  // namespace sim
