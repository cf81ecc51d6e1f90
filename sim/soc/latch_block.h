// Register blocks the kernel only programs and reads back: plain latches,
// except for status bits it polls, which read as "ready". Each block's
// table lists the registers it documents; anything else in its window is
// a latch that gets logged once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "soc/register_block.h"

namespace sim {

struct LatchReg {
    uint32_t first, last;   // word offsets, inclusive
    uint32_t reset = 0;     // power-on value
    uint32_t ones = 0;      // bits that always read 1 (polled ready bits)
    uint32_t zeros = 0;     // bits that always read 0 (polled busy bits)
};

class LatchBlock : public RegisterBlock {
public:
    LatchBlock(const char* name, std::vector<LatchReg> regs);

    const char* name() const override { return name_; }
    void reset() override;

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    const LatchReg* find(uint32_t off) const;

    const char* name_;
    std::vector<LatchReg> regs_;
};

// The blocks built from it (one file each), with where they sit.
struct MappedBlock {
    uint64_t base;
    uint32_t size;
    std::unique_ptr<LatchBlock> block;
};
MappedBlock make_memc();          // memory controller 0
MappedBlock make_clock_gen();     // clock and power gating
// External bus chip selects; `nor_cs1` enables chip select 1 as a 16-bit
// NOR window of `nor_size` bytes at `nor_base`.
MappedBlock make_ebi(bool nor_cs1, uint32_t nor_base, uint32_t nor_size);
MappedBlock make_usb_ctrl(bool firmware);  // USB control block

}  // namespace sim
