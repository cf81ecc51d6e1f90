// Chips on the SPI master's chip-select lines (--spi MODEL@CS[,KEY=VALUE...]).
//
// A slave sees its select line go active and inactive and, while active,
// one byte at a time in both directions. Models:
//   loopback  a one-byte shift register: each byte out is the byte it took
//             in before, within one selection (0x00 right after select)
//   flash     a small serial NOR chip: read ID (0x9f), read status (0x05),
//             write enable/disable (0x06/0x04), read (0x03, 24-bit address),
//             page program (0x02, within a 256-byte page, needs write
//             enable), 4 KiB sector erase (0x20); keys size=BYTES (4 KiB to
//             16 MiB, a power of two; default 64 KiB)
// Every model takes the key cs-high: its select is active high (default low).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class SpiSlave {
public:
    virtual ~SpiSlave() = default;
    virtual const char* model() const = 0;
    // The select line went active (true) or inactive (false).
    virtual void select(bool active) = 0;
    // One byte while selected: takes MOSI, gives MISO.
    virtual uint8_t exchange(uint8_t mosi) = 0;
};

struct SpiChipConfig {
    std::string model;
    unsigned cs = 0;
    bool active_high = false;
    uint32_t size = 0;  // flash: bytes (0: the default)
};

// Parses "MODEL@CS[,KEY=VALUE...]"; false with `error` set when it is bad.
bool parse_spi_slave(const std::string& text, unsigned max_cs, SpiChipConfig& out, std::string& error);
std::unique_ptr<SpiSlave> make_spi_slave(const SpiChipConfig& cfg);

// The flash model, reachable by tests.
class SpiFlash : public SpiSlave {
public:
    static constexpr uint32_t kDefaultSize = 64 * 1024;
    static constexpr uint8_t kId[3] = {0xc2, 0x20, 0x10};  // maker, type, capacity code of the model
    explicit SpiFlash(uint32_t size = kDefaultSize);
    const char* model() const override { return "flash"; }
    void select(bool active) override;
    uint8_t exchange(uint8_t mosi) override;
    const std::vector<uint8_t>& contents() const { return mem_; }
    bool write_enabled() const { return wel_; }

private:
    std::vector<uint8_t> mem_;
    bool wel_ = false;
    uint8_t cmd_ = 0;
    uint32_t count_ = 0;  // bytes of this selection so far
    uint32_t addr_ = 0;
    std::vector<uint8_t> page_;  // page-program data, written at deselect
};

}  // namespace sim
