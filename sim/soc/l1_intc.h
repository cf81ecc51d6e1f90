// Level-1 interrupt controller: 96 level-triggered lines seen by two
// register blocks, one per thread processor. Each block has its own mask
// and drives one CPU hardware line (TP0 block -> IP2, TP1 block -> IP3)
// while any unmasked line is asserted.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "soc/register_block.h"

namespace sim {

class Level1Intc : public IrqLine {
public:
    static constexpr uint64_t kTp0Base = 0x10411400;
    static constexpr uint64_t kTp1Base = 0x10411600;
    static constexpr uint32_t kBlockSize = 0x30;
    static constexpr int kLines = 96;

    explicit Level1Intc(IrqLine& cpu);

    // Device side: line 1..96 follows `level` (asserted while true).
    void set_line(int line, bool level);
    void set_irq(int line, bool level) override { set_line(line, level); }

    MmioDevice& block(int tp) { return tp ? blk1_ : blk0_; }
    uint32_t status(int word) const { return raw_[word]; }
    uint32_t mask(int tp, int word) const { return mask_[tp][word]; }
    bool output(int tp) const { return out_[tp]; }

    // Power-on state: every line masked on both blocks.
    void reset();

private:
    class Block : public RegisterBlock {
    public:
        Block(Level1Intc& owner, int tp) : owner_(owner), tp_(tp) {}
        const char* name() const override { return tp_ ? "intc-tp1" : "intc-tp0"; }
        void reset() override {}

    protected:
        uint32_t read32(uint32_t off) override;
        void write32(uint32_t off, uint32_t value, uint32_t mask) override;

    private:
        Level1Intc& owner_;
        int tp_;
    };

    void update();

    IrqLine& cpu_;
    uint32_t raw_[3] = {};
    uint32_t mask_[2][3];
    bool out_[2] = {false, false};
    Block blk0_{*this, 0};
    Block blk1_{*this, 1};
};

}  // namespace sim
