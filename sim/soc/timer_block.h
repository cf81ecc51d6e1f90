// The timer block at 0x10406600. The model covers its standby delay timer,
// a 27 MHz up-counter used while memory is in self-refresh: writing the
// control word with bit 31 set restarts the count from 0 with the low 30
// bits as the terminal count, where it stops; writing it with bit 31 clear
// stops the timer at 0. The rest of the block is kept as latches.
//   +0x8C standby timer control       +0x9C standby timer count (read)
#pragma once

#include <cstdint>

#include "core/clock.h"
#include "soc/register_block.h"

namespace sim {

class TimerBlock : public RegisterBlock {
public:
    static constexpr uint64_t kBase = 0x10406600;
    static constexpr uint32_t kSize = 0x100;
    static constexpr uint64_t kHz = 27'000'000;

    explicit TimerBlock(Clock& clock) : clock_(clock) {}

    const char* name() const override { return "timers"; }
    void reset() override;

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    uint32_t count() const;

    Clock& clock_;
    uint32_t control_ = 0;
    uint64_t start_tick_ = 0;
};

}  // namespace sim
