// The power-management sequencer (0x10408000): power-down requests,
// handshake and scratch words. The low-power halt request (0, 0x1A, 0x1B)
// powers the chip down: with no wake-up source unmasked the box is off and
// the run ends; otherwise it sleeps as in S3 and the wake-up boots the
// image afresh, the always-on blocks keeping their state. A passive-standby request (0x0B)
// is only recorded: memory and the processors keep their state and the
// wake-up interrupt ends the guest's wait. An S3 request (0x32, 0x33)
// powers the chip down (the handler given); on the wake-up the boot
// firmware resumes at the address of the warm-boot marker when the
// control word arms it and the first scratch word holds the marker.
#pragma once

#include <cstdint>
#include <functional>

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
    void set_deep_sleep_handler(std::function<void()> f) { deep_sleep_ = std::move(f); }
    // Whether a wake-up source could bring the chip back from a halt.
    void set_wake_armed(std::function<bool()> f) { wake_armed_ = std::move(f); }
    uint32_t warm_boot_address();

protected:
    uint32_t read32(uint32_t off) override;
    void write32(uint32_t off, uint32_t value, uint32_t mask) override;

private:
    RunControl& run_;
    uint32_t request_ = 0;
    uint32_t previous_ = 0;
    std::function<void()> deep_sleep_;
    std::function<bool()> wake_armed_;
};

}  // namespace sim
