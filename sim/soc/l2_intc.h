// A second-level interrupt group: latched status bits that devices raise,
// cleared by writing ones, and a mask (reset: all masked). Its output is
// one level-1 line, asserted while any unmasked status bit is set. Used for
// the NAND controller's block (0x10411000 -> line 31) and the wake-up
// controller (two groups at 0x10408440 / 0x10408458 -> line 51).
//
//   +0x00 status (read)          +0x04 set (write 1: raise, for software)
//   +0x08 clear (write 1)        +0x0C mask status (1 = masked)
//   +0x10 mask set (write 1)     +0x14 mask clear (write 1)
#pragma once

#include <cstdint>
#include <functional>

#include "soc/register_block.h"

namespace sim {

class Level2Intc : public RegisterBlock {
public:
    static constexpr uint32_t kSize = 0x18;

    // `output` is called with the new level whenever it changes.
    Level2Intc(const char* name, std::function<void(bool)> output);

    const char* name() const override { return name_; }
    void reset() override;

    void raise(uint32_t bits);  // device side: set status bits
    uint32_t status() const { return status_; }
    uint32_t mask() const { return mask_; }
    bool pending() const { return (status_ & ~mask_) != 0; }
    void mask_all();  // every source masked, the status kept

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    void update();

    const char* name_;
    std::function<void(bool)> output_;
    uint32_t status_ = 0;
    uint32_t mask_ = 0xFFFFFFFF;
    bool out_ = false;
};

}  // namespace sim
