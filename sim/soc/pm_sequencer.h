// The power-management sequencer (0x10408000): power-down requests,
// handshake and scratch words. The low-power halt request (0, 0x1A, 0x1B)
// powers the box off, which ends the run. Passive standby (0x0B) and S3
// (0x32, 0x33) requests are only recorded: memory and the processors keep
// running, and the wake-up interrupt ends the guest's wait as it would
// after a real power-up.
#pragma once

#include <cstdint>

#include "core/device.h"
#include "soc/register_block.h"

namespace sim {

class PmSequencer : public RegisterBlock {
public:
    static constexpr uint64_t kBase = 0x10408000;
    static constexpr uint32_t kSize = 0x400;
    static constexpr uint32_t kRequest = 0x004;

    explicit PmSequencer(RunControl& run) : run_(run) {}

    const char* name() const override { return "pm-sequencer"; }
    void reset() override;

    uint32_t last_request() const { return request_; }

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    RunControl& run_;
    uint32_t request_ = 0;
    uint32_t previous_ = 0;
};

}  // namespace sim
