// Common base of the chip's register blocks: 32-bit registers, with the
// rare byte or half-word access folded onto its word through a byte mask.
// Offsets a model does not know behave as plain latches and are reported
// once, so that an unexpected register shows up in the log without
// stopping the guest.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "core/device.h"

namespace sim {

class RegisterBlock : public MmioDevice {
public:
    uint32_t read(uint32_t offset, int size) override;
    void write(uint32_t offset, uint32_t value, int size) override;
    bool read_at(uint32_t offset, int size, uint64_t cycle, uint32_t& v) override;

protected:
    // `off` is word-aligned; `mask` has ones in the bytes being written.
    virtual uint32_t read32(uint32_t off) = 0;
    // read_at of the word at `off`; false (the default) where only
    // read32 answers.
    virtual bool read32_at(uint32_t off, uint64_t cycle, uint32_t& v) {
        (void)off;
        (void)cycle;
        (void)v;
        return false;
    }
    virtual void write32(uint32_t off, uint32_t value, uint32_t mask) = 0;

    static uint32_t merge(uint32_t old, uint32_t value, uint32_t mask) {
        return (old & ~mask) | (value & mask);
    }

    // Registers kept only as latches (reset 0 unless preset).
    uint32_t latch_read(uint32_t off) const;
    void latch_write(uint32_t off, uint32_t value, uint32_t mask);
    void latch_preset(uint32_t off, uint32_t value) { latches_[off] = value; }
    void latch_clear() { latches_.clear(); }

    // A latch at an offset the model does not document: logged once.
    uint32_t unknown_read(uint32_t off);
    void unknown_write(uint32_t off, uint32_t value, uint32_t mask);

private:
    void note_unknown(uint32_t off);

    std::map<uint32_t, uint32_t> latches_;
    std::set<uint32_t> reported_;
};

}  // namespace sim
