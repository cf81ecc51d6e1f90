// A serial EEPROM of the 24Cxx kind: one or two address bytes set the
// pointer, written bytes land in the pointer's page (wrapping inside it)
// when the stop comes, and reads run on from the pointer, wrapping at the
// end of the array.
//
// Settings: size=BYTES (128 to 65536, a power of two; default 256),
// addr-bytes=1|2 (default 1, or 2 above 256 bytes), page=BYTES (default 8,
// or 32 with two address bytes), fill=0xNN|ramp (the first contents:
// every byte NN (default 0xff), or byte i = i & 0xff), pec=1 (an SMBus
// chip of byte registers that checks and sends packet error codes: a
// write's last byte must be the code over what came before, else the
// write is dropped; a read sends each data byte followed by the code).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/i2c_chip.h"

namespace sim {

class I2cEeprom : public I2cChip {
public:
    struct Config {
        uint32_t size = 256;
        int addr_bytes = 1;
        uint32_t page = 8;
        int fill = 0xff;  // -1: ramp
        bool pec = false;
        uint8_t address = 0x50;  // its own 7-bit address (for the error codes)
    };
    explicit I2cEeprom(const Config& c);
    static std::unique_ptr<I2cChip> make(I2cChipContext& ctx, std::string& error);

    bool start(bool read) override;
    bool write(uint8_t byte) override;
    uint8_t read(bool more) override;
    void stop() override;
    void reset() override;

    const std::vector<uint8_t>& contents() const { return mem_; }

private:
    void crc(uint8_t byte);
    void commit();

    Config cfg_;
    std::vector<uint8_t> mem_;
    uint32_t pointer_ = 0;
    // The transaction since its start: address bytes still expected, the
    // bytes written (data after the address), the code so far.
    int addr_left_ = 0;
    bool in_transaction_ = false;
    std::vector<uint8_t> pending_;
    uint32_t pending_at_ = 0;
    uint8_t crc_ = 0, crc_before_last_ = 0;
    bool sent_data_ = false;  // pec: the next read byte is the code
};

}  // namespace sim
