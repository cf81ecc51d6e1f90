// The infra-red receiver microcontrollers of TV cards on I2C: each decodes
// the remote and offers the last key when read, in its own layout.
//
// The keys come from a schedule (keys=T:BYTES/T:BYTES/..., T in ms after
// the chip is first read, BYTES hex bytes separated by '.'): from time T on
// the chip offers those bytes, until the next entry; before the first, its
// idle bytes (no key). The monitor's ir-key presses a key at any time. How
// the bytes are read depends on the model:
//   ir-pixelview, ir-knc1  one byte per read (KNC One: 0xff no key, 0xfe a
//                          key still down)
//   ir-fusionhdtv          four bytes per read (01 fe KEY 00 with a key)
//   ir-haup                three bytes per read (RC-5 in the first two)
//   ir-zilog               the Hauppauge/Zilog Z8: a one-byte write sets the
//                          offset, reads run on from it (six bytes; RC-5 at 3)
//   ir-avermedia           registers: a one-byte write selects 0x0d (the
//                          first byte: key) or 0x0b (the second: group)
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/i2c_chip.h"

namespace sim {

class I2cIrReceiver : public I2cChip {
public:
    enum class Kind { pixelview, knc1, fusionhdtv, haup, zilog, avermedia };
    struct Entry {
        int64_t ms;
        std::vector<uint8_t> bytes;
    };
    I2cIrReceiver(Kind kind, std::vector<Entry> schedule, Clock& clock);
    static std::unique_ptr<I2cChip> make(Kind kind, I2cChipContext& ctx, std::string& error);
    // Parses a keys= schedule; false with error set.
    static bool parse_schedule(const std::string& text, std::vector<Entry>& out, std::string& error);

    // A key pressed now (the monitor's ir-key): these bytes for hold_ms,
    // then the idle ones, in place of what the schedule still had to come.
    // False (with error) when the bytes are not hex bytes separated by '.'.
    bool press(const std::string& bytes, int64_t hold_ms, std::string& error);

    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read(bool more) override;
    void stop() override;
    void reset() override;

private:
    int64_t now_ms();  // since the first read (a press counts as one)
    const std::vector<uint8_t>& offered();

    Kind kind_;
    std::vector<Entry> schedule_;
    std::vector<uint8_t> idle_;
    Clock& clock_;
    bool started_ = false;  // read once: the schedule's clock runs
    cycles_t epoch_ = 0;
    size_t at_ = 0;          // next byte offered
    bool addressed_ = false; // a write set the offset in this transaction
};

}  // namespace sim
